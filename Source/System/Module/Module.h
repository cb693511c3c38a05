// The registry of named modules of the core library. Each module is registered by name during static
// initialisation, counts its uses, may name the modules it uses and may carry a shutdown callback.
// At process exit the registration objects drop their uses and the registry shuts down, repeatedly,
// every module that nothing uses any more, so a module shuts down only after all its users did.
//
// Everything lives in fixed tables inside a Registry; nothing is allocated and nothing is locked:
// registration and shutdown run during static initialisation and at exit, on one thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zentrova::Using {

using ShutdownCallback = void (*)();

inline constexpr size_t kMaxModules = 32;
inline constexpr size_t kMaxEdges = 128;
inline constexpr size_t kNameSlots = 64;
inline constexpr size_t kNamePoolBytes = 1024;

// The name of the registration that stands for the program as a whole.
inline constexpr const char kGlobalUse[] = "Zentrova::Using::GlobalUse";

// One dependency edge: the used module's id and the next edge of the user's list.
struct Edge {
    uint16_t used = 0;
    Edge* next = nullptr;
};

struct ModuleRecord {
    const char* name = nullptr;       // the copy in the registry's name pool
    uint16_t id = 0;                  // order of first registration, from 0
    int16_t users = 0;                // registration objects and modules that use this one
    ShutdownCallback shutdown = nullptr;  // null once the module has shut down
    uint16_t usesCount = 0;           // number of modules this one uses
    Edge* uses = nullptr;             // head of the list of used modules
};

struct NameSlot {
    uint32_t hash = 0;  // 0 = empty
    uint16_t id = 0;
};

// The name hash (FNV-1a variant over 32 bits, starting from the prime); never 0.
uint32_t NameHash(const char* name);

// The callback a new record gets; it does nothing.
void ShutdownNothing();

class Registry {
public:
    constexpr Registry() = default;

    // Looks the name up; a new name gets the next id, a copy of its text, no users, the do-nothing
    // callback and no uses. Null for a null name or when the tables are full.
    ModuleRecord* FindOrAddModule(const char* name);
    ModuleRecord* AddUse(const char* name);
    void RemoveUse(const char* name);
    void SetShutdown(const char* name, ShutdownCallback callback);
    // Records that `user` uses `used`; an existing edge changes nothing.
    void AddDependency(const char* user, const char* used);
    // Calls the callbacks of modules without users until a full pass calls none.
    void ShutdownModules();

    // Name-table operations. FindSlot answers the slot that holds the name, or the empty slot where
    // it would go (-1 when the table is full and the name absent).
    int FindSlot(const char* name) const;
    // The id of a registered name, or -1.
    int FindId(const char* name) const;
    // Adds a name with an id; false when its hash is there already or the table is full.
    bool AddName(const char* name, uint16_t id);
    // From *cursor (0 to 63) to the next occupied slot: its id, with *cursor moved past it; -1 at the end.
    int NextId(int* cursor) const;

    ModuleRecord* Record(uint16_t id);
    size_t ModuleCount() const { return moduleCount_; }

private:
    ModuleRecord modules_[kMaxModules] = {};
    size_t moduleCount_ = 0;
    Edge edges_[kMaxEdges] = {};
    size_t edgeCount_ = 0;
    NameSlot slots_[kNameSlots] = {};
    size_t slotCount_ = 0;
    char names_[kNamePoolBytes] = {};
    size_t namesUsed_ = 0;
};

// The process-wide registry (constant-initialised, so usable from any static initialiser).
Registry& GlobalRegistry();

ModuleRecord* FindOrAddModule(const char* name);
ModuleRecord* AddUse(const char* name);
void RemoveUse(const char* name);
void SetShutdown(const char* name, ShutdownCallback callback);
void AddDependency(const char* user, const char* used);
void ShutdownModules();

// A static registration object: holds one module name; constructing it adds a use, destroying it
// removes the use again.
class Registration {
public:
    // Holds no name yet (RegisterModule fills it in).
    constexpr Registration() = default;
    explicit Registration(const char* name);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    const char* Name() const { return name_; }

private:
    friend void RegisterModule(Registration* object, const char* name, ShutdownCallback callback);
    const char* name_ = nullptr;
};

// The common registration: the object keeps the name, a use is added, the callback set, and the
// module is recorded as a user of "Zentrova::Memory" and "Zentrova::ThreadLocalStorage".
void RegisterModule(Registration* object, const char* name, ShutdownCallback callback);

}  // namespace Zentrova::Using

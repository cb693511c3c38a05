#include "System/Module/Module.h"

#include <algorithm>
#include <cstring>

namespace Zentrova::Using {

namespace {

constinit Registry g_registry;

}  // namespace

uint32_t NameHash(const char* name) {
    uint32_t hash = 16777619u;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
        hash = (hash ^ *p) * 16777619u;
    }
    return hash == 0 ? 1 : hash;
}

void ShutdownNothing() {}

int Registry::FindSlot(const char* name) const {
    const uint32_t hash = NameHash(name);
    size_t slot = hash % kNameSlots;
    for (size_t probes = 0; probes < kNameSlots; ++probes) {
        if (slots_[slot].hash == 0 || slots_[slot].hash == hash) {
            return static_cast<int>(slot);
        }
        slot = (slot + 1) % kNameSlots;
    }
    return -1;
}

int Registry::FindId(const char* name) const {
    if (name == nullptr) {
        return -1;
    }
    const int slot = FindSlot(name);
    if (slot < 0 || slots_[slot].hash == 0) {
        return -1;
    }
    return slots_[slot].id;
}

bool Registry::AddName(const char* name, uint16_t id) {
    const int slot = FindSlot(name);
    if (slot < 0 || slots_[slot].hash != 0) {
        return false;
    }
    slots_[slot].hash = NameHash(name);
    slots_[slot].id = id;
    ++slotCount_;
    return true;
}

int Registry::NextId(int* cursor) const {
    for (; *cursor >= 0 && *cursor < static_cast<int>(kNameSlots); ++*cursor) {
        if (slots_[*cursor].hash != 0) {
            return slots_[(*cursor)++].id;
        }
    }
    return -1;
}

ModuleRecord* Registry::Record(uint16_t id) {
    return id < moduleCount_ ? &modules_[id] : nullptr;
}

ModuleRecord* Registry::FindOrAddModule(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    const int found = FindId(name);
    if (found >= 0) {
        return &modules_[found];
    }
    if (moduleCount_ >= kMaxModules) {
        return nullptr;
    }
    const uint16_t id = static_cast<uint16_t>(moduleCount_);
    if (!AddName(name, id)) {
        return nullptr;
    }
    ++moduleCount_;
    // The copy is bounded by the space left; a full pool leaves an empty (but terminated) name.
    char* copy = &names_[namesUsed_ < kNamePoolBytes ? namesUsed_ : kNamePoolBytes - 1];
    const size_t room = namesUsed_ < kNamePoolBytes ? kNamePoolBytes - namesUsed_ : 1;
    const size_t length = std::min(std::strlen(name), room - 1);
    std::memcpy(copy, name, length);
    copy[length] = '\0';
    namesUsed_ = std::min(kNamePoolBytes, namesUsed_ + length + 1);

    ModuleRecord& record = modules_[id];
    record = ModuleRecord{};
    record.name = copy;
    record.id = id;
    record.shutdown = &ShutdownNothing;
    return &record;
}

ModuleRecord* Registry::AddUse(const char* name) {
    ModuleRecord* record = FindOrAddModule(name);
    if (record != nullptr) {
        ++record->users;
    }
    return record;
}

void Registry::RemoveUse(const char* name) {
    ModuleRecord* record = FindOrAddModule(name);
    if (record != nullptr) {
        --record->users;
    }
    ShutdownModules();
}

void Registry::SetShutdown(const char* name, ShutdownCallback callback) {
    ModuleRecord* record = FindOrAddModule(name);
    if (record != nullptr) {
        record->shutdown = callback;
    }
}

void Registry::AddDependency(const char* user, const char* used) {
    ModuleRecord* userRecord = FindOrAddModule(user);
    ModuleRecord* usedRecord = FindOrAddModule(used);
    if (userRecord == nullptr || usedRecord == nullptr) {
        return;
    }
    Edge** tail = &userRecord->uses;
    for (; *tail != nullptr; tail = &(*tail)->next) {
        if ((*tail)->used == usedRecord->id) {
            return;
        }
    }
    if (edgeCount_ >= kMaxEdges) {
        return;
    }
    Edge* edge = &edges_[edgeCount_++];
    edge->used = usedRecord->id;
    edge->next = nullptr;
    *tail = edge;
    ++userRecord->usesCount;
    ++usedRecord->users;
}

void Registry::ShutdownModules() {
    bool calledAny = true;
    while (calledAny) {
        calledAny = false;
        for (size_t slot = 0; slot < kNameSlots; ++slot) {
            if (slots_[slot].hash == 0) {
                continue;
            }
            ModuleRecord& record = modules_[slots_[slot].id];
            if (record.shutdown == nullptr || record.users > 0) {
                continue;
            }
            const ShutdownCallback callback = record.shutdown;
            record.shutdown = nullptr;
            callback();
            calledAny = true;
            for (Edge* edge = record.uses; edge != nullptr; edge = edge->next) {
                --modules_[edge->used].users;
            }
            record.uses = nullptr;
            record.usesCount = 0;
        }
    }
}

Registry& GlobalRegistry() {
    return g_registry;
}

ModuleRecord* FindOrAddModule(const char* name) {
    return g_registry.FindOrAddModule(name);
}

ModuleRecord* AddUse(const char* name) {
    return g_registry.AddUse(name);
}

void RemoveUse(const char* name) {
    g_registry.RemoveUse(name);
}

void SetShutdown(const char* name, ShutdownCallback callback) {
    g_registry.SetShutdown(name, callback);
}

void AddDependency(const char* user, const char* used) {
    g_registry.AddDependency(user, used);
}

void ShutdownModules() {
    g_registry.ShutdownModules();
}

Registration::Registration(const char* name) : name_(name) {
    AddUse(name_);
}

Registration::~Registration() {
    if (name_ != nullptr) {
        RemoveUse(name_);
    }
}

void RegisterModule(Registration* object, const char* name, ShutdownCallback callback) {
    object->name_ = name;
    AddUse(name);
    SetShutdown(name, callback != nullptr ? callback : &ShutdownNothing);
    AddDependency(name, "Zentrova::Memory");
    AddDependency(name, "Zentrova::ThreadLocalStorage");
}

namespace {

// The program as a whole.
struct GlobalUseRegistration {
    GlobalUseRegistration() {
        AddUse(kGlobalUse);
        AddDependency(kGlobalUse, "Zentrova::File");
        AddDependency(kGlobalUse, "Zentrova::Memory");
    }
    ~GlobalUseRegistration() { RemoveUse(kGlobalUse); }
};

GlobalUseRegistration g_globalUse;

}  // namespace

}  // namespace Zentrova::Using

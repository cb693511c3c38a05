// Priorities of asynchronous operations: the setting a client asks for ({"value", "insert_at_head"}
// in POST bodies), its JSON reader and writers, and the priority record that an operation carries and
// the operation queue orders by. A greater value runs earlier; values compare unsigned.
#pragma once

#include <atomic>
#include <cstdint>

#include "Duvaz/Concurrency/ListenerRegistry.h"
#include "Duvaz/Json/Elements.h"

namespace Duvaz {

// What a priority record tells the queues that hold its operation (the operation queue implements it).
class PriorityListener {
public:
    virtual ~PriorityListener() = default;
    // Clear the insert-at-head mark of every queued operation whose value equals value.
    virtual void OnPriorityValueChanged(uint32_t value) = 0;
    // Re-sort and change the head if needed.
    virtual void Resort() = 0;
};

namespace Concurrency {

inline constexpr int32_t kDefaultPriorityValue = 700;

struct PrioritySetting {
    int32_t value = kDefaultPriorityValue;
    bool insert_at_head = false;
};

// {700, false}: where every user starts.
extern const PrioritySetting kDefaultPriority;

class PriorityBase : public ListenerRegistry<PriorityListener> {
public:
    static constexpr uint32_t kHeadMark = 0x80000000u;

    PriorityBase() = default;

    // Stores the value (and, when asked, the head mark) and tells the listening queues.
    void SetPriority(const PrioritySetting& setting);
    uint32_t GetValue() const { return value_.load(); }
    uint32_t GetSequence() const { return sequence_.load(); }
    bool IsHeadMarked() const { return (sequence_.load() & kHeadMark) != 0; }
    void ClearHeadMark() { sequence_.fetch_and(~kHeadMark); }
    // Bits 0 to 30 from number; the head mark stays.
    void SetSequence(uint32_t number);

    // Equal values: the greater sequence (a mark, then the insertion number); else the greater value.
    static bool IsHigherThan(const PriorityBase& a, const PriorityBase& b);

private:
    // Written by request threads, read by the queue under its own mutex.
    std::atomic<uint32_t> sequence_{0};
    std::atomic<uint32_t> value_{0};
};

// Reads "value" and "insert_at_head" into setting (a missing or mistyped member leaves its field);
// true when at least one was read.
bool ReadPrioritySetting(const json::Object& object, PrioritySetting& setting);
// ReadPrioritySetting on the object member of that name; false when there is none or it is no object.
bool ReadPriorityMember(const json::Object& object, const std::string& member, PrioritySetting& setting);
// "value" only when not 700, "insert_at_head": true only when marked.
void WritePriority(const PriorityBase& priority, json::Object& object);
// object["priority"] = {"value", "insert_at_head"}, both always, replacing one that is there.
void WritePrioritySetting(const PrioritySetting& setting, json::Object& object);

}  // namespace Concurrency

}  // namespace Duvaz

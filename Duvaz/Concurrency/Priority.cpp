/*
 * Stores, orders and converts priorities. A setting takes effect through SetPriority, which
 * changes the record's atomics and notifies the listening queues; they can then order their
 * operations with IsHigherThan.
 */
#include "Duvaz/Concurrency/Priority.h"

#include "Duvaz/Json/Json.h"

namespace Duvaz {

namespace Concurrency {

const PrioritySetting kDefaultPriority{kDefaultPriorityValue, false};

// The order matters: other operations of this value lose their marks first, then the record
// changes, then the queues sort. Clearing after the new mark was set could wipe that one too.
// Without insert_at_head a mark already there stays.
void PriorityBase::SetPriority(const PrioritySetting& setting) {
    auto value = static_cast<uint32_t>(setting.value);
    if (setting.insert_at_head) {
        Notify([value](PriorityListener* listener) { listener->OnPriorityValueChanged(value); });
    }
    value_.store(value);
    if (setting.insert_at_head) {
        sequence_.fetch_or(kHeadMark);
    }
    Notify([](PriorityListener* listener) { listener->Resort(); });
}

void PriorityBase::SetSequence(uint32_t number) {
    uint32_t current = sequence_.load();
    // A failed exchange reloads current, so a mark set or cleared meanwhile is respected:
    // 0x80000005 with number 9 becomes 0x80000009.
    while (!sequence_.compare_exchange_weak(current, (current & kHeadMark) | (number & ~kHeadMark))) {
    }
}

bool PriorityBase::IsHigherThan(const PriorityBase& a, const PriorityBase& b) {
    uint32_t aValue = a.GetValue();
    uint32_t bValue = b.GetValue();
    if (aValue == bValue) {
        // The mark is the top bit, so 0x80000001 beats 0x00000009. Equal sequences answer false
        // both ways, as a sort needs.
        return a.GetSequence() > b.GetSequence();
    }
    return aValue > bValue;
}

bool ReadPrioritySetting(const json::Object& object, PrioritySetting& setting) {
    // Both reads run before the results are combined; a direct || would skip the second member
    // once the first was found.
    bool gotValue = Json::GetInt(object, "value", setting.value);
    bool gotHead = Json::GetBool(object, "insert_at_head", setting.insert_at_head);
    return gotValue || gotHead;
}

bool ReadPriorityMember(const json::Object& object, const std::string& member, PrioritySetting& setting) {
    json::Object priority;
    if (!Json::GetObject(object, member, priority)) {
        return false;
    }
    return ReadPrioritySetting(priority, setting);
}

void WritePriority(const PriorityBase& priority, json::Object& object) {
    // A reader that starts from a default setting gets 700 back for the missing member.
    if (priority.GetValue() != static_cast<uint32_t>(kDefaultPriorityValue)) {
        object["value"] = json::Number(static_cast<double>(priority.GetValue()));
    }
    if (priority.IsHeadMarked()) {
        object["insert_at_head"] = json::Boolean(true);
    }
}

void WritePrioritySetting(const PrioritySetting& setting, json::Object& object) {
    json::Object priority;
    priority["value"] = json::Number(static_cast<double>(setting.value));
    priority["insert_at_head"] = json::Boolean(setting.insert_at_head);
    object["priority"] = priority;
}

}  // namespace Concurrency

}  // namespace Duvaz

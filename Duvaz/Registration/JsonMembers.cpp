/*
 * Looks up, reads and rewrites members of a JSON object by name without regard to case, with null
 * or false as the answer for a missing member.
 */
#include "Duvaz/Registration/JsonMembers.h"

#include <iterator>

#include "System/String/String.h"

namespace Duvaz::Registration {

const json::UnknownElement* FindMemberNoCase(const json::Object& object, const char* name) {
    for (const json::Object::Member& member : object) {
        if (Zentrova::String::EqualNoCase(member.name.c_str(), name)) {
            return &member.element;
        }
    }
    return nullptr;
}

// A string under a later spelling is not considered when the first match has another type.
bool GetTextNoCase(const json::Object& object, const char* name, std::string* out) {
    const json::UnknownElement* element = FindMemberNoCase(object, name);
    const auto* text = element != nullptr ? element->As<json::String>() : nullptr;
    if (text == nullptr) {
        return false;
    }
    *out = text->Value();
    return true;
}

void EraseMembersNoCase(json::Object& object, const char* name) {
    for (auto it = object.begin(); it != object.end();) {
        // Erase yields the next position, as the iterator of a removed member can no longer be
        // advanced.
        it = Zentrova::String::EqualNoCase(it->name.c_str(), name) ? object.Erase(it) : std::next(it);
    }
}

// value must not refer to a member being replaced, because the old members are erased before value
// is read.
void ReplaceMemberNoCase(json::Object& object, const char* name, const json::UnknownElement& value) {
    EraseMembersNoCase(object, name);
    object.Insert(json::Object::Member(name, value));
}

}  // namespace Duvaz::Registration

#include "Duvaz/Registration/JsonMembers.h"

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

bool GetTextNoCase(const json::Object& object, const char* name, std::string* out) {
    const json::UnknownElement* element = FindMemberNoCase(object, name);
    const auto* text = element != nullptr ? element->As<json::String>() : nullptr;
    if (text == nullptr) {
        return false;
    }
    *out = text->Value();
    return true;
}

}  // namespace Duvaz::Registration

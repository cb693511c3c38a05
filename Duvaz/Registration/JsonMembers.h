// Members of client bodies and instruction documents, matched without regard to case; a member of
// another JSON type counts as missing.
#pragma once

#include <string>

#include "Duvaz/Json/Elements.h"

namespace Duvaz::Registration {

// The first member whose name equals name without regard to case; null when there is none.
const json::UnknownElement* FindMemberNoCase(const json::Object& object, const char* name);
// The member as a text; false (out unchanged) when missing or not a string.
bool GetTextNoCase(const json::Object& object, const char* name, std::string* out);

// Removes every member whose name equals name without regard to case.
void EraseMembersNoCase(json::Object& object, const char* name);
// The member name := value, after every other spelling of it went.
void ReplaceMemberNoCase(json::Object& object, const char* name, const json::UnknownElement& value);

}  // namespace Duvaz::Registration

// Reading values back from "agent.db": lookups that throw SavedState::Malformed for a missing member
// or an element of another type, so a reader of a nested layout checks each step in one line and
// handles every mismatch in one place.
#pragma once

#include <string>

#include "Duvaz/Json/Elements.h"

namespace Duvaz::SavedState {

// The saved value does not have the layout its writer gives it.
struct Malformed {};

const json::Object& RequireObject(const json::UnknownElement& element);
const json::Array& RequireArray(const json::UnknownElement& element);
const std::string& RequireString(const json::UnknownElement& element);
// The first member of that name.
const json::UnknownElement& RequireMember(const json::Object& object, const char* name);

}  // namespace Duvaz::SavedState

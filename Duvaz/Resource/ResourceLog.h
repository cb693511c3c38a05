// Logging and error helpers of the resource module. They stand in for the agent's log front end and
// utilities until those are in place: every line goes to "Logs/Duvaz.log" (category 0) and to
// standard output, and error objects get their {"error": code} member.
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/Json/Elements.h"
#include "System/Lock/Lock.h"

namespace Duvaz::ResourceDetail {

// A recursive mutex made on first use and kept for the life of the process.
struct ProcessMutex {
    ProcessMutex() { Zentrova::Lock::InitMutex(&mutex); }
    Zentrova::Lock::Mutex mutex;
};

void LogDuvaz(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Puts "error" = code into the object (replacing one that is there).
void SetJsonError(json::Object& object, int32_t code, const char* component);

// The JSON text with the value of every "authorization" member (at any depth) left out, so client
// tokens never reach the log. A text that does not parse is returned unchanged.
std::string RedactTokens(const std::string& text);

}  // namespace Duvaz::ResourceDetail

// Small helpers of the resource module: a mutex that lives as long as the process, and the client
// tokens taken out of JSON text before it is logged.
#pragma once

#include <string>

#include "System/Lock/Lock.h"

namespace Duvaz::ResourceDetail {

// A recursive mutex made on first use and kept for the life of the process.
struct ProcessMutex {
    ProcessMutex() { Zentrova::Lock::InitMutex(&mutex); }
    Zentrova::Lock::Mutex mutex;
};

// The JSON text with the value of every "authorization" member (at any depth) left out, so client
// tokens never reach the log. A text that does not parse is returned unchanged.
std::string RedactTokens(const std::string& text);

}  // namespace Duvaz::ResourceDetail

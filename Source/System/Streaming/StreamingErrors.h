// The calling thread's error record with a formatted text, as every streaming operation leaves it,
// and the streaming storage's log.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "System/Error/Error.h"
#include "System/String/String.h"

namespace Zentrova::Streaming {

// The streaming storage's own log: transport failures and refused manifest entries.
constexpr uint32_t kStreamingLogCategory = 5;
constexpr const char* kStreamingLogName = "Logs/Streaming.log";

inline void SetErrorText(int32_t code, uint32_t category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
inline void SetErrorText(int32_t code, uint32_t category, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    String::VFormat(text, sizeof(text), format, args);
    va_end(args);
    Error::SetError(code, text, category);
}

}  // namespace Zentrova::Streaming

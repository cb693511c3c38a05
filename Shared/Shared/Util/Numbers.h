// Number parsing and formatting shared by the agent, the download engine and the installer. No state;
// every function may be called from any thread. Null texts read as empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "System/Util/SharedString.h"

namespace Shared {

// Decimal text as atoi / atoll read it (leading blanks, a sign, digits; anything else ends it).
int32_t StringToInt(const char* text);
int32_t StringToInt(const std::string& text);
int32_t StringToInt(const Zentrova::Util::SharedString& text);
int64_t StringToInt64(const char* text);
int64_t StringToInt64(const std::string& text);
int64_t StringToInt64(const Zentrova::Util::SharedString& text);

// Hexadecimal digits, read from the last one backwards; a character that is not a digit counts as 0
// and only the last 16 characters can matter. An empty text gives 0.
uint64_t HexToInt64(const char* text);
uint64_t HexToInt64(const std::string& text);
uint64_t HexToInt64(const Zentrova::Util::SharedString& text);

// "%lld", "%llx" (lower case, no prefix) and "%0.2f".
std::string Int64ToString(int64_t value);
std::string Int64ToHex(uint64_t value);
std::string DoubleToString(double value);
// The same into the caller's buffer: the text and its terminator when it is shorter than size, and
// the buffer as the answer; otherwise nothing is written and the answer is null.
char* Int64ToString(int64_t value, char* buffer, size_t size);
char* Int64ToHex(uint64_t value, char* buffer, size_t size);
char* DoubleToString(double value, char* buffer, size_t size);

// "%lld" with "," between groups of three digits counted from the right: 1234567 gives 1,234,567 and
// -123456 gives -123,456.
std::string Int64ToGroupedString(int64_t value);

}  // namespace Shared

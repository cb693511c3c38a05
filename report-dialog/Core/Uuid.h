// Fresh random UUIDs (libuuid) as the report keeps them: 36 upper-case hexadecimal digits and hyphens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr size_t kUuidTextBytes = 37;  // the text and its NUL

// Writes a new UUID into buffer; a buffer smaller than kUuidTextBytes gets nothing (false).
bool MakeUuidText(char* buffer, size_t size);
std::string MakeUuidText();
void MakeUuid(uint8_t out[16]);
// The text of a given UUID; nothing (false) into a buffer smaller than kUuidTextBytes.
bool UuidToText(const uint8_t uuid[16], char* buffer, size_t size);
// Whether text is a UUID in its 36-character form (either letter case).
bool IsUuidText(const char* text);

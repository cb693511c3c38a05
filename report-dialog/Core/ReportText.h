// Small text and file helpers of the report record's module.
#pragma once

#include <cstddef>

#include "report-dialog/Core/CStr.h"

// Removes tabs, LF, CR and blanks from both ends, in place.
void TrimText(char* text);
// Copies source into out (at most size - 1 bytes, always terminated) with every LF that does not
// follow a CR written as CR LF. Answers the bytes written.
size_t CopyWithCrLf(char* out, size_t size, const char* source);
// An at sign that is not the first character, later a full stop with at least one character between
// them and at least one behind it.
bool IsPlausibleEmail(const char* text);
// ASCII letters upper-cased, in place.
void UpperCaseText(char* text);
template <uint32_t N>
void UpperCaseText(CStrT<N>* text) {
    UpperCaseText(text->Data());
}
bool IsAbsolutePath(const char* path);
bool DeleteFilePath(const char* path);
// Writes a non-empty text to standard output.
void PrintText(const char* text);

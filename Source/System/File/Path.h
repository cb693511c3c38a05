// Path texts: functions that work on the text of a path and never touch the file system. Both '/'
// and '\\' count as separators. Output buffers are bounded by their size and always terminated; a
// null input gives an empty output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "System/String/Text.h"

namespace Zentrova::File {

// Whether c separates path components: the one rule of the string module.
using String::IsPathSeparator;

// Copies and turns every '\\' into '/' (the form handed to the system).
void MakePosixPath(const char* source, char* destination, size_t size);
// The same at the path's full length; "" for null.
std::string MakePosixPath(const char* source);
void MakePosixPathCopy(const char* source, char* destination, size_t size);
// Copies and turns every '/' into '\\' (the archive library's internal form).
void MakeBackslashPath(const char* source, char* destination, size_t size);
// The part after the last separator, or the whole path; "" for null.
const char* GetFileName(const char* path);
const char* PathFileName(const char* path);
// Directory part (through the last separator, "" when none) and name part; either output may be null.
void SplitPath(const char* path, char* directory, size_t directorySize, char* name, size_t nameSize);
// Removes one trailing separator in place.
void StripTrailingSeparator(char* path);
// Makes the path end in exactly one separator; separator 0 takes the path's first separator, else
// '/'. A trailing separator of the other kind is replaced; a full buffer has its last character
// overwritten; buffers smaller than 2 are left alone.
void AppendSeparator(char* path, size_t size, char separator);
// base + separator + relative without its leading separators, every separator then of the kind of
// the result's first one.
void JoinPath(char* output, size_t size, const char* base, const char* relative);
// The folder that holds the application bundle, with its trailing separator; false when unknown.
bool GetAppDirectory(char* output, size_t size);
// The first occurrence of character within the first maximum characters; null when the text ends
// first or character is 0.
const char* FindChar(const char* text, char character, size_t maximum);
// Case-insensitive match: '*' any run, '?' one character, '\\' makes the next pattern character literal.
bool MatchWildcard(const char* name, const char* pattern);

}  // namespace Zentrova::File

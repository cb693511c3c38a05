/*
 * Edits and inspects path texts in memory; only GetAppDirectory asks the process for anything. The
 * bounded functions take a buffer and its full size, terminator included, and cut what does not
 * fit, while JoinPath first builds the whole text in a string and bounds only the final copy.
 * GetFileName finds the last separator, and SplitPath derives the length of the directory part
 * from the pointer it returns. MatchWildcard stands apart and compares a name with a pattern.
 */
#include "System/File/Path.h"

#include <cstring>
#include <string>

#include "System/Memory/Memory.h"
#include "System/Process/Process.h"
#include "System/String/Ascii.h"
#include "System/String/String.h"
#include "System/String/Text.h"

namespace Zentrova::File {

void MakePosixPath(const char* source, char* destination, size_t size) {
    String::Copy(destination, source, size);
    // A buffer of size 0 has no terminator to stop at, so the conversion gets null instead of the
    // destination.
    String::ToPosixSeparators(size > 0 ? destination : nullptr);
}

std::string MakePosixPath(const char* source) {
    std::string path = source != nullptr ? source : "";
    String::ToPosixSeparators(&path);
    return path;
}

void MakePosixPathCopy(const char* source, char* destination, size_t size) {
    MakePosixPath(source, destination, size);
}

void MakeBackslashPath(const char* source, char* destination, size_t size) {
    String::Copy(destination, source, size);
    for (char* c = size > 0 ? destination : nullptr; c != nullptr && *c != '\0'; ++c) {
        if (*c == '/') {
            *c = '\\';
        }
    }
}

// The result points into the argument and lives only as long as it; a path ending in a separator
// gives the empty text at its end.
const char* GetFileName(const char* path) {
    if (path == nullptr) {
        return "";
    }
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (IsPathSeparator(*p)) {
            name = p + 1;
        }
    }
    return name;
}

const char* PathFileName(const char* path) { return GetFileName(path); }

void SplitPath(const char* path, char* directory, size_t directorySize, char* name, size_t nameSize) {
    const char* base = GetFileName(path);
    // For a null path the name is a separate empty literal, so the pointers must not be
    // subtracted.
    size_t directoryLength = path != nullptr ? static_cast<size_t>(base - path) : 0;
    if (directory != nullptr && directorySize > 0) {
        size_t n = directoryLength < directorySize - 1 ? directoryLength : directorySize - 1;
        if (n > 0) {
            std::memcpy(directory, path, n);
        }
        directory[n] = '\0';
    }
    if (name != nullptr && nameSize > 0) {
        String::Copy(name, base, nameSize);
    }
}

void StripTrailingSeparator(char* path) {
    if (path == nullptr) {
        return;
    }
    size_t length = std::strlen(path);
    // Only one separator goes: "a//" becomes "a/", and "/" becomes an empty text.
    if (length > 0 && IsPathSeparator(path[length - 1])) {
        path[length - 1] = '\0';
    }
}

void AppendSeparator(char* path, size_t size, char separator) {
    if (path == nullptr || size < 2) {
        return;
    }
    if (separator == 0) {
        const char* found = std::strpbrk(path, "/\\");
        separator = found != nullptr ? *found : '/';
    }
    // The scan stops at size - 1, so even an unterminated buffer is read within bounds and then
    // terminated.
    size_t length = strnlen(path, size - 1);
    path[length] = '\0';
    if (length > 0 && IsPathSeparator(path[length - 1])) {
        path[length - 1] = separator;
        return;
    }
    if (length + 1 >= size) {
        path[length - 1] = separator;
        return;
    }
    path[length] = separator;
    path[length + 1] = '\0';
}

void JoinPath(char* output, size_t size, const char* base, const char* relative) {
    if (output == nullptr || size == 0) {
        return;
    }
    std::string joined = base != nullptr ? base : "";
    if (!joined.empty()) {
        // The two extra characters hold the separator and the terminator, so AppendSeparator never
        // meets a full buffer and no character of base is overwritten. An empty base skips this,
        // which keeps the result relative.
        joined.resize(joined.size() + 2);
        AppendSeparator(joined.data(), joined.size(), 0);
        joined.resize(std::strlen(joined.c_str()));
    }
    const char* rest = relative != nullptr ? relative : "";
    while (IsPathSeparator(*rest)) {
        ++rest;
    }
    joined += rest;
    Memory::NormalizeSeparators(joined.c_str(), output, size);
}

bool GetAppDirectory(char* output, size_t size) {
    if (output == nullptr || size == 0) {
        return false;
    }
    output[0] = '\0';
    char bundle[4096];
    if (!Process::GetMainBundlePath(bundle, sizeof(bundle))) {
        return false;
    }
    // A bundle at "/Apps/X.app" gives "/Apps/". A bundle path without a separator gives an empty
    // directory, and so false.
    SplitPath(bundle, output, size, nullptr, 0);
    return output[0] != '\0';
}

const char* FindChar(const char* text, char character, size_t maximum) {
    if (text == nullptr || character == '\0') {
        return nullptr;
    }
    for (size_t i = 0; i < maximum && text[i] != '\0'; ++i) {
        if (text[i] == character) {
            return text + i;
        }
    }
    return nullptr;
}

bool MatchWildcard(const char* name, const char* pattern) {
    if (name == nullptr || pattern == nullptr) {
        return false;
    }
    // Iterative with one backtrack point for the latest '*', so long names cost no recursion.
    const char* starPattern = nullptr;
    const char* starName = nullptr;
    while (*name != '\0') {
        if (*pattern == '*') {
            // The text after the star is tried first with the star taking nothing; each later
            // mismatch returns here and lets it take one more character.
            starPattern = ++pattern;
            starName = name;
            continue;
        }
        // A backslash with nothing after it stands for itself. The comparison of literal with
        // pattern below keeps an escaped '?' from acting as a wildcard.
        const char* literal = pattern;
        if (*pattern == '\\' && pattern[1] != '\0') {
            literal = pattern + 1;
        }
        bool matches = *pattern != '\0' && (((*pattern == '?') && literal == pattern) ||
                                            String::AsciiLower(static_cast<unsigned char>(*literal)) ==
                                                String::AsciiLower(static_cast<unsigned char>(*name)));
        if (matches) {
            pattern = literal + 1;
            ++name;
            continue;
        }
        if (starPattern == nullptr) {
            return false;
        }
        // For "abcbc" against "a*bc", the first "bc" matches but leaves "bc" of the name over, so
        // the star grows to "b", then "bc", and the second "bc" ends both texts.
        pattern = starPattern;
        name = ++starName;
    }
    while (*pattern == '*') {
        ++pattern;
    }
    return *pattern == '\0';
}

}  // namespace Zentrova::File

/*
 * Helpers on NUL-terminated texts and on paths, independent of each other and without shared
 * state. Each accepts a null text or path: the in-place ones then do nothing, the tests answer
 * false, and CopyWithCrLf treats a null source as empty.
 */
#include "report-dialog/Core/ReportText.h"

#include <cstdio>
#include <cstring>

#include "System/Platform/File.h"

namespace {

bool IsTrimmed(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

void TrimText(char* text) {
    if (text == nullptr) {
        return;
    }
    size_t end = strlen(text);
    while (end > 0 && IsTrimmed(text[end - 1])) {
        --end;
    }
    size_t start = 0;
    while (start < end && IsTrimmed(text[start])) {
        ++start;
    }
    // The two ranges overlap, which memcpy does not allow. A text of blanks only gives start ==
    // end and becomes "".
    memmove(text, text + start, end - start);
    text[end - start] = '\0';
}

size_t CopyWithCrLf(char* out, size_t size, const char* source) {
    if (out == nullptr || size == 0) {
        return 0;
    }
    size_t n = 0;
    char previous = '\0';
    for (const char* p = source != nullptr ? source : ""; *p != '\0'; previous = *p++) {
        const bool addCr = *p == '\n' && previous != '\r';
        // The >= keeps a byte for the NUL, and a CR LF goes in whole or not at all: "ab\ncd" with
        // size 4 stops at 2 + 2 >= 4 and gives "ab".
        if (n + (addCr ? 2 : 1) >= size) {
            break;
        }
        if (addCr) {
            out[n++] = '\r';
        }
        out[n++] = *p;
    }
    out[n] = '\0';
    return n;
}

bool IsPlausibleEmail(const char* text) {
    if (text == nullptr) {
        return false;
    }
    const char* at = strchr(text, '@');
    if (at == nullptr || at == text || at[1] == '\0') {
        return false;
    }
    // at[1] is not the NUL, so at + 2 is still within the text or on its end.
    const char* dot = strchr(at + 2, '.');  // at least one character between them
    return dot != nullptr && dot[1] != '\0';
}

void UpperCaseText(char* text) {
    for (char* p = text; p != nullptr && *p != '\0'; ++p) {
        if (*p >= 'a' && *p <= 'z') {
            *p = static_cast<char>(*p - 'a' + 'A');
        }
    }
}

bool IsAbsolutePath(const char* path) {
    return path != nullptr && path[0] == '/';
}

bool DeleteFilePath(const char* path) {
    return path != nullptr && Zentrova::Platform::UnlinkPath(path);
}

void PrintText(const char* text) {
    if (text != nullptr && text[0] != '\0') {
        fputs(text, stdout);
    }
}

#include "System/String/String.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "System/String/Ascii.h"
#include "System/String/Text.h"

namespace Zentrova::String {

namespace {

// The null rules shared by every three-way comparison.
template <typename Body>
int NullSafeCompare(const char* a, const char* b, Body body) {
    if (a == b)
        return 0;
    if (!a)
        return -1;
    if (!b)
        return 1;
    return body(a, b);
}

int CompareBytes(const char* a, const char* b, size_t n, unsigned char (*fold)(unsigned char)) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = fold(static_cast<unsigned char>(a[i]));
        unsigned char cb = fold(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (ca == 0)
            break;
    }
    return 0;
}

constexpr size_t kAll = static_cast<size_t>(-1);

unsigned char Same(unsigned char c) { return c; }

}  // namespace

int Compare(const char* a, const char* b) {
    return NullSafeCompare(a, b, [](const char* x, const char* y) { return CompareBytes(x, y, kAll, Same); });
}

int CompareNoCase(const char* a, const char* b) {
    return NullSafeCompare(a, b, [](const char* x, const char* y) { return CompareBytes(x, y, kAll, AsciiLower); });
}

int CompareFolded(const char* a, const char* b, int n, bool ignoreCase) {
    size_t limit = n > 0 ? static_cast<size_t>(n) : 0;
    return NullSafeCompare(a, b, [&](const char* x, const char* y) {
        return CompareBytes(x, y, limit, ignoreCase ? AsciiUpper : Same);
    });
}

bool Equal(const char* a, const char* b) { return a && b && Compare(a, b) == 0; }

bool EqualNoCase(const char* a, const char* b) { return a && b && CompareNoCase(a, b) == 0; }

bool EqualsNoCaseN(const char* a, const char* b, size_t n) {
    return a && b && CompareBytes(a, b, n, AsciiLower) == 0;
}

bool Less::operator()(const char* a, const char* b) const { return a != b && Compare(a, b) < 0; }

bool LessNoCase::operator()(const char* a, const char* b) const { return a != b && CompareNoCase(a, b) < 0; }

bool LessKey(const char* const* a, const char* const* b) { return Less()(*a, *b); }
bool LessNoCaseKey(const char* const* a, const char* const* b) { return LessNoCase()(*a, *b); }
bool EqualKey(const char* const* a, const char* const* b) { return Equal(*a, *b); }
bool EqualNoCaseKey(const char* const* a, const char* const* b) { return EqualNoCase(*a, *b); }

size_t Length(const char* s) { return s ? std::strlen(s) : 0; }

size_t Copy(char* dest, const char* src, size_t destSize) {
    if (!dest || destSize == 0)
        return 0;
    size_t count = 0;
    if (src) {
        while (count + 1 < destSize && src[count]) {
            dest[count] = src[count];
            ++count;
        }
    }
    dest[count] = 0;
    return count;
}

size_t Append(char* dest, const char* src, size_t destSize) {
    if (!dest || destSize == 0)
        return 0;
    const void* nul = std::memchr(dest, 0, destSize);
    if (!nul)
        return destSize;
    size_t length = static_cast<size_t>(static_cast<const char*>(nul) - dest);
    if (!src)
        return length;
    return length + Copy(dest + length, src, destSize - length);
}

const char* FindChar(const char* s, char ch, int maxBytes) {
    if (!s || ch == 0)
        return nullptr;
    for (int i = 0; i < maxBytes && s[i]; ++i)
        if (s[i] == ch)
            return s + i;
    return nullptr;
}

char* FindChar(char* s, char ch, int maxBytes) {
    return const_cast<char*>(FindChar(static_cast<const char*>(s), ch, maxBytes));
}

const char* FindLastChar(const char* s, char ch, int maxBytes) {
    if (!s || ch == 0)
        return nullptr;
    const char* last = nullptr;
    for (int i = 0; i < maxBytes && s[i]; ++i)
        if (s[i] == ch)
            last = s + i;
    return last;
}

char* FindLastChar(char* s, char ch, int maxBytes) {
    return const_cast<char*>(FindLastChar(static_cast<const char*>(s), ch, maxBytes));
}

void ToLower(char* s) {
    for (; s && *s; ++s)
        *s = static_cast<char>(AsciiLower(static_cast<unsigned char>(*s)));
}

void ToUpper(char* s) {
    for (; s && *s; ++s)
        *s = static_cast<char>(AsciiUpper(static_cast<unsigned char>(*s)));
}

int VFormat(char* out, size_t size, const char* format, va_list args) {
    if (!format) {
        if (out && size > 0)
            out[0] = 0;
        return 0;
    }
    if (!out)
        size = 0;
    // "%I64" is the 64-bit length modifier of the other platform's formatter. The rewrite is only
    // ever shorter, so a format too long for the stack buffer gets a heap one instead of being cut.
    constexpr size_t kStackFormat = 2048;
    char stackFormat[kStackFormat];
    std::unique_ptr<char[]> heapFormat;
    char* rewritten = stackFormat;
    size_t formatSize = Length(format) + 1;
    if (formatSize > kStackFormat) {
        heapFormat.reset(new (std::nothrow) char[formatSize]);
        rewritten = heapFormat.get();
        if (!rewritten) {
            if (size > 0)
                out[0] = 0;
            return -1;
        }
    } else {
        formatSize = kStackFormat;
    }
    const char* effective = Replace(format, rewritten, formatSize, "%I64", "%ll", true, false);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int result = std::vsnprintf(out, size, effective, args);
#pragma GCC diagnostic pop
    if (size > 0)
        out[size - 1] = 0;
    return result;
}

int Printf(char* buffer, size_t size, const char* format, ...) {
    if (!buffer || size == 0)
        return 0;
    va_list args;
    va_start(args, format);
    int result = VFormat(buffer, size, format, args);
    va_end(args);
    return result;
}

}  // namespace Zentrova::String

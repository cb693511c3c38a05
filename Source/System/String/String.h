// Small helpers for NUL-terminated byte strings: null-safe comparisons and the functors of maps keyed
// by const char*, bounded copy and append, bounded character search, in-place case changes, bounded
// formatting and hexadecimal digits. Case rules are those of ASCII. No state; every function is safe
// to call from any thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace Zentrova::String {

// ---- Comparisons -------------------------------------------------------------------------------
// Same pointer (both null included) 0; only a null -1; only b null +1; else the byte comparison.
int Compare(const char* a, const char* b);
// As Compare, ignoring ASCII case the way strcasecmp does (both sides lower-cased).
int CompareNoCase(const char* a, const char* b);

// False when either is null (also when both are); else whether the texts are equal.
bool Equal(const char* a, const char* b);
bool EqualNoCase(const char* a, const char* b);
// False when either is null; else whether the first n characters match, ignoring case.
bool EqualsNoCaseN(const char* a, const char* b, size_t n);

// Ordering of map keys: same pointer false; a null first; else comparison below 0.
struct Less {
    bool operator()(const char* a, const char* b) const;
};
struct LessNoCase {
    bool operator()(const char* a, const char* b) const;
};
// Equality of hash-map keys (exact and without case).
struct EqualExactFunctor {
    bool operator()(const char* a, const char* b) const { return Equal(a, b); }
};
struct EqualFunctor {
    bool operator()(const char* a, const char* b) const { return EqualNoCase(a, b); }
};

// The same contracts over pointers to the two key values.
bool LessKey(const char* const* a, const char* const* b);
bool LessNoCaseKey(const char* const* a, const char* const* b);
bool EqualKey(const char* const* a, const char* const* b);
bool EqualNoCaseKey(const char* const* a, const char* const* b);

// ---- Strings -----------------------------------------------------------------------------------
// Length of s; 0 for null.
size_t Length(const char* s);

// Copies src into dest of destSize bytes, always terminating. Returns the bytes copied (without the
// terminator). Null dest or destSize 0: nothing, 0. Null src: empty dest, 0.
size_t Copy(char* dest, const char* src, size_t destSize);

// Appends src to the text in dest of destSize bytes, stopping when the whole text is destSize - 1
// long; returns the new length. Null dest or destSize 0: 0. No NUL within destSize bytes: returns
// destSize and changes nothing. Null src: the current length.
size_t Append(char* dest, const char* src, size_t destSize);

// Limit that callers pass to the character searches when they mean no limit.
constexpr int kNoLimit = 0x7fffffff;

// First / last position of ch among the bytes before the NUL and within the first maxBytes. Null
// when s is null, ch is 0 or the byte is not there.
const char* FindChar(const char* s, char ch, int maxBytes);
char* FindChar(char* s, char ch, int maxBytes);
const char* FindLastChar(const char* s, char ch, int maxBytes);
char* FindLastChar(char* s, char ch, int maxBytes);

// Lower-cases / upper-cases A to Z in place; null is left alone.
void ToLower(char* s);
void ToUpper(char* s);

// ---- Formatting --------------------------------------------------------------------------------
// Bounded formatting: "%I64" in the format is read as "%ll". Writes at most size bytes and always
// terminates when size > 0. A null format writes "" and answers 0. Answers the length the whole
// text would have (negative on an encoding error), like vsnprintf.
int VFormat(char* out, size_t size, const char* format, va_list args);
// As VFormat, but 0 and nothing written for a null buffer or size 0.
int Printf(char* buffer, size_t size, const char* format, ...);

// ---- Hexadecimal digits ------------------------------------------------------------------------
inline constexpr char kHexDigits[17] = "0123456789ABCDEF";

namespace Detail {
constexpr uint8_t HexEntry(int c) {
    return c >= '0' && c <= '9'   ? uint8_t(c - '0')
           : c >= 'A' && c <= 'F' ? uint8_t(c - 'A' + 10)
           : c >= 'a' && c <= 'f' ? uint8_t(c - 'a' + 10)
                                  : uint8_t(0);
}
struct HexTable {
    uint8_t values[128];
    constexpr HexTable() : values() {
        for (int i = 0; i < 128; ++i)
            values[i] = HexEntry(i);
    }
};
}  // namespace Detail

// Values of the 128 ASCII characters as hexadecimal digits; 0 for anything else.
inline constexpr Detail::HexTable kHexValues{};

// The digit character of the low four bits of value.
inline char HexDigit(uint8_t value) { return kHexDigits[value & 0xF]; }
// The value of a hexadecimal digit character; 0 for anything else (bytes above 127 included).
inline uint8_t HexValue(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 128 ? kHexValues.values[u] : uint8_t(0);
}

}  // namespace Zentrova::String

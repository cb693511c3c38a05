// ASCII case rules shared by the string routines of this module.
#pragma once

namespace Zentrova::String {

inline unsigned char AsciiLower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
inline unsigned char AsciiUpper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }
inline bool IsWordChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Three-way comparison of at most n bytes with the null rules of Compare, upper-casing both sides
// when ignoreCase is set.
int CompareFolded(const char* a, const char* b, int n, bool ignoreCase);

}  // namespace Zentrova::String

// The string tables of a bundle's localisation folders ("<table>.strings"), in their own text
// syntax: pairs `"key" = "value";` with C-style comments, quoted texts with backslash escapes
// (\n \t \r \" \\ \' \a \b \f \v, \Uxxxx and \uxxxx code units with surrogate pairs, octal \ooo),
// unquoted words of letters, digits and _$+/:.- and a lone `"key";` that maps a key to itself. The
// file is UTF-8 (a byte-order mark is skipped) or UTF-16 in either byte order with its mark (or,
// without one, when its first two bytes show it); the whole table may be wrapped in braces.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace Zentrova::Localization {

// Keys to texts, both valid UTF-8 (ill-formed input and NUL become U+FFFD); a later pair replaces an
// earlier one with the same key.
using StringTable = std::map<std::string, std::string, std::less<>>;

// Reads a whole table. On failure the table is left empty and error says what is wrong and on which
// line ("line 3: ';' expected after the value of \"TITLE\""); nothing of a broken file is used.
bool ParseStringsFile(std::string_view bytes, StringTable* table, std::string* error);

}  // namespace Zentrova::Localization

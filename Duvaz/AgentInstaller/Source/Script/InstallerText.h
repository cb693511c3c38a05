// The installer's small text helpers: message formatting through the localization table, sizes,
// path forms and separators, fields, case, and HTML, URL and hexadecimal escaping. Functions that
// take a string by reference change it and answer a copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The token expansion of FormatLocalizedString and GetPrettyName: the installer's localization table
// sets it when it is made (the text helpers lie below the tables, which use them). accept decides
// whether a translation is used. Until it is set, a text keeps its tokens as written.
using TokenExpansion = std::string (*)(std::string_view text, bool (*accept)(std::string_view name,
                                                                             std::string_view value));
void SetTokenExpansion(TokenExpansion expansion);

// Expands the format's tokens through InstallerLocalization, then formats it printf-style into 4096
// bytes (the result holds at most 4095). A translation whose printf conversions differ from its
// token name's (or that holds "%n") is not used: the token shows as "<name>", and the refusal is
// logged once per name.
std::string FormatLocalizedString(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same without token expansion.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "--" for 0 with dashWhenZero; from 1,000,000,000 the "{%.1fGB}" text of bytes / 1e9, else the
// "{%.1fMB}" text of bytes / 1e6.
std::string FormatDiskSize(uint64_t bytes, bool dashWhenZero);
inline std::string FormatByteSize(uint64_t bytes, bool dashWhenZero) { return FormatDiskSize(bytes, dashWhenZero); }
// The user text of "{Pretty_<name>}".
std::string GetPrettyName(const std::string& name);
// The root of the path's native form as the file layer measures it, or "<unknown>".
std::string GetMediaNameForPath(const std::string& installerPath);

// Backslashes to '/', and back.
std::string ConvertToNativePath(const std::string& path);
std::string ConvertToInstallerPath(const std::string& path);
// The folder part of a path up to and including its last separator, installer form ("" without one).
std::string GetParentFolderPath(const std::string& path);
std::string EnsureTrailingChar(std::string& text, char c);
// A backslash when the path holds one anywhere, else '/'.
std::string EnsureTrailingSeparator(std::string& path);
std::string StripTrailingSeparators(std::string& path);
std::string StripTrailingChar(std::string& text, char c);

std::string ReplaceChar(std::string& text, char from, char to);
void ReplaceCharInPlace(char* text, char from, char to);
// Left to right, no overlapping matches; an empty search leaves the text alone.
std::string ReplaceAll(const std::string& text, const std::string& search, const std::string& replacement);
std::string RemoveChar(std::string& text, char c);
// Appends each non-empty piece between delimiters; answers the vector's new size.
size_t SplitString(const std::string& text, char delimiter, std::vector<std::string>& pieces);
// Field index (from 0); the last field runs to the end; empty when the text has fewer fields.
std::string GetDelimitedField(const char* text, char delimiter, int index);
// atoi of each comma-separated field up to the first empty one.
void ParseIntegerList(const char* text, std::vector<int>& values);
std::string ToUpperCase(std::string& text);
std::string ToLowerCase(std::string& text);
bool StartsWith(const std::string& text, const std::string& prefix);
std::wstring WidenString(const std::string& text);
std::string NarrowString(const std::wstring& text);

// '"', '&', '<', '>' as entities, from the last byte back so an entity is never escaped twice.
std::string EscapeHtml(std::string& text);
// Percent-encodes bytes below 33 or from 128 and '"' '%' '<' '>' '{' '}' in lower-case hex; the
// component form also '#', '&' and '?'.
std::string EscapeUrl(std::string& text);
std::string EscapeUrlComponent(std::string& text);
std::string HexEncode(std::string_view bytes);

// The printf conversions of a format in order, each from its '%' to its conversion letter ("%%"
// is text, not a conversion). False for a '%' that starts no valid conversion.
bool ListPrintfConversions(std::string_view format, std::vector<std::string_view>& conversions);
// A translation may stand for its token name when both carry the same conversions and it holds
// no "%n".
bool IsSafeTranslation(std::string_view name, std::string_view translation);

/*
 * Turns text with tokens into finished messages and supplies the string, path, field and escaping
 * helpers around that. A localized message takes one path: the hook stored by SetTokenExpansion
 * rewrites the tokens, with AcceptTranslation as its judge, and the arguments go in afterwards
 * through a fixed buffer. The judge compares printf conversions, because an accepted translation
 * becomes part of the format that reads the caller's arguments. Formatting shares two things
 * between threads: the atomic hook and a mutex-guarded set of refused names. The hook must be set
 * before the first text that is to be translated.
 */
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <set>

#include "System/File/File.h"
#include "System/Lock/Lock.h"
#include "System/Log/Log.h"
#include "System/String/String.h"

namespace {

constexpr size_t kFormatBufferSize = 4096;

std::string VFormatBounded(const char* format, va_list args) {
    char buffer[kFormatBufferSize];
    Zentrova::String::VFormat(buffer, sizeof(buffer), format, args);
    return std::string(buffer);
}

// Names remembered as logged; past that many the log says so once and stays quiet.
constexpr size_t kMaxLoggedNames = 4096;

// Translations come from downloaded tomes and argument files: a refused one is logged once.
struct RefusedNames {
    RefusedNames() { Zentrova::Lock::InitMutex(&mutex); }
    Zentrova::Lock::Mutex mutex;
    // The transparent std::less<> lets find take a string_view without building a std::string for
    // it.
    std::set<std::string, std::less<>> logged;
    bool full = false;
};

void LogRefusedTranslation(std::string_view name) {
    // A function-local static is constructed once even when threads arrive together, so the mutex
    // is ready before its first lock.
    static RefusedNames refused;
    {
        // The check and the insert share one lock, so of several threads refusing the same name
        // one gets past this block and writes the message, after the lock is released.
        Zentrova::Lock::ScopedLock lock(&refused.mutex);
        if (refused.full || refused.logged.find(name) != refused.logged.end()) {
            return;
        }
        // Reached by new names alone: with 4096 remembered, the next distinct one sets full, and
        // the test above then turns away every later call.
        if (refused.logged.size() == kMaxLoggedNames) {
            refused.full = true;
            Zentrova::Log::Printf(0, "Logs/AgentErrors.log", "Further refused translations are not logged.\n");
            return;
        }
        refused.logged.emplace(name);
    }
    // A string_view need not end in a zero byte, which "%s" relies on. Passed as an argument, the
    // name's own '%' signs are not read as conversions.
    std::string shown(name);
    Zentrova::Log::Printf(0, "Logs/AgentErrors.log",
                          "The translation of \"%s\" does not carry the placeholders of its name; it is not used.\n",
                          shown.c_str());
}

bool AcceptTranslation(std::string_view name, std::string_view value) {
    if (IsSafeTranslation(name, value)) {
        return true;
    }
    LogRefusedTranslation(name);
    return false;
}

std::atomic<TokenExpansion> g_tokenExpansion{nullptr};

std::string ExpandTokens(std::string_view text) {
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // changes the hook in between.
    const TokenExpansion expansion = g_tokenExpansion.load();
    return expansion != nullptr ? expansion(text, &AcceptTranslation) : std::string(text);
}

// strchr also finds the terminating zero, so without the first test a zero byte would belong to
// every set.
bool IsOneOf(char c, const char* set) { return c != 0 && std::strchr(set, c) != nullptr; }

char HexDigit(unsigned value) { return "0123456789abcdef"[value & 15]; }

std::string PercentEncode(std::string& text, const char* extra) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // '%' is encoded too, so a second pass changes the text again: "a b" becomes "a%20b", then
        // "a%2520b".
        if (byte < 33 || byte >= 128 || IsOneOf(c, "\"%<>{}") || IsOneOf(c, extra)) {
            out += '%';
            out += HexDigit(byte >> 4);
            out += HexDigit(byte);
        } else {
            out += c;
        }
    }
    text = out;
    return text;
}

}  // namespace

// Appends views into format, so its characters must outlive the list. The list is not cleared
// first, and on false it keeps the conversions found before the bad one.
bool ListPrintfConversions(std::string_view format, std::vector<std::string_view>& conversions) {
    size_t at = 0;
    while (at < format.size()) {
        if (format[at] != '%') {
            ++at;
            continue;
        }
        size_t start = at++;
        // Both signs are consumed here; otherwise the second would be taken for the start of a
        // conversion.
        if (at < format.size() && format[at] == '%') {
            ++at;
            continue;
        }
        auto digits = [&] {
            while (at < format.size() && format[at] >= '0' && format[at] <= '9') {
                ++at;
            }
        };
        // An argument position "n$" first.
        size_t mark = at;
        digits();
        // Digits without a '$' were no position, so they are read again as flag and width: in
        // "%05d" the scan takes "05", goes back, and then '0' is a flag and 5 the width.
        if (!(at > mark && at < format.size() && format[at] == '$')) {
            at = mark;
        } else {
            ++at;
        }
        // A space is a flag, so "100% sure" contains the conversion "% s".
        while (at < format.size() && IsOneOf(format[at], "-+ #0'")) {
            ++at;
        }
        if (at < format.size() && format[at] == '*') {
            ++at;
        } else {
            digits();
        }
        if (at < format.size() && format[at] == '.') {
            ++at;
            if (at < format.size() && format[at] == '*') {
                ++at;
            } else {
                digits();
            }
        }
        // at may equal the size here; substr allows that and gives an empty view.
        if (format.substr(at, 3) == "I64") {
            at += 3;
        }
        while (at < format.size() && IsOneOf(format[at], "hlLqjzt")) {
            ++at;
        }
        if (at >= format.size() || !IsOneOf(format[at], "diouxXeEfFgGaAcspnCS")) {
            return false;
        }
        ++at;
        // The whole spelling is kept, flags and width included, which makes the comparison in
        // IsSafeTranslation an exact one.
        conversions.push_back(format.substr(start, at - start));
    }
    return true;
}

// Order and spelling both count: "%i" does not stand for "%d", nor "%1$s" for "%s". A translation
// therefore cannot reorder its arguments.
bool IsSafeTranslation(std::string_view name, std::string_view translation) {
    std::vector<std::string_view> expected;
    std::vector<std::string_view> found;
    if (!ListPrintfConversions(name, expected) || !ListPrintfConversions(translation, found)) {
        return false;
    }
    // Equality alone would pass "%n" when the name carries it as well.
    for (std::string_view conversion : found) {
        if (conversion.back() == 'n') {
            return false;
        }
    }
    return expected == found;
}

// Null switches expansion off again, since ExpandTokens tests for it.
void SetTokenExpansion(TokenExpansion expansion) { g_tokenExpansion.store(expansion); }

std::string FormatLocalizedString(const char* format, ...) {
    // The arguments are read by the expanded text, not by format. A refused token still shows its
    // name with the conversions in it, so it uses up its own arguments and later ones stay in
    // step.
    std::string expanded = ExpandTokens(format != nullptr ? format : "");
    va_list args;
    va_start(args, format);
    std::string text = VFormatBounded(expanded.c_str(), args);
    va_end(args);
    return text;
}

std::string FormatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = VFormatBounded(format != nullptr ? format : "", args);
    va_end(args);
    return text;
}

std::string FormatDiskSize(uint64_t bytes, bool dashWhenZero) {
    if (bytes == 0 && dashWhenZero) {
        return "--";
    }
    // The unit is chosen from the byte count before rounding, so a size just below the limit
    // prints as "1000.0" in the smaller unit.
    if (bytes >= 1000000000ull) {
        return FormatLocalizedString("{%.1fGB}", static_cast<double>(bytes) / 1000000000.0);
    }
    return FormatLocalizedString("{%.1fMB}", static_cast<double>(bytes) / 1000000.0);
}

// The name goes into the token first and the lookup follows; FormatLocalizedString would look up
// the literal "Pretty_%s" instead.
std::string GetPrettyName(const std::string& name) {
    // As a format with no arguments: "%%" gives '%', and a text that would still convert something
    // (the name is data) is answered as it stands.
    std::string expanded = ExpandTokens(FormatString("{Pretty_%s}", name.c_str()));
    std::vector<std::string_view> conversions;
    // "100%% sure" lists nothing and becomes "100% sure"; "5%" fails the scan and "%s" lists one
    // conversion, so both come back unchanged.
    if (ListPrintfConversions(expanded, conversions) && conversions.empty()) {
        return ReplaceAll(expanded, "%%", "%");
    }
    return expanded;
}

std::string GetMediaNameForPath(const std::string& installerPath) {
    std::string native = ConvertToNativePath(installerPath);
    uint32_t root = Zentrova::File::GetRootLength(native.c_str());
    // Read as signed, a length with its top bit set, such as 0xFFFFFFFF, counts as no root, just
    // like 0.
    if (static_cast<int32_t>(root) < 1) {
        return "<unknown>";
    }
    // The minimum keeps resize from padding the text with zero bytes when the root is longer than
    // the path.
    native.resize(std::min<size_t>(native.size(), root));
    return native;
}

std::string ConvertToNativePath(const std::string& path) {
    // ReplaceChar changes its argument, so it works on a copy and the caller's path stays as it
    // was.
    std::string copy = path;
    return ReplaceChar(copy, '\\', '/');
}

std::string ConvertToInstallerPath(const std::string& path) {
    std::string copy = path;
    return ReplaceChar(copy, '/', '\\');
}

std::string GetParentFolderPath(const std::string& path) {
    std::string installer = ConvertToInstallerPath(path);
    size_t slash = installer.find_last_of("\\/");
    if (slash == std::string::npos) return std::string();
    // "C:/a/b" gives "C:\a\", while a path that already ends in a separator comes back whole.
    return installer.substr(0, slash + 1);
}

std::string EnsureTrailingChar(std::string& text, char c) {
    if (text.empty() || text.back() != c) {
        text += c;
    }
    return text;
}

std::string EnsureTrailingSeparator(std::string& path) {
    return EnsureTrailingChar(path, path.find('\\') != std::string::npos ? '\\' : '/');
}

std::string StripTrailingSeparators(std::string& path) {
    // A path of nothing but separators, the root "/" included, ends up empty.
    while (!path.empty() && (path.back() == '\\' || path.back() == '/')) {
        path.pop_back();
    }
    return path;
}

std::string StripTrailingChar(std::string& text, char c) {
    while (!text.empty() && text.back() == c) {
        text.pop_back();
    }
    return text;
}

std::string ReplaceChar(std::string& text, char from, char to) {
    for (char& c : text) {
        if (c == from) {
            c = to;
        }
    }
    return text;
}

void ReplaceCharInPlace(char* text, char from, char to) {
    for (; text != nullptr && *text != 0; ++text) {
        if (*text == from) {
            *text = to;
        }
    }
}

std::string ReplaceAll(const std::string& text, const std::string& search, const std::string& replacement) {
    // An empty search matches at every position without moving at forward, so the loop below would
    // not end.
    if (search.empty()) {
        return text;
    }
    std::string out;
    size_t at = 0;
    // The search goes on in text, not in out, so a replacement that contains the search string is
    // not replaced again.
    for (size_t found; (found = text.find(search, at)) != std::string::npos; at = found + search.size()) {
        out.append(text, at, found - at);
        out += replacement;
    }
    out.append(text, at, std::string::npos);
    return out;
}

std::string RemoveChar(std::string& text, char c) {
    std::erase(text, c);
    return text;
}

size_t SplitString(const std::string& text, char delimiter, std::vector<std::string>& pieces) {
    size_t start = 0;
    // After the last piece start is size + 1, which ends the loop. A trailing delimiter leaves
    // start equal to size, for one pass that adds nothing.
    while (start <= text.size()) {
        size_t end = text.find(delimiter, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            pieces.emplace_back(text, start, end - start);
        }
        start = end + 1;
    }
    return pieces.size();
}

std::string GetDelimitedField(const char* text, char delimiter, int index) {
    if (text == nullptr || index < 0) {
        return "";
    }
    const char* at = text;
    for (int field = 0; field < index; ++field) {
        const char* next = std::strchr(at, delimiter);
        // With a zero delimiter strchr finds the terminator, and next + 1 would lie past the end
        // of the text.
        if (next == nullptr || delimiter == 0) {
            return "";
        }
        at = next + 1;
    }
    const char* end = std::strchr(at, delimiter);
    return end != nullptr && delimiter != 0 ? std::string(at, end) : std::string(at);
}

void ParseIntegerList(const char* text, std::vector<int>& values) {
    for (int index = 0;; ++index) {
        std::string field = GetDelimitedField(text, ',', index);
        // A field past the end is empty as well, so this test also ends the loop, and null text
        // adds no values. Each call scans from the start again, which suits short lists.
        if (field.empty()) {
            return;
        }
        values.push_back(std::atoi(field.c_str()));
    }
}

std::string ToUpperCase(std::string& text) {
    for (char& c : text) {
        // Just the ASCII letters change, whatever the locale, so the bytes of UTF-8 sequences
        // survive.
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

std::string ToLowerCase(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.starts_with(prefix); }

std::wstring WidenString(const std::string& text) {
    std::wstring wide;
    wide.reserve(text.size());
    for (char c : text) {
        // Bytes are sign-extended, not decoded: 0xff becomes wchar_t(-1). NarrowString keeps the
        // low eight bits and so restores the byte.
        wide += static_cast<wchar_t>(static_cast<signed char>(c));
    }
    return wide;
}

std::string NarrowString(const std::wstring& text) {
    std::string narrow;
    narrow.reserve(text.size());
    for (wchar_t c : text) {
        // Higher bits are dropped, so 0x141 turns into 0x41, 'A'.
        narrow += static_cast<char>(static_cast<unsigned char>(c & 0xff));
    }
    return narrow;
}

std::string EscapeHtml(std::string& text) {
    // The test comes before the decrement, so the body sees size - 1 down to 0 and an empty text
    // skips the loop.
    for (size_t i = text.size(); i-- > 0;) {
        const char* entity = nullptr;
        switch (text[i]) {
        case '"': entity = "&quot;"; break;
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        default: break;
        }
        if (entity != nullptr) {
            text.replace(i, 1, entity);
        }
    }
    return text;
}

std::string EscapeUrl(std::string& text) { return PercentEncode(text, ""); }

// Meant for one part of a URL, yet '/', ':', '=' and '+' pass through here too.
std::string EscapeUrlComponent(std::string& text) { return PercentEncode(text, "#&?"); }

std::string HexEncode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        out += HexDigit(byte >> 4);
        out += HexDigit(byte);
    }
    return out;
}

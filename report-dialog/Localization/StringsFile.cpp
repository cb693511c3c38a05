/*
 * Turns the raw bytes of a string table into a map in two stages: DecodeText brings the input to
 * valid UTF-8, then Parser walks that text with a single cursor. ParseStringsFile joins the two
 * and hands the map over only after the whole text has parsed. Inside Parser, a step that fails
 * stores its message in problem_ and leaves at_ at the place to report; Fail then turns both into
 * a message with a line number. Neither field is ever reset, so a Parser serves one Parse call.
 */
#include "report-dialog/Localization/StringsFile.h"

#include <cstdint>
#include <optional>

#include "report-dialog/Localization/Utf8.h"
#include "System/String/String.h"

namespace Zentrova::Localization {

namespace {

// The file's bytes as UTF-8 text; false for UTF-16 of an odd length.
bool DecodeText(std::string_view bytes, std::string* text, std::string* error) {
    bool utf16 = false;
    bool bigEndian = false;
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes.remove_prefix(3);
    } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
        utf16 = true;
        bytes.remove_prefix(2);
    } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") {
        utf16 = true;
        bigEndian = true;
        bytes.remove_prefix(2);
    } else if (bytes.size() >= 2 && (bytes[0] == '\0') != (bytes[1] == '\0')) {
        // No mark, but an ASCII character in one byte order: tables start with a quote, a word or
        // a comment, never with a NUL.
        utf16 = true;
        // The bytes 00 22 are a big-endian quote, 22 00 a little-endian one. Two zero bytes do not
        // get here and are read as UTF-8.
        bigEndian = bytes[0] == '\0';
    }
    if (!utf16) {
        *text = RepairUtf8(bytes);
        return true;
    }
    // Tested after the mark is removed, because unitAt reads two bytes at a time and would run
    // past the end of an odd length.
    if (bytes.size() % 2 != 0) {
        *error = "the UTF-16 text has an odd number of bytes";
        return false;
    }
    text->clear();
    text->reserve(bytes.size());
    auto unitAt = [&](size_t i) -> uint32_t {
        // Without the unsigned casts a byte such as 0xE9 could be sign-extended and spoil the
        // upper bits.
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return bigEndian ? (a << 8 | b) : (b << 8 | a);
    };
    for (size_t i = 0; i < bytes.size(); i += 2) {
        uint32_t unit = unitAt(i);
        // A high surrogate in the last unit has no partner to look at, so it falls through as a
        // lone one.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 2 < bytes.size()) {
            const uint32_t next = unitAt(i + 2);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The second unit is
                // skipped only when it really is a low half; otherwise the next round reads it on
                // its own.
                unit = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
                i += 2;
            }
        }
        AppendUtf8(text, unit);  // a lone surrogate or NUL becomes U+FFFD
    }
    return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// As '/' is a word character, a comment needs a blank between it and an unquoted word: b//c is one
// word.
bool IsWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Holds only a view, so the text must outlive the parser. at_ never goes beyond the text's size.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // Pairs go into the table as they are read, so a failure leaves the earlier ones there; the
    // caller passes a scratch table for this reason.
    bool Parse(StringTable* table, std::string* error) {
        bool braced = false;
        if (!SkipBlanks()) {
            return Fail(error);
        }
        if (At('{')) {
            braced = true;
            ++at_;
        }
        for (;;) {
            if (!SkipBlanks()) {
                return Fail(error);
            }
            // Looked for before an entry is parsed, which lets "{}" pass as an empty table.
            if (braced && At('}')) {
                ++at_;
                if (!SkipBlanks()) {
                    return Fail(error);
                }
                if (at_ != text_.size()) {
                    problem_ = "nothing may follow the closing brace";
                    return Fail(error);
                }
                return true;
            }
            if (at_ == text_.size()) {
                if (braced) {
                    problem_ = "the table's closing brace is missing";
                    return Fail(error);
                }
                return true;
            }
            if (!ParseEntry(table)) {
                return Fail(error);
            }
        }
    }

private:
    bool At(char c) const { return at_ < text_.size() && text_[at_] == c; }

    // Blanks and comments; false for a comment that is not closed.
    bool SkipBlanks() {
        while (at_ < text_.size()) {
            if (IsBlank(text_[at_])) {
                ++at_;
            } else if (text_.substr(at_, 2) == "//") {
                const size_t end = text_.find('\n', at_);
                // With no newline left, npos + 1 would wrap to 0 and start the text over, hence
                // the separate case.
                at_ = end == std::string_view::npos ? text_.size() : end + 1;
            } else if (text_.substr(at_, 2) == "/*") {
                const size_t end = text_.find("*/", at_ + 2);
                if (end == std::string_view::npos) {
                    problem_ = "the comment that starts here is not closed";
                    return false;
                }
                at_ = end + 2;
            } else {
                break;
            }
        }
        return true;
    }

    // Expects at_ on the key's first character and, on success, leaves it just past the ';'.
    bool ParseEntry(StringTable* table) {
        const size_t keyStart = at_;
        std::optional<std::string> key = ParseString();
        if (!key) {
            // An unclosed quote has already set its own message; an empty problem_ means that no
            // text started here at all.
            if (problem_.empty()) {
                problem_ = "a key was expected";
            }
            return false;
        }
        if (!SkipBlanks()) {
            return false;
        }
        std::string value;
        if (At(';')) {
            // Copied, not moved, as the key is still needed for the map. at_ stays on the ';' so
            // that the check below serves both forms.
            value = *key;
        } else if (At('=')) {
            ++at_;
            if (!SkipBlanks()) {
                return false;
            }
            std::optional<std::string> parsed = ParseString();
            if (!parsed) {
                if (problem_.empty()) {
                    problem_ = "a value was expected after \"" + *key + "\" =";
                }
                return false;
            }
            value = std::move(*parsed);
            if (!SkipBlanks()) {
                return false;
            }
        } else {
            // Going back makes the error name the key's line, even if the unexpected character
            // stands lines below.
            at_ = keyStart;
            problem_ = "'=' or ';' expected after \"" + *key + "\"";
            return false;
        }
        if (!At(';')) {
            problem_ = "';' expected after the value of \"" + *key + "\"";
            return false;
        }
        ++at_;
        (*table)[std::move(*key)] = std::move(value);
        return true;
    }

    // An empty quoted text is a result of its own, distinct from nullopt, which means that nothing
    // was read.
    std::optional<std::string> ParseString() {
        if (At('"') || At('\'')) {
            return ParseQuoted(text_[at_]);
        }
        const size_t start = at_;
        while (at_ < text_.size() && IsWordCharacter(text_[at_])) {
            ++at_;
        }
        if (at_ == start) {
            return std::nullopt;
        }
        return std::string(text_.substr(start, at_ - start));
    }

    // Works byte by byte: no byte of a multi-byte UTF-8 character equals a quote or a backslash,
    // so such characters are copied whole. The other kind of quote and line breaks are plain
    // content.
    std::optional<std::string> ParseQuoted(char quote) {
        const size_t start = at_;
        ++at_;
        std::string out;
        uint32_t pendingHigh = 0;  // a high surrogate from \U waiting for its low half
        // Must run before anything else is appended, so that U+FFFD takes the place of the
        // unpaired half.
        auto flushHigh = [&] {
            if (pendingHigh != 0) {
                AppendUtf8(&out, 0xFFFD);
                pendingHigh = 0;
            }
        };
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == quote) {
                ++at_;
                flushHigh();
                return out;
            }
            if (c != '\\') {
                flushHigh();
                out.push_back(c);
                ++at_;
                continue;
            }
            ++at_;
            // A backslash as the very last character has nothing to escape; reading on would pass
            // the end.
            if (at_ == text_.size()) {
                break;
            }
            const char e = text_[at_++];
            if (e == 'U' || e == 'u') {
                uint32_t unit = 0;
                int digits = 0;
                // Takes one to four digits, so "\U00e9t" is U+00E9 and then the letter t.
                while (digits < 4 && at_ < text_.size() && IsHexDigit(text_[at_])) {
                    unit = unit << 4 | Zentrova::String::HexValue(text_[at_]);
                    ++at_;
                    ++digits;
                }
                if (digits == 0) {
                    flushHigh();
                    out.push_back(e);  // "\U" without digits stands for the letter
                } else if (unit >= 0xDC00 && unit <= 0xDFFF && pendingHigh != 0) {
                    AppendUtf8(&out, 0x10000 + ((pendingHigh - 0xD800) << 10) + (unit - 0xDC00));
                    pendingHigh = 0;
                } else {
                    flushHigh();
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        pendingHigh = unit;
                    } else {
                        AppendUtf8(&out, unit);
                    }
                }
                continue;
            }
            flushHigh();
            if (e >= '0' && e <= '7') {
                uint32_t value = static_cast<uint32_t>(e - '0');
                // At most three digits: \101 is 65, "A". The number is a code point, not a byte,
                // so \351 becomes the two-byte form of U+00E9.
                for (int digits = 1; digits < 3 && at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '7';
                     ++digits) {
                    value = value << 3 | static_cast<uint32_t>(text_[at_++] - '0');
                }
                AppendUtf8(&out, value);
                continue;
            }
            switch (e) {
                case 'a': out.push_back('\a'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'v': out.push_back('\v'); break;
                default: out.push_back(e); break;  // \" \' \\ and any other character stand for themselves
            }
        }
        // Back to the opening quote, or the error would name the last line of the file.
        at_ = start;
        problem_ = "the quoted text that starts here is not closed";
        return std::nullopt;
    }

    // Counts the newlines before at_ in the decoded text; always returns false so that callers can
    // return its result.
    bool Fail(std::string* error) {
        size_t line = 1;
        for (size_t i = 0; i < at_ && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
            }
        }
        if (error != nullptr) {
            *error = "line " + std::to_string(line) + ": " + problem_;
        }
        return false;
    }

    std::string_view text_;
    size_t at_ = 0;
    std::string problem_;
};

}  // namespace

bool ParseStringsFile(std::string_view bytes, StringTable* table, std::string* error) {
    table->clear();
    std::string text;
    // DecodeText writes its error without a null check, so it gets a local string; the caller's
    // error may be null.
    std::string decodeError;
    if (!DecodeText(bytes, &text, &decodeError)) {
        if (error != nullptr) {
            *error = decodeError;
        }
        return false;
    }
    StringTable parsed;
    Parser parser(text);
    if (!parser.Parse(&parsed, error)) {
        return false;
    }
    *table = std::move(parsed);
    return true;
}

}  // namespace Zentrova::Localization

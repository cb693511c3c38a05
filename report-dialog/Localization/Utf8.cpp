#include "report-dialog/Localization/Utf8.h"

namespace Zentrova::Localization {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

struct Sequence {
    size_t length;  // bytes taken
    bool valid;     // false: the bytes are one ill-formed subpart, replaced as a whole
};

// The sequence at text[at]: a well-formed character, or the maximal prefix of one that the text
// starts (at least one byte), as the Unicode standard's practice for replacing ill-formed input says.
Sequence Scan(std::string_view text, size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead >= 0x01 && lead <= 0x7F) {
        return {1, true};
    }
    size_t length = 0;
    unsigned char low = 0x80;  // the range allowed for the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return {1, false};  // NUL, a stray continuation byte, C0, C1 or F5..FF
    }
    size_t taken = 1;
    while (taken < length && at + taken < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at + taken]);
        const bool fits = taken == 1 ? (byte >= low && byte <= high) : (byte >= 0x80 && byte <= 0xBF);
        if (!fits) {
            break;
        }
        ++taken;
    }
    return {taken, taken == length};
}

}  // namespace

void AppendUtf8(std::string* out, uint32_t codePoint) {
    if (codePoint == 0 || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        codePoint = kReplacement;
    }
    if (codePoint < 0x80) {
        out->push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out->push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

std::string RepairUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        const Sequence sequence = Scan(text, at);
        if (sequence.valid) {
            out.append(text.substr(at, sequence.length));
        } else {
            AppendUtf8(&out, kReplacement);
        }
        at += sequence.length;
    }
    return out;
}

}  // namespace Zentrova::Localization

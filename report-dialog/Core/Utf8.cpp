/*
 * Walks a byte text one sequence at a time, either to rewrite it as valid UTF-8 or to collect the
 * classes of what it holds. Both walks leave the decoding to NextStep, so repair and
 * classification follow one set of rules. Every step consumes at least one byte, which is what
 * ends the loops. The self-test runs the classifier over a fixed table and passes its findings to
 * a callback in small pieces. Nothing is kept between calls.
 */
#include "report-dialog/Core/Utf8.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// One step of the walk: how many bytes it takes, the class it found and how many replacement
// characters stand for it (0: the bytes are kept).
struct Step {
    size_t consumed;
    uint32_t found;
    uint32_t replacements;
};

// The repair replaces these, yet NextStep classes them as e_codePointCharacter: for a text holding
// 0x01, RepairUtf8 answers true while ClassifyUtf8 finds it valid.
bool IsControl(uint32_t cp) {
    return (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || (cp >= 0x7F && cp <= 0x9F && cp != 0x85);
}

// Needs remaining to be at least 1, since p[0] is read unchecked; the loops of both callers see to
// that.
Step NextStep(const uint8_t* p, size_t remaining) {
    const uint8_t lead = p[0];
    if (lead < 0x80) {
        if (lead == 0) {
            return {1, e_codePointNull, 1};
        }
        return {1, e_codePointCharacter, IsControl(lead) ? 1u : 0u};
    }
    if (lead <= 0xBF) {
        return {1, e_unexpectedContinuationByte, 1};
    }
    if (lead >= 0xF8) {
        return {1, e_invalidLeadingByte, 1};
    }
    // Leads C0, C1 and F5 to F7 pass here and, once complete, are caught by their decoded value:
    // C0 AF gives 0x2F, below lowest = 0x80, so it is overlong.
    const size_t need = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const uint32_t lowest = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
    uint32_t cp = lead & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
    size_t taken = 1;
    // The bound on remaining must be tested before p[taken] is read. E2 82 28 stops with taken =
    // 2: two replacements, and 28 starts the next step as an ordinary character.
    while (taken < need && taken < remaining && (p[taken] & 0xC0) == 0x80) {
        cp = (cp << 6) | (p[taken] & 0x3F);
        ++taken;
    }
    if (taken < need) {
        // Bytes left over mean that a wrong one broke the sequence; none left means the text ended
        // inside it.
        const uint32_t found = taken < remaining ? e_invalidContinuationByte : e_truncatedSequence;
        return {taken, found, static_cast<uint32_t>(taken)};
    }
    const uint32_t bytes = static_cast<uint32_t>(need);
    // The first test that hits names the class: F0 8D A0 80 decodes to 0xD800 and counts as a
    // surrogate, although it is overlong too.
    if (cp > 0x10FFFF) {
        return {need, e_codePointOutOfRange, bytes};
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) {
        return {need, e_codePointSurrogatePair, bytes};
    }
    if (cp < lowest) {
        return {need, e_codePointOverlong, bytes};
    }
    // The mask drops the lowest bit and the plane, so U+FFFE, U+FFFF and U+1FFFE all match.
    if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) {
        return {need, e_codePointNonCharacter, bytes};
    }
    // C2 80 is the control U+0080: two bytes consumed, one replacement written.
    return {need, e_codePointCharacter, IsControl(cp) ? 1u : 0u};
}

// A null text is empty whatever the length says, and any negative length, not just -1, measures up
// to the NUL.
size_t LengthOf(const char* text, int64_t length) {
    if (text == nullptr) {
        return 0;
    }
    return length < 0 ? strlen(text) : static_cast<size_t>(length);
}

struct Sample {
    const char* name;
    const char* bytes;
};

// Samples are measured by their NUL, so none can contain one and e_codePointNull never appears in
// the output.
const Sample kSamples[] = {
    {"Valid ASCII", "a"},
    {"Valid 2 Octet Sequence", "\xC3\xB1"},
    {"Invalid 2 Octet Sequence", "\xC3\x28"},
    {"Invalid Sequence Identifier", "\xA0\xA1"},
    {"Valid 3 Octet Sequence", "\xE2\x82\xA1"},
    {"Invalid 3 Octet Sequence (in 2nd Octet)", "\xE2\x28\xA1"},
    {"Invalid 3 Octet Sequence (in 3rd Octet)", "\xE2\x82\x28"},
    {"Valid 4 Octet Sequence", "\xF0\x90\x8C\xBC"},
    {"Invalid 4 Octet Sequence (in 2nd Octet)", "\xF0\x28\x8C\xBC"},
    {"Invalid 4 Octet Sequence (in 3rd Octet)", "\xF0\x90\x28\xBC"},
    {"Invalid 4 Octet Sequence (in 4th Octet)", "\xF0\x90\x8C\x28"},
    {"Invalid 5 Octet Sequence (not Unicode)", "\xF8\xA1\xA1\xA1\xA1"},
    {"Invalid 6 Octet Sequence (not Unicode)", "\xFC\xA1\xA1\xA1\xA1\xA1"},
    {"Invalid Truncated 2 Octet Sequence", "\xC3"},
    {"Invalid Truncated 3 Octet Sequence (in 2nd Octet)", "\xE2"},
    {"Invalid Truncated 3 Octet Sequence (in 3rd Octet)", "\xE2\x82"},
    {"Invalid Truncated 4 Octet Sequence (in 2nd Octet)", "\xF0"},
    {"Invalid Truncated 4 Octet Sequence (in 3rd Octet)", "\xF0\x90"},
    {"Invalid Truncated 4 Octet Sequence (in 4th Octet)", "\xF0\x90\x8C"},
    {"Invalid Overlong 2 Octet Sequence", "\xC0\xAF"},
    {"Invalid Overlong 3 Octet Sequence", "\xE0\x80\xAF"},
    {"Invalid Overlong 4 Octet Sequence", "\xF0\x80\x80\xAF"},
    {"Invalid High Surrogate U+D800", "\xED\xA0\x80"},
    {"Invalid Low Surrogate U+DFFF", "\xED\xBF\xBF"},
    {"Valid Noncharacter U+FFFE", "\xEF\xBF\xBE"},
    {"Valid Noncharacter U+FDD0", "\xEF\xB7\x90"},
    {"Valid Euro Sign U+20AC", "\xE2\x82\xAC"},
    {"Valid Max 3-byte sequence U+FFFD", "\xEF\xBF\xBD"},
    {"Valid Min 4-byte sequence U+10000", "\xF0\x90\x80\x80"},
    {"Invalid Min Out of Range 4-byte sequence U+110000", "\xF4\x90\x80\x80"},
};

// Entry i names the bit 1u << i of Utf8Class, so the order here must follow the enum.
const char* const kClassNames[] = {
    "e_codePointCharacter",         "e_codePointNonCharacter", "e_codePointNull",
    "e_codePointSurrogatePair",     "e_codePointOverlong",     "e_codePointOutOfRange",
    "e_unexpectedContinuationByte", "e_invalidLeadingByte",    "e_invalidContinuationByte",
    "e_truncatedSequence",
};

}  // namespace

// out is cleared before the first byte is read, so bytes must not point into out's own text.
bool RepairUtf8(const char* bytes, int64_t length, CStrT<32>* out) {
    out->Clear();
    const size_t size = LengthOf(bytes, length);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes);
    bool repaired = false;
    size_t at = 0;
    while (at < size) {
        const Step step = NextStep(p + at, size - at);
        if (step.replacements == 0) {
            out->Append(bytes + at, step.consumed);
        } else {
            for (uint32_t i = 0; i < step.replacements; ++i) {
                out->Append(kReplacement, 3);
            }
            repaired = true;
        }
        at += step.consumed;
    }
    return repaired;
}

uint32_t ClassifyUtf8(const char* text, int64_t length) {
    const size_t size = LengthOf(text, length);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    uint32_t found = 0;
    for (size_t at = 0; at < size;) {
        const Step step = NextStep(p + at, size - at);
        found |= step.found;
        at += step.consumed;
    }
    return found;
}

void RunUtf8SelfTest(Utf8PrintCallback print, void* context) {
    if (print == nullptr) {
        return;
    }
    for (const Sample& sample : kSamples) {
        print("--------------------\n", context);
        print(sample.name, context);
        print(" \"", context);
        print(sample.bytes, context);
        print("\" (", context);
        for (const char* b = sample.bytes; *b != '\0'; ++b) {
            char hex[8];
            // The cast to uint8_t stops sign extension: the byte C3 prints as "C3", not
            // "FFFFFFC3". With separator and NUL that takes 4 of the 8 bytes.
            snprintf(hex, sizeof(hex), "%s%02X", b == sample.bytes ? "" : " ", static_cast<unsigned>(static_cast<uint8_t>(*b)));
            print(hex, context);
        }
        print(")\n", context);
        const uint32_t found = ClassifyUtf8(sample.bytes, -1);
        // C3 28 gives 0x101, a bad continuation and a character; bit 8 survives the mask, so it is
        // "Invalid".
        print((found & ~uint32_t{e_codePointCharacter | e_codePointNonCharacter}) == 0 ? "Valid: " : "Invalid: ",
              context);
        bool first = true;
        for (size_t bit = 0; bit < sizeof(kClassNames) / sizeof(kClassNames[0]); ++bit) {
            if ((found & (1u << bit)) != 0) {
                if (!first) {
                    print(" | ", context);
                }
                print(kClassNames[bit], context);
                first = false;
            }
        }
        print("\n", context);
    }
    print("--------------------\n", context);
}

#include "System/String/Utf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace Zentrova::String {
namespace {

std::string Bytes(const char* s, int n) { return std::string(s, static_cast<size_t>(n)); }

struct Utf16Result {
    int status;
    std::string out;  // the bytes written
    int inUnits;
};

Utf16Result ToUtf8(const std::u16string& in, int inCount, int outSize = 32) {
    std::vector<char> out(64, 'x');
    int written = -99;
    int consumed = -99;
    int status = Utf16ToUtf8(out.data(), outSize, in.c_str(), inCount, &written, &consumed);
    EXPECT_EQ(out[static_cast<size_t>(outSize)], 'x') << "wrote past the output size";
    return {status, Bytes(out.data(), written), consumed};
}

TEST(Utf16ToUtf8, ConvertsAndTerminates) {
    Utf16Result r = ToUtf8(u"A\u00E9\u20AC\U0001F600", -1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 11));
    EXPECT_EQ(r.inUnits, 6);  // five units and the terminator
}

TEST(Utf16ToUtf8, MalformedSurrogates) {
    // A lone high surrogate is converted as its own value.
    Utf16Result lone = ToUtf8(std::u16string{0xD800, u'A'}, -1);
    EXPECT_EQ(lone.status, 0);
    EXPECT_EQ(lone.out, std::string("\xED\xA0\x80" "A", 5));

    // A lone low surrogate too.
    Utf16Result low = ToUtf8(std::u16string{0xDC00}, -1);
    EXPECT_EQ(low.out, std::string("\xED\xB0\x80", 4));

    // A high surrogate that is the last unit of a counted input waits for more.
    Utf16Result cut = ToUtf8(std::u16string{u'A', 0xD83D}, 2);
    EXPECT_EQ(cut.status, -1);
    EXPECT_EQ(cut.out, "A");
    EXPECT_EQ(cut.inUnits, 1);

    // A high surrogate before the terminator of an uncounted input stands alone.
    Utf16Result end = ToUtf8(std::u16string{0xDBFF}, -1);
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.out, std::string("\xED\xAF\xBF", 4));
}

TEST(Utf16ToUtf8, StatusOfFullOutputAndExhaustedInput) {
    // The count runs out before a terminator: nothing is terminated.
    Utf16Result counted = ToUtf8(u"abc", 2);
    EXPECT_EQ(counted.status, -1);
    EXPECT_EQ(counted.out, "ab");
    EXPECT_EQ(counted.inUnits, 2);

    // A sequence that does not fit answers its length and writes none of it.
    Utf16Result euro = ToUtf8(u"a\u20AC", -1, 3);
    EXPECT_EQ(euro.status, 3);
    EXPECT_EQ(euro.out, "a");
    EXPECT_EQ(euro.inUnits, 1);

    // No room left for the terminator.
    Utf16Result noTerminator = ToUtf8(u"ab", -1, 2);
    EXPECT_EQ(noTerminator.status, 1);
    EXPECT_EQ(noTerminator.out, "ab");

    char out[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(Utf16ToUtf8(out, 0, u"a", -1, nullptr, nullptr), 1);
    EXPECT_EQ(Utf16ToUtf8(nullptr, 10, u"a", -1, nullptr, nullptr), 1);
    EXPECT_EQ(Utf16ToUtf8(out, 4, nullptr, -1, nullptr, nullptr), -1);
    EXPECT_EQ(Utf16ToUtf8(out, 4, u"a", 0, nullptr, nullptr), -1);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(Utf16ToUtf8(out, 4, u"\u00E9"), 0);
    EXPECT_STREQ(out, "\xC3\xA9");
}

struct Utf8Result {
    int status;
    std::u16string out;
    int inBytes;
};

Utf8Result ToUtf16(const std::string& in, int inLength, int outCount = 16) {
    std::vector<char16_t> out(32, u'x');
    int written = -99;
    int consumed = -99;
    int status = Utf8ToUtf16(out.data(), outCount, in.c_str(), inLength, &written, &consumed);
    EXPECT_EQ(out[static_cast<size_t>(outCount)], u'x') << "wrote past the output size";
    return {status, std::u16string(out.data(), static_cast<size_t>(written)), consumed};
}

TEST(Utf8ToUtf16, ConvertsAndTerminates) {
    Utf8Result r = ToUtf16("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", -1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::u16string(u"A\u00E9\u20AC\U0001F600", 5) + u'\0');
    EXPECT_EQ(r.inBytes, 11);

    Utf8Result pair = ToUtf16("\xF0\x9F\x98\x80", -1);
    EXPECT_EQ(pair.out, (std::u16string{0xD83D, 0xDE00, 0}));
}

TEST(Utf8ToUtf16, MalformedInput) {
    struct Case {
        const char* name;
        std::string in;
        std::u16string expected;  // without the terminator
    } cases[] = {
        {"above U+10FFFF", "\xF4\x90\x80\x80", {0xFFFD}},
        {"stray continuation byte", "\x80" "a\xBF", {0x80, u'a', 0xBF}},
        {"surrogate value passes", "\xED\xA0\x80", {0xD800}},
        {"continuation bytes unchecked", "\xC3" "A", {0x81}},
        {"five-byte sequence", "\xF8\x88\x80\x80\x80", {0xFFFD}},
        {"six-byte sequence", "\xFC\x84\x80\x80\x80\x80", {0xFFFD}},
        {"overlong slash", "\xC0\xAF", {u'/'}},
        // A terminator inside a sequence ends the text; the bytes before it stand for U+FFFD.
        {"cut by the terminator", "a\xE2\x82", {u'a', 0xFFFD}},
        {"lead byte at the end", "\xF0", {0xFFFD}},
    };
    for (const Case& c : cases) {
        Utf8Result r = ToUtf16(c.in, -1);
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, c.expected + u'\0') << c.name;
        EXPECT_EQ(r.inBytes, static_cast<int>(c.in.size()) + 1) << c.name;
    }
}

TEST(Utf8ToUtf16, StatusOfFullOutputAndCutSequences) {
    // A sequence that runs past the length answers minus its length and is not consumed.
    Utf8Result cut = ToUtf16("a\xE2\x82\xAC", 3);
    EXPECT_EQ(cut.status, -3);
    EXPECT_EQ(cut.out, u"a");
    EXPECT_EQ(cut.inBytes, 1);

    Utf8Result exhausted = ToUtf16("abc", 2);
    EXPECT_EQ(exhausted.status, -1);
    EXPECT_EQ(exhausted.out, u"ab");

    // A surrogate pair needs two free units.
    Utf8Result pair = ToUtf16("a\xF0\x9F\x98\x80", -1, 2);
    EXPECT_EQ(pair.status, 1);
    EXPECT_EQ(pair.out, u"a");
    EXPECT_EQ(pair.inBytes, 1);

    Utf8Result noTerminator = ToUtf16("ab", -1, 2);
    EXPECT_EQ(noTerminator.status, 1);
    EXPECT_EQ(noTerminator.out, u"ab");

    // Continuing from the consumed count finishes the text.
    std::string text = "x\xF0\x9F\x98\x80y";
    Utf8Result first = ToUtf16(text, -1, 2);
    Utf8Result rest = ToUtf16(text.substr(static_cast<size_t>(first.inBytes)), -1);
    EXPECT_EQ(first.out + rest.out, (std::u16string{u'x', 0xD83D, 0xDE00, u'y', 0}));

    EXPECT_EQ(Utf8ToUtf16(nullptr, 4, "a", -1, nullptr, nullptr), 1);
    EXPECT_EQ(Utf8ToUtf16(nullptr, 0, nullptr, -1, nullptr, nullptr), -1);

    std::vector<char16_t> sized;
    EXPECT_EQ(Utf8ToUtf16(sized, "h\xC3\xA9"), 0);
    EXPECT_EQ(sized.size(), 4u);
    EXPECT_EQ(std::u16string(sized.data()), u"h\u00E9");
    EXPECT_EQ(Utf8ToUtf16(sized, "\xF0\x9F\x98\x80"), 0);  // worst case: a pair from four bytes
    EXPECT_EQ(Utf8ToUtf16(sized, nullptr), -1);
    EXPECT_EQ(sized, std::vector<char16_t>{0});
}

TEST(UtfSizes, NeededUnitsAndBytes) {
    EXPECT_EQ(Utf16Length(u"abc"), 3u);
    EXPECT_EQ(Utf16Length(nullptr), 0u);

    int consumed = -1;
    EXPECT_EQ(Utf8SizeOfUtf16(u"a\u00E9\U0001F600", -1, &consumed), 8);
    EXPECT_EQ(consumed, 5);
    EXPECT_EQ(Utf8SizeOfUtf16(u"abc", 3, nullptr), -1);  // ends before a terminator
    EXPECT_EQ(Utf8SizeOfUtf16(u"abc", 4, nullptr), 4);
    EXPECT_EQ(Utf8SizeOfUtf16(u"abc", 0, nullptr), -1);
    EXPECT_EQ(Utf8SizeOfUtf16(nullptr, -1, nullptr), -1);

    EXPECT_EQ(Utf16SizeOfUtf8("a\xC3\xA9\xF0\x9F\x98\x80", -1, &consumed), 5);
    EXPECT_EQ(consumed, 8);
    EXPECT_EQ(Utf16SizeOfUtf8("abc", 3, nullptr), -1);
    EXPECT_EQ(Utf16SizeOfUtf8("a\xF0\x9F\x98\x80", 3, nullptr), -4);
    EXPECT_EQ(Utf16SizeOfUtf8("abc", 0, nullptr), -1);
    EXPECT_EQ(Utf16SizeOfUtf8(nullptr, 5, nullptr), -1);
    EXPECT_EQ(Utf16SizeOfUtf8("\xE2", -1, nullptr), 2);
}

TEST(UtfChars, SequenceLengthAndCounting) {
    struct Case {
        const char* text;
        int length;
    } lengths[] = {{"a", 1}, {"\x7F", 1}, {"\xC3", 2}, {"\xE2", 3}, {"\xF0", 4},
                   {"", 0},  {"\x80", 0}, {"\xBF", 0}, {"\xF8", 0}, {"\xFF", 0}};
    for (const Case& c : lengths)
        EXPECT_EQ(Utf8SequenceLength(c.text), c.length) << int(static_cast<unsigned char>(c.text[0]));
    EXPECT_EQ(Utf8SequenceLength(nullptr), 0);

    int count = -1;
    EXPECT_TRUE(CountUtf8Chars("a\xC3\xA9\xE2\x82\xAC", -1, &count));
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(CountUtf8Chars("abcdef", 4, &count));
    EXPECT_EQ(count, 4);
    EXPECT_FALSE(CountUtf8Chars("a\xE2\x82\xAC", 3, &count));  // cut by the length
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(CountUtf8Chars("ab\x80z", -1, &count));        // invalid lead byte
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(CountUtf8Chars("a\xC3z", -1, &count));         // missing continuation byte
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(CountUtf8Chars("a\xE2\x82", -1, &count));      // cut by the terminator
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(CountUtf8Chars(nullptr, -1, &count));
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(CountUtf8Chars("", -1, nullptr));
}

TEST(UtfChars, DecodeAndEncode) {
    const char* text = "\xE2\x82\xAC" "a\xC3" "Z" "\x80";
    const char* p = text;
    EXPECT_EQ(DecodeUtf8Char(p), 0x20ACu);
    EXPECT_EQ(p, text + 3);
    EXPECT_EQ(DecodeUtf8Char(p), uint32_t('a'));
    EXPECT_EQ(DecodeUtf8Char(p), kReplacementChar);  // 'Z' is not a continuation byte
    EXPECT_EQ(p, text + 6);
    EXPECT_EQ(DecodeUtf8Char(p), 0x80u);              // a stray byte stands for itself
    EXPECT_EQ(DecodeUtf8Char(p), 0u);
    EXPECT_EQ(p, text + 7);                           // the terminator does not move

    // A sequence cut by the terminator stops on it.
    const char* cut = "\xF0\x9F";
    p = cut;
    EXPECT_EQ(DecodeUtf8Char(p), kReplacementChar);
    EXPECT_EQ(p, cut + 2);
    EXPECT_EQ(DecodeUtf8Char(p), 0u);
    const char* none = nullptr;
    EXPECT_EQ(DecodeUtf8Char(none), 0u);

    struct Case {
        uint32_t code;
        std::string bytes;
    } codes[] = {
        {0x41, "A"},
        {0x7FF, "\xDF\xBF"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
        {0x200000, "\xF8\x88\x80\x80\x80"},
        {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
        {0x80000000u, "\xEF\xBF\xBD"},
        {0xFFFFFFFFu, "\xEF\xBF\xBD"},
    };
    for (const Case& c : codes) {
        char out[8];
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(EncodeUtf8Char(out, c.code), static_cast<int>(c.bytes.size())) << std::hex << c.code;
        EXPECT_EQ(std::string(out), c.bytes) << std::hex << c.code;
        // Every code below 0x80000000 decodes back to itself.
        p = out;
        if (c.code < 0x80000000u) {
            EXPECT_EQ(DecodeUtf8Char(p), c.code);
        }
    }
    EXPECT_EQ(EncodeUtf8Char(nullptr, 'a'), 0);
}

TEST(UtfChars, RoundTripThroughUtf16) {
    std::u16string all;
    for (uint32_t code : {0x1u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu, 0x10000u,
                          0x1F600u, 0x10FFFFu}) {
        if (code > 0xFFFF) {
            all += static_cast<char16_t>(((code - 0x10000) >> 10) + 0xD800);
            all += static_cast<char16_t>(((code - 0x10000) & 0x3FF) | 0xDC00);
        } else {
            all += static_cast<char16_t>(code);
        }
    }
    int size = Utf8SizeOfUtf16(all.c_str(), -1, nullptr);
    ASSERT_GT(size, 0);
    std::vector<char> utf8(static_cast<size_t>(size));
    ASSERT_EQ(Utf16ToUtf8(utf8.data(), size, all.c_str()), 0);
    std::vector<char16_t> back;
    ASSERT_EQ(Utf8ToUtf16(back, utf8.data()), 0);
    EXPECT_EQ(std::u16string(back.data()), all);
    EXPECT_EQ(Utf16SizeOfUtf8(utf8.data(), -1, nullptr), static_cast<int>(all.size()) + 1);
}

TEST(UtfTruncate, KeepsBothEnds) {
    struct Case {
        const char* src;
        int maxChars;
        const char* expected;
    } cases[] = {
        {"abcdefghij", 7, "ab...ij"},
        {"abcdefghij", 8, "ab...hij"},
        {"abcdefghij", 10, "abcdefghij"},
        {"abcdefghij", 3, "..."},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4, "..."  "\xC3\xA9"},
        {"\xC3\xA9" "bcdefg", 5, "\xC3\xA9...g"},
        // An invalid sequence ends the count: the counted text is "abcdefgh".
        {"abcdefgh\x80zzzz", 7, "ab...gh"},
    };
    for (const Case& c : cases) {
        char out[64];
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(TruncateUtf8Middle(c.src, out, sizeof out, c.maxChars), out) << c.src;
        EXPECT_STREQ(out, c.expected) << c.src;
    }
}

TEST(UtfTruncate, RefusesWhatItCannotHold) {
    char out[16];
    EXPECT_EQ(TruncateUtf8Middle(nullptr, out, sizeof out, 5), nullptr);
    EXPECT_EQ(TruncateUtf8Middle("abc", nullptr, sizeof out, 5), nullptr);
    EXPECT_EQ(TruncateUtf8Middle("abc", out, 0, 5), nullptr);
    EXPECT_EQ(TruncateUtf8Middle("abcdef", out, sizeof out, 2), nullptr);
    EXPECT_EQ(TruncateUtf8Middle("abcdef", out, 4, 5), nullptr);
    // The result needs maxChars + 1 bytes; one byte short is refused, not overrun.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(TruncateUtf8Middle("abcdefghij", out, 7, 7), nullptr);
    EXPECT_EQ(out[7], 'x');
    // Multi-byte characters that do not fit.
    std::string euros;
    for (int i = 0; i < 6; ++i)
        euros += "\xE2\x82\xAC";
    EXPECT_EQ(TruncateUtf8Middle(euros.c_str(), out, 8, 5), nullptr);
    EXPECT_STREQ(out, "");
    // A short text is copied within the size.
    EXPECT_EQ(TruncateUtf8Middle("abcd", out, 4, 4), out);
    EXPECT_STREQ(out, "abc");
}

}  // namespace
}  // namespace Zentrova::String

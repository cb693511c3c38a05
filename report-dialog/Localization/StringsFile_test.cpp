/*
 * Checks the string-table reader through ParseStringsFile, and RepairUtf8 by itself at the end.
 * Parse and FailureOf wrap the reader for input that must succeed or must fail, and Utf16 builds
 * the encoded input, so that most tests are a text and its expected result.
 */
#include "report-dialog/Localization/StringsFile.h"

#include <gtest/gtest.h>

#include <string>

#include "report-dialog/Localization/Utf8.h"

namespace {

using namespace Zentrova::Localization;

// The expectation does not stop the test: after an unexpected failure the table is empty, and a
// caller's at() throws.
StringTable Parse(const std::string& bytes) {
    StringTable table;
    std::string error;
    EXPECT_TRUE(ParseStringsFile(bytes, &table, &error)) << error;
    return table;
}

// The table starts with an entry so that the test for emptiness proves the reader cleared it.
std::string FailureOf(const std::string& bytes) {
    StringTable table;
    table["left"] = "over";
    std::string error;
    EXPECT_FALSE(ParseStringsFile(bytes, &table, &error));
    EXPECT_TRUE(table.empty());
    return error;
}

// Writes each unit by hand in the order asked for, so the bytes do not depend on the machine's own
// byte order.
std::string Utf16(const std::u16string& text, bool bigEndian, bool mark) {
    std::string bytes;
    auto put = [&](char16_t unit) {
        const char high = static_cast<char>(unit >> 8);
        const char low = static_cast<char>(unit & 0xFF);
        bytes += bigEndian ? std::string{high, low} : std::string{low, high};
    };
    if (mark) {
        put(0xFEFF);
    }
    for (char16_t unit : text) {
        put(unit);
    }
    return bytes;
}

TEST(StringsFile, PairsCommentsAndTheirForms) {
    const StringTable table = Parse(
        "/* The dialog's texts.\n   Two lines of comment. */\n"
        "\"APP_TITLE\" = \"Error Report\";   // trailing comment\n"
        "UNQUOTED_KEY = word.with/odd:chars-1+$;\n"
        "\"SELF\";\n"
        "'SINGLE' = 'say \"hi\"';\n"
        "\"TWICE\" = \"first\";\n\"TWICE\" = \"second\";\n"
        "\"EMPTY\" = \"\";\n");
    EXPECT_EQ(table.at("APP_TITLE"), "Error Report");
    EXPECT_EQ(table.at("UNQUOTED_KEY"), "word.with/odd:chars-1+$");
    EXPECT_EQ(table.at("SELF"), "SELF");
    EXPECT_EQ(table.at("TWICE"), "second");
    EXPECT_EQ(table.at("EMPTY"), "");
    EXPECT_EQ(table.at("SINGLE"), "say \"hi\"");
}

TEST(StringsFile, TwoQuotedTextsInARowAreAnError) {
    // Doubling a quote does not escape it: the value ends after "it", and the next quote stands
    // where ';' is due.
    EXPECT_EQ(FailureOf("'SINGLE' = 'it''s';"), "line 1: ';' expected after the value of \"SINGLE\"");
}

TEST(StringsFile, EscapesInQuotedTexts) {
    const StringTable table = Parse(
        "\"E\" = \"tab\\there\\nline\\r\\\"quoted\\\" \\\\ \\' \\a\\b\\f\\v\";\n"
        "\"U\" = \"\\U00e9t\\u00E9 \\U20AC \\UD83D\\UDE00\";\n"
        "\"OCTAL\" = \"\\101\\102\\7x\\0\";\n"
        "\"LONE\" = \"a\\UD800b\\UDC00c\";\n"
        "\"OTHER\" = \"\\q\\U\";\n"
        "\"RAW\" = \"two\nlines\";\n");
    EXPECT_EQ(table.at("E"), "tab\there\nline\r\"quoted\" \\ ' \a\b\f\v");
    EXPECT_EQ(table.at("U"), "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
    // \7x stops at the x, which is no octal digit, and gives the bell character followed by x.
    EXPECT_EQ(table.at("OCTAL"), "AB\ax\xEF\xBF\xBD") << "NUL becomes U+FFFD";
    // The expected literal is split because a hex escape would otherwise take in the b and c that
    // follow.
    EXPECT_EQ(table.at("LONE"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
    // "\q" stands for q, and "\U" meets the closing quote before any digit, so the U remains.
    EXPECT_EQ(table.at("OTHER"), "qU");
    EXPECT_EQ(table.at("RAW"), "two\nlines");
}

TEST(StringsFile, EncodingsAndByteOrderMarks) {
    // Holds a character of one UTF-16 unit beyond ASCII and one that needs a surrogate pair. Its
    // first character is a quote, which is what the cases without a mark are recognised by.
    const std::u16string text = u"\"K\" = \"caf\u00e9 \U0001F600\";";
    const std::string expected = "caf\xC3\xA9 \xF0\x9F\x98\x80";
    for (const auto& [bytes, name] : {std::pair{Utf16(text, false, true), "UTF-16LE with mark"},
                                      std::pair{Utf16(text, true, true), "UTF-16BE with mark"},
                                      std::pair{Utf16(text, false, false), "UTF-16LE without mark"},
                                      std::pair{Utf16(text, true, false), "UTF-16BE without mark"},
                                      std::pair{std::string("\xEF\xBB\xBF\"K\" = \"") + expected + "\";", "UTF-8 with mark"},
                                      std::pair{std::string("\"K\" = \"") + expected + "\";", "UTF-8"}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Parse(bytes).at("K"), expected);
    }
    // Decoding fails before any line is counted, so this message has no line prefix.
    EXPECT_EQ(FailureOf(Utf16(text, false, true) + "x"), "the UTF-16 text has an odd number of bytes");
    // The unit after the lone surrogate is the closing quote; it must not be swallowed as a second
    // half.
    EXPECT_EQ(Parse(Utf16(u"\"K\" = \"a\xD800\";", false, true)).at("K"), "a\xEF\xBF\xBD");
}

TEST(StringsFile, IllFormedUtf8IsRepaired) {
    // E2 82 is one character cut short and gives a single U+FFFD, while the "(" after C3 survives.
    EXPECT_EQ(Parse("\"K\" = \"a\xC3\x28 \xFF \xE2\x82\";").at("K"), "a\xEF\xBF\xBD( \xEF\xBF\xBD \xEF\xBF\xBD");
}

TEST(StringsFile, BracedTablesAndEmptyFiles) {
    EXPECT_EQ(Parse("{ \"a\" = \"b\"; }\n").at("a"), "b");
    EXPECT_TRUE(Parse("").empty());
    EXPECT_TRUE(Parse("  /* nothing */ \n// at all\n").empty());
    EXPECT_TRUE(Parse("{}").empty());
}

TEST(StringsFile, ErrorsSayWhatAndWhere) {
    struct Case {
        const char* bytes;
        const char* error;
    };
    const Case cases[] = {
        {"\"A\" = \"x\";\n\"B\" = \"y\"\n\"C\" = \"z\";", "line 3: ';' expected after the value of \"B\""},
        {"\"A\" = \"x;\n\n", "line 1: the quoted text that starts here is not closed"},
        {"\n\"A\" = ;", "line 2: a value was expected after \"A\" ="},
        {"\"A\" \"B\";", "line 1: '=' or ';' expected after \"A\""},
        {"= \"B\";", "line 1: a key was expected"},
        {"\"A\" = \"B\"; /* open", "line 1: the comment that starts here is not closed"},
        {"{ \"A\" = \"B\";", "line 1: the table's closing brace is missing"},
        {"{ \"A\" = \"B\"; } x", "line 1: nothing may follow the closing brace"},
        {"\"A\" = \"B\" ", "line 1: ';' expected after the value of \"A\""},
        {"\"A\" = \"B\\", "line 1: the quoted text that starts here is not closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(FailureOf(c.bytes), c.error);
    }
}

TEST(Utf8Repair, RepairReplacesEachMaximalIllFormedPart) {
    struct Case {
        const char* in;
        const char* out;
    };
    // In the out column a capital R stands for this U+FFFD sequence, so no expected text may
    // contain a real R.
    const char* r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xC3\x28", "R("},                 // a cut sequence, then the next character
        {"\x80\x80", "RR"},                 // stray continuation bytes, one each
        {"\xE2\x82", "R"},                  // a cut three-byte sequence counts once
        {"\xE0\x80\x80", "RRR"},            // overlong: the lead cannot take 0x80
        {"\xED\xA0\x80", "RRR"},            // a surrogate
        {"\xF4\x90\x80\x80", "RRRR"},       // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xC0\xAF", "RR"},
    };
    for (const Case& c : cases) {
        std::string expected;
        for (const char* p = c.out; *p != '\0'; ++p) {
            expected += *p == 'R' ? std::string(r) : std::string(1, *p);
        }
        EXPECT_EQ(RepairUtf8(c.in), expected) << c.in;
    }
    // The explicit length is needed because a C string, as used in the table above, would end at
    // the NUL.
    EXPECT_EQ(RepairUtf8(std::string("a\0b", 3)), std::string("a") + r + "b");
}

}  // namespace

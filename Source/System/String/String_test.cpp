#include "System/String/String.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace Zentrova::String {
namespace {

TEST(StringCompare, NullRules) {
    const char* a = "abc";
    EXPECT_EQ(Compare(nullptr, nullptr), 0);
    EXPECT_EQ(Compare(nullptr, a), -1);
    EXPECT_EQ(Compare(a, nullptr), 1);
    EXPECT_EQ(Compare(a, a), 0);
    EXPECT_EQ(CompareNoCase(nullptr, nullptr), 0);
    EXPECT_EQ(CompareNoCase(nullptr, a), -1);
    EXPECT_EQ(CompareNoCase(a, nullptr), 1);

    // Equality with a null string is false, even for two nulls.
    EXPECT_FALSE(Equal(nullptr, nullptr));
    EXPECT_FALSE(Equal(a, nullptr));
    EXPECT_FALSE(EqualNoCase(nullptr, nullptr));
    EXPECT_FALSE(EqualsNoCaseN(nullptr, a, 3));
    const char* none = nullptr;
    EXPECT_FALSE(EqualKey(&a, &none));
    EXPECT_FALSE(EqualKey(&none, &none));
}

TEST(StringCompare, CaseAndOrder) {
    EXPECT_LT(Compare("abc", "abd"), 0);
    EXPECT_GT(Compare("abc", "ab"), 0);
    EXPECT_GT(Compare("a", "B"), 0);            // exact: lower case sorts after upper case
    EXPECT_LT(CompareNoCase("a", "B"), 0);
    EXPECT_EQ(CompareNoCase("HeLLo", "hello"), 0);
    EXPECT_GT(Compare("\xE9", "a"), 0);         // bytes compare unsigned
    EXPECT_GT(CompareNoCase("Z", "_"), 0);      // folds to lower case, as strcasecmp: 'z' > '_'
    EXPECT_TRUE(Equal("abc", "abc"));
    EXPECT_FALSE(Equal("abc", "ABC"));
    EXPECT_TRUE(EqualNoCase("abc", "ABC"));
    EXPECT_TRUE(EqualsNoCaseN("abcX", "ABCy", 3));
    EXPECT_FALSE(EqualsNoCaseN("abcX", "ABCy", 4));
    EXPECT_TRUE(EqualsNoCaseN("ab", "AB", 10));  // stops at the terminator
    EXPECT_FALSE(EqualsNoCaseN("ab", "ABC", 10));
}

TEST(StringCompare, LessNoCaseOrdersMapKeys) {
    LessNoCase less;
    EXPECT_TRUE(less(nullptr, "a"));
    EXPECT_TRUE(less(nullptr, ""));
    EXPECT_FALSE(less("a", nullptr));
    EXPECT_FALSE(less(nullptr, nullptr));
    EXPECT_FALSE(less("ABC", "abc"));
    EXPECT_FALSE(less("abc", "ABC"));

    std::map<const char*, int, LessNoCase> map;
    map["Key"] = 1;
    map["KEY"] = 2;
    map[nullptr] = 0;
    map["another"] = 3;
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map.begin()->first, nullptr);
    EXPECT_EQ(map["key"], 2);

    const char* x = "b";
    const char* y = "A";
    EXPECT_FALSE(LessNoCaseKey(&x, &y));
    EXPECT_TRUE(LessKey(&y, &x));
    const char* lower = "a";
    EXPECT_TRUE(EqualNoCaseKey(&y, &lower));
}

TEST(StringCompare, ExactFunctorsKeepCase) {
    Less less;
    EXPECT_TRUE(less("ABC", "abc"));
    EXPECT_FALSE(less("abc", "abc"));
    EXPECT_TRUE(less(nullptr, "x"));
    std::map<const char*, int, Less> map;
    map["a"] = 1;
    map["A"] = 2;
    EXPECT_EQ(map.size(), 2u);

    // Key texts in different storage still match.
    std::string stored = "name";
    EXPECT_TRUE(EqualExactFunctor()(stored.c_str(), "name"));
    EXPECT_FALSE(EqualExactFunctor()("Name", "name"));
    EXPECT_TRUE(EqualFunctor()("Name", "name"));
}

TEST(StringCopy, BoundedAndAlwaysTerminated) {
    struct Case {
        const char* source;
        size_t size;
        const char* expected;
        size_t result;
    } cases[] = {
        {"abcdef", 4, "abc", 3}, {"abcdef", 1, "", 0},   {"abcdef", 7, "abcdef", 6},
        {"abcdef", 6, "abcde", 5}, {"", 8, "", 0},       {nullptr, 8, "", 0},
    };
    for (const Case& c : cases) {
        char buffer[16];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(Copy(buffer, c.source, c.size), c.result) << c.size;
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(buffer[c.size], 'x') << "wrote past the destination size";
    }
    char untouched[4] = {'q', 'q', 'q', 'q'};
    EXPECT_EQ(Copy(untouched, "abc", 0), 0u);
    EXPECT_EQ(untouched[0], 'q');
    EXPECT_EQ(Copy(nullptr, "abc", 10), 0u);
    EXPECT_EQ(Length(nullptr), 0u);
    EXPECT_EQ(Length("abc"), 3u);
}

TEST(StringAppend, BoundedAndAlwaysTerminated) {
    struct Case {
        const char* start;
        const char* source;
        size_t size;
        const char* expected;
        size_t result;
    } cases[] = {
        {"abc", "def", 6, "abcde", 5},  {"abc", "def", 10, "abcdef", 6}, {"abc", "def", 4, "abc", 3},
        {"abc", nullptr, 10, "abc", 3}, {"", "def", 3, "de", 2},          {"abc", "", 10, "abc", 3},
    };
    for (const Case& c : cases) {
        char buffer[16];
        std::memset(buffer, 'x', sizeof buffer);
        std::strcpy(buffer, c.start);
        EXPECT_EQ(Append(buffer, c.source, c.size), c.result);
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(buffer[c.size], 'x');
    }
    // Three bytes holding no terminator: nothing changes and the size comes back.
    char full[3] = {'a', 'b', 'c'};
    EXPECT_EQ(Append(full, "def", 3), 3u);
    EXPECT_EQ(std::string(full, 3), "abc");
    EXPECT_EQ(Append(nullptr, "def", 3), 0u);
    EXPECT_EQ(Append(full, "def", 0), 0u);
}

TEST(StringFindChar, LimitsAndTerminator) {
    const char* s = "a/b/c";
    EXPECT_EQ(FindChar(s, '/', kNoLimit), s + 1);
    EXPECT_EQ(FindLastChar(s, '/', kNoLimit), s + 3);
    EXPECT_EQ(FindChar(s, '/', 1), nullptr);       // the limit ends the search
    EXPECT_EQ(FindLastChar(s, '/', 3), s + 1);
    EXPECT_EQ(FindChar(s, 'z', kNoLimit), nullptr);
    EXPECT_EQ(FindChar(static_cast<const char*>(nullptr), 'a', kNoLimit), nullptr);
    EXPECT_EQ(FindChar(s, '\0', kNoLimit), nullptr);  // never finds the byte 0
    EXPECT_EQ(FindLastChar(s, '\0', kNoLimit), nullptr);
    EXPECT_EQ(FindChar(s, 'a', 0), nullptr);
    EXPECT_EQ(FindChar(s, 'a', -5), nullptr);

    // The search stops at the NUL even when the limit goes further.
    char buffer[8] = {'a', 'b', '\0', 'c', 'x', 'c', '\0', '\0'};
    EXPECT_EQ(FindChar(buffer, 'c', 8), nullptr);
    EXPECT_EQ(FindLastChar(buffer, 'c', 8), nullptr);
    char* mutableHit = FindChar(buffer, 'b', 8);
    ASSERT_NE(mutableHit, nullptr);
    *mutableHit = 'B';
    EXPECT_STREQ(buffer, "aB");
}

TEST(StringCase, ToLowerAndToUpperAreAscii) {
    char text[] = "Hello, WORLD_\xC9";
    ToLower(text);
    EXPECT_STREQ(text, "hello, world_\xC9");
    ToUpper(text);
    EXPECT_STREQ(text, "HELLO, WORLD_\xC9");
    char empty[] = "";
    ToLower(empty);
    ToLower(nullptr);
    ToUpper(nullptr);
    EXPECT_STREQ(empty, "");
}

TEST(StringHex, DigitsAndValues) {
    EXPECT_STREQ(kHexDigits, "0123456789ABCDEF");
    for (int v = 0; v < 256; ++v)
        EXPECT_EQ(HexDigit(static_cast<uint8_t>(v)), kHexDigits[v & 15]);
    const std::string digits = "0123456789abcdefABCDEF";
    const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for (size_t i = 0; i < digits.size(); ++i)
        EXPECT_EQ(HexValue(digits[i]), values[i]) << digits[i];
    for (int c = 0; c < 256; ++c) {
        if (digits.find(static_cast<char>(c)) == std::string::npos || c == 0) {
            EXPECT_EQ(HexValue(static_cast<char>(c)), 0) << c;
        }
    }
    EXPECT_EQ(HexValue('g'), 0);
    EXPECT_EQ(HexValue(' '), 0);
    EXPECT_EQ(HexValue(static_cast<char>(0xC1)), 0);  // 'A' + 128 must not alias 'A'
}

int CallVFormat(char* out, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = VFormat(out, size, format, args);
    va_end(args);
    return result;
}

TEST(StringFormat, RewritesI64AsLongLong) {
    char buffer[64];
    long long big = 1234567890123LL;
    EXPECT_EQ(CallVFormat(buffer, sizeof buffer, "%I64d|%I64u|%I64x", big, 18446744073709551615ULL,
                          0xABCDEF0123ULL),
              45);
    EXPECT_STREQ(buffer, "1234567890123|18446744073709551615|abcdef0123");
    EXPECT_EQ(Printf(buffer, sizeof buffer, "[%I64d]", -5LL), 4);
    EXPECT_STREQ(buffer, "[-5]");
    // The rewrite is case-sensitive and leaves other conversions alone.
    EXPECT_EQ(Printf(buffer, sizeof buffer, "%s %d %%", "x", 7), 5);
    EXPECT_STREQ(buffer, "x 7 %");
}

TEST(StringFormat, BoundedAndAlwaysTerminated) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(Printf(buffer, 5, "%s", "abcdefgh"), 8);  // the length the full text would have
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(buffer[5], 'x');

    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(CallVFormat(buffer, 1, "%I64d", 42LL), 2);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x');

    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(CallVFormat(buffer, 0, "%d", 42), 2);  // size 0 writes nothing
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(Printf(buffer, 0, "%d", 42), 0);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(Printf(nullptr, 8, "%d", 42), 0);

    EXPECT_EQ(CallVFormat(buffer, sizeof buffer, nullptr), 0);
    EXPECT_STREQ(buffer, "");
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(Printf(buffer, sizeof buffer, nullptr), 0);
    EXPECT_STREQ(buffer, "");
}

TEST(StringFormat, LongFormatsAreNotCut) {
    // A format longer than the rewrite buffer keeps every conversion, with and without "%I64".
    std::string padding(3000, '.');
    for (std::string tail : {"%I64d", "%lld"}) {
        std::string format = padding + tail;
        std::vector<char> out(4000);
        EXPECT_EQ(Printf(out.data(), out.size(), format.c_str(), 77LL), 3002);
        EXPECT_EQ(std::string(out.data()), padding + "77");
    }
}

}  // namespace
}  // namespace Zentrova::String

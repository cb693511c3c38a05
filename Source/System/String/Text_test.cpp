#include "System/String/Text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace Zentrova::String {
namespace {

TEST(TextCompare, BoundedComparisons) {
    EXPECT_TRUE(EqualN("abcX", "abcY", 3));
    EXPECT_FALSE(EqualN("abcX", "abcY", 4));
    EXPECT_TRUE(EqualN("ab", "ab", 100));  // stops at the terminators
    EXPECT_FALSE(EqualN(nullptr, nullptr, 3));
    EXPECT_EQ(CompareN(nullptr, nullptr, 3), 0);
    EXPECT_EQ(CompareN(nullptr, "a", 3), -1);
    EXPECT_EQ(CompareN("a", nullptr, 3), 1);
    EXPECT_LT(CompareN("abc", "abd", 3), 0);
    EXPECT_EQ(CompareN("abc", "abd", 2), 0);
    EXPECT_EQ(CompareN("abc", "xyz", 0), 0);
    EXPECT_EQ(CompareNoCaseN("HELLO", "help", 3), 0);
    EXPECT_LT(CompareNoCaseN("Z", "_", 1), 0);  // both sides upper-cased: 'Z' < '_'
    EXPECT_GT(CompareNoCaseN("b", "A", 1), 0);
}

TEST(TextCompare, OrderedNoCasePutsLowerCaseFirst) {
    EXPECT_LT(CompareNoCaseOrdered("a", "A", kNoLimit), 0);
    EXPECT_GT(CompareNoCaseOrdered("A", "a", kNoLimit), 0);
    EXPECT_LT(CompareNoCaseOrdered("A", "B", kNoLimit), 0);
    EXPECT_LT(CompareNoCaseOrdered("a", "B", kNoLimit), 0);
    EXPECT_LT(CompareNoCaseOrdered("Ab", "AB", kNoLimit), 0);
    EXPECT_EQ(CompareNoCaseOrdered("same", "same", kNoLimit), 0);
    EXPECT_EQ(CompareNoCaseOrdered("abX", "ABy", 2) != 0, true);  // differ by case within n
    EXPECT_EQ(CompareNoCaseOrdered("abX", "abY", 2), 0);
    EXPECT_EQ(CompareNoCaseOrdered(nullptr, "a", 5), -1);
}

TEST(TextDuplicate, CopiesAndAcceptsNull) {
    char* copy = Duplicate("text");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "text");
    std::free(copy);
    EXPECT_EQ(Duplicate(nullptr), nullptr);
}

TEST(TextFind, ForwardAndReverse) {
    const char* h = "one two One two";
    EXPECT_EQ(Find(h, "two", kNoLimit), h + 4);
    EXPECT_EQ(Find(h, "One", kNoLimit), h + 8);
    EXPECT_EQ(FindNoCase(h, "ONE", kNoLimit), h);
    EXPECT_EQ(Find(h, "", kNoLimit), h);
    EXPECT_EQ(Find(h, "two", 6), nullptr);  // must start within n + 1 - 3 positions
    EXPECT_EQ(Find(h, "two", 7), h + 4);
    EXPECT_EQ(Find(h, "zzz", kNoLimit), nullptr);
    EXPECT_EQ(Find(nullptr, "a", kNoLimit), nullptr);
    EXPECT_EQ(Find(h, nullptr, kNoLimit), nullptr);
    EXPECT_EQ(Find("ab", "abc", kNoLimit), nullptr);  // never past the terminator

    EXPECT_EQ(ReverseFind(h, "two", kNoLimit), h + 12);
    EXPECT_EQ(ReverseFind(h, "two", 14), h + 4);  // must lie entirely within n bytes
    EXPECT_EQ(ReverseFind(h, "two", 15), h + 12);
    EXPECT_EQ(ReverseFindNoCase(h, "ONE", kNoLimit), h + 8);
    EXPECT_EQ(ReverseFind(h, "", 3), h + 3);
    EXPECT_EQ(ReverseFind("ab", "abc", kNoLimit), nullptr);
    EXPECT_EQ(ReverseFind(nullptr, "a", kNoLimit), nullptr);
}

TEST(TextFind, WholeWords) {
    const char* h = "x id y";
    EXPECT_EQ(FindWord(h, "id", kNoLimit), h + 2);
    EXPECT_EQ(FindWord("ids", "id", kNoLimit), nullptr);
    EXPECT_EQ(FindWord("_id", "id", kNoLimit), nullptr);
    const char* alone = "id";
    EXPECT_EQ(FindWord(alone, "id", kNoLimit), alone);
    const char* h2 = "ids id";
    EXPECT_EQ(FindWord(h2, "id", kNoLimit), h2 + 4);
    const char* h3 = "a ID.";
    EXPECT_EQ(FindWordNoCase(h3, "id", kNoLimit), h3 + 2);
    EXPECT_EQ(FindWord(h3, "id", kNoLimit), nullptr);
    EXPECT_EQ(FindWord(h3, "", kNoLimit), nullptr);
}

TEST(TextFind, Characters) {
    const char* s = "aBcAbC";
    EXPECT_EQ(FindCharNoCase(s, 'b', kNoLimit), s + 1);
    EXPECT_EQ(ReverseFindCharNoCase(s, 'b', kNoLimit), s + 4);
    EXPECT_EQ(ReverseFindCharNoCase(s, 'b', 4), s + 1);
    EXPECT_EQ(ReverseFindChar(s, 'b', kNoLimit), s + 4);
    EXPECT_EQ(ReverseFindChar(s, 'B', kNoLimit), s + 1);
    EXPECT_EQ(FindCharNoCase(s, '\0', kNoLimit), nullptr);
    EXPECT_EQ(FindCharNoCase(nullptr, 'a', kNoLimit), nullptr);

    EXPECT_EQ(FindAnyOf(s, "xC", kNoLimit), s + 5);  // exact bytes
    EXPECT_EQ(FindAnyOf(s, "xC", 5), nullptr);
    EXPECT_EQ(FindAnyOf(s, "", kNoLimit), nullptr);
    EXPECT_EQ(FindAnyOf(s, "a", 0), nullptr);
    EXPECT_EQ(FindAnyOf(s, nullptr, kNoLimit), nullptr);

    const char* t = "  \tword";
    EXPECT_EQ(FindFirstNotOf(t, " \t", kNoLimit), t + 3);
    EXPECT_EQ(FindFirstNotOf(t, " \t", 3), t);  // every byte within n is in the set
    EXPECT_EQ(FindFirstNotOf(t, "", kNoLimit), t);
    EXPECT_EQ(FindFirstNotOf(t, " ", 0), t);
    const char* empty = "";
    EXPECT_EQ(FindFirstNotOf(empty, " ", kNoLimit), empty);
    EXPECT_EQ(FindFirstNotOf(nullptr, " ", kNoLimit), nullptr);
}

TEST(TextPaths, SeparatorsAndInvalidNames) {
    const char* p = "a\\b/c";
    EXPECT_EQ(FindSeparator(p, kNoLimit), p + 1);
    EXPECT_EQ(ReverseFindSeparator(p, kNoLimit), p + 3);
    EXPECT_EQ(ReverseFindSeparator(p, 3), p + 1);
    EXPECT_EQ(FindSeparator("abc", kNoLimit), nullptr);
    EXPECT_EQ(GetSeparator(p), '\\');
    EXPECT_EQ(GetSeparator("a/b\\c"), '/');
    EXPECT_EQ(GetSeparator("plain"), '/');
    EXPECT_EQ(GetSeparator(nullptr), '/');

    for (const char* bad : {"a*b", "a/b", "c:", "x>y", "x<y", "a|b", "what?", "say \"hi\""})
        EXPECT_TRUE(HasInvalidPathChar(bad)) << bad;
    EXPECT_FALSE(HasInvalidPathChar("My Game (64-bit) 2.0"));
    EXPECT_FALSE(HasInvalidPathChar(nullptr));
}

TEST(TextPaths, PosixSeparatorsAndAbsolutePaths) {
    char mixed[] = "a\\b/c\\";
    ToPosixSeparators(mixed);
    EXPECT_STREQ(mixed, "a/b/c/");
    ToPosixSeparators(static_cast<char*>(nullptr));
    std::string text = "\\\\srv\\x";
    ToPosixSeparators(&text);
    EXPECT_EQ(text, "//srv/x");

    const struct {
        const char* path;
        const char* workingDirectory;
        const char* expected;
    } cases[] = {
        {"/x/./y/../z", "/ignored", "/x/z"},
        {"\\x\\\\y\\.", "/ignored", "/x/y/"},
        {"a/../b", "/work", "/work/b"},
        {"rel.txt", "/work/", "/work/rel.txt"},
        {"..\\up", "/work/dir", "/work/up"},
        {"", "/work", "/work/"},
        {nullptr, "/work", "/work/"},
        {"sub", nullptr, "/sub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path != nullptr ? c.path : "(null)");
        EXPECT_EQ(AbsolutePath(c.path, c.workingDirectory), c.expected);
    }
}

TEST(TextPaths, ParentComponentsInEitherSeparator) {
    for (const char* path : {"..", "../x", "a/../b", "a\\..\\b", "a/..", "a\\.."}) {
        EXPECT_TRUE(HasParentComponent(path)) << path;
    }
    for (const char* path : {"", ".", "...", "a..b", "..a/b", "a/b..", "a/./b", "/abs/path"}) {
        EXPECT_FALSE(HasParentComponent(path)) << path;
    }
}

TEST(TextPaths, Extensions) {
    struct Case {
        const char* path;
        const char* extension;
    } cases[] = {
        {"a/b.tar.gz", "gz"}, {"dir.d/file", ""}, {"file.", ""}, {"dir\\x.y\\z.exe", "exe"},
        {"noext", ""},        {".hidden", "hidden"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(GetExtension(c.path), c.extension) << c.path;
        const char* dot = FindExtension(c.path);
        if (*c.extension || c.path[std::strlen(c.path) - 1] == '.') {
            EXPECT_EQ(*dot, '.') << c.path;
        } else {
            EXPECT_EQ(dot, c.path + std::strlen(c.path)) << c.path;  // the terminator
        }
    }
    const char* dir = "dir.d/file";
    EXPECT_EQ(GetExtension(dir), dir + std::strlen(dir));
    EXPECT_STREQ(GetExtension(nullptr), "");
    EXPECT_STREQ(FindExtension(static_cast<const char*>(nullptr)), "");

    char path[] = "pack/data.kvr";
    *FindExtension(path) = 0;
    EXPECT_STREQ(path, "pack/data");
    char path2[] = "pack/data.kvr";
    GetExtensionMutable(path2)[0] = 'X';
    EXPECT_STREQ(path2, "pack/data.Xvr");
    EXPECT_STREQ(GetExtensionMutable(nullptr), "");

    const char* gz = "a.gz";
    EXPECT_EQ(GetExtensionAt(gz, 1), gz + 2);
    EXPECT_EQ(GetExtensionAt(gz, 0), gz + 1);
    EXPECT_EQ(GetExtensionAt(gz, 50), gz + 4);  // kept within the text
    const char* none = "none";
    EXPECT_EQ(GetExtensionAt(none, 1), none + 4);
}

TEST(TextBuild, FillPattern) {
    char buffer[10];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(FillPattern(buffer, 7, "abc", 3), buffer + 7);
    EXPECT_EQ(std::string(buffer, 8), "abcabcax");
    EXPECT_EQ(FillPattern(buffer, 0, "abc", 3), buffer);
    EXPECT_EQ(FillPattern(buffer, -3, "abc", 3), buffer);
    EXPECT_EQ(FillPattern(buffer, 3, nullptr, 3), buffer);
    EXPECT_EQ(FillPattern(buffer, 3, "abc", 0), buffer);
    EXPECT_EQ(buffer[0], 'a');
    char copy[4];
    EXPECT_EQ(CopyTo(copy, sizeof copy, "abcdef"), 3u);
    EXPECT_STREQ(copy, "abc");
}

TEST(TextReplace, BoundedReplacement) {
    struct Case {
        const char* src;
        const char* search;
        const char* replacement;
        bool caseSensitive;
        bool wholeWord;
        size_t outSize;
        const char* expected;
    } cases[] = {
        {"aaa", "a", "bb", true, false, 5, "bbbb"},
        {"aaa", "a", "bb", true, false, 64, "bbbbbb"},
        {"x id ids _id", "id", "ID", true, true, 64, "x ID ids _id"},
        {"Path/PATH/path", "path", "p", false, false, 64, "p/p/p"},
        {"Path/PATH/path", "path", "p", true, false, 64, "Path/PATH/p"},
        {"abcabc", "b", nullptr, true, false, 64, "acac"},
        {"hello world", "world", "there", true, false, 9, "hello th"},
        {"abc", "abc", "", true, false, 64, ""},
    };
    for (const Case& c : cases) {
        char out[64];
        std::memset(out, 'x', sizeof out);
        const char* answer = Replace(c.src, out, c.outSize, c.search, c.replacement, c.caseSensitive, c.wholeWord);
        EXPECT_EQ(answer, out) << c.src;
        EXPECT_STREQ(out, c.expected) << c.src;
        if (c.outSize < sizeof out) {
            EXPECT_EQ(out[c.outSize], 'x') << "wrote past the output size";
        }
    }
}

TEST(TextReplace, NothingFoundAnswersSource) {
    char out[8];
    const char* src = "no match here";
    EXPECT_EQ(Replace(src, out, sizeof out, "zz", "y", true, false), src);
    EXPECT_STREQ(out, "no matc");  // a bounded copy
    // An empty or null search is never found (and does not loop).
    EXPECT_EQ(Replace(src, out, sizeof out, "", "y", true, false), src);
    EXPECT_EQ(Replace(src, out, sizeof out, nullptr, "y", true, true), src);
    char untouched[4] = {'q', 'q', 'q', 'q'};
    EXPECT_EQ(Replace(src, untouched, 0, "no", "y", true, false), src);
    EXPECT_EQ(untouched[0], 'q');
    EXPECT_EQ(Replace(src, nullptr, 8, "no", "y", true, false), src);
    EXPECT_EQ(Replace(nullptr, out, 8, "no", "y", true, false), nullptr);
}

TEST(TextSmallString, InlineThenHeap) {
    SmallString small;
    EXPECT_STREQ(small.Text(), "");
    EXPECT_EQ(small.LengthWithTerminator(), 1u);
    small.Assign("short");
    EXPECT_STREQ(small.Text(), "short");
    EXPECT_EQ(small.LengthWithTerminator(), 6u);
    EXPECT_FALSE(small.OnHeap());

    std::string fits(299, 'a');  // 300 bytes with the terminator
    small.Assign(fits.c_str());
    EXPECT_FALSE(small.OnHeap());
    std::string longer(300, 'b');
    SmallString::Assign(small, longer.c_str());
    EXPECT_TRUE(small.OnHeap());
    EXPECT_EQ(small.Text(), longer);
    EXPECT_EQ(small.LengthWithTerminator(), 301u);

    // Assigning a part of its own text.
    small.Assign(small.Text() + 200);
    EXPECT_FALSE(small.OnHeap());
    EXPECT_EQ(std::string(small.Text()), std::string(100, 'b'));
    small.Assign(small.Text() + 1);
    EXPECT_EQ(std::string(small.Text()), std::string(99, 'b'));

    SmallString copy(small);
    small.Assign(nullptr);
    EXPECT_STREQ(small.Text(), "");
    EXPECT_EQ(small.LengthWithTerminator(), 1u);
    EXPECT_EQ(std::string(copy.Text()), std::string(99, 'b'));
    SmallString heap(longer.c_str());
    copy = heap;
    EXPECT_TRUE(copy.OnHeap());
    EXPECT_NE(copy.Text(), heap.Text());
    EXPECT_EQ(copy.Text(), longer);
}

TEST(TextSuffixMatch, CollectsPrefixesWithinTheLimit) {
    ResetSuffixMatches();
    CollectSuffixMatch("Data/Game.KVR", "/games/one\\data/game.kvr");
    CollectSuffixMatch("Data/Game.KVR", "/games/two/other.kvr");
    CollectSuffixMatch(nullptr, "/x");
    EXPECT_EQ(CollectedSuffixMatches(), std::string("/games/one/\0", 12));

    // A relative path is matched by its full path.
    ResetSuffixMatches();
    CollectSuffixMatch("rel.txt", "rel.txt");
    std::string cwd = std::filesystem::current_path().string() + "/";
    EXPECT_EQ(CollectedSuffixMatches(), cwd + std::string(1, '\0'));
    // ... tidied the way the file layer's full path is.
    ResetSuffixMatches();
    CollectSuffixMatch("rel.txt", "./sub/../rel.txt");
    EXPECT_EQ(CollectedSuffixMatches(), cwd + std::string(1, '\0'));

    // Entries that would overflow the list are dropped.
    ResetSuffixMatches();
    std::string path = "/" + std::string(600, 'p') + "/end";
    CollectSuffixMatch("end", path.c_str());
    CollectSuffixMatch("end", path.c_str());
    EXPECT_EQ(CollectedSuffixMatches().size(), path.size() - 3 + 1);
    ResetSuffixMatches();
}

}  // namespace
}  // namespace Zentrova::String

/*
 * Checks the path text functions with fixed inputs and literal results, covering null, truncated
 * and mixed-separator texts. Only the last test depends on the running program, since it asks
 * where the application lies.
 */
#include "System/File/Path.h"

#include <gtest/gtest.h>

#include <string>

namespace Zentrova::File {
namespace {

// Passes a size that may be smaller than the real buffer, so the full-buffer and too-small cases
// can be tested without writing out of bounds.
std::string Appended(const char* path, size_t size, char separator) {
    char buffer[64] = {};
    std::snprintf(buffer, sizeof(buffer), "%s", path);
    AppendSeparator(buffer, size, separator);
    return buffer;
}

TEST(PathText, SeparatorsAndNames) {
    char out[32];
    MakePosixPath("a\\b\\c", out, sizeof(out));
    EXPECT_STREQ(out, "a/b/c");
    MakeBackslashPath("a/b/c", out, sizeof(out));
    EXPECT_STREQ(out, "a\\b\\c");
    MakePosixPath(nullptr, out, sizeof(out));
    EXPECT_STREQ(out, "");
    // Size 4 leaves room for three characters and the terminator.
    MakePosixPath("abcdef", out, 4);
    EXPECT_STREQ(out, "abc");

    EXPECT_STREQ(GetFileName("dir/sub\\name.kvr"), "name.kvr");
    EXPECT_STREQ(GetFileName("plain"), "plain");
    EXPECT_STREQ(GetFileName(nullptr), "");
    char directory[32];
    char name[32];
    SplitPath("Data/Base/file.bin", directory, sizeof(directory), name, sizeof(name));
    EXPECT_STREQ(directory, "Data/Base/");
    EXPECT_STREQ(name, "file.bin");
    // A null name output is allowed, and a path without a separator must clear the directory left
    // by the previous call.
    SplitPath("file.bin", directory, sizeof(directory), nullptr, 0);
    EXPECT_STREQ(directory, "");

    char trailing[] = "a/b/";
    StripTrailingSeparator(trailing);
    EXPECT_STREQ(trailing, "a/b");
}

TEST(PathText, AppendSeparatorCases) {
    EXPECT_EQ(Appended("a\\b", 64, 0), "a\\b\\");
    EXPECT_EQ(Appended("a/b\\", 64, '/'), "a/b/");
    EXPECT_EQ(Appended("ab", 64, 0), "ab/");
    EXPECT_EQ(Appended("abc", 4, '/'), "ab/");  // full buffer: the last character gives way
    EXPECT_EQ(Appended("a", 1, '/'), "a");      // too small to touch
}

TEST(PathText, JoinPath) {
    char out[64];
    JoinPath(out, sizeof(out), "base", "//sub/file");
    EXPECT_STREQ(out, "base/sub/file");
    // The first separator of the joined text is a backslash, so the '/' in the relative part is
    // turned as well.
    JoinPath(out, sizeof(out), "C:\\games", "Data/x.kvr");
    EXPECT_STREQ(out, "C:\\games\\Data\\x.kvr");
    JoinPath(out, sizeof(out), "", "/rel");
    EXPECT_STREQ(out, "rel");
}

TEST(PathText, FindCharAndWildcards) {
    const char* text = "abcdef";
    EXPECT_EQ(FindChar(text, 'd', 6), text + 3);
    // A maximum of 3 looks at "abc" only, so the 'd' at index 3 is not reached.
    EXPECT_EQ(FindChar(text, 'd', 3), nullptr);
    EXPECT_EQ(FindChar(text, '\0', 10), nullptr);

    struct Case {
        const char* name;
        const char* pattern;
        // "abcbc" needs the matcher to go back to the star after a first partial match, and the
        // escaped patterns must match only the literal '*' or '?'.
        bool match;
    } cases[] = {{"Data.KVR", "*.kvr", true}, {"xy", "x?z", false},   {"*", "\\*", true},
                 {"a", "\\*", false},         {"", "*", true},        {"abc", "a*c", true},
                 {"abcbc", "a*bc", true},     {"ab", "a*bc", false},  {"x?", "x\\?", true},
                 {"xy", "x\\?", false},       {"README", "read?e", true}, {"", "?", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(MatchWildcard(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
    }
}

TEST(PathText, AppDirectoryHoldsTheProgram) {
    char out[1024];
    ASSERT_TRUE(GetAppDirectory(out, sizeof(out)));
    std::string folder(out);
    // The first and last characters show that the result is absolute and keeps its trailing
    // separator, without fixing where the program is installed.
    EXPECT_EQ(folder.back(), '/');
    EXPECT_EQ(folder.front(), '/');
}

}  // namespace
}  // namespace Zentrova::File

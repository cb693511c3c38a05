/*
 * Checks the text helpers against the process-wide localization table, real log files and plain
 * inputs, mostly as tables of cases walked by a loop. Both fixtures clear the table after each
 * test, since its one instance is shared by them all. The refusal test also sends the log to its
 * scratch folder and reads it back. Refused names stay remembered for the life of the process, so
 * a test that counts log lines needs token names no other test refuses.
 */
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"

#include <gtest/gtest.h>

#include <thread>

#include "Duvaz/AgentInstaller/Source/Script/LocalizationTable.h"
#include "System/File/FileTestSupport.h"
#include "System/Log/Log.h"

namespace {

class LocalizedText : public testing::Test {
protected:
    // Entries left behind would change what later tests see for tokens they expect to be missing.
    void TearDown() override { InstallerLocalization::Instance().Clear(); }
};

TEST_F(LocalizedText, DiskSizesWithAnEmptyTable) {
    struct Case {
        uint64_t bytes;
        bool dash;
        const char* expected;
    };
    // Without entries a token shows as its name in angle brackets, with the number formatted into
    // it. A single byte is 0.000001 MB and prints as 0.0, not as the dash, which is kept for
    // exactly 0. 999,999,999 bytes are 999.999999 MB and round up to 1000.0.
    const Case cases[] = {
        {0, true, "--"},
        {0, false, "<0.0MB>"},
        {1, true, "<0.0MB>"},
        {999999999, false, "<1000.0MB>"},
        {1000000000, false, "<1.0GB>"},
        {1000000000, true, "<1.0GB>"},
        {2500000000000ull, false, "<2500.0GB>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatDiskSize(c.bytes, c.dash), c.expected) << c.bytes;
        EXPECT_EQ(FormatByteSize(c.bytes, c.dash), c.expected) << c.bytes;
    }
}

TEST_F(LocalizedText, DiskSizesThroughTheirTranslations) {
    // The key is the token's text without its braces. Each translation repeats the key's "%.1f",
    // which is what gets it accepted.
    InstallerLocalization::Instance().SetValue("%.1fMB", "%.1f MB");
    InstallerLocalization::Instance().SetValue("%.1fGB", "%.1f Go");
    EXPECT_EQ(FormatDiskSize(1500000, false), "1.5 MB");
    EXPECT_EQ(FormatDiskSize(1500000000, false), "1.5 Go");
}

TEST_F(LocalizedText, LongMessagesAreCutTo4095Bytes) {
    std::string long5000(5000, 'x');
    EXPECT_EQ(FormatLocalizedString("%s", long5000.c_str()), std::string(4095, 'x'));
    EXPECT_EQ(FormatString("%s", long5000.c_str()), std::string(4095, 'x'));
    // Here the length comes from the translation, that is from the format itself and not from an
    // argument. The limit is the same: 4096 bytes less the terminating zero.
    InstallerLocalization::Instance().SetValue("Long", long5000);
    EXPECT_EQ(FormatLocalizedString("{Long}"), std::string(4095, 'x'));
}

TEST_F(LocalizedText, TokensExpandBeforeTheArgumentsGoIn) {
    InstallerLocalization::Instance().SetValue("File%sIsReadOnly", "The file \"%s\" is read-only.");
    InstallerLocalization::Instance().SetValue("ContactTechSupport", "Call us.");
    InstallerLocalization::Instance().SetValue("Percent", "100%% sure");
    // The "%s" inside the argument stays as it is, because arguments go in after expansion and are
    // not scanned again. "Gone" has no entry and shows as its name.
    EXPECT_EQ(FormatLocalizedString("{File%sIsReadOnly} {ContactTechSupport} {Percent} {Gone}", "a/b%s"),
              "The file \"a/b%s\" is read-only. Call us. 100% sure <Gone>");
    // FormatString leaves tokens alone.
    EXPECT_EQ(FormatString("{ContactTechSupport} %d", 7), "{ContactTechSupport} 7");
}

class HostileTranslation : public Zentrova::File::Testing::ScratchTest {
protected:
    void TearDown() override {
        InstallerLocalization::Instance().Clear();
        // The log must stop pointing into the scratch folder before the base fixture's TearDown
        // runs.
        Zentrova::Log::SetLogDirectory(nullptr);
        ScratchTest::TearDown();
    }
};

TEST_F(HostileTranslation, ShowsTheTokenNameInsteadAndLogsOncePerName) {
    Zentrova::Log::SetLogDirectory(root_.c_str());
    struct Case {
        const char* name;
        const char* translation;
        const char* expected;
    };
    // The expected texts show that a refused token still consumes its argument: "Hostile%sN" with
    // "file.bin" gives "Hostilefile.binN". "% s" and "%1$s" would take the same string as "%s",
    // yet are refused because their spelling differs.
    const Case cases[] = {
        {"Hostile%sN", "%n%s", "<Hostilefile.binN>"},
        {"Hostile%sTwice", "%s%s", "<Hostilefile.binTwice>"},
        {"Hostile%sWide", "%999999999d", "<Hostilefile.binWide>"},
        {"Hostile%sLone", "%s %", "<Hostilefile.binLone>"},
        {"Hostile%sOther", "%d", "<Hostilefile.binOther>"},
        {"Hostile%sNone", "no placeholder", "<Hostilefile.binNone>"},
        {"Hostile%sSpace", "% s", "<Hostilefile.binSpace>"},
        {"Fine%s", "%s is fine, 100%%", "file.bin is fine, 100%"},
        {"Hostile%sPosition", "%1$s again", "<Hostilefile.binPosition>"},
    };
    for (const Case& c : cases) {
        InstallerLocalization::Instance().SetValue(c.name, c.translation);
        std::string format = std::string("{") + c.name + "}";
        // The second round refuses the same name again, which must not add a second log line.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(FormatLocalizedString(format.c_str(), "file.bin"), c.expected) << c.translation;  // NOLINT
        }
    }
    // A translation of a name without placeholders may not bring any.
    InstallerLocalization::Instance().SetValue("Plain", "%s%s%s%n");
    EXPECT_EQ(FormatLocalizedString("{Plain}"), "<Plain>");
    // The '%', the space and the 's' of "sure" form the conversion "% s", which the name does not
    // have.
    InstallerLocalization::Instance().SetValue("Plain2", "100% sure");
    EXPECT_EQ(FormatLocalizedString("{Plain2}"), "<Plain2>");
    // A lone '%' fails the scan itself, so there is no list to compare.
    InstallerLocalization::Instance().SetValue("Plain3", "%");
    EXPECT_EQ(FormatLocalizedString("{Plain3} and {Plain3}"), "<Plain3> and <Plain3>");

    // The files are closed before the read, so that no line is still held back in an open one.
    Zentrova::Log::CloseAllFiles(0);
    std::string log = Zentrova::File::Testing::ReadWhole(Path("Logs/AgentErrors.log"));
    for (const char* name : {"Hostile%sN", "Hostile%sTwice", "Hostile%sWide", "Hostile%sLone", "Plain", "Plain2", "Plain3"}) {
        // With its quotes the name "Plain" cannot match inside "Plain2" or "Plain3".
        std::string quoted = std::string("\"") + name + "\"";
        size_t first = log.find(quoted);
        EXPECT_NE(first, std::string::npos) << name << "\n" << log;
        EXPECT_EQ(log.find(quoted, first + 1), std::string::npos) << name << "\n" << log;
    }
    // An accepted translation leaves no trace in the log.
    EXPECT_EQ(log.find("\"Fine%s\""), std::string::npos);
}

// Installer jobs format their messages on worker threads while the tables stay unchanged.
TEST_F(LocalizedText, FormattedFromManyThreadsAtOnce) {
    InstallerLocalization::Instance().SetValue("Threaded%sGood", "good %s");
    InstallerLocalization::Instance().SetValue("Threaded%sBad", "bad %n");
    std::vector<std::thread> threads;
    // Each thread counts in its own element, and the vector keeps its size while they run, so the
    // counters need no lock.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&mismatches, t] {
            for (int i = 0; i < 200; ++i) {
                // All threads refuse "Threaded%sBad" at about the same time, which exercises the
                // lock around the remembered names. The "b" shows that the refused token takes the
                // second argument.
                if (FormatLocalizedString("{Threaded%sGood} {Threaded%sBad}", "a", "b") != "good a <ThreadedbBad>") {
                    ++mismatches[static_cast<size_t>(t)];
                }
            }
        });
    }
    // The counters may be read once every thread has been joined.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

TEST(PrintfConversions, ListedInOrder) {
    struct Case {
        const char* format;
        bool valid;
        std::vector<std::string_view> conversions;
    };
    // These formats are scanned and never printed, so no arguments have to match them. The views
    // in the expected lists point into string literals and stay valid.
    const Case cases[] = {
        {"plain", true, {}},
        {"%% literal", true, {}},
        {"%s and %d", true, {"%s", "%d"}},
        {"%-49s %s", true, {"%-49s", "%s"}},
        {"%.1fMB", true, {"%.1f"}},
        {"%I64d %lld %*d %1$s", true, {"%I64d", "%lld", "%*d", "%1$s"}},
        {"%", false, {}},
        {"100% sure", true, {"% s"}},
        {"%y", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string_view> found;
        EXPECT_EQ(ListPrintfConversions(c.format, found), c.valid) << c.format;
        // After a failed scan the list may hold the conversions that came before the bad one, so
        // it is not compared.
        if (c.valid) {
            EXPECT_EQ(found, c.conversions) << c.format;
        }
    }
}

TEST(TextHelpers, Escapes) {
    struct Case {
        std::string (*escape)(std::string&);
        std::string text;
        std::string expected;
    };
    // "&lt" shows that text resembling an entity is still escaped. 0x7f and 0x80 lie on either
    // side of the upper limit: the first stays, the second becomes "%80".
    const Case cases[] = {
        {&EscapeHtml, "&lt", "&amp;lt"},
        {&EscapeHtml, "<a href=\"x\">&</a>", "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"},
        {&EscapeHtml, "", ""},
        {&EscapeUrl, "\t", "%09"},
        {&EscapeUrl, "a b\"%<>{}#&?", "a%20b%22%25%3c%3e%7b%7d#&?"},
        {&EscapeUrl, "\x7f\x80\xff!~", "\x7f%80%ff!~"},
        {&EscapeUrlComponent, "a#b&c?d e", "a%23b%26c%3fd%20e"},
    };
    for (const Case& c : cases) {
        // The helpers change their argument, so each case works on a copy, and both the answer and
        // the changed text are checked.
        std::string text = c.text;
        EXPECT_EQ(c.escape(text), c.expected) << c.text;
        EXPECT_EQ(text, c.expected) << c.text;
    }
    // The length is given because the first byte is zero and would otherwise end the literal.
    EXPECT_EQ(HexEncode(std::string_view("\x00\x0f\xa5\xff", 4)), "000fa5ff");
}

TEST(TextHelpers, FieldsAndPieces) {
    EXPECT_EQ(GetDelimitedField("a,b", ',', 0), "a");
    EXPECT_EQ(GetDelimitedField("a,b", ',', 1), "b");
    EXPECT_EQ(GetDelimitedField("a,b", ',', 2), "");
    EXPECT_EQ(GetDelimitedField("a,b,c", ',', 1), "b");
    EXPECT_EQ(GetDelimitedField("", ',', 0), "");
    EXPECT_EQ(GetDelimitedField(nullptr, ',', 0), "");

    struct SplitCase {
        const char* text;
        std::vector<std::string> pieces;
    };
    // "keep" is there beforehand to show that pieces are appended and that the answer counts the
    // whole vector, not just the new pieces.
    const SplitCase splits[] = {
        {"a,,b", {"keep", "a", "b"}},
        {",a,", {"keep", "a"}},
        {",,,", {"keep"}},
        {"", {"keep"}},
        {"one", {"keep", "one"}},
    };
    for (const SplitCase& c : splits) {
        std::vector<std::string> pieces{"keep"};
        EXPECT_EQ(SplitString(c.text, ',', pieces), c.pieces.size()) << c.text;
        EXPECT_EQ(pieces, c.pieces) << c.text;
    }

    std::vector<int> numbers;
    // "x" counts as 0 by atoi, and the empty field after it ends the list, so 7 is not reached.
    ParseIntegerList("3,-1,x,,7", numbers);
    EXPECT_EQ(numbers, (std::vector<int>{3, -1, 0}));
}

TEST(TextHelpers, PathsAndCase) {
    struct Case {
        std::string (*change)(std::string&);
        std::string text;
        std::string expected;
    };
    // One backslash anywhere decides the separator, even in a mixed path such as "C:/a\b". The
    // bytes 0xe9 and 0xc9 are outside ASCII and keep their value in both directions.
    const Case cases[] = {
        {&EnsureTrailingSeparator, "C:/a\\b", "C:/a\\b\\"},
        {&EnsureTrailingSeparator, "/a/b", "/a/b/"},
        {&EnsureTrailingSeparator, "/a/b/", "/a/b/"},
        {&EnsureTrailingSeparator, "", "/"},
        {&StripTrailingSeparators, "a\\b/\\/", "a\\b"},
        {&StripTrailingSeparators, "///", ""},
        {&ToUpperCase, "aZ\xe9-", "AZ\xe9-"},
        {&ToLowerCase, "aZ\xc9-", "az\xc9-"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(c.change(text), c.expected) << c.text;
        EXPECT_EQ(text, c.expected) << c.text;
    }
    EXPECT_EQ(ConvertToNativePath("a\\b\\c"), "a/b/c");
    EXPECT_EQ(ConvertToInstallerPath("a/b/c"), "a\\b\\c");
    std::string text = "x--";
    EXPECT_EQ(StripTrailingChar(text, '-'), "x");
    // StripTrailingChar has already cut text to "x", so there is nothing to add.
    EXPECT_EQ(EnsureTrailingChar(text, 'x'), "x");
    // The assignment yields text itself, which can bind to the non-const reference parameter.
    EXPECT_EQ(RemoveChar(text = "a-b-c", '-'), "abc");
    EXPECT_EQ(ReplaceChar(text = "a-b", '-', '+'), "a+b");
    // An array and not a pointer to a literal, since the helper writes into it.
    char raw[] = "a.b.c";
    ReplaceCharInPlace(raw, '.', '/');
    EXPECT_STREQ(raw, "a/b/c");
    // Matches are taken at 0 and 2; overlapping ones would give three.
    EXPECT_EQ(ReplaceAll("aaaa", "aa", "b"), "bb");
    EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
    EXPECT_TRUE(StartsWith("prefix-rest", "prefix"));
    EXPECT_FALSE(StartsWith("pre", "prefix"));
    EXPECT_EQ(WidenString("a\xff"), (std::wstring{L'a', static_cast<wchar_t>(-1)}));
    EXPECT_EQ(NarrowString(std::wstring{L'a', static_cast<wchar_t>(0x1ff)}), "a\xff");
    EXPECT_EQ(GetMediaNameForPath("relative\\path"), "<unknown>");
    // The root takes in the volume's folder and the separator after it, 14 of the path's 18
    // characters.
    EXPECT_EQ(GetMediaNameForPath("\\Volumes\\Disc\\file"), "/Volumes/Disc/");
}

TEST_F(LocalizedText, PrettyNames) {
    EXPECT_EQ(GetPrettyName("Data"), "<Pretty_Data>");
    InstallerLocalization::Instance().SetValue("Pretty_Data", "Game data, 100%%");
    EXPECT_EQ(GetPrettyName("Data"), "Game data, 100%");
    InstallerLocalization::Instance().SetValue("Pretty_%s", "%s");
    // The name makes the token "Pretty_%s", whose translation is accepted because both carry one
    // "%s". The result still holds a conversion, so it is returned as text and not used as a
    // format.
    EXPECT_EQ(GetPrettyName("%s"), "%s");
}

}  // namespace

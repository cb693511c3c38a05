#include "Duvaz/Version/UpdateArchives.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "Duvaz/Util/Util.h"
#include "Duvaz/Version/VersionTestSupport.h"

namespace Duvaz {
namespace {

using Version::Testing::Scratch;

std::string NameOf(const std::string& path) { return path.empty() ? "" : path.substr(path.rfind('/') + 1); }

TEST(UpdateArchiveScanTest, TheArchiveThatBringsTheInstallForward) {
    const struct {
        std::vector<std::string> files;
        int32_t current;
        const char* best;
        int32_t applicable;
    } cases[] = {
        // The newest full archive above the current build.
        {{"m3-0-120-OSX-final.KVR", "m3-0-130-OSX-final.KVR"}, 100, "m3-0-130-OSX-final.KVR", 1},
        // None newer: the patch from the current build, else nothing.
        {{"m3-0-120-OSX-final.KVR", "m3-0-130-OSX-final.KVR", "m3-130-140-OSX-patch.KVR"}, 130,
         "m3-130-140-OSX-patch.KVR", 1},
        {{"m3-0-120-OSX-final.KVR", "m3-0-130-OSX-final.KVR"}, 130, "", 0},
        // A full archive wins over a patch; the patches from its build on count as well.
        {{"roa-100-110-OSX-patch.KVR", "roa-0-110-OSX-final.KVR", "roa-110-120-OSX-Ptr-patch.KVR"}, 100,
         "roa-0-110-OSX-final.KVR", 2},
        // Letter case does not matter; anything after the extension, another system or game does.
        {{"GL2-0-50-osx-FINAL.kvr", "gl2-0-60-OSX-final.KVR.part", "gl2-0-70-Win-final.KVR", "wow-0-80-OSX-final.KVR"},
         10, "GL2-0-50-osx-FINAL.kvr", 1},
        // One number: never a full archive, a patch only from that build.
        {{"m3-120-OSX-patch.KVR"}, 100, "", 1},  // it counts: it starts above the current build
        {{"m3-120-OSX-patch.KVR"}, 120, "m3-120-OSX-patch.KVR", 1},
        {{"m3-120-OSX-final.KVR"}, 0, "", 1},  // from build 0 it counts, but nothing is newer
        {{}, 100, "", 0},
    };
    for (const auto& c : cases) {
        Scratch scratch;
        scratch.Folder("Updates/m3-0-999-OSX-final.KVR");  // folders are skipped
        for (const std::string& file : c.files) {
            scratch.Write("Updates/" + file, "kvr");
        }
        const std::string label = c.files.empty() ? "none" : c.files[0];
        UpdateArchiveScan scan(scratch.Path("Updates"), c.current);
        const std::string best = scan.GetBestArchive();
        EXPECT_EQ(NameOf(best), c.best) << label << " from " << c.current;
        if (!best.empty()) {
            EXPECT_EQ(best, scratch.Path("Updates/" + std::string(c.best)));
        }
        EXPECT_EQ(UpdateArchiveScan(scratch.Path("Updates"), c.current).CountApplicable(), c.applicable)
            << label << " from " << c.current;
    }
}

TEST(UpdateArchiveScanTest, TheFolderIsListedOnce) {
    Scratch scratch;
    scratch.Write("Updates/m3-120-OSX-patch.KVR", "kvr");
    UpdateArchiveScan scan(scratch.Path("Updates"), 100);
    EXPECT_EQ(scan.GetBestArchive(), "");
    ASSERT_EQ(scan.Entries().size(), 1u);
    EXPECT_EQ(scan.Entries()[0].firstBuild, 120);
    EXPECT_EQ(scan.Entries()[0].secondBuild, 0);

    // A file that arrives later is not seen by GetBestArchive; Scan lists again and appends.
    scratch.Write("Updates/m3-0-200-OSX-final.KVR", "kvr");
    EXPECT_EQ(scan.GetBestArchive(), "");
    scan.Scan();
    EXPECT_EQ(scan.Entries().size(), 3u);
    EXPECT_EQ(NameOf(scan.GetBestArchive()), "m3-0-200-OSX-final.KVR");

    UpdateArchiveScan missing(scratch.Path("Nothing"), 0);
    EXPECT_EQ(missing.GetBestArchive(), "");
    EXPECT_EQ(missing.CountApplicable(), 0);
}

TEST(PlatformWordsTest, WordsAndTokens) {
    EXPECT_STREQ(GetPlatformName(), "Mac");
    EXPECT_STREQ(GetOsName(), "OSX");
    EXPECT_STREQ(GetExecutableExtension(), "app");
    EXPECT_STREQ(GetCpuName(), "PPC");
    EXPECT_STREQ(GetCpuOsName(), "PPC-OSX");
    const struct {
        const char* text;
        const char* expanded;
    } cases[] = {
        {"{PLATFORM}-{OS}", "PPC-OSX"},
        {"{EXT}", "app"},
        {"Game.{EXT}/{CPU}/{CPU}{OS}", "Game.app/PPC/PPCOSX"},
        {"", ""},
        {"{os} {Ext} {CPU", "{os} {Ext} {CPU"},
        {kUpdateArchivePattern, "^(?:m3|gl2|roa)\\-(\\d+)\\-?(\\d+)?\\-OSX-(Ptr-)?(final|patch)\\.KVR$"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        ExpandPlatformTokens(&text);
        EXPECT_EQ(text, c.expanded) << c.text;
    }
    ExpandPlatformTokens(nullptr);
}

TEST(PlatformWordsTest, HexToMd5ReadsThirtyTwoCharactersAtMost) {
    uint8_t upper[16];
    uint8_t lower[16];
    Util::HexToMd5(upper, "0123456789ABCDEFABCDEF0123456789");
    Util::HexToMd5(lower, "0123456789abcdefabcdef0123456789ffff");
    EXPECT_EQ(std::memcmp(upper, lower, 16), 0);
    EXPECT_EQ(upper[0], 0x01);
    EXPECT_EQ(upper[6], 0xCD);
    uint8_t odd[16];
    Util::HexToMd5(odd, "g1G2zz000000000000000000000000ff");
    EXPECT_EQ(odd[0], 0x01);
    EXPECT_EQ(odd[1], 0x02);
    EXPECT_EQ(odd[2], 0x00);
    EXPECT_EQ(odd[15], 0xFF);

    // A shorter text counts its missing characters as 0 and nothing after its end is read (the
    // text sits at the end of its own allocation, so a read past it would be caught).
    const char kShort[] = "AB1";
    auto text = std::make_unique<char[]>(sizeof(kShort));
    std::memcpy(text.get(), kShort, sizeof(kShort));
    uint8_t digest[16];
    std::memset(digest, 0x55, sizeof(digest));
    Util::HexToMd5(digest, text.get());
    EXPECT_EQ(digest[0], 0xAB);
    EXPECT_EQ(digest[1], 0x10);
    for (int i = 2; i < 16; ++i) {
        EXPECT_EQ(digest[i], 0) << i;
    }
    Util::HexToMd5(digest, nullptr);
    EXPECT_EQ(digest[0], 0xAB) << "a missing text leaves the digest alone";
}

TEST(PlatformWordsTest, WhetherAPathDenotesAnExecutable) {
    Scratch scratch;
    Version::Testing::MakeBundle(scratch, "Named.app",
                                 Version::Testing::XmlPlist(Version::Testing::PlistKey("CFBundleExecutable", "Real")));
    scratch.Write("Named.app/Contents/MacOS/Real", "program");
    scratch.Folder("Plain.app/Contents/MacOS");
    const std::string named = scratch.Path("Named.app");
    const std::string plain = scratch.Path("Plain.app");
    const struct {
        std::string path;
        std::string executable;
        bool denotes;
    } cases[] = {
        {named, named + "/Contents/MacOS/Real", true},
        {named, named + "/CONTENTS/macos/real", true},
        {named, named + "/Contents/MacOS/Named", false},  // its dictionary names another
        {plain, plain + "/Contents/MacOS/Plain", true},
        {scratch.Path("Gone.app"), scratch.Path("Gone.app") + "/Contents/MacOS/Gone", true},
        {scratch.Path("tool"), scratch.Path("TOOL"), true},
        {scratch.Path("tool"), scratch.Path("tool2"), false},
        {scratch.Path("Folder"), scratch.Path("Folder/Contents/MacOS/Folder"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsBundleExecutable(c.path.c_str(), c.executable.c_str()), c.denotes) << c.path << " " << c.executable;
    }
    EXPECT_FALSE(IsBundleExecutable(nullptr, "x"));
}

}  // namespace
}  // namespace Duvaz

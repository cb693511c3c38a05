#include "Duvaz/Version/BuildFinder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Duvaz/Version/VersionTestSupport.h"

namespace Duvaz {
namespace {

using Version::Testing::PlistKey;
using Version::Testing::Scratch;
using Version::Testing::XmlPlist;

// A build folder holding its bundle, with that version.
void MakeBuild(const Scratch& scratch, const std::string& folder, const std::string& base,
               const std::string& version = "1.0.0.1") {
    Version::Testing::MakeBundle(scratch, folder + "/" + base + ".app",
                                 XmlPlist(PlistKey("ZentrovaFileVersion", version)));
}

// What a search on <folder>/<base>.app finds: "<folder name>" of the best match, or "".
std::string Searched(const Scratch& scratch, const std::string& base, int32_t mask, int32_t* build = nullptr) {
    BuildFinder finder(mask);
    finder.Search(scratch.Path(base + ".app").c_str());
    if (build != nullptr) {
        *build = finder.GetBuild();
    }
    if (!finder.Found()) {
        return "";
    }
    const std::filesystem::path found(finder.GetPath());
    EXPECT_EQ(found.filename().string(), base + ".app");
    return found.parent_path().filename().string();
}

TEST(BuildFinderTest, TheNewestBuildOfTheWantedChannels) {
    Scratch scratch;
    MakeBuild(scratch, "Game.100", "Game");
    MakeBuild(scratch, "Game.beta.120", "Game");
    MakeBuild(scratch, "Game.ptr.130", "Game");
    // Not candidates: a file, a build without its bundle, a name that is no build, another base, a
    // channel word without its dot, a build of higher number elsewhere.
    scratch.Write("Game.900", "a file");
    scratch.Folder("Game.800/Other.app");
    MakeBuild(scratch, "Game.12x", "Game");
    MakeBuild(scratch, "Gamer.700", "Game");
    MakeBuild(scratch, "Game.beta", "Game");
    MakeBuild(scratch, "Other/Game.600", "Game");

    const struct {
        int32_t mask;
        const char* folder;
        int32_t build;
        int32_t channel;
    } cases[] = {
        {BuildFinder::kChannelPlain, "Game.100", 100, 1},
        {BuildFinder::kChannelBeta, "Game.beta.120", 120, 2},
        {BuildFinder::kChannelPtr, "Game.ptr.130", 130, 4},
        {0, "Game.100", 100, 1},  // plain first
        {BuildFinder::kEveryChannel, "Game.ptr.130", 130, 4},
        {BuildFinder::kChannelPlain | BuildFinder::kChannelBeta, "Game.beta.120", 120, 2},
        {BuildFinder::kChannelBeta | BuildFinder::kChannelPtr, "Game.ptr.130", 130, 4},
    };
    for (const auto& c : cases) {
        BuildFinder finder(c.mask);
        finder.Search(scratch.Path("Game.app").c_str());
        ASSERT_TRUE(finder.Found()) << c.mask;
        EXPECT_EQ(finder.GetPath(), scratch.Path(std::string(c.folder) + "/Game.app")) << c.mask;
        EXPECT_EQ(finder.GetBuild(), c.build) << c.mask;
        EXPECT_EQ(finder.GetChannel(), c.channel) << c.mask;
    }
}

TEST(BuildFinderTest, NamesThatAreAndAreNotBuildFolders) {
    const struct {
        std::vector<std::string> folders;
        int32_t mask;
        const char* found;  // "" for none
        int32_t build;
    } cases[] = {
        // Only a beta build and mask 0: the plain pass finds nothing, the second pass every channel.
        {{"Game.beta.120"}, 0, "Game.beta.120", 120},
        {{"Game.beta.120"}, BuildFinder::kChannelPlain, "", -1},
        // Another letter case matches.
        {{"GAME.150", "game.Beta.160"}, BuildFinder::kEveryChannel, "game.Beta.160", 160},
        {{"GAME.150"}, 0, "GAME.150", 150},
        // A channel word ending at its dot is build 0; no digits after a plain dot too.
        {{"Game.beta."}, BuildFinder::kChannelBeta, "Game.beta.", 0},
        {{"Game."}, BuildFinder::kChannelPlain, "Game.", 0},
        // Any word between counts as plain for the channel but still gives its number.
        {{"Game.weekly.90"}, BuildFinder::kChannelPlain, "Game.weekly.90", 90},
        {{"Game.a.b.5", "Game.5x"}, BuildFinder::kEveryChannel, "", -1},
    };
    for (const auto& c : cases) {
        Scratch scratch;
        for (const std::string& folder : c.folders) {
            MakeBuild(scratch, folder, "Game");
        }
        int32_t build = 0;
        EXPECT_EQ(Searched(scratch, "Game", c.mask, &build), c.found) << c.folders[0];
        EXPECT_EQ(build, c.build) << c.folders[0];
    }
}

// The base name goes into the pattern as written: brackets, pluses and dots are no operators.
TEST(BuildFinderTest, BaseNamesWithPatternCharacters) {
    const struct {
        const char* base;
        const char* folder;
    } cases[] = {
        {"Game (Test)", "Game (Test).5"},
        {"Game (Test)", "game (test).beta.6"},
        {"C++ Game", "C++ Game.4"},
        {"Ga.me", "Ga.me.3"},
        {"What? [Really]", "What? [Really].ptr.9"},
        {"$1 ^Game|x{2}", "$1 ^Game|x{2}.2"},
    };
    for (const auto& c : cases) {
        Scratch scratch;
        MakeBuild(scratch, c.folder, c.base);
        EXPECT_EQ(Searched(scratch, c.base, BuildFinder::kEveryChannel), c.folder) << c.base;
    }
    // Read as a pattern, "Ga.me" would also take other names; as written it takes only its own.
    Scratch scratch;
    MakeBuild(scratch, "GaXme.8", "Ga.me");
    EXPECT_EQ(Searched(scratch, "Ga.me", BuildFinder::kEveryChannel), "");
}

TEST(BuildFinderTest, NothingToSearch) {
    Scratch scratch;
    EXPECT_EQ(Searched(scratch, "Game", 0), "");
    BuildFinder missing(0);
    missing.Search(scratch.Path("missing/Game.app").c_str());
    EXPECT_FALSE(missing.Found());
    EXPECT_EQ(missing.GetPath(), "");
    BuildFinder bare(0);
    bare.Search("Game.app");
    EXPECT_FALSE(bare.Found());
}

TEST(LocalBuildInfoTest, RefreshReadsTheBinaryOrTheNewestBuild) {
    Scratch scratch;
    MakeBuild(scratch, "Game.100", "Game", "1.0.0.100");
    MakeBuild(scratch, "Game.beta.120", "Game", "1.1.0.120");
    Version::Testing::MakeBundle(scratch, "Game.app", XmlPlist(PlistKey("ZentrovaFileVersion", "0.9.0.90")));

    LocalBuildInfo info;
    info.path = scratch.Path("Game.app");
    EXPECT_FALSE(info.IsValid());
    ASSERT_TRUE(info.Refresh(false, false, 0));
    EXPECT_EQ(info.version.ToString(), "0.9.0.90");
    ASSERT_TRUE(info.Refresh(true, true, 0));
    EXPECT_EQ(info.version.ToString(), "1.0.0.100");
    ASSERT_TRUE(info.Refresh(true, true, BuildFinder::kEveryChannel));
    EXPECT_EQ(info.version.ToString(), "1.1.0.120");

    // Without force a valid version is kept and nothing is read.
    std::filesystem::remove_all(scratch.Path("Game.beta.120"));
    EXPECT_TRUE(info.Refresh(false, true, BuildFinder::kEveryChannel));
    EXPECT_EQ(info.version.ToString(), "1.1.0.120");
    EXPECT_FALSE(info.Refresh(true, true, BuildFinder::kChannelBeta));
    EXPECT_EQ(info.version, Version::VersionNumber::Unset);
    EXPECT_EQ(info.GetVersion(false).ToString(), "0.9.0.90");

    std::filesystem::remove_all(scratch.Path("Game.app"));
    EXPECT_EQ(info.GetVersion(false).ToString(), "0.9.0.90");
    EXPECT_EQ(info.GetVersion(true), Version::VersionNumber::Unset);
    EXPECT_FALSE(info.Refresh(true, false, 0));
}

}  // namespace
}  // namespace Duvaz

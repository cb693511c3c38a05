#include "Duvaz/AgentInstaller/Source/Products/AshvaleBoxLevels.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Products/AshvaleProductTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace AshvaleRealms;
using namespace AshvaleTesting;

class AshvaleBoxLevelsTest : public AshvaleInstallTest {};

// The five data tests of a folder, in the order 1, 2, 3, 4, alternate.
std::vector<bool> DataTests(const std::string& folder) {
    return {HasExpansion1Data(folder), HasExpansion2Data(folder), HasExpansion3Data(folder),
            HasExpansion4Data(folder), HasAlternateData(folder)};
}

TEST_F(AshvaleBoxLevelsTest, EachDataArchiveNameCountsForItsLevelAlone) {
    struct Case {
        const char* file;
        std::vector<bool> found;
    };
    const Case cases[] = {
        {"Data/expansion.KVR", {true, false, false, false, false}},
        {"Data/expansion1.KVR", {true, false, false, false, false}},  // the second name alone
        {"Data/frostspire.KVR", {false, true, false, false, false}},
        {"Data/expansion2.KVR", {false, true, false, false, false}},
        {"Data/expansion3.KVR", {false, false, true, false, false}},
        {"Data/expansion4.KVR", {false, false, false, true, false}},
        {"Data/alternate.KVR", {false, false, false, false, true}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string game = "g" + std::to_string(n++);
        Put(game + "/" + c.file);
        EXPECT_EQ(DataTests(Folder(game)), c.found) << c.file;
        // Without a trailing separator the level tests add one.
        const std::vector<bool> bare = DataTests(Path(game));
        EXPECT_EQ(std::vector<bool>(bare.begin(), bare.begin() + 4),
                  std::vector<bool>(c.found.begin(), c.found.begin() + 4))
            << c.file;
    }
    // A folder of that name is no archive; an empty folder holds nothing.
    fs::create_directories(Path("dir/Data/expansion3.KVR"));
    EXPECT_FALSE(HasExpansion3Data(Folder("dir")));
    EXPECT_EQ(DataTests(""), std::vector<bool>(5, false));
}

TEST_F(AshvaleBoxLevelsTest, LocaleAndSpeechArchives) {
    using Test = bool (*)(const std::string&, const std::string&);
    struct Case {
        const char* file;
        Test test;
    };
    const Case cases[] = {
        {"locale-deDE.KVR", HasLocaleData},
        {"expansion-speech-deDE.KVR", HasExpansion1Speech},
        {"expansion1-speech-deDE.KVR", HasExpansion1Speech},
        {"frostspire-locale-deDE.KVR", HasExpansion2Speech},
        {"expansion2-speech-deDE.KVR", HasExpansion2Speech},
        {"expansion3-speech-deDE.KVR", HasExpansion3Speech},
        {"expansion4-speech-deDE.KVR", HasExpansion4Speech},
    };
    const Test all[] = {HasLocaleData, HasExpansion1Speech, HasExpansion2Speech, HasExpansion3Speech,
                        HasExpansion4Speech};
    int n = 0;
    for (const Case& c : cases) {
        const std::string game = "l" + std::to_string(n++);
        Put(game + "/Data/deDE/" + c.file);
        for (Test test : all) {
            EXPECT_EQ(test("deDE", Folder(game)), test == c.test) << c.file;
            EXPECT_FALSE(test("frFR", Folder(game))) << c.file;
            EXPECT_FALSE(test("", Folder(game))) << c.file;
        }
    }
    // An empty folder looks nowhere, not even in the working folder.
    Put("cwd/Data/deDE/locale-deDE.KVR");
    ScopedWorkingFolder inside(Path("cwd"));
    EXPECT_FALSE(HasLocaleData("deDE", ""));
}

TEST_F(AshvaleBoxLevelsTest, FilmsAtTheirWidths) {
    const std::string game = Folder("game");
    const auto put = [this](CinematicSet set) {
        for (const std::string& name : CinematicFileNames(set)) {
            Put("game/Data/enUS/Interface/Cinematics/" + name);
        }
    };
    const auto drop = [this](const std::string& name) {
        ASSERT_TRUE(fs::remove(Path("game/Data/enUS/Interface/Cinematics/" + name))) << name;
    };
    EXPECT_EQ(CinematicFileNames(CinematicSet::kClassic).size(), 4u);
    EXPECT_EQ(CinematicFileNames(CinematicSet::kExpansion1).size(), 2u);
    EXPECT_EQ(CinematicFileNames(CinematicSet::kExpansion2).size(), 6u);
    EXPECT_EQ(CinematicFileNames(CinematicSet::kPatchedExpansion2).size(), 2u);
    EXPECT_EQ(CinematicFileNames(CinematicSet::kExpansion3).size(), 12u);

    for (CinematicSet set : {CinematicSet::kClassic, CinematicSet::kExpansion1, CinematicSet::kExpansion2,
                             CinematicSet::kPatchedExpansion2, CinematicSet::kExpansion3}) {
        put(set);
    }
    using Test = bool (*)(const std::string&, const std::string&);
    const Test every[] = {HasLowResClassicMovies,     HasHighResClassicMovies,    HasClassicMovies,
                          HasLowResExpansion1Movies,  HasHighResExpansion1Movies, HasExpansion1Movies,
                          HasLowResExpansion2Movies,  HasHighResExpansion2Movies, HasWideExpansion2Movies,
                          HasExpansion2MoviesAt1024,  HasExpansion2MoviesAt1280,  HasExpansion2Movies,
                          HasPatchedExpansion2Movies, HasExpansion3Movies};
    for (Test test : every) {
        EXPECT_TRUE(test("enUS", game));
        EXPECT_FALSE(test("deDE", game));
        EXPECT_FALSE(test("enUS", ""));
    }

    // The second expansion at 800 and 1280 without 1024 still counts.
    for (const std::string& name : CinematicFileNames(CinematicSet::kExpansion2)) {
        if (name.find("_1024.avi") != std::string::npos) {
            drop(name);
        }
    }
    EXPECT_TRUE(HasExpansion2Movies("enUS", game));
    EXPECT_TRUE(HasExpansion2MoviesAt1280("enUS", game));
    EXPECT_FALSE(HasExpansion2MoviesAt1024("enUS", game));
    EXPECT_FALSE(HasHighResExpansion2Movies("enUS", game));
    EXPECT_TRUE(HasLowResExpansion2Movies("enUS", game));

    // One base film at 1024 missing: the low-resolution set alone.
    drop(CinematicFileNames(CinematicSet::kClassic).back());
    EXPECT_TRUE(HasLowResClassicMovies("enUS", game));
    EXPECT_FALSE(HasHighResClassicMovies("enUS", game));
    EXPECT_FALSE(HasClassicMovies("enUS", game));

    // The third expansion needs its last sound file too.
    drop(CinematicFileNames(CinematicSet::kExpansion3).back());
    EXPECT_FALSE(HasExpansion3Movies("enUS", game));
    EXPECT_TRUE(HasPatchedExpansion2Movies("enUS", game));
    EXPECT_TRUE(HasExpansion1Movies("enUS", game));
}

TEST_F(AshvaleBoxLevelsTest, BoxLevelsOfTheEarlierInstall) {
    Put("game/Data/expansion1.KVR");
    Put("game/Data/expansion3.KVR");
    Put("elsewhere/Data/expansion2.KVR");
    Put("elsewhere/Data/expansion4.KVR");
    struct Case {
        const char* code;
        bool known;  // "OriginalInstallPath" names "game"
        bool installed;
    };
    const Case cases[] = {
        {"ROA", true, true},  {"ROT", true, true},  {"ROT", false, false}, {"XPA", true, true},
        {"XPB", true, true},  {"XPB", false, false}, {"XPC", true, false}, {"XPD", true, true},
        {"XPE", true, false}, {"XPF", true, false},  {"xpa", true, false}, {"", true, false},
    };
    for (const Case& c : cases) {
        Symbols::Instance().Clear();
        if (c.known) {
            KnowEarlierInstall("game");
        }
        EXPECT_EQ(IsBoxLevelInstalled(c.code), c.installed) << c.code << " known " << c.known;
    }
    // The folder is the symbol's, with a separator added.
    Symbols::Instance().SetBaseValue("OriginalInstallPath", Path("elsewhere"));
    EXPECT_TRUE(IsBoxLevelInstalled("XPC"));
    EXPECT_TRUE(IsBoxLevelInstalled("XPE"));
    EXPECT_FALSE(IsBoxLevelInstalled("XPA"));
}

TEST_F(AshvaleBoxLevelsTest, DatasetTags) {
    struct Case {
        std::vector<std::string> conditions;
        std::vector<std::string> tags;
        bool applies;
    };
    const Case cases[] = {
        {{"Install-Expansion2", "Install-deDE"}, {"Expansion2", "deDE"}, true},
        {{"Install-Expansion2"}, {"Expansion2", "deDE"}, false},
        {{"Install-deDE"}, {"Expansion2", "deDE"}, false},
        {{"Install-Expansion1", "Install-Expansion2"}, {"Expansion1", "Expansion2"}, false},
        {{"Install-Expansion1"}, {"Expansion1", "Expansion1"}, true},
        {{}, {"common"}, true},
        {{"Install-Classic"}, {"Classic", "common"}, true},
        {{}, {"Classic", "common"}, false},
        {{"Install-Expansion3"}, {"None", "Expansion3"}, true},
        {{"Install-Expansion3"}, {"Expansion3", "None"}, false},
        {{}, {"None"}, true},
        {{}, {"AllBoxLevels"}, false},
        {{"Install-AllBoxLevels"}, {"AllBoxLevels"}, true},
        {{}, {"MacOS"}, false},
        {{"MacOS"}, {"MacOS"}, true},
        {{"MacOS", "Install-enGB"}, {"MacOS", "enGB", "Streaming"}, false},
        {{"Install-enGB", "Install-frFR"}, {"enGB", "frFR"}, false},
        {{"Install-frFR"}, {"common", "frFR"}, false},  // "common" is a locale of its own
        {{"Install-frFR"}, {"frFR"}, true},
    };
    for (const Case& c : cases) {
        Conditions::ClearAll();
        for (const std::string& name : c.conditions) {
            Conditions::SetCondition(name.c_str(), true);
        }
        std::string tags;
        for (const std::string& tag : c.tags) {
            tags += tag + " ";
        }
        EXPECT_EQ(MatchDatasetTags(c.tags), c.applies) << tags;
    }
}

}  // namespace

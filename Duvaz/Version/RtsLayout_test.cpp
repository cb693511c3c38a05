/*
 * Checks the build folder search, the blueprints made from it, the versions read through them and
 * the registry key override. The tests run against a scratch install folder that the fixture
 * enters in the machine store under the default key. Each test creates the folders and files it
 * needs first and only then asks for the catalog, because the build folders are looked up while
 * the blueprints are built. The registry path and the catalog instance outlive a test, so the
 * fixture resets them around each one.
 */
#include "Duvaz/Version/RtsLayout.h"

#include <gtest/gtest.h>

#include "Duvaz/Version/VersionTestSupport.h"

namespace Version {
namespace {

using Testing::ComponentXml;
using Testing::Describe;

constexpr char kKey[] = "Galvorn II Retail";

class RtsTest : public ::testing::Test {
protected:
    // The registry path is reset before the install path is stored, so that the code under test
    // looks under the default key, the one written here.
    void SetUp() override {
        Testing::ResetRtsRegistryPath();
        install_ = scratch_.Folder("Galvorn");
        Testing::SetInstallPath(kKey, install_, Testing::kMachineStore);
    }
    void TearDown() override {
        Testing::ClearInstallPath(kKey, Testing::kMachineStore);
        // Just one test stores this second key, but it is cleared after each, so the key does not
        // linger if that test stops early at a failed assertion.
        Testing::ClearInstallPath("Galvorn II Retail\\Suffix", Testing::kMachineStore);
        Testing::ResetRtsRegistryPath();
        // Without this the next test could get a catalog whose blueprints name the build folders
        // of this one.
        ComponentBlueprints::DestroyInstance();
    }
    void Build(const std::string& relative) const { scratch_.Folder("Galvorn/" + relative); }
    void File(const std::string& relative, const std::string& bytes = "x") const {
        scratch_.Write("Galvorn/" + relative, bytes);
    }
    // Gives each locator as "<kind>:<relative path>", in search order, so that one comparison
    // checks kinds, paths and order together.
    static std::vector<std::string> LocatorPaths(const ComponentBlueprint& blueprint) {
        std::vector<std::string> paths;
        for (const auto& locator : blueprint.Locators()) {
            // The cast is unchecked. It holds because the blueprints examined here are made of
            // registry path locators; another locator type in the list would make it undefined.
            const auto& registry = static_cast<const RegistryPathLocator&>(*locator);
            paths.push_back(std::to_string(locator->Kind()) + ":" + registry.RelativePath());
        }
        return paths;
    }
    // Returns the first match, or null if there is none. The pointer refers into the vector passed
    // in, so that vector must stay alive and unchanged while it is used.
    static const ComponentBlueprint* Find(const std::vector<ComponentBlueprint>& blueprints, const char* program,
                                          const char* component) {
        for (const ComponentBlueprint& b : blueprints) {
            if (b.Program().ToString() == program && b.Component().ToString() == component) {
                return &b;
            }
        }
        return nullptr;
    }

    Testing::Scratch scratch_;
    std::string install_;
};

TEST_F(RtsTest, TheNewestQualifyingBuildFolder) {
    const auto always = [](const std::string&) { return true; };
    // Starts with some text to show that a failed search empties the result instead of leaving it
    // as it was.
    std::string found = "stale";
    EXPECT_FALSE(FindRtsBaseFolder(kProductRtsGame, &found, always));
    EXPECT_EQ(found, "");

    // Letter case does not matter, a file is no build folder, a name with more after the digits
    // does not match, and "Base" alone is build 0.
    Build("Versions/base12");
    File("Versions/Base13");
    Build("Versions/Base12x");
    Build("Versions/Base");
    // Two folders qualify, base12 as 12 and Base as 0. The expected name has a capital B because
    // it is rebuilt from the number, not copied from the disk.
    ASSERT_TRUE(FindRtsBaseFolder(kProductRtsGame, &found, always));
    EXPECT_EQ(found, "Versions/Base12");

    // Only the folders the test accepts count, each given with its full path.
    Build("Versions/Base10");
    // Base9 next to Base10 tells numeric order from text order, in which "Base9" would come last.
    // Neither holds the highest number: base12 is higher but has no patch archive.
    Build("Versions/Base9");
    File("Versions/Base10/patch.GV2Archive");
    File("Versions/Base9/patch.GV2Archive");
    ASSERT_TRUE(FindRtsBaseFolder(kProductRtsGame, &found, &HasRtsPatchArchive));
    EXPECT_EQ(found, "Versions/Base10");
    std::vector<std::string> asked;
    // A predicate that refuses everything records which folders it is asked about. It is called
    // for each matching folder, not just until the newest is found, and the refusals leave the
    // result empty.
    FindRtsBaseFolder(kProductRtsGame, &found, [&](const std::string& folder) {
        asked.push_back(folder);
        return false;
    });
    EXPECT_EQ(asked.size(), 4u);  // base12, Base, Base10 and Base9
    for (const std::string& folder : asked) {
        // Searching backwards from position 0 can only match at the start, so this tests for the
        // prefix, which shows that the predicate gets full paths.
        EXPECT_EQ(folder.rfind(install_ + "/Versions/", 0), 0u) << folder;
    }
    EXPECT_EQ(found, "");

    // Index 3 searches the test builds first: a qualifying one wins over a higher normal build.
    Build("Versions/Base20");
    Build("Test/Versions/Base5");
    ASSERT_TRUE(FindRtsBaseFolder(kProductRtsGameWithTests, &found, always));
    EXPECT_EQ(found, "Test/Versions/Base5");
    ASSERT_TRUE(FindRtsBaseFolder(kProductRtsGame, &found, always));
    EXPECT_EQ(found, "Versions/Base20");
    EXPECT_EQ(GetRtsVersionFolders(kProductRtsGameWithTests), std::vector<std::string>({"Test/Versions", "Versions"}));
    EXPECT_EQ(GetRtsLocaleCodes().size(), 14u);
}

TEST_F(RtsTest, BlueprintsFollowTheBuildFolders) {
    // Nothing installed beyond the install folder: no application blueprints.
    ComponentBlueprints list;
    BuildRtsGameBlueprints(kProductRtsGame, &list);
    // Two programs with one data and fourteen locale blueprints each make 30; the service archive,
    // the service bundle and the tools make 33.
    EXPECT_EQ(list.list.size(), 33u);

    // The three builds are set up so that each search ends elsewhere: Base12 has just the deDE
    // patch, Base10 is the newest with the general patch, and Base9 alone has the application.
    Build("Versions/Base10");
    Build("Versions/Base12");
    Build("Versions/Base9");
    File("Versions/Base10/patch.GV2Archive");
    File("Versions/Base9/patch.GV2Archive");
    File("Versions/Base12/patch-deDE.GV2Archive");
    Build("Versions/Base9/GV2.app");
    // Asked for only after the folders exist, since the blueprints fix their build folders when
    // they are built.
    ComponentCatalog* catalog = ComponentBlueprints::Instance(kProductRtsGame);
    const std::vector<ComponentBlueprint> blueprints = catalog->CopyBlueprints();
    // The 33 from before and one application blueprint for each of the two programs.
    EXPECT_EQ(blueprints.size(), 35u);
    EXPECT_EQ(catalog->GetProgramText(), "GL2");
    EXPECT_EQ(blueprints[0].Program().ToString() + blueprints[0].Component().ToString(), "GL21Plr");
    EXPECT_EQ(blueprints[1].Component().ToString(), "Mac");
    EXPECT_EQ(blueprints[2].Component().ToString(), "enUS");
    // GL2 fills indexes 0 to 15 (data, application, fourteen locales) and GL2B 16 to 31, so the
    // shared blueprints begin at 32.
    EXPECT_EQ(blueprints[16].Program().ToString() + blueprints[16].Component().ToString(), "GL2B1Plr");
    EXPECT_EQ(blueprints[32].Program().ToString() + blueprints[32].Component().ToString(), "Vtorbase");

    // The patch locators name Base10, although Base12 is newer, and stand before the unpatched
    // files of the same campaigns.
    EXPECT_EQ(LocatorPaths(*Find(blueprints, "GL2", "1Plr")),
              std::vector<std::string>({
                  "6:Versions/Base10/patch.GV2Archive#Campaigns/Quill.GV2Campaign/Base.GV2Data",
                  "6:Versions/Base10/patch.GV2Archive#Campaigns/Brindle.GV2Campaign/Base.GV2Data",
                  "6:Versions/Base10/patch.GV2Archive#Campaigns/Tessel.GV2Campaign/Base.GV2Data",
                  "6:Versions/Base10/patch.GV2Archive#Campaigns/Core.GV2Campaign/Base.GV2Data",
                  "6:Campaigns/Quill.GV2Campaign/Base.GV2Data",
                  "6:Campaigns/Brindle.GV2Campaign/Base.GV2Data",
                  "6:Campaigns/Tessel.GV2Campaign/Base.GV2Data",
                  "6:Campaigns/Core.GV2Campaign/Base.GV2Data",
              }));
    EXPECT_EQ(LocatorPaths(*Find(blueprints, "GL2B", "Mac")), std::vector<std::string>({"4:Versions/Base9/GV2.app"}));
    EXPECT_EQ(LocatorPaths(*Find(blueprints, "GL2", "deDE")),
              std::vector<std::string>({"6:Versions/Base12/patch-deDE.GV2Archive#Mods/Core.GV2Mod/deDE.GV2Data",
                                        "6:Mods/Core.GV2Mod/deDE.GV2Data"}));
    // No build has a frFR patch, so only the unpatched mod data is left; the blueprint itself is
    // still there.
    EXPECT_EQ(LocatorPaths(*Find(blueprints, "GL2", "frFR")), std::vector<std::string>({"6:Mods/Core.GV2Mod/frFR.GV2Data"}));
    EXPECT_EQ(LocatorPaths(*Find(blueprints, "Vtor", "base")),
              std::vector<std::string>({"6:Vantora/Vantora-patch.KVR", "6:Vantora/Vantora.KVR"}));
    EXPECT_EQ(LocatorPaths(*Find(blueprints, "Vtor", "Mac")),
              std::vector<std::string>({"8:Support/Vantora.bundle", "9:Support/Vantora.bundle"}));
    EXPECT_EQ(LocatorPaths(*Find(blueprints, "Tool", "Mac")),
              std::vector<std::string>({"6:Support/tools.KVR", "4:Galvorn II.app"}));
    const auto& locator = static_cast<const RegistryPathLocator&>(*Find(blueprints, "Tool", "Mac")->Locators()[0]);
    EXPECT_EQ(locator.Primary().root, 2u);
    EXPECT_EQ(locator.FallbackRoot(), RegistryPathLocator::kNoFallback);

    // The test folders come first for index 3.
    ComponentBlueprints withTests;
    BuildRtsGameBlueprints(kProductRtsGameWithTests, &withTests);
    std::vector<ComponentBlueprint> copies;
    // The list holds pointers while Find takes a vector of blueprints, so they are copied out
    // first.
    for (const auto& b : withTests.list) {
        copies.push_back(*b);
    }
    // Three locators instead of the two for the normal index: the test patch is put in front and
    // the others keep their order.
    EXPECT_EQ(LocatorPaths(*Find(copies, "Vtor", "base")),
              std::vector<std::string>({"6:Test/Vantora/Vantora-patch.KVR", "6:Vantora/Vantora-patch.KVR",
                                        "6:Vantora/Vantora.KVR"}));
    EXPECT_EQ(LocatorPaths(*Find(copies, "Vtor", "Mac")),
              std::vector<std::string>({"8:Test/Support/Vantora.bundle", "9:Test/Support/Vantora.bundle",
                                        "8:Support/Vantora.bundle", "9:Support/Vantora.bundle"}));
}

// A document that names its program GV2 serves the GL2 blueprints; GL2B asks for GL2B documents only.
TEST_F(RtsTest, VersionsReadThroughTheBuildFolders) {
    Testing::FakeArchives archives;
    Build("Versions/Base3/GV2.app");
    // One document carries the records of both programs, so the GL2 and GL2B application
    // blueprints read the same file and each picks its own version.
    File("Versions/Base3/GV2.app/Contents/Resources/ZentrovaComponent.xml",
         ComponentXml({{"GV2", "Mac", "2.1.0.300"}, {"GL2B", "Mac", "2.1.0.301"}}));
    const std::string patch = scratch_.Write("Galvorn/Versions/Base3/patch.GV2Archive", "archive");
    archives.Add(patch, "Campaigns/Core.GV2Campaign/Base.GV2Data/ZentrovaComponent.xml",
                 ComponentXml({{"GV2", "1Plr", "300"}}));
    // Written as a plain executable file where a bundle folder could stand, so the version has to
    // come from the second locator of this path, the one that reads the executable's section.
    File("Support/Vantora.bundle", Testing::ComponentExecutable(true, false, ComponentXml({{"Vtor", "Mac", "8"}})));

    ComponentCatalog* catalog = ComponentBlueprints::Instance(kProductRtsGame);
    ComponentRecords all;
    ASSERT_TRUE(catalog->GetAllVersions(&all));
    // Only four components have a version to read here. Blueprints whose sources are absent, such
    // as the locales, add no record and do not make the call fail.
    EXPECT_EQ(Describe(all), std::vector<std::string>({"GL2/1Plr=300", "GL2/Mac=2.1.0.300", "GL2B/Mac=2.1.0.301",
                                                       "Vtor/Mac=8"}));
    // The location names the source that gave the version, here the member inside the patch
    // archive, and not the unpatched campaign file.
    EXPECT_EQ(all[0].location, install_ + "/Versions/Base3/patch.GV2Archive#Campaigns/Core.GV2Campaign/Base.GV2Data");
    EXPECT_EQ(all[3].location, install_ + "/Support/Vantora.bundle");

    std::string located;
    // Nothing was written at this path, so the answer rests on the install folder alone.
    ASSERT_TRUE(LocateRtsCoreModArchive(&located));
    EXPECT_EQ(located, install_ + "/Mods/Core.GV2Mod/Base.GV2Data");
}

TEST_F(RtsTest, TheRegistryKeyOverride) {
    EXPECT_EQ(GetRtsRegistryPath().key, kKey) << "no override: the default key";
    const std::string other = scratch_.Folder("Other");
    Testing::SetInstallPath("Galvorn II Retail\\Suffix", other, Testing::kMachineStore);
    // Setting the suffix changes nothing by itself; the GetRtsRegistryPath call that follows puts
    // the new key in place, while the root and the value name stay the same.
    SetRtsRegistryKeySuffix("Suffix");
    const RegistryPath path = GetRtsRegistryPath();
    EXPECT_EQ(path.key, "Galvorn II Retail\\Suffix");
    EXPECT_EQ(path.root, 2u);
    EXPECT_EQ(path.valueName, "InstallPath");
    std::string located;
    ASSERT_TRUE(LocateRtsCoreModArchive(&located));
    // The second key points at another folder, which proves that the locator follows the replaced
    // key and not the default one.
    EXPECT_EQ(located, other + "/Mods/Core.GV2Mod/Base.GV2Data");

    // Once replaced, a later suffix changes nothing.
    SetRtsRegistryKeySuffix("Later");
    EXPECT_EQ(GetRtsRegistryPath().key, "Galvorn II Retail\\Suffix");

    // The override holds at most 79 characters.
    Testing::ResetRtsRegistryPath();
    // The default key, the backslash and 100 characters make 118, which are cut to 79.
    SetRtsRegistryKeySuffix(std::string(100, 'x').c_str());
    EXPECT_EQ(GetRtsRegistryPath().key.size(), 79u);
}

}  // namespace
}  // namespace Version

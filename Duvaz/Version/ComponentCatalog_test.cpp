/*
 * Tests version lookup from the single locator up to the process-wide catalog. The tests lay out
 * installs in a scratch folder, point registry install paths of the user or machine store at them
 * and compare what Locate, Read and the catalog's queries answer. Install paths and the catalog
 * outlive a test, so TearDown clears both. Within a test, DestroyInstance has to come before
 * Instance is asked for another product, because an existing catalog ignores the index.
 */
#include "Duvaz/Version/ComponentCatalog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "Duvaz/Version/VersionTestSupport.h"
#include "System/File/Path.h"

namespace Version {
namespace {

using Testing::ClearInstallPath;
using Testing::ComponentXml;
using Testing::Describe;
using Testing::kMachineStore;
using Testing::kUserStore;
using Testing::SetInstallPath;

FourCharCode Code(const char* text) { return FourCharCode::FromString(text); }

// Counts its locates, so a test can tell whether the disk was asked.
class CountingLocator : public AbsolutePathLocator {
public:
    CountingLocator(std::string path, SourceKind kind) : AbsolutePathLocator(std::move(path), kind) {}
    bool Locate(std::string* out) const override {
        // Counted in a static because the catalog asks a clone and not the locator the test made;
        // a count kept in each object would be out of the test's reach. Being static, it can also
        // change inside this const method.
        ++locates;
        return AbsolutePathLocator::Locate(out);
    }
    // Without this override a copy would be a plain AbsolutePathLocator and would no longer count.
    std::unique_ptr<ComponentLocator> Clone() const override { return std::make_unique<CountingLocator>(*this); }
    static inline std::atomic<int> locates{0};
};

class LocatorTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Covers the keys the tests set and those the online, third and desktop builders read. A
        // key left behind would make a later test find an install it didn't set up, so a test with
        // a new key must add it here.
        for (const char* key : {"Locator Test", "Locator Test\\Sub", "Ashvale Realms", "Morvane III", "Cinderwing"}) {
            ClearInstallPath(key, kUserStore);
            ClearInstallPath(key, kMachineStore);
        }
        // The next test may ask for another product, and Instance would hand it this catalog.
        ComponentBlueprints::DestroyInstance();
    }
    Testing::Scratch scratch_;
};

TEST_F(LocatorTest, RegistryPathsWithAndWithoutTheirFallback) {
    const std::string user = scratch_.Folder("user");
    const std::string machine = scratch_.Folder("machine");
    const RegistryPath path(1, "Locator Test", "InstallPath");
    const RegistryPathLocator withFallback(path, 2, "Game.app", kSourceApplicationBundle);
    const RegistryPathLocator withoutFallback(path, "Game.app", kSourceApplicationBundle);
    // Filled beforehand to show that a failed Locate empties the string instead of leaving it.
    std::string located = "stale";

    EXPECT_FALSE(withFallback.Locate(&located));
    EXPECT_EQ(located, "");

    // Installed for the machine only: the second attempt finds it.
    SetInstallPath("Locator Test", machine, kMachineStore);
    ASSERT_TRUE(withFallback.Locate(&located));
    EXPECT_EQ(located, machine + "/Game.app");
    // Without a fallback root just the user's store is read, and the path is in the machine's.
    EXPECT_FALSE(withoutFallback.Locate(&located));

    // In both stores the current user's path wins.
    SetInstallPath("Locator Test", user, kUserStore);
    // The machine's path is still set, so this checks the order of the two attempts and not just
    // the fallback.
    ASSERT_TRUE(withFallback.Locate(&located));
    EXPECT_EQ(located, user + "/Game.app");

    // Root 3 passes the validity test but reads nothing.
    const RegistryPath three(3, "Locator Test", "InstallPath");
    EXPECT_TRUE(three.IsValid());
    EXPECT_FALSE(RegistryPathLocator(three, "Game.app", kSourceApplicationBundle).Locate(&located));
    EXPECT_FALSE(RegistryPath(5, "Locator Test", "InstallPath").IsValid());
    EXPECT_FALSE(RegistryPath(1, "", "InstallPath").IsValid());
    EXPECT_FALSE(RegistryPath(1, "Locator Test", "").IsValid());

    // A key given with '/' is kept and used with '\'.
    const RegistryPath slashed(1, "Locator Test/Sub", "InstallPath");
    // The constructor rewrites the separator, so the stored key matches the one set below with a
    // backslash.
    EXPECT_EQ(slashed.key, "Locator Test\\Sub");
    // The folder is named machine but is entered in the user store, the one that root 1 reads.
    SetInstallPath("Locator Test\\Sub", machine, kUserStore);
    std::string install;
    ASSERT_TRUE(slashed.ReadInstallPath(&install));
    EXPECT_EQ(install, machine);
    const auto clone = RegistryPathLocator(slashed, 2, "x", 6).Clone();
    EXPECT_EQ(static_cast<const RegistryPathLocator&>(*clone).Primary().key, "Locator Test\\Sub");
    EXPECT_EQ(clone->Kind(), 6u);
}

TEST_F(LocatorTest, AbsoluteAndProcessLocators) {
    std::string located = "stale";
    // An absolute locator hands out its path without looking at the disk, so even an empty one
    // locates; the failure comes at Read.
    EXPECT_TRUE(AbsolutePathLocator("", kSourceApplicationBundle).Locate(&located));
    EXPECT_EQ(located, "");
    ComponentRecords records;
    EXPECT_FALSE(AbsolutePathLocator("", kSourceApplicationBundle).Read(&records));

    // The process locator starts from the folder that holds the running program's bundle (for a
    // test program, the folder above the one it is in).
    char appFolder[1024];
    ASSERT_TRUE(Zentrova::File::GetAppDirectory(appFolder, sizeof(appFolder)));
    Testing::Scratch beside(appFolder);
    // The scratch folder is made inside the app folder, so its last name followed by /Tool.app is
    // a path relative to the folder the process locator starts from.
    const std::string name = Zentrova::File::GetFileName(beside.Root().c_str());
    beside.Write("Tool.app/Contents/Resources/ZentrovaComponent.xml", ComponentXml({{"Tool", "Mac", "3.1"}}));
    const ProcessPathLocator process(name + "/Tool.app", kSourceApplicationBundle);
    ASSERT_TRUE(process.Locate(&located));
    EXPECT_EQ(located, beside.Path("Tool.app"));
    ASSERT_TRUE(process.Read(&records));
    EXPECT_EQ(Describe(records), std::vector<std::string>({"Tool/Mac=3.1"}));
    EXPECT_EQ(records[0].location, beside.Path("Tool.app"));

    located = "stale";
    // Unlike the absolute and registry locators, this one checks that the path exists, and answers
    // false with an empty string when it doesn't.
    EXPECT_FALSE(ProcessPathLocator(name + "/Missing.app", kSourceApplicationBundle).Locate(&located));
    EXPECT_EQ(located, "");
    EXPECT_TRUE(process.Clone()->Locate(&located));
}

// Each readable kind finds its source in an install laid out in a temporary folder and anchored on
// the registry; the kinds without a reader find nothing.
TEST_F(LocatorTest, EverySourceKindThroughTheRegistry) {
    Testing::FakeArchives archives;
    const std::string install = scratch_.Folder("Install");
    SetInstallPath("Locator Test", install, kUserStore);
    const RegistryPath path(1, "Locator Test", "InstallPath");
    const std::string xml = ComponentXml({{"M3", "Game", "2.0"}});
    scratch_.Write("Install/Game.app/Contents/Resources/ZentrovaComponent.xml", xml);
    // Read by kSourceGameBuild, which takes the version from the last number, 123, and ignores the
    // component XML in the same bundle. The record's program is RoAT for 0.1.2 here and RoA for
    // 4.3.2 in the installed games test.
    scratch_.Write("Install/Game.app/Contents/Info.plist",
                   Testing::XmlPlist(Testing::PlistKey("ZentrovaFileVersion", "0.1.2.123")));
    scratch_.Write("Install/Frameworks/Service.bundle/Contents/Resources/ZentrovaComponent.xml", xml);
    const std::string archive = scratch_.Write("Install/Data/base.KVR", "archive");
    // The .KVR file on disk holds just a word; what is read from it comes from this entry, under
    // the inner folder that #Inside selects below.
    archives.Add(archive, "Inside/ZentrovaComponent.xml", xml);
    scratch_.Write("Install/Support/Service", Testing::ComponentExecutable(true, false, xml));

    const struct {
        const char* relative;
        SourceKind kind;
        const char* record;  // "" when the read fails
    } cases[] = {
        {"Game.app", kSourceApplicationBundle, "M3/Game=2.0"},
        {"Game.app", kSourceGameBuild, "RoAT/Game=123"},
        {"Data/base.KVR#Inside", kSourceArchive, "M3/Game=2.0"},
        {"Frameworks/Service.bundle", kSourceFrameworkBundle, "M3/Game=2.0"},
        {"Support/Service", kSourceMachOSection, "M3/Game=2.0"},
        {"Game.app", 2, ""},
        {"Game.app", 3, ""},
        {"Game.app", 7, ""},
        {"Game.app", 10, ""},
        {"Game.app", 0, ""},
        {"Game.app", 11, ""},
        {"Missing.app", kSourceApplicationBundle, ""},
    };
    for (const auto& c : cases) {
        const RegistryPathLocator locator(path, 2, c.relative, c.kind);
        std::string located;
        // True for Missing.app as well: a registry locator joins the install path and the relative
        // one without a look at the disk, so a missing file shows up at Read.
        EXPECT_TRUE(locator.Locate(&located)) << c.relative << " " << c.kind;
        ComponentRecords records(3);  // a read starts by emptying the list
        EXPECT_EQ(locator.Read(&records), *c.record != '\0') << c.relative << " " << c.kind;
        if (*c.record != '\0') {
            EXPECT_EQ(Describe(records), std::vector<std::string>({c.record}));
            // The location keeps the relative path as given, so the archive case ends in
            // Data/base.KVR#Inside.
            EXPECT_EQ(records[0].location, install + "/" + c.relative);
        } else {
            EXPECT_TRUE(records.empty()) << c.relative << " " << c.kind;
        }
    }
    // Usability depends on the kind and not on a path; the base class has no path and so locates
    // nothing.
    EXPECT_TRUE(ComponentLocator(4).IsUsable());
    EXPECT_FALSE(ComponentLocator(kSourceNone).IsUsable());
    std::string located;
    EXPECT_FALSE(ComponentLocator(4).Locate(&located));

    // A path read by kind without a locator: 5 and the kinds without a reader give nothing.
    const std::string game = install + "/Game.app";
    for (const SourceKind kind : {2u, 3u, 5u, 7u, 10u, 0u}) {
        // Two records beforehand show that a refused kind also empties the list.
        ComponentRecords records(2);
        EXPECT_FALSE(ReadComponentVersion(game.c_str(), kind, &records)) << kind;
        EXPECT_TRUE(records.empty()) << kind;
    }
    ComponentRecords records;
    EXPECT_TRUE(ReadComponentVersion(game.c_str(), kSourceApplicationBundle, &records));
    EXPECT_TRUE(ReadComponentVersion((install + "/Support/Service").c_str(), kSourceMachOSection, &records));
    EXPECT_TRUE(ReadComponentVersion((archive + "#Inside").c_str(), kSourceArchive, &records));
}

TEST_F(LocatorTest, BlueprintsAskTheirLocatorsInOrder) {
    const std::string first = scratch_.Path("First.app");
    const std::string second = scratch_.Path("Second.app");
    const std::string broken = scratch_.Path("Broken.app");
    // One file with records of two components serves both; the first locator that holds the
    // blueprint's record wins, a locator without it lets the search go on.
    scratch_.Write("First.app/Contents/Resources/ZentrovaComponent.xml",
                   ComponentXml({{"RoA", "Game", "1"}, {"RoA", "enUS", "10"}}));
    scratch_.Write("Second.app/Contents/Resources/ZentrovaComponent.xml",
                   ComponentXml({{"RoA", "Game", "2"}, {"RoA", "deDE", "20"}}));
    // A read that fails after a matching record is not looked at.
    scratch_.Write("Broken.app/Contents/Resources/ZentrovaComponent.xml",
                   ComponentXml({{"RoA", "deDE", "99"}}) + "<trailing");

    // The locators are asked in the order broken, first, second. deDE passes over broken, whose 99
    // is lost with the failed read, and over first, which has no deDE, and gets 20 from second;
    // frFR is found in none.
    const auto blueprint = [&](const char* component) {
        return ComponentBlueprint(Code("RoA"), Code(component),
                                  std::make_unique<AbsolutePathLocator>(broken, kSourceApplicationBundle),
                                  std::make_unique<AbsolutePathLocator>(first, kSourceApplicationBundle),
                                  std::unique_ptr<ComponentLocator>(),
                                  std::make_unique<AbsolutePathLocator>(second, kSourceApplicationBundle));
    };
    const struct {
        const char* component;
        const char* version;
    } cases[] = {{"Game", "1"}, {"enUS", "10"}, {"deDE", "20"}, {"frFR", nullptr}};
    for (const auto& c : cases) {
        const ComponentBlueprint b = blueprint(c.component);
        // Four locators go in and three stay, as the null one is left out.
        EXPECT_EQ(b.Locators().size(), 3u);
        std::unique_ptr<ComponentRecord> found = std::make_unique<ComponentRecord>();
        EXPECT_EQ(b.FindVersion(&found), c.version != nullptr) << c.component;
        if (c.version != nullptr) {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->version, c.version);
        } else {
            EXPECT_EQ(found, nullptr);
        }
    }

    // A locator of kind 1 is never taken; front and back, copies and assignment clone.
    ComponentBlueprint b(Code("RoA"), Code("Game"));
    EXPECT_TRUE(b.AddBack(std::make_unique<AbsolutePathLocator>(second, kSourceNone)));
    EXPECT_TRUE(b.AddFront(std::make_unique<AbsolutePathLocator>(second, kSourceNone)));
    // Both calls above answer true although they drop the locator, so the empty list is what
    // proves it.
    EXPECT_TRUE(b.Locators().empty());
    b.AddBack(std::make_unique<AbsolutePathLocator>(second, kSourceApplicationBundle));
    // Added last but placed in front, so first is asked before second and the version is 1, not 2.
    b.AddFront(std::make_unique<AbsolutePathLocator>(first, kSourceApplicationBundle));
    ComponentBlueprint copy(b);
    ComponentBlueprint assigned(Code("X"), Code("Y"));
    // Replaces the X and Y codes along with the locators; with the old codes the search below
    // would find no record.
    assigned.Assign(b);
    for (const ComponentBlueprint* each : {&b, &copy, &assigned}) {
        std::unique_ptr<ComponentRecord> found;
        ASSERT_TRUE(each->FindVersion(&found));
        EXPECT_EQ(found->version, "1");
        EXPECT_EQ(each->Locators().size(), 2u);
    }
    EXPECT_NE(copy.Locators().front().get(), b.Locators().front().get());
}

// The catalog is made once per process with the index of its first caller.
TEST_F(LocatorTest, TheCatalogOfEachProduct) {
    ComponentBlueprints::DestroyInstance();
    ComponentCatalog* third = ComponentBlueprints::Instance(kProductThirdGame);
    // The index is ignored while a catalog exists, so this caller gets the third game's.
    EXPECT_EQ(ComponentBlueprints::Instance(kProductOnlineGame), third);
    EXPECT_EQ(third->CopyBlueprints().size(), 3u);
    EXPECT_EQ(third->GetProgramText(), "M3");
    EXPECT_EQ(third->GetLastPostStatus(), 0);
    ComponentBlueprints::DestroyInstance();
    ComponentBlueprints::DestroyInstance();  // nothing left to destroy

    ComponentCatalog* online = ComponentBlueprints::Instance(kProductOnlineGame);
    const std::vector<ComponentBlueprint> blueprints = online->CopyBlueprints();
    ASSERT_EQ(blueprints.size(), 41u);
    EXPECT_EQ(online->GetProgramText(), "RoA");
    std::vector<std::string> names;
    for (const ComponentBlueprint& b : blueprints) {
        names.push_back(b.Program().ToString() + "/" + b.Component().ToString() + ":" +
                        std::to_string(b.Locators().size()));
    }
    // Each program takes 13 places, one game and 12 locales, so the programs start at 0, 13 and
    // 26, and the two single entries take 39 and 40. The number behind the colon is the count of
    // locators.
    EXPECT_EQ(names[0], "RoA/Game:2");
    EXPECT_EQ(names[1], "RoA/enUS:3");
    EXPECT_EQ(names[12], "RoA/zhTW:3");
    EXPECT_EQ(names[13], "RoAT/Game:2");
    EXPECT_EQ(names[26], "RoAB/Game:2");
    EXPECT_EQ(names[39], "Tool/Mac:3");
    EXPECT_EQ(names[40], "Vtor/Mac:1");
    // The middle one of three locators, the patch without -2. The cast relies on the builder
    // making registry locators and on copies keeping that type.
    const auto& enUS = static_cast<const RegistryPathLocator&>(*blueprints[1].Locators()[1]);
    EXPECT_EQ(enUS.RelativePath(), "Data/enUS/patch-enUS.KVR");
    EXPECT_EQ(enUS.Primary().key, "Ashvale Realms");
    EXPECT_EQ(enUS.Primary().root, 1u);
    EXPECT_EQ(enUS.FallbackRoot(), 2u);
    ComponentBlueprints::DestroyInstance();

    const struct {
        int32_t index;
        size_t blueprints;
        const char* program;
    } cases[] = {{kProductNone, 0, "None"},       {kProductDesktopApp, 1, "ORBX"},
                 {kProductCardGame, 0, "CDH"},    {kProductThirdGame, 3, "M3"},
                 {42, 0, ""}};
    for (const auto& c : cases) {
        ComponentCatalog* catalog = ComponentBlueprints::Instance(c.index);
        EXPECT_EQ(catalog->CopyBlueprints().size(), c.blueprints) << c.index;
        EXPECT_EQ(catalog->GetProgramText(), c.program);
        ComponentRecords all(2);
        EXPECT_FALSE(catalog->GetAllVersions(&all)) << "nothing is installed";
        EXPECT_TRUE(all.empty());
        // Needed in each pass, or the next index would get this catalog.
        ComponentBlueprints::DestroyInstance();
    }
}

// The online game installed for the machine only still locates through the fallback root, and the
// third game's versions come from its bundles.
TEST_F(LocatorTest, InstalledGamesFoundThroughTheCatalog) {
    Testing::FakeArchives archives;
    const std::string online = scratch_.Folder("Ashvale");
    SetInstallPath("Ashvale Realms", online, kMachineStore);
    // The bundle gets no component XML, so its first locator fails and the build read from the
    // same bundle gives 123.
    scratch_.Write("Ashvale/Ashvale Realms.app/Contents/Info.plist",
                   Testing::XmlPlist(Testing::PlistKey("ZentrovaFileVersion", "4.3.2.123")));
    // There is no patch-deDE-2.KVR, so the search falls to the second locator of the locale.
    const std::string patch = scratch_.Write("Ashvale/Data/deDE/patch-deDE.KVR", "archive");
    archives.Add(patch, "ZentrovaComponent.xml", ComponentXml({{"RoA", "deDE", "4.3.2.120"}}));
    // The last of the three places the Tool blueprint tries.
    scratch_.Write("Ashvale/Launcher.app/Contents/Resources/ZentrovaComponent.xml",
                   ComponentXml({{"Tool", "Mac", "2.5"}}));

    ComponentCatalog* catalog = ComponentBlueprints::Instance(kProductOnlineGame);
    ComponentRecords all;
    ASSERT_TRUE(catalog->GetAllVersions(&all));
    // Three of the 41 blueprints find something, and the results stand in builder order.
    EXPECT_EQ(Describe(all), std::vector<std::string>({"RoA/Game=123", "RoA/deDE=4.3.2.120", "Tool/Mac=2.5"}));
    EXPECT_EQ(all[0].location, online + "/Ashvale Realms.app");

    std::unique_ptr<ComponentRecord> record;
    EXPECT_TRUE(catalog->GetComponentVersion(Code("RoA"), Code("deDE"), &record));
    EXPECT_EQ(record->location, patch);
    EXPECT_FALSE(catalog->GetComponentVersion(Code("RoAT"), Code("Game"), &record));
    EXPECT_EQ(record, nullptr);
    EXPECT_FALSE(catalog->GetComponentVersion(Code("RoA"), Code("Game"), nullptr));
    EXPECT_TRUE(catalog->HasComponentVersion(Code("Tool"), Code("Mac")));
    EXPECT_FALSE(catalog->HasComponentVersion(Code("Vtor"), Code("Mac")));
    ComponentBlueprints::DestroyInstance();

    // Nothing cached: a version changed on disk is read at the next query.
    const std::string third = scratch_.Folder("Morvane");
    SetInstallPath("Morvane III", third, kUserStore);
    scratch_.Write("Morvane/Morvane III.app/Contents/Resources/ZentrovaComponent.xml",
                   ComponentXml({{"M3", "Game", "1.0"}, {"Vtor", "Mac", "not here"}}));
    catalog = ComponentBlueprints::Instance(kProductThirdGame);
    ASSERT_TRUE(catalog->GetComponentVersion(Code("M3"), Code("Game"), &record));
    EXPECT_EQ(record->version, "1.0");
    // Just the file changes; the catalog is neither rebuilt nor told about it.
    scratch_.Write("Morvane/Morvane III.app/Contents/Resources/ZentrovaComponent.xml",
                   ComponentXml({{"M3", "Game", "1.1"}}));
    ASSERT_TRUE(catalog->GetComponentVersion(Code("M3"), Code("Game"), &record));
    EXPECT_EQ(record->version, "1.1");
    // The one locator of the Vtor blueprint points at vantora.bundle inside the game's
    // Contents/MacOS, and nothing was written there.
    EXPECT_FALSE(catalog->HasComponentVersion(Code("Vtor"), Code("Mac"))) << "its own bundle is elsewhere";
}

TEST_F(LocatorTest, APairNoBlueprintNamesReadsNothing) {
    // This product has no builder, so the blueprint added below is the only one that can be asked.
    ComponentCatalog* catalog = ComponentBlueprints::Instance(kProductNone);
    ComponentBlueprint counted(Code("Test"), Code("Mac"),
                               std::make_unique<CountingLocator>(scratch_.Path("x.app"), kSourceApplicationBundle));
    EXPECT_TRUE(catalog->AddBlueprint(counted));
    // Set back because the counter is shared by all counting locators of the process.
    CountingLocator::locates = 0;
    std::unique_ptr<ComponentRecord> record;
    EXPECT_FALSE(catalog->GetComponentVersion(Code("Test"), Code("Win"), &record));
    // The component code differs, so FindVersion isn't called at all.
    EXPECT_EQ(CountingLocator::locates.load(), 0);
    EXPECT_FALSE(catalog->GetComponentVersion(Code("Test"), Code("Mac"), &record));
    EXPECT_EQ(CountingLocator::locates.load(), 1);
    // Asks the blueprint passed in, not the catalog's copy; both count into the same static.
    EXPECT_FALSE(catalog->FindVersionLocked(counted, &record));
    EXPECT_EQ(CountingLocator::locates.load(), 2);
    catalog->Build();
    EXPECT_TRUE(catalog->CopyBlueprints().empty()) << "a rebuild keeps only what the builder makes";
}

TEST_F(LocatorTest, OneCatalogForConcurrentCallers) {
    const std::string third = scratch_.Folder("Morvane");
    SetInstallPath("Morvane III", third, kUserStore);
    scratch_.Write("Morvane/Morvane III.app/Contents/Resources/ZentrovaComponent.xml",
                   ComponentXml({{"M3", "Game", "1.0"}}));
    std::vector<std::thread> threads;
    // One slot for each thread, sized beforehand, so the threads write without a lock and the main
    // thread reads after the joins.
    std::vector<ComponentCatalog*> seen(8, nullptr);
    std::atomic<int> found{0};
    for (size_t i = 0; i < seen.size(); ++i) {
        // i is captured by value because the loop changes it; the rest is captured by reference
        // and outlives the joined threads.
        threads.emplace_back([&, i] {
            // Whichever thread comes first fixes the product, and the others get the same catalog
            // with their index ignored.
            seen[i] = ComponentBlueprints::Instance(i % 2 == 0 ? kProductThirdGame : kProductOnlineGame);
            for (int round = 0; round < 20; ++round) {
                ComponentRecords all;
                found += seen[i]->GetAllVersions(&all) ? 1 : 0;
                // Runs alongside queries that hold the lock; the status is atomic and needs none.
                seen[i]->SetLastPostStatus(round);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(std::set<ComponentCatalog*>(seen.begin(), seen.end()).size(), 1u);
    const int32_t index = seen[0]->GetProductIndex();
    EXPECT_TRUE(index == kProductThirdGame || index == kProductOnlineGame);
    if (index == kProductThirdGame) {
        // 8 threads with 20 rounds each give 160. If the online game came first, no install is set
        // up for it and the count isn't checked.
        EXPECT_EQ(found.load(), 160);
    }
}

}  // namespace
}  // namespace Version

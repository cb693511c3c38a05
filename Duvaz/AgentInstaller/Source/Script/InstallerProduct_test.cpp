// The product behaviour interface: the factory's table, the defaults, finding an installed copy,
// remembering the install folder and the blueprint collection's lifetime.
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "Duvaz/AgentInstaller/Source/Script/AttributeParser.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"
#include "Duvaz/Version/ComponentCatalog.h"
#include "Shared/Shared/SRegCompat/SRegCompat.h"

namespace {

namespace fs = std::filesystem;
using InstallerTesting::OperationsTest;
using Zentrova::Streaming::Testing::WriteWhole;

// A "+" marks a row with a patcher. The order is checked along with the names, since the patch
// mode lookup ends at the first row without one and ties go to the earlier row.
TEST(ProductFactoryTest, TheTableInOrder) {
    std::vector<std::string> names;
    for (const ProductTypeRow& row : ProductTypeTable()) {
        names.push_back(std::string(row.name) + (row.hasPatcher ? "+" : ""));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"simple_patch+", "roa_patch+", "gl2_patch+", "m3_patch+", "cdh_patch",
                                               "vta_patch"}));
}

// Runs every type through both modes, so one row of the list states two expectations. The types
// cover whole names, leading parts, other letter case, and texts that are too long or match no
// name's beginning.
TEST(ProductFactoryTest, TheRowAProductTypeSelects) {
    struct Case {
        const char* type;
        const char* patchMode;    // the row's name, "" for none
        const char* installMode;
    };
    const Case cases[] = {
        {"simple_patch", "simple_patch", "simple_patch"},
        {"", "simple_patch", "simple_patch"},  // the empty type is a leading part of the first name
        {"s", "simple_patch", "simple_patch"},
        {"roa_patch", "roa_patch", "roa_patch"},
        {"ROA_PATCH", "roa_patch", "roa_patch"},
        {"RoA", "roa_patch", "roa_patch"},
        {"gl2_patch", "gl2_patch", "gl2_patch"},
        {"GL2", "gl2_patch", "gl2_patch"},
        {"m3_patch", "m3_patch", "m3_patch"},
        {"M3_", "m3_patch", "m3_patch"},
        {"m3_patchx", "", ""},  // longer than every name
        {"m3_patch ", "", ""},
        {"cdh_patch", "", "cdh_patch"},  // no patcher: patch mode stops after "m3_patch"
        {"CDH", "", "cdh_patch"},
        {"c", "", "cdh_patch"},
        {"vta_patch", "", "vta_patch"},
        {"v", "", "vta_patch"},
        {"roa", "roa_patch", "roa_patch"},
        {"wow_patch", "", ""},
        {"_patch", "", ""},
    };
    for (const Case& c : cases) {
        for (const bool patchMode : {true, false}) {
            const ProductTypeRow* row = FindProductTypeRow(c.type, patchMode);
            const std::string expected = patchMode ? c.patchMode : c.installMode;
            EXPECT_EQ(row != nullptr ? row->name : "", expected) << '"' << c.type << "\" patch mode " << patchMode;
            // Creation is checked only where no row is found. With a row, the result depends on
            // which makers have been registered, and this test registers none.
            if (row == nullptr) {
                EXPECT_EQ(CreateProductSpecific(c.type, patchMode), nullptr) << c.type;
            }
        }
    }
}

// A product of the tests: the base's behaviour with a name, a blueprint set and, when asked, streaming.
class TestProduct : public BaseProductSpecific {
public:
    // The set defaults to 0, which means no blueprints, so tests that don't care about the
    // collection never build one.
    explicit TestProduct(int32_t set = 0, bool streaming = false) : set_(set), streaming_(streaming) {
        applicationName = "Game.app";
    }
    int32_t GetComponentBlueprintSet() override { return set_; }
    bool UsesStreaming() override { return streaming_; }
    using BaseProductSpecific::StoreInstallPathUnderKey;

private:
    int32_t set_;
    bool streaming_;
};

// Lays out two folders under the test's root: "game", which contains the application, and
// "source", which does not. A search that ends in "source" has therefore taken the fallback or
// been pointed there.
class InstallerProductTest : public OperationsTest {
protected:
    void SetUp() override {
        OperationsTest::SetUp();
        fs::create_directories(Path("game/Game.app"));
        fs::create_directories(Path("source"));
        SetInstallerSourceFolder(Installer("source") + "\\");
    }
    void TearDown() override {
        // The source folder is set through a free function and outlives the fixture object, so it
        // is cleared for the tests that follow.
        SetInstallerSourceFolder("");
        OperationsTest::TearDown();
    }
};

// Goes through a derived object, but the members called here are the base's, apart from the
// blueprint set, which is 0 and so gives a null collection.
TEST_F(InstallerProductTest, TheBaseDefaults) {
    TestProduct product;
    KVRArchive tome;
    const InstallerStatus prepared = product.Prepare(tome);
    EXPECT_EQ(prepared.code, kInstallerSuccess);
    EXPECT_EQ(prepared.errorId, kInstallerNoErrorId);
    EXPECT_TRUE(product.IsDatasetIncluded({"a", "b"}));
    EXPECT_TRUE(product.StoreInstallPath(Installer("game")));
    EXPECT_EQ(product.GetApplicationName(), "Game.app");
    EXPECT_EQ(product.GetInstalledPath(), "");
    ConflictResolution replace;
    replace.kind = ConflictResolution::kReplace;
    EXPECT_EQ(product.AdjustConflictResolution(replace, Installer("game")), ConflictResolution::kReplace);
    EXPECT_EQ(product.GetComponentBlueprints(), nullptr);
    EXPECT_TRUE(product.UsesStreamingSetup());
    EXPECT_TRUE(product.ShowReleaseNotes());
    EXPECT_TRUE(product.UsesProductDefinitions());
    // Asked before and after the display name is set: the first answer is the fallback text, the
    // second the new name. This also shows that the title is expanded on each call and not
    // remembered.
    EXPECT_EQ(product.GetWindowTitle(), "Installer");
    InstallerProductData::Instance().SetBaseValue("DisplayProductName", "Morvane III");
    EXPECT_EQ(product.GetWindowTitle(), "Morvane III");
    EXPECT_TRUE(product.bootstrapArchives.empty());
    EXPECT_TRUE(product.discNames.empty());
}

// Each case gives the streaming answer, argument 30 and the folder handed in, and expects one
// folder in installer form with a single trailing backslash. The search is not user-facing, so the
// uninstall folder must come back as it went in.
TEST_F(InstallerProductTest, FindingTheInstalledProduct) {
    const std::string game = Installer("game") + "\\";
    const std::string source = Installer("source") + "\\";
    struct Case {
        const char* name;
        bool streaming;
        std::string argument30;
        std::string folderIn;
        std::string folderOut;
    };
    // In the case without a separator the path looked up ends in "gameGame.app", which does not
    // exist, so the source folder is expected even though the application lies in "game".
    const Case cases[] = {
        // Argument 30 wins, in slash form too, whether or not the application is there.
        {"argument in slash form", false, Path("game"), "", game},
        {"argument without the application", false, Path("source") + "/", game, source},
        {"argument while streaming", true, Path("game"), "", game},
        // Without it the folder stays when the application is there, else the source folder.
        {"application there", false, "", game, game},
        {"no separator before the name", false, "", Installer("game"), source},
        {"application there, slash form", false, "", Path("game") + "/", game},
        {"application missing", false, "", Installer("source"), source},
        {"empty folder", false, "", "", source},
        // Streaming keeps the folder handed in.
        {"streaming", true, "", Installer("source") + "\\nothing", Installer("source") + "\\nothing\\"},
    };
    for (const Case& c : cases) {
        // Set on every pass, empty values included, so that no case sees the argument of the one
        // before it.
        InstallerArgs::Set(c.argument30.c_str(), 30);
        TestProduct product(0, c.streaming);
        std::string folder = c.folderIn;
        std::string uninstall = "kept";
        const InstallerStatus status = product.FindInstalledProduct(folder, uninstall, false);
        EXPECT_EQ(status.code, kInstallerSuccess) << c.name << ": " << status.message;
        EXPECT_EQ(folder, c.folderOut) << c.name;
        EXPECT_EQ(uninstall, "kept") << c.name;  // only a user-facing search sets it
    }
}

// Streaming is what makes the error reachable here: without it an empty folder would be replaced
// by the source folder from SetUp and the search would succeed.
TEST_F(InstallerProductTest, NoFolderAtAllIsAnErrorInBothForms) {
    TestProduct streaming(0, true);
    std::string folder;
    std::string uninstall = "kept";
    const InstallerStatus quiet = streaming.FindInstalledProduct(folder, uninstall, false);
    EXPECT_EQ(quiet.code, kInstallerError);
    EXPECT_EQ(quiet.message, "Unable to find installed product.");
    EXPECT_EQ(quiet.errorId, kInstallerNoErrorId);
    // The same folder variable goes in again; the failed first search left it empty, so the second
    // fails for the same reason and only the message differs.
    const InstallerStatus shown = streaming.FindInstalledProduct(folder, uninstall, true);
    EXPECT_EQ(shown.code, kInstallerError);
    EXPECT_EQ(shown.message, "<FileGame.appNotFound> <ContactTechSupport>");
    EXPECT_EQ(shown.errorId, kInstallerNoErrorId);
    EXPECT_EQ(folder, "");
    EXPECT_EQ(uninstall, "kept");  // an error leaves it alone
}

// The uninstall folder depends on argument 37 alone. The folder handed in has no trailing
// separator, so the search settles on "source", yet the uninstall folder still comes from the
// argument's path under "game".
TEST_F(InstallerProductTest, AUserFacingSearchSetsTheUninstallFolder) {
    TestProduct product;
    std::string folder = Installer("game");
    // A stale value shows that an empty argument clears the uninstall folder instead of leaving
    // it.
    std::string uninstall = "stale";
    ASSERT_EQ(product.FindInstalledProduct(folder, uninstall, true).code, kInstallerSuccess);
    EXPECT_EQ(uninstall, "");  // argument 37 empty
    // Given in native form and naming the uninstaller; the result expected below is its parent, in
    // installer form with a trailing backslash.
    InstallerArgs::Set((Path("game/Uninstall/Uninstaller.app")).c_str(), 37);
    ASSERT_EQ(product.FindInstalledProduct(folder, uninstall, true).code, kInstallerSuccess);
    EXPECT_EQ(uninstall, Installer("game/Uninstall") + "\\");
}

// Covers both outcomes of the write: a stored folder that is flushed to disk, then a refused one
// that must not trigger a flush.
TEST_F(InstallerProductTest, TheInstallFolderIsRememberedMachineWide) {
    const std::string prefs = Path("shared");
    ASSERT_TRUE(TestProduct::StoreInstallPathUnderKey("Zentrova\\Morvane III", Installer("game") + "\\"));
    char stored[1024] = {};
    ASSERT_TRUE(SRegCompat::ReadPathFromAlias("Zentrova\\Morvane III", "InstallPath", stored, sizeof stored,
                                              SRegCompat::kLocalMachine));
    // Normalizing both sides evens out spellings such as doubled separators, but a trailing
    // separator still counts, so it is added to the expected path.
    EXPECT_EQ(fs::path(stored).lexically_normal(), fs::path(Path("game") + "/").lexically_normal());
    // Flushed: the preference files hold it once the cache is gone.
    bool written = false;
    for (const auto& entry : fs::recursive_directory_iterator(prefs)) {
        written = written || entry.path().extension() == ".prefs";
    }
    EXPECT_TRUE(written);

    // A folder that cannot be stored leaves the preference files as they are: nothing is flushed.
    ASSERT_TRUE(SRegCompat::WriteString("Zentrova\\Pending", "Value", "unflushed", SRegCompat::kLocalMachine));
    // SetUp creates no "missing" folder, which is what makes the alias write fail.
    EXPECT_FALSE(TestProduct::StoreInstallPathUnderKey("Zentrova\\Morvane III", Installer("missing") + "\\"));
    for (const auto& entry : fs::recursive_directory_iterator(prefs)) {
        // Looks for the marker in file paths, not in file contents.
        EXPECT_EQ(entry.path().string().find("Pending"), std::string::npos) << entry.path();
    }
    // The pending value and the test's key go first and the flush last, so that what gets written
    // no longer holds them.
    SRegCompat::DeleteValue("Zentrova\\Pending", "Value", SRegCompat::kLocalMachine);
    SRegCompat::DeleteKey("Zentrova", SRegCompat::kLocalMachine);
    SRegCompat::Flush();
}

// The collection is shared by the whole process and keeps the set it was first built with.
// Destroying a product destroys it, which is why the second product gets a collection with its own
// index.
TEST(ProductBlueprintsTest, EachProductBuildsItsOwnCollection) {
    // Drops a collection an earlier test may have left, which would otherwise be returned whatever
    // set is asked for.
    Version::ComponentBlueprints::DestroyInstance();
    auto third = std::make_unique<TestProduct>(Version::kProductThirdGame);
    Version::ComponentCatalog* first = third->GetComponentBlueprints();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetProductIndex(), Version::kProductThirdGame);
    EXPECT_EQ(third->GetComponentBlueprints(), first);  // kept while the product lives
    // From here on the first pointer dangles and must not be used.
    third.reset();
    auto online = std::make_unique<TestProduct>(Version::kProductOnlineGame);
    Version::ComponentCatalog* second = online->GetComponentBlueprints();
    ASSERT_NE(second, nullptr);
    // The index is compared rather than the two addresses, because a new collection may be
    // allocated where the old one was.
    EXPECT_EQ(second->GetProductIndex(), Version::kProductOnlineGame);
    online.reset();
}

TEST(ProductTextsTest, ConcatenationAndTheMissingFileText) {
    EXPECT_EQ(ConcatenateTexts("\\Games\\", "Game.app"), "\\Games\\Game.app");
    EXPECT_EQ(ConcatenateTexts("", ""), "");
    // 5001 characters go in and 4095 come out: the text is cut without an error, and the "b" is
    // lost.
    EXPECT_EQ(ConcatenateTexts(std::string(5000, 'a'), "b").size(), 4095u);
    EXPECT_EQ(FormatFileNotFound("Game.app"), "<FileGame.appNotFound> <ContactTechSupport>");
    EXPECT_EQ(FormatFileNotFound("100%s"), "<File100%sNotFound> <ContactTechSupport>");  // a name is no format
}

// The setter keeps only a pointer, so the local object has to be unset before it goes out of
// scope.
TEST(ProductObjectTest, TheEnginesObjectOrTheBase) {
    TestProduct product;
    SetProductSpecific(&product);
    EXPECT_EQ(&GetProductSpecific(), &product);
    SetProductSpecific(nullptr);
    EXPECT_NE(&GetProductSpecific(), &product);
    // An empty name proves that the plain base object answers, since the test's product would say
    // "Game.app".
    EXPECT_EQ(GetProductSpecific().GetApplicationName(), "");
    EXPECT_TRUE(IsUserAdministrator());
}

}  // namespace

// The desktop application and the card game: made by the factory in install mode only, their
// names and candidate archives, the clean-install condition, their blueprint sets and no streaming
// set-up.
#include "Duvaz/AgentInstaller/Source/Products/InstalledOnlyProducts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/Version/ComponentCatalog.h"

namespace {

std::vector<std::string> Patterns(const BaseProductSpecific& product) {
    std::vector<std::string> patterns;
    for (const BootstrapArchive& archive : product.bootstrapArchives) {
        EXPECT_EQ(archive.openFlags, 0u) << archive.pattern;
        patterns.push_back(archive.pattern);
    }
    return patterns;
}

const std::vector<std::string> kCommonCandidates = {
    "{BootstrapEXE}",
    "{Bundle}Internal.kvr",
    "{BootstrapPath}Internal.kvr",
    "{BootstrapPath}Installer UI.kvr",
    "{BootstrapPath}Installer UI 1.kvr",
    "{BootstrapPath}Installer Tome.kvr",
    "{BootstrapPath}Installer Tome.kvre",
    "{BootstrapPath}Installer Tome 1.kvr",
    "{BootstrapPath}Installer Tome 1.kvre",
};

TEST(InstalledOnlyProductsTest, TheFactoryMakesThemInInstallModeOnly) {
    RegisterInstalledOnlyProducts();
    struct Case {
        const char* type;
        const char* application;
        int32_t blueprintSet;
        bool setupArchives;
    };
    for (const Case c : {Case{"vta_patch", "VantorahubClient.app", Version::kProductDesktopApp, true},
                         Case{"cdh_patch", "Cardhollow.app", Version::kProductCardGame, false}}) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(CreateProductSpecific(c.type, true), nullptr);
        std::unique_ptr<BaseProductSpecific> product(CreateProductSpecific(c.type, false));
        ASSERT_NE(product, nullptr);
        EXPECT_EQ(product->applicationName, c.application);
        EXPECT_EQ(product->GetApplicationName(), c.application);
        std::vector<std::string> expected = kCommonCandidates;
        if (c.setupArchives) {
            // The desktop application's tome search tries these two last.
            expected.push_back("{BootstrapPath}SetupWin.kvr");
            expected.push_back("{BootstrapPath}SetupOSX.kvr");
        }
        EXPECT_EQ(Patterns(*product), expected);
        EXPECT_EQ(product->GetComponentBlueprintSet(), c.blueprintSet);
        EXPECT_FALSE(product->UsesStreamingSetup());
        EXPECT_FALSE(product->UsesStreaming());
        EXPECT_TRUE(product->UsesProductDefinitions());
        EXPECT_TRUE(product->StoreInstallPath("/nowhere/at/all/"));
        EXPECT_TRUE(product->IsDatasetIncluded({"anything"}));
        EXPECT_EQ(product->GetInstalledPath(), "");
        // The blueprint collection is made with the product's set; the product's end destroys it.
        Version::ComponentCatalog* blueprints = product->GetComponentBlueprints();
        ASSERT_NE(blueprints, nullptr);
        EXPECT_EQ(blueprints->GetProductIndex(), c.blueprintSet);
    }
}

TEST(InstalledOnlyProductsTest, EveryInstallIsACleanInstallAndStaysOne) {
    RegisterInstalledOnlyProducts();
    for (const char* type : {"vta_patch", "cdh_patch"}) {
        SCOPED_TRACE(type);
        Conditions::ClearAll();
        std::unique_ptr<BaseProductSpecific> product(CreateProductSpecific(type, false));
        ASSERT_NE(product, nullptr);
        EXPECT_FALSE(Conditions::IsTrue("CleanInstall"));
        product->SetInstallConditions();
        EXPECT_TRUE(Conditions::IsTrue("CleanInstall"));
        // A refresh of the conditions sets it again; nothing on the product's side clears it.
        Conditions::SetCondition("CleanInstall", false);
        product->SetInstallConditions();
        EXPECT_TRUE(Conditions::IsTrue("CleanInstall"));
    }
    Conditions::ClearAll();
}

}  // namespace

// The product data and definitions: unknown tokens, the product type code, the data read again
// from an install volume, and a second product of the same process.
#include "Duvaz/AgentInstaller/Source/Script/ProductTables.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTableParser.h"

namespace {

namespace fs = std::filesystem;
using InstallerTesting::OperationsTest;
using Zentrova::Streaming::Testing::WriteWhole;

// The tables under test are process-wide instances, so whatever one test puts into them is still
// there for the next; the fixture therefore empties them after each test.
class ProductTablesTest : public OperationsTest {
protected:
    // All three tables are emptied before the base fixture's own teardown runs. A product code
    // left in Symbols, for example, would outrank the definitions' code in a later test of the
    // type code.
    void TearDown() override {
        InstallerProductDefs::Instance().Clear();
        InstallerProductData::Instance().Clear();
        Symbols::Instance().Clear();
        OperationsTest::TearDown();
    }
    // A tome document read into its table as start-up reads it (the table emptied first).
    static InstallerStatus Read(SymbolTable& table, const char* element, const std::string& document) {
        // The clear flag makes a second document replace the first instead of adding to it.
        // Without it, a name held from the first document would keep its old value and the load
        // would end in a warning.
        SymbolTableParser parser(table, element, SymbolTableParser::kClearTable);
        return parser.LoadXMLFromMemory(document.data(), document.size());
    }
};

// The product data overrides the text for unknown names while the definitions inherit the base
// rule, so the same token gives different results in the two tables. The square brackets make an
// empty expansion visible as "[]".
TEST_F(ProductTablesTest, WhatAnUnknownTokenBecomes) {
    InstallerProductData& data = InstallerProductData::Instance();
    InstallerProductDefs& defs = InstallerProductDefs::Instance();
    EXPECT_EQ(data.Expand("[{DisplayProductName}]"), "[Installer]");
    EXPECT_EQ(data.Expand("[{ProductName}]"), "[]");
    EXPECT_EQ(data.GetUnknownSymbolText("displayproductname"), "");  // exactly that name only
    EXPECT_EQ(defs.Expand("[{ProductName}]"), "[{ProductName}]");
    EXPECT_EQ(defs.Expand("[{DisplayProductName}]"), "[{DisplayProductName}]");
    // A held value wins over the built-in "Installer" fallback.
    data.SetBaseValue("DisplayProductName", "Galvorn II");
    EXPECT_EQ(data.Expand("{DisplayProductName}"), "Galvorn II");
}

TEST_F(ProductTablesTest, TheProductTypeCode) {
    // An absent optional leaves the name undefined, while an empty string defines it with no text;
    // the rows need both, since an empty code must be passed over like a missing one.
    struct Case {
        std::optional<std::string> typeCode;     // "ProductTypeCode" of the definitions
        std::optional<std::string> symbolsCode;  // "ProductCode" of Symbols
        std::optional<std::string> defsCode;     // "ProductCode" of the definitions
        const char* expected;
    };
    // In the fourth row there is no type code and the code of Symbols is empty, so the
    // definitions' "{ProductCode}" expands to "D". In the last row nothing usable is held and the
    // token itself comes back.
    const Case cases[] = {
        {"T", "S", "D", "T"},
        {"", "S", "D", "S"},  // defined but empty
        {{}, "S", "D", "S"},
        {{}, "", "D", "D"},
        {{}, {}, "D", "D"},
        {"", {}, {}, "{ProductCode}"},  // the definitions keep a token they lack
    };
    for (const Case& c : cases) {
        // Both tables are emptied for each row, because an absent optional sets nothing and would
        // otherwise leave the previous row's value in place.
        InstallerProductDefs& defs = InstallerProductDefs::Instance();
        defs.Clear();
        Symbols::Instance().Clear();
        if (c.typeCode) defs.SetBaseValue("ProductTypeCode", *c.typeCode);
        if (c.defsCode) defs.SetBaseValue("ProductCode", *c.defsCode);
        if (c.symbolsCode) Symbols::Instance().SetBaseValue("ProductCode", *c.symbolsCode);
        EXPECT_EQ(GetProductTypeCode(), c.expected)
            << c.typeCode.value_or("-") << " " << c.symbolsCode.value_or("-") << " " << c.defsCode.value_or("-");
    }
}

TEST_F(ProductTablesTest, TheProductDataOfAVolume) {
    InstallerProductData& data = InstallerProductData::Instance();
    // The line break ends the display name's value; the second line is a further entry of the same
    // block.
    const auto document = [](const std::string& name) {
        return "<product_data>DisplayProductName " + name + "\nMacOS_InstallerData Data.KVR</product_data>";
    };
    struct Case {
        const char* name;
        InstallerTesting::ArchiveFiles ui, tome, tome1;  // empty: no such archive
        bool damagedUi;
        const char* title;  // "{DisplayProductName}|{Earlier}" afterwards
    };
    // "Earlier" tells a replaced table from an untouched one. A successful load empties the table
    // first, so "{Earlier}" expands to nothing and the title ends at the bar, as in "UI|". When
    // the load is dropped, the seed survives and the missing display name reads "Installer",
    // giving "Installer|kept". The search stops at the first archive that opens: one without the
    // document is not followed by the next name, even where that one holds good data.
    const Case cases[] = {
        {"only the third name", {}, {}, {{"ProductData.xml", document("Disc Three")}}, false, "Disc Three|"},
        {"the first name first", {{"ProductData.xml", document("UI")}}, {{"ProductData.xml", document("Tome")}}, {},
         false, "UI|"},
        {"a damaged first archive", {}, {{"ProductData.xml", document("Tome")}}, {}, true, "Tome|"},
        // A volume without readable product data leaves the run's data whole.
        {"an archive without the data", {{"Other.xml", "x"}}, {{"ProductData.xml", document("Tome")}}, {}, false,
         "Installer|kept"},
        {"a broken document", {{"ProductData.xml", "<product_data>DisplayProductName Half"}}, {}, {}, false,
         "Installer|kept"},
        {"a foreign element", {{"ProductData.xml", "<other>DisplayProductName Foreign</other>"}}, {}, {}, false,
         "Installer|kept"},
        {"no archive at all", {}, {}, {}, false, "Installer|kept"},
    };
    for (const Case& c : cases) {
        // The folder is rebuilt for each row so that an archive of an earlier row cannot be found
        // by a later one.
        fs::remove_all(Path("volume"));
        fs::create_directories(Path("volume"));
        const std::pair<const char*, const InstallerTesting::ArchiveFiles*> archives[] = {
            {"Installer UI.KVR", &c.ui}, {"Installer Tome.KVR", &c.tome}, {"Installer Tome 1.KVR", &c.tome1}};
        for (const auto& [name, files] : archives) {
            if (!files->empty()) {
                InstallerTesting::WriteArchive(Path("volume/") + name, *files);
            }
        }
        // These 4096 bytes of "x" do not open as an archive, so the search goes on to the second
        // name.
        if (c.damagedUi) {
            WriteWhole(Path("volume/Installer UI.KVR"), std::string(4096, 'x'));
        }
        // The seed goes in after the clear and before the reload, as it stands for data the run
        // already holds.
        data.Clear();
        data.SetBaseValue("Earlier", "kept");
        // The result is true in each row, even without an archive, so only the table's content
        // shows whether anything was read.
        EXPECT_TRUE(ReloadProductDataFromVolume(Installer("volume") + "\\")) << c.name;
        EXPECT_EQ(data.Expand("{DisplayProductName}|{Earlier}"), c.title) << c.name;
    }
}

TEST_F(ProductTablesTest, AnArchiveBelowAFolder) {
    fs::create_directories(Path("volume/Data"));
    InstallerTesting::WriteArchive(Path("volume/Data/Set.KVR"), {{"a", "b"}});
    KVRArchive archive;
    // Here the separator comes from the start of the relative path, in the next open from the end
    // of the base folder; backslashes and forward slashes both have to work.
    EXPECT_TRUE(OpenArchiveAtJoinedPath(archive, Installer("volume"), "\\Data\\Set.KVR"));
    archive.Close();
    EXPECT_TRUE(OpenArchiveAtJoinedPath(archive, Path("volume") + "/", "Data/Set.KVR"));
    archive.Close();
    EXPECT_FALSE(OpenArchiveAtJoinedPath(archive, Installer("volume"), "Data\\Missing.KVR"));
    // A joined path past 1024 characters is never opened under a cut name.
    EXPECT_FALSE(OpenArchiveAtJoinedPath(archive, Installer("volume") + std::string(1100, '/'), "Data/Set.KVR"));
    // The refused opens leave the archive object closed.
    EXPECT_FALSE(archive.IsOpen());
}

// The two documents overlap only in part, so a value that outlived the first product would show up
// in the second one's answers.
TEST_F(ProductTablesTest, ASecondProductOfTheProcessGetsItsOwnData) {
    InstallerProductData& data = InstallerProductData::Instance();
    InstallerProductDefs& defs = InstallerProductDefs::Instance();
    ASSERT_EQ(Read(data, kProductDataElement,
                   "<product_data>DisplayProductName Morvane III\nWeb_Install 1\nRequiredSpace 900</product_data>")
                  .code,
              kInstallerSuccess);
    ASSERT_EQ(Read(defs, kProductDefsElement, "<product_defs>ProductCode M3\nProductTypeCode M3T</product_defs>").code,
              kInstallerSuccess);
    BaseProductSpecific first;
    EXPECT_EQ(first.GetWindowTitle(), "Morvane III");
    EXPECT_EQ(GetProductTypeCode(), "M3T");

    // The next run in the same process reads the other product's tome.
    ASSERT_EQ(Read(data, kProductDataElement, "<product_data>ProductName Galvorn</product_data>").code,
              kInstallerSuccess);
    // The second definitions hold no type code, so the answer falls through to their product code
    // "GL2". Had the first table not been emptied, "M3T" would still win.
    ASSERT_EQ(Read(defs, kProductDefsElement, "<product_defs>ProductCode GL2</product_defs>").code, kInstallerSuccess);
    BaseProductSpecific second;
    // Only "ProductName" is given this time, so the title is the display name's fallback and not
    // the first product's name.
    EXPECT_EQ(second.GetWindowTitle(), "Installer");
    EXPECT_FALSE(data.Has("Web_Install"));
    EXPECT_FALSE(data.Has("RequiredSpace"));
    EXPECT_EQ(GetProductTypeCode(), "GL2");
}

}  // namespace

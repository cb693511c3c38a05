// Registration through "/register" on a live resource tree, and its pieces: the locale scan and
// choice, the uid, the status writer, the trusted URLs and the locale-to-region table.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Duvaz/Log/LogTestSupport.h"
#include "Duvaz/Product/ProductTestSupport.h"
#include "Duvaz/Registration/InstructionFinders.h"
#include "Duvaz/Registration/RegisterInstructions.h"
#include "Duvaz/Registration/RegisterRoot.h"
#include "Duvaz/Settings/Settings.h"
#include "Duvaz/Util/Services.h"

namespace Duvaz {
namespace {

using ProductTesting::Answer;

json::Object Parse(const std::string& text) {
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

class RegistrationTest : public ProductTesting::ResourceTreeTest {
protected:
    void SetUp() override {
        ResourceTreeTest::SetUp();
        root_->AddChild(ResourcePtr(new GameRootResource(UriKey("game", true))));
        root_->AddChild(ResourcePtr(new RegisterRootResource(UriKey("register", true))));
    }

    // The product record every candidate starts from: a patch-on-demand game whose version file is
    // "Game.app/Contents/MacOS/Game".
    static std::string Config() {
        return R"({"product": "m3", "update_method": "patch on demand", "binary_launch_path": "Game.app",
                   "binary_version_path": "Game.app/Contents/MacOS/Game"})";
    }
    // A copy of the game at relative with locale files "Data/<locale>/locale.mpq".
    std::string MakeCopy(const std::string& relative, const std::vector<std::string>& locales) {
        const std::string folder = MakeInstall(relative);
        for (const std::string& locale : locales) {
            WriteFile(relative + "/Data/" + locale + "/locale.mpq");
        }
        return folder;
    }
    std::string Instructions(const std::string& extra) {
        return R"({"uid": "m3", "config": )" + Config() +
               R"(, "locale_regex": "/Data/(?<locale_name>[a-z]{2}[A-Z]{2})/locale\\.mpq$",
                  "uid_format_string": "m3_%s", "supported_locales": ["enUS", "deDE", "frFR"])" + extra + "}";
    }
};

TEST_F(RegistrationTest, AnEmptyBodyIsRefused) {
    Answer answer = Request(kVerbPost, "/register", "{}");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.text, "{\n\t\"error\" : 2311.000000\n}");
    EXPECT_NE(Testing::ReadRunLog(kDuvazLog).find("warning: no uid found"), std::string::npos);
    EXPECT_EQ(Request(kVerbDelete, "/register").status, 405);
}

// Inline instructions answer at once: a marked copy is adopted under the marker's uid, and a
// locale-detected copy under the uid its locale forms.
TEST_F(RegistrationTest, InlineInstructionsRegisterTheCopiesTheyFind) {
    const std::string marked = MakeCopy("games/a/Marked", {});
    WriteFile("games/a/Marked/.agent.db", R"({"uid": "m3", "config": {"region": "eu"}})");
    Answer answer = Request(kVerbPost, "/register", Instructions(R"(, "install_dir": ")" + marked + "\""));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(Parse(answer.text), Parse(R"({"result_uri": "/game/m3", "region": "eu", "product_code": "m3",
                                            "install_dir": ")" + marked + "\"}"));
    ASSERT_TRUE(Find("/game/m3"));
    EXPECT_NE(Testing::ReadRunLog(kDuvazLog).find("New game m3 is registered at " + marked + "."), std::string::npos);

    // Two copies under a search folder: the registered one stays, the other is found by its locale.
    MakeCopy("games/a/German", {"deDE", "xxYY"});
    answer = Request(kVerbPost, "/register",
                     Instructions(R"(, "search_dirs": [")" + Path("games/a") + R"("], "valid_uids": ["other"])"));
    EXPECT_EQ(answer.status, 200);
    json::Object result = Parse(answer.text);
    EXPECT_EQ(result, Parse(R"({"result_uri": "/game/m3", "region": "eu", "product_code": "m3",
                                "install_dir": ")" + marked + "\"}"));
    ProductPtr german = GameResource::Find("m3_dede");
    ASSERT_TRUE(german);
    EXPECT_EQ(german->fields.selectedLocale, "deDE");
    EXPECT_EQ(german->fields.region, "eu");
    EXPECT_EQ(german->fields.installDir, Path("games/a/German"));
}

TEST_F(RegistrationTest, InlineInstructionsThatFindNothing) {
    std::filesystem::create_directories(Path("games/empty/Nothing"));
    Answer answer =
        Request(kVerbPost, "/register", Instructions(R"(, "search_dirs": [")" + Path("games/empty") + R"("])"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.text, "{\n\t\"error\" : 2800.000000\n}");
    // A copy whose marker names another uid is no match, whatever files it holds.
    MakeCopy("games/b/Foreign", {"enUS"});
    WriteFile("games/b/Foreign/.agent.db", R"({"uid": "someone_else"})");
    answer = Request(kVerbPost, "/register", Instructions(R"(, "install_dir": ")" + Path("games/b/Foreign") + "\""));
    EXPECT_EQ(answer.text, "{\n\t\"error\" : 2800.000000\n}");
    EXPECT_FALSE(Find("/game/m3_enus"));
}

TEST_F(RegistrationTest, AKnownGameInAnotherFolderIsMovedUnlessAnOperationHoldsIt) {
    ProductPtr known = AddGame("m3", "games/old");
    known->fields.productCode = "m3";
    const std::string moved = MakeCopy("games/new/M3", {});
    WriteFile("games/new/M3/.agent.db", R"({"uid": "m3"})");
    OperationPtr update = Product::BeginOperation(known, kOperationUpdate);
    Answer answer = Request(kVerbPost, "/register", Instructions(R"(, "install_dir": ")" + moved + "\""));
    EXPECT_EQ(answer.text, "{\n\t\"error\" : 2410.000000\n}");
    EXPECT_EQ(known->fields.installDir, Path("games/old"));
    update.Reset();
    answer = Request(kVerbPost, "/register", Instructions(R"(, "install_dir": ")" + moved + "\""));
    EXPECT_EQ(Parse(answer.text).Find("result_uri")->element.As<json::String>()->Value(), "/game/m3");
    EXPECT_EQ(known->fields.installDir, moved);
    EXPECT_NE(Testing::ReadRunLog(kDuvazLog).find("m3 is moved to " + moved + " during register"), std::string::npos);
}

TEST_F(RegistrationTest, UntrustedInstructionUrlsReachNothing) {
    Settings::Instance().ApplyXml(R"(<c><setting name="patch_host" value="patch.example.test"/>
                                    <setting name="patch_port" value="1119"/>
                                    <setting name="register_instruction_hosts" value="docs.example.test, cdn.example.test"/></c>)");
    const struct {
        const char* url;
        bool trusted;
    } kCases[] = {
        {"http://us.patch.example.test:1119/patch", true},
        {"http://EU.patch.example.test:1119/patch", true},
        {"http://public-test.patch.example.test:1119/patch", true},
        {"http://cn-test.patch.example.test:1119/patch", true},
        {"http://us.patch.example.test:8080/patch", false},
        {"http://patch.example.test:1119/patch", false},
        {"http://abc.patch.example.test:1119/patch", false},
        {"http://us.patch.example.test.evil.test:1119/patch", false},
        {"https://docs.example.test/instructions.json", true},
        {"http://cdn.example.test:81/x", true},
        {"http://evil.test/instructions.json", false},
        {"file:///etc/passwd", false},
        {"ftp://docs.example.test/x", false},
        {"not a url", false},
    };
    for (const auto& entry : kCases) {
        SCOPED_TRACE(entry.url);
        EXPECT_EQ(IsTrustedInstructionUrl(entry.url), entry.trusted);
    }
    EXPECT_FALSE(IsTrustedInstructionUrl("http://announced.example.test/a"));
    NoteAnnouncedContentHosts("announced.example.test|other.example.test");
    EXPECT_TRUE(IsTrustedInstructionUrl("http://announced.example.test/a"));

    Answer answer = Request(kVerbPost, "/register", R"({"uid": "m3", "instructions_url": "http://evil.test/i.json"})");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.text, "{\n\t\"error\" : 2311.000000\n}");
    answer = Request(kVerbPost, "/register", R"({"instructions_patch_url": "http://evil.test:1119/patch"})");
    EXPECT_EQ(answer.status, 400);
    EXPECT_FALSE(Find("/register/locate_all"));
    Settings::Instance().ApplyXml(R"(<c><setting name="patch_host" value="patch.zentrova.net"/>
                                    <setting name="register_instruction_hosts" value=""/></c>)");
}

TEST(RegisterStatus, TheStatesOfTheTask) {
    RegisterGameHandlerPtr handler(new RegisterGameHandler(InstructionFinderPtr(new JsonInstructionFinder("m3", {}))));
    const struct {
        bool running;
        bool completed;
        uint32_t error;
        const char* text;
    } kCases[] = {
        {false, false, 0, R"({"status": 1008})"},
        {true, false, 0, R"({"status": 1001})"},
        {false, true, 2800, R"({"error": 2800, "status": 1009})"},
        {false, true, 2410, R"({"error": 2410, "conflict_uri": "", "status": 1009})"},
        {false, true, 0, R"({"status": 1009})"},
    };
    for (const auto& entry : kCases) {
        json::Object object;
        AsyncRegisterGameHandler::WriteStatusOf(*handler, entry.running, entry.completed, entry.error, object);
        EXPECT_EQ(object, Parse(entry.text)) << entry.text;
    }
}

class LocaleScanTest : public ProductTesting::FolderTest {
protected:
    RegisterInstructions Parsed(const std::string& document) {
        RegisterInstructions record(Zentrova::File::LocalStackRef());
        EXPECT_TRUE(ParseRegisterInstructions(record, Parse(document)));
        return record;
    }
    void Scan(RegisterInstructions& record, const std::string& folder) {
        record.ResetScan();
        record.folder = Path(folder);
        record.ScanFolder();
    }
};

TEST_F(LocaleScanTest, FoundLocalesFollowTheSupportedOrder) {
    WriteFile("g/Data/deDE/x.loc");
    WriteFile("g/Data/frFR/x.loc");
    WriteFile("g/Data/enUS/x.loc");
    WriteFile("g/a/b/c/Data/itIT/x.loc");  // four levels down: not seen
    WriteFile("g/a/Data/esES/x.loc");      // three levels down: seen
    RegisterInstructions record = Parsed(R"({"locale_regex": "Data/(?<locale_name>\\w{4})/x\\.loc",
        "uid_format_string": "g_%s", "supported_locales": ["enUS", "deDE", "esES", "itIT"]})");
    Scan(record, "g");
    EXPECT_EQ(record.foundLocales, (std::vector<std::string>{"enUS", "deDE", "esES"}));
    EXPECT_EQ(record.FormatUid("enUS"), "g_enus");

    // With "relative_path", only the file at that place below the folder counts.
    RegisterInstructions exact = Parsed(R"({"locale_regex": "(?<relative_path>Data/(?<locale_name>\\w{4})/x\\.loc)$",
        "uid_format_string": "%s", "supported_locales": ["enUS", "esES"]})");
    Scan(exact, "g");
    EXPECT_EQ(exact.foundLocales, (std::vector<std::string>{"enUS"}));
}

TEST_F(LocaleScanTest, TheLocaleIsChosenByHintRegionAndLanguage) {
    for (const char* locale : {"deDE", "esMX", "enUS"}) {
        WriteFile(std::string("g/Data/") + locale + "/x.loc");
    }
    const std::string base = R"({"locale_regex": "Data/(?<locale_name>\\w{4})/x\\.loc",
        "uid_format_string": "G_%s_%%", "supported_locales": ["deDE", "esMX", "enUS"],
        "region_hint_table": {"US": ["enUS", "esMX"]}, "language_hint_table": {"es": ["esMX", "esES"]})";
    RegisterInstructions region = Parsed(base + "}");
    Scan(region, "g");
    region.regionHint = "us";
    region.ChooseLocale();
    EXPECT_EQ(region.chosenLocales, (std::vector<std::string>{"enUS", "esMX"}));
    EXPECT_EQ(region.foundLocales, (std::vector<std::string>{"enUS", "deDE", "esMX"}));

    RegisterInstructions language = Parsed(base + R"(, "locale_hint": "esES"})");
    Scan(language, "g");
    language.regionHint = "us";
    language.ChooseLocale();
    EXPECT_EQ(language.chosenLocales, (std::vector<std::string>{"esMX"}));

    RegisterInstructions hint = Parsed(base + R"(, "locale_hint": "ENUS"})");
    Scan(hint, "g");
    hint.ChooseLocale();
    EXPECT_EQ(hint.chosenLocales, (std::vector<std::string>{"ENUS"}));
    EXPECT_EQ(hint.foundLocales, (std::vector<std::string>{"ENUS", "deDE", "esMX", "enUS"}));
    Product product("x", false);
    hint.ApplyToProduct(product);
    EXPECT_EQ(product.GetUid(), "g_enus_%");
    EXPECT_EQ(product.fields.region, "us");
}

TEST_F(LocaleScanTest, DocumentsWithoutARequiredKeyAreInvalid) {
    const struct {
        const char* document;
        const char* warning;
    } kCases[] = {
        {R"({"uid_format_string": "%s", "supported_locales": []})", "missing or invalid 'locale_regex'"},
        {R"({"locale_regex": "x", "supported_locales": []})", "missing or invalid 'uid_format_string'"},
        {R"({"locale_regex": "x", "uid_format_string": "%s", "supported_locales": "enUS"})",
         "missing or invalid 'supported_locales'"},
        {R"({"locale_regex": "x", "uid_format_string": "%s", "supported_locales": [], "region_hint_table": []})",
         "invalid 'region_hint_table'"},
    };
    for (const auto& entry : kCases) {
        RegisterInstructions record(Zentrova::File::LocalStackRef());
        EXPECT_FALSE(ParseRegisterInstructions(record, Parse(entry.document)));
        EXPECT_NE(Testing::ReadRunLog(kAgentErrorsLog).find(entry.warning), std::string::npos) << entry.warning;
    }
}

TEST(LocaleToRegionTable, ExactLocalesOnly) {
    const struct {
        const char* locale;
        const char* region;
    } kCases[] = {{"enUS", "US"}, {"ptBR", "US"}, {"ruRU", "EU"}, {"zhCN", "CN"}, {"koKR", "KR"},
                  {"zhTW", "TW"}, {"enus", ""},   {"en", ""},     {"jaJP", ""},   {"", ""}};
    for (const auto& entry : kCases) {
        EXPECT_EQ(LocaleToRegion(entry.locale), entry.region) << entry.locale;
    }
}

}  // namespace
}  // namespace Duvaz

/*
 * Checks key lookup, language choice, formatting and reference expansion, mostly against real
 * .strings files. Bundle creates a temporary Resources folder, and Environment puts back the
 * variables a test changes. A Localizer reads folders and tables on first use and keeps them, so
 * the tests write their files before the first lookup. LocalizedLookup gives several tests the
 * same four tables, whose texts show which one answered.
 */
#include "report-dialog/Localization/Localizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "report-dialog/Localization/ReportTexts.h"

namespace {

using namespace Zentrova::Localization;
namespace fs = std::filesystem;

// A bundle's Resources folder in a temporary folder, with tables written by the test.
class Bundle {
public:
    Bundle() {
        std::string pattern = (fs::temp_directory_path() / "localizer-test-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so pattern must be writable and
        // afterwards holds the name of the new folder.
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    ~Bundle() {
        std::error_code ignored;
        // With an error_code, remove_all reports failure without a filesystem exception, which
        // must not leave a destructor.
        fs::remove_all(folder_, ignored);
    }
    // localization "" writes the unlocalised table.
    void Write(const std::string& localization, const std::string& table, const std::string& text) {
        fs::path dir = folder_;
        if (!localization.empty()) {
            dir /= localization + ".lproj";
        }
        fs::create_directories(dir);
        // The temporary stream closes at the end of the statement, so the text is written out
        // before a Localizer opens the file.
        std::ofstream(dir / (table + ".strings"), std::ios::binary) << text;
    }
    void MakeFolder(const std::string& name) { fs::create_directories(fs::path(folder_) / name); }
    const std::string& Folder() const { return folder_; }

private:
    std::string folder_;
};

// Sets environment variables for one test and restores them afterwards.
class Environment {
public:
    void Set(const char* name, const char* value) {
        // Only the first call for a name saves its value; otherwise a second Set of LC_ALL would
        // store the test's own value as the original.
        if (saved_.find(name) == saved_.end()) {
            const char* old = std::getenv(name);
            // The text is copied because setenv may invalidate the pointer from getenv; nullopt
            // records that the variable was unset, as distinct from empty.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~Environment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(SelectLocalization, ChoosesByLanguageAndRegion) {
    Bundle bundle;
    for (const char* name : {"fr-CA", "fr", "de", "en", "pt_BR", "zh-Hant-TW"}) {
        bundle.MakeFolder(std::string(name) + ".lproj");
    }
    bundle.MakeFolder("NotALocalization");
    // This name has the right extension but is a plain file, so it tests the is_directory
    // condition.
    std::ofstream(bundle.Folder() + "/file.lproj") << "not a folder";
    Localizer localizer(bundle.Folder(), {});
    EXPECT_EQ(localizer.Localizations(), (std::vector<std::string>{"de", "en", "fr", "fr-CA", "pt_BR", "zh-Hant-TW"}));

    struct Case {
        const char* code;
        const char* chosen;  // nullptr: nothing matches, the choice stays
    };
    // "frFR" finds no region FR and falls back to "fr", the first French name in sorted order.
    // "ptPT" gets "pt_BR" as the only Portuguese one, and "zhTW" gets "zh-Hant-TW" by language
    // alone, because "Hant-TW" is not "TW". "f" equals no first part, since lengths must agree.
    const Case cases[] = {
        {"frFR", "fr"}, {"frCA", "fr-CA"}, {"FRca", "fr-CA"}, {"fr", "fr"}, {"ptBR", "pt_BR"}, {"ptPT", "pt_BR"},
        {"deDE", "de"}, {"enUS", "en"},    {"zhTW", "zh-Hant-TW"},        {"jaJP", nullptr},  {"", nullptr},
        {"f", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Setting the name anew for each case shows that a failed choice leaves it untouched;
        // SetLocale does not check that such a folder exists.
        localizer.SetLocale("previous");
        EXPECT_EQ(localizer.SelectLocalization(c.code), c.chosen != nullptr);
        EXPECT_EQ(localizer.Language(), c.chosen != nullptr ? c.chosen : "previous");
    }
}

TEST(PreferredLocalization, SameNameThenLanguageThenFirstOfTheLanguage) {
    const std::vector<std::string> names = {"de", "en-GB", "en_US", "fr-CA", "fr-FR"};
    EXPECT_EQ(PreferredLocalization(names, "en-US"), "en_US");
    EXPECT_EQ(PreferredLocalization(names, "EN_gb"), "en-GB");
    EXPECT_EQ(PreferredLocalization(names, "de-AT"), "de");
    EXPECT_EQ(PreferredLocalization(names, "fr"), "fr-CA");
    // No name is "en-AU" or plain "en", so the third pass takes the first name whose first part is
    // "en".
    EXPECT_EQ(PreferredLocalization(names, "en-AU"), "en-GB");
    EXPECT_EQ(PreferredLocalization(names, "it"), "");
    EXPECT_EQ(PreferredLocalization(names, ""), "");
}

TEST(SystemLanguages, FromTheLocaleVariables) {
    Environment env;
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        env.Set(name, nullptr);
    }
    EXPECT_TRUE(SystemLanguages().empty());
    env.Set("LANG", "fr_CA.UTF-8");
    EXPECT_EQ(SystemLanguages(), std::vector<std::string>{"fr-CA"});
    env.Set("LC_MESSAGES", "pt_BR@formal");
    EXPECT_EQ(SystemLanguages(), std::vector<std::string>{"pt-BR"});
    // The empty entry and the second "de" are dropped, and the locale's own "pt-BR" follows the
    // list.
    env.Set("LANGUAGE", "de:en_GB::de");
    EXPECT_EQ(SystemLanguages(), (std::vector<std::string>{"de", "en-GB", "pt-BR"}));
    // LC_ALL comes first and is not empty, so the search stops at "C" although LC_MESSAGES and
    // LANG still name languages.
    env.Set("LC_ALL", "C");
    EXPECT_TRUE(SystemLanguages().empty()) << "LANGUAGE does not count under the C locale";
    env.Set("LC_ALL", "POSIX");
    EXPECT_TRUE(SystemLanguages().empty());
}

// Tables of two localisations and an unlocalised one.
class LocalizedLookup : public ::testing::Test {
protected:
    // The text of a key differs from table to table, so a result tells which table gave it.
    void SetUp() override {
        bundle.Write("en", "ZentrovaError",
                     "\"APP_TITLE\" = \"Error Report\";\n\"ONLY_EN\" = \"English only\";\n"
                     "\"ONLY_EN_AND_DE\" = \"English and German, English\";\n"
                     "\"RETRY_BUTTON_NAME\" = \"Try Again\";\n");
        bundle.Write("de", "ZentrovaError",
                     "\"APP_TITLE\" = \"Fehlerbericht\";\n\"ONLY_EN_AND_DE\" = \"Englisch und Deutsch, Deutsch\";\n"
                     "\"ONLY_DE_FR\" = \"nur de und fr: de\";\n");
        bundle.Write("fr", "ZentrovaError",
                     "\"APP_TITLE\" = \"Rapport d'erreur\";\n\"ONLY_DE_FR\" = \"nur de und fr: fr\";\n"
                     "\"NESTED\" = \"[@{APP_TITLE}]\";\n\"TWICE_NESTED\" = \"<@{NESTED}>\";\n"
                     "\"LOOP\" = \"loop @{LOOP}\";\n\"PING\" = \"ping @{PONG}\";\n\"PONG\" = \"pong @{PING}\";\n");
        // Every localisation has its own APP_TITLE, so "never" must not come back: the unlocalised
        // table is the last one tried.
        bundle.Write("", "ZentrovaError", "\"UNLOCALISED\" = \"the same everywhere\";\n\"APP_TITLE\" = \"never\";\n");
    }

    Bundle bundle;
};

TEST_F(LocalizedLookup, TheChosenLocalisationThenTheSystemLanguageThenTheDevelopmentRegion) {
    // The standard order here is "de", "en", then the unlocalised table; "de-DE" is served by
    // "de".
    Localizer localizer(bundle.Folder(), {"de-DE"});
    EXPECT_EQ(localizer.LocalizedString("APP_TITLE", {}, kReportTable), "Fehlerbericht") << "the system's language";
    // The choice is made after a first lookup, so this also shows that the cached order and tables
    // do not freeze the language.
    ASSERT_TRUE(localizer.SelectLocalization("frFR"));
    EXPECT_EQ(localizer.Language(), "fr");
    EXPECT_EQ(localizer.LocalizedString("APP_TITLE", {}, kReportTable), "Rapport d'erreur");
    EXPECT_EQ(localizer.LocalizedString("ONLY_DE_FR", {}, kReportTable), "nur de und fr: fr");
    // A key the chosen table lacks comes from the standard order: the system's language, then "en".
    EXPECT_EQ(localizer.LocalizedString("ONLY_EN_AND_DE", {}, kReportTable), "Englisch und Deutsch, Deutsch");
    EXPECT_EQ(localizer.LocalizedString("ONLY_EN", {}, kReportTable), "English only");
    EXPECT_EQ(localizer.LocalizedString("UNLOCALISED", {}, kReportTable), "the same everywhere");
    // No table holds it: the value given, else the key.
    EXPECT_EQ(localizer.LocalizedString("NOWHERE", "fallback", kReportTable), "fallback");
    EXPECT_EQ(localizer.LocalizedString("NOWHERE", {}, kReportTable), "NOWHERE");
    EXPECT_EQ(localizer.Find("NOWHERE", kReportTable), std::nullopt);
    EXPECT_EQ(localizer.LocalizedString("APP_TITLE", {}, "NoSuchTable"), "APP_TITLE");
}

TEST_F(LocalizedLookup, ACodeWhoseLanguageTheBundleLacksLeavesTheSystemLanguage) {
    // The order becomes "fr", "de", "en" and the unlocalised table, with "en" coming from the
    // default development region.
    Localizer localizer(bundle.Folder(), {"fr-FR", "de"});
    EXPECT_FALSE(localizer.SelectLocalization("jaJP"));
    EXPECT_EQ(localizer.Language(), "");
    EXPECT_EQ(localizer.LocalizedString("APP_TITLE", {}, kReportTable), "Rapport d'erreur");
    EXPECT_EQ(localizer.LocalizedString("ONLY_EN_AND_DE", {}, kReportTable), "Englisch und Deutsch, Deutsch")
        << "the second preferred language before the development region";
    Localizer noLanguage(bundle.Folder(), {});
    EXPECT_EQ(noLanguage.LocalizedString("APP_TITLE", {}, kReportTable), "Error Report");
}

TEST_F(LocalizedLookup, KeyReferencesAreExpanded) {
    Localizer localizer(bundle.Folder(), {"en"});
    ASSERT_TRUE(localizer.SelectLocalization("frFR"));
    struct Case {
        const char* text;
        const char* expanded;
    };
    // For "@{PING}" the text of PING leads to PONG, whose reference to PING stays as written
    // because PING is still being expanded. In "@@{APP_TITLE}@" the search for "@{" matches at the
    // second sign, so the first is copied.
    const Case cases[] = {
        {"@{APP_TITLE} x", "Rapport d'erreur x"},
        {"a@b", "a@b"},
        {"end @{", "end @{"},
        {"end @", "end @"},
        {"@{APP_TITLE", "@{APP_TITLE"},
        {"@@{APP_TITLE}@", "@Rapport d'erreur@"},
        {"{APP_TITLE}", "{APP_TITLE}"},
        {"@{NESTED}", "[Rapport d'erreur]"},
        {"@{TWICE_NESTED}!", "<[Rapport d'erreur]>!"},
        {"@{ONLY_EN} / @{UNLOCALISED}", "English only / the same everywhere"},
        {"@{NOWHERE}", "NOWHERE"},
        {"@{}", ""},
        {"@{LOOP}", "loop @{LOOP}"},
        {"@{PING}", "ping pong @{PING}"},
        {"@{a@{APP_TITLE}", "a@{APP_TITLE"},  // the key runs to the next closing brace
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(localizer.Expand(c.text, kReportTable), c.expanded) << c.text;
    }
}

TEST(KeyReferenceExpansion, StopsGrowingAtItsLimit) {
    Bundle bundle;
    std::string table;
    // Each text names the next key twice, so the depth limit alone would leave 2^16 = 65536
    // references to K16. At 6 bytes each, plus 65535 two-byte characters between them, that makes
    // 524286 bytes, well above the 65536 allowed, so both limits take effect.
    for (int i = 0; i < 24; ++i) {
        table += "\"K" + std::to_string(i) + "\" = \"@{K" + std::to_string(i + 1) + "}\\U00e9@{K" +
                 std::to_string(i + 1) + "}\";\n";
    }
    table += "\"K24\" = \"leaf\";\n";
    bundle.Write("en", "T", table);
    Localizer localizer(bundle.Folder(), {"en"});
    const std::string expanded = localizer.Expand("@{K0}", "T");
    EXPECT_LE(expanded.size(), Localizer::kMaxExpandedBytes);
    EXPECT_GT(expanded.size(), Localizer::kMaxExpandedBytes - 4);
    EXPECT_EQ(expanded.find("leaf"), std::string::npos) << "deeper than the depth limit stays a reference";
    EXPECT_NE(expanded.find("@{K16}"), std::string::npos);
    // A text cut inside the two-byte character would end in its first byte, 0xC3; 0xA9 is its
    // second.
    const auto last = static_cast<unsigned char>(expanded.back());
    EXPECT_TRUE(last < 0x80 || last == 0xA9) << "cut at a whole character";
}

TEST(KeyReferenceExpansion, ABrokenTableIsNotUsed) {
    Bundle bundle;
    bundle.Write("fr", "T", "\"A\" = \"fr\";\n\"B\" = \"unterminated;\n");
    bundle.Write("en", "T", "\"A\" = \"en\";\n");
    Localizer localizer(bundle.Folder(), {"fr", "en"});
    // Capture starts before the lookup because the table is parsed, and the message printed,
    // during the first one.
    testing::internal::CaptureStderr();
    EXPECT_EQ(localizer.LocalizedString("A", {}, "T"), "en");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("fr.lproj/T.strings: line 2: the quoted text that starts here is not closed"),
              std::string::npos)
        << said;
}

TEST_F(LocalizedLookup, TextsByIndex) {
    Localizer localizer(bundle.Folder(), {"de"});
    EXPECT_EQ(LocalizedTextByIndex(localizer, 0), "Fehlerbericht");
    // The "de" table lacks this key, so the text comes from "en" as the development region.
    EXPECT_EQ(LocalizedTextByIndex(localizer, 19), "Try Again");
    EXPECT_EQ(LocalizedTextByIndex(localizer, 14), "OK_BUTTON_NAME") << "a key no table holds reads as itself";
    EXPECT_EQ(LocalizedTextByIndex(localizer, -1), "");
    EXPECT_EQ(LocalizedTextByIndex(localizer, 20), "");
    EXPECT_STREQ(kReportTextKeys[12], "SEND_FAILED_DIALOG_TITLE");
}

TEST(FormatWithText, TheFirstObjectPlaceTakesTheText) {
    EXPECT_EQ(FormatWithText("%@ has stopped", "The game"), "The game has stopped");
    EXPECT_EQ(FormatWithText("[Mac] %@", "Crash"), "[Mac] Crash");
    // Only the first place takes the text; the later "%@" is copied, as are "%d" and "%s".
    EXPECT_EQ(FormatWithText("%1$@ a 100%% %@ %d %s", "X"), "X a 100% %@ %d %s");
    EXPECT_EQ(FormatWithText("no place", "X"), "no place");
    EXPECT_EQ(FormatWithText("end %", "X"), "end %");
}

TEST(MainLocalizer, TheTestProgramLiesInNoBundle) {
    EXPECT_EQ(MainBundleResourcesFolder(), "");
    // An empty folder name lists no localisations, so the key comes back as the text.
    EXPECT_EQ(MainLocalizer().LocalizedString("APP_TITLE", {}, kReportTable), "APP_TITLE");
}

}  // namespace

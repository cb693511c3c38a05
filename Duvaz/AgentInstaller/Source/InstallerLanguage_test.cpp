// The user's language from the locale environment: the preferred entries, the pick among
// localisation names, the language name and the locale codes.
#include "Duvaz/AgentInstaller/Source/InstallerLanguage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/InstallerLanguageTestSupport.h"

namespace {

using InstallerTesting::ScopedLanguage;

// Checks the three environment-driven functions against the same settings, as they can rightly
// differ: "zh_TW.Big5" picks "zh_TW" and the locale "zhTW", yet the language name is "English",
// because that table has no Chinese row.
TEST(InstallerLanguage, TheEnvironmentDecidesInItsOrder) {
    // Used only for the direct pick. GetPreferredBundleLocale has its own list, which is why the
    // "es_MX" row expects "es_MX" from one and "esES" from the other.
    const std::vector<std::string> candidates = {"English", "Korean", "French", "German", "Spanish", "Russian",
                                                 "Portuguese", "Italian", "pt_PT", "zh_TW", "zh_CN", "en_GB", "es_MX"};
    const struct {
        const char* language;  // LANGUAGE
        const char* lang;      // LANG
        const char* picked;
        const char* bundleLanguage;
        const char* bundleLocale;
    } cases[] = {
        {nullptr, "de_DE.UTF-8", "German", "German", "deDE"},
        {"pt_PT", nullptr, "pt_PT", "Portuguese", "ptPT"},
        {"pt_BR:en", nullptr, "Portuguese", "Portuguese", "enUS"},  // "Portugese" maps to no code
        {"nl:fr_FR", "en_US.UTF-8", "French", "French", "frFR"},    // an unknown language is passed over
        {"", "zh_TW.Big5", "zh_TW", "English", "zhTW"},
        {nullptr, "en_GB.UTF-8@euro", "en_GB", "English", "enGB"},
        {nullptr, "es_MX", "es_MX", "Spanish", "esES"},  // the installer's own list has no es_MX
        {"C", "POSIX", "", "English", "enUS"},
        {nullptr, nullptr, "", "English", "enUS"},
        {nullptr, "ko_KR.eucKR", "Korean", "Korean", "koKR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language ? c.language : "-") + " / " + (c.lang ? c.lang : "-"));
        // Lives for one pass of the loop: it clears the four variables before setting the row's
        // values and restores them at the end, so no row sees the settings of another or of the
        // machine.
        ScopedLanguage language(c.language, c.lang);
        EXPECT_EQ(InstallerLanguage::PickPreferredLocalization(candidates), c.picked);
        EXPECT_EQ(InstallerLanguage::GetBundleLanguage(), c.bundleLanguage);
        EXPECT_EQ(InstallerLanguage::GetPreferredBundleLocale(), c.bundleLocale);
    }
}

// Covers matching without letter case ("ENGLISH", "de_de") and of whole names: "enTW" must give
// "zhTW", although it begins like an English code. Empty and unknown names must fall back to
// "enUS".
TEST(InstallerLanguage, NamesAndCodesMapToLocaleCodes) {
    const struct {
        const char* name;
        const char* code;
    } cases[] = {
        {"ENGLISH", "enUS"}, {"en_US", "enUS"}, {"German", "deDE"}, {"de_de", "deDE"}, {"enTW", "zhTW"},
        {"enCN", "zhCN"},    {"pt_PT", "ptPT"}, {"ptBR", "ptBR"},   {"Portugese", "enUS"}, {"Russian", "enUS"},
        {"ruRU", "ruRU"},    {"", "enUS"},      {"Klingon", "enUS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(InstallerLanguage::GetLocaleFromLanguageName(c.name), c.code);
    }
    // Null skips the table search altogether, a separate path from the unknown names above.
    EXPECT_EQ(InstallerLanguage::GetLocaleFromLanguageName(nullptr), "enUS");
}

}  // namespace

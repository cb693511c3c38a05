/*
 * Turns the locale variables of the environment into language and locale names.
 * GetPreferredLanguages reads and trims the entries, and the pick and the bundle language walk
 * that list from the front until one entry matches a table or a candidate.
 * GetPreferredBundleLocale chains the pick with the locale table. The variables are read anew on
 * each call, so a changed environment shows at once.
 */
#include "Duvaz/AgentInstaller/Source/InstallerLanguage.h"

#include <cstdlib>

#include "System/String/String.h"

namespace {

struct LanguageName {
    const char* code;
    const char* name;
    const char* otherSpelling;  // a name the installer's lists also use; null when none
};

// The languages the installer has localisations for.
const LanguageName kLanguageNames[] = {
    {"en", "English", nullptr}, {"ko", "Korean", nullptr},  {"fr", "French", nullptr},
    {"de", "German", nullptr},  {"es", "Spanish", nullptr}, {"ru", "Russian", nullptr},
    {"pt", "Portuguese", "Portugese"}, {"it", "Italian", nullptr}, {"pl", "Polish", nullptr},
};

// Expects the bare language code: "de" finds German, "de_DE" finds nothing, so callers cut the
// entry at "_" first. Null means the installer has no name for it, which callers must check.
const LanguageName* FindLanguage(const std::string& code) {
    for (const LanguageName& language : kLanguageNames) {
        if (Zentrova::String::EqualNoCase(language.code, code.c_str())) {
            return &language;
        }
    }
    return nullptr;
}

// "de_DE.UTF-8@euro": "de_DE"; "" for the portable locales.
std::string Tidy(const std::string& entry) {
    // With neither "." nor "@" the search gives npos, and substr then keeps the whole entry.
    std::string tidy = entry.substr(0, entry.find_first_of(".@"));
    return tidy == "C" || tidy == "POSIX" ? std::string() : tidy;
}

// A null name matches nothing, so the optional otherSpelling can be passed without a check.
bool Names(const std::string& candidate, const char* name) {
    return name != nullptr && Zentrova::String::EqualNoCase(candidate.c_str(), name);
}

// One locale code and up to three names that lead to it; unused places are null and must be
// skipped before comparing.
struct LocaleRow {
    const char* names[3];
    const char* code;
};

const LocaleRow kLocaleRows[] = {
    {{"English", "enUS", "en_US"}, "enUS"}, {{"Korean", "koKR", "ko_KR"}, "koKR"},
    {{"French", "frFR", "fr_FR"}, "frFR"},  {{"German", "deDE", "de_DE"}, "deDE"},
    {{"Spanish", "esES", "es_ES"}, "esES"}, {{"zh_TW", "zhTW", "enTW"}, "zhTW"},
    {{"zh_CN", "zhCN", "enCN"}, "zhCN"},    {{"en_GB", "enGB", nullptr}, "enGB"},
    {{"es_MX", "esMX", nullptr}, "esMX"},   {{"ru_RU", "ruRU", nullptr}, "ruRU"},
    {{"it_IT", "itIT", nullptr}, "itIT"},   {{"pl_PL", "plPL", nullptr}, "plPL"},
    {{"pt_BR", "ptBR", nullptr}, "ptBR"},   {{"pt_PT", "ptPT", nullptr}, "ptPT"},
};

}  // namespace

namespace InstallerLanguage {

std::vector<std::string> GetPreferredLanguages() {
    std::vector<std::string> languages;
    const auto add = [&languages](const std::string& entry) {
        const std::string tidy = Tidy(entry);
        if (!tidy.empty()) {
            languages.push_back(tidy);
        }
    };
    if (const char* list = std::getenv("LANGUAGE")) {
        const std::string text = list;
        // For "pt_BR:en", 8 characters long, the passes take 0 to 5 and 6 to 8, and start becomes
        // 9, which ends the loop. An empty LANGUAGE gives one empty entry, which add drops.
        for (size_t start = 0; start <= text.size();) {
            const size_t end = std::min(text.find(':', start), text.size());
            add(text.substr(start, end - start));
            start = end + 1;
        }
    }
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = std::getenv(variable)) {
            add(value);
        }
    }
    return languages;
}

std::string PickPreferredLocalization(const std::vector<std::string>& candidates) {
    for (const std::string& preferred : GetPreferredLanguages()) {
        for (const std::string& candidate : candidates) {
            // Language with territory is tried over the full candidate list before the language
            // alone. With "pt_PT", a candidate "pt_PT" therefore wins even when "Portuguese"
            // stands earlier in the list.
            if (preferred.find('_') != std::string::npos && Names(candidate, preferred.c_str())) {
                return candidate;
            }
        }
        // An entry without "_" is used whole. For "pt_BR" the code is "pt", which can match a
        // candidate "pt", "Portuguese" or "Portugese".
        const std::string code = preferred.substr(0, preferred.find('_'));
        const LanguageName* language = FindLanguage(code);
        for (const std::string& candidate : candidates) {
            if (Names(candidate, code.c_str()) ||
                (language != nullptr && (Names(candidate, language->name) || Names(candidate, language->otherSpelling)))) {
                return candidate;
            }
        }
    }
    return std::string();
}

// The territory plays no part here, and an entry without a row in kLanguageNames is passed over:
// "zh_TW:fr_FR" gives "French".
std::string GetBundleLanguage() {
    for (const std::string& preferred : GetPreferredLanguages()) {
        if (const LanguageName* language = FindLanguage(preferred.substr(0, preferred.find('_')))) {
            return language->name;
        }
    }
    return "English";
}

// Names are compared whole, without letter case, and the first matching row wins: "de_de" gives
// "deDE", while a bare "de" is in no row and gets the default.
std::string GetLocaleFromLanguageName(const char* name) {
    if (name != nullptr) {
        for (const LocaleRow& row : kLocaleRows) {
            for (const char* match : row.names) {
                if (match != nullptr && Zentrova::String::EqualNoCase(match, name)) {
                    return row.code;
                }
            }
        }
    }
    return "enUS";
}

// When no candidate fits, the pick is "", which no row holds, so the result is the default "enUS".
// For "es_MX" there is no exact candidate, the code "es" leads to "Spanish", and the table gives
// "esES".
std::string GetPreferredBundleLocale() {
    static const std::vector<std::string> kCandidates = {"English", "en_GB",     "Korean", "French",  "German",
                                                         "Italian", "Polish",    "Portugese", "pt_PT", "Russian",
                                                         "Spanish", "zh_TW",     "zh_CN"};
    return GetLocaleFromLanguageName(PickPreferredLocalization(kCandidates).c_str());
}

}  // namespace InstallerLanguage

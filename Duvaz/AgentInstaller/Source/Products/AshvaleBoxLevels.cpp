#include "Duvaz/AgentInstaller/Source/Products/AshvaleBoxLevels.h"

#include <initializer_list>

#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/NameValueMap.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "System/File/File.h"

namespace AshvaleRealms {

namespace {

bool IsFileAt(const std::string& path) { return Zentrova::File::IsFile(ConvertToNativePath(path).c_str()); }

// The folder with a backslash unless it ends with one; empty stays empty.
std::string DataFolderBase(const std::string& folder) {
    std::string base = folder;
    return base.empty() ? base : EnsureTrailingChar(base, '\\');
}

bool HasLevelData(const std::string& folder, std::initializer_list<const char*> names) {
    const std::string base = DataFolderBase(folder);
    if (base.empty()) {
        return false;
    }
    for (const char* name : names) {
        if (IsFileAt(FormatString("%sData\\%s", base.c_str(), name))) {
            return true;
        }
    }
    return false;
}

// "%1$sData\%2$s\<name with %2$s>" for each name, folder and locale unchanged.
bool HasLocaleArchive(const std::string& locale, const std::string& folder,
                      std::initializer_list<const char*> patterns) {
    if (locale.empty() || folder.empty()) {
        return false;
    }
    for (const char* pattern : patterns) {
        const std::string name = ReplaceAll(pattern, "%s", locale);
        if (IsFileAt(FormatString("%sData\\%s\\%s", folder.c_str(), locale.c_str(), name.c_str()))) {
            return true;
        }
    }
    return false;
}

// The films as the game ships them, set by set.
constexpr const char* kClassicFilms[] = {"RealmsLogo", "AshvaleIntro"};
constexpr const char* kExpansion1Films[] = {"EmberwakeIntro"};
constexpr const char* kExpansion2Films[] = {"FrostspireIntro", "FrostspireSiege"};
constexpr const char* kPatchedExpansion2Films[] = {"FrostspireThrone"};
constexpr const char* kExpansion3Films[] = {"SunderingIntro", "Riftfall", "Worldsend"};

std::string FilmName(const char* cinematic, int width) { return FormatString("%s_%d.avi", cinematic, width); }

template <size_t N>
std::vector<std::string> FilmsAt(const char* const (&films)[N], std::initializer_list<int> widths) {
    std::vector<std::string> names;
    for (int width : widths) {
        for (const char* film : films) {
            names.push_back(FilmName(film, width));
        }
    }
    return names;
}

// Every name present below the cinematics folder; the first missing one ends the test.
bool AllCinematicsAt(const std::string& locale, const std::string& folder, const std::vector<std::string>& names) {
    if (folder.empty()) {
        return false;
    }
    const std::string base = CinematicsFolder(locale, folder);
    for (const std::string& name : names) {
        if (!IsFileAt(base + name)) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> Expansion3Files() {
    std::vector<std::string> names;
    for (const char* film : kExpansion3Films) {
        names.push_back(FilmName(film, 800));
        names.push_back(FilmName(film, 1280));
        names.push_back(FormatString("%s.sbt", film));
        names.push_back(FormatString("%s.mp3", film));
    }
    return names;
}

// The held box level or locale of a dataset's tags.
struct HeldTag {
    int32_t number = 0;
    std::string name;
};

const NameValueMap& BoxLevelTags() {
    static const NameValueMap* const kTags = [] {
        auto* tags = new NameValueMap;
        tags->InitWithPairs("None", 0, "AllBoxLevels", 1, "Classic", 2, "Expansion1", 3, "Expansion2", 4,
                            "Expansion3", 5, "Expansion4", 6, static_cast<const char*>(nullptr));
        return tags;
    }();
    return *kTags;
}

constexpr int32_t kCommonLocale = 7;

const NameValueMap& LocaleTags() {
    static const NameValueMap* const kTags = [] {
        auto* tags = new NameValueMap;
        tags->InitWithPairs("None", 0, "common", kCommonLocale, "deDE", 8, "enCN", 9, "enGB", 10, "enTW", 11,
                            "enUS", 12, "esES", 13, "esMX", 14, "frFR", 15, "koKR", 16, "ruRU", 17, "zhCN", 18,
                            "zhTW", 19, "ptBR", 20, "ptPT", 21, "itIT", 22, static_cast<const char*>(nullptr));
        return tags;
    }();
    return *kTags;
}

// False when the tag names a second, different level or locale.
bool Hold(HeldTag& held, const std::string& tag, int32_t number) {
    if (held.number == 0) {
        held.number = number;
        held.name = tag;
        return true;
    }
    return number == held.number;
}

bool InstallConditionOf(const std::string& name) { return Conditions::IsTrue(("Install-" + name).c_str()); }

}  // namespace

bool IsBoxLevelInstalled(const std::string& boxCode) {
    const std::string folder = Symbols::Instance().Expand("{OriginalInstallPath}");
    if (boxCode == "ROA" || boxCode == "ROT") {
        return Symbols::Instance().Has("OriginalInstallPath");
    }
    if (boxCode == "XPA" || boxCode == "XPB") {
        return HasExpansion1Data(folder);
    }
    if (boxCode == "XPC") {
        return HasExpansion2Data(folder);
    }
    if (boxCode == "XPD") {
        return HasExpansion3Data(folder);
    }
    if (boxCode == "XPE") {
        return HasExpansion4Data(folder);
    }
    return false;
}

bool HasExpansion1Data(const std::string& folder) { return HasLevelData(folder, {"expansion.KVR", "expansion1.KVR"}); }
bool HasExpansion2Data(const std::string& folder) {
    return HasLevelData(folder, {"frostspire.KVR", "expansion2.KVR"});
}
bool HasExpansion3Data(const std::string& folder) { return HasLevelData(folder, {"expansion3.KVR"}); }
bool HasExpansion4Data(const std::string& folder) { return HasLevelData(folder, {"expansion4.KVR"}); }
bool HasAlternateData(const std::string& folder) {
    return !folder.empty() && IsFileAt(FormatString("%sData\\alternate.KVR", folder.c_str()));
}

bool HasLocaleData(const std::string& locale, const std::string& folder) {
    return HasLocaleArchive(locale, folder, {"locale-%s.KVR"});
}
bool HasExpansion1Speech(const std::string& locale, const std::string& folder) {
    return HasLocaleArchive(locale, folder, {"expansion-speech-%s.KVR", "expansion1-speech-%s.KVR"});
}
bool HasExpansion2Speech(const std::string& locale, const std::string& folder) {
    return HasLocaleArchive(locale, folder, {"frostspire-locale-%s.KVR", "expansion2-speech-%s.KVR"});
}
bool HasExpansion3Speech(const std::string& locale, const std::string& folder) {
    return HasLocaleArchive(locale, folder, {"expansion3-speech-%s.KVR"});
}
bool HasExpansion4Speech(const std::string& locale, const std::string& folder) {
    return HasLocaleArchive(locale, folder, {"expansion4-speech-%s.KVR"});
}

std::string CinematicsFolder(const std::string& locale, const std::string& folder) {
    return FormatString("%sData\\%s\\Interface\\Cinematics\\", folder.c_str(), locale.c_str());
}

std::vector<std::string> CinematicFileNames(CinematicSet set) {
    switch (set) {
        case CinematicSet::kClassic:
            return FilmsAt(kClassicFilms, {800, 1024});
        case CinematicSet::kExpansion1:
            return FilmsAt(kExpansion1Films, {800, 1024});
        case CinematicSet::kExpansion2:
            return FilmsAt(kExpansion2Films, {800, 1024, 1280});
        case CinematicSet::kPatchedExpansion2:
            return FilmsAt(kPatchedExpansion2Films, {800, 1024});
        case CinematicSet::kExpansion3:
            return Expansion3Files();
    }
    return {};
}

bool HasLowResClassicMovies(const std::string& locale, const std::string& folder) {
    return AllCinematicsAt(locale, folder, FilmsAt(kClassicFilms, {800}));
}
bool HasHighResClassicMovies(const std::string& locale, const std::string& folder) {
    return AllCinematicsAt(locale, folder, FilmsAt(kClassicFilms, {1024}));
}
bool HasClassicMovies(const std::string& locale, const std::string& folder) {
    return HasLowResClassicMovies(locale, folder) && HasHighResClassicMovies(locale, folder);
}
bool HasLowResExpansion1Movies(const std::string& locale, const std::string& folder) {
    return AllCinematicsAt(locale, folder, FilmsAt(kExpansion1Films, {800}));
}
bool HasHighResExpansion1Movies(const std::string& locale, const std::string& folder) {
    return AllCinematicsAt(locale, folder, FilmsAt(kExpansion1Films, {1024}));
}
bool HasExpansion1Movies(const std::string& locale, const std::string& folder) {
    return HasLowResExpansion1Movies(locale, folder) && HasHighResExpansion1Movies(locale, folder);
}
bool HasLowResExpansion2Movies(const std::string& locale, const std::string& folder) {
    return AllCinematicsAt(locale, folder, FilmsAt(kExpansion2Films, {800}));
}
bool HasHighResExpansion2Movies(const std::string& locale, const std::string& folder) {
    return AllCinematicsAt(locale, folder, FilmsAt(kExpansion2Films, {1024}));
}
bool HasWideExpansion2Movies(const std::string& locale, const std::string& folder) {
    return AllCinematicsAt(locale, folder, FilmsAt(kExpansion2Films, {1280}));
}
bool HasExpansion2MoviesAt1024(const std::string& locale, const std::string& folder) {
    return HasLowResExpansion2Movies(locale, folder) && HasHighResExpansion2Movies(locale, folder);
}
bool HasExpansion2MoviesAt1280(const std::string& locale, const std::string& folder) {
    return HasLowResExpansion2Movies(locale, folder) && HasWideExpansion2Movies(locale, folder);
}
bool HasExpansion2Movies(const std::string& locale, const std::string& folder) {
    return HasExpansion2MoviesAt1024(locale, folder) || HasExpansion2MoviesAt1280(locale, folder);
}
bool HasPatchedExpansion2Movies(const std::string& locale, const std::string& folder) {
    return AllCinematicsAt(locale, folder, FilmsAt(kPatchedExpansion2Films, {800, 1024}));
}
bool HasExpansion3Movies(const std::string& locale, const std::string& folder) {
    return AllCinematicsAt(locale, folder, Expansion3Files());
}

bool MatchDatasetTags(const std::vector<std::string>& tags) {
    HeldTag level;
    HeldTag locale;
    for (const std::string& tag : tags) {
        int32_t number = 0;
        if (BoxLevelTags().Find(tag.c_str(), &number)) {
            if (!Hold(level, tag, number)) {
                return false;
            }
        } else if (LocaleTags().Find(tag.c_str(), &number)) {
            if (!Hold(locale, tag, number)) {
                return false;
            }
        } else if (!Conditions::IsTrue(tag.c_str())) {
            return false;
        }
    }
    if (level.number != 0 && !InstallConditionOf(level.name)) {
        return false;
    }
    if (locale.number == 0 || locale.number == kCommonLocale) {
        return true;
    }
    return InstallConditionOf(locale.name);
}

}  // namespace AshvaleRealms

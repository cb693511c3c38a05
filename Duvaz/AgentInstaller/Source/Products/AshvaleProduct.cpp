/*
 * Decides whether a run is a clean, slim or upgrade install, or none of them, and publishes the
 * answer as named conditions. SetInstallConditions looks for an earlier install in the symbols and
 * then in the find-install path or the registry, and goes through either the clean or the existing
 * branch; the common step follows unless the existing branch returns false. Prepare reads
 * "RoATooNew", which the existing branch sets, so that refusal needs the conditions to be decided
 * first. Conditions, symbols, product data and installer state are shared objects, so a second run
 * starts from what the first one left.
 */
#include "Duvaz/AgentInstaller/Source/Products/AshvaleProduct.h"

#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLocationRules.h"
#include "Duvaz/AgentInstaller/Source/Products/AshvaleBoxLevels.h"
#include "Duvaz/AgentInstaller/Source/Products/AshvalePatcher.h"
#include "Duvaz/AgentInstaller/Source/Products/AshvaleVersionGate.h"
#include "Duvaz/AgentInstaller/Source/Script/ProductTables.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "Duvaz/Version/ComponentCatalog.h"
#include "Shared/Shared/SRegCompat/SRegCompat.h"
#include "System/File/File.h"
#include "System/Streaming/FileLayer.h"

using namespace AshvaleRealms;

namespace {

// Disc and tome counts belong together: tome n is looked for on {CD(n-1)}, so a change to one of
// them needs the same change to the other.
constexpr int kDiscCount = 15;
constexpr int kNumberedTomes = 15;
// The highest version a too-new install is told this installer accepts.
constexpr int32_t kHighestAcceptedVersion[4] = {5, 0, 0, 0};

void Set(const std::string& name, bool value) { Conditions::SetCondition(name.c_str(), value); }
bool IsTrue(const std::string& name) { return Conditions::IsTrue(name.c_str()); }

// Ends with '/' in native form.
std::string NormalisedFolder(std::string folder) {
    EnsureTrailingSeparator(folder);
    return ConvertToNativePath(folder);
}

// Any path kind other than 0 counts, so the application bundle, which is a folder, passes as well
// as a plain file such as "Uninstall.xml".
bool ExistsAt(const std::string& path) {
    return Zentrova::File::GetPathKind(ConvertToNativePath(path).c_str()) != 0;
}

// Whether the application is in the folder; an empty folder holds nothing.
bool HoldsApplication(const std::string& folder, const std::string& application) {
    if (folder.empty()) {
        return false;
    }
    // EnsureTrailingChar alters the string it is given, hence the copy. The backslash is turned
    // into native form by ExistsAt.
    std::string path = folder;
    return ExistsAt(EnsureTrailingChar(path, '\\') + application);
}

// The versions become part of the localisation key itself: highest 3.4.1.3456 and installed
// 4.0.0.3000 give a key that ends in "ExpectedVersion3.4.1.3456OrOlderButYouHave4.0.0.3000".
InstallerStatus RefuseTooNew(const int32_t highest[4], const int32_t installed[4]) {
    return InstallerStatus(
        kInstallerError,
        FormatLocalizedString("{%sExpectedVersion%d.%d.%d.%dOrOlderButYouHave%d.%d.%d.%d}", kApplicationName,
                              highest[0], highest[1], highest[2], highest[3], installed[0], installed[1],
                              installed[2], installed[3]));
}

// First entry of the slash-separated list, "enUS" for "enUS/enGB", and empty when the product data
// has no locale. It is read from the product data and not from the symbols, so the locale that
// SetExistingInstallConditions writes to the symbol of the same name does not change the answer.
std::string PrimaryLocale() {
    return GetDelimitedField(InstallerProductData::Instance().Expand("{ProductLocaleCode}").c_str(), '/', 0);
}

// Marks of what an install holds. They are cleared together because the level cut and the speech
// tests read them, and a mark left by an earlier run would steer both.
const char* const kInstalledLevels[] = {"Classic-Installed",    "Expansion1-Installed", "Expansion2-Installed",
                                        "Expansion3-Installed", "Expansion4-Installed", "Alternate-Installed",
                                        "HigherOrEqualBoxLevel-Installed", "5x-Installed"};
// Lowest level first. The cut turns entries off by the index 4 - level, so it depends on this
// order and on there being five of them.
const char* const kInstallLevels[] = {"Install-Classic", "Install-Expansion1", "Install-Expansion2",
                                      "Install-Expansion3", "Install-Expansion4"};

// The movie conditions set on an existing install, each with its test, in the order they are tried.
struct MovieCondition {
    const char* name;
    bool (*test)(const std::string& locale, const std::string& folder);
};
// The tests do not exclude one another: with all the base game's films in place, the plain, the
// low and the high resolution condition are all set.
const MovieCondition kMovieConditions[] = {
    {"Expansion3MoviesInstalled", HasExpansion3Movies},
    {"Expansion2MoviesInstalled", HasExpansion2Movies},
    {"LowResExpansion2MoviesInstalled", HasLowResExpansion2Movies},
    {"HighResExpansion2MoviesInstalled", HasHighResExpansion2Movies},
    {"PatchedExpansion2MoviesInstalled", HasPatchedExpansion2Movies},
    {"Expansion1MoviesInstalled", HasExpansion1Movies},
    {"LowResExpansion1MoviesInstalled", HasLowResExpansion1Movies},
    {"HighResExpansion1MoviesInstalled", HasHighResExpansion1Movies},
    {"ClassicMoviesInstalled", HasClassicMovies},
    {"LowResClassicMoviesInstalled", HasLowResClassicMovies},
    {"HighResClassicMoviesInstalled", HasHighResClassicMovies},
};

}  // namespace

// Built on the first call and then shared by reference. The clean branch clears "has-" for these
// locales and the existing branch probes them, so a locale left out here is missed by both loops.
const std::vector<const char*>& AshvaleInstallLocales() {
    static const std::vector<const char*> kLocales = {"enGB", "frFR", "deDE", "esES", "enUS",
                                                      "esMX", "ruRU", "enCN", "enTW", "zhCN",
                                                      "zhTW", "koKR", "ptBR", "ptPT", "itIT"};
    return kLocales;
}

// Fills 38 archive patterns in a fixed order: 5 leading ones, 15 numbered tomes on the bootstrap
// path, 3 single ones and 15 on the discs. The names in braces are stored as they are and not
// expanded here.
RoAProductSpecific::RoAProductSpecific() {
    applicationName = kApplicationName;
    bootstrapArchives = MakeBootstrapArchives({"{BootstrapEXE}", "{Bundle}standalone.KVR",
                                               "{BootstrapPath}Installer UI.kvr", "{BootstrapPath}Installer Tome.kvr",
                                               "{BootstrapPath}Installer Tome.kvre"});
    for (int tome = 1; tome <= kNumberedTomes; ++tome) {
        bootstrapArchives.push_back({FormatString("{BootstrapPath}Installer Tome %d.kvr", tome), 0});
    }
    bootstrapArchives.push_back({"{BootstrapPath}Installer Tome 1.kvre", 0});
    bootstrapArchives.push_back({"{CD0}Installer UI.kvr", 0});
    bootstrapArchives.push_back({"{CD0}Installer Tome.kvr", 0});
    // Tome n lies on the disc numbered n - 1.
    for (int tome = 1; tome <= kNumberedTomes; ++tome) {
        bootstrapArchives.push_back({FormatString("{CD%d}Installer Tome %d.kvr", tome - 1, tome), 0});
    }
    // The names count from 1 while the {CDn} symbols count from 0, so the entry at index 0 is
    // "Ashvale Realms Disc 1".
    for (int disc = 1; disc <= kDiscCount; ++disc) {
        discNames.push_back(FormatString("Ashvale Realms Disc %d", disc));
    }
}

std::string RoAProductSpecific::ReadRegistryInstallFolder() {
    std::string folder = ReadInstalledPathAlias(
        InstallerProductData::Instance().Expand("{BaseInstallRegistryKey}"), SRegCompat::kLocalMachine);
    TrimPathAtGameApplication(folder);
    // An empty folder stays empty: no bundle is looked for relative to the working folder.
    return folder.empty() ? folder : EnsureTrailingChar(folder, '\\');
}

// Two refusals are tried before the version gate. The "RoATooNew" one does no comparison of its
// own but relies on the condition, and it needs the registry key because it reads the installed
// version from the folder stored there.
InstallerStatus RoAProductSpecific::Prepare(KVRArchive&) {
    const InstallerProductData& data = InstallerProductData::Instance();
    const bool hasRegistryKey = data.Has("BaseInstallRegistryKey");
    if (Conditions::IsTrue("RoATooNew") && hasRegistryKey) {
        // When the version cannot be read these values stay and appear in the message as
        // "-1.-1.-1.-1".
        int32_t installed[4] = {-1, -1, -1, -1};
        ReadInstalledGameVersion(ReadRegistryInstallFolder(), installed);
        return RefuseTooNew(kHighestAcceptedVersion, installed);
    }
    if (data.Has("TargetVersion")) {
        // Without the key the folder is empty; the read then fails and the target step refuses
        // nothing.
        const std::string folder = hasRegistryKey ? ReadRegistryInstallFolder() : std::string();
        int32_t target[4] = {};
        SplitVersionText(data.Expand("{TargetVersion}").c_str(), target);
        int32_t installed[4] = {};  // 0 when the read fails
        const bool read = ReadInstalledGameVersion(folder, installed);
        // Only the major and the build parts count; an equal build is no upgrade.
        if (read && (installed[0] > target[0] || installed[3] >= target[3])) {
            // With target 3.4.1.3456, an installed 4.0.0.3000 is refused for its major and
            // 3.4.1.3456 for its equal build, while 3.9.9.3455 passes although its minor part is
            // higher.
            return RefuseTooNew(target, installed);
        }
        if (data.Has("3xxTo33xSoundMigration")) {
            // True for 3.3 and later within major 3, false for 3.2, and false after a failed read.
            // A refusal returns before this point and leaves the condition as it was.
            Conditions::SetCondition("MigrateSoundData", installed[0] == 3 && installed[1] >= 3);
        }
    }
    return CheckVersionGate();
}

bool RoAProductSpecific::IsDatasetIncluded(const std::vector<std::string>& datasets) {
    return MatchDatasetTags(datasets);
}

bool RoAProductSpecific::StoreInstallPath(const std::string& installFolder) {
    return StoreAshvaleInstallPath(installFolder);
}

int32_t RoAProductSpecific::GetComponentBlueprintSet() { return Version::kProductOnlineGame; }

void RoAProductSpecific::SetInstallConditions() {
    // At most one of the three is set further down, so clearing them first keeps the type of an
    // earlier run from standing beside the new one. When the existing branch ends early, all three
    // stay false.
    for (const char* type : {"SlimInstall", "UpgradeInstall", "CleanInstall"}) {
        Conditions::SetCondition(type, false);
    }
    const Symbols& symbols = Symbols::Instance();
    const std::string application = GetApplicationName();

    // Kept apart from the found folder because the existing branch prefers the found one, yet
    // probes the locale list only when this one is set.
    std::string earlierFolder;
    if (symbols.Has("OriginalInstallPath")) {
        const std::string original = symbols.Expand("{OriginalInstallPath}");
        if (HoldsApplication(original, application)) {
            earlierFolder = NormalisedFolder(original);
        }
    }

    std::string foundFolder;
    std::string findInstall = GetInstallerFindInstallPath();
    // A find-install path shuts out the registry even when the game turns out not to be in it.
    if (!findInstall.empty()) {
        // The path may point into the bundle, such as "found/Ashvale Realms.app/Contents"; the cut
        // leaves the folder that holds the bundle.
        TrimPathAtGameApplication(findInstall);
        if (HoldsApplication(findInstall, application)) {
            foundFolder = NormalisedFolder(findInstall);
        }
    } else if (InstallerProductData::Instance().Has("BaseInstallRegistryKey")) {
        // Not probed here: the existing branch takes it only when the application is in it.
        const std::string stored = ReadRegistryInstallFolder();
        if (!stored.empty()) {
            foundFolder = NormalisedFolder(stored);
        }
    }

    // The user's own choice of the shortcut stands.
    const bool shortcut = Conditions::HasChanged("CreateDesktopShortcut") ? IsTrue("CreateDesktopShortcut") : true;
    Set("CreateDesktopShortcut", shortcut);

    const InstallerProductDefs& defs = InstallerProductDefs::Instance();
    const std::string trialCode = defs.Has("TrialCode") ? defs.Expand("{TrialCode}") : std::string("0");
    // A missing trial code and the code "0" both stand for the full game.
    if (trialCode != "0") {
        Set("IsTrial", true);
    }

    const bool installAgain = IsTrue("InstallAgainButtonClicked");
    // One folder is enough for the existing branch, but the install-again button leads to a clean
    // install whatever was found.
    if ((earlierFolder.empty() && foundFolder.empty()) || installAgain) {
        SetCleanInstallConditions();
    } else if (!SetExistingInstallConditions(earlierFolder, foundFolder)) {
        // The install is too new or already at the box level, so the product code, the primary
        // locale and the uninstall data are not published.
        return;
    }
    SetCommonInstallConditions();
}

void RoAProductSpecific::SetCleanInstallConditions() {
    if (!IsTrue("InstallAgainButtonClicked")) {
        Set("Find-Install", true);
    }
    // This also clears "Classic-Installed", without which SetLocaleInstallConditions does not set
    // "has-" for the primary locale in the common step.
    SetBoxLevelInstallConditions(true);
    Set("CleanInstall", true);
    for (const char* name : {"ClassicMoviesInstalled", "Expansion3MoviesInstalled", "Expansion2MoviesInstalled",
                             "Expansion1MoviesInstalled", "CleanUpExistingInstall", "RoAWrongLocale"}) {
        Set(name, false);
    }
    for (const char* locale : AshvaleInstallLocales()) {
        Set(FormatString("has-%s", locale), false);
    }
}

bool RoAProductSpecific::SetExistingInstallConditions(const std::string& earlierFolder,
                                                      const std::string& foundFolder) {
    const std::string application = GetApplicationName();
    std::string installFolder = earlierFolder;
    // A found folder wins over the earlier one only when the game is in it. The test is needed
    // here because a registry folder arrives unprobed. If neither folder qualifies, installFolder
    // stays empty and no version is read.
    if (!foundFolder.empty() && foundFolder != earlierFolder && HoldsApplication(foundFolder, application)) {
        installFolder = foundFolder;
    }

    // An unreadable version leaves the major at -1, which is neither 5 nor 6 to 8, so the install
    // is treated as an upgrade.
    int32_t version[4] = {-1, -1, -1, -1};
    ReadInstalledGameVersion(installFolder, version);
    const int32_t major = version[0];

    Set("Classic-Installed", true);
    Set("Expansion1-Installed", HasExpansion1Data(installFolder));
    Set("Expansion2-Installed", HasExpansion2Data(installFolder));
    Set("Expansion3-Installed", HasExpansion3Data(installFolder));
    Set("Expansion4-Installed", HasExpansion4Data(installFolder));
    Set("Alternate-Installed", HasAlternateData(installFolder));
    const bool boxLevelHeld = IsBoxLevelInstalled(Symbols::Instance().Expand("{ProductCode}"));
    Set("HigherOrEqualBoxLevel-Installed", boxLevelHeld);
    Set("5x-Installed", major == 5);

    if (major == 5) {
        if (boxLevelHeld) {
            return false;  // already what this install would make
        }
        Set("SlimInstall", true);
    } else if (major >= 6 && major <= 8) {
        Set("RoATooNew", true);
        return false;
    } else {
        Set("UpgradeInstall", true);
    }

    // Has to follow the installed marks above, since the cut may be worked out from them; false
    // keeps them.
    SetBoxLevelInstallConditions(false);

    if (!earlierFolder.empty()) {
        const std::string list = InstallerProductData::Instance().Expand("{ProductLocaleCode}");
        // An empty field ends the list. For "enUS/enGB" with enGB alone installed, the symbol is
        // first enUS and ends as enGB; with enUS installed the loop stops at its first entry.
        for (int index = 0;; ++index) {
            const std::string locale = GetDelimitedField(list.c_str(), '/', index);
            if (locale.empty()) {
                break;
            }
            // The last one listed stays when none is installed.
            Symbols::Instance().SetBaseValue("ProductLocaleCode", locale);
            if (HasLocaleData(locale, installFolder)) {
                break;
            }
        }
    }

    // Comes after the level marks, because they decide which expansions' speech a locale must
    // have.
    for (const char* locale : AshvaleInstallLocales()) {
        if (HasLocaleData(locale, installFolder)) {
            SetLocaleInstallConditions(locale, installFolder);
        }
    }

    const std::string primary = PrimaryLocale();
    for (const MovieCondition& movie : kMovieConditions) {
        if (movie.test(primary, installFolder)) {
            Set(movie.name, true);
        }
    }
    return true;
}

void RoAProductSpecific::SetCommonInstallConditions() {
    // Runs after the level cut, so an option such as "Expansion4" turns a cut level back on.
    for (const std::string& option : InstallerState::Instance().optionList) {
        Set("Install-" + option, true);
    }
    const std::string primary = PrimaryLocale();
    SetLocaleInstallConditions(primary, std::string());
    Set("Primary-Install-" + primary, true);

    const std::string productCode = Symbols::Instance().Expand("{ProductCode}");
    // XPB answers to the conditions for XPA as well, but not the other way round.
    if (productCode == "XPB") {
        Set("XPA", true);
    }
    Set(productCode, true);

    if (Zentrova::Streaming::IsStreamingEnabled()) {
        Set("Streaming", true);
    }

    // An install asked for by the button leaves the uninstall path and location in the installer
    // state untouched.
    if (IsTrue("InstallAgainButtonClicked")) {
        Set("UpdateUninstall", false);
        return;
    }
    InstallerState& state = InstallerState::Instance();
    // Written even when empty, so a path left by an earlier run does not stay in use.
    state.uninstallPath = GetInstalledPath();
    state.uninstallLocation = 0;
    // No installed path means no uninstall data: nothing is looked for in the working folder.
    Set("UpdateUninstall", !state.uninstallPath.empty() && ExistsAt(state.uninstallPath + "Uninstall.xml"));
}

void RoAProductSpecific::SetBoxLevelInstallConditions(bool reset) {
    // Comes before the cut: when levels are matched to the installed ones, cleared marks mean that
    // nothing is cut.
    if (reset) {
        for (const char* name : kInstalledLevels) {
            Set(name, false);
        }
    }
    for (const char* name : kInstallLevels) {
        Set(name, true);
    }
    // How many of the highest levels are cut, from "Install-Expansion4" down.
    int cut = 0;
    // Matched to the install, the highest level found sets the cut: the second expansion gives 2
    // and leaves the levels up to itself. The base game alone gives 3, the same as the first
    // expansion, so "Install-Expansion1" stays on.
    if (InstallerProductData::Instance().Has("MatchInstalledBoxLevelToUsersBoxLevel")) {
        if (!IsTrue("Expansion4-Installed")) {
            if (IsTrue("Expansion3-Installed")) {
                cut = 1;
            } else if (IsTrue("Expansion2-Installed")) {
                cut = 2;
            } else if (IsTrue("Classic-Installed") || IsTrue("Expansion1-Installed")) {
                cut = 3;
            }
        }
        if (IsTrue("Expansion1-Installed")) {
            Set("Has-Expansion1-Sound", true);
        }
        if (IsTrue("Expansion2-Installed")) {
            Set("Has-Expansion2-Sound", true);
        }
    } else {
        // A code not named here, such as XPE, cuts nothing.
        const std::string box = Symbols::Instance().Expand("{ProductCode}");
        if (box == "XPD") {
            cut = 1;
        } else if (box == "XPC") {
            cut = 2;
        } else if (box == "ROA" || box == "ROT" || box == "XPA" || box == "XPB") {
            cut = 3;
        }
    }
    // A cut of 2 turns off the indexes 4 and 3, "Install-Expansion4" and "Install-Expansion3".
    for (int level = 0; level < cut; ++level) {
        Set(kInstallLevels[4 - level], false);
    }
}

void RoAProductSpecific::SetLocaleInstallConditions(const std::string& locale, const std::string& folder) {
    std::string where = folder;
    if (where.empty() && Symbols::Instance().Has("OriginalInstallPath")) {
        where = Symbols::Instance().Expand("{OriginalInstallPath}");
        if (!where.empty()) {
            EnsureTrailingChar(where, '\\');
        }
    }
    const std::string has = "has-" + locale;
    if (IsTrue("Classic-Installed") && HasLocaleData(locale, where)) {
        Set(has, true);
    }
    struct SpeechTest {
        const char* installed;
        bool (*present)(const std::string& locale, const std::string& folder);
    };
    static const SpeechTest kSpeech[] = {{"Expansion1-Installed", HasExpansion1Speech},
                                         {"Expansion2-Installed", HasExpansion2Speech},
                                         {"Expansion3-Installed", HasExpansion3Speech},
                                         {"Expansion4-Installed", HasExpansion4Speech}};
    for (const SpeechTest& speech : kSpeech) {
        // Takes back what was set just above: a locale with its base data but without the speech
        // of an installed expansion ends as not there.
        if (IsTrue(speech.installed) && !speech.present(locale, where)) {
            Set(has, false);
        }
    }
    // Does not depend on "has-", so a locale with incomplete data can still be installed. An empty
    // list of locale codes lets a locale in.
    if (InstallerState::Instance().IsLocaleCodeListed(locale)) {
        Set("Install-" + locale, true);
    }
}

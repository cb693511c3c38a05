/*
 * Answers the installer's platform questions for a Unix-like desktop: folders, language, install
 * volume, shortcuts and whether a path may be installed to. Folders come from the acting user,
 * some falling back to the install folder in InstallerState, so that state must be filled in
 * first. Languages come from the environment and are matched against fixed tables. A shortcut is a
 * symbolic link, or a launcher file on the desktop, and is built under a temporary name and
 * renamed into place. Paths arrive in installer form and are converted to native form before the
 * file system sees them.
 */
#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "Duvaz/AgentInstaller/Source/Script/ConflictManager.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerVolumes.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLocationRules.h"
#include "Duvaz/AgentInstaller/Source/Script/ProductTables.h"
#include "Duvaz/Elevated/ActingUser.h"
#include "Duvaz/Elevated/AdminCommands.h"
#include "Duvaz/Elevated/PathGuard.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/Platform/File.h"
#include "System/Platform/SafeFiles.h"
#include "System/String/String.h"
#include "System/Thread/Thread.h"

namespace InstallerPlatform {

namespace {

namespace P = Zentrova::Platform;

// The existing folder of that kind in installer form with its trailing backslash; empty otherwise.
std::string UserFolder(P::UserFolderKind kind) {
    std::string folder;
    // No answer, an empty answer and a folder that does not exist all become the empty string, so
    // callers have one case to test.
    if (!Duvaz::Admin::ActingUserFolder(kind, &folder) || folder.empty() ||
        !Zentrova::File::IsDirectory(folder.c_str())) {
        return std::string();
    }
    // Converted only after the directory check, which needs the native form. The trailing
    // backslash lets callers append a name directly.
    folder = ConvertToInstallerPath(folder);
    return EnsureTrailingChar(folder, '\\');
}

// Read from the state on each call, so a change of userPath takes effect at once.
std::string InstallFolder() { return InstallerState::Instance().userPath; }

std::string UserFolderOrInstallFolder(P::UserFolderKind kind) {
    const std::string folder = UserFolder(kind);
    return folder.empty() ? InstallFolder() : folder;
}

}  // namespace

// There is no fallback here: empty means no desktop, and IsInDesktopFolder depends on telling that
// apart from the install folder.
std::string GetDesktopFolder() { return UserFolder(P::UserFolderKind::kDesktop); }
std::string GetShortcutFolder() { return GetDesktopFolder(); }
std::string MakeShortcutFileName(const std::string& name) { return name; }
std::string GetUserApplicationSupportFolder() { return UserFolderOrInstallFolder(P::UserFolderKind::kApplicationSupport); }
std::string GetSharedDataFolder() { return UserFolderOrInstallFolder(P::UserFolderKind::kShared); }
std::string GetUserPreferencesFolder() { return UserFolder(P::UserFolderKind::kPreferences); }
std::string GetMyDocumentsFolder() { return GetUserApplicationSupportFolder(); }
std::string GetCommonAppDataFolder() { return GetSharedDataFolder(); }
// The start menu functions all give the install folder, so a shortcut placed there lies inside the
// install and can get a relative link.
std::string GetStartMenuFolder() { return InstallFolder(); }
std::string GetStartMenuRootFolder() { return InstallFolder(); }
std::string GetUserStartMenuFolder() { return InstallFolder(); }
std::string GetUserStartMenuRootFolder() { return InstallFolder(); }
std::string GetUserAppDataFolder() { return InstallFolder(); }
std::string GetSystemFolder() { return "\\usr\\"; }

bool GetLocationFolder(int32_t location, std::string* folder) {
    using Lookup = std::string (*)();
    // The position in this table is the location number less 1, so entries must not be reordered:
    // location 11 reads index 10, the shared data folder.
    static const Lookup kFolders[] = {
        [] { return std::string(); },                          // 1 root
        [] { return InstallerState::Instance().userPath; },      // 2 user
        [] { return InstallerState::Instance().uninstallPath; }, // 3 uninstall
        &GetDesktopFolder,                                       // 4 desktop
        &GetStartMenuFolder,                                     // 5 start_menu
        &GetStartMenuRootFolder,                                 // 6 start_menu_root
        &GetUserStartMenuFolder,                                 // 7 start_menu_user
        &GetUserStartMenuRootFolder,                             // 8 start_menu_user_root
        &GetUserApplicationSupportFolder,                        // 9 my_documents_user
        &GetUserAppDataFolder,                                   // 10 appdata_user
        &GetSharedDataFolder,                                    // 11 appdata_common
        &GetUserPreferencesFolder,                               // 12 preferences_user
    };
    constexpr int32_t kCount = static_cast<int32_t>(sizeof(kFolders) / sizeof(kFolders[0]));
    // An unknown number leaves *folder untouched. True does not promise a name: location 1 gives
    // an empty string, and so does 4 when there is no desktop.
    if (location < 1 || location > kCount) {
        return false;
    }
    *folder = kFolders[location - 1]();
    return true;
}

// ---- Languages ----

namespace {

// The languages the installer is localised in, by their code, under the names its localisations
// carry (the Portuguese one is spelled as it always was; candidate lists elsewhere spell it right,
// so that spelling matches too).
struct LanguageName {
    const char* code;
    const char* name;
    // A second accepted spelling, or null; NameMatches tests for null before comparing.
    const char* alsoWritten;
};
constexpr LanguageName kLanguageNames[] = {
    {"en", "English", nullptr}, {"ko", "Korean", nullptr},  {"fr", "French", nullptr},
    {"de", "German", nullptr},  {"it", "Italian", nullptr}, {"pl", "Polish", nullptr},
    {"pt", "Portugese", "Portuguese"}, {"ru", "Russian", nullptr}, {"es", "Spanish", nullptr}};

const LanguageName* LanguageNameOf(const std::string& language) {
    // Only the part before the underscore counts: "de_DE" and "de" both look up "de". Without an
    // underscore, find gives npos and substr keeps the whole text.
    const std::string code = language.substr(0, language.find('_'));
    for (const LanguageName& entry : kLanguageNames) {
        if (Zentrova::String::EqualNoCase(code.c_str(), entry.code)) {
            return &entry;
        }
    }
    return nullptr;
}

const char* EnglishNameOf(const std::string& language) {
    const LanguageName* entry = LanguageNameOf(language);
    // The name is a literal from the table, so the pointer stays valid; null means the language
    // has no entry, as with "zh_CN".
    return entry != nullptr ? entry->name : nullptr;
}

// "de_DE.UTF-8@euro" reads "de_DE"; "C" and "POSIX" read "".
std::string PlainLanguage(const std::string& text) {
    std::string language = text.substr(0, text.find_first_of(".@"));
    // These two name no language. Clearing them lets the caller pass over the value, so "C.UTF-8"
    // in one variable does not hide a language in the next.
    if (language == "C" || language == "POSIX") {
        language.clear();
    }
    return language;
}

// A name with a territory ("pt_PT") matches that language and territory; a language name
// ("German") matches the language whatever its territory.
bool NameMatches(const std::string& name, const std::string& language, bool withTerritory) {
    if (withTerritory) {
        // The underscore test keeps plain names such as "German" out of this pass.
        return name.find('_') != std::string::npos && Zentrova::String::EqualNoCase(name.c_str(), language.c_str());
    }
    // Only the language part is looked up, so a user of pt_BR matches "Portugese" here, while a
    // candidate "pt_PT" is ruled out by its underscore.
    const LanguageName* entry = LanguageNameOf(language);
    return name.find('_') == std::string::npos && entry != nullptr &&
           (Zentrova::String::EqualNoCase(name.c_str(), entry->name) ||
            (entry->alsoWritten != nullptr && Zentrova::String::EqualNoCase(name.c_str(), entry->alsoWritten)));
}

}  // namespace

std::vector<std::string> GetEnvironmentLanguages() {
    std::vector<std::string> languages;
    // The order is the order of preference. LANGUAGE may hold a list, so LANGUAGE=de:fr with
    // LANG=en_US.UTF-8 gives de, fr, en_US. Repeated languages are kept, which does no harm where
    // the first match wins.
    for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr) {
            continue;
        }
        std::vector<std::string> parts;
        SplitString(value, ':', parts);
        for (const std::string& part : parts) {
            const std::string language = PlainLanguage(part);
            if (!language.empty()) {
                languages.push_back(language);
            }
        }
    }
    return languages;
}

std::string ChooseLanguageName(const std::vector<std::string>& names) {
    // The closer match first: "pt_PT" wins over "Portugese" for a user of pt_PT.
    for (const std::string& language : GetEnvironmentLanguages()) {
        // Both passes finish for one language before the next is tried, so a loose match for the
        // user's first language beats an exact match for the second.
        for (const bool withTerritory : {true, false}) {
            for (const std::string& name : names) {
                if (NameMatches(name, language, withTerritory)) {
                    return name;
                }
            }
        }
    }
    // With no match the first candidate wins, so callers should put their default at the front; an
    // empty list gives an empty string.
    return names.empty() ? std::string() : names.front();
}

std::string GetBundleLanguage() {
    for (const std::string& language : GetEnvironmentLanguages()) {
        // Languages outside the table are passed over, not treated as the end of the search:
        // "zh_CN:fr" gives "French".
        if (const char* english = EnglishNameOf(language)) {
            return english;
        }
    }
    return "English";
}

std::string GetPreferredBundleLocale() {
    // "English" stands first because ChooseLanguageName falls back to the front. The names with a
    // territory match only a user of exactly that territory.
    static const std::vector<std::string> kCandidates = {"English", "en_GB",     "Korean", "French",  "German",
                                                         "Italian", "Polish",    "Portugese", "pt_PT", "Russian",
                                                         "Spanish", "zh_TW",     "zh_CN"};
    return GetLocaleFromLanguageName(ChooseLanguageName(kCandidates).c_str());
}

std::string GetLocaleFromLanguageName(const char* name) {
    struct Row {
        const char* names[3];
        const char* code;
    };
    // Each row lists the spellings accepted for one code, compared without regard to case: "fr_fr"
    // gives "frFR" and "enTW" gives "zhTW".
    static const Row kRows[] = {
        {{"English", "enUS", "en_US"}, "enUS"}, {{"Korean", "koKR", "ko_KR"}, "koKR"},
        {{"French", "frFR", "fr_FR"}, "frFR"},  {{"German", "deDE", "de_DE"}, "deDE"},
        {{"Spanish", "esES", "es_ES"}, "esES"}, {{"zh_TW", "zhTW", "enTW"}, "zhTW"},
        {{"zh_CN", "zhCN", "enCN"}, "zhCN"},    {{"en_GB", "enGB", nullptr}, "enGB"},
        {{"es_MX", "esMX", nullptr}, "esMX"},   {{"ru_RU", "ruRU", nullptr}, "ruRU"},
        {{"it_IT", "itIT", nullptr}, "itIT"},   {{"pl_PL", "plPL", nullptr}, "plPL"},
        {{"pt_BR", "ptBR", nullptr}, "ptBR"},   {{"pt_PT", "ptPT", nullptr}, "ptPT"},
    };
    // A null or unlisted name falls through to "enUS", so the result is never null.
    if (name != nullptr) {
        for (const Row& row : kRows) {
            for (const char* candidate : row.names) {
                // Rows with two spellings fill the third place with null, which must not reach the
                // comparison.
                if (candidate != nullptr && Zentrova::String::EqualNoCase(name, candidate)) {
                    return row.code;
                }
            }
        }
    }
    return "enUS";
}

// ---- Volumes ----

namespace {
// Null means the real volume search; a test can put its own finder here.
std::atomic<VolumeFinder> g_volumeFinder{nullptr};
}  // namespace

std::string FindInstallVolume(const std::string& title, const std::string& checkFile) {
    // Loaded once, so the null test and the call see the same pointer even if another thread
    // stores a new one in between.
    const VolumeFinder finder = g_volumeFinder.load();
    return finder != nullptr ? finder(title, checkFile) : FindVolumeContainingFile(title, checkFile);
}

void SetVolumeFinderForTesting(VolumeFinder finder) { g_volumeFinder.store(finder); }

std::string WaitForInstallVolume(const std::string& title, const std::string& checkFile, const std::string& prompt) {
    if (InstallerProductData::Instance().Has("Web_Install")) {
        return std::string();  // the data comes over the network, never on a disc
    }
    constexpr int32_t kWaitingForDisc = 802;
    // Blocks the calling thread until the volume turns up or a back-out is requested. An empty
    // result therefore means a web install or a back-out, not a single failed search.
    while (!InstallerEngine::IsBackingOut()) {
        const std::string root = FindInstallVolume(title, checkFile);
        if (!root.empty()) {
            // The product data is reloaded before the root is returned, so the caller goes on with
            // what this volume says.
            ReloadProductDataFromVolume(root);
            InstallerProgressStatus::ClearImpedimentMessage();
            return root;
        }
        // Set again on every turn, about ten times a second, until the volume is found.
        InstallerProgressStatus::SetImpedimentMessage(kWaitingForDisc, prompt);
        Zentrova::Thread::SleepMs(100);
    }
    return std::string();
}

// ---- Entries of other platforms ----

InstallerStatus CreateAddRemoveProgramsEntry(const std::string&, const std::string&, const std::string&,
                                             const std::string&, const std::string&, const std::string&,
                                             const std::string&, const std::string&, const std::string&) {
    // Nothing is registered here; the success lets a script that asks for the entry carry on.
    return InstallerStatus();
}

InstallerStatus RenameAddRemoveProgramsEntry(const std::string&, const std::string&) { return InstallerStatus(); }

bool IsUserAdministrator() { return true; }

// ---- Deletions at shutdown ----

namespace {
std::vector<std::string>& ScheduledDeletions() {
    // A static inside the function is built on first use, so it does not depend on the order in
    // which globals are initialised.
    static std::vector<std::string> paths;
    return paths;
}
}  // namespace

InstallerStatus ScheduleDeletionAtShutdown(const std::string& path) {
    // Only records the path; the deletion is left to whoever takes the list. A path scheduled
    // twice is listed twice.
    ScheduledDeletions().push_back(path);
    return InstallerStatus();
}

std::vector<std::string> TakeScheduledDeletions() {
    std::vector<std::string> paths;
    // The swap empties the list in the same step, so a second call does not hand out the same
    // paths again.
    paths.swap(ScheduledDeletions());
    return paths;
}

}  // namespace InstallerPlatform

// ---- Shortcuts ----

namespace {

namespace P = Zentrova::Platform;

constexpr char kLauncherSuffix[] = ".desktop";
constexpr uint32_t kLauncherMode = 0755;  // desktops run only launchers marked runnable

bool EndsWithNoCase(const std::string& text, const char* suffix) {
    const size_t length = std::char_traits<char>::length(suffix);
    // The length is compared first, since the subtraction would otherwise point before the start
    // of a shorter text.
    return text.size() >= length && Zentrova::String::EqualNoCase(text.c_str() + text.size() - length, suffix);
}

std::string WithoutTrailingSeparators(std::string path) {
    // Stops at one character, so "/" stays the root while "/a/b//" becomes "/a/b".
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// The text a link at linkPath stores to reach target: relative when both lie in the install folder,
// so that the install can be moved as a whole.
std::string LinkText(const std::filesystem::path& target, const std::filesystem::path& linkPath) {
    const std::string root = WithoutTrailingSeparators(ConvertToNativePath(InstallerState::Instance().userPath));
    // The paths are compared as text without touching the disk, so the target need not exist yet
    // and links are not followed.
    const std::filesystem::path base = std::filesystem::path(root).lexically_normal();
    auto inside = [&base, &root](const std::filesystem::path& path) {
        const std::filesystem::path relative = path.lexically_normal().lexically_relative(base);
        // A path outside the base starts with ".." once made relative. Whole components are
        // compared, so a folder named "..data" still counts as inside.
        return !root.empty() && !relative.empty() && *relative.begin() != "..";
    };
    if (!root.empty() && inside(target) && inside(linkPath)) {
        // A link is read from the folder that holds it, hence parent_path: with the install in /g,
        // a link /g/links/app to /g/bin/app stores "../bin/app".
        return target.lexically_normal().lexically_relative(linkPath.parent_path().lexically_normal()).string();
    }
    return target.string();
}

// Whether the folder of a native path is the desktop, links resolved on both sides.
bool IsInDesktopFolder(const std::string& path) {
    const std::string desktop = InstallerPlatform::GetDesktopFolder();
    // With no desktop folder, shortcuts are written as symbolic links and not as launchers.
    if (desktop.empty()) {
        return false;
    }
    std::string folder;
    std::string resolvedDesktop;
    // Only the parent is resolved, because the entry itself may be missing or be a link that leads
    // elsewhere.
    const std::string parent = WithoutTrailingSeparators(std::filesystem::path(path).parent_path().string());
    return P::ResolveExistingPrefix(parent, &folder) &&
           P::ResolveExistingPrefix(WithoutTrailingSeparators(ConvertToNativePath(desktop)), &resolvedDesktop) &&
           WithoutTrailingSeparators(folder) == WithoutTrailingSeparators(resolvedDesktop);
}

// What may be replaced by a shortcut: a link, a launcher where one is written, or the empty file the
// conflict manager of this run made for the shortcut.
bool MayReplace(const std::string& entry, bool launcher, const std::string& shortcutPath) {
    switch (P::EntryKindOf(entry)) {
        case P::EntryKind::kMissing:
        case P::EntryKind::kLink:
            return true;
        case P::EntryKind::kFile: {
            // An existing launcher is replaced whatever it contains; the suffix alone decides.
            if (launcher && EndsWithNoCase(entry, kLauncherSuffix)) {
                return true;
            }
            Zentrova::File::FileInfo info{};
            const uint32_t pass = static_cast<uint32_t>(InstallerState::Instance().passCounter);
            // Both conditions are needed: the size spares a file that has been filled since, and
            // the record spares an empty file this run did not make. The lookup uses the shortcut
            // path as the caller gave it, since entry is in native form and may carry an added
            // suffix.
            return Zentrova::File::GetFileTimes(entry.c_str(), &info) && info.size == 0 &&
                   ConflictManager::Instance().WasCreatedAsFile(pass, shortcutPath);
        }
        // Folders and other kinds of entry are never replaced.
        default:
            return false;
    }
}

// A new link (or launcher) beside path, renamed over it: a crash leaves the old entry or the new one.
bool ReplaceWithNewEntry(const std::string& path, const std::string& linkText, const std::string* launcherText) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        // The temporary name only extends path, so it lies in the same folder and the rename does
        // not have to cross file systems.
        const std::string temporary = path + FormatString(".shortcut-%08x", static_cast<unsigned>(random()));
        // launcherText chooses the kind: null makes a link from linkText, otherwise linkText is
        // ignored and a runnable file is written.
        const bool made = launcherText != nullptr ? P::WriteNewFile(temporary, *launcherText, kLauncherMode)
                                                  : P::MakeSymbolicLink(linkText, temporary);
        if (!made) {
            // If something now has that name, a new random one may work; if nothing has, the
            // folder itself refuses the entry and trying again would not help.
            if (P::EntryKindOf(temporary) != P::EntryKind::kMissing) {
                continue;  // the name was taken: another try
            }
            return false;
        }
        if (P::RenamePath(temporary.c_str(), path.c_str())) {
            return true;
        }
        // The rename failed, so the old entry is still in place and only the temporary one has to
        // go.
        Zentrova::File::Delete(temporary.c_str());
        return false;
    }
    return false;
}

}  // namespace

// writePath is where the entry is made; shortcutPath names it in messages and in the conflict
// manager's record. A failure is only a WARNING, and success is a MESSAGE.
InstallerStatus InstallerWriteShortcutAt(const std::string& targetPath, const std::string& writePath,
                                         const std::string& shortcutPath) {
    const std::string target = ConvertToNativePath(targetPath);
    std::string at = ConvertToNativePath(writePath);
    const std::string shortcut = ConvertToNativePath(shortcutPath);
    // The trailing separators go first, so that "/g/app/" is named "app" in the messages.
    const std::string targetName = Zentrova::File::GetFileName(WithoutTrailingSeparators(target).c_str());
    const auto couldNot = [&targetName]() {
        return InstallerStatus(kInstallerWarning, FormatLocalizedString("{CouldntCreateShortcut%s} (InstallerCreateShortcut)",
                                                                        targetName.c_str()));
    };
    // Tested on the name as given, before a suffix is added, to give a folder its own message. A
    // folder at the suffixed name is caught by MayReplace.
    if (P::EntryKindOf(at) == P::EntryKind::kFolder) {
        return InstallerStatus(kInstallerWarning,
                               FormatLocalizedString("{CouldntCreateShortcut%s} ", targetName.c_str()) +
                                   FormatLocalizedString("{Folder%sAlreadyExists}", shortcut.c_str()));
    }
    // Depends only on the parent folder, so adding the suffix below does not change the answer.
    const bool launcher = IsInDesktopFolder(at);
    if (launcher && !EndsWithNoCase(at, kLauncherSuffix)) {
        // "Play" becomes "Play.desktop", while "Play.DESKTOP" is left as it is. The replace check
        // and the write below both use the final name.
        at += kLauncherSuffix;
    }
    if (!MayReplace(at, launcher, shortcutPath)) {
        return couldNot();
    }
    bool made = false;
    if (launcher) {
        const std::string name = Zentrova::File::GetFileName(at.c_str());
        const Duvaz::Admin::CreateLinkCommand command(target.c_str(), at.c_str(), nullptr, nullptr, nullptr, nullptr);
        // sizeof counts the closing zero, so 8 characters are cut: "Play.desktop" is shown as
        // "Play". The subtraction cannot wrap, as the name is known to end in the suffix by now.
        const std::string text =
            Duvaz::Admin::MakeLauncherText(command, name.substr(0, name.size() - (sizeof(kLauncherSuffix) - 1)));
        made = ReplaceWithNewEntry(at, std::string(), &text);
    } else {
        made = ReplaceWithNewEntry(at, LinkText(target, at), nullptr);
    }
    if (!made) {
        return couldNot();
    }
    return InstallerStatus(kInstallerMessage, FormatLocalizedString("{CreatedShortcut%s}", shortcut.c_str()));
}

InstallerStatus InstallerCreateShortcut(const std::string& targetPath, const std::string& shortcutPath) {
    return InstallerWriteShortcutAt(targetPath, shortcutPath, shortcutPath);
}

// The last two arguments are accepted and ignored.
InstallerStatus InstallerCreateShortcut(const std::string& targetPath, const std::string& shortcutPath,
                                        const std::string&, const std::string&) {
    return InstallerCreateShortcut(targetPath, shortcutPath);
}

// ---- Install paths ----

InstallerStatus InstallerCanInstallToPath(const std::string& path) {
    if (path.empty()) {
        // An empty path means there is nothing to judge yet and passes.
        return InstallerStatus();
    }
    const auto refused = [] {
        return InstallerStatus(kInstallerError, FormatLocalizedString("{CannotInstallInSystemDirectory}"));
    };
    // This test takes the path in the form it was given; the tests after it work on the native
    // form.
    if (IsInSystemFolder(path)) {
        return refused();
    }
    std::string normalised;
    const std::string native = ConvertToNativePath(path);
    if (Zentrova::File::IsAbsolutePath(native.c_str()) &&
        Duvaz::Admin::NormalisePath(native, Duvaz::Admin::FinalLink::kResolve, &normalised) &&
        Duvaz::Admin::IsProtectedTree(WithoutTrailingSeparators(normalised))) {
        return refused();
    }
    // The install folder itself need not exist yet: it is enough that a parent exists and is a
    // directory.
    const std::string folder = FindExistingParentFolder(native);
    if (folder.empty() || !Zentrova::File::IsDirectory(folder.c_str())) {
        // No system error belongs to this case, so a fixed number fills the error place in the
        // message.
        constexpr int kNoSuchFolder = -43;
        return InstallerStatus(kInstallerError,
                               FormatLocalizedString("{Error%dOpening%s} {ContactTechSupport} (InstallerCanInstallToPath)",
                                                     kNoSuchFolder, folder.c_str()));
    }
    return InstallerStatus();
}

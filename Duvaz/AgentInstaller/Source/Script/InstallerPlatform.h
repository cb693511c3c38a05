// The installer's platform layer: the folders install locations name, the user's language, the
// install-disc wait, shortcuts, the folders an install must stay out of, the deletions left for the
// engine's shutdown, and the entries other platforms keep (uninstall lists, start menus), which do
// nothing here. Folders are in installer form (backslashes) with one trailing backslash; they are
// the user's the installer acts for (the acting user of an elevated agent), found the XDG way.
// Nothing here is locked: the installer's threads call it one after the other, except the volume
// wait, which blocks the thread that needs the disc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "System/Status/InstallerStatus.h"

namespace InstallerPlatform {

// ---- Folders ----
// The desktop (XDG_DESKTOP_DIR of the user-dirs file); empty when it does not exist.
std::string GetDesktopFolder();
// Where a desktop shortcut goes, and the file name of a shortcut of that name (the name itself).
std::string GetShortcutFolder();
std::string MakeShortcutFileName(const std::string& name);
// $XDG_DATA_HOME (~/.local/share); the install folder when it does not exist.
std::string GetUserApplicationSupportFolder();
// The shared-folder setting (default $XDG_DATA_HOME/Zentrova/Shared); the install folder when it
// does not exist.
std::string GetSharedDataFolder();
// $XDG_CONFIG_HOME (~/.config); empty when it does not exist.
std::string GetUserPreferencesFolder();
// The names the operations use for the two above.
std::string GetMyDocumentsFolder();
std::string GetCommonAppDataFolder();
// No start menus or per-user application data here: each the install folder.
std::string GetStartMenuFolder();
std::string GetStartMenuRootFolder();
std::string GetUserStartMenuFolder();
std::string GetUserStartMenuRootFolder();
std::string GetUserAppDataFolder();
// "\usr\", the system's own folder in installer form (the checks read the platform's whole list).
std::string GetSystemFolder();

// The folder of a file-list location, 1 (root, empty) to 12 (preferences_user); false for any other
// value.
bool GetLocationFolder(int32_t location, std::string* folder);

// ---- Languages ----
// The user's languages, most preferred first, from LANGUAGE (a ':' list), LC_ALL, LC_MESSAGES and
// LANG in turn, each without its encoding and modifier ("de_DE.UTF-8" reads "de_DE"); "C" and
// "POSIX" are no language.
std::vector<std::string> GetEnvironmentLanguages();
// The name the user prefers among names, as it is written: for each of those languages in turn, the
// first name with its language and territory ("pt_PT"), else the first English name of its language
// ("German"); names[0] when no language matches (an empty list gives "").
std::string ChooseLanguageName(const std::vector<std::string>& names);
// The English name of the user's language ("German"); "English" when none is known.
std::string GetBundleLanguage();
// The locale code of the user's language among the installer's localisations.
std::string GetPreferredBundleLocale();
// "enUS" for null, an unknown name and English; the table's code otherwise (letter case aside).
std::string GetLocaleFromLanguageName(const char* name);

// ---- Volumes ----
// The installer-form root (trailing backslash) of the first mounted removable volume named title
// (letter case aside; empty: any) that holds checkFile (empty: no test); "" when none does. Tests
// set a finder of their own.
std::string FindInstallVolume(const std::string& title, const std::string& checkFile);
// "" at once for a web install (the product data holds "Web_Install"). Else, until the volume is
// mounted or the run backs out, shows the prompt as impediment 802 and looks again every 100 ms;
// once found, the product data is read again from the volume and the impediment cleared.
std::string WaitForInstallVolume(const std::string& title, const std::string& checkFile, const std::string& prompt);
using VolumeFinder = std::string (*)(const std::string& title, const std::string& checkFile);
// Tests: the finder the two above use (null restores the volume walk).
void SetVolumeFinderForTesting(VolumeFinder finder);

// ---- Entries of other platforms, and small answers ----
// There is no list of installed programs here: SUCCESS, nothing kept.
InstallerStatus CreateAddRemoveProgramsEntry(const std::string& product, const std::string& icon,
                                             const std::string& uninstaller, const std::string& installFolder,
                                             const std::string& arguments, const std::string& comment,
                                             const std::string& contact, const std::string& helpLink,
                                             const std::string& support);
InstallerStatus RenameAddRemoveProgramsEntry(const std::string& oldProduct, const std::string& newProduct);
// Always true: the agent's user installs for itself, and the elevated agent asks for rights itself.
bool IsUserAdministrator();

// ---- Deletions at the engine's shutdown ----
// Appends the path to the process-wide list; SUCCESS.
InstallerStatus ScheduleDeletionAtShutdown(const std::string& path);
// The list in order, emptied (the engine's shutdown deletes what it names).
std::vector<std::string> TakeScheduledDeletions();

}  // namespace InstallerPlatform

// Writes a shortcut at shortcutPath to targetPath (installer or native form): a symbolic link,
// relative when both lie in the install folder; in the desktop folder a ".desktop" launcher as
// "create_link" makes it. It replaces only a link, a launcher, or the empty file this run's conflict
// manager made there; a folder or any other entry stays (WARNING). The new entry is made beside the
// path and renamed over it. MESSAGE "{CreatedShortcut%s}" on success. Tooltip and application id
// are not used here.
InstallerStatus InstallerCreateShortcut(const std::string& targetPath, const std::string& shortcutPath);
InstallerStatus InstallerCreateShortcut(const std::string& targetPath, const std::string& shortcutPath,
                                        const std::string& tooltip, const std::string& appId);
// The same written at writePath, the working name the conflict manager keeps for shortcutPath in this
// pass (the texts name shortcutPath).
InstallerStatus InstallerWriteShortcutAt(const std::string& targetPath, const std::string& writePath,
                                         const std::string& shortcutPath);

// SUCCESS for an empty path; ERROR "{CannotInstallInSystemDirectory}" for a path in the system
// folder, a folder of the system or one at or above a home or user folder; ERROR "{Error%dOpening%s}"
// when the nearest existing folder of the path cannot be looked at. Letter case of volumes is no
// concern here: the file layer matches names without it.
InstallerStatus InstallerCanInstallToPath(const std::string& path);

// The installer's own data archives (pages, file lists, release notes, log templates): finding and
// opening the archive of a kind, in the source folder or on an install disc, and extracting whole
// folders of it into the run's private temporary folder, Ogg entries as WAVE files. Runs on the
// installer engine's thread; what is kept lasts one engine run (ResetInstallerTempDataFolder).
#pragma once

#include <cstdint>
#include <string>

#include "System/Status/InstallerStatus.h"
#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"

enum InstallerDataKind : int32_t {
    kPreloadUIData = 1,  // "MacOS_PreloadUIData", else the installer data
    kMainUIData = 2,     // "MacOS_MainUIData", else the installer data
    kInstallerData = 3,  // "MacOS_InstallerData"
};

// The number the archive library keeps with an opened data archive.
inline constexpr uint32_t kInstallerDataOpenParameter = 2000;

// True when the path (installer or native form) is no existing file, or lies on removable media.
bool NeedsInstallMedia(const std::string& path);

// The location text of the kind: "title:volume:path" or "" (the engine's internal archive).
std::string GetInstallerDataLocation(InstallerDataKind kind);

// Opens the data archive of the kind into an unopened archive, which the caller then owns. CANCEL
// with no message when it cannot be reached (a web or disc-less install, no disc before a back-out);
// else the archive open's status. A "KVRE" archive opens with the installer state's key.
InstallerStatus OpenInstallerDataArchive(KVRArchive& archive, InstallerDataKind kind, uint32_t openFlags);

// The run's temporary data folder in installer form with a trailing backslash, made at the first
// request of a run: a new private folder (0700) "Zentrova Installer Temporary Data - <pid>-<start>-XXXXXX"
// in $XDG_CACHE_HOME (pid and the process's start time in nanoseconds, hexadecimal). Making it first
// removes the folders of runs whose process is gone. "" when it cannot be made; the next request
// tries again, never reusing a path.
const std::string& GetInstallerTempDataFolder();
// The folder when this run made one (installer form), else ""; makes nothing.
std::string GetMadeInstallerTempDataFolder();
// The same with the failure: ERROR 104 naming the folder it could not make.
InstallerStatus PrepareInstallerTempDataFolder(std::string* folder);
// The end of an engine run (the engine has deleted the folder): the next request makes a new
// folder, and every folder prefix may be extracted again.
void ResetInstallerTempDataFolder();
// Removes the engine temporary folders in the folder whose owner process is gone (no process of that
// pid, or one that started at another time); a live run's folder, a link and another user's folder
// stay. Answers how many it removed.
int32_t RemoveDeadRunsTempDataFolders(const std::string& cachesFolder);
// Tests and benchmarks: the folder to use as made (native or installer form); "" back to the default.
void SetInstallerTempDataFolder(const std::string& folder);

// Extracts every entry below the archive folder prefix (letter case aside, subfolders included) into
// the temporary data folder, each under its name after the prefix; a name that is absolute, holds
// "..", or leads through a link out of the folder is refused with an ERROR naming it. An installer
// data prefix is extracted once per run, whether or not that succeeded.
InstallerStatus ExtractInstallerData(const std::string& folderPrefix, InstallerDataKind kind, uint32_t openFlags);
// One entry to a path (inside the temporary data folder); an existing destination is kept. An Ogg
// entry is written decoded, as the WAVE file beside the name ("a.ogg": "a.wav").
InstallerStatus ExtractKVRFile(uint64_t archive, const std::string& entryName, const std::string& destinationPath);

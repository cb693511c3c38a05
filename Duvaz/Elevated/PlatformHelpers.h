// Small platform operations of the elevated operations that other parts of the agent call too: the
// special folders behind the root names of the deletion commands and the shortcuts, the removable
// media test of the repair code, the process helpers of the game sessions, the fixed system folder,
// the elevation check and a JSON helper. The folders are always the acting user's (ActingUser.h):
// in the elevated agent those of the user its parent runs as, never root's. Failures are answered
// with the values below (an empty path, false); nothing is logged. Every call is re-entrant.
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/Json/Elements.h"

namespace Duvaz {

// The setting that names the user's games folder: an absolute path, or one below the user's home
// folder ("Games", "~/Games"). The agent takes it from its own settings file at start, before
// "agent.db" or a downloaded configuration adds settings, into the platform's games-folder setting.
inline constexpr const char* kGamesFolderSetting = "games_folder";
// The acting user's games folder, where games install by default (the applications folder of the
// original platform): the platform's games-folder setting, default ~/Games; without a trailing '/';
// "" when the user has no home. Nothing is made.
std::string GetGamesFolder();
// The folder of a kind: 4 and 5 the desktop; 9 the games folder (GetGamesFolder) with a trailing
// '/'; 10 the documents folder, 11 the preferences folder (~/.config), 12 the shared folder, 13 the
// folder for temporary items; 9 to 13 made (0755, with their parents, belonging to the acting user)
// when missing; any other kind "". create is not read, as the kinds decide.
std::string GetSpecialFolderPath(int32_t kind, bool create = false);
// "/usr", the system's own folder (the system's checks read the platform's whole list).
std::string GetSystemFolder();
// True when the volume of the path is on removable media (or is a mounted disk image).
bool IsOnRemovableMedia(const char* path);
// A process whose parent is parentPid: its id and its bundle location. Looks up to three times,
// 250 ms apart; false when none is found.
bool FindChildProcessOf(int32_t parentPid, int32_t* pid, std::string* bundlePath);
// Ends the process (SIGKILL). Always true; ids below 1 are never signalled, since the system reads
// them as process groups or every process.
bool KillProcess(int32_t pid);
// Raises the process's windows; false for an id below 1, a process that does not run, or where
// there is no display to raise them on.
bool BringProcessToFront(int32_t pid);
// Whether programs can be run with other rights here: always.
bool IsSecondLogonAvailable();
// Sets the member to a JSON boolean (appended when missing, replaced otherwise). True.
bool JsonInsertBoolean(json::Object& object, const std::string& name, bool value);

namespace Util {

// The folder a root name stands for: "%desktop%" and "%commondesktop%" the desktop, the start-menu
// names nothing, further names the folders of their kinds (GetSpecialFolderPath), one name
// givenFolder. out is "" for a name it does not know; true when out is not empty.
bool ResolveRootFolder(const char* name, const char* givenFolder, std::string* out);

}  // namespace Util

}  // namespace Duvaz

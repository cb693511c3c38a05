// The installer's location rules: the default place of a product, stored install paths read back
// from the preference-file registry, free space, and the path helpers the engine, the products and
// the targets share. Paths are in installer form (backslashes) unless a function says otherwise.
// Called on the installer engine's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "System/Status/InstallerStatus.h"
#include "System/File/File.h"

// ERROR id 105 with the message format (product, free, required) and the shortfall in bytes as the
// extra text when the volume of the nearest existing folder of path has fewer than required bytes
// free (an unreadable volume has none).
InstallerStatus CheckFreeDiskSpace(const std::string& path, const std::string& productName, const char* messageFormat,
                                   uint64_t requiredBytes);
// The nearest existing folder of a native path (the path's root when none is).
std::string FindExistingParentFolder(const std::string& path);

// The first of the product data's "MacOS_BaseInstallLocation", the user's games folder and "\" in
// which a folder can be made, else the home folder with a backslash. Kept for one engine run.
std::string GetBaseInstallLocation();
// A new engine run finds it afresh (one agent installs many products).
void ResetBaseInstallLocation();
// The candidates tried in place of the games folder and "\" (tests; empty restores them).
void SetBaseInstallCandidatesForTesting(const std::vector<std::string>& candidates);
// The base location with the product data's "{AppendToInstallLocation}" and a trailing backslash.
std::string GetInstallLocation();

// A stored path: the alias record first (a path that is gone reads as nothing), then a string naming
// an existing item; folders end with a backslash; an "InstallPath" naming an ".app" bundle gives the
// folder that holds it. Empty when nothing usable is stored.
std::string ReadPathFromRegistry(const std::string& keyPath, const std::string& valueName, uint32_t rootFlags);
std::string ReadInstalledPathAlias(const std::string& joined, uint32_t rootFlags);
std::string ReadPathFromMachineThenUser(const std::string& keyPath, const std::string& valueName);
std::string ReadInstalledPathMachineThenUser(const std::string& joined);
std::string ReadMachinePathFromRegistry(const std::string& keyPath, const std::string& valueName);
std::string ReadInstalledMachinePath(const std::string& joined);
// Key path and value name split at the later of the last '/' and the last '\\'; the whole text and
// "" when there is none or it is the last character.
std::pair<std::string, std::string> SplitRegistryValuePath(const std::string& joined);

// Whether path lies inside folder (letter case aside), both with "." and ".." folded first so that
// no ".." climbs out; strict: the folder itself is not inside itself.
bool IsPathInsideFolder(const std::string& path, const std::string& folder, bool strict);
// A folder of this system (/usr, /etc, ... and the temporary folders themselves), with "." and ".."
// folded first.
bool IsInSystemFolder(const std::string& path);
// Cut before the first "Ashvale Realms.app".
void TrimPathAtGameApplication(std::string& path);
// The last component's extension, when it is oldExtension (letter case aside), becomes newExtension.
void ReplaceExtension(std::string& path, const std::string& oldExtension, const std::string& newExtension);
// Appends the non-empty runs between separators; the list's new size.
size_t SplitPathComponents(const std::string& path, std::vector<std::string>& components);
// True when the path is no existing file, or a file on removable media (a loop-mounted image counts):
// the installer data then comes from the alternative sources.
bool IsMissingOrOnEjectableMedia(const std::string& path);
// Reads one line, byte by byte, up to its line feed (kept) or size - 1 bytes, terminated; null when
// the very first read fails.
char* ReadTextLine(char* buffer, size_t size, Zentrova::File::FileHandle* file);
// Calls callback with each line of the file (2000-byte lines, cut at their line feed when asked)
// until it answers false; true when none did, a file that cannot be opened too.
bool ForEachTextLine(const std::string& path, bool (*callback)(const char* line, void* context), void* context,
                     bool stripLineFeed);
// The user's documents and application-support folders with a trailing backslash; "" when unknown.
std::string GetUserDocumentsFolder();
std::string GetUserApplicationSupportFolder();

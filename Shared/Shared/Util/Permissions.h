// Probes and fixes of file permissions, and the agent's data folders. No state; every function may be
// called from any thread. The process's file-creation mask is never touched.
#pragma once

#include <cstdint>
#include <string>

namespace Shared {

// Access flags of CheckFileAccess and CheckPermissionBits.
enum AccessFlags : uint32_t { kAccessRead = 1, kAccessWrite = 2, kAccessExecute = 4 };
// Folder flags of the data-folder helpers.
enum DataFolder : uint32_t { kDataFolderShared = 0, kDataFolderPreferences = 1 };

// True when the effective user is the superuser.
bool IsRunningAsRoot();

// Whether the process may read, write and run the path, every asked flag passing. A path that is not
// writable still counts as writable when the folder "<path>.temp_827236_" can be made (an existing
// one also counts; for an existing folder, "<path>/.temp_827236_"); a folder made for the probe is
// removed again.
bool CheckFileAccess(const char* path, uint32_t flags);
// Whether the permission bits (links followed) give someone the asked rights: read one of 0444,
// write one of 0222, run one of 0111. A path whose bits cannot be read passes.
bool CheckPermissionBits(const char* path, uint32_t flags);

// Opens the tree at path to every user: folders get 0777, files 0666 (0777 when they were runnable
// already), the bits they had kept. Nothing changes when path already has all of 0777. Links are
// never followed below path. False when path cannot be read or any entry could not be changed.
bool EnsureFullPermissions(const char* path);
// The same for every entry of the tree, whatever the bits of path.
bool MakeWorldWritable(const char* path);

// kDataFolderPreferences: the user's preferences folder; otherwise "<shared folder>/Zentrova" under
// the folder every user shares. "" when the system cannot name it.
std::string GetDataFolder(uint32_t folder);
// Makes the data folder with its parents when missing. An existing shared folder is opened to every
// user (EnsureFullPermissions); the user's own preferences folder is never opened to others.
bool EnsureDataFolder(uint32_t folder);
// True when the data folder exists as a folder and CheckFileAccess finds it readable.
bool IsDataFolderReadable(uint32_t folder);

}  // namespace Shared

// The installer's volume and disc questions: which mounted volume on removable media carries a name
// and a file, whether a path lies on removable media, volume roots, path references, the eject of
// removable volumes, and two start-up steps (the file-creation mask, the install folder's rights).
// Volumes are the mounts whose whole disk is removable (loop-mounted images count); a volume
// number indexes the snapshot of the last walk. Thread-safe; the walks read /proc and /sys.
#pragma once

#include <cstdint>
#include <string>

#include "System/Status/InstallerStatus.h"

// A reference to a file by its path (at most 1023 bytes).
struct FSRef {
    std::string path;
};

// Visits the removable volumes (number from 1, name, context) until the callback answers true.
using EjectableVolumeCallback = bool (*)(int16_t volume, const char* name, void* context);
void ForEachEjectableVolume(EjectableVolumeCallback callback, void* context);

// The installer form of the root of the first removable volume whose name equals volumeName
// (without regard to case; empty: any) and that holds relativePath as a regular file (empty: no
// test), with a trailing backslash; "" when none does.
std::string FindVolumeContainingFile(const std::string& volumeName, const std::string& relativePath);
// Whether the whole disk of a block device ("sdb1" or "/dev/sdb1") is removable.
bool IsEjectableWholeMedia(const std::string& deviceName);
// Whether an existing file lies on a removable volume.
bool IsPathOnEjectableMedia(const std::string& nativePath);
// The root of a volume of the last walk with a trailing "/"; "" for an unknown number.
std::string GetVolumeRootPath(int16_t volume);
bool VolumeExists(int16_t volume);
// The reference's path; "" when it does not fit 1024 bytes.
std::string PathFromFSRef(const FSRef& ref);
// False for a path that does not fit 1024 bytes or names nothing.
bool PathToFSRef(const char* path, FSRef* ref);
// Unmounts every removable volume; failures are ignored.
void EjectEjectableVolumes();

// The process's file-creation mask, left as it is: files are made 0644 and folders 0755 by mode.
uint32_t ResetFileCreationMask();
// Gives the owner its rights on the install folder and on what it owns below it (no link followed)
// when the folder is not writable; WARNING "Could not set permissions for folder <path>" when that
// fails.
InstallerStatus EnsureInstallFolderWritable();

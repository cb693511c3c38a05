// Platform services: removable media. See Platform.h.
//
// Whether a path lies on a volume the user can take away: its whole disk is marked removable in
// sysfs (/sys/dev/block/<major>:<minor>, the disk above a partition), or it is a loop device (a
// mounted disk image). Every call is thread-safe, never raises and answers false when the path, its
// volume or its device cannot be found.
#pragma once

#include <cstdint>
#include <string>

namespace Zentrova::Platform {

bool IsOnRemovableDevice(const char* path);
// The block device of the volume that holds path: the file system's own device, else (a file system
// with an anonymous device, such as btrfs) the source of the mount that holds the path.
bool BlockDeviceOf(const char* path, uint32_t* major, uint32_t* minor);
// The mount point of the deepest mount that holds path (an existing path, its links resolved), as
// /proc/self/mountinfo names it.
bool MountPointOf(const char* path, std::string* mountPoint);
// Whether something is mounted at mountPoint now (/proc/self/mountinfo).
bool IsMounted(const std::string& mountPoint);
// The removable test of one block device, under a sysfs root ("/sys"; tests pass a tree of their own).
bool IsRemovableBlockDevice(const std::string& sysRoot, uint32_t major, uint32_t minor);

}  // namespace Zentrova::Platform

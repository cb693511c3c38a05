// Platform services: removable media. See Platform.h.
//
// Whether a path lies on a volume the user can take away: its whole disk is marked removable in
// sysfs (/sys/dev/block/<major>:<minor>, the disk above a partition), or it is a loop device (a
// mounted disk image). Every call is thread-safe, never raises and answers false when the path, its
// volume or its device cannot be found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// A mounted volume whose whole disk is removable (a loop device counts).
struct RemovableVolume {
    std::string mountPoint;
    std::string source;  // what was mounted (a device path, or an image's loop device)
    uint32_t major = 0;
    uint32_t minor = 0;
    // The file-system label that /dev/disk/by-label names for the device, else the mount point's
    // last component.
    std::string name;
};
// The removable volumes of /proc/self/mountinfo, in its order: a snapshot.
std::vector<RemovableVolume> ListRemovableVolumes();
// Whether the whole disk of a block device ("sdb1" or "/dev/sdb1") is removable.
bool IsRemovableDeviceName(const std::string& device);
// Runs umount (no shell) for the mount point and waits for it; true when it succeeded.
bool UnmountVolume(const std::string& mountPoint);

}  // namespace Zentrova::Platform

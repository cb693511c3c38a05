// Platform services: the folders nothing the agent installs may reach. See Platform.h.
//
// One list for every check of the agent and its installer: the system's own folders, and the
// places below a user's folders whose files start programs (a shell or a session runs them, or a
// desktop offers them as programs). Paths are absolute, '/' separated, without "." or ".."
// components (as the path guard normalises them); names are compared without regard to letter
// case, as the file layer matches them. Every call is thread-safe and never raises.
#pragma once

#include <string>
#include <vector>

namespace Zentrova::Platform {

// "/" and what lies at or below /bin, /boot, /dev, /etc, /lib (lib32, lib64, libx32), /proc, /sbin,
// /sys, /usr and /var; and the system's temporary folders themselves (/tmp and TemporaryFolder),
// whose entries are the private folders of whoever made them.
bool IsSystemFolderPath(const std::string& path);

// The folders of one user that hold the places below.
struct StartupFolders {
    std::string home;
    std::string preferences;  // $XDG_CONFIG_HOME
    std::string data;         // $XDG_DATA_HOME
};

// Whether the path is, or lies in, a place of those folders whose files start programs: a shell or
// login start-up file of the home folder (.bashrc, .profile, ...), its folders on the search path
// (bin, .local/bin) and .ssh; below the preferences folder autostart/, systemd/, environment.d/ and
// the like; below the data folder applications/, systemd/, dbus-1/ and the like. The XDG defaults
// below the home folder (.config, .local/share) count as well as the folders given.
bool StartsPrograms(const std::string& path, const std::vector<StartupFolders>& users);

}  // namespace Zentrova::Platform

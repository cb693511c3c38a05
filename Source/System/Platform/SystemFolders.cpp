#include "System/Platform/SystemFolders.h"

#include <strings.h>

#include <deque>

#include "System/Platform/Folders.h"
#include "System/Platform/SafeFiles.h"

namespace Zentrova::Platform {

namespace {

using Components = std::deque<std::string>;

constexpr const char* kSystemFolders[] = {"bin",  "boot", "dev", "etc",  "lib", "lib32", "lib64",
                                          "libx32", "proc", "sbin", "sys", "usr", "var"};

// Below the home folder: what a shell or a login reads and runs, and where a typed name is found.
constexpr const char* kHomeStartup[] = {
    ".bashrc",   ".bash_profile", ".bash_login", ".bash_logout", ".bash_aliases", ".profile",  ".zshrc",
    ".zshenv",   ".zprofile",     ".zlogin",     ".zlogout",     ".cshrc",        ".tcshrc",   ".login",
    ".logout",   ".kshrc",        ".mkshrc",     ".xprofile",    ".xinitrc",      ".xsession", ".xsessionrc",
    ".pam_environment", ".ssh",   "bin",         ".local/bin"};
// Below the preferences folder: what a session starts or hands to every program it starts.
constexpr const char* kPreferencesStartup[] = {"autostart",        "systemd",   "environment.d", "plasma-workspace",
                                               "fish",             "upstart",   "lxsession",     "openbox",
                                               "xdg-desktop-portal"};
// Below the data folder: what a desktop offers as programs or starts on demand.
constexpr const char* kDataStartup[] = {"applications", "systemd", "dbus-1", "gnome-shell", "kservices5", "plasma",
                                        "autostart"};

// Whether the path's components begin with those of the folder.
bool IsSameOrBelow(const Components& path, const Components& folder) {
    if (folder.size() > path.size()) {
        return false;
    }
    for (size_t i = 0; i < folder.size(); ++i) {
        if (::strcasecmp(path[i].c_str(), folder[i].c_str()) != 0) {
            return false;
        }
    }
    return true;
}

bool IsSame(const Components& a, const Components& b) {
    return a.size() == b.size() && IsSameOrBelow(a, b);
}

template <size_t N>
bool BelowAnyOf(const Components& path, const std::string& base, const char* const (&names)[N]) {
    if (base.empty() || base[0] != '/') {
        return false;
    }
    for (const char* name : names) {
        if (IsSameOrBelow(path, SplitPathComponents(base + "/" + name))) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool IsSystemFolderPath(const std::string& path) {
    const Components parts = SplitPathComponents(path);
    if (parts.empty()) {
        return true;  // "/"
    }
    for (const char* folder : kSystemFolders) {
        if (::strcasecmp(parts[0].c_str(), folder) == 0) {
            return true;
        }
    }
    std::string temporary;
    TemporaryFolder(&temporary);
    return IsSame(parts, SplitPathComponents("/tmp")) || IsSame(parts, SplitPathComponents(temporary));
}

bool StartsPrograms(const std::string& path, const std::vector<StartupFolders>& users) {
    const Components parts = SplitPathComponents(path);
    for (const StartupFolders& user : users) {
        if (BelowAnyOf(parts, user.home, kHomeStartup) || BelowAnyOf(parts, user.preferences, kPreferencesStartup) ||
            BelowAnyOf(parts, user.data, kDataStartup)) {
            return true;
        }
        if (!user.home.empty() && (BelowAnyOf(parts, user.home + "/.config", kPreferencesStartup) ||
                                   BelowAnyOf(parts, user.home + "/.local/share", kDataStartup))) {
            return true;
        }
    }
    return false;
}

}  // namespace Zentrova::Platform

/*
 * Works out the user's folders from the environment, the account entry and the user-dirs file, and
 * holds two process-wide settings under one mutex. The XDG base folders take their variable first
 * and otherwise build on HomeFolder, while desktop and documents are looked up in a file inside
 * the preferences folder. The answers are text only: nothing but MakeTemporaryFolder creates a
 * folder, so a named one may not exist yet.
 */
#include "System/Platform/Folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

namespace Zentrova::Platform {

namespace {

// Function-local statics are built on first use, so the settings also work when called during
// static initialisation. The two strings may be touched only with this mutex held.
std::mutex& SettingMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& SharedSetting() {
    static std::string setting;
    return setting;
}

std::string& GamesSetting() {
    static std::string setting;
    return setting;
}

void TrimTrailingSlashes(std::string* path) {
    // "/home/me//" becomes "/home/me", while "/" keeps its only slash.
    while (path->size() > 1 && path->back() == '/') {
        path->pop_back();
    }
}

// An environment folder is used only when it is absolute, as the XDG rules say.
bool FromEnvironment(const char* name, std::string* out) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') {
        return false;
    }
    *out = value;
    TrimTrailingSlashes(out);
    return true;
}

// With XDG_CACHE_HOME unset or relative and the home folder "/home/me", the fallback ".cache"
// gives "/home/me/.cache".
bool BaseFolder(const char* variable, const char* fallback, std::string* out) {
    if (FromEnvironment(variable, out)) {
        return true;
    }
    std::string home;
    if (!HomeFolder(&home)) {
        return false;
    }
    *out = home + "/" + fallback;
    return true;
}

// The user-dirs folder of the process's own user.
bool UserDirectory(const char* key, const char* fallback, std::string* out) {
    std::string home;
    std::string config;
    if (!HomeFolder(&home) || !PreferencesFolder(&config)) {
        return false;
    }
    // This call always finds an answer, if only the fallback, so failure comes only from the two
    // folders above.
    UserDirectoryFrom(config + "/user-dirs.dirs", home, key, fallback, out);
    return true;
}

}  // namespace

bool HomeFolder(std::string* out) {
    if (FromEnvironment("HOME", out)) {
        return true;
    }
    struct passwd entry;
    struct passwd* found = nullptr;
    // The entry's strings lie in this buffer, so the folder is copied out before returning. An
    // entry that does not fit makes the lookup fail.
    char scratch[4096];
    // A user without an entry is reported as success with a null result, so both have to be
    // checked.
    if (::getpwuid_r(::getuid(), &entry, scratch, sizeof(scratch), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return false;
    }
    *out = found->pw_dir;
    TrimTrailingSlashes(out);
    return true;
}

bool UserLoginName(std::string* out) {
    struct passwd entry;
    struct passwd* found = nullptr;
    char scratch[4096];
    // Asks for the effective user, where HomeFolder asks for the real one; the two differ in a
    // set-user-ID program.
    if (::getpwuid_r(::geteuid(), &entry, scratch, sizeof(scratch), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr || found->pw_name[0] == '\0') {
        return false;
    }
    *out = found->pw_name;
    return true;
}

bool PreferencesFolder(std::string* out) { return BaseFolder("XDG_CONFIG_HOME", ".config", out); }
bool ApplicationSupportFolder(std::string* out) { return BaseFolder("XDG_DATA_HOME", ".local/share", out); }
bool CachesFolder(std::string* out) { return BaseFolder("XDG_CACHE_HOME", ".cache", out); }
bool DesktopFolder(std::string* out) { return UserDirectory("XDG_DESKTOP_DIR", "Desktop", out); }
bool DocumentsFolder(std::string* out) { return UserDirectory("XDG_DOCUMENTS_DIR", "Documents", out); }

void UserDirectoryFrom(const std::string& userDirsFile, const std::string& home, const char* key,
                       const char* fallback, std::string* out) {
    std::ifstream file(userDirsFile);
    std::string line;
    std::string prefix = std::string(key) + "=\"";
    while (std::getline(file, line)) {
        // The key must start the line, which passes over comments. The extra character keeps the
        // opening quote from being taken for the closing one when a line ends right after it.
        if (line.compare(0, prefix.size(), prefix) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') {
            continue;
        }
        std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        // With home "/home/me", "$HOME/Desk" becomes "/home/me/Desk".
        if (value.compare(0, 5, "$HOME") == 0) {
            value = home + value.substr(5);
        }
        // An empty or relative value does not end the search: a later line for the same key may
        // still give an absolute one.
        if (!value.empty() && value[0] == '/') {
            TrimTrailingSlashes(&value);
            *out = value;
            return;
        }
    }
    *out = home + "/" + fallback;
}

bool SharedFolderSetting(std::string* out) {
    std::lock_guard<std::mutex> guard(SettingMutex());
    if (SharedSetting().empty()) {
        return false;
    }
    *out = SharedSetting();
    return true;
}

bool SharedFolder(std::string* out) {
    // This call takes and releases the mutex itself. It is not recursive, so it must not be held
    // here.
    if (SharedFolderSetting(out)) {
        return true;
    }
    std::string support;
    if (!ApplicationSupportFolder(&support)) {
        return false;
    }
    *out = support + "/Zentrova/Shared";
    return true;
}

void SetSharedFolderSetting(const std::string& path) {
    std::lock_guard<std::mutex> guard(SettingMutex());
    SharedSetting() = path;
    TrimTrailingSlashes(&SharedSetting());
}

std::string GamesFolderSetting() {
    std::lock_guard<std::mutex> guard(SettingMutex());
    return GamesSetting();
}

void SetGamesFolderSetting(const std::string& value) {
    std::lock_guard<std::mutex> guard(SettingMutex());
    // Kept exactly as given, unlike the shared folder, which loses its trailing slashes.
    GamesSetting() = value;
}

void TemporaryFolder(std::string* out) {
    if (!FromEnvironment("TMPDIR", out)) {
        *out = "/tmp";
    }
}

bool MakeTemporaryFolder(const char* prefix, std::string* out) {
    std::string base;
    TemporaryFolder(&base);
    std::string pattern = base + "/" + (prefix != nullptr ? prefix : "") + "XXXXXX";
    // The search starts behind the joining slash: for "/tmp" that slash is at 4 and the search
    // begins at 5, so a prefix like "a/b" is refused.
    if (pattern.find('/', base.size() + 1) != std::string::npos) {
        return false;  // a prefix may not name another folder
    }
    // mkdtemp writes the chosen characters over the six X in place, so it needs a buffer it may
    // change.
    std::string buffer = pattern;
    if (::mkdtemp(buffer.data()) == nullptr) {
        return false;
    }
    *out = buffer;
    return true;
}

}  // namespace Zentrova::Platform

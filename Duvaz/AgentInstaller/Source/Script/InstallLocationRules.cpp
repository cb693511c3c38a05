/*
 * Chooses where an install goes, checks that the target has room, and answers questions about
 * paths read from the registry or typed by a user. Paths travel in the installer's backslash form
 * and are turned into native form just before the file system is asked about them. The base
 * location is found by trial on first use and then kept behind a mutex until it is reset, so later
 * calls touch no disk for it. Registry readers all end in one function that returns an empty
 * string for "nothing usable", and the fallback from machine to user relies on that.
 */
#include "Duvaz/AgentInstaller/Source/Script/InstallLocationRules.h"

#include <cstring>
#include <mutex>
#include <optional>

#include "Duvaz/AgentInstaller/Source/Script/InstallerFile.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/Elevated/ActingUser.h"
#include "Duvaz/Elevated/PathGuard.h"
#include "Duvaz/Elevated/PlatformHelpers.h"
#include "Shared/Shared/SRegCompat/SRegCompat.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/Platform/Folders.h"
#include "System/Platform/Media.h"
#include "System/String/String.h"
#include "System/String/Text.h"

namespace {


constexpr int32_t kDiskFullErrorId = 105;

// Not recursive: the search for a base runs with it held, so nothing called from there may take it
// again.
std::mutex g_baseMutex;
std::optional<std::string> g_baseLocation;        // guarded by g_baseMutex
std::vector<std::string> g_candidatesForTesting;  // guarded by g_baseMutex

// Decides by really making a folder, not by reading permissions. The trial name is joined straight
// onto the candidate, so a candidate should end in a separator for the trial to land inside it.
bool TestBaseInstallLocationCandidate(const std::string& candidate) {
    const std::string trial = ConvertToNativePath(
        FormatString("%sZentrova Installer Temporary - %08x", candidate.c_str(), InstallerRandom()));
    if (!Zentrova::File::CreateDirectory(trial.c_str(), false)) {
        return false;
    }
    Zentrova::File::RemoveDirectory(trial.c_str());
    return true;
}

// The product data's own location is tried first, then the fallbacks in order. The home folder at
// the end is returned without a trial, so the caller gets an answer even when no candidate took
// the trial folder.
std::string FindBaseInstallLocation(const std::vector<std::string>& fallbacks) {
    InstallerProductData& data = InstallerProductData::Instance();
    if (data.Has("MacOS_BaseInstallLocation")) {
        const std::string candidate = data.Expand("{MacOS_BaseInstallLocation}");
        if (TestBaseInstallLocationCandidate(candidate)) {
            return candidate;
        }
    }
    for (const std::string& candidate : fallbacks) {
        if (TestBaseInstallLocationCandidate(candidate)) {
            return candidate;
        }
    }
    std::string home;
    Zentrova::Platform::HomeFolder(&home);
    home = ConvertToInstallerPath(home);
    return EnsureTrailingChar(home, '\\');
}

// The folded native form: "." dropped, ".." taking the component before it.
std::string Folded(const std::string& path) {
    return Zentrova::String::AbsolutePath(ConvertToNativePath(path).c_str(), "/");
}

// Empty when the acting user has no such folder. Otherwise the folder is made if missing, so even
// a plain query can change the disk; the result of making it is not checked.
std::string UserFolder(Zentrova::Platform::UserFolderKind kind) {
    std::string folder;
    if (!Duvaz::Admin::ActingUserFolder(kind, &folder) || folder.empty()) {
        return std::string();
    }
    Zentrova::File::CreateDirectory(folder.c_str(), true);
    folder = ConvertToInstallerPath(folder);
    return EnsureTrailingChar(folder, '\\');
}

}  // namespace

// Shortens the path one component at a time until a folder is found. With only /a present,
// "/a/b/c" is tried, then "/a/b/", then "/a/", which is returned with its separator. When nothing
// matches, the root part is the answer, which is empty for a path without a root.
std::string FindExistingParentFolder(const std::string& path) {
    const size_t root = Zentrova::File::GetRootLength(path.c_str());
    size_t length = path.size();
    while (length > root) {
        const std::string prefix = path.substr(0, length);
        if (Zentrova::File::IsDirectory(prefix.c_str())) {
            return prefix;
        }
        // The last separator among the first length - 1 characters; the prefix keeps it.
        const size_t separator = length >= 2 ? path.find_last_of("/\\", length - 2) : std::string::npos;
        if (separator == std::string::npos) {
            break;
        }
        // The search began before the prefix's last character, so a separator already kept there
        // is not found again. The length therefore shrinks on every pass and the loop ends.
        length = separator + 1;
    }
    return path.substr(0, root);
}

// The target usually does not exist yet, so the space is measured at its nearest existing parent.
InstallerStatus CheckFreeDiskSpace(const std::string& path, const std::string& productName, const char* messageFormat,
                                   uint64_t requiredBytes) {
    const std::string folder = FindExistingParentFolder(ConvertToNativePath(path));
    const int64_t reported = Zentrova::File::GetFreeSpace(folder.c_str());
    // A zero or negative answer counts as no space, so a failed query refuses any install that
    // needs at least one byte.
    const uint64_t freeBytes = reported > 0 ? static_cast<uint64_t>(reported) : 0;
    if (freeBytes >= requiredBytes) {
        return InstallerStatus();
    }
    // The second detail is the shortfall: 300 bytes free of 500 required gives "200". The early
    // return above keeps this unsigned subtraction from wrapping.
    return InstallerStatus(
        kInstallerError,
        FormatLocalizedString(messageFormat, productName.c_str(), FormatByteSize(freeBytes, false).c_str(),
                              FormatByteSize(requiredBytes, false).c_str()),
        {kDiskFullErrorId, FormatString("%lld", static_cast<long long>(requiredBytes - freeBytes))});
}

// The lock is held during the trials, so threads arriving together make one search and share its
// result. Product data is consulted only in that search; a later change to it shows up after a
// reset.
std::string GetBaseInstallLocation() {
    std::lock_guard<std::mutex> lock(g_baseMutex);
    if (!g_baseLocation) {
        std::vector<std::string> candidates = g_candidatesForTesting;
        if (candidates.empty()) {
            // The applications folder of the original platform is the user's games folder here; the
            // trial makes no missing parent, so it counts once the form (or the user) made it.
            std::string games = Duvaz::GetGamesFolder();
            if (!games.empty()) {
                games = ConvertToInstallerPath(games);
                candidates.push_back(EnsureTrailingChar(games, '\\'));
            }
            candidates.push_back("\\");
        }
        g_baseLocation = FindBaseInstallLocation(candidates);
    }
    return *g_baseLocation;
}

void ResetBaseInstallLocation() {
    std::lock_guard<std::mutex> lock(g_baseMutex);
    g_baseLocation.reset();
}

// Dropping the cached base makes the new list take effect at the next query. An empty list brings
// the normal candidates back.
void SetBaseInstallCandidatesForTesting(const std::vector<std::string>& candidates) {
    std::lock_guard<std::mutex> lock(g_baseMutex);
    g_candidatesForTesting = candidates;
    g_baseLocation.reset();
}

std::string GetInstallLocation() {
    std::string location = GetBaseInstallLocation();
    const std::string append = InstallerProductData::Instance().Expand("{AppendToInstallLocation}");
    if (!append.empty()) {
        location += ConvertToInstallerPath(append);
    }
    return EnsureTrailingChar(location, '\\');
}

// A value that resolves as an alias is taken as it is, while a plain string must name something
// that exists on disk. Folders come back with a trailing backslash.
std::string ReadPathFromRegistry(const std::string& keyPath, const std::string& valueName, uint32_t rootFlags) {
    char buffer[1024] = {};
    std::string result;
    if (SRegCompat::ReadPathFromAlias(keyPath.c_str(), valueName.c_str(), buffer, sizeof buffer, rootFlags)) {
        result = ConvertToInstallerPath(buffer);
    } else if (SRegCompat::ReadString(keyPath.c_str(), valueName.c_str(), buffer, sizeof buffer, rootFlags) &&
               Zentrova::File::GetPathKind(ConvertToNativePath(buffer).c_str()) != 0) {
        result = ConvertToInstallerPath(buffer);
    } else {
        return std::string();
    }
    if (Zentrova::File::IsDirectory(ConvertToNativePath(result).c_str())) {
        EnsureTrailingChar(result, '\\');
    }
    // This value may name the application bundle itself, but callers want the folder holding it:
    // "\Games\Foo.app\" becomes "\Games\". The trailing separators go first so that the split sees
    // "Foo.app" as the last name and not an empty one.
    if (valueName == "InstallPath") {
        StripTrailingSeparators(result);
        char folder[1024] = {};
        char name[1024] = {};
        Zentrova::File::SplitPath(result.c_str(), folder, sizeof folder, name, sizeof name);
        if (Zentrova::String::EqualNoCase(Zentrova::String::GetExtension(name), "app")) {
            result = folder;
        }
        EnsureTrailingChar(result, '\\');
    }
    return result;
}

// Splits at the last separator of either kind: "Software\Foo\InstallPath" gives "Software\Foo" and
// "InstallPath". With no separator, only a leading one, or one at the very end, the whole text is
// the key and the value name is empty.
std::pair<std::string, std::string> SplitRegistryValuePath(const std::string& joined) {
    const size_t slash = joined.rfind('/');
    const size_t backslash = joined.rfind('\\');
    const size_t p = std::max(slash == std::string::npos ? 0 : slash, backslash == std::string::npos ? 0 : backslash);
    if (p == 0 || p + 1 == joined.size()) {
        return {joined, std::string()};
    }
    return {joined.substr(0, p), joined.substr(p + 1)};
}

std::string ReadInstalledPathAlias(const std::string& joined, uint32_t rootFlags) {
    const auto [key, value] = SplitRegistryValuePath(joined);
    return ReadPathFromRegistry(key, value, rootFlags);
}

// The machine's entry wins. One whose plain path is no longer on disk reads as empty, so the
// user's entry is then used.
std::string ReadPathFromMachineThenUser(const std::string& keyPath, const std::string& valueName) {
    const std::string machine = ReadPathFromRegistry(keyPath, valueName, SRegCompat::kLocalMachine);
    return machine.empty() ? ReadPathFromRegistry(keyPath, valueName, SRegCompat::kCurrentUser) : machine;
}

std::string ReadInstalledPathMachineThenUser(const std::string& joined) {
    const auto [key, value] = SplitRegistryValuePath(joined);
    return ReadPathFromMachineThenUser(key, value);
}

std::string ReadMachinePathFromRegistry(const std::string& keyPath, const std::string& valueName) {
    return ReadPathFromRegistry(keyPath, valueName, SRegCompat::kLocalMachine);
}

std::string ReadInstalledMachinePath(const std::string& joined) {
    return ReadInstalledPathAlias(joined, SRegCompat::kLocalMachine);
}

// The prefix ends in a slash so that "/a/bc" is not taken to be inside "/a/b". The folder itself
// matches only when written with a trailing separator, as "/a/b/", and never when strict. Both
// sides are folded first, so "/a/b/../c" is judged as "/a/c"; case is ignored.
bool IsPathInsideFolder(const std::string& path, const std::string& folder, bool strict) {
    if (folder.empty()) {
        return false;
    }
    std::string prefix = Folded(folder);
    StripTrailingChar(prefix, '/');
    prefix += '/';
    std::string inner = Folded(path);
    StripTrailingChar(inner, '/');
    if (!path.empty() && Zentrova::String::IsPathSeparator(path.back())) {
        inner += '/';
    }
    if (strict && inner.size() <= prefix.size()) {
        return false;
    }
    return Zentrova::String::EqualsNoCaseN(inner.c_str(), prefix.c_str(), prefix.size());
}

bool IsInSystemFolder(const std::string& path) {
    const std::string native = Folded(path);
    // The length test leaves out the bare root, which is never reported as a system folder.
    return native.size() > 1 && Duvaz::Admin::IsSystemPath(native);
}

void TrimPathAtGameApplication(std::string& path) {
    const size_t found = path.find("Ashvale Realms.app");
    if (found != std::string::npos) {
        path.resize(found);
    }
}

// The extension starts after its dot, so the cut keeps the dot and both arguments are given
// without one: "a.txt" with "txt" and "pdf" becomes "a.pdf".
void ReplaceExtension(std::string& path, const std::string& oldExtension, const std::string& newExtension) {
    const char* extension = Zentrova::String::GetExtension(path.c_str());
    if (*extension == '\0' || !Zentrova::String::EqualNoCase(extension, oldExtension.c_str())) {
        return;
    }
    path.resize(static_cast<size_t>(extension - path.c_str()));
    path += newExtension;
}

// The added slash flushes the last component, and empty runs are dropped, so "\a\\b" gives "a" and
// "b". Components are appended without clearing the vector, so the count includes what it already
// held.
size_t SplitPathComponents(const std::string& path, std::vector<std::string>& components) {
    std::string run;
    for (char c : path + "/") {
        if (Zentrova::String::IsPathSeparator(c)) {
            if (!run.empty()) {
                components.push_back(run);
            }
            run.clear();
        } else {
            run += c;
        }
    }
    return components.size();
}

bool IsMissingOrOnEjectableMedia(const std::string& path) {
    const std::string native = ConvertToNativePath(path);
    return !Zentrova::File::IsFile(native.c_str()) || Zentrova::Platform::IsOnRemovableDevice(native.c_str());
}

// Keeps the line feed and stores at most size - 1 bytes, so a longer line arrives in pieces over
// several calls. A last line without a line feed is still returned; null comes only when nothing
// could be read, or for a zero size.
char* ReadTextLine(char* buffer, size_t size, Zentrova::File::FileHandle* file) {
    if (size == 0) {
        return nullptr;
    }
    size_t used = 0;
    while (used + 1 < size) {
        char byte = 0;
        if (!Zentrova::File::ReadExact(file, &byte, 1)) {
            if (used == 0) {
                return nullptr;
            }
            break;
        }
        buffer[used++] = byte;
        if (byte == '\n') {
            break;
        }
    }
    buffer[used] = '\0';
    return buffer;
}

// False means only that the callback stopped the reading; a file that cannot be opened gives true
// with no calls made. The line buffer is reused, so a callback must copy what it wants to keep. A
// line over 1999 bytes reaches it as several calls.
bool ForEachTextLine(const std::string& path, bool (*callback)(const char* line, void* context), void* context,
                     bool stripLineFeed) {
    constexpr uint32_t kReadMode = 0x1001;
    Zentrova::File::FileHandle* file = nullptr;
    if (!Zentrova::File::Open(ConvertToNativePath(path).c_str(), kReadMode, &file)) {
        return true;
    }
    char line[2000];
    bool completed = true;
    while (ReadTextLine(line, sizeof line, file) != nullptr) {
        if (stripLineFeed) {
            if (char* feed = std::strrchr(line, '\n')) {
                *feed = '\0';
            }
        }
        if (!callback(line, context)) {
            completed = false;
            break;
        }
    }
    Zentrova::File::Close(file);
    return completed;
}

std::string GetUserDocumentsFolder() { return UserFolder(Zentrova::Platform::UserFolderKind::kDocuments); }

std::string GetUserApplicationSupportFolder() {
    return UserFolder(Zentrova::Platform::UserFolderKind::kApplicationSupport);
}

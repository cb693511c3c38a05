/*
 * Decides which tome the run uses, derives the source folder from it, and queues leftover
 * bootstrap copies for removal. SetBootstrapPaths is the way in: it stores the tome path under a
 * mutex, passes its parent folder on as the source folder, then looks through the folder that
 * holds the application folder. The walk only hands paths to InstallerPlatform and removes nothing
 * itself. The application folder has to be set before SetBootstrapPaths, because the search for
 * stale copies starts from it.
 */
#include "Duvaz/AgentInstaller/Source/Engine/InstallerBootstrap.h"

#include <sys/stat.h>

#include <mutex>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"
#include "System/File/File.h"
#include "System/Process/Process.h"

namespace {

std::mutex g_tomeMutex;
std::string g_tomePath;  // guarded by g_tomeMutex

struct FolderEntry {
    std::string name;
    bool isFolder;  // a real folder: links are reported as files
};

bool CollectEntry(const Zentrova::File::DirEntry* entry) {
    // The context is the vector ListFolder passed in, so the cast holds only for listings started
    // there.
    static_cast<std::vector<FolderEntry>*>(entry->context)->push_back({entry->name, entry->isDirectory != 0});
    return true;
}

std::vector<FolderEntry> ListFolder(const std::string& folder) {
    std::vector<FolderEntry> entries;
    Zentrova::File::ProcessDir(folder.c_str(), &entries, &CollectEntry, true);
    return entries;
}

// Everything below the folder, depth first, then the entry itself; links are entries, not folders.
void ScheduleTree(const std::string& path, bool isFolder) {
    if (isFolder) {
        for (const FolderEntry& entry : ListFolder(path)) {
            ScheduleTree(path + "/" + entry.name, entry.isFolder);
        }
    }
    // Queued after its children, since a folder can only be removed once it is empty.
    InstallerPlatform::ScheduleDeletionAtShutdown(path);
}

// Whether path is the application folder or one of the folders that hold it.
bool HoldsApplicationFolder(const std::string& path, const std::string& appFolder) {
    // A bare prefix is not enough: "/tmp/a" is a prefix of "/tmp/a1/app", but the next character
    // is "1", not a slash, so it does not hold that folder, while "/tmp/a1" does. A path longer
    // than appFolder already fails the compare, so the index stays in range.
    return appFolder.compare(0, path.size(), path) == 0 &&
           (appFolder.size() == path.size() || appFolder[path.size()] == '/');
}

void ScheduleStaleBootstrapCopies() {
    std::string appFolder = GetInstallerAppFolder();
    if (appFolder.find(kBootstrapMarker) == std::string::npos) {
        return;
    }
    // With "/tmp/copy/" the cut would otherwise fall on the final slash and list the application
    // folder itself instead of "/tmp/".
    while (appFolder.size() > 1 && (appFolder.back() == '/' || appFolder.back() == '\\')) {
        appFolder.pop_back();
    }
    // The folder that holds the running copy: cut at the last separator of either kind.
    const size_t cut = appFolder.find_last_of("/\\");
    if (cut == std::string::npos) {
        return;
    }
    const std::string holder = appFolder.substr(0, cut + 1);
    for (const FolderEntry& entry : ListFolder(holder)) {
        const std::string path = holder + entry.name;
        if (entry.name.find(kBootstrapMarker) != std::string::npos && !HoldsApplicationFolder(path, appFolder)) {
            ScheduleTree(path, entry.isFolder);
        }
    }
}

}  // namespace

void SetBootstrapPaths(const std::string& path) {
    const bool used =
        InstallerArgs::Get(21)[0] != '\0' || (!path.empty() && Zentrova::File::GetPathKind(path.c_str()) != 0);
    std::string tome = path;
    if (!used) {
        char bundle[1024] = {};
        // A failed lookup leaves the tome path empty.
        tome = Zentrova::Process::GetMainBundlePath(bundle, sizeof bundle) ? bundle : "";
    }
    {
        // The lock covers just the assignment; the calls below work from the local copy.
        std::lock_guard<std::mutex> lock(g_tomeMutex);
        g_tomePath = tome;
    }
    SetInstallerSourceFolder(GetParentFolderPath(tome));
    ScheduleStaleBootstrapCopies();
}

std::string GetInstallerTomePath() {
    std::lock_guard<std::mutex> lock(g_tomeMutex);
    return g_tomePath;
}

void ScheduleTreeDeletionAtShutdown(const std::string& path) {
    // lstat does not follow a final link, so a link to a folder is queued as one entry. A path
    // that cannot be read is queued the same way.
    struct stat info {};
    ScheduleTree(path, lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
}

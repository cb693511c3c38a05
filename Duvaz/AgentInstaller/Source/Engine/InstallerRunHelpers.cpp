#include "Duvaz/AgentInstaller/Source/Engine/InstallerRunHelpers.h"

#include "Duvaz/AgentInstaller/Source/Engine/InstallerRun.h"

#include <utility>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerDataArchives.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerFile.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerFileSearch.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"
#include "Duvaz/Elevated/AdminClient.h"
#include "System/File/File.h"
#include "System/Platform/SafeFiles.h"
#include "System/Thread/Thread.h"

namespace {

constexpr uint32_t kPollMs = 10;
// Installer argument that skips the release notes.
constexpr int kNoReleaseNotesArgument = 19;

// Used only by the thread that runs the installer (start-up, options step, shutdown).
Zentrova::Thread::ThreadHandle* g_installThread = nullptr;
std::string g_releaseNotesPath;
std::function<void()> g_runCompletion;

void CompleteStoppedRun() {
    if (g_runCompletion) {
        g_runCompletion();
    } else {
        InstallerEngine::CompleteRun();
    }
}

// True when no symbolic link lies between the outermost listed folder that holds the entry and the
// entry itself: the list names trees, and no link met inside one is followed. An entry that no
// listed folder holds is reached as listed (its own name is never followed).
bool ReachedWithoutLink(const std::string& path, const std::vector<std::string>& listed) {
    std::string outermost;
    for (const std::string& other : listed) {
        if (other.size() < path.size() && path.compare(0, other.size(), other) == 0 && path[other.size()] == '/' &&
            (outermost.empty() || other.size() < outermost.size())) {
            outermost = other;
        }
    }
    if (outermost.empty()) {
        return true;
    }
    for (size_t at = outermost.size(); at != std::string::npos; at = path.find('/', at + 1)) {
        if (Zentrova::Platform::EntryKindOf(path.substr(0, at)) != Zentrova::Platform::EntryKind::kFolder) {
            return false;
        }
    }
    return true;
}

std::string DeletionPath(const std::string& listed) {
    std::string path = ConvertToNativePath(listed);
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

}  // namespace

namespace InstallerEngine {

void SetInstallThread(Zentrova::Thread::ThreadHandle* thread) { g_installThread = thread; }
Zentrova::Thread::ThreadHandle* GetInstallThread() { return g_installThread; }

uint64_t WaitWhileRunning(const std::function<bool()>& running, const std::function<void()>& pause,
                          const std::function<void()>& keepAlive, uint32_t keepAliveEvery) {
    uint64_t pauses = 0;
    uint32_t sinceKeepAlive = 0;
    while (running()) {
        pause();
        ++pauses;
        if (++sinceKeepAlive >= keepAliveEvery) {
            keepAlive();
            sinceKeepAlive = 0;
        }
    }
    return pauses;
}

void WaitForInstallThread() {
    Zentrova::Thread::ThreadHandle* thread = g_installThread;
    if (thread == nullptr) {
        return;
    }
    WaitWhileRunning([thread] { return Zentrova::Thread::IsRunning(thread); },
                     [] { Zentrova::Thread::SleepMs(kPollMs); }, [] { Duvaz::SendAdminKeepAlive(); });
}

void ReleaseInstallThread() {
    if (g_installThread != nullptr) {
        Zentrova::Thread::Release(g_installThread);
        g_installThread = nullptr;
    }
}

const std::string& GetReleaseNotesPath() { return g_releaseNotesPath; }
void SetReleaseNotesPath(const std::string& path) { g_releaseNotesPath = path; }

void SetRunCompletion(std::function<void()> completion) { g_runCompletion = std::move(completion); }

}  // namespace InstallerEngine

bool PrepareReleaseNotes() {
    if (*InstallerArgs::Get(kNoReleaseNotesArgument) != '\0') {
        return true;
    }
    const InstallerStatus extracted = ExtractInstallerData("InstallCD\\Notes\\", kInstallerData, 0);
    if (extracted.code < kInstallerError) {
        const std::string notes = LocateInstallerDataFile("Notes.html", extracted);
        InstallerEngine::SetReleaseNotesPath(
            !notes.empty() && Zentrova::File::IsFile(ConvertToNativePath(notes).c_str()) ? notes : std::string());
    } else if (extracted.code == kInstallerCancel) {
        CompleteStoppedRun();
        return false;
    }
    if (!InstallerEngine::GetReleaseNotesPath().empty()) {
        return true;
    }
    KVRArchive archive;
    const InstallerStatus opened = OpenInstallerDataArchive(archive, kInstallerData, 0);
    bool stopped = opened.code == kInstallerCancel;
    if (opened.code < kInstallerError && archive.IsOpen()) {
        Zentrova::Util::Buffer<0, unsigned char> bytes;
        const InstallerStatus read = KVRFile::ReadEntireFile("patch.html", archive.GetHandle(), &bytes);
        stopped = read.code == kInstallerCancel;
        if (read.code < kInstallerError) {
            const std::string path = GetInstallerTempDataFolder() + "patch.html";
            InstallerFile file;
            if (file.Create(path, 0).code < kInstallerError &&
                file.Overwrite(static_cast<uint32_t>(bytes.size), bytes.data).code < kInstallerError &&
                file.Close().code < kInstallerError) {
                InstallerEngine::SetReleaseNotesPath(path);
            }
        }
    }
    archive.Close();
    if (stopped) {
        CompleteStoppedRun();
        return false;
    }
    return true;
}

void PerformDeferredDeletions() {
    namespace P = Zentrova::Platform;
    std::vector<std::string> entries = InstallerPlatform::TakeScheduledDeletions();
    std::vector<std::string> paths;
    for (const std::string& entry : entries) {
        paths.push_back(DeletionPath(entry));
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const P::EntryKind kind = P::EntryKindOf(paths[i]);
        if ((kind == P::EntryKind::kFile || kind == P::EntryKind::kLink) && ReachedWithoutLink(paths[i], paths)) {
            Zentrova::File::Delete(paths[i].c_str());
            entries[i].clear();
        }
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].empty() && P::EntryKindOf(paths[i]) == P::EntryKind::kFolder &&
            ReachedWithoutLink(paths[i], paths)) {
            Zentrova::File::RemoveDirectory(paths[i].c_str());
        }
    }
}

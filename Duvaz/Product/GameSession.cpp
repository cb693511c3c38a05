/*
 * Starts a game as a given user, follows its process, raises its windows and ends it on request.
 * Launch fills the session's record and then starts a thread, which looks for the launcher's child
 * if one is expected and tries to raise the game's windows. What the thread learns about the child
 * is shared with the callers under childMutex; the other fields it reads must be set before it
 * starts. A session made by the constructor alone has no thread and knows just a pid, so its
 * checks rest on the program that pid runs. Terminate signals a process only after its identity
 * was confirmed.
 */
#include "Duvaz/Product/GameSession.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "Duvaz/Elevated/PathGuard.h"
#include "Duvaz/Elevated/PlatformHelpers.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "Duvaz/Version/UpdateArchives.h"
#include "System/File/File.h"
#include "System/Platform/HostFacts.h"
#include "System/Platform/Process.h"
#include "System/Platform/SafeFiles.h"
#include "System/Process/Process.h"
#include "System/String/Text.h"
#include "System/Thread/Event.h"
#include "System/Thread/Thread.h"

namespace Duvaz {

namespace {

namespace Process = Zentrova::Process;
namespace Platform = Zentrova::Platform;

// A folder part of this many characters or more gives no working folder.
constexpr size_t kFolderBufferSize = 1024;

std::mutex& TimingsMutex() {
    static std::mutex mutex;
    return mutex;
}
// The reference must be used under TimingsMutex; the setter and getter below do so and hand over
// whole values.
BringToFrontTimings& Timings() {
    static BringToFrontTimings timings;
    return timings;
}

// Counting starts at 1, which leaves 0 free to mean no session.
std::atomic<uint64_t> g_nextSerial{1};

// The path as the system reaches it (letter case matched, links resolved); the text itself when
// nothing of it can be resolved.
std::string ResolvedPath(const std::string& path) {
    std::string resolved;
    return Platform::ResolveExistingPrefix(path, &resolved) ? resolved : path;
}

// Whether the process runs a program that lies inside place (a bundle folder, or the program file).
bool RunsProgramWithin(int32_t pid, const std::string& place) {
    std::string executable;
    if (pid < 1 || place.empty() || !Platform::ProcessIsLive(pid) || !Platform::ProcessExecutable(pid, &executable)) {
        return false;
    }
    // The executable's path is compared with the resolved place, because a place given through a
    // link or in other letter case would not match as text.
    return Admin::IsSameOrBelow(executable, ResolvedPath(place));
}

// The game's windows raised: where no display is set there is no window system to raise them on,
// which counts as done.
bool BringToFront(int32_t pid) {
    std::string display;
    // An empty DISPLAY counts as not set.
    if (!Platform::EnvironmentValue("DISPLAY", &display) || display.empty()) {
        return pid >= 1;
    }
    return BringProcessToFront(pid);
}

// The folder part of a path (split at its last '/' or '\\'), when it is a local folder.
std::string WorkingFolderOf(const std::string& launchPath) {
    const size_t split = launchPath.find_last_of("/\\");
    // "/games/m3/Game.app" gives "/games/m3". A path without a separator, or with its only one at
    // the start such as "/Game.app", gives an empty text, and so does a folder that is not a local
    // directory.
    if (split == std::string::npos || split == 0 || split >= kFolderBufferSize) {
        return std::string();
    }
    const std::string folder = launchPath.substr(0, split);
    return Zentrova::File::IsLocalDirectory(folder.c_str()) ? folder : std::string();
}

}  // namespace

void SetBringToFrontTimings(const BringToFrontTimings& timings) {
    // The thread copies the timings once at its start, so a change reaches sessions launched later
    // and not a thread already running.
    std::lock_guard<std::mutex> guard(TimingsMutex());
    Timings() = timings;
}

BringToFrontTimings GetBringToFrontTimings() {
    std::lock_guard<std::mutex> guard(TimingsMutex());
    return Timings();
}

// The session's whole state. The thread holds a raw pointer to it, so the record must stay at its
// address until the destructor has joined the thread.
struct GameSession::Impl {
    Impl(std::string argumentText, int32_t launchedPid, bool launched64)
        : pid(launchedPid), arguments(std::move(argumentText)), run64bit(launched64) {}
    ~Impl();

    bool IsRunning() const;
    bool IsGameProcess(int32_t target) const;
    void CheckChildPid();
    // Waits up to the pause; false when the stop flag ended the wait.
    bool Pause(uint32_t milliseconds);
    static int32_t BringToFrontFunc(void* argument);

    const int32_t pid;
    const std::string arguments;
    const bool run64bit;
    std::string launchPath;
    std::string installFolder;
    OperationPtr operation;
    // Set when the launched program is a launcher and the game is the process it starts. IsRunning
    // and the thread both take another path then.
    bool hasChild = false;
    // Made by Launch: its start time tells the process from a later one given the same id.
    bool launched = false;
    // 0 means that no start time is known; IsGameProcess then refuses the process.
    int64_t startTime = 0;
    const uint64_t serial = g_nextSerial.fetch_add(1);
    bool endNoticed = false;

    // Written by the thread only, read by the others, all under childMutex.
    mutable std::mutex childMutex;
    // 0 until a child is found. Pid, start time and path are written together, so a reader that
    // sees the pid also has the other two.
    int32_t childPid = 0;
    int64_t childStartTime = 0;
    std::string childBundlePath;
    // Set when the thread stops looking, whether it found a child or not. Until then IsRunning
    // treats a session with a child as running.
    bool childSearchFinished = false;

    Zentrova::Thread::ThreadHandle* thread = nullptr;
    std::atomic<bool> stop{false};
    Zentrova::Thread::Event wake;
    // The watch of the launched process: it takes the process's end, so none stays a zombie.
    std::unique_ptr<Process::LaunchResult> watch;
};

GameSession::Impl::~Impl() {
    // The order matters: the flag is set before the signal, so that the woken thread sees it, and
    // the join comes before the event and the watch are destroyed, because the thread may be
    // waiting on the event until then.
    stop = true;
    if (thread != nullptr) {
        Zentrova::Thread::SignalEvent(&wake);
        Zentrova::Thread::Join(thread);
        Zentrova::Thread::Release(thread);
        thread = nullptr;
    }
    Zentrova::Thread::DestroyEvent(&wake);
    watch.reset();
}

// A wait that can be cut short. The flag is read again afterwards, because the wait ends alike on
// a signal and on a timeout.
bool GameSession::Impl::Pause(uint32_t milliseconds) {
    if (stop.load()) {
        return false;
    }
    // Without a usable event the pause is a plain sleep, and a stop is noticed when it is over.
    if (wake.ident != 0) {
        Zentrova::Thread::WaitEventTimeout(milliseconds, &wake);
    } else {
        Zentrova::Thread::SleepMs(milliseconds);
    }
    return !stop.load();
}

// One look for the launcher's child. The lock is not held during the process search, so readers
// are not kept waiting; that works because the thread is the one writer of these fields. The first
// child accepted is kept, and later calls return at once.
void GameSession::Impl::CheckChildPid() {
    {
        std::lock_guard<std::mutex> guard(childMutex);
        if (!hasChild || childPid != 0) {
            return;
        }
    }
    int32_t found = 0;
    std::string path;
    if (!FindChildProcessOf(pid, &found, &path)) {
        return;
    }
    // A child between its fork and its exec still runs the launcher's own program: it is not the
    // game yet, and taking it would follow the launcher. The next look sees what it became.
    std::string launcher;
    if (Zentrova::Process::GetBundleLocation(pid, &launcher) && launcher == path) {
        return;
    }
    Zentrova::String::ToPosixSeparators(&path);
    const int64_t started = Process::GetStartTime(found);
    {
        std::lock_guard<std::mutex> guard(childMutex);
        childPid = found;
        childStartTime = started;
        childBundlePath = path;
    }
    LogPrintf(kDuvazLog, 0, "CheckChildPid: found child pid: %d using path %s.\n", found, path.c_str());
}

// The thread's body: first settle which process to raise, then try to raise it. The result is 0 on
// all ways out; failures go to the log.
int32_t GameSession::Impl::BringToFrontFunc(void* argument) {
    auto* record = static_cast<Impl*>(argument);
    if (record == nullptr) {
        return 0;
    }
    const BringToFrontTimings timings = GetBringToFrontTimings();
    int32_t knownChild = 0;
    {
        std::lock_guard<std::mutex> guard(record->childMutex);
        knownChild = record->childPid;
    }
    LogPrintf(kDuvazLog, 0, "GameSession BringToFrontFunc: hasChild: %s, pid %d, childPid %d.\n",
              record->hasChild ? "true" : "false", record->pid, knownChild);
    // Must run on each way out of the child search. If it were missed, IsRunning would go on
    // answering true for a session with a child after the game had ended.
    auto finishSearch = [record]() {
        std::lock_guard<std::mutex> guard(record->childMutex);
        record->childSearchFinished = true;
    };
    auto stopped = [&finishSearch]() {
        finishSearch();
        LogPrintf(kDuvazLog, 0, "GameSession: Stopped BringToFront thread.");
        return 0;
    };
    int32_t target = knownChild != 0 ? knownChild : record->pid;
    if (record->hasChild) {
        if (knownChild == 0) {
            record->CheckChildPid();
            int32_t retries = 0;
            // The first look was made above without a pause. With retries at 3 there are up to
            // three more, each after a pause, so four looks in all.
            while (true) {
                if (record->stop.load()) {
                    return stopped();
                }
                int32_t child = 0;
                {
                    std::lock_guard<std::mutex> guard(record->childMutex);
                    child = record->childPid;
                }
                if (child != 0 || retries >= timings.retries) {
                    finishSearch();
                    target = child;
                    break;
                }
                if (!record->Pause(timings.pauseMs)) {
                    return stopped();
                }
                record->CheckChildPid();
                ++retries;
            }
            // No child was found, so there is nothing to raise: the launcher's own windows are not
            // brought forward in its place.
            if (target == 0) {
                LogPrintf(kAgentErrorsLog, 0, "GameSession: Could not find the child process id for %d\n", record->pid);
                return 0;
            }
        } else {
            finishSearch();
        }
    }
    // Here retries counts the attempts themselves: 3 means at most three, and 0 means none. A
    // window may appear some time after its process, hence the pauses.
    for (int32_t attempt = 0; attempt < timings.retries; ++attempt) {
        if (record->stop.load()) {
            return stopped();
        }
        if (BringToFront(target)) {
            return 0;
        }
        if (!record->Pause(timings.pauseMs)) {
            return stopped();
        }
    }
    // A stop that came after the last pause is logged as a stop and not as a failure to raise the
    // window.
    if (record->stop.load()) {
        return stopped();
    }
    LogPrintf(kAgentErrorsLog, 0, "GameSession: Could not set the process of the pid %d/child-pid %d to the foreground.\n",
              record->pid, target);
    return 0;
}

// Answers for the game and not for one process: for a launched session any process found under the
// launch path counts. The child is considered after both path searches have failed, which is the
// usual state once a launcher has exited.
bool GameSession::Impl::IsRunning() const {
    if (launchPath.empty()) {
        return false;
    }
    if (!launched) {
        // Only the pid is known: a process that runs another program under it is not the game.
        return RunsProgramWithin(pid, launchPath);
    }
    if (Process::FindByBundlePath(launchPath.c_str())) {
        return true;
    }
    // The launch path may lead through a link or be spelled in other letter case, so the resolved
    // form is tried too, unless it is the same text.
    const std::string resolved = ResolvedPath(launchPath);
    if (resolved != launchPath && Process::FindByBundlePath(resolved.c_str())) {
        return true;
    }
    if (!hasChild) {
        return false;
    }
    std::lock_guard<std::mutex> guard(childMutex);
    // The launcher may be gone before its child was found. Answering true during the search keeps
    // that gap from looking like the end of the game.
    if (!childSearchFinished) {
        return true;
    }
    // A child below the install folder is looked up by its path, so the game still counts when it
    // runs under a new pid. Letter case is ignored: "/Games/M3/Game.app" lies in "/games/m3". A
    // child from elsewhere is judged by its pid at the end.
    if (!installFolder.empty() && childBundlePath.size() >= installFolder.size() &&
        Zentrova::String::EqualsNoCaseN(childBundlePath.c_str(), installFolder.c_str(), installFolder.size())) {
        return Process::FindByBundlePath(childBundlePath.c_str());
    }
    if (childPid < 1) {
        UsageTracker::Instance().TrackEvent("Duvaz Error", "GameSession failed to find child process", launchPath.c_str());
        return false;
    }
    return Process::IsRunning(childPid);
}

// Stricter than IsRunning, because its answer allows a signal: the target must be the recorded
// process itself, running the expected program and with the recorded start time. A pid given to a
// new process after the game ended fails on the start time.
bool GameSession::Impl::IsGameProcess(int32_t target) const {
    if (!launched) {
        return RunsProgramWithin(target, launchPath);
    }
    std::string place = launchPath;
    int64_t expected = startTime;
    bool isChild = false;
    {
        std::lock_guard<std::mutex> guard(childMutex);
        // The child is compared first, with its own path and start time. A target that is neither
        // the child nor the launched process is refused.
        if (childPid != 0 && target == childPid) {
            place = childBundlePath;
            expected = childStartTime;
            isChild = true;
        } else if (target != pid) {
            return false;
        }
    }
    // A launcher's child is the game only when it runs a program of the game's own folder: a launcher
    // may start anything.
    return expected != 0 && RunsProgramWithin(target, place) && (!isChild || RunsProgramWithin(target, installFolder)) &&
           Process::GetStartTime(target) == expected;
}

// ---- GameSession ------------------------------------------------------------------------------------

GameSession::GameSession(std::string arguments, int32_t pid, bool run64bit)
    : impl_(new Impl(std::move(arguments), pid, run64bit)) {}

GameSession::~GameSession() = default;

// Starts the program with the given user's rights and returns the session, or a null pointer after
// logging the reason. The process gets the arguments as passed; the session keeps a joined text of
// them.
GameSessionPtr GameSession::Launch(const std::string& launchPath, const std::vector<std::string>& arguments,
                                   bool hasChild, bool run64bit, const std::string& installFolder, int64_t userId) {
    Process::LaunchOptions options;
    options.arguments = arguments;
    options.privilege = Process::kPrivilegeUser;
    options.userId = userId;
    options.workingDirectory = WorkingFolderOf(launchPath);
    // Kept on the heap because it has to outlive this call: it moves into the session's record and
    // is released there after the thread has ended.
    auto watch = std::make_unique<Process::LaunchResult>();
    // The launch path may name a bundle, and what is started is the program inside it. The launch
    // path itself is kept, since IsRunning searches by it.
    const std::string program = GetBundleExecutablePath(launchPath.c_str());
    if (!Process::Launch(program.c_str(), options, watch.get())) {
        const int32_t error = watch->error.load();
        // Why, in the system's words: a program without its run bit answers EACCES.
        const int32_t number = watch->systemError.load();
        const std::string why = number != 0 ? std::string(std::strerror(number)) : std::string("no system error");
        switch (error) {
            case Process::kErrorNotExecutable:
                LogPrintf(kAgentErrorsLog, 0,
                          "GameSession: Could not find the binary launch path at \"%s\" (program \"%s\": errno %d, "
                          "%s).\n",
                          launchPath.c_str(), program.c_str(), static_cast<int>(number), why.c_str());
                break;
            case Process::kErrorArguments:
                LogPrintf(kAgentErrorsLog, 0, "GameSession: A malformed argument was passed to LaunchChildProcess\n");
                break;
            case Process::kErrorLaunchFailed:
                LogPrintf(kAgentErrorsLog, 0,
                          "GameSession: Failed to launch the binary launch path at \"%s\" (program \"%s\": errno %d, "
                          "%s).\n",
                          launchPath.c_str(), program.c_str(), static_cast<int>(number), why.c_str());
                break;
            default:
                if (error == Process::kErrorDeElevation) {
                    // Never again with the agent's own rights: those may be the super-user's.
                    LogPrintf(kAgentErrorsLog, 0,
                              "GameSession: Failed to launch process de-elevated (as user %lld); it is not launched "
                              "with the agent's own rights.\n",
                              static_cast<long long>(userId));
                }
                LogPrintf(kAgentErrorsLog, 0,
                          "GameSession: An error occurred launching the binary launch path at \"%s\".\n",
                          launchPath.c_str());
                break;
        }
        return GameSessionPtr();
    }
    const int32_t pid = watch->pid.load();

    // One argument per line, with the double quotes taken out: -uid and "m3" in quotes become
    // "-uid", a line break and "m3". GetArguments returns this text, so the original list cannot
    // be rebuilt from it in all cases.
    std::string text;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i != 0) {
            text += '\n';
        }
        text += arguments[i];
    }
    std::erase(text, '"');
    LogPrintf(kDuvazLog, 0, "Launched %s as PID: %d w/ %s\n**********************************************\n",
              launchPath.c_str(), pid, text.c_str());

    GameSessionPtr session(new GameSession(text, pid, run64bit));
    Impl& record = *session->impl_;
    record.launched = true;
    // Taken right after the launch, so that it belongs to this process and can later expose a
    // reused pid.
    record.startTime = Process::GetStartTime(pid);
    record.watch = std::move(watch);
    record.launchPath = launchPath;
    record.installFolder = installFolder;
    record.hasChild = hasChild;
    // The event and all the fields above must be ready before the next line, because the thread
    // may read them at once.
    Zentrova::Thread::CreateEvent(&record.wake);
    if (!Zentrova::Thread::Create(&Impl::BringToFrontFunc, &record, &record.thread, "BringToFront Thread")) {
        // The null pointer tells the destructor that there is nothing to join. The search is
        // marked as finished because no thread will do it, and IsRunning would otherwise report a
        // session with a child as running without end.
        record.thread = nullptr;
        std::lock_guard<std::mutex> guard(record.childMutex);
        record.childSearchFinished = true;
    }
    return session;
}

bool GameSession::IsRunning() const { return impl_->IsRunning(); }

// The answer can change during a session: it is the launcher's pid until the child is found and
// the child's from then on.
int32_t GameSession::GetPid() const {
    std::lock_guard<std::mutex> guard(impl_->childMutex);
    return impl_->childPid != 0 ? impl_->childPid : impl_->pid;
}

bool GameSession::Is64Bit() const { return impl_->run64bit; }
const std::string& GameSession::GetLaunchPath() const { return impl_->launchPath; }
const std::string& GameSession::GetArguments() const { return impl_->arguments; }
const std::string& GameSession::GetInstallFolder() const { return impl_->installFolder; }
// IsRunning answers false while the launch path is empty, so a session made by the constructor
// needs this call first. No lock is taken here; the thread reads neither this path nor the install
// folder.
void GameSession::SetLaunchPath(const std::string& path) { impl_->launchPath = path; }
void GameSession::SetInstallFolder(const std::string& folder) { impl_->installFolder = folder; }
// The session holds this reference until it is replaced or the session is destroyed.
void GameSession::SetOperation(const OperationPtr& operation) { impl_->operation = operation; }
const OperationPtr& GameSession::GetOperation() const { return impl_->operation; }
uint64_t GameSession::GetSerial() const { return impl_->serial; }

bool GameSession::Terminate() {
    if (!IsRunning()) {
        return false;
    }
    // Read once, so that the process that is checked is also the one that is signalled, even if
    // the thread finds the child in between.
    const int32_t target = GetPid();
    // IsRunning can be true because of another process under the same path, such as a game started
    // again by hand. The recorded pid is therefore checked by itself, and a mismatch leaves the
    // process alone.
    if (!impl_->IsGameProcess(target)) {
        LogPrintf(kAgentErrorsLog, 0,
                  "GameSession: pid %d no longer runs the game at \"%s\"; it is not signalled.\n", target,
                  impl_->launchPath.c_str());
        return false;
    }
    return KillProcess(target);
}

// True on the first call and false afterwards, so that the end of a session is handled once even
// if several checks notice it. The flag has no lock, so callers must not race here.
bool GameSession::NoteEnded() {
    if (impl_->endNoticed) {
        return false;
    }
    impl_->endNoticed = true;
    return true;
}

}  // namespace Duvaz

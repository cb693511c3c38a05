#include "System/Process/Process.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "System/Platform/File.h"
#include "System/Platform/Folders.h"
#include "System/Platform/Process.h"
#include "System/Platform/Thread.h"
#include "System/String/String.h"
#include "System/Time/Time.h"

namespace Zentrova::Process {

namespace {

namespace P = Zentrova::Platform;

constexpr int64_t kMonitorStepMs = 100;
// pkexec's exit statuses when the prompt was dismissed or the user is not authorised.
constexpr int32_t kPkexecDismissed = 126;
constexpr int32_t kPkexecNotAuthorized = 127;
// The reaper does little; a stack of its own keeps it independent of the default stack size.
constexpr size_t kReaperStackSize = 256 * 1024;

std::atomic<SuperuserQuery> gSuperuserQuery{&P::IsSuperuser};

bool CopyOut(const std::string& text, char* out, size_t size) {
    if (out == nullptr || text.empty() || text.size() >= size) {
        return false;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

std::string LastComponent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ParentFolder(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return std::string();
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The bundle of an executable: X for X/Contents/MacOS/<exe>, else empty.
std::string BundleOfExecutable(const std::string& executable) {
    std::string macos = ParentFolder(executable);
    std::string contents = ParentFolder(macos);
    if (LastComponent(macos) != "MacOS" || LastComponent(contents) != "Contents") {
        return std::string();
    }
    std::string bundle = ParentFolder(contents);
    return bundle == "/" ? std::string() : bundle;
}

std::string BundleLocation(const std::string& executable) {
    std::string bundle = BundleOfExecutable(executable);
    return bundle.empty() ? executable : bundle;
}

bool MatchesFullPath(const std::string& bundle, const char* path) {
    size_t length = bundle.size();
    if (length == 0 || std::strlen(path) < length || !String::EqualsNoCaseN(bundle.c_str(), path, length)) {
        return false;
    }
    return path[length] == '\0' || path[length] == '/';
}

bool MatchesName(const std::string& bundle, const char* path) {
    std::string name = LastComponent(bundle);
    size_t length = std::strlen(path);
    return length > 0 && name.size() >= length && String::EqualsNoCaseN(name.c_str(), path, length);
}

// Calls visit(pid, location) for each running program until it answers true; answers whether one did.
template <class Visit>
bool WalkBundles(Visit visit) {
    std::vector<int32_t> ids;
    if (!P::ListProcessIds(&ids)) {
        return false;
    }
    for (int32_t id : ids) {
        std::string executable;
        if (!P::ProcessExecutable(id, &executable) || !P::ProcessIsLive(id)) {
            continue;
        }
        if (visit(id, BundleLocation(executable))) {
            return true;
        }
    }
    return false;
}

// The file to run for path: a bundle's Contents/MacOS/<bundle name without extension>, or the file.
// Leaves errno saying why it fails.
bool ResolveExecutable(const char* path, std::string* out) {
    P::FileStatus status;
    if (path == nullptr || *path == '\0') {
        errno = ENOENT;
        return false;
    }
    if (!P::StatusOf(path, &status)) {
        return false;
    }
    std::string target = path;
    while (target.size() > 1 && target.back() == '/') {
        target.pop_back();
    }
    if (status.isDirectory) {
        std::string executable;
        P::FileStatus inner;
        if (!P::BundleExecutablePath(target.c_str(), &executable) || !P::StatusOf(executable.c_str(), &inner)) {
            errno = ENOENT;
            return false;
        }
        if (!inner.isRegular) {
            errno = EACCES;
            return false;
        }
        *out = std::move(executable);
        return true;
    }
    if (!status.isRegular) {
        errno = EACCES;
        return false;
    }
    *out = std::move(target);
    return true;
}

// Children whose watch ended before they did (a time-out, a stop, or a monitor that could not
// start). A thread of its own takes their ends, so that none stays a zombie and no caller blocks.
struct Orphans {
    std::mutex mutex;
    std::vector<int32_t> pids;
    bool reaping = false;  // the reaper thread runs
};

Orphans& TheOrphans() {
    // Never destroyed: the detached reaper may still run while the program exits.
    static Orphans* orphans = new Orphans;
    return *orphans;
}

int32_t ReaperEntry(void*) {
    Orphans& orphans = TheOrphans();
    while (true) {
        {
            // Looks that never wait, so the lock is held a moment only; and nothing is allocated here,
            // so a program that exits while its reaper runs leaves no block in flight.
            std::lock_guard<std::mutex> guard(orphans.mutex);
            std::erase_if(orphans.pids, [](int32_t pid) {
                return P::WaitChild(pid, 0, nullptr) != 0;  // reaped, or no longer ours to reap
            });
            if (orphans.pids.empty()) {
                orphans.reaping = false;
                return 0;
            }
        }
        Thread::SleepMs(static_cast<uint32_t>(kMonitorStepMs));
    }
}

// Starts the reaper when orphans wait and none runs; one that cannot start now is tried again by
// the next launch. Called with the mutex held.
void StartReaperLocked(Orphans& orphans) {
    if (orphans.reaping || orphans.pids.empty()) {
        return;
    }
    Thread::ThreadHandle* reaper = nullptr;
    orphans.reaping = Thread::Create(ReaperEntry, nullptr, &reaper, "Process Reaper Thread", 0, kReaperStackSize);
    Thread::Release(reaper);
}

void RetryReaper() {
    Orphans& orphans = TheOrphans();
    std::lock_guard<std::mutex> guard(orphans.mutex);
    StartReaperLocked(orphans);
}

void ReapLater(int32_t pid) {
    if (P::WaitChild(pid, 0, nullptr) != 0) {
        return;
    }
    Orphans& orphans = TheOrphans();
    std::lock_guard<std::mutex> guard(orphans.mutex);
    orphans.pids.push_back(pid);
    StartReaperLocked(orphans);
}

struct Monitor {
    LaunchResult* result = nullptr;
    bool ownsResult = false;  // the record was made for this watch and is deleted at its end
    int32_t pid = 0;
    int output = -1;          // the child's standard output, read while the caller waits
    bool throughPkexec = false;
    int64_t startNs = 0;
    int64_t timeoutNs = 0;
    ExitCallback onExit = nullptr;
    void* exitContext = nullptr;
};

int32_t MonitorEntry(void* argument) {
    Monitor* monitor = static_cast<Monitor*>(argument);
    LaunchResult* result = monitor->result;
    char discard[1024];
    while (true) {
        if (result->stop.load()) {
            result->error = kErrorStopped;
            ReapLater(monitor->pid);
            break;
        }
        if (monitor->timeoutNs != 0 && Time::NowNs() - monitor->startNs >= monitor->timeoutNs) {
            result->error = kErrorTimedOut;
            ReapLater(monitor->pid);
            break;
        }
        if (monitor->output >= 0) {
            // The lines are not kept; reading them only keeps the child from blocking on a full pipe.
            long n = P::ReadAvailable(monitor->output, discard, sizeof(discard), kMonitorStepMs);
            if (n == 0 || n == -2) {
                P::CloseProcessDescriptor(monitor->output);
                monitor->output = -1;
            }
            if (n != 0) {
                continue;
            }
        }
        int32_t code = 0;
        int state = P::WaitChild(monitor->pid, monitor->output >= 0 ? 0 : kMonitorStepMs, &code);
        if (state == 0) {
            continue;
        }
        if (state == 1) {
            result->exitCode = code;
            // pkexec answers these itself when it runs nothing; a program's own 126 or 127 cannot be told
            // apart from them.
            if (monitor->throughPkexec && (code == kPkexecDismissed || code == kPkexecNotAuthorized)) {
                result->error = kErrorDeclined;
            }
        }
        result->state = kStateEnded;
        if (monitor->onExit != nullptr) {
            monitor->onExit(monitor->exitContext);
        }
        break;
    }
    if (monitor->output >= 0) {
        P::CloseProcessDescriptor(monitor->output);
    }
    if (monitor->ownsResult) {
        delete result;
    }
    delete monitor;
    return 0;
}

// Watches the child on a thread of its own; with waited, returns once the watch has ended. A monitor
// thread that cannot start leaves the watch to the caller's thread when it waits anyway, else the
// child's end to the reaper.
void StartMonitor(Monitor* monitor, bool waited) {
    char name[64];
    String::Printf(name, sizeof(name), "Process Monitor Thread (PID: %d)", monitor->pid);
    LaunchResult* result = monitor->result;
    // An owned record is never waited on, and its monitor may delete it, and itself, at once: the
    // thread runs detached, its creator's reference dropped only once Create is done with the handle.
    if (monitor->ownsResult) {
        if (Thread::StartDetached(MonitorEntry, monitor, name)) {
            return;
        }
    } else if (Thread::Create(MonitorEntry, monitor, &result->monitor, name)) {
        if (waited) {
            Thread::Join(result->monitor);
        } else {
            // Nobody may ever join it (a record can live as long as the program): the system frees
            // the thread when its watch ends. The record's destructor still waits for that end.
            Thread::Detach(result->monitor);
        }
        return;
    }
    if (waited) {
        MonitorEntry(monitor);
        return;
    }
    ReapLater(monitor->pid);
    P::CloseProcessDescriptor(monitor->output);
    if (monitor->ownsResult) {
        delete result;
    }
    delete monitor;
}

bool LaunchInternal(const char* path, const LaunchOptions& options, LaunchResult* result, bool ownsResult,
                    int32_t* outPid) {
    result->state = kStateStarting;
    result->error = kErrorNone;
    result->systemError = 0;
    RetryReaper();
    std::string executable;
    if (!ResolveExecutable(path, &executable)) {
        result->error = kErrorNotExecutable;
        result->systemError = errno;
        return false;
    }
    const bool superuser = gSuperuserQuery.load()();
    const bool administrator = options.privilege == kPrivilegeAdministrator ||
                               (options.privilege == kPrivilegeCaller && superuser);
    P::SpawnRequest request;
    request.workingDirectory = options.workingDirectory;
    if (options.privilege == kPrivilegeUser && superuser) {
        if (options.userId < 0 || options.userId > static_cast<int64_t>(UINT32_MAX)) {
            result->error = kErrorDeElevation;
            return false;
        }
        request.switchUser = true;
        request.userId = static_cast<uint32_t>(options.userId);
    }
    bool throughPkexec = false;
    if (administrator) {
        if (options.arguments.size() > kMaxAdministratorArguments) {
            result->error = kErrorArguments;
            return false;
        }
        request.captureOutput = options.wait;
        if (!superuser) {
            // The helper needs the program's absolute path: it does not run in our working folder's terms.
            std::string absolute;
            if (!P::RealPath(executable.c_str(), &absolute)) {
                result->error = kErrorLaunchFailed;
                return false;
            }
            std::string helper;
            if (P::FindOnPath("pkexec", &helper)) {
                throughPkexec = true;
                request.arguments = {helper, absolute};
            } else if (P::FindOnPath("sudo", &helper)) {
                request.arguments = {helper, "-n", "--", absolute};
            } else {
                result->error = kErrorLaunchFailed;
                return false;
            }
            request.executable = helper;
        }
    }
    if (request.executable.empty()) {
        request.executable = executable;
        request.arguments = {executable};
    }
    request.arguments.insert(request.arguments.end(), options.arguments.begin(), options.arguments.end());

    int32_t pid = 0;
    int output = -1;
    bool userSwitchFailed = false;
    if (!P::SpawnProcess(request, &pid, request.captureOutput ? &output : nullptr, &userSwitchFailed)) {
        result->error = userSwitchFailed ? kErrorDeElevation : kErrorLaunchFailed;
        result->systemError = errno;
        return false;
    }
    result->pid = pid;
    result->state = kStateRunning;
    if (outPid != nullptr) {
        *outPid = pid;
    }

    Monitor* monitor = new Monitor;
    monitor->result = result;
    monitor->ownsResult = ownsResult;
    monitor->pid = pid;
    monitor->output = output;
    monitor->throughPkexec = throughPkexec;
    monitor->startNs = Time::NowNs();
    monitor->timeoutNs = options.timeoutNs;
    monitor->onExit = options.onExit;
    monitor->exitContext = options.exitContext;
    // An owned record may be gone once the monitor runs; nobody waits on it anyway.
    const bool waited = options.wait && !ownsResult;
    StartMonitor(monitor, waited);
    // Nothing ran when the administrator prompt was declined.
    return !(waited && result->error == kErrorDeclined);
}

}  // namespace

LaunchResult::~LaunchResult() {
    if (monitor != nullptr) {
        stop = true;
        Thread::Join(monitor);
        Thread::Release(monitor);
        monitor = nullptr;
    }
}

bool GetMainBundlePath(char* out, size_t size) {
    std::string executable;
    if (!P::OwnExecutablePath(&executable)) {
        return false;
    }
    std::string bundle = BundleOfExecutable(executable);
    return CopyOut(bundle.empty() ? ParentFolder(executable) : bundle, out, size);
}

bool GetTempFolder(const char* prefix, char* out, size_t size) {
    std::string name = "Zentrova-";
    name += prefix != nullptr && *prefix != '\0' ? prefix : "Temp";
    name += "_";
    std::string folder;
    if (std::strchr(name.c_str(), '/') != nullptr || !P::MakeTemporaryFolder(name.c_str(), &folder)) {
        return false;
    }
    if (!CopyOut(folder, out, size)) {
        P::RemoveFolder(folder.c_str());
        return false;
    }
    return true;
}

bool GetChewableFolder(char* out, size_t size) {
    std::string folder;
    P::TemporaryFolder(&folder);
    return CopyOut(folder, out, size);
}

bool GetSharedDataFolder(char* out, size_t size) {
    std::string folder;
    return P::SharedFolder(&folder) && CopyOut(folder, out, size);
}

bool GetUserLibraryFolder(char* out) {
    std::string folder;
    return P::ApplicationSupportFolder(&folder) && CopyOut(folder, out, 1024);
}

bool MakeTempFile(const char* folder, const char* prefix, char* out, size_t size) {
    if (folder == nullptr || *folder == '\0') {
        return false;
    }
    std::string pattern = folder;
    if (pattern.back() != '/') {
        pattern += '/';
    }
    pattern += prefix != nullptr ? prefix : "";
    pattern += "XXXXXXXX";
    // A name that cannot be handed back would leave a file nobody knows of.
    if (pattern.size() >= size || out == nullptr) {
        return false;
    }
    if (!P::MakeUniqueFile(&pattern)) {
        return false;
    }
    return CopyOut(pattern, out, size);
}

int32_t GetCurrentId() { return P::CurrentProcessId(); }

bool GetArguments(std::vector<std::string>* list) {
    std::vector<std::string> all;
    if (!P::OwnArguments(&all)) {
        return false;
    }
    list->clear();
    for (std::string& argument : all) {
        if (!argument.empty() && argument.rfind("-psn_", 0) != 0) {
            list->push_back(std::move(argument));
        }
    }
    return true;
}

bool IsRunning(int32_t pid) { return P::ProcessIsLive(pid); }

int32_t WatchProcess(int32_t pid) { return P::WatchProcess(pid); }

bool WatchedProcessEnded(int32_t watch) { return P::WatchedProcessEnded(watch); }

void CloseWatch(int32_t watch) { P::CloseProcessDescriptor(watch); }

bool GetName(int32_t pid, char* out, size_t size) {
    std::string name;
    return P::ProcessName(pid, &name) && CopyOut(name, out, size);
}

int64_t GetStartTime(int32_t pid) {
    int64_t unixNs = 0;
    if (!P::ProcessStartUnixNs(pid, &unixNs)) {
        return 0;
    }
    return unixNs - Time::kUnixEpochTo2000 * 1000000000LL;
}

bool FindByBundlePath(const char* path, uint32_t reserved, bool nameOnly) {
    (void)reserved;
    if (path == nullptr || *path == '\0') {
        return false;
    }
    return WalkBundles([&](int32_t, const std::string& bundle) {
        return nameOnly ? MatchesName(bundle, path) : MatchesFullPath(bundle, path);
    });
}

void ForEachByBundlePath(const char* path, BundleVisitor callback, void* context) {
    if (path == nullptr || *path == '\0' || callback == nullptr) {
        return;
    }
    WalkBundles([&](int32_t pid, const std::string& bundle) {
        if (MatchesFullPath(bundle, path)) {
            callback(pid, bundle.c_str(), context);
        }
        return false;
    });
}

bool GetBundleLocation(int32_t pid, std::string* out) {
    std::string executable;
    if (!P::ProcessExecutable(pid, &executable)) {
        return false;
    }
    *out = BundleLocation(executable);
    return true;
}

bool Launch(const char* path, const LaunchOptions& options, LaunchResult* result) {
    return LaunchInternal(path, options, result, false, nullptr);
}

bool LaunchWithArgumentList(const char* path, const std::vector<std::string>& arguments, ExitCallback onExit,
                            void* exitContext, bool newInstance, int32_t* outPid, bool wait) {
    LaunchOptions options;
    options.arguments = arguments;
    options.onExit = onExit;
    options.exitContext = exitContext;
    options.newInstance = newInstance;
    options.wait = wait;
    if (wait) {
        LaunchResult result;
        return LaunchInternal(path, options, &result, false, outPid);
    }
    // Nobody else keeps the record: the monitor deletes it when the watch ends.
    LaunchResult* result = new LaunchResult;
    if (!LaunchInternal(path, options, result, true, outPid)) {
        delete result;
        return false;
    }
    return true;
}

bool LaunchWithArgumentLines(const char* path, const char* argumentText, ExitCallback onExit, void* exitContext,
                             bool newInstance, int32_t* outPid, bool wait) {
    std::vector<std::string> arguments;
    SplitArgumentLines(argumentText, &arguments);
    return LaunchWithArgumentList(path, arguments, onExit, exitContext, newInstance, outPid, wait);
}

bool LaunchWithoutArguments(const char* path, int32_t* outPid) {
    return LaunchWithArgumentList(path, {}, nullptr, nullptr, false, outPid, false);
}

bool ResolveLaunchExecutable(const char* path, std::string* out) { return ResolveExecutable(path, out); }

void SplitArgumentLines(const char* text, std::vector<std::string>* list) {
    list->clear();
    if (text == nullptr) {
        return;
    }
    const char* at = text;
    while (*at != '\0') {
        const char* end = std::strchr(at, '\n');
        size_t length = end == nullptr ? std::strlen(at) : static_cast<size_t>(end - at);
        if (length > 0) {
            list->emplace_back(at, length);
        }
        if (end == nullptr) {
            break;
        }
        at = end + 1;
    }
}

void SetSuperuserQuery(SuperuserQuery query) { gSuperuserQuery = query != nullptr ? query : &P::IsSuperuser; }

void AcquireOwnerSlot(int32_t* slot, int32_t pid) {
    std::atomic_ref<int32_t> word(*slot);
    while (true) {
        int32_t expected = 0;
        if (word.compare_exchange_strong(expected, pid)) {
            return;
        }
        if (expected != pid && !P::ProcessExists(expected) && word.compare_exchange_strong(expected, pid)) {
            return;
        }
        P::YieldThread();
    }
}

}  // namespace Zentrova::Process

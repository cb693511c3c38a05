#include "System/Platform/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "System/Platform/UserFolders.h"

extern char** environ;

namespace Zentrova::Platform {

namespace {

// The whole of a small /proc file; false when it cannot be opened.
bool ReadSmallFile(const char* path, std::string* out) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::string text;
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const bool ok = n == 0;
            CloseProcessDescriptor(fd);
            if (ok) {
                *out = std::move(text);
            }
            return ok;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

std::string ProcPath(int32_t pid, const char* leaf) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/%s", pid, leaf);
    return path;
}

bool ReadLink(const char* path, std::string* out) {
    std::string buffer(PATH_MAX, '\0');
    ssize_t n = ::readlink(path, buffer.data(), buffer.size());
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) {
        return false;
    }
    buffer.resize(static_cast<size_t>(n));
    *out = std::move(buffer);
    return true;
}

// The fields of /proc/<pid>/stat after the command name, which may itself hold blanks and
// parentheses: field 3 (the state) is element 0.
bool StatFields(int32_t pid, std::vector<std::string>* fields) {
    std::string text;
    if (pid <= 0 || !ReadSmallFile(ProcPath(pid, "stat").c_str(), &text)) {
        return false;
    }
    size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    fields->clear();
    size_t at = close + 1;
    while (at < text.size()) {
        size_t start = text.find_first_not_of(" \n", at);
        if (start == std::string::npos) {
            break;
        }
        size_t end = text.find_first_of(" \n", start);
        if (end == std::string::npos) {
            end = text.size();
        }
        fields->push_back(text.substr(start, end - start));
        at = end;
    }
    return !fields->empty();
}

bool BootTimeSeconds(int64_t* out) {
    std::string text;
    if (!ReadSmallFile("/proc/stat", &text)) {
        return false;
    }
    size_t at = text.find("\nbtime ");
    if (at == std::string::npos) {
        return false;
    }
    *out = std::strtoll(text.c_str() + at + 7, nullptr, 10);
    return *out > 0;
}

int DecodeWaitStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

// A descriptor that becomes readable when the child ends, or -1 where the kernel has none.
int OpenProcessDescriptor(int32_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

int32_t CurrentProcessId() { return static_cast<int32_t>(::getpid()); }

uint32_t EffectiveUserId() { return static_cast<uint32_t>(::geteuid()); }

bool RaiseOpenFileLimit(uint64_t wanted) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    const rlim_t target = limit.rlim_max < wanted ? limit.rlim_max : static_cast<rlim_t>(wanted);
    if (limit.rlim_cur >= target) {
        return true;
    }
    limit.rlim_cur = target;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

bool OwnExecutablePath(std::string* out) { return ReadLink("/proc/self/exe", out); }

uint64_t OwnIoCounter(const char* field) {
    std::string text;
    if (!ReadSmallFile("/proc/self/io", &text)) {
        return 0;
    }
    std::string key = std::string("\n") + field + ": ";
    text.insert(0, "\n");
    size_t at = text.find(key);
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

bool OwnArguments(std::vector<std::string>* out) {
    std::string text;
    if (!ReadSmallFile("/proc/self/cmdline", &text)) {
        return false;
    }
    std::vector<std::string> arguments;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\0', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        arguments.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    *out = std::move(arguments);
    return true;
}

bool ListProcessIds(std::vector<int32_t>* out) {
    DIR* folder = ::opendir("/proc");
    if (folder == nullptr) {
        return false;
    }
    std::vector<int32_t> ids;
    while (dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        long id = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && id > 0 && id <= INT32_MAX) {
            ids.push_back(static_cast<int32_t>(id));
        }
    }
    ::closedir(folder);
    std::sort(ids.begin(), ids.end());
    *out = std::move(ids);
    return true;
}

bool ProcessExists(int32_t pid) {
    if (pid <= 0) {
        return false;
    }
    const int saved = errno;
    const bool exists = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    errno = saved;
    return exists;
}

bool ProcessIsLive(int32_t pid) {
    std::vector<std::string> fields;
    if (!StatFields(pid, &fields)) {
        return false;
    }
    return fields[0] != "Z" && fields[0] != "X" && fields[0] != "x";
}

bool ProcessName(int32_t pid, std::string* out) {
    std::string text;
    if (pid <= 0 || !ReadSmallFile(ProcPath(pid, "comm").c_str(), &text)) {
        return false;
    }
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    *out = std::move(text);
    return true;
}

bool ProcessExecutable(int32_t pid, std::string* out) {
    std::string path;
    if (pid <= 0 || !ReadLink(ProcPath(pid, "exe").c_str(), &path)) {
        return false;
    }
    constexpr char kDeleted[] = " (deleted)";
    constexpr size_t kDeletedLength = sizeof(kDeleted) - 1;
    if (path.size() > kDeletedLength && path.compare(path.size() - kDeletedLength, kDeletedLength, kDeleted) == 0) {
        path.resize(path.size() - kDeletedLength);
    }
    *out = std::move(path);
    return true;
}

bool RunsOwnExecutable(int32_t pid) {
    struct stat other;
    struct stat own;
    return pid > 0 && ::stat(ProcPath(pid, "exe").c_str(), &other) == 0 && ::stat("/proc/self/exe", &own) == 0 &&
           other.st_dev == own.st_dev && other.st_ino == own.st_ino;
}

bool ProcessStartUnixNs(int32_t pid, int64_t* out) {
    std::vector<std::string> fields;
    int64_t boot = 0;
    // Field 22, the start time in clock ticks after boot, is element 19.
    if (!StatFields(pid, &fields) || fields.size() < 20 || !BootTimeSeconds(&boot)) {
        return false;
    }
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) {
        return false;
    }
    const unsigned long long ticks = std::strtoull(fields[19].c_str(), nullptr, 10);
    const int64_t seconds = static_cast<int64_t>(ticks / static_cast<unsigned long long>(ticksPerSecond));
    const int64_t rest = static_cast<int64_t>(ticks % static_cast<unsigned long long>(ticksPerSecond));
    *out = (boot + seconds) * 1000000000LL + rest * (1000000000LL / ticksPerSecond);
    return true;
}

int WatchProcess(int32_t pid) { return pid > 0 ? OpenProcessDescriptor(pid) : -1; }

bool WatchedProcessEnded(int watch) {
    if (watch < 0) {
        return true;
    }
    struct pollfd entry = {watch, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}

bool ParentProcessId(int32_t pid, int32_t* out) {
    std::vector<std::string> fields;
    // Field 4, the parent's id, is element 1.
    if (!StatFields(pid, &fields) || fields.size() < 2) {
        return false;
    }
    char* end = nullptr;
    const long parent = std::strtol(fields[1].c_str(), &end, 10);
    if (end == fields[1].c_str() || *end != '\0' || parent < 0 || parent > INT32_MAX) {
        return false;
    }
    *out = static_cast<int32_t>(parent);
    return true;
}

bool ProcessUserIds(int32_t pid, uint32_t* real, uint32_t* effective) {
    std::string text;
    if (pid <= 0 || !ReadSmallFile(ProcPath(pid, "status").c_str(), &text)) {
        return false;
    }
    const size_t line = text.find("\nUid:");
    if (line == std::string::npos) {
        return false;
    }
    unsigned long ids[2] = {};
    if (std::sscanf(text.c_str() + line + 5, "%lu %lu", &ids[0], &ids[1]) != 2) {
        return false;
    }
    *real = static_cast<uint32_t>(ids[0]);
    *effective = static_cast<uint32_t>(ids[1]);
    return true;
}

namespace {

// What a child that switches its user needs, all of it made before the fork: the child of a process
// with other threads may make system calls only.
struct UserSwitch {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::vector<std::string> environment;
};

bool PlanUserSwitch(uint32_t userId, UserSwitch* plan) {
    UserAccount account;
    if (!FindUserAccount(userId, &account) || account.name.empty()) {
        errno = ENOENT;
        return false;
    }
    plan->uid = static_cast<uid_t>(account.uid);
    plan->gid = static_cast<gid_t>(account.gid);
    int count = 16;
    for (int attempt = 0; attempt < 8; ++attempt) {
        plan->groups.resize(static_cast<size_t>(count));
        int found = count;
        if (::getgrouplist(account.name.c_str(), plan->gid, plan->groups.data(), &found) >= 0) {
            plan->groups.resize(static_cast<size_t>(found));
            break;
        }
        count = found > count ? found : count * 2;
        if (attempt == 7) {
            plan->groups.assign(1, plan->gid);
        }
    }
    // The program works for that user: its own folders, not the caller's.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "HOME=", 5) != 0 && std::strncmp(*entry, "USER=", 5) != 0 &&
            std::strncmp(*entry, "LOGNAME=", 8) != 0) {
            plan->environment.emplace_back(*entry);
        }
    }
    plan->environment.push_back("HOME=" + account.home);
    plan->environment.push_back("USER=" + account.name);
    plan->environment.push_back("LOGNAME=" + account.name);
    return true;
}

// What the child tells its parent through the status pipe when it cannot run the program.
struct ChildFailure {
    int32_t userSwitch = 0;
    int32_t error = 0;
};

[[noreturn]] void ChildFails(int statusPipe, bool userSwitch) {
    ChildFailure failure{userSwitch ? 1 : 0, errno};
    ::syscall(SYS_write, statusPipe, &failure, sizeof(failure));
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

// A fork and only system calls in the child: posix_spawn cannot change the user. The status pipe is
// closed by a successful exec, so an empty read means the program runs.
bool SpawnAsUser(const SpawnRequest& request, std::vector<char*>& argv, int32_t* pid, int* outputPipe,
                 bool* userSwitchFailed) {
    UserSwitch plan;
    if (!PlanUserSwitch(request.userId, &plan)) {
        *userSwitchFailed = true;
        return false;
    }
    std::vector<char*> envp;
    envp.reserve(plan.environment.size() + 1);
    for (std::string& entry : plan.environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    int status[2] = {-1, -1};
    int output[2] = {-1, -1};
    if (::pipe2(status, O_CLOEXEC) != 0 || (request.captureOutput && ::pipe2(output, O_CLOEXEC) != 0)) {
        const int error = errno;
        CloseProcessDescriptor(status[0]);
        CloseProcessDescriptor(status[1]);
        errno = error;
        return false;
    }
    // Plain values only from here to the exec.
    const char* executable = request.executable.c_str();
    const char* folder = request.workingDirectory.empty() ? nullptr : request.workingDirectory.c_str();
    char* const* arguments = argv.data();
    char* const* environment = envp.data();
    const gid_t* groups = plan.groups.data();
    const size_t groupCount = plan.groups.size();
    const bool newSession = request.newSession;
    const int statusEnd = status[1];
    const int outputEnd = output[1];
    const pid_t child = ::fork();
    if (child == 0) {
        if (newSession) {
            ::syscall(SYS_setsid);
        }
        if (::syscall(SYS_setgroups, groupCount, groups) != 0 ||
            ::syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0 ||
            ::syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0) {
            ChildFails(statusEnd, true);
        }
        if (outputEnd >= 0 && ::syscall(SYS_dup2, outputEnd, STDOUT_FILENO) < 0) {
            ChildFails(statusEnd, false);
        }
        if (folder != nullptr && ::syscall(SYS_chdir, folder) != 0) {
            ChildFails(statusEnd, false);
        }
        ::syscall(SYS_execve, executable, arguments, environment);
        ChildFails(statusEnd, false);
    }
    const int forkError = errno;
    CloseProcessDescriptor(status[1]);
    CloseProcessDescriptor(output[1]);
    if (child < 0) {
        CloseProcessDescriptor(status[0]);
        CloseProcessDescriptor(output[0]);
        errno = forkError;
        return false;
    }
    ChildFailure failure;
    ssize_t got = 0;
    do {
        got = ::read(status[0], &failure, sizeof(failure));
    } while (got < 0 && errno == EINTR);
    CloseProcessDescriptor(status[0]);
    if (got != 0) {
        // The child ended without running the program (or the pipe failed, which it never does).
        int ignored = 0;
        while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
        }
        CloseProcessDescriptor(output[0]);
        *userSwitchFailed = got == static_cast<ssize_t>(sizeof(failure)) && failure.userSwitch != 0;
        errno = got == static_cast<ssize_t>(sizeof(failure)) ? failure.error : EIO;
        return false;
    }
    *pid = static_cast<int32_t>(child);
    if (outputPipe != nullptr) {
        *outputPipe = output[0];
    } else {
        CloseProcessDescriptor(output[0]);
    }
    return true;
}

}  // namespace

bool SpawnProcess(const SpawnRequest& request, int32_t* pid, int* outputPipe, bool* userSwitchFailed) {
    bool switchFailed = false;
    if (userSwitchFailed == nullptr) {
        userSwitchFailed = &switchFailed;
    }
    *userSwitchFailed = false;
    if (request.executable.empty()) {
        errno = ENOENT;
        return false;
    }
    std::vector<char*> argv;
    argv.reserve(request.arguments.size() + 2);
    std::string programName = request.executable;
    if (request.arguments.empty()) {
        argv.push_back(programName.data());
    }
    std::vector<std::string> copies = request.arguments;
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    if (request.switchUser) {
        return SpawnAsUser(request, argv, pid, outputPipe, userSwitchFailed);
    }

    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        return false;
    }
    int pipeEnds[2] = {-1, -1};
    int error = 0;
    if (request.captureOutput) {
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
            error = errno;
        } else {
            // dup2 clears close-on-exec on the child's copy.
            error = ::posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        }
    }
    if (error == 0 && !request.workingDirectory.empty()) {
        error = ::posix_spawn_file_actions_addchdir_np(&actions, request.workingDirectory.c_str());
    }
    posix_spawnattr_t attributes;
    bool withAttributes = false;
    if (request.newSession && error == 0) {
        error = ::posix_spawnattr_init(&attributes);
        withAttributes = error == 0;
        if (withAttributes) {
            error = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        }
    }
    pid_t child = -1;
    if (error == 0) {
        error = ::posix_spawn(&child, request.executable.c_str(), &actions, withAttributes ? &attributes : nullptr,
                              argv.data(), environ);
    }
    if (withAttributes) {
        ::posix_spawnattr_destroy(&attributes);
    }
    ::posix_spawn_file_actions_destroy(&actions);
    if (pipeEnds[1] >= 0) {
        CloseProcessDescriptor(pipeEnds[1]);
    }
    if (error != 0) {
        if (pipeEnds[0] >= 0) {
            CloseProcessDescriptor(pipeEnds[0]);
        }
        errno = error;
        return false;
    }
    *pid = static_cast<int32_t>(child);
    if (outputPipe != nullptr) {
        *outputPipe = pipeEnds[0];
    } else if (pipeEnds[0] >= 0) {
        CloseProcessDescriptor(pipeEnds[0]);
    }
    return true;
}

int WaitChild(int32_t pid, int64_t timeoutMs, int32_t* exitCode) {
    if (pid <= 0) {
        return -1;
    }
    auto tryReap = [&](int flags) -> int {
        while (true) {
            int status = 0;
            pid_t got = ::waitpid(static_cast<pid_t>(pid), &status, flags);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                return -1;
            }
            if (got == 0) {
                return 0;
            }
            if (exitCode != nullptr) {
                *exitCode = DecodeWaitStatus(status);
            }
            return 1;
        }
    };
    int state = tryReap(WNOHANG);
    if (state != 0 || timeoutMs == 0) {
        return state;
    }
    if (timeoutMs < 0) {
        return tryReap(0);
    }
    int fd = OpenProcessDescriptor(pid);
    if (fd >= 0) {
        pollfd item{fd, POLLIN, 0};
        int limit = timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
        ::poll(&item, 1, limit);
        CloseProcessDescriptor(fd);
        return tryReap(WNOHANG);
    }
    // Without process descriptors: look again every few milliseconds.
    timespec step{0, 5 * 1000 * 1000};
    for (int64_t waited = 0; waited < timeoutMs; waited += 5) {
        ::nanosleep(&step, nullptr);
        state = tryReap(WNOHANG);
        if (state != 0) {
            return state;
        }
    }
    return 0;
}

bool KillProcess(int32_t pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0; }

long ReadAvailable(int fd, void* buffer, size_t size, int64_t timeoutMs) {
    pollfd item{fd, POLLIN, 0};
    int limit = timeoutMs < 0 ? -1 : timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
    int ready = ::poll(&item, 1, limit);
    if (ready < 0) {
        return errno == EINTR ? -1 : -2;
    }
    if (ready == 0) {
        return -1;
    }
    while (true) {
        ssize_t n = ::read(fd, buffer, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n < 0 ? -2 : static_cast<long>(n);
    }
}

void CloseProcessDescriptor(int fd) {
    if (fd < 0) {
        return;
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

bool MakeUniqueFile(std::string* pattern) {
    std::string buffer = *pattern;
    int fd = ::mkstemp(buffer.data());
    if (fd < 0) {
        return false;
    }
    ::fchmod(fd, 0644);
    CloseProcessDescriptor(fd);
    *pattern = std::move(buffer);
    return true;
}

bool FindOnPath(const char* name, std::string* out) {
    const char* path = std::getenv("PATH");
    if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr) {
        return false;
    }
    std::string folders = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t at = 0;
    while (at <= folders.size()) {
        size_t end = folders.find(':', at);
        if (end == std::string::npos) {
            end = folders.size();
        }
        std::string folder = folders.substr(at, end - at);
        at = end + 1;
        if (folder.empty() || folder[0] != '/') {
            continue;  // relative entries would depend on the working folder
        }
        std::string candidate = folder + "/" + name;
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            *out = std::move(candidate);
            return true;
        }
    }
    return false;
}

bool BundleExecutablePath(const char* bundle, std::string* out) {
    std::string folder = bundle != nullptr ? bundle : "";
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    const size_t slash = folder.rfind('/');
    std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        name.resize(dot);
    }
    if (name.empty()) {
        return false;
    }
    *out = folder + "/Contents/MacOS/" + name;
    return true;
}

}  // namespace Zentrova::Platform

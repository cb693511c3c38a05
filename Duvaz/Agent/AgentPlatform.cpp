#include "Duvaz/Agent/AgentPlatform.h"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "System/Platform/File.h"
#include "System/Platform/Network.h"
#include "System/Platform/Process.h"
#include "System/Platform/SafeFiles.h"
#include "System/Platform/Thread.h"

namespace Duvaz::AgentPlatform {

int RaiseStackLimitToHard() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_STACK, &limit) != 0) {
        return errno;
    }
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_STACK, &limit) != 0) {
        return errno;
    }
    return 0;
}

bool InstallShutdownSignals(void (*handler)(int signal)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    bool ok = true;
    for (int signal : {SIGHUP, SIGINT, SIGTERM}) {
        ok = ::sigaction(signal, &action, nullptr) == 0 && ok;
    }
    return ok;
}

bool IgnoreBrokenPipeSignal() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGPIPE, &action, nullptr) == 0;
}

void EndWithSignal(int signal) {
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

void RaiseTerminate() { ::kill(Zentrova::Platform::CurrentProcessId(), SIGTERM); }

bool IsRunningAsRoot() { return Zentrova::Platform::IsSuperuser(); }

uint32_t GetInvokingUserId() {
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0' && ::getuid() == 0) {
            return static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        }
    }
    return ::getuid();
}

namespace {

// The user names the files of the folder list; only files and folders root alone may change count.
bool IsNamedInSudoUsers(const std::string& name, std::string* why) {
    std::string reason;
    DIR* folder = ::opendir(kSudoUsersFolder);
    if (folder == nullptr) {
        *why = std::string("no file of ") + kSudoUsersFolder + " names the user " + name;
        return false;
    }
    bool named = false;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string path = std::string(kSudoUsersFolder) + "/" + entry->d_name;
        if (!Zentrova::Platform::IsTrustedProgram(path, 0, &reason)) {
            continue;  // a file someone else could have written says nothing
        }
        std::ifstream in(path);
        std::string line;
        while (!named && std::getline(in, line)) {
            line = line.substr(0, line.find('#'));
            const size_t start = line.find_first_not_of(" \t\r");
            const size_t end = line.find_last_not_of(" \t\r");
            named = start != std::string::npos && line.substr(start, end - start + 1) == name;
        }
    }
    ::closedir(folder);
    if (!named) {
        *why = std::string("no file of ") + kSudoUsersFolder + " that only root may change names the user " + name;
    }
    return named;
}

}  // namespace

bool IsElevatedStartAllowed(std::string* why) {
    // sudo always sets SUDO_UID itself; pkexec clears the environment and sets PKEXEC_UID.
    const char* sudo = std::getenv("SUDO_UID");
    if (sudo == nullptr || *sudo == '\0') {
        return true;
    }
    char* end = nullptr;
    const unsigned long uid = std::strtoul(sudo, &end, 10);
    if (*end != '\0') {
        *why = "SUDO_UID is not a user id";
        return false;
    }
    if (uid == 0) {
        return true;
    }
    const struct passwd* account = ::getpwuid(static_cast<uid_t>(uid));
    if (account == nullptr) {
        *why = "the user " + std::to_string(uid) + " has no account";
        return false;
    }
    return IsNamedInSudoUsers(account->pw_name, why);
}

bool RunsOwnProgram(int32_t pid) { return Zentrova::Platform::RunsOwnExecutable(pid); }

bool GetProcessUserId(int32_t pid, uint32_t* uid) {
    uint32_t effective = 0;
    return Zentrova::Platform::ProcessUserIds(pid, uid, &effective);
}

uint32_t GetProcessUserIdOfSelf() { return ::getuid(); }

bool GetParentProcessId(int32_t pid, int32_t* parent) {
    return Zentrova::Platform::ParentProcessId(pid, parent);
}

bool IsAncestorOfSelf(int32_t ancestor) {
    if (ancestor <= 1) {
        return false;
    }
    int32_t current = Zentrova::Platform::CurrentProcessId();
    for (int depth = 0; depth < 4; ++depth) {
        int32_t parent = 0;
        if (!GetParentProcessId(current, &parent) || parent <= 1) {
            return false;
        }
        if (parent == ancestor) {
            return true;
        }
        current = parent;
    }
    return false;
}

std::vector<std::string> OtherThreadNames() {
    std::vector<std::string> names;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return names;
    }
    const std::string self = std::to_string(::gettid());
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.' || self == entry->d_name) {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        // The kernel keeps 15 bytes; the whole name is ours when its start is what the kernel shows.
        std::string full;
        if (Zentrova::Platform::GetFullThreadName(std::atoi(entry->d_name), &full) &&
            full.compare(0, name.size(), name) == 0) {
            name = full;
        }
        names.push_back(name);
    }
    ::closedir(tasks);
    return names;
}

bool IsNetworkReachable() { return Zentrova::Platform::HasNonLoopbackRoute(); }

void MakeFault() {
    // The address comes through a volatile so that the compiler cannot see it is invalid.
    static volatile uintptr_t invalid = 16;
    *reinterpret_cast<volatile int*>(invalid) = 1;
    std::abort();
}

}  // namespace Duvaz::AgentPlatform

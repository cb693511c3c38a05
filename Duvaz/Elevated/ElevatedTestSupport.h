// Shared pieces of the elevated operations' tests: a scratch folder that is removed afterwards, a
// fake home folder for the user's special folders, trees of files made and listed by relative
// path, a throwaway user account (tests that run as root) and requests to "/admin" with a sender.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Duvaz/Elevated/ActingUser.h"
#include "Duvaz/Log/LogTestSupport.h"
#include "Duvaz/Resource/Resource.h"
#include "System/Log/Log.h"
#include "System/Platform/Process.h"
#include "System/Platform/UserFolders.h"

namespace Duvaz::ElevatedTesting {

namespace fs = std::filesystem;

// The logs of the whole test program go into a private folder, removed when the program ends.
inline const std::string& LogFolder() { return Testing::ProgramLogFolder("duvaz-elevated-logs"); }

// A private folder (0700), removed with all it holds at the end; links inside are removed, never
// followed.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& base = fs::temp_directory_path().string()) {
        std::string pattern = base + "/duvaz-elevated-XXXXXX";
        const char* made = mkdtemp(pattern.data());
        path_ = made != nullptr ? made : "";
    }
    ~ScratchFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            // Entries a test took rights from get them back first, so that everything goes.
            for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
                 it.increment(ignored)) {
                if (!it->is_symlink()) {
                    ::chmod(it->path().c_str(), 0700);
                }
            }
            fs::remove_all(path_, ignored);
        }
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

// Entries by relative path, a trailing '/' naming a folder; files hold their own name.
inline void MakeTree(const std::string& root, const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
        const std::string path = root + "/" + entry;
        if (!entry.empty() && entry.back() == '/') {
            fs::create_directories(path);
        } else {
            fs::create_directories(fs::path(path).parent_path());
            std::ofstream(path) << entry;
        }
    }
}

// Every entry below root by relative path, folders with a trailing '/', links as they are.
inline std::set<std::string> ListTree(const std::string& root) {
    std::set<std::string> entries;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        const std::string relative = it->path().lexically_relative(root).string();
        entries.insert(it->is_directory() && !it->is_symlink() ? relative + "/" : relative);
    }
    return entries;
}

inline uint32_t ModeOf(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0xFFFFFFFFu;
}

inline uint32_t OwnerOf(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? status.st_uid : 0xFFFFFFFFu;
}

// HOME in a scratch folder (XDG variables cleared, so the folders follow it) for its lifetime; the
// acting user is this process's own.
class FakeHome {
public:
    FakeHome() {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            saved_.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        ::setenv("HOME", folder_.Path().c_str(), 1);
        Admin::ResetActingUser();
    }
    ~FakeHome() {
        for (size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i]) {
                ::setenv(kVariables[i], saved_[i]->c_str(), 1);
            } else {
                ::unsetenv(kVariables[i]);
            }
        }
        Admin::ResetActingUser();
    }
    FakeHome(const FakeHome&) = delete;
    FakeHome& operator=(const FakeHome&) = delete;

    const std::string& Path() const { return folder_.Path(); }
    std::string operator/(const std::string& relative) const { return folder_ / relative; }

private:
    static constexpr const char* kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
    ScratchFolder folder_;
    std::vector<std::optional<std::string>> saved_;
};

// Runs a program and waits for it; its exit status, -1 when it could not start.
inline int RunProgram(const std::vector<std::string>& arguments) {
    Zentrova::Platform::SpawnRequest request;
    request.executable = arguments[0];
    request.arguments = arguments;
    int32_t pid = -1;
    int32_t status = -1;
    if (!Zentrova::Platform::SpawnProcess(request, &pid, nullptr)) {
        return -1;
    }
    Zentrova::Platform::WaitChild(pid, -1, &status);
    return status;
}

// An account made for the test (root only) with its home in a scratch folder, removed at the end.
// Valid() is false when none could be made; the test then skips.
class TestUser {
public:
    TestUser() : home_(fs::temp_directory_path().string()) {
        if (::geteuid() != 0 || ::access("/usr/sbin/useradd", X_OK) != 0) {
            return;
        }
        ::chmod(home_.Path().c_str(), 0755);
        name_ = "duvaz-t" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
        // The account database is locked for a moment by every change: another test may hold it.
        for (int attempt = 0; attempt < 50 && uid_ == 0xFFFFFFFFu; ++attempt) {
            if (RunProgram({"/usr/sbin/useradd", "-M", "-N", "-g", "nogroup", "-d", home_ / "home", "-s",
                            "/usr/sbin/nologin", name_}) == 0) {
                Zentrova::Platform::UserAccount account;
                if (LookUp(&account)) {
                    uid_ = account.uid;
                    gid_ = account.gid;
                }
                break;
            }
            ::usleep(100000);
        }
        if (uid_ != 0xFFFFFFFFu) {
            fs::create_directories(home_ / "home");
            ::chown((home_ / "home").c_str(), uid_, gid_);
        }
    }
    ~TestUser() {
        if (uid_ == 0xFFFFFFFFu) {
            return;
        }
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (RunProgram({"/usr/sbin/userdel", name_}) == 0) {
                break;
            }
            ::usleep(100000);
        }
    }
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    bool Valid() const { return uid_ != 0xFFFFFFFFu; }
    uint32_t Uid() const { return uid_; }
    uint32_t Gid() const { return gid_; }
    std::string Home() const { return home_ / "home"; }

private:
    bool LookUp(Zentrova::Platform::UserAccount* account) const {
        struct passwd entry;
        struct passwd* found = nullptr;
        std::vector<char> scratch(16384);
        return ::getpwnam_r(name_.c_str(), &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr &&
               Zentrova::Platform::FindUserAccount(found->pw_uid, account);
    }

    static inline int counter_ = 0;
    ScratchFolder home_;
    std::string name_;
    uint32_t uid_ = 0xFFFFFFFFu;
    uint32_t gid_ = 0xFFFFFFFFu;
};

// A request to "/admin" whose sender the kernel would name as given (none: it cannot be told).
inline ResourceRequest AdminRequest(int32_t verb, const std::string& body, std::optional<RequestSender> sender) {
    ResourceRequest request;
    request.verb = verb;
    request.uri = "/admin";
    request.body = body;
    if (sender) {
        request.findSender = [sender](RequestSender* out) {
            *out = *sender;
            return true;
        };
    }
    return request;
}

}  // namespace Duvaz::ElevatedTesting

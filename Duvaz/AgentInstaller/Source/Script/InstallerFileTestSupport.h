// Scratch trees for the installer's file tests: files that refuse writes even to root (the
// immutable flag), and small loop-mounted volumes (as root).
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>

#include <string>
#include <vector>

extern char** environ;

namespace InstallerFileTesting {

inline bool IsRoot() { return ::geteuid() == 0; }

// Sets or clears the immutable flag (root, ext4 and the like): nobody may write, rename or delete.
inline bool SetImmutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// Makes the file refuse writing: read-only bits, and as root the immutable flag too.
inline bool MakeReadOnly(const std::string& path) {
    if (::chmod(path.c_str(), 0444) != 0)
        return false;
    return !IsRoot() || SetImmutable(path, true);
}

// Runs a program (no shell) and waits: its exit code, -1 when it could not run.
inline int RunProgram(const std::vector<std::string>& arguments, bool quiet = true) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A file-system image of the given size made by mkfsArguments (the image path is appended) and
// loop-mounted at mountPoint; unmounted when the object goes. Only as root.
class LoopMount {
public:
    LoopMount(const std::string& image, const std::string& mountPoint, uint64_t bytes,
              std::vector<std::string> mkfsArguments, const std::vector<std::string>& mountOptions = {})
        : mountPoint_(mountPoint) {
        if (!IsRoot())
            return;
        if (RunProgram({"truncate", "-s", std::to_string(bytes), image}) != 0)
            return;
        mkfsArguments.push_back(image);
        if (RunProgram(mkfsArguments) != 0)
            return;
        ::mkdir(mountPoint.c_str(), 0755);
        std::vector<std::string> mount = {"mount", "-o", "loop"};
        for (const std::string& option : mountOptions) {
            mount.push_back("-o");
            mount.push_back(option);
        }
        mount.push_back(image);
        mount.push_back(mountPoint);
        mounted_ = RunProgram(mount) == 0;
    }
    ~LoopMount() {
        if (mounted_)
            RunProgram({"umount", mountPoint_});
    }
    bool Mounted() const { return mounted_; }
    // Forgets the mount (something else unmounted it).
    void Release() { mounted_ = false; }

private:
    std::string mountPoint_;
    bool mounted_ = false;
};

}  // namespace InstallerFileTesting

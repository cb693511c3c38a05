// A game for the session tests, copied into a bundle as its Contents/MacOS program. It records how it
// was started in "started-<pid>.txt" beside its bundle (written whole, then renamed into place):
//   uid <real uid> <effective uid>
//   gid <real gid> <effective gid>
//   cwd <working folder>
//   home <HOME>
//   arg <argument>          one line each, '\\' as "\\\\" and a line feed as "\\n"
// and then runs until it is killed. Its first argument may ask otherwise:
//   --stub-exit             ends at once after the record
//   --stub-launcher <path>  a launcher: starts the program path as its child (arguments
//                           "--stub-child"), then runs until it is killed
//   --stub-launcher-held <path>  the same, but its child stops itself between its fork and its
//                           exec, and execs the path only once it is continued (SIGCONT)
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace {

std::string Escaped(const char* text) {
    std::string out;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '\\') {
            out += "\\\\";
        } else if (*c == '\n') {
            out += "\\n";
        } else {
            out += *c;
        }
    }
    return out;
}

// The folder that holds the bundle of the running program (X.app/Contents/MacOS/program).
std::string FolderAboveBundle() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) {
        return ".";
    }
    std::string text(path, static_cast<size_t>(length));
    for (int up = 0; up < 4; ++up) {
        const size_t slash = text.rfind('/');
        text = slash == std::string::npos || slash == 0 ? std::string("/") : text.substr(0, slash);
    }
    return text;
}

bool Record(int argc, char** argv) {
    char cwd[PATH_MAX] = "";
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        strcpy(cwd, "?");
    }
    const char* home = getenv("HOME");
    std::string text = "uid " + std::to_string(getuid()) + " " + std::to_string(geteuid()) + "\n";
    text += "gid " + std::to_string(getgid()) + " " + std::to_string(getegid()) + "\n";
    text += std::string("cwd ") + cwd + "\n";
    text += std::string("home ") + (home != nullptr ? home : "") + "\n";
    for (int i = 1; i < argc; ++i) {
        text += "arg " + Escaped(argv[i]) + "\n";
    }
    const std::string folder = FolderAboveBundle();
    const std::string final = folder + "/started-" + std::to_string(getpid()) + ".txt";
    const std::string partial = final + ".part";
    FILE* file = fopen(partial.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    return fclose(file) == 0 && written && rename(partial.c_str(), final.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!Record(argc, argv)) {
        return 3;
    }
    if (argc >= 2 && strcmp(argv[1], "--stub-exit") == 0) {
        return 0;
    }
    if (argc >= 3 && strcmp(argv[1], "--stub-launcher") == 0) {
        char* child[] = {argv[2], const_cast<char*>("--stub-child"), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[2], nullptr, nullptr, child, environ) != 0) {
            return 4;
        }
    }
    if (argc >= 3 && strcmp(argv[1], "--stub-launcher-held") == 0) {
        const pid_t pid = fork();
        if (pid < 0) {
            return 4;
        }
        if (pid == 0) {
            char* child[] = {argv[2], const_cast<char*>("--stub-child"), nullptr};
            raise(SIGSTOP);
            execve(argv[2], child, environ);
            _exit(127);
        }
    }
    while (true) {
        pause();
    }
}

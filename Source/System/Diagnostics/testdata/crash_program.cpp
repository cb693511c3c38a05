// A program that crashes on demand, for the crash report tests:
//   crash_program <errors folder> <report base folder> <auto 0|1> <mode> [attachment...]
// It arms the crash reporter as the agent does (the report application "Zentrova Error.app" in the
// base folder), then: read4 (reads address 4), abort-worker (abort on a second thread), deep (reads
// address 4 120 frames down), terminate (an exception nobody catches), stuck (the main thread waits
// for ever; the test sends the signal), running (the main thread runs until a stop signal, then
// returns 0). It prints "ready" once armed.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <unistd.h>

#include "System/Debug/Assert.h"
#include "System/Diagnostics/CrashReporter.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void StopHandler(int) {
    g_stop = 1;
}

void FillInfo(Zentrova::Diagnostics::CrashReportInfo* info, Zentrova::Diagnostics::CrashReportWriter*, int32_t* flag) {
    info->projectId = 127;
    info->buildCode = Zentrova::Diagnostics::MakeBuildCode(13, 0);
    strcpy(info->programName, "CrashProgram");
    strcpy(info->executable, "CrashProgram");
    strcpy(info->buildNumber, "CrashProgram 1.2.3");
    strcpy(info->module, "CrashProgram");
    info->priority = -1;
    info->platform = 2;
    *flag = 1;
}

}  // namespace

// External names, so that the traces name them the same in every build.
extern "C" {
__attribute__((noinline, no_sanitize_address)) int CrashProgramReadFour() {
    volatile int* volatile target = reinterpret_cast<int*>(4);
    return *target;
}

__attribute__((noinline)) int CrashProgramRecurse(int depth) {
    if (depth <= 1) {
        return CrashProgramReadFour();
    }
    const int result = CrashProgramRecurse(depth - 1);
    asm volatile("" ::: "memory");
    return result + 1;
}

__attribute__((noinline)) void CrashProgramAbortWorker() {
    std::thread worker([] { abort(); });
    worker.join();
}

__attribute__((noinline)) void CrashProgramThrow() {
    throw std::runtime_error("nobody catches this");
}

__attribute__((noinline)) void CrashProgramStuck() {
    for (;;) {
        pause();  // no signal reaches this thread: the stop signals go to the handler's thread
    }
}
}

// Whether a thread of this process carries the (kernel-cut, 15-byte) name.
static bool HasThreadNamed(const char* name) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return false;
    }
    bool found = false;
    while (dirent* entry = readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        if (std::getline(comm, text) && text == name) {
            found = true;
            break;
        }
    }
    closedir(tasks);
    return found;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: crash_program <errors> <base> <auto> <mode> [attachment...]\n");
        return 2;
    }
    Zentrova::Debug::SetErrorsFolder(argv[1]);
    signal(SIGTERM, StopHandler);
    signal(SIGINT, StopHandler);
    Zentrova::Diagnostics::CrashReporter* reporter = Zentrova::Diagnostics::CrashReporter::Instance();
    reporter->SetSearchFlags(true, true);
    if (!reporter->FindReportApplication(argv[2], "Zentrova Error.app")) {
        fprintf(stderr, "no report application\n");
        return 3;
    }
    reporter->SetAutoSubmit(strcmp(argv[3], "1") == 0);
    for (int i = 5; i < argc; ++i) {
        reporter->AddAttachment(argv[i]);
    }
    char self[1024];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
        self[n] = '\0';
        Zentrova::Diagnostics::SetImageVersion(self, "1.2.3");
    }
    reporter->Enable(FillInfo);
    const std::string mode = argv[4];
    // A second thread with a name, so that every report shows more than one thread.
    std::atomic<bool> idle{true};
    std::atomic<bool> named{false};
    std::thread helper([&idle, &named] {
        pthread_setname_np(pthread_self(), "CrashHelper");
        named = true;
        while (idle.load()) {
            usleep(1000);
        }
    });
    helper.detach();
    while (!named.load()) {
        usleep(100);
    }
    // The reporter's signal thread names itself once it runs: a report taken before that would show
    // it under the program's name.
    for (int tries = 0; tries < 5000 && !HasThreadNamed("Async Signal Ha"); ++tries) {
        usleep(1000);
    }
    printf("ready\n");
    fflush(stdout);
    if (mode == "read4") {
        return CrashProgramReadFour();
    }
    if (mode == "deep") {
        return CrashProgramRecurse(120);
    }
    if (mode == "abort-worker") {
        CrashProgramAbortWorker();
    } else if (mode == "terminate") {
        CrashProgramThrow();
    } else if (mode == "stuck") {
        CrashProgramStuck();
    } else if (mode == "running") {
        while (!g_stop) {
            usleep(20000);
        }
        idle = false;
        return 0;
    }
    return 4;
}

// A program with the core library's error reports set up, for their tests:
//   core_report_program <mode>
// run from inside a bundle (CoreProgram.app/Contents/MacOS/CoreProgram) that the test makes. A second
// thread waits while the main thread fails: assert (a failed assertion without a message), message
// (one with a message), fault (reads address 4), auto (an assertion with "-auto" and an attachment
// set up), hooks (hooks added up to the limit and one more, then an assertion; prints what was taken
// and how many ran).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "System/Debug/Assert.h"
#include "System/Diagnostics/CoreErrorReport.h"

namespace {

std::atomic<bool> g_waiting{false};

void Waiter() {
    g_waiting = true;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

int g_extraHooks = 0;
void CountingHook(Zentrova::Debug::CoreErrorRecord*) {
    ++g_extraHooks;
}
bool Always(const Zentrova::Debug::CoreErrorRecord*) {
    return true;
}
void PrintHooks(Zentrova::Debug::CoreErrorRecord*) {
    printf("hooks ran %d\n", g_extraHooks);
    fflush(stdout);
}

}  // namespace

extern "C" __attribute__((noinline, no_sanitize_address)) int CoreProgramReadFour() {
    volatile int* volatile target = reinterpret_cast<int*>(4);
    return *target;
}

extern "C" __attribute__((noinline)) void CoreProgramFail(const char* mode) {
    if (strcmp(mode, "fault") == 0) {
        CoreProgramReadFour();
    } else if (strcmp(mode, "message") == 0) {
        Zentrova::Debug::DispatchAssertion("count > 0", "no items left", "Items.cpp", 17);
    } else {
        Zentrova::Debug::ReportAssertion("value == 2", "Values.cpp", 42);
    }
    asm volatile("" ::: "memory");
}

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "assert";
    Zentrova::Debug::SetupCoreErrorReporting("CoreProgram", 19130012, 56);
    Zentrova::Debug::CoreReportSetup& setup = Zentrova::Debug::CoreReportSetupRecord();
    setup.projectId = 127;
    strcpy(setup.buildNumberText, "CoreProgram 1.2.3");
    strcpy(setup.moduleText, "CoreProgram");
    if (mode == "auto") {
        setup.flags = Zentrova::Debug::kCoreAutoSubmit;
        strcpy(setup.attachment, "/tmp/core-attachment.log");
    }
    if (mode == "hooks") {
        // The set-up's three, twelve counting hooks and the printing one make sixteen; the
        // seventeenth is refused.
        int taken = 0;
        for (int i = 0; i < 12; ++i) {
            taken += Zentrova::Debug::AddCoreReportHook(&CountingHook, &Always) ? 1 : 0;
        }
        taken += Zentrova::Debug::AddCoreReportHook(&PrintHooks, &Always) ? 1 : 0;
        const bool seventeenth = Zentrova::Debug::AddCoreReportHook(&CountingHook, &Always);
        printf("hooks taken %d, seventeenth %s\n", taken, seventeenth ? "taken" : "refused");
        fflush(stdout);
    }
    std::thread waiter(&Waiter);
    waiter.detach();
    while (!g_waiting) {
        std::this_thread::yield();
    }
    CoreProgramFail(mode == "hooks" || mode == "auto" ? "assert" : mode.c_str());
    return 0;  // not reached: the report ends the process
}

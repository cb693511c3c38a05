#include "System/Debug/Debug.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "System/Debug/StackCrawl.h"
#include "System/Thread/Thread.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer gives every thread an alternate signal stack of its own; without those, the
// overflow test shows the one that Thread::Create gives.
extern "C" const char* __asan_default_options() {
    return "use_sigaltstack=0";
}
#endif

// The faulting functions have external linkage so that the dynamic symbol table (-rdynamic) names
// them in the child's stack.
__attribute__((noinline, no_sanitize("undefined"), no_sanitize_address)) void DebugTestNullWrite() {
    volatile int* volatile target = nullptr;
    *target = 1;
}

__attribute__((noinline)) void DebugTestAbort() {
    abort();
}

__attribute__((noinline)) void DebugTestTrap() {
    __builtin_trap();
}

__attribute__((noinline)) void DebugTestCallFault(void (*fault)()) {
    fault();
    asm volatile("" ::: "memory");
}

// Not in an unnamed namespace: the stack tests name these functions through the dynamic symbols.
namespace Zentrova::Debug::Testing {

int g_reportFd = -1;

// The exported function at an address, "?" when none. Allocates nothing: the child hooks use it.
const char* SymbolAt(uint64_t address) {
    Platform::AddressInfo info;
    if (address == 0 || !Platform::DescribeAddress(address, &info) || info.symbol == nullptr) {
        return "?";
    }
    return info.symbol;
}

// Appends " " and the function of an instruction address (exact), or of a return address, which may
// also be the exact address of an interrupted instruction: then both readings, "a|b", when they
// differ. Answers the new length; the text stays terminated within size.
int AppendNameOf(char* text, int length, int size, uint64_t address, bool exact) {
    const char* at = SymbolAt(address);
    const char* before = exact || address == 0 ? at : SymbolAt(address - 1);
    const int n = strcmp(before, at) == 0 ? snprintf(text + length, size - length, " %s", at)
                                          : snprintf(text + length, size - length, " %s|%s", before, at);
    return std::min(size - 1, length + std::max(n, 0));
}

std::string NameOf(uint64_t address, bool exact) {
    char text[1024];
    AppendNameOf(text, 0, sizeof(text), address, exact);
    return text + 1;
}

// Runs in the child, inside the signal handler: reports what it was given and both stacks, then ends
// the child. Allocates nothing.
void ChildHook(uint32_t kind, int signal, uint64_t address, const ExceptionRecord* record) {
    char text[8192];
    const int size = sizeof(text);
    int n = snprintf(text, size, "kind=%u signal=%d address=%d fault=%d at=%s\ncontext:", kind, signal,
                     address == record->registers.rip, GetFaultAddress() == address, SymbolAt(address));
    ThreadContext context;
    ContextFromRecord(record, &context);
    uint64_t thread = 0;
    StackFrame frames[kCallStackFrames];
    const size_t count = CaptureCallStack(&thread, frames, &context, 0);
    for (size_t i = 0; i < count && n < 7000; ++i) {
        n = AppendNameOf(text, n, size, frames[i].address, i == 0);
    }
    n += snprintf(text + n, size - n, "\ncurrent:");
    uint64_t addresses[64];
    uint32_t captured = 64;
    System_StackCrawl::CaptureCurrentThread(0, addresses, &captured, 0);
    for (uint32_t i = 0; i < captured && n < 7900; ++i) {
        n = AppendNameOf(text, n, size, addresses[i], false);
    }
    n += snprintf(text + n, size - n, "\nthread=%d\n", thread == Platform::CurrentKernelThreadId());
    if (write(g_reportFd, text, n) != n) {
        _exit(3);
    }
    _exit(0);
}

// Forks a child that runs body, which must end the child from a hook; answers what the child wrote to
// g_reportFd, and expects it to exit with 0.
std::string RunChild(void (*body)()) {
    int fds[2];
    if (pipe(fds) != 0) {
        return "pipe failed";
    }
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        g_reportFd = fds[1];
        body();
        _exit(1);  // not reached
    }
    close(fds[1]);
    std::string report;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof(buffer))) > 0) {
        report.append(buffer, static_cast<size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << (WIFSIGNALED(status) ? " (killed: the hook never ran)" : "");
    return report;
}

void (*g_childFault)() = nullptr;

// A child that installs ChildHook and calls fault; answers what the hook reported.
std::string RunFaultingChild(void (*fault)()) {
    g_childFault = fault;
    return RunChild([] {
        if (InstallExceptionSignals(&ChildHook) != &ChildHook) {
            _exit(2);
        }
        DebugTestCallFault(g_childFault);
    });
}

// The names of a report line, in order.
std::vector<std::string> Names(const std::string& report, const std::string& label) {
    std::vector<std::string> names;
    const size_t at = report.find("\n" + label + ":");
    if (at == std::string::npos) {
        return names;
    }
    std::istringstream line(report.substr(at + label.size() + 2, report.find('\n', at + 1) - at - label.size() - 2));
    std::string name;
    while (line >> name) {
        names.push_back(name);
    }
    return names;
}

// Where the first name containing text stands; -1 when none does.
int IndexOf(const std::vector<std::string>& names, const char* text) {
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i].find(text) != std::string::npos) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

TEST(DebugFault, NullWriteReachesHookWithKindAddressAndStack) {
    const std::string report = RunFaultingChild(&DebugTestNullWrite);
    EXPECT_NE(report.find("kind=3 signal=11 address=1 fault=1 at=_Z18DebugTestNullWritev"), std::string::npos)
        << report;
    EXPECT_NE(report.find("thread=1"), std::string::npos) << report;
    for (const char* label : {"context", "current"}) {
        const std::vector<std::string> names = Names(report, label);
        const int faulting = IndexOf(names, "DebugTestNullWrite");
        const int caller = IndexOf(names, "DebugTestCallFault");
        EXPECT_GE(faulting, 0) << label << ": " << report;
        EXPECT_GT(caller, faulting) << label << ": " << report;
    }
    // The context walk starts at the faulting instruction itself.
    EXPECT_EQ(IndexOf(Names(report, "context"), "DebugTestNullWrite"), 0) << report;
}

TEST(DebugFault, AbortAndTrapReachHook) {
    struct Case {
        void (*fault)();
        const char* prefix;
        const char* function;
    } cases[] = {
        {&DebugTestAbort, "kind=1 signal=6 address=1 fault=1", "DebugTestAbort"},
        {&DebugTestTrap, "kind=2 signal=4 address=1 fault=1 at=_Z13DebugTestTrapv", "DebugTestTrap"},
    };
    for (const Case& c : cases) {
        const std::string report = RunFaultingChild(c.fault);
        EXPECT_EQ(report.rfind(c.prefix, 0), 0u) << report;
        const std::vector<std::string> names = Names(report, "current");
        EXPECT_GE(IndexOf(names, c.function), 0) << report;
        EXPECT_GT(IndexOf(names, "DebugTestCallFault"), IndexOf(names, c.function)) << report;
    }
}

volatile bool g_keepRecursing = true;

// Recurses until the stack runs out; the work after the call keeps it from becoming a loop.
__attribute__((noinline)) int DebugTestRecurse(int depth) {
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    const int deeper = g_keepRecursing ? DebugTestRecurse(depth + 1) : 0;
    return deeper + frame[0];
}

int32_t OverflowEntry(void*) {
    return DebugTestRecurse(0);
}

// Inside the signal handler, on the overflowing thread: reports kind, signal and thread name.
void OverflowHook(uint32_t kind, int signal, uint64_t, const ExceptionRecord*) {
    char text[128];
    const int n = snprintf(text, sizeof(text), "kind=%u signal=%d thread=%s", kind, signal, Thread::GetName(nullptr));
    if (write(g_reportFd, text, static_cast<size_t>(n)) != n) {
        _exit(3);
    }
    _exit(0);
}

TEST(DebugFault, StackOverflowOnAThreadReachesTheHook) {
    const std::string report = RunChild([] {
        if (InstallExceptionSignals(&OverflowHook) != &OverflowHook) {
            _exit(2);
        }
        Thread::ThreadHandle* handle = nullptr;
        if (!Thread::Create(&OverflowEntry, nullptr, &handle, "Overflower", 0, 256 * 1024)) {
            _exit(4);
        }
        Thread::Join(handle);
    });
    EXPECT_EQ(report, "kind=3 signal=11 thread=Overflower");
}

void QuietHook(uint32_t, int, uint64_t, const ExceptionRecord*) {}
void QuietHandler(int, void*, void*) {}

struct HookCall {
    int calls = 0;
    uint32_t kind = 0;
    int signal = 0;
    uint64_t address = 0;
};
HookCall g_call;

void RecordingHook(uint32_t kind, int signal, uint64_t address, const ExceptionRecord* record) {
    ++g_call.calls;
    g_call.kind = kind;
    g_call.signal = signal;
    g_call.address = address;
    EXPECT_EQ(record->registers.rip, address);
}

TEST(DebugSignals, InstallAndRemoveRestorePreviousActions) {
    ASSERT_EQ(GetInstalledHook(), nullptr);
    // A program's own action on one of the signals must come back too.
    Platform::SignalActionStorage saved;
    ASSERT_TRUE(Platform::InstallFaultHandler(SIGTRAP, &QuietHandler, &saved));
    std::vector<int> signals(ExceptionSignals(), ExceptionSignals() + kExceptionSignalCount);
    signals.push_back(SIGINT);
    std::vector<void*> before;
    std::vector<int> flagsBefore;
    for (int s : signals) {
        int flags = 0;
        before.push_back(Platform::CurrentSignalRoutine(s, &flags));
        flagsBefore.push_back(flags);
    }
    ASSERT_EQ(InstallExceptionSignals(&RecordingHook), &RecordingHook);
    for (int i = 0; i < kExceptionSignalCount; ++i) {
        int flags = 0;
        EXPECT_EQ(Platform::CurrentSignalRoutine(signals[i], &flags), reinterpret_cast<void*>(&SignalHandler));
        EXPECT_EQ(flags & (SA_SIGINFO | SA_ONSTACK), SA_SIGINFO | SA_ONSTACK);
    }
    int intFlags = 0;
    EXPECT_EQ(Platform::CurrentSignalRoutine(SIGINT, &intFlags), before.back());  // never taken
    // A second hook changes nothing.
    EXPECT_EQ(InstallExceptionSignals(&QuietHook), &RecordingHook);
    EXPECT_EQ(GetInstalledHook(), &RecordingHook);

    EXPECT_EQ(InstallExceptionSignals(nullptr), nullptr);
    EXPECT_EQ(GetInstalledHook(), nullptr);
    for (size_t i = 0; i < signals.size(); ++i) {
        int flags = 0;
        EXPECT_EQ(Platform::CurrentSignalRoutine(signals[i], &flags), before[i]) << signals[i];
        EXPECT_EQ(flags, flagsBefore[i]) << signals[i];
    }
    EXPECT_TRUE(Platform::RestoreSignalAction(SIGTRAP, &saved));
}

TEST(DebugSignals, HandlerKindsAndFaultAddress) {
    ucontext_t context;
    ASSERT_EQ(getcontext(&context), 0);
    const uint64_t rip = static_cast<uint64_t>(context.uc_mcontext.gregs[REG_RIP]);

    // Without a hook the handler returns at once.
    SetFaultAddress(0x1234);
    SignalHandler(SIGSEGV, nullptr, &context);
    EXPECT_EQ(GetFaultAddress(), 0x1234u);

    ASSERT_EQ(InstallExceptionSignals(&RecordingHook), &RecordingHook);
    const struct {
        int signal;
        uint32_t kind;
        const char* text;
    } cases[] = {
        {SIGSEGV, 3, "memory access violation"}, {SIGBUS, 3, "memory access violation"},
        {SIGILL, 2, "illegal instruction"},      {SIGFPE, 5, "floating-point exception"},
        {SIGINT, 6, "interrupt/break"},          {SIGTRAP, 6, "interrupt/break"},
        {SIGABRT, 1, "unknown exception"},       {SIGSYS, 1, "unknown exception"},
    };
    for (const auto& c : cases) {
        g_call = HookCall();
        SetFaultAddress(0);
        SignalHandler(c.signal, nullptr, &context);
        EXPECT_EQ(g_call.calls, 1);
        EXPECT_EQ(g_call.kind, c.kind) << c.signal;
        EXPECT_EQ(g_call.signal, c.signal);
        EXPECT_EQ(g_call.address, rip);
        EXPECT_EQ(GetFaultAddress(), rip);
        EXPECT_STREQ(ExceptionKindText(c.kind), c.text);
    }
    InstallExceptionSignals(nullptr);
    EXPECT_STREQ(ExceptionKindText(0), "no exception");
    EXPECT_STREQ(ExceptionKindText(4), "divide by zero");
    EXPECT_STREQ(ExceptionKindText(99), "unknown exception");
}

TEST(DebugSignals, LogExceptionWritesBlock) {
    char folder[] = "/tmp/debugtestXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    ASSERT_TRUE(SetExceptionLogFolder(folder));
    ExceptionRecord record;
    record.registers.rax = 0x1122334455667788ull;
    record.registers.rip = 0x401000;
    record.registers.eflags = 0x246;
    LogException(3, SIGSEGV, 0x401000, &record);
    std::ifstream in(GetExceptionLogPath());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().rfind("memory access violation\nNative Exception Code: 0xb\n"
                               "Exception Address: 0x0000000000401000\nRAX: 0x1122334455667788\n",
                               0),
              0u)
        << text.str();
    EXPECT_NE(text.str().find("RIP: 0x0000000000401000\nEFLAGS: 0x00000246\n"), std::string::npos);
    unlink(GetExceptionLogPath());
    rmdir(folder);
    SetExceptionLogFolder(nullptr);
    EXPECT_STREQ(GetExceptionLogPath(), "Exceptions.log");
}

TEST(DebugSignals, LogCoreExceptionWritesTheCoreReportsText) {
    char folder[] = "/tmp/debugtestXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    ASSERT_TRUE(SetExceptionLogFolder(folder));
    ExceptionRecord record;
    record.registers.rax = 0x1122334455667788ull;
    record.registers.rip = 0x401000;
    record.registers.eflags = 0x246;
    LogCoreException(kMemoryAccessViolation, SIGSEGV, 0x401000, &record);
    std::ifstream in(GetExceptionLogPath());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(),
              "\n\tZentrova Core Exception: memory access violation\n\tNative Exception Code: 0xb\n"
              "\tException Address: 0x0000000000401000\n\tRAX    = 0x1122334455667788\n"
              "\tRBX    = 0x0000000000000000\n\tRCX    = 0x0000000000000000\n\tRDX    = 0x0000000000000000\n"
              "\tRDI    = 0x0000000000000000\n\tRSI    = 0x0000000000000000\n\tRSP    = 0x0000000000000000\n"
              "\tRBP    = 0x0000000000000000\n\tRIP    = 0x0000000000401000\n\tEFLAGS = 0x00000246\n\t");
    unlink(GetExceptionLogPath());
    rmdir(folder);
    SetExceptionLogFolder(nullptr);
}

__attribute__((noinline)) size_t CaptureHere(uint64_t* thread, StackFrame* frames, uint32_t skip) {
    const size_t n = CaptureCallStack(thread, frames, nullptr, skip);
    asm volatile("" ::: "memory");
    return n;
}

TEST(DebugStack, CapturesStartAtTheCaller) {
    uint64_t thread = 0;
    StackFrame frames[kCallStackFrames];
    const size_t n = CaptureHere(&thread, frames, 0);
    ASSERT_GE(n, 2u);
    EXPECT_EQ(thread, Platform::CurrentKernelThreadId());
    EXPECT_NE(NameOf(frames[0].address, false).find("CaptureHere"), std::string::npos);
    EXPECT_NE(NameOf(frames[1].address, false).find("CapturesStartAtTheCaller"), std::string::npos);
    // Skipping one starts a frame further out.
    StackFrame skipped[kCallStackFrames];
    ASSERT_GE(CaptureHere(&thread, skipped, 1), 1u);
    EXPECT_EQ(NameOf(skipped[0].address, false), NameOf(frames[1].address, false));

    uint64_t addresses[4];
    uint32_t count = 4;
    ASSERT_TRUE(System_StackCrawl::CaptureCurrentThread(0, addresses, &count, 0));
    EXPECT_EQ(count, 4u);
    EXPECT_NE(NameOf(addresses[0], false).find("CapturesStartAtTheCaller"), std::string::npos);

    SymbolFrame symbols[8];
    const size_t named = CaptureSymbolFrames(&thread, symbols, 8, nullptr, 0, kSymbolDemangle);
    ASSERT_GE(named, 1u);
    ASSERT_NE(symbols[0].symbol, nullptr);
    EXPECT_NE(std::string(symbols[0].symbol).find("CapturesStartAtTheCaller_Test::TestBody()"), std::string::npos);
    EXPECT_NE(symbols[0].module, nullptr);
    System_StackCrawl::ReleaseStringStore();

    std::string text;
    System_StackCrawl::FormatThreadStack(&text, addresses, 1, 3, "Main");
    EXPECT_EQ(text.rfind("Thread 3 Main\n  0 0x", 0), 0u) << text;
    EXPECT_NE(text.find("CapturesStartAtTheCaller"), std::string::npos) << text;
    const uint64_t unknown = 0x10;
    text.clear();
    System_StackCrawl::FormatThreadStack(&text, &unknown, 1, 1, "");
    EXPECT_EQ(text, "Thread 1 \n  0 0x0000000000000010\n\n");
}

// A stack laid out in memory as a signal leaves it: the handler's frame returns into the system's
// signal-return code, and its saved frame pointer is that of the interrupted function, whose own
// instruction no frame records.
struct SignalStackFixture {
    // glibc's signal-return code (mov $15, %rax; syscall), which the walk recognises by its bytes.
    const uint8_t restore[9] = {0x48, 0xC7, 0xC0, 0x0F, 0x00, 0x00, 0x00, 0x0F, 0x05};
    alignas(16) uint64_t words[16] = {};

    uint64_t At(size_t index) const { return reinterpret_cast<uint64_t>(&words[index]); }
    uint64_t Restore() const { return reinterpret_cast<uint64_t>(restore); }
    // A frame record at words[index]: the caller's frame address, then the return address.
    void Frame(size_t index, uint64_t callerFrame, uint64_t returnAddress) {
        words[index] = callerFrame;
        words[index + 1] = returnAddress;
    }
    ThreadContext Context() const {
        ThreadContext context;
        context.thread = 1;
        context.frame = At(0);
        context.stack = At(0);
        context.instruction = 0x5000;
        return context;
    }
    std::vector<uint64_t> Capture(uint32_t flags, uint32_t skip = 0) const {
        uint64_t addresses[16];
        uint32_t count = 16;
        const ThreadContext context = Context();
        EXPECT_TRUE(System_StackCrawl::CaptureStack(flags, addresses, &count, &context, skip));
        return std::vector<uint64_t>(addresses, addresses + count);
    }
};

TEST(DebugStack, CaptureRepairsOnlyTheFirstFrameASignalInterrupted) {
    using V = std::vector<uint64_t>;
    SignalStackFixture stack;
    stack.Frame(0, stack.At(2), 0x5100);           // the hook, called by the handler
    stack.Frame(2, stack.At(4), stack.Restore());  // the handler returns into the signal-return code
    stack.Frame(4, stack.At(6), 0x5300);           // the interrupted function's frame
    stack.Frame(6, stack.At(8), stack.Restore());  // a second handler further out
    stack.Frame(8, 0, 0);                          // the end of the stack
    const uint64_t restore = stack.Restore();

    SetFaultAddress(0x7777);
    EXPECT_EQ(stack.Capture(0), (V{0x5000, 0x5100, restore, 0x7777, 0x5300, restore, 0}));
    EXPECT_EQ(stack.Capture(0, 3), (V{0x7777, 0x5300, restore, 0}));  // skip counts after the repair
    const V unrepaired{0x5000, 0x5100, restore, 0, 0x5300, restore, 0};
    EXPECT_EQ(stack.Capture(System_StackCrawl::kIgnoreFaultAddress), unrepaired);
    SetFaultAddress(0);
    EXPECT_EQ(stack.Capture(0), unrepaired);

    // Without a signal frame nothing is repaired.
    SignalStackFixture plain;
    plain.Frame(0, plain.At(2), 0x5100);
    plain.Frame(2, 0, 0);
    SetFaultAddress(0x7777);
    EXPECT_EQ(plain.Capture(0), (V{0x5000, 0x5100}));
    SetFaultAddress(0);
}

TEST(DebugStack, ReadWordNeverFaults) {
    uint64_t value = 0x1122334455667788ull;
    uint64_t word = reinterpret_cast<uint64_t>(&value);
    EXPECT_TRUE(System_StackCrawl::ReadWord(&word));
    EXPECT_EQ(word, value);
    uint64_t unmapped = 0x8;
    EXPECT_FALSE(System_StackCrawl::ReadWord(&unmapped));
    EXPECT_EQ(unmapped, 0x8u);
}

void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    bytes[at] = static_cast<uint8_t>(value >> 24);
    bytes[at + 1] = static_cast<uint8_t>(value >> 16);
    bytes[at + 2] = static_cast<uint8_t>(value >> 8);
    bytes[at + 3] = static_cast<uint8_t>(value);
}

TEST(DebugStack, UniversalBinarySlices) {
    std::vector<uint8_t> header(128, 0);
    Put32(header, 0, 0xCAFEBABE);
    EXPECT_EQ(System_StackCrawl::FindArchitecture(header.data(), header.size(), 7, 3), nullptr);  // 0 entries
    Put32(header, 4, 2);
    Put32(header, 8, 7);
    Put32(header, 12, 10);
    Put32(header, 16, 64);
    Put32(header, 28, 7);
    Put32(header, 32, 3);
    Put32(header, 36, 96);
    EXPECT_EQ(System_StackCrawl::FindArchitecture(header.data(), header.size(), 7, 3), header.data() + 96);
    EXPECT_EQ(System_StackCrawl::FindFatSlice(header.data(), header.size(), 7, 10), header.data() + 64);
    EXPECT_EQ(System_StackCrawl::FindFatSlice(header.data(), header.size(), 8, 3), nullptr);
    // A count beyond the bytes given, or a slice outside them, is not followed.
    Put32(header, 4, 0x10000000);
    Put32(header, 36, 4096);
    EXPECT_EQ(System_StackCrawl::FindFatSlice(header.data(), header.size(), 7, 3), nullptr);
    EXPECT_EQ(System_StackCrawl::FindFatSlice(header.data(), 20, 7, 10), nullptr);
    Put32(header, 0, 0xFEEDFACE);
    EXPECT_EQ(System_StackCrawl::FindArchitecture(header.data(), header.size(), 7, 10), nullptr);

    // A header in native order is searched without swapping: its fields read as written.
    std::vector<uint32_t> native = {0xCAFEBABE, 2, 7, 10, 64, 0, 0, 7, 3, 96, 0, 0};
    native.resize(32, 0);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(native.data());
    const size_t size = native.size() * sizeof(uint32_t);
    EXPECT_EQ(System_StackCrawl::FindArchitecture(bytes, size, 7, 3), bytes + 96);
    EXPECT_EQ(System_StackCrawl::FindArchitecture(bytes, size, 7, 10), bytes + 64);
    EXPECT_EQ(System_StackCrawl::FindArchitecture(bytes, size, 0x07000000, 0x03000000), nullptr);  // swapped
    EXPECT_EQ(System_StackCrawl::FindFatSlice(bytes, size, 7, 3), nullptr);  // that one always swaps
    native[1] = 0;
    EXPECT_EQ(System_StackCrawl::FindArchitecture(bytes, size, 7, 3), nullptr);
}

TEST(DebugStack, FormattersTruncateAndTerminate) {
    char header[System_StackCrawl::kHeaderBytes + 8];
    memset(header, 'x', sizeof(header));
    const std::string longName(100, 'n');
    const int n = System_StackCrawl::FormatHeader(header, "Thread %d %s\n", 1, longName.c_str());
    EXPECT_EQ(n, static_cast<int>(strlen("Thread 1 \n") + longName.size()));
    EXPECT_EQ(strlen(header), System_StackCrawl::kHeaderBytes - 1);
    EXPECT_EQ(header[System_StackCrawl::kHeaderBytes], 'x');
    char line[System_StackCrawl::kLineBytes];
    System_StackCrawl::FormatLine(line, "%3d 0x%016llx\n", 2, 0xABCull);
    EXPECT_STREQ(line, "  2 0x0000000000000abc\n");
}

}  // namespace Zentrova::Debug::Testing

/*
 * Catches the fault signals with one handler and passes each, with the interrupted thread's
 * registers, to a single process-wide hook. Installing stores the hook and then sets the handler
 * signal by signal, keeping the previous actions so that removal or a failed install can put them
 * back. Two ready-made hooks append a text report to a log file. Since they run inside a signal
 * handler, they build the text in a fixed stack buffer and use a path that was prepared
 * beforehand.
 */
#include "System/Debug/Debug.h"

#include <atomic>
#include <csignal>
#include <cstring>

namespace Zentrova::Debug {

namespace {

// The order ties this table to g_previous: entry i there holds the earlier action of signal i
// here.
const int kSignals[kExceptionSignalCount] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

std::atomic<ExceptionHook> g_hook{nullptr};
std::atomic<uint64_t> g_faultAddress{0};
Platform::SignalActionStorage g_previous[kExceptionSignalCount];

constexpr char kLogName[] = "Exceptions.log";
char g_logPath[1024] = "Exceptions.log";

// A fixed buffer with formatting that is safe inside a signal handler (no locale, no allocation).
struct LogText {
    char text[2048];
    size_t length = 0;

    // Text that does not fit is cut silently. No terminator is stored, so users of the buffer must
    // go by length.
    void Add(const char* s) {
        while (*s != '\0' && length + 1 < sizeof(text)) {
            text[length++] = *s++;
        }
    }
    // Fills the digits from the right and keeps only the lowest ones: 0x1234 with 2 digits gives
    // "0x34". digits may be at most 16, the room in digitsText.
    void AddHex(uint64_t value, int digits) {
        char digitsText[17];
        for (int i = digits - 1; i >= 0; --i) {
            digitsText[i] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        }
        digitsText[digits] = '\0';
        Add("0x");
        Add(digitsText);
    }
    // Hex without leading zeros, as %x.
    void AddShortHex(uint32_t value) {
        int digits = 1;
        // For 0x1f, a shift by 4 leaves 1 and a shift by 8 leaves 0, so two digits are used; 0
        // still prints as "0x0". The limit of 8 comes first because shifting a 32-bit value by 32
        // is undefined.
        while (digits < 8 && (value >> (4 * digits)) != 0) {
            ++digits;
        }
        AddHex(value, digits);
    }
    void AddRegister(const char* name, uint64_t value) {
        Add(name);
        Add(": ");
        AddHex(value, 16);
        Add("\n");
    }
};

}  // namespace

const char* ExceptionKindText(uint32_t kind) {
    static const char* const kTexts[] = {"no exception",   "unknown exception",        "illegal instruction",
                                         "memory access violation", "divide by zero", "floating-point exception",
                                         "interrupt/break"};
    return kind < sizeof(kTexts) / sizeof(kTexts[0]) ? kTexts[kind] : kTexts[kUnknownException];
}

ExceptionKind KindOfSignal(int signal) {
    switch (signal) {
        case SIGINT:
        case SIGTRAP:  // the breakpoint trap, this system's form of a break
            return kInterruptBreak;
        case SIGILL:
            return kIllegalInstruction;
        case SIGFPE:
            return kFloatingPointException;
        case SIGBUS:
        case SIGSEGV:
            return kMemoryAccessViolation;
        default:
            return kUnknownException;
    }
}

const int* ExceptionSignals() {
    return kSignals;
}

void SignalHandler(int signal, void* info, void* context) {
    const ExceptionKind kind = KindOfSignal(signal);
    const ExceptionHook hook = g_hook.load();
    if (hook == nullptr) {
        return;
    }
    // Lives on this handler's stack, so a hook must not keep the pointer after it returns.
    ExceptionRecord record;
    record.context = context;
    record.info = info;
    // Without a context the registers stay zero, and so does the address reported below.
    if (context != nullptr) {
        Platform::ReadMachineContext(context, &record.registers);
    }
    const uint64_t address = record.registers.rip;
    // Set before the hook is called, so that a stack capture made inside the hook already finds
    // it.
    SetFaultAddress(address);
    hook(kind, signal, address, &record);
}

ExceptionHook InstallExceptionSignals(ExceptionHook hook) {
    if (hook == nullptr) {
        // g_previous holds saved actions only after an install. The actions are restored before
        // the hook is cleared, so a signal that arrives during the loop still finds a hook.
        if (g_hook.load() != nullptr) {
            for (int i = kExceptionSignalCount - 1; i >= 0; --i) {
                Platform::RestoreSignalAction(kSignals[i], &g_previous[i]);
            }
            g_hook = nullptr;
        }
        return nullptr;
    }
    if (g_hook.load() != nullptr) {
        return g_hook.load();
    }
    // The hook is in place before the first handler can run.
    g_hook = hook;
    for (int i = 0; i < kExceptionSignalCount; ++i) {
        if (!Platform::InstallFaultHandler(kSignals[i], &SignalHandler, &g_previous[i])) {
            // i is the signal that failed, so the decrement comes first and only earlier ones are
            // undone: a failure at 3 restores 2, 1 and 0.
            while (--i >= 0) {
                Platform::RestoreSignalAction(kSignals[i], &g_previous[i]);
            }
            g_hook = nullptr;
            return nullptr;
        }
    }
    Platform::EnsureAlternateSignalStack();
    return hook;
}

ExceptionHook GetInstalledHook() {
    return g_hook.load();
}

void SetFaultAddress(uint64_t address) {
    // Relaxed order is enough because the address stands alone and no other data is published
    // through it.
    g_faultAddress.store(address, std::memory_order_relaxed);
}

uint64_t GetFaultAddress() {
    return g_faultAddress.load(std::memory_order_relaxed);
}

void LogException(uint32_t kind, int signal, uint64_t address, const ExceptionRecord* record) {
    LogText log;
    log.Add(ExceptionKindText(kind));
    log.Add("\nNative Exception Code: ");
    log.AddShortHex(static_cast<uint32_t>(signal));
    log.Add("\nException Address: ");
    log.AddHex(address, 16);
    log.Add("\n");
    if (record != nullptr) {
        const Platform::MachineRegisters& r = record->registers;
        // Each line takes at most 24 characters, such as "RAX: 0x" with 16 digits and a newline,
        // so the 17 registers need about 400 of the 2048 bytes.
        const struct {
            const char* name;
            uint64_t value;
        } registers[] = {
            {"RAX", r.rax}, {"RBX", r.rbx}, {"RCX", r.rcx}, {"RDX", r.rdx}, {"RDI", r.rdi}, {"RSI", r.rsi},
            {"RSP", r.rsp}, {"RBP", r.rbp}, {"R8", r.r8},   {"R9", r.r9},   {"R10", r.r10}, {"R11", r.r11},
            {"R12", r.r12}, {"R13", r.r13}, {"R14", r.r14}, {"R15", r.r15}, {"RIP", r.rip},
        };
        for (const auto& reg : registers) {
            log.AddRegister(reg.name, reg.value);
        }
        log.Add("EFLAGS: ");
        log.AddHex(r.eflags, 8);
        log.Add("\n");
    }
    log.Add("\n");
    Platform::AppendToFile(g_logPath, log.text, log.length);
}

void LogCoreException(uint32_t kind, int signal, uint64_t address, const ExceptionRecord* record) {
    LogText log;
    log.Add("\n\tZentrova Core Exception: ");
    log.Add(ExceptionKindText(kind));
    log.Add("\n\tNative Exception Code: ");
    log.AddShortHex(static_cast<uint32_t>(signal));
    log.Add("\n\tException Address: ");
    log.AddHex(address, 16);
    // Without a record this report still prints its register lines, all zero, whereas LogException
    // leaves them out.
    const Platform::MachineRegisters empty{};
    const Platform::MachineRegisters& r = record != nullptr ? record->registers : empty;
    const struct {
        const char* name;  // padded to the column of the '='
        uint64_t value;
        int digits;
    } registers[] = {
        {"RAX    = ", r.rax, 16}, {"RBX    = ", r.rbx, 16}, {"RCX    = ", r.rcx, 16}, {"RDX    = ", r.rdx, 16},
        {"RDI    = ", r.rdi, 16}, {"RSI    = ", r.rsi, 16}, {"RSP    = ", r.rsp, 16}, {"RBP    = ", r.rbp, 16},
        {"RIP    = ", r.rip, 16}, {"EFLAGS = ", r.eflags, 8},
    };
    for (const auto& reg : registers) {
        log.Add("\n\t");
        log.Add(reg.name);
        log.AddHex(reg.value, reg.digits);
    }
    log.Add("\n\t");
    Platform::AppendToFile(g_logPath, log.text, log.length);
}

bool SetExceptionLogFolder(const char* folder) {
    const size_t length = folder == nullptr ? 0 : strlen(folder);
    if (length > 1000) {
        return false;
    }
    // The longest result is 1000 bytes of folder, a slash and 15 for the file name with its
    // terminator, 1016 in all, which fits in 1024. A folder that is too long is refused before the
    // current path is touched.
    char path[sizeof(g_logPath)];
    size_t at = 0;
    if (length != 0) {
        memcpy(path, folder, length);
        at = length;
        if (path[at - 1] != '/') {
            path[at++] = '/';
        }
    }
    // sizeof counts the terminator, so this copy also ends the path.
    memcpy(path + at, kLogName, sizeof(kLogName));
    memcpy(g_logPath, path, sizeof(g_logPath));
    return true;
}

const char* GetExceptionLogPath() {
    return g_logPath;
}

// The thread id is the caller's, so it matches the registers only when called on the thread that
// took the signal, as a hook is. Neither pointer may be null.
void ContextFromRecord(const ExceptionRecord* record, ThreadContext* out) {
    out->thread = Platform::CurrentKernelThreadId();
    out->stack = record->registers.rsp;
    out->frame = record->registers.rbp;
    out->instruction = record->registers.rip;
}

}  // namespace Zentrova::Debug

// The core library's entry points for the diagnostics: the exception signal hook (a handler for the
// fault signals that hands the interrupted thread's registers to one process-wide hook), the fault
// address that stack captures use to repair the interrupted frame, and the call-stack captures that
// add the thread's identity to a frame-pointer walk. Stack texts are in StackCrawl.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "System/Platform/Fault.h"

namespace Zentrova::Debug {

enum ExceptionKind : uint32_t {
    kNoException = 0,
    kUnknownException = 1,
    kIllegalInstruction = 2,
    kMemoryAccessViolation = 3,
    kDivideByZero = 4,  // never produced by the handler
    kFloatingPointException = 5,
    kInterruptBreak = 6,
};

// The kind's text ("memory access violation" ...); "unknown exception" for a number out of range.
const char* ExceptionKindText(uint32_t kind);
// The kind of a signal: SIGINT and SIGTRAP interrupt/break, SIGILL illegal instruction, SIGFPE
// floating-point exception, SIGBUS and SIGSEGV memory access violation, any other unknown.
ExceptionKind KindOfSignal(int signal);

// What the hook receives: the context the system delivered (a ucontext_t, as received) and the
// interrupted thread's registers read from it.
struct ExceptionRecord {
    void* context = nullptr;
    const void* info = nullptr;  // the signal's information (a siginfo_t), as received
    Platform::MachineRegisters registers{};
};

// Called with (kind, signal number, interrupted instruction address, record) on the faulting thread,
// inside the signal handler. When it returns, the interrupted instruction runs again (a hook may
// change the context first); ending the process is the hook's choice.
using ExceptionHook = void (*)(uint32_t kind, int signal, uint64_t address, const ExceptionRecord* record);

// The fault signals the hook takes, in installation order: SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
// SIGTRAP, SIGSYS. SIGINT is the shutdown signal and is never taken.
inline constexpr int kExceptionSignalCount = 7;
const int* ExceptionSignals();

// The installed handler: kind from the signal; without a hook, returns at once. Otherwise fills a
// record on its own stack, sets the fault address to the interrupted instruction address and calls
// the hook. It neither restores the previous action nor raises the signal again.
void SignalHandler(int signal, void* info, void* context);

// hook non-null and none installed: installs SignalHandler for every exception signal (keeping each
// previous action) and gives the calling thread an alternate signal stack (every thread from
// Thread::Create has its own); answers hook on success.
// When one installation fails, those made are undone in reverse order and the answer is null.
// hook non-null while one is installed: nothing changes, answers the installed hook.
// hook null: restores the previous actions when a hook is installed, clears it, answers null.
// Not thread-safe against itself; call from start-up and shutdown.
ExceptionHook InstallExceptionSignals(ExceptionHook hook);
ExceptionHook GetInstalledHook();

// The process-wide fault address; 0 when unset. Set by every delivery of an exception signal.
void SetFaultAddress(uint64_t address);
uint64_t GetFaultAddress();

// A hook that appends to "Exceptions.log" in the exception log folder a block: the kind's text, the
// signal ("Native Exception Code: 0x%x"), the address ("Exception Address: 0x%016llx") and the
// registers, one per line. Safe inside the signal handler; it does not end the process.
void LogException(uint32_t kind, int signal, uint64_t address, const ExceptionRecord* record);
// The same hook with the core error reports' text: "\n\tZentrova Core Exception: <kind>", the
// signal ("\n\tNative Exception Code: 0x%x"), the address and RAX, RBX, RCX, RDX, RDI, RSI, RSP, RBP,
// RIP ("\n\tRAX    = 0x%016lx" ...) and EFLAGS ("0x%08x"), ending "\n\t".
void LogCoreException(uint32_t kind, int signal, uint64_t address, const ExceptionRecord* record);
// The folder of "Exceptions.log" (with or without a trailing '/'; at most 1000 bytes); "" or null
// is the current folder. Set it before installing the hook.
bool SetExceptionLogFolder(const char* folder);
// The full path LogException writes to.
const char* GetExceptionLogPath();

// The state of a (suspended or interrupted) thread that a walk starts from.
struct ThreadContext {
    uint64_t thread = 0;       // kernel thread id
    uint64_t stack = 0;        // stack pointer
    uint64_t frame = 0;        // frame pointer
    uint64_t instruction = 0;  // instruction pointer
};
// The context of the thread that took the exception, from the hook's record (thread: the caller).
void ContextFromRecord(const ExceptionRecord* record, ThreadContext* out);

// One frame of a walk.
struct StackFrame {
    uint64_t address = 0;  // the return address (a context's first frame: its instruction address)
    uint64_t frame = 0;    // the frame address
    uint64_t stack = 0;    // the stack address just above the frame's saved frame pointer and return
};

// A symbolised frame; the texts live in the stack crawler's string store (ReleaseStringStore).
struct SymbolFrame {
    uint64_t address = 0;
    uint64_t frame = 0;
    uint64_t stack = 0;
    const char* symbol = nullptr;  // null when no symbol of its image holds the address
    uint32_t offset = 0;           // address - symbol start
    const char* module = nullptr;  // the loaded object's file
};
inline constexpr uint32_t kSymbolDemangle = 1;  // WalkSymbolFrames option: demangle C++ names

inline constexpr size_t kMaxWalkFrames = 256;
inline constexpr size_t kMaxVisitFrames = 65536;

// One frame as a walk meets it, with marks: the address is the instruction itself rather than a
// return address (kFrameExact), the frame is the system's signal trampoline's (kFrameSignal), the
// frame's instruction is not known (kFrameUnknownInstruction; the frame a signal interrupted, met on a
// frame-pointer walk).
inline constexpr uint32_t kFrameUnknownInstruction = 2;
inline constexpr uint32_t kFrameSignal = 4;
inline constexpr uint32_t kFrameExact = 8;
struct WalkFrame {
    uint64_t pc = 0;
    uint64_t frame = 0;
    uint64_t stack = 0;
    uint32_t marks = 0;
};
// Answers false to end the walk.
using FrameVisitor = bool (*)(const WalkFrame& frame, void* context);
// The walk every capture uses: without a context (or one without a frame), the calling thread from
// the caller of VisitFrames, by the unwinder (so code without frame pointers and the signal frame are
// crossed); with one, from its instruction address along its saved frame pointers. At most
// kMaxVisitFrames frames. Safe in a signal handler as far as the unwinder is.
void VisitFrames(const ThreadContext* context, FrameVisitor visit, void* visitContext);
inline constexpr size_t kCallStackFrames = 50;

// Frame-pointer walks, for at most 256 frames, stopping where a frame cannot be read or the next
// frame address is not 8-aligned or not above the current one (across a signal frame the interrupted
// stack may lie anywhere). With a context: from its instruction and frame, skipping skip frames.
// Without: from the caller of the walk, skipping skip frames. Answer the number stored (<= maximum).
size_t WalkFrames(StackFrame* frames, size_t maximum, const ThreadContext* context, uint32_t skip);
size_t WalkAddresses(uint64_t* addresses, size_t maximum, const ThreadContext* context, uint32_t skip);
size_t WalkSymbolFrames(SymbolFrame* frames, size_t maximum, const ThreadContext* context, uint32_t skip,
                        uint32_t option);

// The capture entry points: *threadId = the context's thread, or the calling thread's kernel id;
// then the walk. Walking the calling thread, skip 0 starts at the entry point's caller.
size_t CaptureFrames(uint64_t* threadId, StackFrame* frames, size_t maximum, const ThreadContext* context,
                     uint32_t skip);
// CaptureFrames with at most kCallStackFrames frames.
size_t CaptureCallStack(uint64_t* threadId, StackFrame* frames, const ThreadContext* context, uint32_t skip);
size_t CaptureAddresses(uint64_t* threadId, uint64_t* addresses, size_t maximum, const ThreadContext* context,
                        uint32_t skip);
size_t CaptureSymbolFrames(uint64_t* threadId, SymbolFrame* frames, size_t maximum, const ThreadContext* context,
                           uint32_t skip, uint32_t option);

}  // namespace Zentrova::Debug

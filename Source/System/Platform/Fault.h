// Platform services: faults and stacks, for the crash hook and the stack walks.
//
// Fault-signal actions with an alternate signal stack, the machine registers of a signal context,
// fault-free reads of the own process's memory, the kernel thread id and address symbolisation.
// Everything here is safe to call from a signal handler unless its contract says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zentrova::Platform {

// Opaque storage for one saved signal action (struct sigaction).
struct SignalActionStorage {
    alignas(8) unsigned char bytes[160];
};

// The kernel's fault handler form: (signal number, siginfo_t*, ucontext_t*).
using FaultHandler = void (*)(int signal, void* info, void* context);

// Installs handler for signal with signal information requested, on the alternate signal stack,
// all signals blocked while it runs; the previous action goes into *previous. False on failure
// (nothing changed).
bool InstallFaultHandler(int signal, FaultHandler handler, SignalActionStorage* previous);
// Puts a saved action back; false on failure.
bool RestoreSignalAction(int signal, const SignalActionStorage* saved);
// The routine currently installed for signal (sa_sigaction or sa_handler), null for the default
// action or on failure; *flags gets the action's flags (without the C library's restorer flag).
void* CurrentSignalRoutine(int signal, int* flags);
// Gives the calling thread an alternate signal stack (freed when the thread ends) unless it has
// one, so that a stack overflow still reaches the handler. Not for signal handlers. False on failure.
bool EnsureAlternateSignalStack();

// The registers of an interrupted thread (x86_64).
struct MachineRegisters {
    uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip, eflags;
    uint64_t trapNumber, errorCode, faultAddress;  // the kernel's trap record (faultAddress: CR2)
    // x87 state (FXSAVE, 64-bit form); the tag word is the abridged 8-bit form.
    uint32_t fpuControl, fpuStatus, fpuTag, fpuOpcode;
    uint64_t fpuInstructionPointer, fpuDataPointer;
    uint8_t fpuRegisters[80];  // st0..st7, 10 bytes each
    uint32_t mxcsr, mxcsrMask;
    uint8_t xmm[16][16];
    bool hasFloatingPoint;  // the context carried the x87/SSE state
};

// Copies the registers out of a ucontext_t; the x87/SSE part stays zero when the context has none.
void ReadMachineContext(const void* context, MachineRegisters* out);

// The calling thread's own registers at the call (getcontext); false on failure.
bool CaptureOwnContext(MachineRegisters* out);
// The address of a global symbol as the dynamic linker finds it (0 when none). Takes the linker's lock.
uintptr_t LookupGlobalSymbol(const char* name);
// The system's description of a signal ("Segmentation fault"); a static text, safe in a handler.
const char* SignalDescriptionText(int signal);

// Reads size bytes at address of the own process without faulting; true only when all were read
// (out is untouched otherwise).
bool ReadOwnMemory(uintptr_t address, void* out, size_t size);
// The kernel id of the calling thread (what /proc and crash reports show).
uint64_t CurrentKernelThreadId();
// True when a return address lies in the system's signal-return trampoline, i.e. the frame above
// is a signal handler's.
bool IsSignalReturnAddress(uintptr_t address);

// Return addresses of the calling thread's stack (backtrace(3)): with skip 0 the first lies in the
// caller of this function, each further skip leaves one more frame out; at most maximum are stored.
// Answers the number stored. Not for signal handlers (the unwinder may allocate on first use).
size_t CaptureReturnAddresses(uintptr_t* addresses, size_t maximum, size_t skip);

// What the dynamic linker knows of an address: the nearest exported symbol (null when none) and
// its start, the file of the loaded object and its base. The texts belong to the loaded object.
// False when the address lies in no loaded object. Takes the linker's lock: not for a signal
// handler that may have interrupted the linker.
struct AddressInfo {
    const char* symbol = nullptr;
    uintptr_t symbolStart = 0;
    const char* module = nullptr;
    uintptr_t moduleBase = 0;
};
bool DescribeAddress(uintptr_t address, AddressInfo* out);

// Appends size bytes to the file at path (created with mode, 0644 by default, when missing; never
// through a symbolic link when the mode keeps others out); false on failure.
bool AppendToFile(const char* path, const char* data, size_t size, uint32_t mode = 0644);

}  // namespace Zentrova::Platform

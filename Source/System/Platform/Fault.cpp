/*
 * Installs and restores signal handlers and turns a raw x86-64 Linux signal context into
 * registers, return addresses and symbol names. InstallFaultHandler hands the former action to the
 * caller, and RestoreSignalAction puts it back from that copy. The handler asks for the alternate
 * stack, which exists only in threads that have one, so each thread calls
 * EnsureAlternateSignalStack for itself first. Code bytes at doubtful addresses are read through
 * the kernel, so a bad address ends as false and not as a second fault. The only state kept here
 * is the per-thread record of that stack.
 */
#include "System/Platform/Fault.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Zentrova::Platform {

// Saved actions are copied byte for byte into the storage, so a struct that outgrew it must stop
// the build.
static_assert(sizeof(struct sigaction) <= sizeof(SignalActionStorage));

namespace {

// The flag by which the C library adds its own signal-return routine to every action.
constexpr int kRestorerFlag = 0x04000000;

// One alternate stack per thread that asked for it; dropped (and unregistered) when the thread ends.
struct AlternateStack {
    void* base = nullptr;
    size_t size = 0;
    // Unregisters before unmapping, since a signal arriving in between would otherwise run on
    // memory that is gone. The comparison with base leaves alone a stack that other code
    // registered later.
    ~AlternateStack() {
        if (base == nullptr) {
            return;
        }
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == base) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        munmap(base, size);
    }
};

thread_local AlternateStack t_alternateStack;

// Reads through a pipe: the kernel reports an unreadable source as EFAULT instead of faulting.
bool ReadThroughPipe(uintptr_t address, void* out, size_t size) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    bool ok = false;
    unsigned char buffer[64];
    if (size <= sizeof(buffer)) {
        // At most 64 bytes go into an empty pipe, so one thread can write and then read without
        // blocking. A short count, as when the range runs into an unmapped page, counts as
        // failure.
        const ssize_t written = write(fds[1], reinterpret_cast<const void*>(address), size);
        ok = written == static_cast<ssize_t>(size) && read(fds[0], buffer, size) == static_cast<ssize_t>(size);
    }
    close(fds[0]);
    close(fds[1]);
    if (ok) {
        memcpy(out, buffer, size);
    }
    return ok;
}

}  // namespace

// The full mask keeps other blockable signals from interrupting the handler, and SA_ONSTACK lets
// it run after a stack overflow. previous is written only on success, so it must not be restored
// after a false.
bool InstallFaultHandler(int signal, FaultHandler handler, SignalActionStorage* previous) {
    struct sigaction action {};
    action.sa_sigaction = reinterpret_cast<void (*)(int, siginfo_t*, void*)>(handler);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&action.sa_mask);
    struct sigaction old {};
    if (sigaction(signal, &action, &old) != 0) {
        return false;
    }
    memcpy(previous->bytes, &old, sizeof(old));
    return true;
}

bool RestoreSignalAction(int signal, const SignalActionStorage* saved) {
    struct sigaction old;
    memcpy(&old, saved->bytes, sizeof(old));
    return sigaction(signal, &old, nullptr) == 0;
}

// Null stands for the default action and also for a failed query. An ignored signal gives SIG_IGN,
// which is not null, so the result must be compared with it before being called.
void* CurrentSignalRoutine(int signal, int* flags) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0) {
        *flags = 0;
        return nullptr;
    }
    *flags = current.sa_flags & ~kRestorerFlag;
    // Both handler forms can share storage in the struct; this flag tells which one is valid.
    if ((current.sa_flags & SA_SIGINFO) != 0) {
        return reinterpret_cast<void*>(current.sa_sigaction);
    }
    if (current.sa_handler == SIG_DFL) {
        return nullptr;
    }
    return reinterpret_cast<void*>(current.sa_handler);
}

bool EnsureAlternateSignalStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
        return true;  // the thread has one (ours, or a sanitizer's)
    }
    const size_t size = 65536 + static_cast<size_t>(SIGSTKSZ);
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        return false;
    }
    stack_t stack{};
    stack.ss_sp = base;
    stack.ss_size = size;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(base, size);
        return false;
    }
    // Recorded only once the kernel has accepted the stack, so the destructor never meets a
    // mapping already given back above.
    t_alternateStack.base = base;
    t_alternateStack.size = size;
    return true;
}

// Everything is zeroed first, so without floating-point state hasFloatingPoint stays false and
// those fields read as zero.
void ReadMachineContext(const void* context, MachineRegisters* out) {
    memset(out, 0, sizeof(*out));
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
    const greg_t* g = uc->uc_mcontext.gregs;
    auto r = [g](int index) { return static_cast<uint64_t>(g[index]); };
    out->rax = r(REG_RAX);
    out->rbx = r(REG_RBX);
    out->rcx = r(REG_RCX);
    out->rdx = r(REG_RDX);
    out->rsi = r(REG_RSI);
    out->rdi = r(REG_RDI);
    out->rbp = r(REG_RBP);
    out->rsp = r(REG_RSP);
    out->r8 = r(REG_R8);
    out->r9 = r(REG_R9);
    out->r10 = r(REG_R10);
    out->r11 = r(REG_R11);
    out->r12 = r(REG_R12);
    out->r13 = r(REG_R13);
    out->r14 = r(REG_R14);
    out->r15 = r(REG_R15);
    out->rip = r(REG_RIP);
    out->eflags = r(REG_EFL);
    out->trapNumber = r(REG_TRAPNO);
    out->errorCode = r(REG_ERR);
    // CR2 is set by page faults only; for other traps it does not tell the cause.
    out->faultAddress = r(REG_CR2);
    const struct _libc_fpstate* fp = uc->uc_mcontext.fpregs;
    if (fp == nullptr) {
        return;
    }
    out->fpuControl = fp->cwd;
    out->fpuStatus = fp->swd;
    // In the FXSAVE layout the low eight bits hold one in-use bit per x87 register.
    out->fpuTag = fp->ftw & 0xFF;
    out->fpuOpcode = fp->fop;
    out->fpuInstructionPointer = fp->rip;
    out->fpuDataPointer = fp->rdp;
    // Registers are packed without padding: register 3 has its significand in bytes 30 to 37 and
    // its exponent in 38 and 39.
    for (int i = 0; i < 8; ++i) {
        // 64-bit significand then the 16-bit sign and exponent: the register's 10 bytes.
        memcpy(out->fpuRegisters + i * 10, fp->_st[i].significand, 8);
        memcpy(out->fpuRegisters + i * 10 + 8, &fp->_st[i].exponent, 2);
    }
    out->hasFloatingPoint = true;
    out->mxcsr = fp->mxcsr;
    out->mxcsrMask = fp->mxcr_mask;
    for (int i = 0; i < 16; ++i) {
        memcpy(out->xmm[i], fp->_xmm[i].element, 16);
    }
}

// Reads at most 64 bytes, all or nothing: the local buffer takes the data first, so out is
// untouched on failure.
bool ReadOwnMemory(uintptr_t address, void* out, size_t size) {
    if (size == 0) {
        return true;
    }
    unsigned char buffer[64];
    if (size > sizeof(buffer)) {
        return false;
    }
    struct iovec local {buffer, size};
    struct iovec remote {reinterpret_cast<void*>(address), size};
    const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (got == static_cast<ssize_t>(size)) {
        memcpy(out, buffer, size);
        return true;
    }
    if (got < 0 && (errno == ENOSYS || errno == EPERM)) {
        return ReadThroughPipe(address, out, size);  // the call is filtered here
    }
    return false;
}

// Must not be inlined, or the return address taken below would belong to another frame. With skip
// 0 the first entry lies in the caller itself. With skip 1 and the caller found at frames[2]
// behind one wrapper, storing starts at frames[3].
__attribute__((noinline)) size_t CaptureReturnAddresses(uintptr_t* addresses, size_t maximum, size_t skip) {
    if (addresses == nullptr || maximum == 0) {
        return 0;
    }
    constexpr size_t kMostFrames = 256;
    void* frames[kMostFrames];
    // Wrappers (a sanitizer's) may add frames in front: the walk starts at the caller's own frame,
    // found by the address this call returns to.
    const size_t wanted = std::min(kMostFrames, maximum + skip + 8);
    const int got = backtrace(frames, static_cast<int>(wanted));
    const size_t count = got > 0 ? static_cast<size_t>(got) : 0;
    void* const caller = __builtin_return_address(0);
    // Used when the caller is not among the first eight frames: frame 0 is then taken to be this
    // function.
    size_t first = 1;
    for (size_t i = 0; i < count && i < 8; ++i) {
        if (frames[i] == caller) {
            first = i;
            break;
        }
    }
    size_t stored = 0;
    for (size_t i = first + skip; i < count && stored < maximum; ++i) {
        addresses[stored++] = reinterpret_cast<uintptr_t>(frames[i]);
    }
    return stored;
}

uint64_t CurrentKernelThreadId() {
    return static_cast<uint64_t>(syscall(SYS_gettid));
}

// Recognises the frame through which a handler returns by its code bytes; an unreadable address
// simply gives false.
bool IsSignalReturnAddress(uintptr_t address) {
    // glibc's __restore_rt: mov $15, %rax (rt_sigreturn); syscall.
    static const unsigned char kRestore[9] = {0x48, 0xC7, 0xC0, 0x0F, 0x00, 0x00, 0x00, 0x0F, 0x05};
    unsigned char code[9];
    return ReadOwnMemory(address, code, sizeof(code)) && memcmp(code, kRestore, sizeof(code)) == 0;
}

// The captured rip lies just after the getcontext call, not in the caller.
bool CaptureOwnContext(MachineRegisters* out) {
    ucontext_t context;
    if (getcontext(&context) != 0) {
        return false;
    }
    ReadMachineContext(&context, out);
    return true;
}

uintptr_t LookupGlobalSymbol(const char* name) {
    return reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, name));
}

const char* SignalDescriptionText(int signal) {
    const char* text = sigdescr_np(signal);
    return text != nullptr ? text : "Unknown signal";
}

// True means that a module holds the address; symbol can still be null, with symbolStart 0, when
// no exported symbol matches. The texts belong to the loader and last only while the module stays
// loaded.
bool DescribeAddress(uintptr_t address, AddressInfo* out) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(address), &info) == 0) {
        *out = AddressInfo();
        return false;
    }
    out->symbol = info.dli_sname;
    out->symbolStart = reinterpret_cast<uintptr_t>(info.dli_saddr);
    out->module = info.dli_fname;
    out->moduleBase = reinterpret_cast<uintptr_t>(info.dli_fbase);
    return true;
}

bool AppendToFile(const char* path, const char* data, size_t size, uint32_t mode) {
    // A mode that gives group and others nothing also refuses a symbolic link as the last path
    // part: 0600 & 077 is 0, while 0644 leaves 044 and follows links. The mode itself takes effect
    // only when the file is created.
    const int noFollow = (mode & 077) == 0 ? O_NOFOLLOW : 0;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | noFollow, static_cast<mode_t>(mode));
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    // A write may take only part of the data, so the loop goes on with the rest. After a false,
    // some of the data may already be in the file.
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
    return ok;
}

}  // namespace Zentrova::Platform

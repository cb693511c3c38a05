// Platform services: the crash path. See Platform.h.
//
// What the crash and hang handler needs of the system while the process is in trouble: signal
// masks and waits, the threads of the own process and signals to each of them, futex waits, reads of
// /proc, the loaded images, files made without the heap, a fresh process for the report program and
// the system log. Every call here is async-signal-safe (no heap, no locks of the C library) unless
// its contract says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zentrova::Platform {

// ---- Signals -----------------------------------------------------------------------------------
// Blocks (or unblocks) the signals in the calling thread; count entries of signals. False on failure.
bool BlockSignals(const int* signals, size_t count);
bool UnblockSignals(const int* signals, size_t count);
// Unblocks every signal in the calling thread.
void UnblockAllSignals();

// What a signal wait or a handler learnt of a signal.
struct SignalEvent {
    int signal = 0;
    int code = 0;            // si_code: > 0 from the kernel (a fault), <= 0 sent by a process
    int32_t senderPid = 0;   // 0 when the kernel sent it
    uint64_t address = 0;    // si_addr of a fault
};
void DecodeSignalInfo(const void* info, SignalEvent* out);
// Waits until one of the signals (which the caller keeps blocked) is pending and takes it. Interrupted
// waits are repeated. False on failure.
bool WaitForSignal(const int* signals, size_t count, SignalEvent* out);
// Installs a three-argument handler for signal on the alternate stack with every signal blocked while
// it runs; restart: interrupted system calls are restarted. False on failure.
bool InstallSignalRoutine(int signal, void (*handler)(int, void*, void*), bool restart);
// Runs what the process installed for signal, as a delivery would: a handler is called on the calling
// thread (a three-argument one with the event's information), an ignored signal does nothing, and the
// default action is taken by ending the process with the signal. Not for signal handlers unless the
// installed handler itself is safe there.
void RunInstalledSignalAction(const SignalEvent& event);
// Ends the process by the signal's default action (the action reset, the signal unblocked and sent to
// the calling thread); when the process survives that, it ends with status 128 + signal.
[[noreturn]] void EndWithDefaultAction(int signal);
// Sends the signal to the calling thread.
inline constexpr int kTrapSignal = 5;  // SIGTRAP
void SendSignalToSelf(int signal);
// Ends the process at once with the status; no exit handlers run.
[[noreturn]] void ExitImmediately(int status);
// The number of a real-time signal that the system's libraries leave free (SIGRTMIN + offset).
int RealTimeSignal(int offset);
// Sends signal with an integer value to one thread of the own process; false when it is gone.
bool SendSignalToThread(int32_t tid, int signal, int value);
// The value a SendSignalToThread carried, from the handler's information.
int SignalValue(const void* info);

// ---- Threads -----------------------------------------------------------------------------------
// The kernel ids of the own process's threads (/proc/self/task) into tids, at most capacity, in the
// order the kernel lists them. The count, or -1 when the list cannot be read.
int ListOwnThreads(int32_t* tids, size_t capacity);
// The kernel id of the calling thread, and of the main thread (the process id).
int32_t CurrentThreadKernelId();
int32_t MainThreadKernelId();
// The kernel's name of a thread of the own process (/proc/self/task/<tid>/comm) into buffer, always
// terminated; false (buffer "") when it cannot be read.
bool ReadThreadName(int32_t tid, char* buffer, size_t size);
// How often the thread gave up the processor of its own accord (it blocked and woke again).
bool ReadThreadWakeCount(int32_t tid, uint64_t* out);
// Whether a tracer (a debugger) is attached to the process.
bool IsProcessTraced();
// The command name and executable of another process (empty texts when unreadable).
bool ReadProcessName(int32_t pid, char* buffer, size_t size);
bool ReadProcessExecutable(int32_t pid, char* buffer, size_t size);

// ---- Waits -------------------------------------------------------------------------------------
// Sleeps while *word == expected, at most timeoutNs (negative: no limit). Answers whether woken
// (or the word had changed) before the time was up.
bool WaitOnWord(const uint32_t* word, uint32_t expected, int64_t timeoutNs);
// Wakes every thread waiting on the word.
void WakeWord(const uint32_t* word);
// The monotonic clock in nanoseconds.
int64_t MonotonicNs();
// The wall clock in seconds since 1970 (UTC).
int64_t WallSeconds();
// Sleeps the calling thread for the microseconds (an interruption cuts it short).
void NapMicroseconds(uint32_t microseconds);

// ---- Memory ------------------------------------------------------------------------------------
// Maps size bytes of fresh zeroed memory (null on failure); UnmapPages gives it back.
void* MapPages(size_t size);
void UnmapPages(void* address, size_t size);

// ---- Files -------------------------------------------------------------------------------------
// Creates a new file that did not exist (never through a symbolic link), write only, with the mode;
// -1 on failure, -2 when the name exists.
int CreateNewFile(const char* path, uint32_t mode);
int OpenForReading(const char* path);
// Writes all bytes (interrupted writes repeated); false on failure.
bool WriteAllBytes(int fd, const void* data, size_t size);
// One positioned read; the byte count, -1 on failure.
long ReadBytesAt(int fd, void* buffer, size_t size, uint64_t offset);
// (Descriptors are closed with CloseDescriptor of Socket.h.)
// Makes a folder with the mode, or accepts an existing real folder (not a link) of the caller's that
// no one else may write to, tightening it to the mode. False otherwise.
bool MakePrivateFolder(const char* path, uint32_t mode);
// What an executable check needs of a path (links followed).
struct PathFacts {
    bool exists = false;
    bool isFolder = false;
    bool isRegular = false;
    uint32_t mode = 0;
    uint32_t owner = 0;
};
bool ReadPathFacts(const char* path, PathFacts* out);
// The whole of a small file (at most size - 1 bytes) into buffer, terminated; the length or -1.
long ReadSmallFile(const char* path, char* buffer, size_t size);
// Maps a whole file read-only (its size into *size); null on failure. UnmapPages gives it back.
const void* MapWholeFile(const char* path, size_t* size);
// The target of a symbolic link, terminated; false when none.
bool ReadLinkTarget(const char* path, char* buffer, size_t size);

// ---- Images ------------------------------------------------------------------------------------
// One loaded object as the dynamic linker lists it.
struct LoadedImage {
    uint64_t bias = 0;           // what is added to the object's addresses
    uint64_t header = 0;         // where its first loaded segment (with the ELF header) lies
    uint64_t textEnd = 0;        // one past the end of its last executable segment
    const char* name = nullptr;  // the linker's name ("" for the program itself)
    uint8_t buildId[20] = {};
    uint32_t buildIdSize = 0;
};
// Calls visit for each loaded object until it answers false. Takes the dynamic linker's lock.
void ForEachLoadedImage(bool (*visit)(const LoadedImage& image, void* context), void* context);
// The mapped file that holds address (from /proc/self/maps) into buffer; false when none.
bool MappedFileOf(uint64_t address, char* buffer, size_t size);

// ---- Processes ---------------------------------------------------------------------------------
// Starts program (an absolute path, no search) with the argument vector (null-terminated; argv[0] the
// program) in a new process made without the C library's fork handlers. The child gets an empty
// signal mask, default signal actions and only the standard descriptors; when the program cannot be
// run it ends with status 1. Answers the child's id, or -1 when no process could be made.
int32_t StartProgramVector(const char* program, char* const* argv);
// Writes one message to the system log as ident[pid]: text (the log socket, then standard error).
void WriteSystemLog(const char* ident, const char* text);

}  // namespace Zentrova::Platform

/*
 * Turns fault signals, asynchronous signals and uncaught exceptions into one callback made while
 * the other threads stand still. The entry paths take the guard, note the handling thread, build a
 * name and a reason, stop the threads and then act on the callback's result. A stop is a numbered
 * generation: the requester raises it, sends each thread a signal carrying generation and slot,
 * and counts the answers, while the stopped threads sleep until the released generation catches
 * up. Slots and counters are shared globals, so a suspension and a hang sample must run one at a
 * time, which the entry paths ensure by holding the guard.
 */
#include "System/Diagnostics/CrashHandler.h"

#include <cxxabi.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "System/Debug/Assert.h"
#include "System/Debug/Debug.h"
#include "System/Platform/Crash.h"
#include "System/Platform/Thread.h"

namespace Zentrova::Diagnostics {

namespace {

// 16 * 1024 * 1024 bytes, mapped at install and given back at the first entry, so a process that
// ran out of memory has some to report with.
constexpr size_t kReserveBytes = 16777216;
constexpr size_t kMaxThreads = kMaxThreadSnapshots;
// All ten slot bits set, 1023. Thread slots end at 255, so none can be mistaken for it.
constexpr uint32_t kSampleSlot = 0x3FF;  // the slot value of a hang-test sample
constexpr int kStopSignalOffset = 5;
constexpr int64_t kStopWaitNs = 500000000;   // how long stopped threads have to report
constexpr int64_t kSampleWaitNs = 200000000;
constexpr int64_t kHangNs = 1000000000;
// One wake-up proves nothing: a count going from 40 to 41 still passes as stuck, 42 as moving.
constexpr uint64_t kOwnWakes = 2;  // wake-ups that show the main thread moving

// SIGKILL, which the same set names elsewhere, cannot be blocked or waited for.
const int kAsyncSignals[] = {SIGINT, SIGQUIT, SIGABRT, SIGTERM};
constexpr size_t kAsyncSignalCount = sizeof(kAsyncSignals) / sizeof(kAsyncSignals[0]);

// Set before the hooks that read it are installed, so they need no lock.
CrashCallback g_callback = nullptr;
std::atomic<bool> g_installed{false};
// 0 when free, 1 while one thread handles a crash.
std::atomic<int> g_guard{0};
// The kernel id of the guard's holder, 0 when there is none. It lets a fault hook tell its own
// nested fault from one on another thread.
std::atomic<int32_t> g_handlingThread{0};
void* g_reserve = nullptr;
int g_stopSignal = 0;
std::atomic<bool> g_stopsReady{false};
uint64_t g_abortAddress = 0;

// Static storage, because the stop handler must not allocate: the thread it interrupts may hold
// the heap's lock.
ThreadSnapshot g_snapshots[kMaxThreads];
size_t g_snapshotCount = 0;
// A slot apart from the thread slots, so a hang test leaves the snapshots of a suspension alone.
ThreadSnapshot g_sample;
// Raised by one for every suspension and every sample. A stop request that carries another number
// is ignored.
std::atomic<uint32_t> g_generation{0};
std::atomic<uint32_t> g_acks{0};
std::atomic<uint32_t> g_released{0};  // the last generation let go
// Keeps the value 0, so a wait on it serves as a timed sleep.
uint32_t g_never = 0;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
const uint32_t* WordOf(const std::atomic<uint32_t>& value) {
    return reinterpret_cast<const uint32_t*>(&value);
}

// Clears flags, counts and the name only. Old registers and frames stay in the slot, so readers
// must check captured, hasRegisters and count first.
void ResetSnapshot(ThreadSnapshot* snapshot, int32_t tid) {
    snapshot->tid = tid;
    snapshot->captured = false;
    snapshot->name[0] = '\0';
    snapshot->hasRegisters = false;
    snapshot->count = 0;
    snapshot->deepCount = 0;
}

void CopyText(char* buffer, size_t size, const char* text) {
    TextSink out(buffer, size);
    out.Add(text);
}

// Starts a second sink at the terminator, so the buffer must already hold a terminated text. With
// "SIGQUIT" in a buffer of 32 the sink gets the remaining 25 bytes.
void AppendText(char* buffer, size_t size, const char* text) {
    const size_t length = strlen(buffer);
    if (length < size) {
        CopyText(buffer + length, size - length, text);
    }
}

// A stop request reaches its thread by a signal the kernel delivers, which the thread sanitizer does
// not see as ordering the slot written before it and read by the handler: tell it.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_release(void* address);
extern "C" void __tsan_acquire(void* address);
void HandOverSlots() {
    __tsan_release(&g_generation);
}
void TakeOverSlots() {
    __tsan_acquire(&g_generation);
}
#else
void HandOverSlots() {}
void TakeOverSlots() {}
#endif

// The handler of the stop signal, on each stopped thread: its registers and stack into its slot,
// then (unless it is a sample) a wait until the handling lets it go.
void StopHandler(int, void* info, void* context) {
    // The interrupted code may be about to read errno after a failed call, so each way out puts it
    // back.
    const int savedErrno = errno;
    // The generation sits above the low ten bits, the slot within them: 3074 is generation 3, slot
    // 2.
    const uint32_t value = static_cast<uint32_t>(Platform::SignalValue(info));
    const uint32_t generation = value >> 10;
    const uint32_t slot = value & 0x3FF;
    // 1023 picks the sample and 0 to 255 a thread slot; a number in between gives null and the
    // request is dropped.
    ThreadSnapshot* snapshot = slot == kSampleSlot ? &g_sample : slot < kMaxThreads ? &g_snapshots[slot] : nullptr;
    // The kernel id is compared as well, so a thread cannot write into a slot that now belongs to
    // another one.
    if (generation != g_generation.load() || snapshot == nullptr ||
        snapshot->tid != Platform::CurrentThreadKernelId()) {
        errno = savedErrno;
        return;  // a late stop request of an earlier handling
    }
    TakeOverSlots();
    if (context != nullptr) {
        Platform::ReadMachineContext(context, &snapshot->registers);
        snapshot->hasRegisters = true;
    }
    CaptureStart start;
    start.afterSignalFrame = true;
    start.interruptedPc = snapshot->hasRegisters ? snapshot->registers.rip : 0;
    // A sample serves only to compare frames, so it leaves out the deep part.
    snapshot->count = CaptureBacktrace(start, snapshot->frames, kTraceFrames, slot == kSampleSlot ? nullptr : snapshot->deep,
                                       kDeepFrames, &snapshot->deepCount);
    // Set before the answer is counted, because the requester reads the slot as soon as the count
    // is reached.
    snapshot->captured = true;
    g_acks.fetch_add(1);
    Platform::WakeWord(WordOf(g_acks));
    if (slot != kSampleSlot) {
        // The wait is repeated until the generation itself is released, so a stray wake-up does
        // not let the thread run. If the release came first, the test fails at once and the thread
        // does not sleep.
        for (uint32_t released = g_released.load(); released < generation; released = g_released.load()) {
            Platform::WaitOnWord(WordOf(g_released), released, -1);
        }
    }
    errno = savedErrno;
}

// Waits until acks reach want or the time is up.
void WaitForAcks(uint32_t want, int64_t timeoutNs) {
    // One deadline for the whole wait: each answering thread wakes the waiter, and a fresh timeout
    // each time would stretch the limit. With want 0 the loop is not entered.
    const int64_t deadline = Platform::MonotonicNs() + timeoutNs;
    for (uint32_t acks = g_acks.load(); acks < want; acks = g_acks.load()) {
        const int64_t left = deadline - Platform::MonotonicNs();
        if (left <= 0) {
            return;
        }
        Platform::WaitOnWord(WordOf(g_acks), acks, left);
    }
}

// One sample of the main thread's stack into frames; false when it did not answer.
bool SampleMainThread(int32_t main, FrameRecord* frames, uint32_t* count) {
    // fetch_add gives the old value, hence the + 1. Generation, slot and counter must all be ready
    // before the signal goes out, since the handler checks the first two and raises the third. The
    // caller's frames need room for kTraceFrames; they and count are written only on success.
    const uint32_t generation = g_generation.fetch_add(1) + 1;
    ResetSnapshot(&g_sample, main);
    g_acks.store(0);
    HandOverSlots();
    if (!Platform::SendSignalToThread(main, g_stopSignal, static_cast<int>((generation << 10) | kSampleSlot))) {
        return false;
    }
    WaitForAcks(1, kSampleWaitNs);
    // The flag decides, not the count: after 200 ms without an answer it is still false.
    if (!g_sample.captured) {
        return false;
    }
    *count = g_sample.count;
    memcpy(frames, g_sample.frames, g_sample.count * sizeof(FrameRecord));
    return true;
}

// Adds the sender to a reason, as in "Quit from bash[412]".
void AppendSender(char* reason, size_t size, const Platform::SignalEvent& event) {
    char name[128];
    GetProcessDisplayName(event.senderPid, name, sizeof(name));
    char text[160];
    TextSink out(text, sizeof(text));
    out.Add(" from ");
    out.Add(name);
    out.AddChar('[');
    out.AddUnsigned(static_cast<uint32_t>(event.senderPid));
    out.AddChar(']');
    AppendText(reason, size, text);
}

// On Linux a code of 0 or below marks a signal sent by a process (kill gives 0), a positive one
// the kernel. The main thread's kernel id equals the process id, so the last test rules out
// signals the process sent itself.
bool SentByAnotherProcess(const Platform::SignalEvent& event) {
    return event.code <= 0 && event.senderPid != 0 && event.senderPid != Platform::MainThreadKernelId();
}

// Without a callback the answer is 1, which passes the event on to its default action.
int32_t CallCallback(const char* name, const char* reason, int32_t thread) {
    if (g_callback == nullptr) {
        return 1;
    }
    CrashInfo info;
    info.name = name;
    info.reason = reason;
    info.thread = thread;
    return g_callback(&info);
}

// A SIGSEGV sent with kill has code 0 and is no kernel fault: it is described like an ordinary
// signal, and the thread can go on after it.
bool IsKernelFault(const Platform::SignalEvent& event) {
    return event.code > 0 &&
           (event.signal == SIGSEGV || event.signal == SIGBUS || event.signal == SIGILL || event.signal == SIGFPE);
}

// A fault signal on the faulting thread (through the core's exception signal hook).
void CrashSignalHook(uint32_t, int signal, uint64_t, const Debug::ExceptionRecord* record) {
    Platform::SignalEvent event;
    Platform::DecodeSignalInfo(record != nullptr ? record->info : nullptr, &event);
    // Set after the decoding, so the number the hook was given stands whatever the decoder stored.
    event.signal = signal;
    const int32_t self = Platform::CurrentThreadKernelId();
    while (TryEnterCrashHandling() != 0) {
        if (g_handlingThread.load() == self) {
            Platform::EndWithDefaultAction(signal);  // a fault while this thread handles a crash
        }
        // Another thread is reporting (and will most likely end the process): wait here, where the
        // stop signal finds this thread too, and report this fault when that handling lets go.
        Platform::UnblockSignals(&g_stopSignal, 1);
        // Tries the guard again about every 10 ms (10000000 ns), since no one wakes this word.
        Platform::WaitOnWord(&g_never, 0, 10000000);
    }
    g_handlingThread.store(self);
    char name[32];
    char reason[256];
    DescribeSignal(name, sizeof(name), reason, sizeof(reason), event);
    const bool fromOther = SentByAnotherProcess(event);
    if (fromOther) {
        AppendSender(reason, sizeof(reason), event);
    }
    CaptureImages();  // before the others stop: it takes the dynamic linker's lock
    ThreadList list;
    SuspendOtherThreads(&list, record != nullptr ? record->context : nullptr);
    int32_t crashed = self;
    // A signal from another process blames no thread, so the id is 0. For the process's own
    // SIGABRT the thread inside abort is wanted, which can be found only now that the snapshots
    // are taken; this thread stands in when there is none.
    if (fromOther) {
        crashed = 0;
    } else if (signal == SIGABRT) {
        crashed = FindThreadInFunction("abort");
        if (crashed == 0) {
            crashed = self;
        }
    }
    const int32_t result = CallCallback(name, reason, crashed);
    // The other threads are still stopped and may hold locks, so an ordinary exit, which runs exit
    // handlers, could wait on them for ever.
    if (result < 0) {
        Platform::ExitImmediately(1);
    }
    // Must come before the guard is opened: another handling could otherwise start reusing the
    // slots while the threads of this one are still held.
    ResumeThreads(&list);
    LeaveCrashHandling();
    // A fault cannot go on: the instruction would fault again for ever.
    if (result > 0 || IsKernelFault(event)) {
        Platform::EndWithDefaultAction(signal);
    }
}

// Runs on the waiting thread, not in a signal handler. SIGTERM or SIGINT with a moving main thread
// goes to the program; with a stuck one it becomes a report. SIGQUIT and SIGABRT are reported in
// both cases.
void HandleAsyncSignal(const Platform::SignalEvent& event) {
    const bool shutdown = event.signal == SIGINT || event.signal == SIGTERM;
    if (TryEnterCrashHandling() != 0) {
        return;  // a crash is being reported; the process ends with it
    }
    const int32_t self = Platform::CurrentThreadKernelId();
    g_handlingThread.store(self);
    const bool fromOther = SentByAnotherProcess(event);
    // The test can take over a second, and the order of the && spares signals the process sent
    // itself. It needs the guard, as it uses the generation and the answer counter.
    const bool hung = fromOther && IsMainThreadHung();
    if (shutdown && !hung) {
        // Opened before the program's action runs. Were it still held, a fault on this thread
        // during the shutdown would count as nested and end the process without a report.
        LeaveCrashHandling();
        Platform::RunInstalledSignalAction(event);  // the program's own clean stop
        return;
    }
    char name[32];
    SignalName(name, sizeof(name), event.signal);
    if (hung) {
        AppendText(name, sizeof(name), " [HANG]");
    }
    char reason[256];
    CopyText(reason, sizeof(reason), Platform::SignalDescriptionText(event.signal));
    if (fromOther) {
        AppendSender(reason, sizeof(reason), event);
    }
    CaptureImages();
    ThreadList list;
    // No context: this thread took the signal by waiting and was not interrupted, so its trace
    // starts at this call.
    SuspendOtherThreads(&list, nullptr);
    // A hang blames the main thread, a signal from another process no one, and the process's own
    // SIGABRT the thread inside abort, or 0 if none is found. Otherwise this thread is named.
    int32_t crashed = self;
    if (hung) {
        crashed = Platform::MainThreadKernelId();
    } else if (fromOther) {
        crashed = 0;
    } else if (event.signal == SIGABRT) {
        crashed = FindThreadInFunction("abort");
    }
    const int32_t result = CallCallback(name, reason, crashed);
    if (result < 0) {
        Platform::ExitImmediately(1);
    }
    ResumeThreads(&list);
    LeaveCrashHandling();
    if (result > 0) {
        Platform::EndWithDefaultAction(event.signal);
    }
}

void* AsyncSignalThread(void*) {
    Platform::SetCurrentThreadName("Async Signal Handler");
    for (;;) {
        Platform::SignalEvent event;
        if (!Platform::WaitForSignal(kAsyncSignals, kAsyncSignalCount, &event)) {
            // A failing wait could fail again at once; the 10 ms pause keeps the loop from using
            // up a processor.
            Platform::NapMicroseconds(10000);
            continue;
        }
        HandleAsyncSignal(event);
    }
    return nullptr;
}

void HandleTerminate() {
    if (TryEnterCrashHandling() != 0) {
        abort();
    }
    g_handlingThread.store(Platform::CurrentThreadKernelId());
    char name[1024];
    char reason[1024];
    CopyText(name, sizeof(name), "UNKNOWN");
    CopyText(reason, sizeof(reason), "UNKNOWN");
    // Null when terminate was called with no exception in flight; both texts then stay "UNKNOWN".
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
        DemangleTypeName(type->name(), name, sizeof(name));
        try {
            // Throwing again is the way to reach the exception object itself. A thrown int gives
            // the name "int", and its reason stays "UNKNOWN".
            throw;
        } catch (const std::exception& error) {
            CopyText(reason, sizeof(reason), error.what());
        } catch (...) {
        }
    }
    CaptureImages();
    ThreadList list;
    SuspendOtherThreads(&list, nullptr);
    const int32_t result = CallCallback(name, reason, Platform::CurrentThreadKernelId());
    // A terminate handler may not return, so even a handled crash ends the process here.
    if (result == 0) {
        Platform::ExitImmediately(1);
    }
    ResumeThreads(&list);
    LeaveCrashHandling();
    abort();
}

}  // namespace

bool InstallCrashHandler(CrashCallback callback, bool disabled) {
    if (g_installed.load() || disabled || Platform::IsProcessTraced()) {
        return false;
    }
    g_callback = callback;
    g_reserve = Platform::MapPages(kReserveBytes);
    if (!PrepareThreadStops()) {
        return false;
    }
    // Kept so that the search for the aborting thread needs no lookup of this symbol while the
    // other threads are stopped.
    g_abortAddress = Platform::LookupGlobalSymbol("abort");
    // What the crash path reads later is worked out now, while the process is well: the errors
    // folder, the unwinder's tables and the image list.
    Debug::GetErrorsFolder();
    FrameRecord warm[4];
    CaptureBacktrace(CaptureStart(), warm, 4, nullptr, 0, nullptr);
    CaptureImages();
    if (Debug::InstallExceptionSignals(&CrashSignalHook) != &CrashSignalHook) {
        return false;
    }
    // Blocked before the thread starts, because new threads inherit the mask: the signals then
    // stay pending until that thread waits for them. A thread that already runs keeps its own
    // mask.
    Platform::BlockSignals(kAsyncSignals, kAsyncSignalCount);
    Platform::ThreadId thread = 0;
    if (Platform::StartThread(&AsyncSignalThread, nullptr, 0, &thread)) {
        Platform::DetachThread(thread);
    } else {
        Platform::UnblockSignals(kAsyncSignals, kAsyncSignalCount);  // no one would take them
    }
    std::set_terminate(&HandleTerminate);
    g_installed.store(true);
    return true;
}

bool IsCrashHandlerInstalled() {
    return g_installed.load();
}

int TryEnterCrashHandling() {
    int expected = 0;
    // The exchange from 0 to 1 succeeds for one thread only, so what follows needs no further
    // lock.
    if (!g_guard.compare_exchange_strong(expected, 1)) {
        return 5;
    }
    // The pointer is cleared after the unmapping, so later entries do not free the range again.
    if (g_reserve != nullptr) {
        Platform::UnmapPages(g_reserve, kReserveBytes);
        g_reserve = nullptr;
    }
    return 0;
}

void LeaveCrashHandling() {
    // Cleared before the guard opens. The other way round, a new holder could store its id first
    // and have it overwritten with 0.
    g_handlingThread.store(0);
    g_guard.store(0);
}

bool PrepareThreadStops() {
    if (g_stopsReady.load()) {
        return true;
    }
    const int signal = Platform::RealTimeSignal(kStopSignalOffset);
    if (!Platform::InstallSignalRoutine(signal, &StopHandler, true)) {
        return false;
    }
    // Stored before the ready flag, so whoever sees the flag sees the number too.
    g_stopSignal = signal;
    g_stopsReady.store(true);
    return true;
}

// Must not be inlined: the skip of 1 below counts on this function having a frame of its own, and
// would otherwise drop the caller's.
__attribute__((noinline)) void SuspendOtherThreads(ThreadList* list, const void* signalContext) {
    const bool canStop = PrepareThreadStops();
    const uint32_t generation = g_generation.fetch_add(1) + 1;
    const int32_t self = Platform::CurrentThreadKernelId();
    int32_t tids[kMaxThreads];
    int count = Platform::ListOwnThreads(tids, kMaxThreads);
    // If the listing fails, the caller alone is reported.
    if (count <= 0) {
        tids[0] = self;
        count = 1;
    }
    // Reset before the first signal goes out, since a thread may answer while the loop is still
    // sending.
    g_acks.store(0);
    g_snapshotCount = 0;
    uint32_t sent = 0;
    bool sawSelf = false;
    for (int i = 0; i < count; ++i) {
        // Each listed thread gets a slot even if its signal cannot be sent. Such a slot has an id
        // but captured stays false.
        const uint32_t slot = static_cast<uint32_t>(g_snapshotCount++);
        ThreadSnapshot* snapshot = &g_snapshots[slot];
        ResetSnapshot(snapshot, tids[i]);
        GetThreadName(tids[i], snapshot->name, sizeof(snapshot->name));
        // The caller must not signal itself: its handler would wait for a release that only the
        // caller gives.
        if (tids[i] == self) {
            sawSelf = true;
            continue;
        }
        HandOverSlots();
        // Only requests the system took are counted, so a thread that ended since the listing
        // costs no waiting time.
        if (canStop &&
            Platform::SendSignalToThread(tids[i], g_stopSignal, static_cast<int>((generation << 10) | slot))) {
            ++sent;
        }
    }
    // The caller's own state: from the signal context, or from its caller.
    ThreadSnapshot* own = nullptr;
    for (size_t i = 0; i < g_snapshotCount; ++i) {
        if (g_snapshots[i].tid == self) {
            own = &g_snapshots[i];
        }
    }
    // The listing may have been cut off before it reached the caller. It is added if a slot is
    // free; with all 256 taken it has no snapshot.
    if (!sawSelf && g_snapshotCount < kMaxThreads) {
        own = &g_snapshots[g_snapshotCount++];
        ResetSnapshot(own, self);
        GetThreadName(self, own->name, sizeof(own->name));
    }
    if (own != nullptr) {
        CaptureStart start;
        if (signalContext != nullptr) {
            Platform::ReadMachineContext(signalContext, &own->registers);
            own->hasRegisters = true;
            start.afterSignalFrame = true;
            start.interruptedPc = own->registers.rip;
        } else {
            own->hasRegisters = Platform::CaptureOwnContext(&own->registers);
            start.skip = 1;  // this function's own frame
        }
        own->count = CaptureBacktrace(start, own->frames, kTraceFrames, own->deep, kDeepFrames, &own->deepCount);
        own->captured = true;
    }
    // Done after the caller's own capture, so both run side by side. Threads that have not
    // answered after 500 ms stay in the list uncaptured.
    WaitForAcks(sent, kStopWaitNs);
    list->count = g_snapshotCount;
    // Points at the shared slots, not at a copy: the next suspension overwrites them.
    list->threads = g_snapshots;
    list->caller = self;
    // A compiler barrier without an instruction: the stores above are finished here and memory
    // counts as changed, as handlers on other threads filled the slots.
    asm volatile("" ::: "memory");
}

// One store frees every thread whose generation is not above the current one, including any left
// from an earlier stop. The snapshots stay readable; only the caller's list is emptied, and it may
// be null.
void ResumeThreads(ThreadList* list) {
    g_released.store(g_generation.load());
    Platform::WakeWord(WordOf(g_released));
    if (list != nullptr) {
        list->count = 0;
    }
}

// A thread that was listed but did not answer also gives null.
const ThreadSnapshot* FindThreadSnapshot(int32_t tid) {
    for (size_t i = 0; i < g_snapshotCount; ++i) {
        if (g_snapshots[i].tid == tid && g_snapshots[i].captured) {
            return &g_snapshots[i];
        }
    }
    return nullptr;
}

// Unlike FindThreadSnapshot this also returns slots that were not captured, so check the flag.
const ThreadSnapshot* SnapshotAt(size_t index) {
    return index < g_snapshotCount ? &g_snapshots[index] : nullptr;
}

void ClearThreadSnapshots() {
    g_snapshotCount = 0;
}

bool IsMainThreadHung() {
    const int32_t main = Platform::MainThreadKernelId();
    // A main thread that gets here is running, and it could not wait for its own sample.
    if (main == Platform::CurrentThreadKernelId()) {
        return false;
    }
    FrameRecord first[kTraceFrames];
    uint32_t firstCount = 0;
    const bool sampled = SampleMainThread(main, first, &firstCount);
    uint64_t wakes = 0;
    // Read after the first sample, so a wake-up caused by that signal is already in the base
    // value.
    if (!Platform::ReadThreadWakeCount(main, &wakes)) {
        return false;  // no main thread any more
    }
    const int64_t begin = Platform::MonotonicNs();
    // Ends after 1000 naps of 1 ms or once a second has passed, whichever comes first.
    for (int i = 0; i < 1000 && Platform::MonotonicNs() - begin <= kHangNs; ++i) {
        Platform::NapMicroseconds(1000);
        uint64_t now = 0;
        if (Platform::ReadThreadWakeCount(main, &now) && now - wakes >= kOwnWakes) {
            return false;  // it blocked and woke again by itself: it runs
        }
    }
    if (!sampled) {
        return true;  // it takes no signal and never woke
    }
    FrameRecord last[kTraceFrames];
    uint32_t lastCount = 0;
    if (!SampleMainThread(main, last, &lastCount)) {
        return true;
    }
    if (lastCount != firstCount) {
        return false;
    }
    // Only the code addresses are compared; a single different one means the thread moved.
    for (uint32_t i = 0; i < lastCount; ++i) {
        if (last[i].pc != first[i].pc) {
            return false;
        }
    }
    return true;
}

// A number outside the table is written in decimal, so SIGUSR1 becomes "10" on x86 Linux.
void SignalName(char* buffer, size_t size, int signal) {
    const char* name = nullptr;
    switch (signal) {
        case SIGHUP: name = "SIGHUP"; break;
        case SIGINT: name = "SIGINT"; break;
        case SIGQUIT: name = "SIGQUIT"; break;
        case SIGILL: name = "SIGILL"; break;
        case SIGTRAP: name = "SIGTRAP"; break;
        case SIGABRT: name = "SIGABRT"; break;
        case SIGFPE: name = "SIGFPE"; break;
        case SIGKILL: name = "SIGKILL"; break;
        case SIGBUS: name = "SIGBUS"; break;
        case SIGSEGV: name = "SIGSEGV"; break;
        case SIGSYS: name = "SIGSYS"; break;
        case SIGPIPE: name = "SIGPIPE"; break;
        case SIGTERM: name = "SIGTERM"; break;
        default: break;
    }
    TextSink out(buffer, size);
    if (name != nullptr) {
        out.Add(name);
    } else {
        out.AddDecimal(signal);
    }
}

void ExceptionTypeName(char* buffer, size_t size, int type) {
    static const char* const kNames[] = {"EXC_BAD_ACCESS", "EXC_BAD_INSTRUCTION", "EXC_ARITHMETIC", "EXC_EMULATION",
                                         "EXC_SOFTWARE",   "EXC_BREAKPOINT",      "EXC_SYSCALL",    "EXC_MACH_SYSCALL",
                                         "EXC_RPC_ALERT",  "EXC_CRASH"};
    TextSink out(buffer, size);
    // The numbers start at 1 and the table at 0: 1 gives "EXC_BAD_ACCESS", while 16 lies outside
    // and gives "0x00000010".
    if (type >= 1 && type <= 10) {
        out.Add(kNames[type - 1]);
        return;
    }
    out.Add("0x");
    out.AddHex(static_cast<uint32_t>(type), 8);
}

void DescribeSignal(char* name, size_t nameSize, char* reason, size_t reasonSize,
                    const Platform::SignalEvent& event) {
    TextSink nameOut(name, nameSize);
    TextSink reasonOut(reason, reasonSize);
    // Used for codes without a name: an ILL_ILLTRP, code 4, becomes "0x0000000000000004".
    auto codeText = [&reasonOut, &event]() {
        reasonOut.Add("0x");
        reasonOut.AddHex(static_cast<uint64_t>(static_cast<int64_t>(event.code)), 16);
    };
    if (!IsKernelFault(event)) {
        SignalName(name, nameSize, event.signal);
        reasonOut.Add(Platform::SignalDescriptionText(event.signal));
        return;
    }
    switch (event.signal) {
        case SIGSEGV:
        case SIGBUS: {
            ExceptionTypeName(name, nameSize, 1);
            // Tells a missing page from a forbidden access. Reading address 4 gives SEGV_MAPERR
            // and so "KERN_INVALID_ADDRESS at 0x00000004"; writing to a read-only page gives
            // SEGV_ACCERR and the protection text.
            const bool unmapped = (event.signal == SIGSEGV && event.code == SEGV_MAPERR) ||
                                  (event.signal == SIGBUS && event.code == BUS_ADRERR);
            reasonOut.Add(unmapped ? "KERN_INVALID_ADDRESS" : "KERN_PROTECTION_FAILURE");
            reasonOut.Add(" at 0x");
            reasonOut.AddHex(event.address, 8);
            return;
        }
        case SIGILL:
            ExceptionTypeName(name, nameSize, 2);
            if (event.code == ILL_ILLOPC || event.code == ILL_ILLOPN) {
                reasonOut.Add("EXC_I386_INVOP");
            } else {
                codeText();
            }
            return;
        // IsKernelFault lets four signals through and three are handled above, so only SIGFPE gets
        // here.
        default: {  // SIGFPE
            ExceptionTypeName(name, nameSize, 3);
            switch (event.code) {
                case FPE_INTDIV: reasonOut.Add("EXC_I386_DIV"); break;
                case FPE_INTOVF: reasonOut.Add("EXC_I386_INTO"); break;
                case FPE_FLTDIV:
                case FPE_FLTOVF:
                case FPE_FLTUND:
                case FPE_FLTRES:
                case FPE_FLTINV: reasonOut.Add("EXC_I386_SSEEXTERR"); break;
                case FPE_FLTSUB: reasonOut.Add("EXC_I386_BOUND"); break;
                default: codeText(); break;
            }
            return;
        }
    }
}

void GetProcessDisplayName(int32_t pid, char* buffer, size_t size) {
    // There is no room even for the terminator that the fallback writes.
    if (size == 0) {
        return;
    }
    char path[1024];
    if (Platform::ReadProcessExecutable(pid, path, sizeof(path))) {
        GetImageIdentifier(path, buffer, size);
        if (buffer[0] != '\0') {
            return;
        }
    }
    // Reached when the path cannot be read, as with a process that has ended or belongs to another
    // user, or yields no name.
    if (!Platform::ReadProcessName(pid, buffer, size)) {
        buffer[0] = '\0';
    }
}

// Searches the snapshots, so it needs a suspension whose snapshots have not been cleared. An
// unknown function gives 0.
int32_t FindThreadInFunction(const char* name) {
    const uint64_t start = strcmp(name, "abort") == 0 && g_abortAddress != 0 ? g_abortAddress
                                                                             : Platform::LookupGlobalSymbol(name);
    if (start == 0) {
        return 0;
    }
    for (size_t i = 0; i < g_snapshotCount; ++i) {
        const ThreadSnapshot& thread = g_snapshots[i];
        for (uint32_t f = 0; thread.captured && f < thread.count; ++f) {
            FrameSymbol symbol;
            SymbolizeAddress(thread.frames[f].pc, (thread.frames[f].flags & kFrameExact) != 0, &symbol);
            // Compares the start of the function each frame lies in, so a match does not depend on
            // how far into it the thread was.
            if (symbol.symbolStart == start) {
                return thread.tid;
            }
        }
    }
    return 0;
}

int ThreadStopSignal() {
    return g_stopSignal;
}

}  // namespace Zentrova::Diagnostics

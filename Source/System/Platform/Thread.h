// Platform services: thread. See Platform.h.
//
// POSIX threads, thread-local keys, recursive mutexes, counting semaphores, per-object event
// descriptors and sleeps. The storage records are plain bytes sized for the system objects, so
// that callers can embed them in their own records without including system headers. Unless a
// contract says otherwise, a call is thread-safe, never raises, and reports failure by its result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Zentrova::Platform {

// A system thread id (pthread_t); 0 = none.
using ThreadId = uint64_t;

// Start routine of a system thread.
using ThreadRoutine = void* (*)(void*);

// Starts a joinable system thread running routine(argument). stackSize 0 keeps the system default;
// otherwise it is rounded up to the system minimum and page size. On success stores the id in *out
// (before the routine can run) and answers true; false leaves *out untouched.
bool StartThread(ThreadRoutine routine, void* argument, size_t stackSize, ThreadId* out);
// Waits for a joinable thread to end; false when the id is not joinable (or is 0).
bool JoinThread(ThreadId thread);
// Lets a joinable thread free its resources when it ends; false when that is refused (or id 0).
bool DetachThread(ThreadId thread);
// Asks the system to cancel a thread; false when the id is 0 or the request is refused.
bool CancelThread(ThreadId thread);
// The calling thread's system id.
ThreadId CurrentThreadId();
// Names the calling thread in the OS (what ps, top and debuggers show). The system keeps at most
// 15 bytes; longer names are cut at a UTF-8 character boundary. Null or "" leaves the name alone.
void SetCurrentThreadName(const char* name);
// The OS name of a thread into out (size bytes, always terminated); false when it cannot be read.
bool GetThreadName(ThreadId thread, char* out, size_t size);
// The whole name a live thread of this process gave itself with SetCurrentThreadName, by its kernel
// task id (the entries of /proc/self/task); false when it gave none.
bool GetFullThreadName(int32_t taskId, std::string* out);

// Sleeps the calling thread; interrupted sleeps continue until the full time has passed.
void SleepMicroseconds(uint64_t microseconds);
// Gives up the rest of the calling thread's time slice.
void YieldThread();

// Thread-local keys (pthread keys). The destroy callback, when set, runs with the value on every
// thread that ends with a non-null value.
using TlsKey = uint32_t;
using TlsDestroy = void (*)(void*);
bool CreateTlsKey(TlsKey* out, TlsDestroy destroy);
void DeleteTlsKey(TlsKey key);
void* GetTlsValue(TlsKey key);
bool SetTlsValue(TlsKey key, void* value);

// Recursive mutexes over one shared attribute object. The attribute is initialised once by
// InitRecursiveMutexAttribute (the caller guarantees it runs once, before the first InitMutex).
struct MutexAttributeStorage {
    alignas(8) unsigned char bytes[16];
};
struct MutexStorage {
    alignas(8) unsigned char bytes[64];
};
void InitRecursiveMutexAttribute(MutexAttributeStorage* attribute);
bool InitMutex(MutexStorage* mutex, const MutexAttributeStorage* attribute);
void DestroyMutex(MutexStorage* mutex);
void LockMutex(MutexStorage* mutex);
void UnlockMutex(MutexStorage* mutex);
// One attempt; true when the calling thread now holds the mutex.
bool TryLockMutex(MutexStorage* mutex);

// Counting semaphores (unnamed POSIX semaphores), initial value given.
struct SemaphoreStorage {
    alignas(8) unsigned char bytes[32];
};
bool InitSemaphore(SemaphoreStorage* semaphore, uint32_t initialValue);
void DestroySemaphore(SemaphoreStorage* semaphore);
bool PostSemaphore(SemaphoreStorage* semaphore);
// Waits without limit (interrupted waits are repeated); false on failure.
bool WaitSemaphore(SemaphoreStorage* semaphore);
// Waits at most seconds + nanoseconds on the monotonic clock; true when the semaphore was taken.
bool WaitSemaphoreFor(SemaphoreStorage* semaphore, int64_t seconds, int64_t nanoseconds);

// Auto-reset event descriptors (eventfd): a signal is kept until one wait consumes it, and
// several signals before a wait count as one. The descriptor is owned by the caller.
// New descriptor (close-on-exec, non-blocking), or -1.
int CreateEventDescriptor();
void CloseEventDescriptor(int descriptor);
// Marks the event signalled; 0 on success, -1 on failure.
int SignalEventDescriptor(int descriptor);
enum class EventWait { Signalled, TimedOut, Interrupted, Failed };
// One wait of at most timeoutMs (negative = no limit) that consumes the signal when it gets it.
// A signal taken by another waiter between wake-up and consumption counts as TimedOut only once
// the time is up; until then the wait goes on.
EventWait WaitEventDescriptor(int descriptor, int64_t timeoutMs);

}  // namespace Zentrova::Platform

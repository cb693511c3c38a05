/*
 * Wraps pthreads, POSIX semaphores, eventfd and the sleep calls behind plain ids and byte storage,
 * turning system results into bool or a small enum. Mutex and semaphore calls reach the system
 * object through Native, which views the caller's bytes as that object, so the matching Init call
 * must come first. Thread names take two paths: a short one goes to the system, and the whole one
 * into a locked table keyed by kernel task id, which a thread-local owner clears when the thread
 * ends. Timed waits measure on the monotonic clock, so setting the wall clock does not change
 * their length.
 */
#include "System/Platform/Thread.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Zentrova::Platform {

// These checks stop the build on a platform whose system objects outgrow the storage records,
// where an Init call would otherwise write past the caller's bytes.
static_assert(sizeof(pthread_t) <= sizeof(ThreadId), "thread ids fit ThreadId");
static_assert(sizeof(pthread_key_t) <= sizeof(TlsKey), "keys fit TlsKey");
static_assert(sizeof(pthread_mutex_t) <= sizeof(MutexStorage), "mutexes fit MutexStorage");
static_assert(alignof(pthread_mutex_t) <= alignof(MutexStorage), "mutex alignment");
static_assert(sizeof(pthread_mutexattr_t) <= sizeof(MutexAttributeStorage), "attributes fit");
static_assert(sizeof(sem_t) <= sizeof(SemaphoreStorage), "semaphores fit SemaphoreStorage");
static_assert(alignof(sem_t) <= alignof(SemaphoreStorage), "semaphore alignment");

namespace {

pthread_t ToPthread(ThreadId thread) {
    return static_cast<pthread_t>(thread);
}

// The storage must stay at one address from Init to Destroy: the system object lives in these
// bytes and may not be copied or moved.
pthread_mutex_t* Native(MutexStorage* mutex) {
    return reinterpret_cast<pthread_mutex_t*>(mutex->bytes);
}

sem_t* Native(SemaphoreStorage* semaphore) {
    return reinterpret_cast<sem_t*>(semaphore->bytes);
}

// The whole names threads gave themselves, by kernel task id: the system keeps only 15 bytes.
struct FullNames {
    std::mutex lock;
    std::unordered_map<pid_t, std::string> byTask;
};

FullNames& Names() {
    // Never destroyed: threads may end while the process runs its exit handlers.
    static FullNames* names = new FullNames;
    return *names;
}

// Forgets the calling thread's name when the thread ends, so a reused task id never inherits it.
struct NameOwner {
    pid_t task = 0;
    // A task of 0 means the thread never named itself, so the table and its lock are left alone.
    ~NameOwner() {
        if (task != 0) {
            FullNames& names = Names();
            std::lock_guard<std::mutex> guard(names.lock);
            names.byTask.erase(task);
        }
    }
};
thread_local NameOwner t_nameOwner;

}  // namespace

// The attributes are needed only during pthread_create, so they are destroyed on success and
// failure alike. The thread stays joinable until JoinThread or DetachThread is called for it.
bool StartThread(ThreadRoutine routine, void* argument, size_t stackSize, ThreadId* out) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    if (stackSize > 0) {
        const long page = sysconf(_SC_PAGESIZE);
        const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
        size_t size = stackSize < minimum ? minimum : stackSize;
        if (page > 0) {
            // Rounds up to whole pages: with 4096-byte pages and a minimum of 16384, a request of
            // 20000 becomes 24095 / 4096 = 5 pages, 20480 bytes.
            size = (size + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) * static_cast<size_t>(page);
        }
        pthread_attr_setstacksize(&attributes, size);
    }
    // The id is stored through the pointer before the routine runs: pthread_create writes it first.
    static_assert(sizeof(pthread_t) == sizeof(ThreadId), "ThreadId holds a pthread_t exactly");
    const int result = pthread_create(reinterpret_cast<pthread_t*>(out), &attributes, routine, argument);
    pthread_attr_destroy(&attributes);
    return result == 0;
}

// Id 0 stands for no thread and is turned away first, since pthread_join needs the id of a real
// thread. The routine's return value is dropped. Detaching and cancelling test the id in the same
// way.
bool JoinThread(ThreadId thread) {
    return thread != 0 && pthread_join(ToPthread(thread), nullptr) == 0;
}

bool DetachThread(ThreadId thread) {
    return thread != 0 && pthread_detach(ToPthread(thread)) == 0;
}

bool CancelThread(ThreadId thread) {
    return thread != 0 && pthread_cancel(ToPthread(thread)) == 0;
}

ThreadId CurrentThreadId() {
    return static_cast<ThreadId>(pthread_self());
}

// Called by the thread to be named, as both the system name and the table entry are set for the
// caller. A later call replaces the earlier name in both.
void SetCurrentThreadName(const char* name) {
    if (name == nullptr || *name == '\0') {
        return;
    }
    char shortName[16];
    size_t length = std::strlen(name);
    if (length > 15) {
        length = 15;
        // Do not split a UTF-8 sequence: back up over continuation bytes.
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    std::memcpy(shortName, name, length);
    shortName[length] = '\0';
    pthread_setname_np(pthread_self(), shortName);
    // The table uses the kernel task id, not the pthread id, because GetFullThreadName is asked
    // with the ids found under /proc/self/task.
    const pid_t task = gettid();
    FullNames& names = Names();
    std::lock_guard<std::mutex> guard(names.lock);
    names.byTask[task] = name;
    // Arms the clean-up: from here on the thread's end erases the entry just stored.
    t_nameOwner.task = task;
}

// The name is copied out while the lock is held, since the named thread may end and erase its
// entry right afterwards.
bool GetFullThreadName(int32_t taskId, std::string* out) {
    FullNames& names = Names();
    std::lock_guard<std::mutex> guard(names.lock);
    auto found = names.byTask.find(static_cast<pid_t>(taskId));
    if (found == names.byTask.end()) {
        return false;
    }
    *out = found->second;
    return true;
}

bool GetThreadName(ThreadId thread, char* out, size_t size) {
    if (out == nullptr || size == 0) {
        return false;
    }
    // Sixteen bytes hold the system's 15 and the terminator. The copy into out is then cut to the
    // caller's size: "worker" in a buffer of 5 gives "work", and the call still answers true.
    char name[16] = {};
    if (pthread_getname_np(ToPthread(thread), name, sizeof(name)) != 0) {
        out[0] = '\0';
        return false;
    }
    std::snprintf(out, size, "%s", name);
    return true;
}

void SleepMicroseconds(uint64_t microseconds) {
    struct timespec remaining {};
    // Splits the time because tv_nsec must stay below one second: 2500000 microseconds become 2
    // seconds and 500000000 nanoseconds.
    remaining.tv_sec = static_cast<time_t>(microseconds / 1000000u);
    remaining.tv_nsec = static_cast<long>(microseconds % 1000000u) * 1000;
    // On a signal nanosleep writes the unslept time back into remaining, so the next round sleeps
    // just the rest.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

void YieldThread() {
    sched_yield();
}

bool CreateTlsKey(TlsKey* out, TlsDestroy destroy) {
    // The key goes through a local of the system's own type, as TlsKey is only known to be at
    // least as large.
    pthread_key_t key{};
    if (pthread_key_create(&key, destroy) != 0) {
        return false;
    }
    *out = static_cast<TlsKey>(key);
    return true;
}

// pthread_key_delete runs no destroy callbacks, so values that threads still hold under the key
// are the caller's to free.
void DeleteTlsKey(TlsKey key) {
    pthread_key_delete(static_cast<pthread_key_t>(key));
}

void* GetTlsValue(TlsKey key) {
    return pthread_getspecific(static_cast<pthread_key_t>(key));
}

bool SetTlsValue(TlsKey key, void* value) {
    return pthread_setspecific(static_cast<pthread_key_t>(key), value) == 0;
}

void InitRecursiveMutexAttribute(MutexAttributeStorage* attribute) {
    auto* native = reinterpret_cast<pthread_mutexattr_t*>(attribute->bytes);
    pthread_mutexattr_init(native);
    // Recursive mutexes let the owner lock again, and each lock needs its own unlock before
    // another thread can get in. TryLockMutex likewise succeeds for the thread that already holds
    // the mutex.
    pthread_mutexattr_settype(native, PTHREAD_MUTEX_RECURSIVE);
}

bool InitMutex(MutexStorage* mutex, const MutexAttributeStorage* attribute) {
    return pthread_mutex_init(Native(mutex), reinterpret_cast<const pthread_mutexattr_t*>(attribute->bytes)) == 0;
}

void DestroyMutex(MutexStorage* mutex) {
    pthread_mutex_destroy(Native(mutex));
}

void LockMutex(MutexStorage* mutex) {
    pthread_mutex_lock(Native(mutex));
}

void UnlockMutex(MutexStorage* mutex) {
    pthread_mutex_unlock(Native(mutex));
}

bool TryLockMutex(MutexStorage* mutex) {
    return pthread_mutex_trylock(Native(mutex)) == 0;
}

bool InitSemaphore(SemaphoreStorage* semaphore, uint32_t initialValue) {
    // The 0 keeps the semaphore private to the threads of this process.
    return sem_init(Native(semaphore), 0, initialValue) == 0;
}

void DestroySemaphore(SemaphoreStorage* semaphore) {
    sem_destroy(Native(semaphore));
}

bool PostSemaphore(SemaphoreStorage* semaphore) {
    return sem_post(Native(semaphore)) == 0;
}

bool WaitSemaphore(SemaphoreStorage* semaphore) {
    int result = 0;
    while ((result = sem_wait(Native(semaphore))) != 0 && errno == EINTR) {
    }
    return result == 0;
}

// The span is turned into one absolute deadline, so a wait repeated after a signal does not start
// the time afresh.
bool WaitSemaphoreFor(SemaphoreStorage* semaphore, int64_t seconds, int64_t nanoseconds) {
    struct timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(seconds + nanoseconds / 1000000000);
    deadline.tv_nsec += static_cast<long>(nanoseconds % 1000000000);
    // Adding two parts below a second can pass one second, which the wait would refuse as invalid.
    // A clock at 10 s 800000000 ns plus 500000000 ns gives 1300000000, carried to 11 s 300000000
    // ns.
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_nsec -= 1000000000;
        ++deadline.tv_sec;
    }
    int result = 0;
    while ((result = sem_clockwait(Native(semaphore), CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
    }
    return result == 0;
}

int CreateEventDescriptor() {
    // WaitEventDescriptor depends on the non-blocking flag: its first read would otherwise hang on
    // an unsignalled event and ignore the timeout.
    return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Accepts the -1 that CreateEventDescriptor gives on failure, so callers need not test before
// closing.
void CloseEventDescriptor(int descriptor) {
    if (descriptor >= 0) {
        close(descriptor);
    }
}

int SignalEventDescriptor(int descriptor) {
    // An eventfd takes 8-byte values and adds them to its counter, and one read returns the sum
    // and resets it to 0. Three signals make the counter 3, yet wake a single wait.
    const uint64_t one = 1;
    for (;;) {
        const ssize_t written = write(descriptor, &one, sizeof(one));
        if (written == static_cast<ssize_t>(sizeof(one))) {
            return 0;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // EAGAIN means the counter is at its limit: the event is signalled already.
        return written < 0 && errno == EAGAIN ? 0 : -1;
    }
}

// Tries to take the signal first, then alternates between poll and read. Poll only tells that a
// signal was there; the read that succeeds decides which waiter gets it.
EventWait WaitEventDescriptor(int descriptor, int64_t timeoutMs) {
    // A signal already there is taken without a poll (the descriptor does not block).
    uint64_t pending = 0;
    if (read(descriptor, &pending, sizeof(pending)) == static_cast<ssize_t>(sizeof(pending))) {
        return EventWait::Signalled;
    }
    if (errno != EAGAIN && errno != EINTR) {
        return EventWait::Failed;
    }
    struct timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    int64_t remaining = timeoutMs;
    for (;;) {
        struct pollfd entry {};
        entry.fd = descriptor;
        entry.events = POLLIN;
        // Poll takes an int, and -1 for no limit, so longer times are capped at INT_MAX.
        const int wait = remaining < 0 ? -1 : static_cast<int>(remaining > INT_MAX ? INT_MAX : remaining);
        const int ready = poll(&entry, 1, wait);
        if (ready < 0) {
            // A signal handler's interruption is handed to the caller here, unlike in the
            // semaphore waits, which go on by themselves.
            return errno == EINTR ? EventWait::Interrupted : EventWait::Failed;
        }
        if (ready > 0) {
            if ((entry.revents & (POLLERR | POLLNVAL)) != 0) {
                return EventWait::Failed;
            }
            uint64_t count = 0;
            if (read(descriptor, &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count))) {
                return EventWait::Signalled;
            }
            if (errno != EAGAIN && errno != EINTR) {
                return EventWait::Failed;
            }
            // Another waiter took the signal first: wait on for the rest of the time.
        }
        if (timeoutMs >= 0) {
            struct timespec now {};
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond part may be negative and still comes out right: from 10.9 s to 12.1 s
            // is 2 * 1000 - 800 = 1200 ms.
            const int64_t elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (ready == 0 || elapsed >= timeoutMs) {
                return EventWait::TimedOut;
            }
            // Reckoned from the full timeout and the first start time, so repeated lost races
            // cannot stretch the wait. With no limit this block is skipped and remaining stays
            // negative.
            remaining = timeoutMs - elapsed;
        }
    }
}

}  // namespace Zentrova::Platform

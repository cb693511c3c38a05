/*
 * Exercises threads, events, thread-local values, the watchdog, timers and the scratch arena on
 * real system threads. Most tests hand a context record to a thread entry, order the steps with
 * events and read the results after Join, so plain fields need no lock. Many of these records live
 * on the test's stack, so a test has to join its threads or hear from them before it returns.
 * Checks that something has not happened use short sleeps or timeouts, while waits for something
 * expected allow 5 seconds or more.
 */
#include "System/Thread/Thread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "System/Platform/Thread.h"
#include "System/Thread/Event.h"
#include "System/Thread/ThreadLocalStorage.h"
#include "System/Time/Time.h"

namespace Zentrova::Thread {
namespace {

// Compares addresses only and never reads through the wanted handle, so it can be asked about one
// that has already been freed. The visitor cannot stop the walk, so a match is kept with an or
// while the remaining handles go by.
bool IsLive(ThreadHandle* wanted) {
    struct Search {
        ThreadHandle* wanted;
        bool found;
    } search{wanted, false};
    ForEachThread([](ThreadHandle* handle, void* c) {
        auto* s = static_cast<Search*>(c);
        s->found = s->found || handle == s->wanted;
    }, &search);
    return search.found;
}

// Filled in by ProbeName on the probed thread. isMain starts as true, the opposite of what the
// tests expect, so a probe that was never written fails the check.
struct NameProbe {
    std::string osName;
    std::string fullName;
    int32_t task = 0;
    std::string moduleName;
    bool isMain = true;
    ThreadHandle* current = nullptr;
};

int32_t ProbeName(void* argument) {
    auto* probe = static_cast<NameProbe*>(argument);
    char name[32] = {};
    Platform::GetThreadName(Platform::CurrentThreadId(), name, sizeof(name));
    probe->osName = name;
    probe->task = static_cast<int32_t>(gettid());
    Platform::GetFullThreadName(probe->task, &probe->fullName);
    probe->moduleName = GetName(nullptr);
    probe->isMain = IsMainThread();
    probe->current = GetCurrent();
    return 42;
}

TEST(Threads, AreNamedInTheSystemAndJoined) {
    // Linux keeps 15 characters of a thread name plus the terminator. "Duvaz HTTP accept" has 17
    // and loses its last two, while "ResourceCleanup" has exactly 15 and fits whole.
    const struct {
        const char* given;
        const char* os;
    } cases[] = {
        {"Duvaz HTTP accept", "Duvaz HTTP acce"},
        {"ResourceCleanup", "ResourceCleanup"},
        {"short", "short"},
    };
    for (const auto& c : cases) {
        NameProbe probe;
        ThreadHandle* handle = nullptr;
        ASSERT_TRUE(Create(&ProbeName, &probe, &handle, c.given));
        ASSERT_NE(handle, nullptr);
        EXPECT_STREQ(GetName(handle), c.given);
        EXPECT_TRUE(Join(handle));
        EXPECT_EQ(handle->exitCode, 42);
        EXPECT_FALSE(IsRunning(handle));
        EXPECT_TRUE(Join(handle));  // finished: at once
        EXPECT_EQ(probe.osName, c.os);
        // The whole name stays readable while the thread lives, and goes with it.
        EXPECT_EQ(probe.fullName, c.given);
        std::string after;
        EXPECT_FALSE(Platform::GetFullThreadName(probe.task, &after)) << after;
        EXPECT_EQ(probe.moduleName, c.given);
        EXPECT_FALSE(probe.isMain);
        EXPECT_EQ(probe.current, handle);
        // The thread dropped its own reference when its entry returned, so of the 2 at creation
        // only the creator's is left.
        EXPECT_EQ(GetRefCount(handle), 1);
        Release(handle);
    }
    EXPECT_TRUE(IsMainThread());
    EXPECT_TRUE(Join(nullptr));
    EXPECT_TRUE(Release(nullptr));
}

TEST(Threads, ThreadNotStartedHereHasNoHandle) {
    NameProbe probe;
    // A start value other than null, so the null expected below can only have come from GetCurrent
    // on the probed thread.
    probe.current = reinterpret_cast<ThreadHandle*>(1);
    Platform::ThreadId thread = 0;
    // Goes straight to the platform layer instead of Create, so no handle is ever made for this
    // thread.
    ASSERT_TRUE(Platform::StartThread([](void* a) -> void* { ProbeName(a); return nullptr; }, &probe, 0, &thread));
    ASSERT_TRUE(Platform::JoinThread(thread));
    EXPECT_EQ(probe.current, nullptr);
    EXPECT_EQ(probe.moduleName, "");
    EXPECT_FALSE(probe.isMain);
}

struct Gate {
    Event go;
    Event ran;
    std::atomic<int> runs{0};
    Gate() {
        CreateEvent(&go);
        CreateEvent(&ran);
    }
    ~Gate() {
        DestroyEvent(&go);
        DestroyEvent(&ran);
    }
};

int32_t CountRun(void* argument) {
    auto* gate = static_cast<Gate*>(argument);
    // Counted before the signal, so a test woken by ran already reads the new number.
    ++gate->runs;
    SignalEvent(&gate->ran);
    return 0;
}

TEST(Threads, SuspendedThreadWaitsForResumeAndJoinBlocks) {
    Gate gate;
    ThreadHandle* handle = nullptr;
    ASSERT_TRUE(Create(&CountRun, &gate, &handle, "suspended", kCreateSuspended));
    // Only CountRun signals ran, so running into the timeout shows that the suspended thread has
    // not entered its entry.
    EXPECT_EQ(WaitEventTimeout(50, &gate.ran), nullptr);
    EXPECT_EQ(gate.runs, 0);

    struct Joiner {
        ThreadHandle* target;
        std::atomic<bool> joined{false};
    } joiner{handle};
    ThreadHandle* joinerHandle = nullptr;
    // This thread joins a target that has not been released yet. The sleep below gives a Join that
    // wrongly returns early the time to set joined.
    ASSERT_TRUE(Create([](void* a) -> int32_t {
        auto* j = static_cast<Joiner*>(a);
        Join(j->target);
        j->joined = true;
        return 0;
    }, &joiner, &joinerHandle, "joiner"));
    SleepMs(30);
    EXPECT_FALSE(joiner.joined);

    Resume(handle);
    EXPECT_TRUE(Join(handle));  // a second joiner of the same thread
    // joined is written after the inner Join returns, which may be later than the test's own Join,
    // so the joiner has to end before the flag is checked.
    Join(joinerHandle);
    EXPECT_TRUE(joiner.joined);
    EXPECT_EQ(gate.runs, 1);
    Release(joinerHandle);
    Release(handle);
}

int32_t WaitForGo(void* argument) {
    auto* gate = static_cast<Gate*>(argument);
    WaitEvent(&gate->go);
    // The creator has released its reference: the handle must still be ours.
    const bool named = std::strcmp(GetName(nullptr), "early release") == 0;
    // A wrong name adds 100 instead of 1, so the single check for 1 covers both the run and the
    // name.
    gate->runs += named ? 1 : 100;
    SignalEvent(&gate->ran);
    return 0;
}

TEST(Threads, EarlyReleaseKeepsTheHandleUntilTheThreadEnds) {
    Gate gate;
    ThreadHandle* handle = nullptr;
    ASSERT_TRUE(Create(&WaitForGo, &gate, &handle, "early release"));
    // The count goes from 2 to 1 and the waiting thread now holds the last reference. From here on
    // the test uses the pointer only as an address to look for.
    Release(handle);
    EXPECT_TRUE(IsLive(handle));
    SignalEvent(&gate.go);
    ASSERT_NE(WaitEventTimeout(5000, &gate.ran), nullptr);
    EXPECT_EQ(gate.runs, 1);
    // ran is signalled before the entry returns, so the handle can stay live a little longer. The
    // loop polls for its removal instead of expecting it at once.
    for (int i = 0; i < 5000 && IsLive(handle); ++i) {
        SleepMs(1);
    }
    EXPECT_FALSE(IsLive(handle));
}

TEST(Threads, StartDetachedRunsAndCleansUp) {
    Gate gate;
    ASSERT_TRUE(StartDetached(&CountRun, &gate, "detached"));
    // There is no handle to join, so the event is the only sign that the thread has run.
    ASSERT_NE(WaitEventTimeout(5000, &gate.ran), nullptr);
    EXPECT_EQ(gate.runs, 1);
}

TEST(Threads, CancelEndsASleepingThread) {
    ThreadHandle* handle = nullptr;
    ASSERT_TRUE(Create([](void*) -> int32_t {
        // The entry never returns by itself, so only the cancel can end this thread.
        for (;;) {
            SleepMs(5);
        }
    }, nullptr, &handle, "cancelled"));
    SleepMs(10);
    EXPECT_TRUE(Cancel(handle));
    EXPECT_FALSE(IsRunning(handle));
    // Cancel marks the handle finished while the thread may still be unwinding. The system join
    // has to come before the count is read, because the thread gives up its reference during that
    // unwinding.
    EXPECT_TRUE(SystemJoin(handle));
    EXPECT_EQ(GetRefCount(handle), 1);  // the thread's own reference went on unwinding
    Release(handle);
}

// A minimal executive: one thread that runs jobs with handles of their own through a PoolThread.
struct Executive {
    PoolThread record;
    std::atomic<bool> stop{false};
};

int32_t ExecutiveBody(void* argument) {
    auto* executive = static_cast<Executive*>(argument);
    SignalEvent(&executive->record.done);
    while (!executive->stop) {
        // Waiting in steps of 20 ms lets the loop notice stop without a wake signal. A wake that
        // finds no job is ignored.
        if (WaitEventTimeout(20, &executive->record.wake) != nullptr && executive->record.job != nullptr) {
            PoolThread::RunJob(&executive->record);
            SignalEvent(&executive->record.done);
        }
    }
    return 0;
}

struct JobProbe {
    Event release;
    ThreadHandle* current = nullptr;
    std::string name;
};

TEST(Threads, PoolJobsHaveHandlesOfTheirOwn) {
    Executive executive;
    CreateEvent(&executive.record.wake);
    CreateEvent(&executive.record.done);
    ThreadHandle* own = nullptr;
    ASSERT_TRUE(Create(&ExecutiveBody, &executive, &own, "executive"));
    executive.record.own = own;
    // The body signals done once before its loop, so this wait shows the worker is up before a job
    // is handed over.
    ASSERT_NE(WaitEventTimeout(5000, &executive.record.done), nullptr);  // idle

    JobProbe probe;
    CreateEvent(&probe.release);
    ThreadHandle* job = CreateHandle([](void* a) -> int32_t {
        auto* p = static_cast<JobProbe*>(a);
        p->current = GetCurrent();
        p->name = GetName(nullptr);
        WaitEvent(&p->release);
        return 7;
    }, &probe, "job");
    EXPECT_EQ(GetSystemId(job), 0u);
    job->state = 1;
    // This link gives the handle a pool job to wait for. With neither a thread nor a job behind
    // it, Join would answer false at once.
    job->poolThread = &executive.record;
    // The entry and argument are plain fields, so they are filled in before job is set, and the
    // worker is woken last. It looks at job only after a wake.
    executive.record.jobEntry = job->entry;
    executive.record.jobArgument = job->argument;
    executive.record.job = job;
    own->poolThread = &executive.record;
    SignalEvent(&executive.record.wake);

    // Two joiners of the running job both return once it ends.
    std::atomic<int> joined{0};
    struct Joiner {
        ThreadHandle* job;
        std::atomic<int>* joined;
    } joinerContext{job, &joined};
    auto joinBody = [](void* a) -> int32_t {
        auto* j = static_cast<Joiner*>(a);
        Join(j->job);
        ++*j->joined;
        return 0;
    };
    ThreadHandle* joiners[2] = {};
    Join(nullptr);
    job->refs++;  // the test's own reference, beside the record's
    for (ThreadHandle*& joiner : joiners) {
        ASSERT_TRUE(Create(joinBody, &joinerContext, &joiner, "job joiner"));
    }
    // The job is held in its wait on release, so neither joiner may come back during this time.
    SleepMs(30);
    EXPECT_EQ(joined, 0);
    SignalEvent(&probe.release);
    for (ThreadHandle* joiner : joiners) {
        Join(joiner);
        Release(joiner);
    }
    EXPECT_EQ(joined, 2);
    EXPECT_EQ(probe.current, job);
    EXPECT_EQ(probe.name, "job");
    EXPECT_EQ(job->exitCode, 7);
    EXPECT_TRUE(Join(job));  // ended: at once
    Release(job);

    executive.stop = true;
    Join(own);
    Release(own);
    DestroyEvent(&probe.release);
    DestroyEvent(&executive.record.wake);
    DestroyEvent(&executive.record.done);
}

// An executive thread that leaves its pool record as it stops, the way the task queue's does, and
// still has work to do after that.
struct LeavingExecutive {
    PoolThread record;
    Event go;
    Event left;
    std::atomic<bool> finished{false};
};

TEST(Threads, JoinWaitsForAThreadThatLeavesItsPoolRecord) {
    LeavingExecutive executive;
    CreateEvent(&executive.go);
    CreateEvent(&executive.left);
    ThreadHandle* own = nullptr;
    ASSERT_TRUE(Create([](void* a) -> int32_t {
        auto* e = static_cast<LeavingExecutive*>(a);
        WaitEvent(&e->go);
        // From here the record no longer names this handle, though the handle still points at the
        // record. Join must go on waiting for the system thread and not take the job for finished.
        e->record.own = nullptr;
        SignalEvent(&e->left);
        // Leaves a gap in which a Join that went by the record alone would return with finished
        // still false.
        SleepMs(50);
        e->finished = true;
        return 0;
    }, &executive, &own, "leaving executive"));
    // The thread is held at go, so it cannot clear own before it has been set here.
    executive.record.own = own;
    own->poolThread = &executive.record;
    SignalEvent(&executive.go);
    ASSERT_NE(WaitEventTimeout(5000, &executive.left), nullptr);
    EXPECT_TRUE(Join(own));
    EXPECT_TRUE(executive.finished);
    EXPECT_EQ(GetRefCount(own), 1);
    own->poolThread = nullptr;
    Release(own);
    DestroyEvent(&executive.go);
    DestroyEvent(&executive.left);
}

// A thread-local value whose destructor runs after the entry has returned, as the system ends the
// thread.
std::atomic<bool> g_lastDestructorDone{false};

TEST(Threads, SecondJoinerWaitsUntilTheSystemThreadHasEnded) {
    g_lastDestructorDone = false;
    Platform::TlsKey key = 0;
    ASSERT_TRUE(Platform::CreateTlsKey(&key, [](void*) {
        // Stretches the time between the return of the entry and the end of the system thread. A
        // Join that only watched for the entry to finish would return inside these 50 ms.
        SleepMs(50);
        g_lastDestructorDone = true;
    }));
    struct Target {
        Platform::TlsKey key;
        Event go;
    } target{key, {}};
    CreateEvent(&target.go);
    ThreadHandle* handle = nullptr;
    ASSERT_TRUE(Create([](void* a) -> int32_t {
        auto* t = static_cast<Target*>(a);
        // The system calls the key's destructor only for a thread whose slot is not null, so some
        // value has to be stored; which one does not matter.
        Platform::SetTlsValue(t->key, t);
        WaitEvent(&t->go);
        return 0;
    }, &target, &handle, "joined twice"));

    ThreadHandle* firstJoiner = nullptr;
    ASSERT_TRUE(Create([](void* a) -> int32_t { return Join(static_cast<ThreadHandle*>(a)) ? 0 : 1; }, handle,
                       &firstJoiner, "first joiner"));
    // Waits until the first joiner is inside the system join. Only then is the target let go, so
    // the Join below is certain to be the second one.
    for (int i = 0; i < 5000 && handle->joinState != kJoining; ++i) {
        SleepMs(1);
    }
    ASSERT_EQ(handle->joinState, kJoining);
    SignalEvent(&target.go);
    EXPECT_TRUE(Join(handle));
    EXPECT_TRUE(g_lastDestructorDone);
    EXPECT_TRUE(Join(firstJoiner));
    EXPECT_EQ(firstJoiner->exitCode, 0);
    EXPECT_EQ(handle->joinState, kJoined);
    Release(firstJoiner);
    Release(handle);
    Platform::DeleteTlsKey(key);
    DestroyEvent(&target.go);
}

TEST(Threads, HandleWithoutThreadOrJobHasNothingToJoin) {
    ThreadHandle* handle = CreateHandle([](void*) -> int32_t { return 0; }, nullptr, "no thread");
    EXPECT_FALSE(Join(handle));
    // With the state set to finished by hand, the same handle that had nothing to wait for now
    // counts as done.
    handle->state = -1;
    EXPECT_TRUE(Join(handle));
    // No thread ever held the second reference, so a single Release would leave the count at 1 and
    // the handle alive.
    DestroyHandle(handle);
}

TEST(Events, AutoResetWithTimeouts) {
    Event event;
    ASSERT_TRUE(CreateEvent(&event));
    Event other;
    ASSERT_TRUE(CreateEvent(&other));
    EXPECT_NE(event.ident, other.ident);

    EXPECT_EQ(WaitEventTimeout(0, &event), nullptr);
    const uint64_t start = Time::MonotonicMs();
    EXPECT_EQ(WaitEventTimeout(40, &event), nullptr);
    EXPECT_GE(Time::MonotonicMs() - start, 40u);

    EXPECT_EQ(SignalEvent(&event), 0);
    EXPECT_EQ(SignalEvent(&event), 0);
    EXPECT_EQ(WaitEventTimeout(0, &event), &event);   // both signals count as one
    EXPECT_EQ(WaitEventTimeout(0, &event), nullptr);
    EXPECT_EQ(WaitEventTimeout(0, &other), nullptr);  // events are separate

    ThreadHandle* signaller = nullptr;
    ASSERT_TRUE(Create([](void* e) -> int32_t {
        SleepMs(20);
        return SignalEvent(static_cast<Event*>(e));
    }, &event, &signaller, "signaller"));
    // Works whichever comes first: the wait is woken by the signal, or finds it already pending.
    EXPECT_EQ(WaitEventTimeout(10000, &event), &event);
    Join(signaller);
    Release(signaller);

    // Signalled before anyone waits: the event keeps the signal until a wait takes it.
    SignalEvent(&event);
    EXPECT_TRUE(WaitEvent(&event));

    DestroyEvent(&event);
    DestroyEvent(&event);  // a second destroy is harmless
    EXPECT_EQ(SignalEvent(&event), -1);
    EXPECT_EQ(WaitEventTimeout(0, &event), nullptr);
    DestroyEvent(&other);
}

TEST(Events, OneSignalReleasesOneOfManyWaiters) {
    Event event;
    CreateEvent(&event);
    struct Context {
        Event* event;
        std::atomic<int> woke{0};
    } context{&event};
    std::vector<ThreadHandle*> waiters(4);
    for (ThreadHandle*& waiter : waiters) {
        ASSERT_TRUE(Create([](void* a) -> int32_t {
            auto* c = static_cast<Context*>(a);
            // The timeout lets the three waiters that get no signal return by themselves, so the
            // joins below end.
            if (WaitEventTimeout(300, c->event) != nullptr) {
                ++c->woke;
            }
            return 0;
        }, &context, &waiter, "waiter"));
    }
    // Gives the waiters time to block first. One that arrives later changes nothing, as the single
    // signal still goes to one waiter.
    SleepMs(20);
    SignalEvent(&event);
    for (ThreadHandle* waiter : waiters) {
        Join(waiter);
        Release(waiter);
    }
    EXPECT_EQ(context.woke, 1);
    DestroyEvent(&event);
}

struct TlsCounts {
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
};
TlsCounts g_tls;
ThreadLocalStorage::Key g_testKey;

void* MakeValue(void* argument) {
    ++g_tls.created;
    // Copies the number, because the argument points at a local of UseValue while the value lives
    // until the thread ends.
    return new int(*static_cast<int*>(argument));
}

void DestroyValue(void* value) {
    ++g_tls.destroyed;
    delete static_cast<int*>(value);
}

// The seed travels in the pointer itself, so no storage has to outlive the call. The exit code
// tells the failures apart: -1 for a missing or foreign value, -2 when the second call answers a
// different one.
int32_t UseValue(void* argument) {
    int seed = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    auto* value = static_cast<int*>(ThreadLocalStorage::GetValue(&g_testKey, &MakeValue, &seed, &DestroyValue));
    if (value == nullptr || *value != seed) {
        return -1;
    }
    // The second call finds the same value without creating another.
    return ThreadLocalStorage::GetValue(&g_testKey, &MakeValue, &seed, &DestroyValue) == value ? 0 : -2;
}

TEST(ThreadLocalValues, EachThreadGetsItsOwnAndTheSystemDestroysThem) {
    g_tls.created = 0;
    g_tls.destroyed = 0;
    std::vector<ThreadHandle*> handles(6);
    for (size_t i = 0; i < handles.size(); ++i) {
        // Created suspended and resumed together, so the six threads meet at the first use of the
        // key. The seeds run from 10 to 15, which makes a value taken from another thread show up
        // as a mismatch.
        ASSERT_TRUE(Create(&UseValue, reinterpret_cast<void*>(static_cast<intptr_t>(i + 10)), &handles[i],
                           "tls", kCreateSuspended));
    }
    for (ThreadHandle* handle : handles) {
        Resume(handle);
    }
    for (ThreadHandle* handle : handles) {
        Join(handle);
        EXPECT_EQ(handle->exitCode, 0);
        Release(handle);
    }
    EXPECT_TRUE(ThreadLocalStorage::IsCreated(&g_testKey));
    EXPECT_EQ(g_tls.created, 6);
    // Join returns after the system thread has ended, its thread-local destructors included, so
    // all six values are already gone.
    EXPECT_EQ(g_tls.destroyed, 6);

    // On this thread: a value, cleared through the destroy callback.
    EXPECT_EQ(ThreadLocalStorage::GetRawValue(&g_testKey), nullptr);
    EXPECT_EQ(UseValue(reinterpret_cast<void*>(intptr_t{3})), 0);
    EXPECT_EQ(*static_cast<int*>(ThreadLocalStorage::GetRawValue(&g_testKey)), 3);
    EXPECT_TRUE(ThreadLocalStorage::ClearValue(&g_testKey));
    // Six values went with their threads and this thread's own makes seven.
    EXPECT_EQ(g_tls.destroyed, 7);
    EXPECT_EQ(ThreadLocalStorage::GetRawValue(&g_testKey), nullptr);
    EXPECT_TRUE(ThreadLocalStorage::ClearValue(&g_testKey));  // nothing to clear
    EXPECT_EQ(g_tls.destroyed, 7);

    // RunDestructors destroys this thread's values once: the value does not stay behind.
    EXPECT_EQ(UseValue(reinterpret_cast<void*>(intptr_t{4})), 0);
    ThreadLocalStorage::RunDestructors();
    EXPECT_EQ(g_tls.destroyed, 8);
    EXPECT_EQ(ThreadLocalStorage::GetRawValue(&g_testKey), nullptr);

    ThreadLocalStorage::DeleteKey(&g_testKey);
    EXPECT_FALSE(ThreadLocalStorage::IsCreated(&g_testKey));
}

TEST(ThreadLocalValues, PlainSetAndGetWithoutCreateCallback) {
    static ThreadLocalStorage::Key key;
    // Without a create callback the first call only creates the key and answers null.
    EXPECT_EQ(ThreadLocalStorage::GetValue(&key, nullptr, nullptr, nullptr), nullptr);
    int local = 5;
    EXPECT_TRUE(ThreadLocalStorage::SetValue(&key, &local));
    EXPECT_EQ(ThreadLocalStorage::GetValue(&key, nullptr, nullptr, nullptr), &local);
    ThreadHandle* handle = nullptr;
    ASSERT_TRUE(Create([](void* k) -> int32_t {
        // The exit code is 1 when this thread sees no value, although the test's thread has set
        // one under the same key.
        return ThreadLocalStorage::GetRawValue(static_cast<ThreadLocalStorage::Key*>(k)) == nullptr ? 1 : 0;
    }, &key, &handle, "tls other"));
    Join(handle);
    EXPECT_EQ(handle->exitCode, 1);
    Release(handle);
    // The key has no destroy callback and the value is the address of a local, so the slot is
    // emptied by hand.
    ThreadLocalStorage::SetValue(&key, nullptr);
    ThreadLocalStorage::DeleteKey(&key);
}

struct HangProbe {
    std::atomic<ThreadHandle*> reported{nullptr};
    Event seen;
};
// HangCallback has no context argument, so the callback finds the probe of the running test here;
// null while none runs.
HangProbe* g_hang = nullptr;

TEST(Watchdog, ReportsAThreadThatMissesItsHeartbeat) {
    HangProbe probe;
    CreateEvent(&probe.seen);
    g_hang = &probe;
    SetHangCallback([](ThreadHandle* handle, const int64_t* now) {
        // Works out the miss again from the handle's own fields, so a call that came too early
        // would not be recorded.
        if (g_hang != nullptr && *now - handle->lastHeartbeat >= handle->hangTimeout) {
            g_hang->reported = handle;
            SignalEvent(&g_hang->seen);
        }
    });
    Gate gate;
    ThreadHandle* handle = nullptr;
    ASSERT_TRUE(Create([](void* a) -> int32_t {
        WaitEvent(&static_cast<Gate*>(a)->go);
        return 0;
    }, &gate, &handle, "stuck"));
    // 50 ms in nanoseconds. The watchdog looks every 250 ms, so the report arrives on a pass well
    // after the limit, and the wait below allows for that.
    SetHangTimeout(handle, 50 * 1000000LL);
    ASSERT_NE(WaitEventTimeout(5000, &probe.seen), nullptr);
    EXPECT_EQ(probe.reported, handle);
    SetHangTimeout(handle, 0);
    SetHangCallback(nullptr);
    g_hang = nullptr;
    SignalEvent(&gate.go);
    Join(handle);
    Release(handle);
    DestroyEvent(&probe.seen);
}

TEST(Timers, CallbackRunsAndSetsItsNextDueTime) {
    // The timer stays registered after the test ends, so whatever its callback touches has to
    // outlive the test's stack.
    static Event fired;
    static std::atomic<int> calls;
    calls = 0;
    if (fired.ident == 0) {
        CreateEvent(&fired);
    }
    ASSERT_TRUE(AddTimer([](void*) -> int64_t {
        if (++calls == 2) {
            SignalEvent(&fired);
        }
        // The first call makes calls 1 and asks for another run 1 ms later; the second makes it 2
        // and puts the next an hour away. The count must therefore still be 2 after the 150 ms
        // sleep.
        return Time::NowNs() + (calls < 2 ? 1000000 : 3600LL * 1000000000);  // then an hour later
    }, nullptr));
    ASSERT_NE(WaitEventTimeout(5000, &fired), nullptr);
    SleepMs(150);
    EXPECT_EQ(calls, 2);
}

TEST(Scratch, ArenaBlocksAreRoundedAndHeapBlocksFreed) {
    auto* first = static_cast<unsigned char*>(ScratchAlloc(1, 1));
    auto* second = static_cast<unsigned char*>(ScratchAlloc(3, 1));
    auto* third = static_cast<unsigned char*>(ScratchAlloc(2, 2));
    // Sizes 1 and 3 are each rounded up to 4 bytes, so blocks taken one after the other on this
    // thread start 4 bytes apart.
    EXPECT_EQ(second - first, 4);
    EXPECT_EQ(third - second, 4);
    void* big = ScratchAlloc(400000, 1);  // larger than the arena: from the heap
    ASSERT_NE(big, nullptr);
    std::memset(big, 1, 400000);
    ScratchFree(big);
    ScratchFree(first);  // arena block: nothing
    ScratchFree(nullptr);
    // The product of count and size does not fit size_t, so the answer has to be null and not a
    // block of the wrapped size.
    EXPECT_EQ(ScratchAlloc(SIZE_MAX / 2, 4), nullptr);

    char text[] = "abcdef";
    // The ranges overlap by three bytes. A plain forward copy would read bytes it had just written
    // and give "aaaaaf".
    ScratchCopy(text + 1, text, 4);
    EXPECT_STREQ(text, "aabcdf");
}

TEST(Misc, SleepMsSleepsAtLeastTheTime) {
    EXPECT_TRUE(SleepMs(0));
    const uint64_t start = Time::MonotonicMs();
    EXPECT_TRUE(SleepMs(15));
    // Only the lower bound is checked, since a busy machine may wake the thread later.
    EXPECT_GE(Time::MonotonicMs() - start, 15u);
}

}  // namespace
}  // namespace Zentrova::Thread

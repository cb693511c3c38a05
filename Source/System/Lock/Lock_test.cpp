#include "System/Lock/Lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "System/Thread/Event.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

namespace Zentrova::Lock {
namespace {

using Thread::ThreadHandle;

// Runs fn on a thread of the thread module and waits for it.
template <class Fn>
void RunOnThread(Fn fn) {
    ThreadHandle* handle = nullptr;
    ASSERT_TRUE(Thread::Create([](void* argument) { return (*static_cast<Fn*>(argument))(), 0; }, &fn, &handle,
                               "lock test"));
    EXPECT_TRUE(Thread::Join(handle));
    Thread::Release(handle);
}

class Tracked : public RefCounted {
public:
    explicit Tracked(int* deletions) : deletions_(deletions) {}
    ~Tracked() override { ++*deletions_; }
    RefPtr<Tracked> next;

private:
    int* deletions_;
};

class VirtualBase : public virtual RefCounted {};
class Diamond : public VirtualBase, public virtual RefCounted {
public:
    explicit Diamond(int* deletions) : deletions_(deletions) {}
    ~Diamond() override { ++*deletions_; }

private:
    int* deletions_;
};

TEST(RefCounting, LastReleaseDeletesOnce) {
    int deletions = 0;
    auto* object = new Tracked(&deletions);
    EXPECT_EQ(object->RefCount(), 0);
    {
        RefPtr<Tracked> first(object);
        RefPtr<Tracked> copy = first;
        EXPECT_EQ(object->RefCount(), 2);
        RefPtr<Tracked> moved = std::move(copy);
        EXPECT_EQ(object->RefCount(), 2);
        first = object;  // same object: no change
        EXPECT_EQ(object->RefCount(), 2);
        first.Reset();
        EXPECT_EQ(deletions, 0);
    }
    EXPECT_EQ(deletions, 1);
}

TEST(RefCounting, AssignmentTakesTheNewReferenceBeforeDroppingTheOld) {
    int deletions = 0;
    RefPtr<Tracked> head(new Tracked(&deletions));
    head->next = new Tracked(&deletions);
    // The second node lives only through the first; assigning it over its owner must keep it.
    head = head->next;
    EXPECT_EQ(deletions, 1);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->RefCount(), 1);
    head = nullptr;
    EXPECT_EQ(deletions, 2);
}

TEST(RefCounting, WorksThroughAVirtualBase) {
    int deletions = 0;
    {
        RefPtr<Diamond> object(new Diamond(&deletions));
        RefPtr<VirtualBase> base(object);
        EXPECT_EQ(object->RefCount(), 2);
    }
    EXPECT_EQ(deletions, 1);
}

TEST(RefCounting, ConcurrentCopiesKeepTheCount) {
    int deletions = 0;
    RefPtr<Tracked> shared(new Tracked(&deletions));
    std::vector<ThreadHandle*> handles;
    auto body = [](void* argument) -> int32_t {
        auto* pointer = static_cast<RefPtr<Tracked>*>(argument);
        for (int i = 0; i < 2000; ++i) {
            RefPtr<Tracked> copy = *pointer;
        }
        return 0;
    };
    for (int i = 0; i < 4; ++i) {
        ThreadHandle* handle = nullptr;
        ASSERT_TRUE(Thread::Create(body, &shared, &handle, "refs"));
        handles.push_back(handle);
    }
    for (ThreadHandle* handle : handles) {
        Thread::Join(handle);
        Thread::Release(handle);
    }
    EXPECT_EQ(shared->RefCount(), 1);
    shared = nullptr;
    EXPECT_EQ(deletions, 1);
}

TEST(RecursiveMutex, SameThreadRelocksOtherThreadIsRefused) {
    Mutex mutex;
    InitMutex(&mutex);
    LockMutex(&mutex);
    EXPECT_EQ(TryLock(&mutex), &mutex);
    EXPECT_EQ(TryLockMutex(0, &mutex), &mutex);
    RunOnThread([&] {
        EXPECT_EQ(TryLock(&mutex), nullptr);
        EXPECT_EQ(TryLockMutex(0, &mutex), nullptr);
    });
    UnlockMutex(&mutex);
    UnlockMutex(&mutex);
    RunOnThread([&] { EXPECT_EQ(TryLock(&mutex), nullptr); });  // still held once
    UnlockMutex(&mutex);
    RunOnThread([&] {
        EXPECT_EQ(TryLock(&mutex), &mutex);
        UnlockMutex(&mutex);
    });
    DestroyMutex(&mutex);
}

TEST(RecursiveMutex, TimedTryLockWaitsThenGivesUpOrSucceeds) {
    Mutex mutex;
    InitMutex(&mutex);
    LockMutex(&mutex);
    RunOnThread([&] {
        const uint64_t start = Time::MonotonicMs();
        EXPECT_EQ(TryLockMutex(30, &mutex), nullptr);
        EXPECT_GE(Time::MonotonicMs() - start, 30u);
    });

    Thread::Event held;
    Thread::CreateEvent(&held);
    std::atomic<bool> got{false};
    ThreadHandle* waiter = nullptr;
    struct Context {
        Mutex* mutex;
        Thread::Event* held;
        std::atomic<bool>* got;
    } context{&mutex, &held, &got};
    ASSERT_TRUE(Thread::Create(
        [](void* argument) -> int32_t {
            auto* c = static_cast<Context*>(argument);
            Thread::SignalEvent(c->held);
            if (TryLockMutex(10000, c->mutex) != nullptr) {
                *c->got = true;
                UnlockMutex(c->mutex);
            }
            return 0;
        },
        &context, &waiter, "waiter"));
    Thread::WaitEvent(&held);
    UnlockMutex(&mutex);
    Thread::Join(waiter);
    Thread::Release(waiter);
    EXPECT_TRUE(got);
    Thread::DestroyEvent(&held);
    DestroyMutex(&mutex);
}

TEST(RecursiveMutex, ScopedLockReleasesOnceAndReacquires) {
    Mutex mutex;
    InitMutex(&mutex);
    {
        ScopedLock lock(&mutex);
        EXPECT_TRUE(lock.Owned());
        lock.Release();
        lock.Release();  // not owned: no second unlock
        EXPECT_FALSE(lock.Owned());
        RunOnThread([&] {
            EXPECT_EQ(TryLock(&mutex), &mutex);
            UnlockMutex(&mutex);
        });
        lock.Acquire();
        lock.Acquire();  // owned: no second lock
    }
    RunOnThread([&] {
        EXPECT_EQ(TryLock(&mutex), &mutex);
        UnlockMutex(&mutex);
    });
    ScopedLock none(nullptr);
    EXPECT_TRUE(none.Owned());
    DestroyMutex(&mutex);
}

struct OnceState {
    OnceFlag flag;
    std::atomic<int> runs{0};
    std::atomic<int> finished{0};
    std::atomic<int> sawUnfinished{0};
};

TEST(CallOnce, RunsOnceAndLaterCallersWaitForIt) {
    OnceState state;
    auto body = [](void* argument) -> int32_t {
        auto* s = static_cast<OnceState*>(argument);
        CallOnce(
            &s->flag,
            [](void* a) {
                auto* inner = static_cast<OnceState*>(a);
                ++inner->runs;
                Thread::SleepMs(30);
                inner->finished = 1;
            },
            s);
        if (s->finished == 0) {
            ++s->sawUnfinished;
        }
        return 0;
    };
    std::vector<ThreadHandle*> handles(8);
    for (ThreadHandle*& handle : handles) {
        ASSERT_TRUE(Thread::Create(body, &state, &handle, "once", Thread::kCreateSuspended));
    }
    for (ThreadHandle* handle : handles) {
        Thread::Resume(handle);
    }
    for (ThreadHandle* handle : handles) {
        Thread::Join(handle);
        Thread::Release(handle);
    }
    EXPECT_EQ(state.runs, 1);
    EXPECT_EQ(state.sawUnfinished, 0);
    body(&state);
    EXPECT_EQ(state.runs, 1);
}

TEST(Semaphore, CountsSignalsAndTimesOut) {
    Semaphore semaphore;
    ASSERT_TRUE(CreateSemaphore(&semaphore));
    EXPECT_NE(semaphore.ident, 0u);
    EXPECT_EQ(WaitSemaphoreTimeout(0, &semaphore), nullptr);
    const uint64_t start = Time::MonotonicMs();
    EXPECT_EQ(WaitSemaphoreTimeout(20, &semaphore), nullptr);
    EXPECT_GE(Time::MonotonicMs() - start, 20u);
    SignalSemaphore(&semaphore);
    SignalSemaphore(&semaphore);
    EXPECT_EQ(WaitSemaphoreTimeout(0, &semaphore), &semaphore);
    EXPECT_TRUE(WaitSemaphore(&semaphore));
    EXPECT_EQ(WaitSemaphoreTimeout(0, &semaphore), nullptr);
    RunOnThread([&] { SignalSemaphore(&semaphore); });
    EXPECT_EQ(WaitSemaphoreTimeout(5000, &semaphore), &semaphore);
    DestroySemaphore(&semaphore);
}

}  // namespace
}  // namespace Zentrova::Lock

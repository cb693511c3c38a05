/*
 * Implements reference counts, recursive mutexes, one-time initialisation and semaphores as thin
 * layers over the Platform calls and the compiler's atomic built-ins. Every mutex is set up from
 * one shared attribute, which the first InitMutex creates through CallOnce. Waits with no Platform
 * call behind them, in TryLockMutex and CallOnce, poll with 1 ms sleeps.
 */
#include "System/Lock/Lock.h"

#include "System/Time/Time.h"

namespace Zentrova::Lock {

namespace {

OnceFlag g_attributeOnce;
Platform::MutexAttributeStorage g_attribute;
int32_t g_semaphoreIdent = 0;

// The unused parameter gives it the signature CallOnce expects.
void InitAttribute(void*) {
    Platform::InitRecursiveMutexAttribute(&g_attribute);
}

}  // namespace

int32_t AtomicIncrement(int32_t* counter) {
    return __atomic_add_fetch(counter, 1, __ATOMIC_ACQ_REL);
}

int32_t AtomicDecrement(int32_t* counter) {
    return __atomic_sub_fetch(counter, 1, __ATOMIC_ACQ_REL);
}

void RefCounted::AddRef() const {
    AtomicIncrement(&count_);
}

bool RefCounted::Release() const {
    // The decision rests on the value this decrement returned, not on a second read: when two
    // threads drop the last two references, exactly one sees 0 and deletes.
    if (AtomicDecrement(&count_) == 0) {
        delete this;
        return true;
    }
    return false;
}

// A snapshot: other threads may change the count before the caller uses it.
int32_t RefCounted::RefCount() const {
    return __atomic_load_n(&count_, __ATOMIC_ACQUIRE);
}

void InitMutex(Mutex* mutex) {
    CallOnce(&g_attributeOnce, &InitAttribute, nullptr);
    Platform::InitMutex(&mutex->storage, &g_attribute);
}

void DestroyMutex(Mutex* mutex) {
    Platform::DestroyMutex(&mutex->storage);
}

void LockMutex(Mutex* mutex) {
    Platform::LockMutex(&mutex->storage);
}

void UnlockMutex(Mutex* mutex) {
    Platform::UnlockMutex(&mutex->storage);
}

Mutex* TryLock(Mutex* mutex) {
    return Platform::TryLockMutex(&mutex->storage) ? mutex : nullptr;
}

Mutex* TryLockMutex(uint32_t timeoutMs, Mutex* mutex) {
    if (timeoutMs == 0) {
        return TryLock(mutex);
    }
    const uint64_t start = Time::MonotonicMs();
    for (;;) {
        if (Platform::TryLockMutex(&mutex->storage)) {
            return mutex;
        }
        // Checked after an attempt, so even a late start gets one try. With a timeout of 5, a
        // failure at 4 ms still sleeps and tries again before null is returned.
        if (Time::MonotonicMs() - start >= timeoutMs) {
            return nullptr;
        }
        Platform::SleepMicroseconds(1000);
    }
}

void ScopedLock::Acquire() {
    if (!Owned()) {
        if (mutex_ != nullptr) {
            LockMutex(mutex_);
        }
        // A guard with a null mutex is marked owned too, though nothing was locked.
        owned_ |= 1;
    }
}

void ScopedLock::Release() {
    if (Owned() && mutex_ != nullptr) {
        UnlockMutex(mutex_);
    }
    // Clearing the bit makes a second Release, such as the destructor's after an explicit one, do
    // nothing.
    owned_ &= static_cast<uint8_t>(~1u);
}

void CallOnce(OnceFlag* flag, void (*initialiser)(void*), void* argument) {
    if ((__atomic_load_n(&flag->done, __ATOMIC_ACQUIRE) & 1) != 0) {
        return;
    }
    // The old value picks the runner: the first caller gets 0, later ones 1 or more and wait. An
    // initialiser must not call CallOnce on its own flag, as it would wait for itself.
    if (__atomic_fetch_add(&flag->entries, 1, __ATOMIC_ACQ_REL) != 0) {
        while ((__atomic_load_n(&flag->done, __ATOMIC_ACQUIRE) & 1) == 0) {
            Platform::SleepMicroseconds(1000);
        }
        return;
    }
    initialiser(argument);
    // The release store pairs with the acquire loads above, so whoever sees the bit also sees what
    // the initialiser wrote.
    __atomic_or_fetch(&flag->done, 1, __ATOMIC_RELEASE);
}

bool CreateSemaphore(Semaphore* semaphore) {
    semaphore->ident = static_cast<uint32_t>(AtomicIncrement(&g_semaphoreIdent));
    return Platform::InitSemaphore(&semaphore->storage, 0);
}

void DestroySemaphore(Semaphore* semaphore) {
    Platform::DestroySemaphore(&semaphore->storage);
}

bool SignalSemaphore(Semaphore* semaphore) {
    return Platform::PostSemaphore(&semaphore->storage);
}

bool WaitSemaphore(Semaphore* semaphore) {
    return Platform::WaitSemaphore(&semaphore->storage);
}

Semaphore* WaitSemaphoreTimeout(uint32_t timeoutMs, Semaphore* semaphore) {
    // Split into seconds and nanoseconds: 2500 ms becomes 2 and 500000000.
    const bool taken = Platform::WaitSemaphoreFor(&semaphore->storage, timeoutMs / 1000,
                                                  int64_t{timeoutMs % 1000} * 1000000);
    return taken ? semaphore : nullptr;
}

}  // namespace Zentrova::Lock

// The locking floor of the system: reference-counted objects and their counted pointer, atomic
// counters, recursive mutexes with a scoped guard, one-time initialisation and counting semaphores.
// The records are plain and owned by their callers, usually embedded in a larger object.
#pragma once

#include <cstdint>

#include "System/Platform/Thread.h"

namespace Zentrova::Lock {

// Add or subtract 1 atomically; the new value.
int32_t AtomicIncrement(int32_t* counter);
int32_t AtomicDecrement(int32_t* counter);

// The base of every shared object: a reference count that the first counted pointer raises from 0,
// and deletion through the virtual destructor when the last reference goes. Copies start at 0.
class RefCounted {
public:
    RefCounted() = default;
    RefCounted(const RefCounted&) {}
    RefCounted& operator=(const RefCounted&) { return *this; }
    virtual ~RefCounted() = default;

    void AddRef() const;
    // Drops one reference and deletes the object at 0; true when it was deleted.
    bool Release() const;
    int32_t RefCount() const;

private:
    mutable int32_t count_ = 0;
};

// A counted pointer: holds one reference to a RefCounted object (null allowed).
template <class T>
class RefPtr {
public:
    RefPtr() = default;
    RefPtr(T* object) : object_(object) {  // NOLINT: taking a pointer is the point
        if (object_ != nullptr) {
            object_->AddRef();
        }
    }
    RefPtr(const RefPtr& other) : RefPtr(other.object_) {}
    RefPtr(RefPtr&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    template <class U>
    RefPtr(const RefPtr<U>& other) : RefPtr(other.Get()) {}
    ~RefPtr() { Reset(); }

    // The new reference is taken before the old one is dropped, so assigning an object that only
    // the old one keeps alive is safe.
    RefPtr& operator=(T* object) {
        if (object != object_) {
            if (object != nullptr) {
                object->AddRef();
            }
            T* old = object_;
            object_ = object;
            if (old != nullptr) {
                old->Release();
            }
        }
        return *this;
    }
    RefPtr& operator=(const RefPtr& other) { return *this = other.object_; }
    RefPtr& operator=(RefPtr&& other) noexcept {
        if (this != &other) {
            T* old = object_;
            object_ = other.object_;
            other.object_ = nullptr;
            if (old != nullptr) {
                old->Release();
            }
        }
        return *this;
    }

    void Reset() { *this = static_cast<T*>(nullptr); }
    T* Get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

// A recursive system mutex. There is no other kind in the system.
struct Mutex {
    Platform::MutexStorage storage;
};

// Initialises a mutex with the shared recursive attribute (created on first use).
void InitMutex(Mutex* mutex);
void DestroyMutex(Mutex* mutex);
void LockMutex(Mutex* mutex);
void UnlockMutex(Mutex* mutex);
// One attempt: the mutex, or null when another thread holds it.
Mutex* TryLock(Mutex* mutex);
// timeoutMs 0: one attempt. Otherwise attempts with 1 ms sleeps between them until the lock is
// taken (the mutex) or timeoutMs have passed since the first attempt (null).
Mutex* TryLockMutex(uint32_t timeoutMs, Mutex* mutex);

// A guard: locks on construction (unless told not to) and unlocks on destruction when it owns the lock.
class ScopedLock {
public:
    explicit ScopedLock(Mutex* mutex, bool acquire = true) : mutex_(mutex) {
        if (acquire) {
            Acquire();
        }
    }
    ~ScopedLock() { Release(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    // Locks when not owned, then marks owned.
    void Acquire();
    // Unlocks when owned (and the mutex is not null), then marks not owned.
    void Release();
    bool Owned() const { return (owned_ & 1) != 0; }

private:
    Mutex* mutex_;
    uint8_t owned_ = 0;
};

// The state of one CallOnce; zero (static storage) before the first call.
struct OnceFlag {
    uint8_t done = 0;      // bit 0: the initialiser has returned
    int32_t entries = 0;   // callers that entered, never reset
};

// Runs initialiser(argument) once per flag. Later callers, also those that arrive while it runs,
// return only after it has returned (they look again every 1 ms).
void CallOnce(OnceFlag* flag, void (*initialiser)(void*), void* argument);

// A counting semaphore, initial value 0.
struct Semaphore {
    Platform::SemaphoreStorage storage;
    uint32_t ident = 0;  // process-unique, from 1
};

bool CreateSemaphore(Semaphore* semaphore);
void DestroySemaphore(Semaphore* semaphore);
bool SignalSemaphore(Semaphore* semaphore);
bool WaitSemaphore(Semaphore* semaphore);
// The semaphore when it was taken within timeoutMs, null otherwise.
Semaphore* WaitSemaphoreTimeout(uint32_t timeoutMs, Semaphore* semaphore);

}  // namespace Zentrova::Lock

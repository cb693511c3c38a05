/*
 * Gives each thread its own value per key on top of the platform's thread-local slots. GetValue
 * and SetValue create the system key on first use under the registry mutex; later calls see bit 0
 * of created and skip the lock. CreateKey also enters the key in a fixed table, which
 * RunDestructors walks to destroy the calling thread's values.
 */
#include "System/Thread/ThreadLocalStorage.h"

#include "System/Lock/Lock.h"
#include "System/Module/Module.h"

namespace Zentrova::ThreadLocalStorage {

namespace {

Lock::OnceFlag g_mutexOnce;
Lock::Mutex g_mutex;
Key* g_registry[kMaxRegisteredKeys] = {};
int g_registered = 0;

void InitRegistryMutex(void*) {
    Lock::InitMutex(&g_mutex);
}

// Keys can be used from any static initialiser, so the mutex is set up on first use.
Lock::Mutex* RegistryMutex() {
    Lock::CallOnce(&g_mutexOnce, &InitRegistryMutex, nullptr);
    return &g_mutex;
}

bool Created(const Key* key) {
    return (key->created.load(std::memory_order_acquire) & 1) != 0;
}

// Checks once without the lock and again under it, so two threads racing on a new key create one
// system key. CreateKey takes the same mutex again through RegisterKey, so its owner must be able
// to relock it. The destroy callback counts only in the call that creates the key.
bool EnsureKey(Key* key, Destroy destroy) {
    if (Created(key)) {
        return true;
    }
    Lock::ScopedLock lock(RegistryMutex());
    return Created(key) || CreateKey(key, destroy);
}

void Unregister(Key* key) {
    Lock::ScopedLock lock(RegistryMutex());
    for (int i = 0; i < g_registered; ++i) {
        if (g_registry[i] == key) {
            // The last entry fills the gap, so order is not kept: removing index 0 of 3 moves
            // index 2 there and leaves 2 entries.
            g_registry[i] = g_registry[--g_registered];
            g_registry[g_registered] = nullptr;
            return;
        }
    }
}

struct TlsModuleUse {
    static constexpr const char* kName = "Zentrova::ThreadLocalStorage";
    TlsModuleUse() {
        Using::AddUse(kName);
        Using::AddDependency(kName, "Zentrova::Thread");
        Using::AddDependency(kName, "Zentrova::Memory");
    }
    ~TlsModuleUse() { Using::RemoveUse(kName); }
};

TlsModuleUse g_moduleUse;

}  // namespace

void* GetValue(Key* key, Create create, void* createArgument, Destroy destroy) {
    if (!EnsureKey(key, destroy)) {
        return nullptr;
    }
    void* value = Platform::GetTlsValue(key->key);
    // No lock is needed, as the slot belongs to the calling thread. A null from create is not
    // stored, so the next call tries again.
    if (value == nullptr && create != nullptr) {
        value = create(createArgument);
        if (value != nullptr && !Platform::SetTlsValue(key->key, value)) {
            // Not stored, so the system would never destroy it.
            if (key->destroy != nullptr) {
                key->destroy(value);
            }
            return nullptr;
        }
    }
    return value;
}

bool SetValue(Key* key, void* value) {
    // A value already in the slot is replaced without a call to the destroy callback.
    return EnsureKey(key, nullptr) && Platform::SetTlsValue(key->key, value);
}

void* GetRawValue(Key* key) {
    return Created(key) ? Platform::GetTlsValue(key->key) : nullptr;
}

bool IsCreated(const Key* key) {
    return Created(key);
}

bool CreateKey(Key* key, Destroy destroy) {
    if (!CreateKeyUnregistered(key, destroy)) {
        return false;
    }
    RegisterKey(key);
    return true;
}

bool CreateKeyUnregistered(Key* key, Destroy destroy) {
    Platform::TlsKey systemKey = 0;
    if (!Platform::CreateTlsKey(&systemKey, destroy)) {
        return false;
    }
    key->key = systemKey;
    key->destroy = destroy;
    // Set last, with release order, so a thread that sees the bit through Created also sees key
    // and destroy.
    key->created.fetch_or(1, std::memory_order_release);
    return true;
}

bool RegisterKey(Key* key) {
    Lock::ScopedLock lock(RegistryMutex());
    if (g_registered >= kMaxRegisteredKeys) {
        return false;
    }
    g_registry[g_registered++] = key;
    return true;
}

void DeleteKey(Key* key) {
    DeleteKeyUnregistered(key);
    Unregister(key);
}

void DeleteKeyUnregistered(Key* key) {
    if (!Created(key)) {
        return;
    }
    Platform::DeleteTlsKey(key->key);
    key->created.fetch_and(static_cast<uint8_t>(~1u), std::memory_order_release);
}

bool ClearValue(Key* key) {
    void* value = GetRawValue(key);
    if (value != nullptr) {
        if (key->destroy != nullptr) {
            // The slot still holds the value while the callback runs; it is cleared afterwards.
            key->destroy(value);
        }
        Platform::SetTlsValue(key->key, nullptr);
    }
    return true;
}

void RunDestructors() {
    Key* keys[kMaxRegisteredKeys];
    int count = 0;
    {
        // The table is copied so that the callbacks run without the mutex held.
        Lock::ScopedLock lock(RegistryMutex());
        count = g_registered;
        for (int i = 0; i < count; ++i) {
            keys[i] = g_registry[i];
        }
    }
    for (int i = 0; i < count; ++i) {
        // The value is cleared once destroyed, so the system does not destroy it a second time when
        // the thread ends.
        if (keys[i]->destroy != nullptr && GetRawValue(keys[i]) != nullptr) {
            ClearValue(keys[i]);
        }
    }
}

}  // namespace Zentrova::ThreadLocalStorage

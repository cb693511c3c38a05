// Thread-local keys with per-thread values.
//
// A Key is a static record that starts zeroed; the first GetValue creates its system key. Each thread
// gets its own value, made on first use by the create callback, and the system hands it to the
// key's destroy callback when the thread ends. All calls are thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

#include "System/Platform/Thread.h"

namespace Zentrova::ThreadLocalStorage {

using Destroy = void (*)(void* value);
using Create = void* (*)(void* argument);

struct Key {
    Platform::TlsKey key = 0;
    Destroy destroy = nullptr;
    std::atomic<uint8_t> created{0};  // bit 0: the system key exists
};

inline constexpr int kMaxRegisteredKeys = 128;

// The calling thread's value. The key is created first when needed (with `destroy` as its destroy
// callback); when the thread has no value yet and `create` is set, create(createArgument) makes one
// and it is stored. Null when the key cannot be created (create is not called then).
void* GetValue(Key* key, Create create, void* createArgument, Destroy destroy);
// Sets the calling thread's value (creating the key without destroy callback when needed).
bool SetValue(Key* key, void* value);
// The calling thread's value, or null; never creates anything.
void* GetRawValue(Key* key);
bool IsCreated(const Key* key);

// Creates the system key with the destroy callback, marks it created and registers it. False when
// the system refuses a key; nothing is registered then.
bool CreateKey(Key* key, Destroy destroy);
// The same without registration.
bool CreateKeyUnregistered(Key* key, Destroy destroy);
// Appends a created key to the registry; false when it is full.
bool RegisterKey(Key* key);
// Deletes the system key, clears created and removes the key from the registry.
void DeleteKey(Key* key);
// The same without touching the registry.
void DeleteKeyUnregistered(Key* key);
// When the calling thread has a value: hands it to the destroy callback and clears it. True.
bool ClearValue(Key* key);
// For every registered key with a destroy callback and a value on the calling thread: calls the
// callback with the value (the values stay set).
void RunDestructors();

}  // namespace Zentrova::ThreadLocalStorage

// The archive library's name structures: the 64-bit key of a name, the open-addressing table from
// keys to 16-byte values, and the zero-filled blocks of the name pool. None of them locks: one table
// or block is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Zentrova::Kevra {

// The longest name the library keys, in bytes with its terminator: keys cover at most the first
// kMaxNameLength - 1 characters.
inline constexpr size_t kMaxNameLength = 260;

// The key of a name (null counts as empty): lookup3 over its bytes started from 2 and 1; the low
// word is the primary result with the six low bits set, so a key is never 0.
void MakeNameKey(uint64_t* key, const char* name);
// Copies at most kMaxNameLength - 1 characters of name, lower-cases A to Z and keys the copy.
uint64_t MakeFoldedNameKey(const char* name);

// The caller's value of an entry; the table copies it but never looks at it.
struct NameHashValue {
    uint8_t bytes[16];
};

struct NameHashEntry {
    uint64_t key;  // 0: free
    NameHashValue value;
};

// Linear probing from the key's low word; grows at 3/4 full, shrinks below 3/8, never under 8.
struct NameHashList {
    NameHashEntry* entries = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;

    // The value of key, the entry added (value unset) when absent; null for key 0 or when the
    // table cannot grow.
    NameHashValue* Insert(uint64_t key);
    // True when key is present. index, when given, gets the entry where the search stopped: the
    // key's, or the free entry where it would go; it is not set for an empty table.
    bool Find(uint64_t key, int32_t* index) const;
    // Removes key and copies its value out (value may be null); false when absent.
    bool Remove(uint64_t key, NameHashValue* value);
    // Clears every key and frees the array.
    void Free();

private:
    bool Resize(int32_t newCapacity);
};

// The size of every block of the name pool.
inline constexpr uint32_t kNameArenaBlockSize = 260000;

// One zero-filled block of the name pool.
struct NameArena {
    char* base;
    uint32_t capacity;
    uint32_t remaining;  // bytes not yet handed out
    NameArena* next;

    // Copies length bytes of text into the block (the block's zeros terminate it) and answers the
    // copy; null when length + 1 is not less than what remains.
    char* Store(const char* text, uint32_t length);
};

// The chain of name blocks and the list of the copies handed out.
class NamePool {
public:
    NamePool() = default;
    ~NamePool() { Free(); }
    NamePool(const NamePool&) = delete;
    NamePool& operator=(const NamePool&) = delete;

    // Stores a copy of text in the first block with room, adding a block when all are full; null
    // when the text cannot fit in a block or memory runs out.
    const char* Add(const char* text, uint32_t length);
    // Frees every block and forgets the copies.
    void Free();

    const NameArena* FirstBlock() const { return first_; }
    const std::vector<const char*>& Names() const { return names_; }

private:
    NameArena* first_ = nullptr;
    std::vector<const char*> names_;
};

}  // namespace Zentrova::Kevra

#include "System/Kevra/NameTable.h"

#include <cstring>

#include "System/Hash/Hash.h"
#include "System/Memory/Memory.h"

namespace Zentrova::Kevra {

void MakeNameKey(uint64_t* key, const char* name) {
    size_t length = name == nullptr ? 0 : std::strlen(name);
    uint32_t primary = 2;
    uint32_t secondary = 1;
    Zentrova::Hash::Lookup3Bytes2(name == nullptr ? "" : name, length, &primary, &secondary);
    *key = (static_cast<uint64_t>(secondary) << 32) | (primary | 0x3Fu);
}

uint64_t MakeFoldedNameKey(const char* name) {
    char folded[kMaxNameLength] = {};
    for (size_t i = 0; name != nullptr && i + 1 < kMaxNameLength && name[i] != '\0'; ++i) {
        char c = name[i];
        folded[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    uint64_t key = 0;
    MakeNameKey(&key, folded);
    return key;
}

bool NameHashList::Find(uint64_t key, int32_t* index) const {
    if (capacity == 0) {
        return false;
    }
    uint32_t mask = static_cast<uint32_t>(capacity) - 1;
    uint32_t at = static_cast<uint32_t>(key) & mask;
    // The table is never full, so the walk reaches a free entry; the bound only guards a corrupt table.
    for (int32_t step = 0; step < capacity; ++step) {
        if (index != nullptr) {
            *index = static_cast<int32_t>(at);
        }
        if (entries[at].key == 0) {
            return false;
        }
        if (entries[at].key == key) {
            return true;
        }
        at = (at + 1) & mask;
    }
    return false;
}

bool NameHashList::Resize(int32_t newCapacity) {
    auto* fresh = static_cast<NameHashEntry*>(
        Zentrova::Memory::Allocate(sizeof(NameHashEntry) * static_cast<size_t>(newCapacity), Memory::kZeroFill));
    if (fresh == nullptr) {
        return false;
    }
    NameHashEntry* old = entries;
    int32_t oldCapacity = capacity;
    entries = fresh;
    capacity = newCapacity;
    for (int32_t i = 0; i < oldCapacity; ++i) {
        if (old[i].key != 0) {
            int32_t at = 0;
            Find(old[i].key, &at);
            entries[at] = old[i];
            old[i].key = 0;
        }
    }
    Zentrova::Memory::Free(old);
    return true;
}

NameHashValue* NameHashList::Insert(uint64_t key) {
    if (key == 0) {
        return nullptr;  // 0 marks a free entry
    }
    if (count >= capacity * 3 / 4) {
        int32_t grown = capacity * 2 > 8 ? capacity * 2 : 8;
        if (!Resize(grown)) {
            return nullptr;
        }
    }
    int32_t at = 0;
    if (!Find(key, &at)) {
        ++count;
        entries[at].key = key;
    }
    return &entries[at].value;
}

bool NameHashList::Remove(uint64_t key, NameHashValue* value) {
    int32_t at = 0;
    if (key == 0 || !Find(key, &at)) {
        return false;
    }
    if (value != nullptr) {
        *value = entries[at].value;
    }
    entries[at].key = 0;
    --count;
    if (count < capacity * 3 / 8 && capacity >= 9) {
        int32_t shrunk = capacity / 2 > 8 ? capacity / 2 : 8;
        if (Resize(shrunk)) {
            return true;
        }
    }
    // Close the hole: every later entry of the run that can no longer be reached moves into it.
    uint32_t mask = static_cast<uint32_t>(capacity) - 1;
    for (uint32_t i = (static_cast<uint32_t>(at) + 1) & mask; entries[i].key != 0; i = (i + 1) & mask) {
        int32_t stop = 0;
        if (!Find(entries[i].key, &stop)) {
            entries[stop] = entries[i];
            entries[i].key = 0;
        }
    }
    return true;
}

void NameHashList::Free() {
    for (int32_t i = 0; i < capacity; ++i) {
        entries[i].key = 0;
    }
    count = 0;
    Zentrova::Memory::Free(entries);
    entries = nullptr;
    capacity = 0;
}

char* NameArena::Store(const char* text, uint32_t length) {
    if (static_cast<uint64_t>(length) + 1 >= remaining) {
        return nullptr;  // the last byte stays a terminator
    }
    char* copy = base + (capacity - remaining);
    std::memmove(copy, text, length);
    remaining -= length + 1;
    return copy;
}

const char* NamePool::Add(const char* text, uint32_t length) {
    if (static_cast<uint64_t>(length) + 1 >= kNameArenaBlockSize) {
        return nullptr;  // would not fit even in an empty block
    }
    NameArena** link = &first_;
    for (NameArena* block = first_; block != nullptr; block = block->next) {
        if (char* copy = block->Store(text, length)) {
            names_.push_back(copy);
            return copy;
        }
        link = &block->next;
    }
    auto* block = static_cast<NameArena*>(Zentrova::Memory::Allocate(sizeof(NameArena), Memory::kZeroFill));
    char* bytes = static_cast<char*>(Zentrova::Memory::Allocate(kNameArenaBlockSize, Memory::kZeroFill));
    if (block == nullptr || bytes == nullptr) {
        Zentrova::Memory::Free(block);
        Zentrova::Memory::Free(bytes);
        return nullptr;
    }
    block->base = bytes;
    block->capacity = kNameArenaBlockSize;
    block->remaining = kNameArenaBlockSize;
    block->next = nullptr;
    *link = block;
    char* copy = block->Store(text, length);
    names_.push_back(copy);
    return copy;
}

void NamePool::Free() {
    NameArena* block = first_;
    while (block != nullptr) {
        NameArena* next = block->next;
        Zentrova::Memory::Free(block->base);
        Zentrova::Memory::Free(block);
        block = next;
    }
    first_ = nullptr;
    names_.clear();
}

}  // namespace Zentrova::Kevra

/*
 * Puts a storage file's bitfield into a named shared-memory segment and records in its header
 * which processes use it. Share derives the name from path and size, opens the segment, registers
 * the process and returns a record whose bits lie directly in the mapping. Releasing that record
 * leads to ReleaseShared, which lowers the count and removes the name once no use and no process
 * id is left. Count and ids change under the header lock, while the bits are accessed without it.
 */
#include "System/Streaming/SharedBitfield.h"

#include <atomic>
#include <cstring>
#include <new>

#include "System/File/File.h"
#include "System/Memory/SharedMemory.h"
#include "System/Platform/Process.h"
#include "System/Process/Process.h"

namespace Zentrova::Storage {

namespace {

constexpr uint64_t kOpenFileLimit = 10240;
constexpr uint32_t kPathCapacity = 1024;

// What a shared record's release frees: the mapping and the name it may have to remove.
struct SegmentOwner {
    Memory::SharedMemory* segment = nullptr;
    std::string name;
    int32_t pid = 0;
};

SharedBitfieldHeader* HeaderOf(Memory::SharedMemory* segment) {
    return static_cast<SharedBitfieldHeader*>(segment->header);
}

std::atomic_ref<int32_t> LockWordOf(SharedBitfieldHeader* header) { return std::atomic_ref<int32_t>(header->lockWord); }

// A header no user of ours could have left: a negative lock word or more users than id slots.
bool IsDamaged(SharedBitfieldHeader* header) {
    return LockWordOf(header).load() < 0 ||
           std::atomic_ref<uint32_t>(header->userCount).load() > kSegmentProcessSlots;
}

void LockHeader(SharedBitfieldHeader* header, int32_t pid) { Process::AcquireOwnerSlot(&header->lockWord, pid); }

void UnlockHeader(SharedBitfieldHeader* header, int32_t pid) {
    // The exchange clears the word if it still holds this pid; a lock that has passed to another
    // process stays as it is.
    int32_t expected = pid;
    LockWordOf(header).compare_exchange_strong(expected, 0);
}

std::atomic_ref<int32_t> SlotOf(SharedBitfieldHeader* header, uint32_t index) {
    return std::atomic_ref<int32_t>(header->processIds[index]);
}

void ReleaseShared(void* owner) {
    auto* shared = static_cast<SegmentOwner*>(owner);
    SharedBitfieldHeader* header = HeaderOf(shared->segment);
    LockHeader(header, shared->pid);
    std::atomic_ref<uint32_t> users(header->userCount);
    // Never below zero: the count is the segment's, the releases are every process's.
    if (users.load() > 0) {
        users.fetch_sub(1);
    }
    // The count is of records, not processes: a process that shared the file twice keeps its slot
    // at the first release.
    if (users.load() == 0) {
        bool anyLeft = false;
        for (uint32_t i = 0; i < kSegmentProcessSlots; ++i) {
            if (SlotOf(header, i).load() == shared->pid) {
                SlotOf(header, i).store(0);
            }
            anyLeft = anyLeft || SlotOf(header, i).load() != 0;
        }
        if (!anyLeft) {
            Memory::SharedMemoryUnlink(shared->name.c_str());
        }
    }
    // The lock word lies in the mapping, so it has to be let go before the close.
    UnlockHeader(header, shared->pid);
    Memory::SharedMemoryClose(shared->segment);
    delete shared;
}

// Opens the segment; a damaged one is removed and made again once.
Memory::SharedMemory* OpenSegment(const std::string& name, uint32_t byteCount) {
    Memory::SharedMemory* segment = Memory::SharedMemoryOpenPrivate(name.c_str(), byteCount);
    if (segment != nullptr && IsDamaged(HeaderOf(segment))) {
        Memory::SharedMemoryClose(segment);
        // Removing the name does not touch mappings already made: a process still using the
        // damaged segment keeps it, and the next open can create a new one.
        Memory::SharedMemoryUnlink(name.c_str());
        segment = Memory::SharedMemoryOpenPrivate(name.c_str(), byteCount);
        if (segment != nullptr && IsDamaged(HeaderOf(segment))) {
            Memory::SharedMemoryClose(segment);
            segment = nullptr;
        }
    }
    return segment;
}

// kFresh tells Share to copy its own bits in, kShared to keep what the segment holds, kFull that
// no slot was free and nothing was counted.
enum class Registration { kFresh, kShared, kFull };

// Under the header lock: forgets dead processes, enters this one and counts the use.
Registration Register(SharedBitfieldHeader* header, int32_t pid) {
    bool present = false;
    uint32_t live = 0;
    int32_t freeSlot = -1;
    for (uint32_t i = 0; i < kSegmentProcessSlots; ++i) {
        const int32_t id = SlotOf(header, i).load();
        if (id != 0 && id != pid && !Platform::ProcessExists(id)) {
            SlotOf(header, i).store(0);
        }
        const int32_t now = SlotOf(header, i).load();
        if (now == 0) {
            freeSlot = static_cast<int32_t>(i);
        } else {
            present = present || now == pid;
            ++live;
        }
    }
    bool added = false;
    if (!present) {
        if (freeSlot < 0) {
            return Registration::kFull;
        }
        SlotOf(header, static_cast<uint32_t>(freeSlot)).store(pid);
        ++live;
        added = true;
    }
    std::atomic_ref<uint32_t> users(header->userCount);
    Registration result = Registration::kShared;
    // Being the only live process does not by itself make the segment fresh. If this process was
    // just entered, a count such as 3 must come from dead users, so it drops to 0, the result is
    // kFresh and the count ends at 1. If its id was there already, a count of 1 is its own earlier
    // use, and the bits stay.
    if (live == 1) {
        if (added) {
            users.store(0);
        }
        result = users.load() == 0 ? Registration::kFresh : Registration::kShared;
    }
    users.fetch_add(1);
    return result;
}

}  // namespace

std::string SharedBitfieldName(const char* path, uint32_t byteCount) {
    char full[kPathCapacity];
    if (path == nullptr || !File::GetFullPath(path, full, sizeof(full), false)) {
        return std::string();
    }
    char digest[33];
    Memory::SharedMemoryCreateName(full, static_cast<int32_t>(byteCount), digest);
    return "/" + std::string(digest) + "-" + std::to_string(Platform::EffectiveUserId());
}

BitfieldRecord* SharedLocalityFactory::Share(const char* path, uint64_t bitCount, BitfieldRecord* record) {
    // The shared record holds its bit count in 32 bits, so larger counts are refused. Until the
    // last step record belongs to the caller, and each return of null leaves it untouched.
    if (record == nullptr || bitCount == 0 || bitCount > UINT32_MAX || record->bitCount != bitCount) {
        return nullptr;
    }
    const uint32_t byteCount = BitfieldBytes(bitCount);
    const std::string name = SharedBitfieldName(path, byteCount);
    if (name.empty()) {
        return nullptr;
    }
    Memory::SharedMemory* segment = OpenSegment(name, byteCount);
    if (segment == nullptr) {
        return nullptr;
    }
    // Both allocations come before Register, so a failure here leaves no count or id in the header
    // to take back.
    auto* owner = new (std::nothrow) SegmentOwner;
    auto* shared = new (std::nothrow) BitfieldRecord;
    if (owner == nullptr || shared == nullptr) {
        delete owner;
        delete shared;
        Memory::SharedMemoryClose(segment);
        return nullptr;
    }
    const int32_t pid = Platform::CurrentProcessId();
    SharedBitfieldHeader* header = HeaderOf(segment);
    LockHeader(header, pid);
    const Registration registration = Register(header, pid);
    UnlockHeader(header, pid);
    if (registration == Registration::kFull) {
        delete owner;
        delete shared;
        Memory::SharedMemoryClose(segment);
        return nullptr;
    }
    auto* bits = static_cast<uint8_t*>(segment->data);
    // The first user's bits replace whatever the segment held, which may be left from dead
    // processes; a later user's own bits are dropped with its record.
    if (registration == Registration::kFresh) {
        for (uint32_t i = 0; i < byteCount; ++i) {
            std::atomic_ref<uint8_t>(bits[i]).store(record->bits[i]);
        }
    }
    owner->segment = segment;
    owner->name = name;
    owner->pid = pid;
    shared->bits = bits;
    shared->bitCount = static_cast<uint32_t>(bitCount);
    shared->byteCount = byteCount;
    shared->owner = owner;
    shared->release = &ReleaseShared;
    // This has to follow the copy above, which reads from record.
    Release(record);
    return shared;
}

BitfieldRecord* SharedLocalityFactory::Create(uint64_t bitCount) {
    LocalBitfieldFactory local;
    return local.Create(bitCount);
}

// Serves private and shared records alike; a shared one reaches ReleaseShared through its release
// pointer.
void SharedLocalityFactory::Release(BitfieldRecord* record) {
    LocalBitfieldFactory local;
    local.Release(record);
}

bool RaiseOpenFileLimit() { return Platform::RaiseOpenFileLimit(kOpenFileLimit); }

void InstallSharedBitfieldFactory(uint32_t flag) {
    if (flag == 1) {
        return;
    }
    // The result is not checked: the factory is installed even if the limit could not be raised.
    RaiseOpenFileLimit();
    SetBitfieldFactory(new SharedLocalityFactory());
}

void ResetBitfieldFactory() { SetBitfieldFactory(nullptr); }

}  // namespace Zentrova::Storage

/*
 * Hands out 64-bit archive handles from a fixed table of slots and destroys an archive when its
 * last reference goes. Claiming fills a slot and publishes it by storing a positive count last; a
 * lookup matches the handle's words, raises the count, then matches the words again. A lookup that
 * takes a reference must be paired with a release. The release that finds a count of 1 marks the
 * slot busy, tears the record down on its own thread and frees the slot as its last step. A
 * per-thread chain of dying records lets that teardown look its own archive up again.
 */
#include "System/Kevra/Archive.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "System/Debug/StackCrawl.h"
#include "System/Kevra/FileRecord.h"
#include "System/Kevra/Library.h"
#include "System/Kevra/WriteCache.h"
#include "System/Memory/Memory.h"
#include "System/Module/Module.h"
#include "System/Platform/Fault.h"
#include "System/Pool/Pool.h"
#include "System/String/String.h"

namespace Zentrova::Kevra {

namespace {

constexpr char kModuleName[] = "Zentrova::Kevra";
// The count of a slot being claimed or whose archive is being destroyed.
constexpr int32_t kSlotBusy = static_cast<int32_t>(0xDEAD8000u);
// The close state of an archive whose owner has closed it.
constexpr int32_t kClosedByOwner = static_cast<int32_t>(0x80000000u);
constexpr size_t kLoggedCallers = 16;

// refs decides what the other fields mean: above 0 the slot is published and counted, below 0 it
// is being filled or torn down, and at 0 it may be claimed.
struct HandleSlot {
    // Bits 0-31 of the handle: the slot index and the low 24 bits of the sequence number.
    std::atomic<uint32_t> low{0};
    // Bits 32-63 of the handle: the rest of the sequence number and the priority.
    std::atomic<uint32_t> high{0};
    std::atomic<ArchiveRecord*> record{nullptr};
    std::atomic<int32_t> refs{0};  // 0: free
    // Kept apart from refs because an archive its owner has closed lives on while files or views
    // still hold references.
    std::atomic<int32_t> closeState{0};
};

// Constant-initialised, never destroyed: a thread still running at exit finds a working table.
HandleSlot g_slots[kHandleSlots];

// The mask keeps any handle, even a stale or made-up one, inside the table. It is tied to
// kHandleSlots being 256, as are the masks in MakeArchiveHandle and ClaimArchiveHandle.
HandleSlot& SlotOf(uint64_t handle) { return g_slots[handle & 0xFF]; }

// The two halves are loaded separately, so a match seen without holding a reference is only a
// hint; LookUpArchive repeats the check once it holds one.
bool WordsMatch(const HandleSlot& slot, uint64_t handle) {
    return slot.low.load(std::memory_order_acquire) == static_cast<uint32_t>(handle) &&
           slot.high.load(std::memory_order_acquire) == static_cast<uint32_t>(handle >> 32);
}

// The archives this thread is destroying, innermost first, as frames on the releasing calls' own
// stacks. A close callback may open and release archives, the dying one included; only this thread
// may still reach the dying record. A plain pointer, so that the library's shutdown at exit, after
// the main thread's thread-local objects are gone, still finds it.
struct ReleasingFrame {
    ArchiveRecord* record;
    ReleasingFrame* outer;
};
thread_local ReleasingFrame* t_releasing = nullptr;

// Puts a record on this thread's chain for the length of a scope. Frames nest strictly: when a
// dying view releases its parent for the last time, the parent's frame points outward to the
// view's, and the destructor restores the view's.
class ReleasingHere {
public:
    explicit ReleasingHere(ArchiveRecord* record) : frame_{record, t_releasing} { t_releasing = &frame_; }
    ~ReleasingHere() { t_releasing = frame_.outer; }
    ReleasingHere(const ReleasingHere&) = delete;
    ReleasingHere& operator=(const ReleasingHere&) = delete;

private:
    ReleasingFrame frame_;
};

// Walks the whole chain, not just the innermost frame, so a record whose teardown has started
// another teardown is still recognised.
bool IsReleasingHere(const ArchiveRecord* record) {
    for (const ReleasingFrame* frame = t_releasing; frame != nullptr; frame = frame->outer) {
        if (frame->record == record) {
            return true;
        }
    }
    return false;
}

ArchiveRecord* InvalidHandle() {
    RecordError(kErrorInvalidHandle, "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE");
    return nullptr;
}

// "0x<16 hex digits> <function>+0x<offset> (<image file>)" of a caller's return address, from the
// stack crawler's symbol tables (static functions included), without the parts it does not know.
void LookupCallerSymbol(uintptr_t address, char* buffer, size_t size) {
    const auto text = static_cast<unsigned long long>(address);
    char name[512] = "";
    uint32_t offset = 0;
    // A return address may follow a call that ends its function: look up the call itself.
    System_StackCrawl::ImageSegment image;
    // The test for 0 comes first because subtracting 1 from it would wrap to the highest address.
    const bool inImage = address != 0 && System_StackCrawl::FindImageForAddress(address - 1, &image);
    if (inImage) {
        System_StackCrawl::LookupSymbol(address - 1, name, sizeof(name), &offset, nullptr, 0, nullptr);
        // The lookup was made one byte early, so the offset is moved back to the return address:
        // with a function at 0x1000 and a return address of 0x1010, the lookup of 0x100f gives 0xf
        // and the log shows +0x10.
        ++offset;
    }
    if (!inImage) {
        Zentrova::String::Printf(buffer, size, "0x%016llx", text);
    } else if (name[0] == '\0') {
        Zentrova::String::Printf(buffer, size, "0x%016llx (%s)", text, image.path);
    } else {
        Zentrova::String::Printf(buffer, size, "0x%016llx %s+0x%x (%s)", text, name, offset, image.path);
    }
}

// An empty log path turns the log off before any symbol is looked up. Otherwise the block is built
// whole and written with one append. The record must still be alive, since its name is read here.
void AppendArchiveLog(const ArchiveRecord* record, const uintptr_t* callers, size_t count) {
    char path[kLibraryPathSize];
    CopyArchiveLogPath(path, sizeof(path));
    if (path[0] == '\0') {
        return;
    }
    std::string block = "Deleting archive '";
    block += record->name;
    block += "'\n";
    for (size_t i = 0; i < count; ++i) {
        char line[1024];
        LookupCallerSymbol(callers[i], line, sizeof(line));
        block += line;
        block += '\n';
    }
    block += "--------------------------\n";
    Zentrova::Platform::AppendToFile(path, block.data(), block.size());
}

Zentrova::Using::Registration g_module;
// Registers the module during static initialisation. g_module is declared above it in the same
// source, so it is constructed before this constructor passes its address on.
struct ModuleSetup {
    ModuleSetup() {
        Zentrova::Using::RegisterModule(&g_module, kModuleName, &ShutdownArchiveLibrary);
        Zentrova::Using::AddDependency(kModuleName, "Zentrova::File");
        Zentrova::Using::AddDependency(kModuleName, "System_Kevra::IOStackManager");
    }
} g_moduleSetup;

}  // namespace

SigningKey::~SigningKey() {
    for (std::vector<uint8_t>& block : blocks) {
        std::fill(block.begin(), block.end(), 0);
    }
    std::fill(text.begin(), text.end(), '\0');
}

// Sets the plain members and the three mutexes. journalLock starts at -1 because 0 is a valid
// descriptor, and handle stays 0 until ClaimArchiveHandle succeeds.
ArchiveRecord::ArchiveRecord()
    : handle(0),
      hostFile(nullptr),
      priority(0),
      sequence(0),
      parentHandle(0),
      header{},
      archiveStart(0),
      archiveEnd(0),
      userDataStart(0),
      userDataSize(0),
      openFlags(0),
      sectorSize(0),
      create{},
      name{},
      secondName{},
      attributeKinds(0),
      md5IndexBuilt(false),
      tablesLoaded(false),
      tablesStoredCompressed(false),
      locale(0),
      platform(0),
      checksumFlags(0),
      userValue(0),
      closeCallback(nullptr),
      journalLock(-1),
      phaseFailed(false),
      phaseError(0),
      phaseFailedName{},
      lookupSuspend(0),
      nameStoreLoaded(false),
      listfileComplete(false),
      listfileUsers(0),
      patchMetadataLoaded(false),
      dataEnd(~uint64_t(0)),
      reservedBytes(0),
      openCount(0),
      ready(false) {
    Zentrova::Lock::InitMutex(&mutex);
    Zentrova::Lock::InitMutex(&patchMetadataMutex);
    Zentrova::Lock::InitMutex(&spaceMutex);
}

// The journal, host file and name stores are released while the mutexes still exist; the mutexes
// go last, in reverse order of their set-up. The remaining members are destroyed after this body.
ArchiveRecord::~ArchiveRecord() {
    ReleaseArchiveJournal(this, false);  // a journal not removed by the writer stays for the next open
    FreeFileHandle(hostFile);
    hostFile = nullptr;
    names.Free();
    namePool.Free();
    Zentrova::Lock::DestroyMutex(&spaceMutex);
    Zentrova::Lock::DestroyMutex(&patchMetadataMutex);
    Zentrova::Lock::DestroyMutex(&mutex);
}

NameHashValue* ArchiveRecord::AddName(const char* name) { return names.Insert(MakeFoldedNameKey(name)); }

NameHashValue* ArchiveRecord::FindName(const char* name) {
    int32_t at = 0;
    // Points into the list entry itself, not at a copy, so writing through it changes the stored
    // value. Nothing here keeps it valid across a later AddName or RemoveName.
    return names.Find(MakeFoldedNameKey(name), &at) ? &names.entries[at].value : nullptr;
}

bool ArchiveRecord::RemoveName(const char* name, NameHashValue* value) {
    return names.Remove(MakeFoldedNameKey(name), value);
}

const char* ArchiveRecord::StoreName(const char* text, uint32_t length) { return namePool.Add(text, length); }

// The memory comes from the engine's allocator and the object from placement new, so a record must
// be ended with DeleteArchive, not with a plain delete.
ArchiveRecord* NewArchive() {
    void* memory = Zentrova::Memory::Allocate(sizeof(ArchiveRecord), Memory::kZeroFill);
    if (memory == nullptr) {
        return nullptr;
    }
    return new (memory) ArchiveRecord;
}

void DeleteArchive(ArchiveRecord* record) {
    if (record == nullptr) {
        return;
    }
    record->~ArchiveRecord();
    Zentrova::Memory::Free(record);
}

// Slot 5, sequence 3 and priority 2 give 0x0002000000000305. The mask cuts the sign extension off
// at bit 47: sequence 0x80000000 fills bits 40-47 with ones but leaves the priority bits alone.
uint64_t MakeArchiveHandle(uint32_t slot, uint32_t sequence, uint32_t priority) {
    if (priority > kMaxPriority) {
        return 0;
    }
    const auto extended = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(sequence)));
    return (static_cast<uint64_t>(priority) << 48) | ((extended << 8) & 0x0000FFFFFFFFFF00ull) | (slot & 0xFF);
}

uint32_t NextArchiveSequence() { return Library().sequence.fetch_add(1) + 1; }

// Tries each slot index at most once per call when no other thread moves the shared cursor. A null
// record or too high a priority gives 0 without an error; a full table records one only when call
// is given. The sequence number is used up even when no slot is found.
uint64_t ClaimArchiveHandle(ArchiveRecord* record, const char* call, const char* name) {
    if (record == nullptr || record->priority > kMaxPriority) {
        return 0;
    }
    LibraryState& library = Library();
    record->sequence = NextArchiveSequence();
    for (int tries = 0; tries < kHandleSlots; ++tries) {
        const uint32_t slotIndex = (library.slotCursor.fetch_add(1) + 1) & 0xFF;
        HandleSlot& slot = g_slots[slotIndex];
        int32_t free = 0;
        // The plain load skips slots in use without a costlier exchange. The strong form matters
        // because each slot gets one try: a spurious failure would pass over a free one.
        if (slot.refs.load(std::memory_order_relaxed) != 0 ||
            !slot.refs.compare_exchange_strong(free, kSlotBusy, std::memory_order_acq_rel)) {
            continue;
        }
        const uint64_t handle = MakeArchiveHandle(slotIndex, record->sequence, record->priority);
        record->handle = handle;
        slot.record.store(record, std::memory_order_release);
        slot.low.store(static_cast<uint32_t>(handle), std::memory_order_release);
        slot.high.store(static_cast<uint32_t>(handle >> 32), std::memory_order_release);
        slot.closeState.store(0, std::memory_order_release);
        // Stored last, with release order: a thread that reads the positive count also sees the
        // record, both words and the cleared close state.
        slot.refs.store(1, std::memory_order_release);
        return handle;
    }
    if (call != nullptr) {
        RecordThreadError(kErrorOutOfHandles, "%s - Out of Archive Handles - %s", call, name != nullptr ? name : "");
    }
    return 0;
}

uint64_t AddArchiveHandle(ArchiveRecord* record) { return ClaimArchiveHandle(record, nullptr, nullptr); }

void ShutdownArchiveTable() {
    for (HandleSlot& slot : g_slots) {
        // Archives already closed by their owner are passed over, since a second close would only
        // record a stale-handle error; they go when their remaining users release them.
        if (slot.refs.load() > 0 && slot.closeState.load() != kClosedByOwner) {
            CloseArchiveHandle(uint64_t(slot.high.load()) << 32 | slot.low.load());
        }
    }
}

void ShutdownArchiveLibrary() {
    ShutdownArchiveTable();
    LibraryState& library = Library();
    Zentrova::Thread::WorkerReserve* workers = nullptr;
    {
        Zentrova::Lock::ScopedLock lock(&library.mutex);
        // The set is taken out under the lock but deleted after it, so the library mutex is not
        // held while the workers are destroyed.
        std::swap(workers, library.workers);
    }
    delete workers;
}

bool CloseArchiveHandle(uint64_t handle) {
    // The call's own reference keeps the record alive through the exchange below. For an archive
    // with no other users the count goes from 1 to 2 here, then to 1 and to the teardown in the
    // two releases.
    ArchiveRecord* record = GetArchivePtr(handle, true);
    if (record == nullptr) {
        return false;
    }
    HandleSlot& slot = SlotOf(record->handle);
    int32_t state = slot.closeState.load();
    while (true) {
        if (state == kClosedByOwner) {
            RecordThreadError(kErrorInvalidHandle, "SFileCloseArchive - Stale Archive Handle - %s", record->name);
            return ReleaseArchive(record);
        }
        // Of several threads closing the same handle, just one makes this change and so drops the
        // owner's reference. A failed exchange reloads state, and the loop tests it again.
        if (slot.closeState.compare_exchange_weak(state, kClosedByOwner)) {
            break;
        }
    }
    // Must come before the releases, as the second one may free the record.
    record->openCount.fetch_sub(1);
    const bool own = ReleaseArchive(record);
    const bool owner = ReleaseArchive(record);
    return own && owner;
}

// The record must have its handle: a handle of 0 would select slot 0, whichever archive is there.
// The answer is a snapshot that other threads may change at once.
int32_t ArchiveReferenceCount(const ArchiveRecord* record) {
    return record == nullptr ? 0 : SlotOf(record->handle).refs.load();
}

// Adds without looking at the count, so the caller must already hold a reference; on a free slot
// it would turn 0 into 1 and make the slot look used.
void AddArchiveRef(ArchiveRecord* record) {
    if (record != nullptr) {
        SlotOf(record->handle).refs.fetch_add(1);
    }
}

// ReleaseArchiveUser always drops a reference as well, so a caller that passes false must already
// hold one to give to this user.
void AddArchiveUser(ArchiveRecord* record, bool addReference) {
    if (record == nullptr) {
        return;
    }
    record->openCount.fetch_add(1);
    if (addReference) {
        AddArchiveRef(record);
    }
}

bool ReleaseArchiveUser(ArchiveRecord* record) {
    if (record == nullptr) {
        return false;
    }
    record->openCount.fetch_sub(1);
    return ReleaseArchive(record);
}

bool IsArchiveInUse(const ArchiveRecord* record) {
    return record != nullptr && (record->openCount.load() != 0 || ArchiveReferenceCount(record) > 0);
}

bool ReleaseArchiveHandle(ArchiveRecord* record) { return record != nullptr && ReleaseArchive(record); }

ArchiveRef::ArchiveRef(uint64_t handle, LockMode mode) : archive_(GetArchivePtr(handle, true)) {
    if (mode == kLock) {
        Acquire();
    }
}

// The order matters: dropping the reference may destroy the record together with its mutex.
ArchiveRef::~ArchiveRef() {
    Release();
    ReleaseArchiveHandle(archive_);
}

void ArchiveRef::Acquire() {
    if (!Owned() && archive_ != nullptr) {
        Zentrova::Lock::LockMutex(&archive_->mutex);
    }
    // Set even without a record, so that a later Reset to a valid handle knows to lock it.
    owned_ |= 1;
}

void ArchiveRef::Release() {
    if (Owned() && archive_ != nullptr) {
        Zentrova::Lock::UnlockMutex(&archive_->mutex);
    }
    owned_ &= static_cast<uint8_t>(~1u);
}

void ArchiveRef::Reset(uint64_t handle) {
    bool locked = Owned();
    if (locked) {
        Release();
    }
    // The old reference goes before the new one is taken, so a Reset to the archive already held
    // relies on another reference to keep it alive.
    ReleaseArchiveHandle(archive_);
    archive_ = GetArchivePtr(handle, true);
    if (locked) {
        Acquire();
    }
}

}  // namespace Zentrova::Kevra

using Zentrova::Kevra::ArchiveRecord;

namespace Zentrova::Kevra {
namespace {

// Resolves a handle in three steps: match the words, raise the count only if it is positive, match
// the words again. With report false, a failure leaves no error behind.
ArchiveRecord* LookUpArchive(uint64_t handle, bool addReference, bool report) {
    if (handle == 0) {
        return nullptr;
    }
    auto invalid = [report]() { return report ? InvalidHandle() : nullptr; };
    HandleSlot& slot = SlotOf(handle);
    if (!WordsMatch(slot, handle)) {
        return invalid();
    }
    // Nothing pins the record on this path: it stays valid only as long as the caller has some
    // other hold on the archive.
    if (!addReference) {
        ArchiveRecord* record = slot.record.load(std::memory_order_acquire);
        return record != nullptr ? record : invalid();
    }
    int32_t count = slot.refs.load(std::memory_order_acquire);
    while (true) {
        if (count < 0) {
            // Claimed or dying: only the thread that destroys it may still reach it.
            ArchiveRecord* record = slot.record.load(std::memory_order_acquire);
            if (record != nullptr && WordsMatch(slot, handle) && IsReleasingHere(record)) {
                // The count stays far below 0 (kSlotBusy is -559054848), so the matching release
                // takes the negative branch in ReleaseArchive and does not start a second
                // teardown.
                slot.refs.fetch_add(1);
                return record;
            }
            return invalid();
        }
        if (count == 0) {
            return invalid();
        }
        if (slot.refs.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) {
            break;
        }
    }
    // The reference belongs to whatever archive holds the slot now; a reused slot gives it back.
    ArchiveRecord* record = slot.record.load(std::memory_order_acquire);
    // The slot may have been freed and claimed anew between the first match and the exchange. The
    // sequence number in the words then differs, and the reference just taken belongs to the
    // newcomer.
    if (!WordsMatch(slot, handle)) {
        ReleaseArchive(record);
        return invalid();
    }
    return record;
}

}  // namespace

ArchiveRecord* AcquireArchiveQuietly(uint64_t handle) { return LookUpArchive(handle, true, false); }

// Takes no references, so a listed archive may be gone by the time its handle is used;
// AcquireArchiveQuietly then gives null.
size_t ListOpenArchiveHandles(uint64_t handles[kHandleSlots]) {
    size_t count = 0;
    for (const HandleSlot& slot : g_slots) {
        if (slot.refs.load(std::memory_order_acquire) > 0) {
            const uint64_t handle = uint64_t(slot.high.load()) << 32 | slot.low.load();
            // A slot can be freed after its count was read, which leaves its words at 0.
            if (handle != 0) {
                handles[count++] = handle;
            }
        }
    }
    std::sort(handles, handles + count);
    return count;
}

}  // namespace Zentrova::Kevra

ArchiveRecord* GetArchivePtr(uint64_t handle, bool addReference) {
    return Zentrova::Kevra::LookUpArchive(handle, addReference, true);
}

__attribute__((noinline)) bool ReleaseArchive(ArchiveRecord* record) {
    using namespace Zentrova::Kevra;
    if (record == nullptr) {
        return false;
    }
    // Found before the teardown, because record->handle can't be read once the record is freed.
    HandleSlot& slot = SlotOf(record->handle);
    int32_t count = slot.refs.load(std::memory_order_acquire);
    while (true) {
        if (count < 0) {
            if (!IsReleasingHere(record)) {
                return false;  // not a reference of ours: nothing to drop
            }
            slot.refs.fetch_sub(1);
            return true;
        }
        if (count == 0) {
            return false;
        }
        if (count == 1) {
            // Going straight from 1 to busy leaves no moment at which the slot looks free while
            // its record still exists. If another thread adds a reference first, the exchange
            // fails and the new count is examined.
            if (slot.refs.compare_exchange_weak(count, kSlotBusy, std::memory_order_acq_rel)) {
                break;
            }
            continue;
        }
        if (slot.refs.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
            return true;
        }
    }

    // The last reference: the archive dies on this thread.
    uintptr_t callers[kLoggedCallers];
    const size_t callerCount = Zentrova::Platform::CaptureReturnAddresses(callers, kLoggedCallers, 1);
    bool result = true;
    {
        // The frame covers the callback and the parent's release, during which this thread may
        // look the dying archive up; it is gone before the record is freed.
        ReleasingHere releasing(record);
        if (record->closeCallback != nullptr) {
            result = record->closeCallback(record);
        }
        record->signingKey.reset();
        if (record->parentHandle != 0) {
            // Drops the reference the view holds on its parent, hence the lookup without a new
            // one. The release stands left of && so that it runs even when the callback has
            // failed.
            result = ReleaseArchive(GetArchivePtr(record->parentHandle, false)) && result;
        }
    }
    AppendArchiveLog(record, callers, callerCount);

    slot.record.store(nullptr, std::memory_order_release);
    DeleteArchive(record);
    slot.closeState.store(0, std::memory_order_release);
    slot.low.store(0, std::memory_order_release);
    slot.high.store(0, std::memory_order_release);
    // Must be last: from here another thread may claim the slot, and a later store would overwrite
    // the new archive's fields.
    slot.refs.store(0, std::memory_order_release);
    return result;
}

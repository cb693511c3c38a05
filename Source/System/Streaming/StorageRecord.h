// Storage records: one per streamed file open in the process, joining the file's local store (a
// partial storage file) with its sources (a cache source and an HTTP source) and with the pool of
// transfer slots through which every fetched byte passes. The storage tracker of a manifest keeps
// the records by file id and runs the "Streaming Storage Thread", which writes queued slot writes
// to their stores. Also the arithmetic that splits a read into local and remote pieces.
//
// Threads: records are counted atomically; a record's mutex serialises every change of its store
// and guards its pending-write queue (reads of local data take no lock: the bitfield is atomic and
// the data file is read at explicit offsets). Lock order: tracker mutex, record mutex, pool mutex.
// Fetches from the HTTP source run with no lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "System/Kevra/StreamingServices.h"
#include "System/Lock/Lock.h"
#include "System/Streaming/PartialFile.h"
#include "System/Thread/Event.h"
#include "System/Thread/Thread.h"

namespace Zentrova::Storage {

struct FetchRequest;
class StorageRecord;
class StorageTracker;

// ---- Sources -------------------------------------------------------------------------------------

// A source with nothing to give: it answers no fetch and knows of no chunks.
class CacheSource : public StorageSource {
public:
    CacheSource() : StorageSource(kSourceCache) {}
    bool Fetch(void*, uint64_t, uint64_t) override { return false; }
    bool SkipLocal(ByteRange*) override { return false; }
    bool MeasureRemote(ByteRange*) override { return false; }
    uint32_t AlignRange(ChunkRun*) override { return 0; }
};

// The content servers of the current manifest, for one file id.
class HttpSource : public StorageSource {
public:
    HttpSource(int32_t id, uint64_t size) : StorageSource(kSourceHttp), fileId(id), dataSize(size) {}
    // Downloads the range through the streaming transport; a failed transfer deactivates the chosen
    // server. False when the current manifest holds no streamed entry for the id.
    bool Fetch(void* buffer, uint64_t offset, uint64_t length) override;
    bool SkipLocal(ByteRange*) override { return false; }
    bool MeasureRemote(ByteRange*) override { return false; }
    uint32_t AlignRange(ChunkRun*) override { return 0; }

    const int32_t fileId;
    const uint64_t dataSize;
};

// ---- Transfer slots ------------------------------------------------------------------------------

// A run of slots: bits 0-6 the first slot, bits 7-13 the count; count 0 means none.
using SlotDescriptor = uint32_t;
inline constexpr uint32_t kTransferSlots = 128;
inline constexpr uint32_t kMaxSlotRun = 127;
inline constexpr uint32_t SlotFirst(SlotDescriptor slots) { return slots & 0x7F; }
inline constexpr uint32_t SlotRunLength(SlotDescriptor slots) { return (slots >> 7) & 0x7F; }
inline constexpr SlotDescriptor MakeSlots(uint32_t first, uint32_t count) {
    return (first & 0x7F) | ((count < kMaxSlotRun ? count : kMaxSlotRun) << 7);
}

class TransferSlotPool {
public:
    struct Statistics {
        uint32_t highestIndex = 0;   // first + count of the highest run handed out
        uint32_t largestRun = 0;
        uint64_t totalHandedOut = 0;
        uint32_t inUse = 0;
        uint32_t peakInUse = 0;
    };

    explicit TransferSlotPool(uint32_t slotSize);
    ~TransferSlotPool();
    TransferSlotPool(const TransferSlotPool&) = delete;
    TransferSlotPool& operator=(const TransferSlotPool&) = delete;

    // The longest free run up to wanted slots (0 when none is free).
    SlotDescriptor AllocateBestEffort(uint32_t wanted);
    // A run of exactly wanted slots, or 0.
    SlotDescriptor AllocateExact(uint32_t wanted);
    void ReleaseSlots(SlotDescriptor slots);
    // One more use of the slots holding bytes [offset, offset + length) of a run starting at first
    // (which wraps at the pool's end); 0 when there are none or they would pass the last slot.
    SlotDescriptor AddSlotReferences(uint32_t first, uint64_t offset, uint64_t length);
    SlotDescriptor AddSlotReference(uint32_t first, uint64_t offset);
    uint8_t* SlotAddress(SlotDescriptor slots) const;
    uint32_t SlotSize() const { return slotSize_; }
    Statistics GetStatistics();
    uint8_t UseCount(uint32_t slot);

private:
    SlotDescriptor FindFreeRun(uint32_t wanted, uint32_t start) const;
    SlotDescriptor Allocate(uint32_t wanted, bool exact);

    Lock::Mutex mutex_;
    const uint32_t slotSize_;
    std::unique_ptr<uint8_t[]> buffer_;
    uint8_t useCounts_[kTransferSlots] = {};
    Statistics statistics_;
};

// ---- Records -------------------------------------------------------------------------------------

struct PendingWrite {
    FetchRequest* request = nullptr;  // completed when the write is done (one pending reference)
    SlotDescriptor slots = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
};

// A piece of a read: state 1 local, 2 remote and chunk-aligned, 3 remote inside one chunk.
struct ReadPiece {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint32_t state = 0;
    uint64_t chunkSize = 0;  // set by the caller
};
enum : uint32_t { kPieceLocal = 1, kPieceRemoteAligned = 2, kPieceRemoteUnaligned = 3 };

// The first run of missing bytes of a range, aligned to chunks.
struct MissingRange {
    uint64_t start = 0;
    uint64_t length = 0;
    uint32_t chunkCount = 0;
    bool reachesEnd = false;  // the run (or the local bytes before it) reach the range's end
};

// Results of ServeRequest.
enum ServeResult : int { kServeDone = 0, kServeProgress = 1, kServeFailed = 2 };

// It is also what the archive library finds behind a streamed host file: while it has a store,
// failed reads of that file are the streaming layer's, not the library's repair's.
class StorageRecord : public HostFileStorage {
public:
    StorageRecord(StorageTracker* owner, int32_t id, int32_t chunk);
    ~StorageRecord() override;

    bool IsActive() const override { return store_ != nullptr; }
    StorageRecord(const StorageRecord&) = delete;
    StorageRecord& operator=(const StorageRecord&) = delete;

    void AddRef();
    // At zero the record leaves its tracker, its queued writes give back their slots, and store and
    // sources are destroyed with it.
    void Release();
    int32_t RefCount() const { return refs_.load(); }

    // Sets the data size and takes the store's chunk size; a different previous store is destroyed.
    void AttachStore(BackingStore* newStore, uint64_t size);
    void AttachCacheSource();
    void AttachHttpSource(int32_t id, uint64_t size);

    // The HTTP source's fetch (false without one).
    bool FetchRemote(void* buffer, uint64_t offset, uint64_t length);
    // The store's operations (false, or 0, without a store).
    bool Fetch(void* buffer, uint64_t offset, uint64_t length);
    bool WriteChunk(const void* buffer, uint64_t offset, uint32_t length);
    bool WriteRange(const void* buffer, uint64_t offset, uint32_t length);
    bool MarkLocal(uint64_t offset, uint32_t length);
    bool IsLocal(uint64_t offset, uint64_t length);
    uint64_t CountLocalBytes(uint64_t offset, uint64_t length);
    bool MarkRemote(uint64_t offset, uint64_t length);
    bool Matches(const char* path, uint64_t size, int32_t fileVersion);
    bool HasFileVersion(int32_t fileVersion);
    bool IsComplete();
    bool Flush();
    uint64_t GetLocalSize();
    bool HasStore() const { return store_ != nullptr; }
    bool HasHttpSource() const { return http_ != nullptr; }
    BackingStore* Store() const { return store_.get(); }

    uint8_t* SlotAddress(SlotDescriptor slots) const;
    bool WriteSlot(SlotDescriptor slots, uint64_t offset, uint32_t length);
    bool WriteSlotCounted(SlotDescriptor slots, uint64_t offset, uint32_t length);

    // One step of a queued request: fetches the first missing run of its range.
    int ServeRequest(FetchRequest* request);
    bool NextMissingRange(uint64_t offset, uint64_t length, MissingRange* out);
    // A piece inside one chunk: the chunk is fetched into a slot, the piece copied out, the chunk stored.
    bool FetchPartialChunk(void* buffer, uint64_t offset, uint32_t length);
    // Whole chunks: fetched straight into the caller's buffer, then stored.
    bool FetchAlignedRange(void* buffer, uint64_t offset, uint32_t length);

    // The write-behind path: slot writes queued for the storage thread, each completing its request.
    void QueueWrite(FetchRequest* request, SlotDescriptor slots, uint64_t offset, uint32_t length);
    // Writes queued entries until more than budget bytes were handled; true when the queue is empty.
    bool ProcessPendingWrites(uint64_t budget);
    bool HasPendingWrites();
    bool FlushPendingWrites();

    uint64_t dataSize = 0;
    int32_t chunkSize = 0;
    const int32_t fileId;

private:
    friend class StorageTracker;

    std::atomic<int32_t> refs_{0};
    std::unique_ptr<BackingStore> store_;
    std::unique_ptr<CacheSource> cache_;
    std::unique_ptr<HttpSource> http_;
    std::deque<PendingWrite> pending_;
    Lock::RefPtr<StorageTracker> tracker_;
    Lock::Mutex mutex_;
};

// A counted reference to a record.
class StorageRef {
public:
    StorageRef() = default;
    explicit StorageRef(StorageRecord* record) : record_(record) {
        if (record_ != nullptr) {
            record_->AddRef();
        }
    }
    StorageRef(const StorageRef& other) : StorageRef(other.record_) {}
    StorageRef(StorageRef&& other) noexcept : record_(other.record_) { other.record_ = nullptr; }
    StorageRef& operator=(const StorageRef& other) {
        StorageRef copy(other);
        std::swap(record_, copy.record_);
        return *this;
    }
    StorageRef& operator=(StorageRef&& other) noexcept {
        std::swap(record_, other.record_);
        return *this;
    }
    ~StorageRef() { Reset(); }

    void Reset() {
        if (record_ != nullptr) {
            StorageRecord* record = record_;
            record_ = nullptr;
            record->Release();
        }
    }
    StorageRecord* Get() const { return record_; }
    StorageRecord* operator->() const { return record_; }
    explicit operator bool() const { return record_ != nullptr; }

private:
    StorageRecord* record_ = nullptr;
};

// ---- Tracker -------------------------------------------------------------------------------------

// The records of one manifest's streamed files, the slot pool and the storage thread. The manifest
// holds it; every record holds it too, so it lives until the manifest and the last record are gone.
class StorageTracker : public Lock::RefCounted {
public:
    StorageTracker();
    ~StorageTracker() override;

    // The record of the id with one reference for the caller (made when missing).
    StorageRef GetOrCreate(int32_t id);
    // The record with a reference, or none.
    StorageRef Find(int32_t id);
    size_t RecordCount();
    // Wakes the storage thread, starting it when none runs.
    void Wake();
    // Starts the storage thread when none runs; false when it cannot be started.
    bool StartThread();
    bool HasThread();
    // Adds every record's data size to *total and its store's local size to *local.
    void SumSizes(uint64_t* local, uint64_t* total);
    // Ends the storage thread (it is not started again).
    void Stop();

    TransferSlotPool& Pool() { return pool_; }

private:
    friend class StorageRecord;
    static int32_t ThreadMain(void* argument);
    // Drops a reference of a record, removing it when that was the last.
    bool DropRecord(StorageRecord* record);

    Lock::Mutex mutex_;
    bool stop_ = false;
    std::map<int32_t, StorageRecord*> records_;  // no references
    Thread::Event wake_;
    Thread::ThreadHandle* thread_ = nullptr;
    TransferSlotPool pool_;
};

// The record of a path of the current manifest; find-only gives none when no record exists.
StorageRef GetStorageRecord(const char* path, bool findOnly);

// Splits a read at position of length bytes along the missing range of NextMissingRange.
void ClassifyRead(ReadPiece* piece, uint64_t position, uint64_t length, const MissingRange& missing);

}  // namespace Zentrova::Storage

namespace Zentrova::Streaming {

// Starts the storage thread of a manifest's tracker (after the manifest was loaded).
bool StartStorageThread(Storage::StorageTracker* tracker);

}  // namespace Zentrova::Streaming

/*
 * Keeps local copies of streamed files and fills them over HTTP. A record joins one file's backing
 * store, cache and HTTP source: it finds the next missing range, fetches it into slots borrowed
 * from the tracker's pool, writes it to the store and gives the slots back. Writes can also be
 * queued for a storage thread, which the tracker starts when first needed. Locks are taken in the
 * order tracker, record, pool, since the thread asks records for pending writes while holding the
 * tracker's mutex. The tracker's map holds plain pointers, so a record's last reference is dropped
 * under that mutex.
 */
#include "System/Streaming/StorageRecord.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "System/Streaming/FetchQueue.h"
#include "System/Streaming/ManifestInfo.h"
#include "System/Streaming/TransferStatistics.h"
#include "System/Streaming/Transport.h"

namespace Zentrova::Storage {

namespace {

constexpr uint64_t kFlushBudget = 10485760;
constexpr uint64_t kThreadStepBudget = 1048576;
// The most one transport fetch asks for: the transport receives a range whole before it copies it.
constexpr uint64_t kMaxTransportFetch = 1ULL << 30;

// Rounds up: 16385 bytes need two slots of 16384, and 0 bytes need none. The slot size must not be
// 0, which the pool's constructor sees to.
uint32_t SlotsFor(uint64_t bytes, uint32_t slotSize) {
    return static_cast<uint32_t>((bytes + slotSize - 1) / slotSize);
}

}  // namespace

// ---- Sources -------------------------------------------------------------------------------------

bool HttpSource::Fetch(void* buffer, uint64_t offset, uint64_t length) {
    // Comparing the length with what is left after the offset avoids a sum that could wrap: in
    // 1000 bytes, offset 900 with length 200 fails because 200 exceeds 100.
    if (buffer == nullptr || offset > dataSize || length > dataSize - offset) {
        return false;
    }
    const Streaming::ManifestPtr manifest = Streaming::GetManifestInfo();
    Streaming::Transport::TransportRequest request;
    {
        const Streaming::FileItem* entry = manifest->FindFileByKey(fileId);
        if (entry == nullptr) {
            return false;  // the manifest changed under an open file
        }
        request.encoded = entry->transport != nullptr;
        if (entry->transport != nullptr) {
            request.transport = *entry->transport;
        }
        request.remotePath = entry->path + entry->name;
    }
    request.url = manifest->GetFileUrl(fileId);
    request.attempts = manifest->GetMaxRetry(request.url.c_str(), fileId);
    request.servers = manifest->serverList;
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint64_t done = 0; done < length;) {
        // The cap also keeps each step within 32 bits: 2.5 GiB goes out as 1, 1 and 0.5 GiB.
        const auto step = static_cast<uint32_t>(std::min(length - done, kMaxTransportFetch));
        if (!Streaming::Transport::Fetch(request, out + done, dataSize, offset + done, step)) {
            manifest->DeactivateServer(request.url.c_str(), fileId);
            return false;
        }
        done += step;
    }
    return true;
}

// ---- Transfer slots ------------------------------------------------------------------------------

TransferSlotPool::TransferSlotPool(uint32_t slotSize)
    : slotSize_(slotSize > 0 ? slotSize : 1),
      buffer_(new uint8_t[static_cast<size_t>(kTransferSlots) * (slotSize > 0 ? slotSize : 1)]) {
    Lock::InitMutex(&mutex_);
}

TransferSlotPool::~TransferSlotPool() { Lock::DestroyMutex(&mutex_); }

// Gives the first free run at or after start, cut to wanted slots, or 0 when there is none. With
// slots 1 and 2 free between busy ones, asking for 3 from slot 0 gives slot 1 with length 2. The
// caller must hold the mutex.
SlotDescriptor TransferSlotPool::FindFreeRun(uint32_t wanted, uint32_t start) const {
    for (uint32_t i = start; i < kTransferSlots; ++i) {
        if (useCounts_[i] != 0) {
            continue;
        }
        uint32_t length = 0;
        while (i + length < kTransferSlots && useCounts_[i + length] == 0 && length < wanted) {
            ++length;
        }
        return MakeSlots(i, length);
    }
    return 0;
}

// Takes the first run of the full length. Failing that, exact gives 0 and best effort gives the
// longest shorter run, the earliest among equals. Requests are first cut to kMaxSlotRun, so even
// an exact one can return fewer slots than asked, and callers must compare the length.
SlotDescriptor TransferSlotPool::Allocate(uint32_t wanted, bool exact) {
    wanted = std::min(wanted, kMaxSlotRun);
    if (wanted == 0) {
        return 0;
    }
    Lock::ScopedLock guard(&mutex_);
    SlotDescriptor chosen = 0;
    uint32_t start = 0;
    for (;;) {
        const SlotDescriptor run = FindFreeRun(wanted, start);
        const uint32_t length = SlotRunLength(run);
        if (length == 0) {
            break;
        }
        if (length == wanted) {
            chosen = run;
            break;
        }
        if (!exact && length > SlotRunLength(chosen)) {
            chosen = run;
        }
        // A run shorter than wanted ended at a busy slot or at the pool's end, so the slot after
        // it can be skipped: after 3 slots from slot 2 the search goes on at 6.
        start = SlotFirst(run) + length + 1;
        // The slots left cannot hold a longer run than the one already chosen.
        if (SlotRunLength(chosen) + start >= kTransferSlots) {
            break;
        }
    }
    const uint32_t first = SlotFirst(chosen);
    const uint32_t count = SlotRunLength(chosen);
    if (count == 0) {
        return 0;
    }
    for (uint32_t i = first; i < first + count; ++i) {
        useCounts_[i] = 1;
    }
    statistics_.highestIndex = std::max(statistics_.highestIndex, first + count);
    statistics_.largestRun = std::max(statistics_.largestRun, count);
    statistics_.totalHandedOut += count;
    statistics_.inUse += count;
    statistics_.peakInUse = std::max(statistics_.peakInUse, statistics_.inUse);
    return chosen;
}

SlotDescriptor TransferSlotPool::AllocateBestEffort(uint32_t wanted) { return Allocate(wanted, false); }

SlotDescriptor TransferSlotPool::AllocateExact(uint32_t wanted) { return Allocate(wanted, true); }

// Takes one use off each slot of the run. A slot is free again at 0, so slots shared through
// AddSlotReferences need one release per holder. A run of length 0 does nothing, which lets
// callers release a failed allocation.
void TransferSlotPool::ReleaseSlots(SlotDescriptor slots) {
    const uint32_t count = SlotRunLength(slots);
    if (count == 0) {
        return;
    }
    Lock::ScopedLock guard(&mutex_);
    const uint32_t first = SlotFirst(slots);
    for (uint32_t i = first; i < first + count && i < kTransferSlots; ++i) {
        if (useCounts_[i] > 0 && --useCounts_[i] == 0 && statistics_.inUse > 0) {
            --statistics_.inUse;
        }
    }
}

// Adds one use to the slots that hold a piece of a run, so the piece can be released on its own.
// With slots of 16384, first 3, offset 32768 and length 20000 give slots 5 and 6. A result of 0
// means no reference was taken.
SlotDescriptor TransferSlotPool::AddSlotReferences(uint32_t first, uint64_t offset, uint64_t length) {
    const uint64_t count = (length + slotSize_ - 1) / slotSize_;
    if (count == 0 || count > kMaxSlotRun) {
        return 0;
    }
    const uint32_t start = static_cast<uint32_t>((first + offset / slotSize_) % kTransferSlots);
    // A run is addressed from its first slot on: one that would pass the last slot has no address.
    if (start + count > kTransferSlots) {
        return 0;
    }
    Lock::ScopedLock guard(&mutex_);
    for (uint32_t i = start; i < start + count; ++i) {
        if (useCounts_[i]++ == 0) {
            ++statistics_.inUse;
        }
    }
    statistics_.peakInUse = std::max(statistics_.peakInUse, statistics_.inUse);
    return MakeSlots(start, static_cast<uint32_t>(count));
}

SlotDescriptor TransferSlotPool::AddSlotReference(uint32_t first, uint64_t offset) {
    // Rounding the offset down and asking for 1 byte gives exactly the slot that holds the offset.
    return AddSlotReferences(first, offset - offset % slotSize_, 1);
}

uint8_t* TransferSlotPool::SlotAddress(SlotDescriptor slots) const {
    return buffer_.get() + static_cast<size_t>(SlotFirst(slots) % kTransferSlots) * slotSize_;
}

TransferSlotPool::Statistics TransferSlotPool::GetStatistics() {
    Lock::ScopedLock guard(&mutex_);
    return statistics_;
}

uint8_t TransferSlotPool::UseCount(uint32_t slot) {
    Lock::ScopedLock guard(&mutex_);
    return slot < kTransferSlots ? useCounts_[slot] : 0;
}

// ---- Records -------------------------------------------------------------------------------------

StorageRecord::StorageRecord(StorageTracker* owner, int32_t id, int32_t chunk)
    : chunkSize(chunk), fileId(id), tracker_(owner) {
    Lock::InitMutex(&mutex_);
}

// Writes still queued are dropped: their slots go back to the pool and their requests complete as
// failed. That happens outside the mutex, for the reason given in ProcessPendingWrites.
StorageRecord::~StorageRecord() {
    std::deque<PendingWrite> left;
    {
        Lock::ScopedLock guard(&mutex_);
        left.swap(pending_);
    }
    for (const PendingWrite& entry : left) {
        if (tracker_) {
            tracker_->Pool().ReleaseSlots(entry.slots);
        }
        if (entry.request != nullptr) {
            FetchRequest::Complete(entry.request, true);
        }
    }
    store_.reset();
    cache_.reset();
    http_.reset();
    Lock::DestroyMutex(&mutex_);
}

void StorageRecord::AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }

// Above 1 the count is lowered without a lock. The step from 1 to 0 goes through DropRecord,
// because a lookup could otherwise hand out the record between the count reaching 0 and its
// removal from the map.
void StorageRecord::Release() {
    int32_t count = refs_.load();
    while (count > 1) {
        if (refs_.compare_exchange_weak(count, count - 1)) {
            return;
        }
    }
    // Possibly the last: decided under the tracker's mutex, where lookups take their references.
    const Lock::RefPtr<StorageTracker> tracker = tracker_;
    if (tracker) {
        if (!tracker->DropRecord(this)) {
            return;
        }
    } else if (refs_.fetch_sub(1) != 1) {
        return;
    }
    // The local tracker reference outlives this deletion, which gives up the record's own, so the
    // tracker cannot go away in the middle of it.
    delete this;
}

// Takes ownership of the store. Passing the one already attached must keep it, since resetting to
// the same pointer would delete it.
void StorageRecord::AttachStore(BackingStore* newStore, uint64_t size) {
    Lock::ScopedLock guard(&mutex_);
    dataSize = size;
    if (newStore != store_.get()) {
        store_.reset(newStore);
    }
    // Chunks are the store's: one loaded from an older file may have another size than the slots.
    if (store_ != nullptr && store_->GetChunkSize() > 0) {
        chunkSize = store_->GetChunkSize();
    }
}

void StorageRecord::AttachCacheSource() {
    Lock::ScopedLock guard(&mutex_);
    cache_ = std::make_unique<CacheSource>();
}

void StorageRecord::AttachHttpSource(int32_t id, uint64_t size) {
    Lock::ScopedLock guard(&mutex_);
    http_ = std::make_unique<HttpSource>(id, size);
}

bool StorageRecord::FetchRemote(void* buffer, uint64_t offset, uint64_t length) {
    return http_ != nullptr && http_->Fetch(buffer, offset, length);
}

bool StorageRecord::Fetch(void* buffer, uint64_t offset, uint64_t length) {
    return store_ != nullptr && store_->Fetch(buffer, offset, length);
}

bool StorageRecord::WriteChunk(const void* buffer, uint64_t offset, uint32_t length) {
    Lock::ScopedLock guard(&mutex_);
    return store_ != nullptr && store_->WriteChunk(buffer, offset, length);
}

bool StorageRecord::WriteRange(const void* buffer, uint64_t offset, uint32_t length) {
    Lock::ScopedLock guard(&mutex_);
    return store_ != nullptr && store_->WriteRange(buffer, offset, length);
}

bool StorageRecord::MarkLocal(uint64_t offset, uint32_t length) {
    Lock::ScopedLock guard(&mutex_);
    if (store_ == nullptr) {
        return false;
    }
    store_->MarkLocal(offset, length);
    return true;
}

bool StorageRecord::IsLocal(uint64_t offset, uint64_t length) {
    return store_ != nullptr && store_->IsLocal(offset, length);
}

uint64_t StorageRecord::CountLocalBytes(uint64_t offset, uint64_t length) {
    return store_ != nullptr ? store_->CountLocalBytes(offset, length) : 0;
}

bool StorageRecord::MarkRemote(uint64_t offset, uint64_t length) {
    Lock::ScopedLock guard(&mutex_);
    return store_ != nullptr && store_->MarkRemote(offset, length);
}

bool StorageRecord::Matches(const char* path, uint64_t size, int32_t fileVersion) {
    return store_ != nullptr && store_->Matches(path, size, fileVersion);
}

bool StorageRecord::HasFileVersion(int32_t fileVersion) {
    return store_ != nullptr && store_->HasFileVersion(fileVersion);
}

bool StorageRecord::IsComplete() { return store_ != nullptr && store_->IsLocal(0, dataSize); }

bool StorageRecord::Flush() {
    Lock::ScopedLock guard(&mutex_);
    return store_ != nullptr && store_->Flush();
}

uint64_t StorageRecord::GetLocalSize() { return store_ != nullptr ? store_->GetLocalSize() : 0; }

uint8_t* StorageRecord::SlotAddress(SlotDescriptor slots) const { return tracker_->Pool().SlotAddress(slots); }

bool StorageRecord::WriteSlot(SlotDescriptor slots, uint64_t offset, uint32_t length) {
    return WriteChunk(SlotAddress(slots), offset, length);
}

bool StorageRecord::WriteSlotCounted(SlotDescriptor slots, uint64_t offset, uint32_t length) {
    Streaming::AddTransferredBytes(length);
    return WriteSlot(slots, offset, length);
}

// Finds the first gap in the asked range. The store and then the cache skip local bytes at the
// front, the missing bytes after them are measured, and the result is aligned to the store's
// chunks. reachesEnd is judged before the alignment and says whether the gap runs to the end of
// the asked range. Without a store only reachesEnd is set, so callers check for one first, as
// ServeRequest does.
bool StorageRecord::NextMissingRange(uint64_t offset, uint64_t length, MissingRange* out) {
    if (store_ == nullptr) {
        out->reachesEnd = false;
        return false;
    }
    ByteRange range{offset, length};
    store_->SkipLocal(&range);
    if (cache_ != nullptr) {
        while (cache_->SkipLocal(&range)) {
        }
    }
    store_->MeasureRemote(&range);
    if (cache_ != nullptr) {
        cache_->MeasureRemote(&range);
    }
    ChunkRun run{range.offset, range.length, 0};
    store_->AlignRange(&run);
    out->start = run.offset;
    out->length = run.length;
    out->chunkCount = run.count;
    out->reachesEnd = range.offset + range.length >= offset + length;
    return out->reachesEnd;
}

// Does one step of a request: fetches the next gap, or as much of it as the slots hold, and stores
// it. After kServeProgress another call finds the stored part local and goes on behind it.
int StorageRecord::ServeRequest(FetchRequest* request) {
    if (store_ == nullptr || request->offset > dataSize || request->length > dataSize - request->offset) {
        return kServeFailed;
    }
    MissingRange missing;
    NextMissingRange(request->offset, request->length, &missing);
    if (missing.length == 0) {
        return missing.reachesEnd ? kServeDone : kServeProgress;
    }
    if (http_ == nullptr || chunkSize <= 0) {
        return kServeFailed;
    }
    TransferSlotPool& pool = tracker_->Pool();
    const SlotDescriptor slots = pool.AllocateBestEffort(SlotsFor(missing.length, pool.SlotSize()));
    const uint64_t room = static_cast<uint64_t>(SlotRunLength(slots)) * pool.SlotSize();
    if (room < missing.length) {
        // Fewer slots than the run needs: as many whole chunks as they hold.
        const uint64_t chunk = static_cast<uint64_t>(chunkSize);
        // With 16384-byte slots and 65536-byte chunks, 6 slots have room for 98304 bytes and one
        // chunk is fetched; 3 slots hold no whole chunk, so the step fails below. reachesEnd is
        // cleared because the shortened fetch no longer closes the gap.
        missing.length = room / chunk * chunk;
        missing.reachesEnd = false;
    }
    if (missing.length == 0) {
        pool.ReleaseSlots(slots);
        return kServeFailed;
    }
    uint8_t* memory = pool.SlotAddress(slots);
    if (!http_->Fetch(memory, missing.start, missing.length)) {
        pool.ReleaseSlots(slots);
        return kServeFailed;
    }
    Streaming::AddTransferredBytes(missing.length);
    const bool written = WriteChunk(memory, missing.start, static_cast<uint32_t>(missing.length));
    pool.ReleaseSlots(slots);
    if (!written) {
        return kServeFailed;
    }
    return missing.reachesEnd ? kServeDone : kServeProgress;
}

// Serves a read of part of a chunk: the whole chunk is fetched into slots, the asked part is
// copied out and the chunk is stored for later reads. Only the fetch decides the result, so the
// read succeeds even when the store does not take the chunk.
bool StorageRecord::FetchPartialChunk(void* buffer, uint64_t offset, uint32_t length) {
    if (http_ == nullptr) {
        return false;
    }
    ChunkRun run{offset, length, 0};
    if (store_ != nullptr) {
        store_->AlignRange(&run);
    }
    if (run.offset > offset || run.offset + run.length < offset + length) {
        return false;
    }
    TransferSlotPool& pool = tracker_->Pool();
    const uint32_t wanted = SlotsFor(run.length, pool.SlotSize());
    const SlotDescriptor slots = pool.AllocateBestEffort(wanted);
    // The run must be in memory whole before the copy, so fewer slots are no use here, unlike in
    // ServeRequest.
    if (SlotRunLength(slots) < wanted || wanted == 0) {
        pool.ReleaseSlots(slots);
        return false;
    }
    uint8_t* memory = pool.SlotAddress(slots);
    const bool fetched = http_->Fetch(memory, run.offset, run.length);
    if (fetched) {
        // At offset 20000 in 16384-byte chunks the run starts at 16384, so the copy starts 3616
        // bytes in.
        std::memcpy(buffer, memory + (offset - run.offset), length);
        Streaming::AddTransferredBytes(length);
        WriteChunk(memory, run.offset, static_cast<uint32_t>(run.length));
    }
    pool.ReleaseSlots(slots);
    return fetched;
}

// Fetches straight into the caller's buffer and then stores the bytes. Once the fetch has worked
// the result is true, whatever becomes of the store's copy.
bool StorageRecord::FetchAlignedRange(void* buffer, uint64_t offset, uint32_t length) {
    if (http_ == nullptr || !http_->Fetch(buffer, offset, length)) {
        return false;
    }
    TransferSlotPool& pool = tracker_->Pool();
    const uint32_t wanted = SlotsFor(length, pool.SlotSize());
    const SlotDescriptor slots = wanted <= kMaxSlotRun ? pool.AllocateExact(wanted) : 0;
    if (SlotRunLength(slots) == wanted && wanted > 0) {
        uint8_t* memory = pool.SlotAddress(slots);
        std::memcpy(memory, buffer, length);
        WriteChunk(memory, offset, length);
        pool.ReleaseSlots(slots);
    } else {
        pool.ReleaseSlots(slots);
        WriteChunk(buffer, offset, length);
    }
    return true;
}

// Hands the slots over to the queue, which releases them after the write, so the caller must not
// release this use itself. The request's reference is taken before the entry can be seen, as the
// storage thread may complete it at once.
void StorageRecord::QueueWrite(FetchRequest* request, SlotDescriptor slots, uint64_t offset, uint32_t length) {
    if (request != nullptr) {
        FetchRequest::AddPendingReference(request);
    }
    {
        Lock::ScopedLock guard(&mutex_);
        pending_.push_back({request, slots, offset, length});
    }
    // Called with the record's mutex free: the storage thread locks the tracker and then a record,
    // and Wake locks the tracker, so holding the record here could deadlock.
    if (tracker_) {
        tracker_->Wake();
    }
}

// Writes queued entries in order and returns whether the queue is empty. The budget is checked
// before each entry, so the last may go over it: with a budget of 1048576 and entries of 400000
// bytes, three are handled, 1200000 in all.
bool StorageRecord::ProcessPendingWrites(uint64_t budget) {
    // Requests are completed after the mutex is let go: a completion may release what holds them.
    std::vector<std::pair<FetchRequest*, bool>> finished;
    bool empty = false;
    {
        Lock::ScopedLock guard(&mutex_);
        uint64_t handled = 0;
        while (handled <= budget && !pending_.empty()) {
            const PendingWrite entry = pending_.front();
            pending_.pop_front();
            const bool written =
                store_ != nullptr && store_->WriteChunk(SlotAddress(entry.slots), entry.offset, entry.length);
            handled += entry.length;
            if (entry.request != nullptr) {
                finished.emplace_back(entry.request, !written);
            }
            tracker_->Pool().ReleaseSlots(entry.slots);
        }
        empty = pending_.empty();
    }
    for (const auto& [request, failed] : finished) {
        FetchRequest::Complete(request, failed);
    }
    return empty;
}

bool StorageRecord::HasPendingWrites() {
    Lock::ScopedLock guard(&mutex_);
    return !pending_.empty();
}

// Writes on the calling thread, in passes that let go of the mutex in between, and flushes the
// store once the queue was seen empty.
bool StorageRecord::FlushPendingWrites() {
    while (!ProcessPendingWrites(kFlushBudget)) {
    }
    Flush();
    return true;
}

// ---- Tracker -------------------------------------------------------------------------------------

StorageTracker::StorageTracker() : pool_(GetSlotSize()) {
    Lock::InitMutex(&mutex_);
    Thread::CreateEvent(&wake_);
}

StorageTracker::~StorageTracker() {
    Stop();
    Thread::DestroyEvent(&wake_);
    Lock::DestroyMutex(&mutex_);
}

// The map's pointer counts as no reference; the returned one is taken while the mutex still shuts
// out DropRecord. A new record uses the slot size as its chunk size until AttachStore puts the
// store's in its place.
StorageRef StorageTracker::GetOrCreate(int32_t id) {
    Lock::ScopedLock guard(&mutex_);
    StorageRecord*& slot = records_[id];
    if (slot == nullptr) {
        slot = new StorageRecord(this, id, static_cast<int32_t>(GetSlotSize()));
    }
    return StorageRef(slot);
}

StorageRef StorageTracker::Find(int32_t id) {
    Lock::ScopedLock guard(&mutex_);
    auto found = records_.find(id);
    return found != records_.end() ? StorageRef(found->second) : StorageRef();
}

size_t StorageTracker::RecordCount() {
    Lock::ScopedLock guard(&mutex_);
    return records_.size();
}

// Shares its mutex with GetOrCreate and Find: either a lookup has raised the count first and the
// record stays, or the record leaves the map before anyone can find it. On true the caller must
// delete it.
bool StorageTracker::DropRecord(StorageRecord* record) {
    Lock::ScopedLock guard(&mutex_);
    if (record->refs_.fetch_sub(1) != 1) {
        return false;
    }
    auto found = records_.find(record->fileId);
    if (found != records_.end() && found->second == record) {
        records_.erase(found);
    }
    return true;
}

// Also creates the thread if there is none; the mutex keeps two callers from creating two. After
// Stop no thread is started again.
void StorageTracker::Wake() {
    Lock::ScopedLock guard(&mutex_);
    Thread::SignalEvent(&wake_);
    if (thread_ == nullptr && !stop_) {
        Thread::Create(&ThreadMain, this, &thread_, "Streaming Storage Thread");
    }
}

bool StorageTracker::StartThread() {
    Lock::ScopedLock guard(&mutex_);
    if (thread_ == nullptr && !stop_) {
        Thread::Create(&ThreadMain, this, &thread_, "Streaming Storage Thread");
    }
    return thread_ != nullptr;
}

bool StorageTracker::HasThread() {
    Lock::ScopedLock guard(&mutex_);
    return thread_ != nullptr;
}

// Adds to the given values without clearing them, so callers start from 0 and pass no null.
void StorageTracker::SumSizes(uint64_t* local, uint64_t* total) {
    Lock::ScopedLock guard(&mutex_);
    for (const auto& [id, record] : records_) {
        *total += record->dataSize;
        *local += record->GetLocalSize();
    }
}

// Taking the handle out under the mutex makes a second Stop, such as the destructor's, find
// nothing to join. The join is outside the mutex, since the thread needs it to see stop_. Writes
// still queued stay with their records.
void StorageTracker::Stop() {
    Thread::ThreadHandle* thread = nullptr;
    {
        Lock::ScopedLock guard(&mutex_);
        stop_ = true;
        Thread::SignalEvent(&wake_);
        thread = thread_;
        thread_ = nullptr;
    }
    if (thread != nullptr) {
        // The storage thread may drop the last reference of its own tracker: it is not joined by itself.
        if (Thread::GetCurrent() != thread) {
            Thread::Join(thread);
        }
        Thread::Release(thread);
    }
}

int32_t StorageTracker::ThreadMain(void* argument) {
    auto* tracker = static_cast<StorageTracker*>(argument);
    // The thread holds its tracker: a record it writes for may be the last thing holding it.
    const Lock::RefPtr<StorageTracker> hold(tracker);
    for (;;) {
        {
            Lock::ScopedLock guard(&tracker->mutex_);
            // On return the guard unlocks before hold lets the tracker go, so the mutex still
            // exists at that moment; the order of the two declarations matters.
            if (tracker->stop_) {
                return 1;
            }
        }
        Thread::WaitEvent(&tracker->wake_);
        for (;;) {
            // Declared outside the guard's scope so that it is released after the mutex: a last
            // release locks the same mutex in DropRecord.
            StorageRef record;
            {
                Lock::ScopedLock guard(&tracker->mutex_);
                if (tracker->stop_) {
                    break;
                }
                for (const auto& [id, candidate] : tracker->records_) {
                    if (candidate->HasPendingWrites()) {
                        record = StorageRef(candidate);
                        break;
                    }
                }
            }
            if (!record) {
                break;
            }
            record->ProcessPendingWrites(kThreadStepBudget);
        }
    }
}

// ---- Lookups and read arithmetic -----------------------------------------------------------------

StorageRef GetStorageRecord(const char* path, bool findOnly) {
    if (path == nullptr) {
        return StorageRef();
    }
    const Streaming::ManifestPtr manifest = Streaming::GetManifestInfo();
    const int32_t id = manifest->LookupFile(path);
    if (id < 0 || !manifest->tracker) {
        return StorageRef();
    }
    // With findOnly a listed file that has no record yet gives an empty reference instead of a new
    // record.
    return findOnly ? manifest->tracker->Find(id) : manifest->tracker->GetOrCreate(id);
}

// Cuts a read down to its first piece of one kind: local, whole missing chunks, or part of a
// missing chunk. With missing.start at 32768, a read of 50000 bytes at 0 gives a local piece of
// 32768; the rest needs another call.
void ClassifyRead(ReadPiece* piece, uint64_t position, uint64_t length, const MissingRange& missing) {
    piece->offset = position;
    const uint64_t chunk = piece->chunkSize;
    if (missing.start > position) {
        piece->state = kPieceLocal;
        piece->length = std::min(length, missing.start - position);
        return;
    }
    if (missing.start == position && missing.length == 0) {
        piece->state = kPieceLocal;
        piece->length = length;
        return;
    }
    // Without a chunk size the remainders below would divide by zero, so an empty piece comes
    // back.
    if (chunk == 0) {
        piece->state = 0;
        piece->length = 0;
        return;
    }
    // The run may start before the position (at its chunk's start); its end lies past it.
    const uint64_t available = std::min(length, missing.start + missing.length - position);
    // In 16384-byte chunks, 40000 available bytes at position 16384 give an aligned piece of
    // 32768, whole chunks only. At position 20000 the unaligned piece is 12768 bytes and ends at
    // 32768, where whole chunks can follow. A tail shorter than a chunk counts as unaligned even
    // at a chunk's start.
    if (position % chunk == 0 && available >= chunk) {
        piece->state = kPieceRemoteAligned;
        piece->length = available - available % chunk;
    } else {
        piece->state = kPieceRemoteUnaligned;
        piece->length = std::min(available, chunk - position % chunk);
    }
}

}  // namespace Zentrova::Storage

namespace Zentrova::Streaming {

bool StartStorageThread(Storage::StorageTracker* tracker) { return tracker != nullptr && tracker->StartThread(); }

}  // namespace Zentrova::Streaming

/*
 * Checks the storage layer from the bottom up: the slot pool and the read arithmetic on their own,
 * then records, their tracker and the storage thread working together over local partial files.
 * The record tests share a fixture that makes a new tracker for each test and builds records with
 * chosen chunks already written, so the expected offsets follow from 4096-byte chunks and a file
 * that ends 100 bytes short of a chunk boundary. Work finished on the storage thread is observed
 * through waits with a time limit and through a callback that deletes itself after storing its
 * result.
 */
#include "System/Streaming/StorageRecord.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "System/Streaming/FetchQueue.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace Zentrova::Storage {
namespace {

using Streaming::Testing::PatternBytes;
using Streaming::Testing::ScratchTest;

// Marks the slots of the runs used, leaving the others free.
void Occupy(TransferSlotPool* pool, const std::vector<std::pair<uint32_t, uint32_t>>& freeRuns) {
    // Take everything, then give back the free runs.
    std::vector<SlotDescriptor> taken;
    // One call cannot empty the pool, because a descriptor counts at most 127 of the 128 slots; a
    // fresh pool gives 127 and then 1 before 0 ends the loop.
    for (SlotDescriptor run = pool->AllocateBestEffort(kMaxSlotRun); run != 0; run = pool->AllocateBestEffort(kMaxSlotRun)) {
        taken.push_back(run);
    }
    // Slots go back one at a time, so a slot named by two overlapping runs is still released only
    // once. The runs are half-open: {10, 3} frees 10, 11 and 12.
    for (uint32_t slot = 0; slot < kTransferSlots; ++slot) {
        bool inFreeRun = false;
        for (const auto& [first, count] : freeRuns) {
            inFreeRun = inFreeRun || (slot >= first && slot < first + count);
        }
        if (inFreeRun) {
            pool->ReleaseSlots(MakeSlots(slot, 1));
        }
    }
}

TEST(TransferSlots, BestEffortTakesTheLongestRunAndExactOnlyTheWantedLength) {
    TransferSlotPool pool(1024);
    Occupy(&pool, {{10, 3}, {40, 5}, {90, 3}});
    // Eight slots are not available in a row, so the longest run wins although the one at 10 comes
    // first: 40 to 44, five slots.
    const SlotDescriptor best = pool.AllocateBestEffort(8);
    EXPECT_EQ(SlotFirst(best), 40u);
    EXPECT_EQ(SlotRunLength(best), 5u);
    EXPECT_EQ(pool.AllocateExact(4), 0u);  // only runs of 3 are left
    const SlotDescriptor exact = pool.AllocateExact(3);
    EXPECT_EQ(SlotFirst(exact), 10u);
    EXPECT_EQ(SlotRunLength(exact), 3u);
    EXPECT_EQ(pool.SlotAddress(exact), pool.SlotAddress(MakeSlots(0, 1)) + 10 * 1024);
    // Releasing one run must leave the other alone: slot 40 drops to no use while slot 10 keeps
    // the use taken by the exact allocation.
    pool.ReleaseSlots(best);
    EXPECT_EQ(pool.UseCount(40), 0u);
    EXPECT_EQ(pool.UseCount(10), 1u);
    // Slots 40 to 44 are free again here, so the 0 comes from asking for nothing and not from a
    // full pool.
    EXPECT_EQ(pool.AllocateBestEffort(0), 0u);
}

TEST(TransferSlots, AFreshPoolHandsOutRunsInOrderAndCountsThem) {
    TransferSlotPool pool(512);
    // The count field has seven bits, so the request for 200 is cut to 127. That leaves slot 127
    // alone, which is why the next request for 4 gets a run of 1.
    const SlotDescriptor a = pool.AllocateBestEffort(200);  // more than a descriptor holds
    EXPECT_EQ(SlotFirst(a), 0u);
    EXPECT_EQ(SlotRunLength(a), kMaxSlotRun);
    const SlotDescriptor b = pool.AllocateBestEffort(4);
    EXPECT_EQ(SlotFirst(b), 127u);
    EXPECT_EQ(SlotRunLength(b), 1u);
    EXPECT_EQ(pool.AllocateBestEffort(1), 0u);
    const TransferSlotPool::Statistics stats = pool.GetStatistics();
    // The highest index is first + count, so the run at 127 with one slot gives 128, one past the
    // last valid slot number.
    EXPECT_EQ(stats.highestIndex, 128u);
    EXPECT_EQ(stats.largestRun, 127u);
    EXPECT_EQ(stats.totalHandedOut, 128u);
    EXPECT_EQ(stats.inUse, 128u);
    pool.ReleaseSlots(a);
    pool.ReleaseSlots(b);
    EXPECT_EQ(pool.GetStatistics().inUse, 0u);
    // The peak is a high-water mark: it stays at 128 after inUse has gone back to 0.
    EXPECT_EQ(pool.GetStatistics().peakInUse, 128u);
}

// A run addressed from its first slot never reaches past the pool's buffer.
TEST(TransferSlots, ReferencesThatWouldWrapPastTheLastSlotAreRefused) {
    TransferSlotPool pool(1000);
    const SlotDescriptor inside = pool.AddSlotReferences(120, 1500, 5000);  // slots 121..125
    EXPECT_EQ(SlotFirst(inside), 121u);
    EXPECT_EQ(SlotRunLength(inside), 5u);
    EXPECT_EQ(pool.UseCount(121), 1u);
    EXPECT_EQ(pool.AddSlotReferences(120, 5000, 5000), 0u);    // 125..129 would wrap
    // The starting slot may wrap, and only a run that crosses the end is refused: 100 + 30000 /
    // 1000 = 130, which is slot 2 modulo 128, and one slot fits there.
    const SlotDescriptor wrapped = pool.AddSlotReferences(100, 30000, 10);  // slot 130 is slot 2
    EXPECT_EQ(SlotFirst(wrapped), 2u);
    EXPECT_EQ(SlotRunLength(wrapped), 1u);
    pool.ReleaseSlots(wrapped);
    EXPECT_EQ(pool.AddSlotReferences(126, 0, 3000), 0u);       // 126..128
    EXPECT_EQ(pool.AddSlotReferences(0, 0, 0), 0u);
    // Byte 999 is the last one of the 1000-byte first slot, so the reference stays on slot 127;
    // byte 1000 would belong to the next slot.
    EXPECT_EQ(SlotFirst(pool.AddSlotReference(127, 999)), 127u);
    EXPECT_EQ(pool.UseCount(127), 1u);
    pool.ReleaseSlots(inside);
    EXPECT_EQ(pool.UseCount(121), 0u);
}

// Sets only start and length; chunkCount and reachesEnd keep their defaults, so the expected
// pieces below must follow from the run's position alone.
MissingRange Missing(uint64_t start, uint64_t length) {
    MissingRange range;
    range.start = start;
    range.length = length;
    return range;
}

// A piece ends at the first change of kind. Local bytes run up to the missing run (2000 - 100 =
// 1900) or to the end of the read. From a chunk boundary only whole chunks are taken, so 2500
// bytes at 3000 give 2000; one byte later the piece stops at the next boundary, 4000 - 3001 = 999.
// Less than a whole chunk counts as unaligned even at a boundary, as the 250-byte last chunk
// shows.
TEST(ClassifyReadTest, PiecesAlongTheMissingRun) {
    constexpr uint64_t c = 1000;
    const struct {
        const char* name;
        uint64_t position, length;
        MissingRange missing;
        uint32_t state;
        uint64_t pieceLength;
    } cases[] = {
        {"local bytes before the run", 100, 5000, Missing(2000, 3000), kPieceLocal, 1900},
        {"all local", 100, 5000, Missing(100, 0), kPieceLocal, 5000},
        {"local bytes reaching past the read", 100, 500, Missing(2000, 1000), kPieceLocal, 500},
        {"boundary, three missing chunks, 2.5 chunks read", 3000, 2500, Missing(3000, 3000), kPieceRemoteAligned, 2000},
        {"one byte after the boundary", 3001, 2500, Missing(3000, 3000), kPieceRemoteUnaligned, 999},
        {"inside a chunk whose run starts before", 3500, 200, Missing(3000, 1000), kPieceRemoteUnaligned, 200},
        {"boundary, less than a chunk", 3000, 600, Missing(3000, 3000), kPieceRemoteUnaligned, 600},
        {"a short last chunk", 3000, 250, Missing(3000, 250), kPieceRemoteUnaligned, 250},
    };
    for (const auto& test : cases) {
        ReadPiece piece;
        // The chunk size is an input carried in the piece; offset, length and state are filled in
        // by the call.
        piece.chunkSize = c;
        ClassifyRead(&piece, test.position, test.length, test.missing);
        EXPECT_EQ(piece.offset, test.position) << test.name;
        EXPECT_EQ(piece.state, test.state) << test.name;
        EXPECT_EQ(piece.length, test.pieceLength) << test.name;
    }
}

class StorageRecordTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        // The slot size is set before the tracker is constructed, because a pool's slot size is
        // const once made. With 4096 bytes, one slot holds one chunk of the test files.
        SetSlotSize(4096);
        tracker_ = new StorageTracker();
    }
    void TearDown() override {
        // The fixture's reference is dropped before the slot size changes back for later tests.
        tracker_.Reset();
        SetSlotSize(16384);
        ScratchTest::TearDown();
    }
    // A record over a new storage file of chunks 4096-byte chunks, the listed ones written.
    StorageRef RecordWith(int32_t id, uint32_t chunks, const std::vector<uint32_t>& local) {
        StorageRef record = tracker_->GetOrCreate(id);
        // The last chunk is deliberately short: two chunks give 8092 bytes, of which the second
        // holds 3996.
        const uint64_t size = static_cast<uint64_t>(chunks) * 4096 - 100;
        PartialFile* store = OpenLocalPartialFile(Path("s" + std::to_string(id)).c_str(), size, 1, nullptr);
        // A fatal ASSERT cannot be used in a function that returns a value, so the check is an
        // EXPECT and execution goes on after a failure.
        EXPECT_NE(store, nullptr);
        // The record owns the store from here on and destroys it with itself; it also takes its
        // chunk size from it.
        record->AttachStore(store, size);
        const std::string data = PatternBytes(size, static_cast<uint32_t>(id));
        for (uint32_t chunk : local) {
            const uint64_t offset = chunk * 4096ULL;
            const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(4096, size - offset));
            EXPECT_TRUE(record->WriteChunk(data.data() + offset, offset, length));
        }
        return record;
    }
    Lock::RefPtr<StorageTracker> tracker_;
};

TEST_F(StorageRecordTest, TheNextMissingRunIsChunkAligned) {
    // Chunks 2, 3, 5, 6 and 7 are missing. The first query ends exactly at the end of the file,
    // yet reports only chunks 2 and 3, since local chunk 4 ends the run; the result is false
    // because more of the range lies beyond it.
    StorageRef record = RecordWith(1, 8, {0, 1, 4});
    EXPECT_EQ(record->chunkSize, 4096);
    MissingRange missing;
    EXPECT_FALSE(record->NextMissingRange(100, 8 * 4096 - 200, &missing));
    EXPECT_EQ(missing.start, 2 * 4096u);
    EXPECT_EQ(missing.length, 2 * 4096u);
    EXPECT_EQ(missing.chunkCount, 2u);

    // With nothing missing the result is true, the length is 0 and start is the end of the range,
    // 100 + 5000.
    EXPECT_TRUE(record->NextMissingRange(100, 5000, &missing));  // all local
    EXPECT_EQ(missing.length, 0u);
    EXPECT_EQ(missing.start, 5100u);

    // Inside a missing chunk: the run is measured up to the chunk boundary past the range's end.
    EXPECT_TRUE(record->NextMissingRange(2 * 4096 + 10, 100, &missing));
    // The start is rounded down from 8202 to 8192, so it can lie before the range asked for. Chunk
    // 3 is missing too but is not counted, as the range ends in chunk 2.
    EXPECT_EQ(missing.start, 2 * 4096u);
    EXPECT_EQ(missing.length, 4096u);
    EXPECT_EQ(missing.chunkCount, 1u);

    EXPECT_TRUE(record->NextMissingRange(5 * 4096, 3 * 4096 - 100, &missing));  // to the short end
    EXPECT_EQ(missing.start, 5 * 4096u);
    EXPECT_EQ(missing.length, 3 * 4096u - 100);
    EXPECT_EQ(missing.chunkCount, 3u);

    // A record without a store also answers false, so false alone does not prove that a missing
    // run was found.
    StorageRef bare = tracker_->GetOrCreate(9);
    EXPECT_FALSE(bare->NextMissingRange(0, 10, &missing));
    EXPECT_FALSE(missing.reachesEnd);
    EXPECT_FALSE(bare->IsLocal(0, 10));
    EXPECT_FALSE(bare->FetchPartialChunk(nullptr, 0, 10));  // no source
}

TEST_F(StorageRecordTest, ARecordLeavesItsTrackerWithItsLastReference) {
    {
        StorageRef first = tracker_->GetOrCreate(3);
        StorageRef again = tracker_->GetOrCreate(3);
        EXPECT_EQ(first.Get(), again.Get());
        // The two handles account for both references; the tracker's map holds none, which is what
        // lets the record disappear with the last handle.
        EXPECT_EQ(first->RefCount(), 2);
        EXPECT_EQ(tracker_->Find(3).Get(), first.Get());
        EXPECT_FALSE(tracker_->Find(4));
        EXPECT_EQ(tracker_->RecordCount(), 1u);
    }
    EXPECT_EQ(tracker_->RecordCount(), 0u);
    EXPECT_FALSE(tracker_->Find(3));

    // A record may outlive everything else that holds its tracker.
    StorageRef survivor = RecordWith(5, 2, {0});
    uint64_t local = 0;
    uint64_t total = 0;
    tracker_->SumSizes(&local, &total);
    EXPECT_EQ(total, 2 * 4096u - 100);
    EXPECT_EQ(local, 4096u);
    tracker_->Stop();
    // This drops only the fixture's reference. The record holds its tracker as well, so the
    // tracker lives until the survivor is released below.
    tracker_.Reset();
    EXPECT_TRUE(survivor->IsLocal(0, 4096));
    survivor.Reset();
}

// Must be created with new, since it deletes itself when run, and the two variables it points to
// must outlive that run.
class CountingCallback : public Streaming::CompletionCallback {
public:
    explicit CountingCallback(int* runs, bool* success) : runs_(runs), success_(success) {}
    // It may run on the storage thread.
    void OnComplete() override {
        // The result is stored before the count is raised, so a thread that sees the count at 1
        // also sees the final result.
        std::atomic_ref<bool>(*success_).store(Succeeded());
        std::atomic_ref<int>(*runs_).fetch_add(1);
        delete this;
    }

private:
    int* runs_;
    bool* success_;
};

TEST_F(StorageRecordTest, TheStorageThreadWritesQueuedSlotsAndCompletesTheirRequests) {
    StorageRef record = RecordWith(7, 4, {});
    const std::string data = PatternBytes(4096, 70);
    const SlotDescriptor slots = tracker_->Pool().AllocateExact(1);
    ASSERT_NE(slots, 0u);
    std::memcpy(record->SlotAddress(slots), data.data(), data.size());

    FetchRequest* request = FetchRequest::Create(record, 4096, 4096);
    EXPECT_EQ(request->state, kRequestPending);
    int runs = 0;
    bool success = false;
    FetchRequest::SetCallback(request, new CountingCallback(&runs, &success));
    record->QueueWrite(request, slots, 4096, 4096);
    // The extra reference keeps the request readable for the checks below, whatever the storage
    // thread gives up in the meantime.
    FetchRequest::AddRef(request);
    // The false does not report a failure: the request ends satisfied. The queued write holds a
    // pending count of its own, separate from this one.
    FetchRequest::Complete(request, false);  // the creator's own pending count
    EXPECT_NE(FetchRequest::WaitFor(request, 10000), 0u);
    EXPECT_EQ(request->state, kRequestSatisfied);
    EXPECT_TRUE(record->IsLocal(4096, 4096));
    EXPECT_FALSE(record->HasPendingWrites());
    EXPECT_EQ(tracker_->Pool().UseCount(SlotFirst(slots)), 0u);
    std::string back(4096, '\0');
    ASSERT_TRUE(record->Fetch(back.data(), 4096, 4096));
    EXPECT_EQ(back, data);
    EXPECT_TRUE(tracker_->HasThread());
    // The callback runs with the last reference, which the storage thread may still hold a moment.
    FetchRequest::Release(request);
    // Polls for up to 2000 * 5 ms, about ten seconds, and stops as soon as the callback has run.
    for (int i = 0; i < 2000 && std::atomic_ref<int>(runs).load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(std::atomic_ref<int>(runs).load(), 1);
    EXPECT_TRUE(std::atomic_ref<bool>(success).load());

    // A write that fails completes its request as failed.
    FetchRequest* failing = FetchRequest::Create(record, 100, 10);
    record->QueueWrite(failing, tracker_->Pool().AllocateExact(1), 100, 10);  // not at a chunk boundary
    // True here does not mean that the write succeeded; the failure shows only in the request's
    // state.
    EXPECT_TRUE(record->FlushPendingWrites());
    EXPECT_EQ(failing->state, kRequestFailed);
    FetchRequest::Release(failing);
}

TEST_F(StorageRecordTest, RequestStatesFollowTheirStorage) {
    StorageRef record = RecordWith(8, 2, {0});
    // Bytes 10 to 109 lie in local chunk 0, so the request is satisfied on creation and has
    // nothing pending, while one in chunk 1 starts with a single pending count.
    FetchRequest* local = FetchRequest::Create(record, 10, 100);
    EXPECT_EQ(local->state, kRequestSatisfied);
    EXPECT_EQ(local->pending, 0u);
    FetchRequest* remote = FetchRequest::Create(record, 4096, 10);
    EXPECT_EQ(remote->state, kRequestPending);
    EXPECT_EQ(remote->pending, 1u);
    FetchRequest* none = FetchRequest::Create(StorageRef(), 0, 10);
    EXPECT_EQ(none->state, kRequestAttemptFailed);
    // A record without a store leaves the request pending, unlike the empty reference above, which
    // fails the attempt at once.
    FetchRequest* storeless = FetchRequest::Create(tracker_->GetOrCreate(20), 0, 10);
    EXPECT_EQ(storeless->state, kRequestPending);

    // A replaced callback learns it failed; the last release tells the kept one the final state.
    int runs[2] = {0, 0};
    // Both flags start as true, so a false seen later must have been written by a callback.
    bool success[2] = {true, true};
    FetchRequest::SetCallback(remote, new CountingCallback(&runs[0], &success[0]));
    FetchRequest::SetCallback(remote, new CountingCallback(&runs[1], &success[1]));
    EXPECT_EQ(runs[0], 1);
    EXPECT_FALSE(success[0]);
    FetchRequest::Cancel(remote);
    EXPECT_EQ(FetchRequest::WaitFor(remote, 1000), kRequestCancelled);
    // WaitFor consumes the wake: a second call with no time to wait returns 0 although the request
    // is still cancelled.
    EXPECT_EQ(FetchRequest::WaitFor(remote, 0), 0u);  // the wake was taken
    FetchRequest::Release(remote);
    // No polling is needed here, because the release above was the last one and ran the callback
    // on this thread.
    EXPECT_EQ(runs[1], 1);
    EXPECT_FALSE(success[1]);
    for (FetchRequest* request : {local, none, storeless}) {
        FetchRequest::Release(request);
    }
}

}  // namespace
}  // namespace Zentrova::Storage

/*
 * Tests storage files that record which chunks of their data are local: the data comes first, then
 * one bit per chunk, then a 24-byte trailer. The fixture cuts the chunk size to 16 bytes so that
 * positions can be worked out by hand, and the tests write, close and reopen stores in a scratch
 * directory and compare their answers with the raw bytes on disk. A lock file beside the storage
 * decides which store may write the bits, so the order of opens and closes matters. Two tests
 * start child processes, whose registered bodies are looked up by name in the disabled test at the
 * end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "System/File/File.h"
#include "System/Platform/File.h"
#include "System/Platform/Process.h"
#include "System/Streaming/PartialFile.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace Zentrova::Storage {
namespace {

namespace fs = std::filesystem;
using Streaming::Testing::PatternBytes;
using Streaming::Testing::ReadWhole;
using Streaming::Testing::WriteWhole;

constexpr uint64_t kData = 100;  // seven chunks of 16 bytes, the last one 4 bytes long
// Seven chunks need (7 + 7) / 8 = 1 bitfield byte, so a storage of this data is 100 + 1 + 24 = 125
// bytes long.
constexpr uint64_t kStorageSize = kData + 1 + 24;

// Holds the trailer's fields in file order. The defaults remain when a file is too short to have a
// trailer.
struct TrailerFields {
    std::string magic;
    uint32_t format = 0;
    int32_t version = 0;
    uint64_t dataSize = 0;
    int32_t chunk = 0;
};

// Decodes the last 24 bytes of a file: magic at 0, format at 4, version at 8, data size at 12,
// chunk size at 20. A shorter file gives the default fields, which keeps the subtraction below
// from pointing before the start of the string.
TrailerFields TrailerOf(const std::string& file) {
    TrailerFields t;
    if (file.size() < 24) {
        return t;
    }
    const char* at = file.data() + file.size() - 24;
    t.magic.assign(at, 4);
    std::memcpy(&t.format, at + 4, 4);
    std::memcpy(&t.version, at + 8, 4);
    // The 8-byte size starts 12 bytes into the trailer, where a uint64_t need not be aligned, so
    // the bytes are copied instead of read through a cast pointer.
    std::memcpy(&t.dataSize, at + 12, 8);
    std::memcpy(&t.chunk, at + 20, 4);
    return t;
}

using Store = std::unique_ptr<PartialFile>;

// Gives each test its own scratch directory and small settings. The setters take no store and act
// on the whole process, so TearDown has to put the usual values back or a later test would run
// with 16-byte chunks.
class PartialFileTest : public Streaming::Testing::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        SetSlotSize(16);
        SetOpenRetryWaitDivisor(1000);
    }
    void TearDown() override {
        SetSlotSize(16384);
        SetOpenRetryWaitDivisor(1);
        SetBitfieldFlushInterval(28000);
        ScratchTest::TearDown();
    }
    // Returns null when the open fails, which some tests expect. The close happens when the
    // returned pointer is reset or goes out of scope, and tests that look at the lock file or the
    // bits on disk depend on that moment.
    Store Open(const std::string& name, uint64_t size = kData, int32_t version = 1) {
        return Store(OpenLocalPartialFile(Path(name).c_str(), size, version, nullptr));
    }
    // A storage of kData bytes whose chunks in `local` hold their data, written and closed.
    std::string MakeStorage(const std::string& name, const std::vector<int>& local, int32_t version = 1) {
        const std::string data = PatternBytes(kData, 9);
        Store store = Open(name, kData, version);
        EXPECT_NE(store, nullptr);
        for (int chunk : local) {
            const uint64_t offset = static_cast<uint64_t>(chunk) * 16;
            // Chunk 6 starts at 96 and gets min(16, 100 - 96) = 4 bytes. Without the limit the
            // write would read past the end of data.
            const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(16, kData - offset));
            EXPECT_TRUE(store->WriteChunk(data.data() + offset, offset, length)) << chunk;
        }
        // The close writes the bits and gives up the lock, so a caller can open the file again as
        // its holder.
        store.reset();
        return data;
    }
};

// A file of exactly the expected data size and with no trailer is taken as finished: each chunk
// counts as local, and the open itself appends the bitfield and the trailer behind the untouched
// data.
TEST_F(PartialFileTest, AFinishedPlainFileBecomesACompleteStorage) {
    const std::string data = PatternBytes(kData, 1);
    WriteWhole(Path("a.kvr"), data);
    Store store = Open("a.kvr", kData, 5);
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->IsComplete());
    EXPECT_EQ(store->GetLocalSize(), kData);
    EXPECT_TRUE(fs::exists(Path("a.kvr.lock")));
    const std::string file = ReadWhole(Path("a.kvr"));
    ASSERT_EQ(file.size(), kStorageSize);  // (7 + 7) / 8 bitfield bytes and the trailer
    EXPECT_EQ(file.substr(0, kData), data);
    // The lowest bit stands for chunk 0. Seven local chunks set bits 0 to 6, which makes 0x7F, and
    // the spare top bit stays clear.
    EXPECT_EQ(static_cast<uint8_t>(file[kData]), 0x7F);
    const TrailerFields t = TrailerOf(file);
    EXPECT_EQ(t.magic, "ptv3");
    EXPECT_EQ(t.format, 3u);
    EXPECT_EQ(t.version, 5);
    EXPECT_EQ(t.dataSize, kData);
    EXPECT_EQ(t.chunk, 16);
    std::string read(10, '\0');
    // The range covers the end of chunk 5 (bytes 90 to 95) and the short chunk 6 (96 to 99), so
    // the fetch crosses a chunk boundary.
    EXPECT_TRUE(store->Fetch(read.data(), 90, 10));
    EXPECT_EQ(read, data.substr(90));
    store.reset();
    EXPECT_FALSE(fs::exists(Path("a.kvr.lock")));  // released with the store
}

// WriteChunk accepts one whole chunk at its own boundary and nothing else. The new bits stay in
// memory until a flush, and a reopened storage takes them from disk.
TEST_F(PartialFileTest, ANewStorageTakesWholeChunksAndKeepsItsBits) {
    Store store = Open("new.kvr");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(fs::file_size(Path("new.kvr")), kStorageSize);
    EXPECT_EQ(store->GetLocalSize(), 0u);
    const std::string data = PatternBytes(kData, 2);
    // Only offsets 0 and 96 pass. The others start inside a chunk (8), are too short for their
    // chunk (10 of 16, 3 of 4), lie past the data (112) or are empty.
    const struct {
        uint64_t offset;
        uint32_t length;
        bool ok;
    } writes[] = {
        {0, 16, true}, {8, 16, false}, {16, 10, false}, {96, 4, true}, {96, 3, false}, {112, 16, false}, {32, 0, false},
    };
    for (const auto& w : writes) {
        // Each write passes the start of data whatever its offset, so chunk 6 holds the pattern's
        // first four bytes. The read at the end therefore compares chunk 0 alone.
        EXPECT_EQ(store->WriteChunk(data.data(), w.offset, w.length), w.ok) << w.offset << "+" << w.length;
    }
    EXPECT_TRUE(store->IsLocal(0, 16));
    // Byte 16 belongs to chunk 1, which is remote, and one remote byte makes the whole range
    // remote.
    EXPECT_FALSE(store->IsLocal(0, 17));
    EXPECT_TRUE(store->IsLocal(96, 4));
    std::string read(16, '\0');
    EXPECT_FALSE(store->Fetch(read.data(), 16, 16));  // not local
    EXPECT_EQ(static_cast<uint8_t>(ReadWhole(Path("new.kvr"))[kData]), 0x00);  // not flushed yet
    EXPECT_TRUE(store->Flush());
    // Chunks 0 and 6 give 0x01 + 0x40 = 0x41.
    EXPECT_EQ(static_cast<uint8_t>(ReadWhole(Path("new.kvr"))[kData]), 0x41);
    store.reset();

    SetSlotSize(32);  // a storage read from disk keeps its own chunk size
    Store again = Open("new.kvr");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->GetChunkSize(), 16);
    EXPECT_TRUE(again->IsLocal(0, 16));
    EXPECT_FALSE(again->IsLocal(16, 16));
    EXPECT_TRUE(again->Fetch(read.data(), 0, 16));
    EXPECT_EQ(read, data.substr(0, 16));
}

// The close compares the bits with those read at the open, so it writes a change even when the
// dirty range no longer names it.
TEST_F(PartialFileTest, ClosingWritesBitsThatChangedSinceTheLoad) {
    MakeStorage("c.kvr", {});
    Store store = Open("c.kvr");
    ASSERT_NE(store, nullptr);
    const std::string data = PatternBytes(16, 3);
    ASSERT_TRUE(store->WriteChunk(data.data(), 32, 16));
    store->dirtyFirst = -1;  // as if a flush had been lost: the close still compares with the load
    store->dirtyLast = -1;
    store.reset();
    // Offset 32 is chunk 2, and its bit is 1 << 2 = 0x04.
    EXPECT_EQ(static_cast<uint8_t>(ReadWhole(Path("c.kvr"))[kData]), 0x04);
}

// With chunks 0, 1 and 3 present, bytes 0 to 31 and 48 to 63 are local. The expected numbers below
// follow from these two stretches.
TEST_F(PartialFileTest, ChunkArithmeticAnswersForRanges) {
    MakeStorage("r.kvr", {0, 1, 3});
    Store store = Open("r.kvr");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->GetLocalSize(), 48u);
    EXPECT_EQ(store->CountLocalBytes(0, 32), 32u);
    EXPECT_EQ(store->CountLocalBytes(4, 8), 8u);
    // Bytes 20 to 59 hold 12 local bytes up to 31 and 12 more from 48 to 59, 24 together. The
    // count is in bytes, so partly covered chunks add only what the range touches.
    EXPECT_EQ(store->CountLocalBytes(20, 40), 24u);
    EXPECT_EQ(store->CountLocalBytes(32, 16), 0u);
    EXPECT_TRUE(store->IsLocal(0, 0));
    EXPECT_TRUE(store->IsLocal(40, 0));
    EXPECT_TRUE(store->IsLocal(0, 32));
    EXPECT_FALSE(store->IsLocal(0, 33));
    EXPECT_FALSE(store->IsLocal(90, 20));  // past the end

    // The range ends at 5 + 60 = 65. SkipLocal moves its start to the first remote byte, 32, and
    // keeps the end, which leaves 65 - 32 = 33 bytes.
    ByteRange range{5, 60};
    EXPECT_TRUE(store->SkipLocal(&range));
    EXPECT_EQ(range.offset, 32u);
    EXPECT_EQ(range.length, 33u);
    range = {0, 32};
    EXPECT_FALSE(store->SkipLocal(&range));
    // The range asks for 60 bytes, but chunk 3 is local from byte 48, so the remote stretch stops
    // after 48 - 32 = 16.
    range = {32, 60};
    EXPECT_TRUE(store->MeasureRemote(&range));
    EXPECT_EQ(range.length, 16u);
    range = {66, 2};
    EXPECT_TRUE(store->MeasureRemote(&range));
    // Chunk 4 ends at 80, so 80 - 66 = 14. The measured length may be greater than the 2 bytes
    // asked for, and a caller with a small buffer has to limit it.
    EXPECT_EQ(range.length, 14u);  // up to the chunk boundary past the end
    range = {0, 10};
    EXPECT_FALSE(store->MeasureRemote(&range));

    // AlignRange widens a range to whole chunks and returns their number: bytes 20 to 29 lie in
    // chunk 1 and become 16 to 31. At the end of the data the length stops at 100, so bytes 90 to
    // 99 become 80 to 99, 20 bytes and not 32. An empty range touches no chunk.
    ChunkRun run{20, 10, 0};
    EXPECT_EQ(store->AlignRange(&run), 1u);
    EXPECT_EQ(run.offset, 16u);
    EXPECT_EQ(run.length, 16u);
    run = {90, 10, 0};
    EXPECT_EQ(store->AlignRange(&run), 2u);
    EXPECT_EQ(run.offset, 80u);
    EXPECT_EQ(run.length, 20u);
    run = {50, 0, 7};
    EXPECT_EQ(store->AlignRange(&run), 0u);

    // False comes with a valid run: chunk 2 is reported, while chunks 4 to 6 are missing further
    // on. The next call answers true because its one run, 16 + 16 + 4 = 36 bytes, reaches the end
    // of the range. With nothing missing the answer is also true and the count is 0, so the count
    // has to be looked at as well.
    EXPECT_FALSE(store->FindMissingRun(0, kData, &run));
    EXPECT_EQ(run.offset, 32u);
    EXPECT_EQ(run.count, 1u);
    EXPECT_TRUE(store->FindMissingRun(64, 36, &run));
    EXPECT_EQ(run.offset, 64u);
    EXPECT_EQ(run.count, 3u);
    EXPECT_EQ(run.length, 36u);
    EXPECT_TRUE(store->FindMissingRun(0, 32, &run));
    EXPECT_EQ(run.count, 0u);

    // One byte is enough to make its whole chunk remote: byte 10 takes chunk 0 with it, and chunk
    // 1 keeps its bit.
    EXPECT_TRUE(store->MarkRemote(10, 1));
    EXPECT_FALSE(store->IsLocal(0, 16));
    EXPECT_TRUE(store->IsLocal(16, 16));
}

// WriteRange takes ranges that do not fit the chunks and makes a chunk local once each of its
// bytes has arrived.
TEST_F(PartialFileTest, AChunkIsLocalOnlyWhenAllOfItsBytesWereWritten) {
    Store store = Open("w.kvr");
    ASSERT_NE(store, nullptr);
    const std::string data = PatternBytes(kData, 4);
    ASSERT_TRUE(store->WriteRange(data.data(), 0, 10));
    // The two lengths add up to 20, more than a chunk, yet byte 15 is still absent. A plain sum of
    // lengths would make the chunk local too early; bytes written twice must count once.
    ASSERT_TRUE(store->WriteRange(data.data() + 5, 5, 10));  // overlaps: bytes 0 to 14 in all
    EXPECT_FALSE(store->IsLocal(0, 16));
    ASSERT_TRUE(store->WriteRange(data.data() + 15, 15, 1));
    EXPECT_TRUE(store->IsLocal(0, 16));

    ASSERT_TRUE(store->WriteRange(data.data() + 50, 50, 40));  // part of 3, all of 4, part of 5
    // Bytes 50 to 89 cover chunk 4 (64 to 79) fully, miss 48 and 49 of chunk 3, and miss 90 to 95
    // of chunk 5.
    EXPECT_TRUE(store->IsLocal(64, 16));
    EXPECT_FALSE(store->IsLocal(48, 16));
    EXPECT_FALSE(store->IsLocal(80, 16));
    ASSERT_TRUE(store->WriteRange(data.data() + 90, 90, 10));  // the rest of 5 and the short chunk 6
    EXPECT_TRUE(store->IsLocal(80, 20));
    // 95 + 10 = 105 runs past the data size of 100, so the range is refused.
    EXPECT_FALSE(store->WriteRange(data.data(), 95, 10));

    // Bytes counted by a store that went are taken over by the next store of the file.
    ASSERT_TRUE(store->WriteRange(data.data() + 32, 32, 8));
    store.reset();
    Store next = Open("w.kvr");
    ASSERT_NE(next, nullptr);
    // The first half of chunk 2 came through the former store. A bit cannot express half a chunk,
    // so the chunk becomes local here only because the byte counts outlived that store.
    ASSERT_TRUE(next->WriteRange(data.data() + 40, 40, 8));
    EXPECT_TRUE(next->IsLocal(32, 16));
    std::string read(kData, '\0');
    // Bytes 48 and 49 complete chunk 3, whose other 14 bytes were also written through the former
    // store.
    ASSERT_TRUE(next->WriteRange(data.data() + 48, 48, 2));
    ASSERT_TRUE(next->WriteRange(data.data() + 16, 16, 16));
    EXPECT_TRUE(next->IsLocal(0, kData));
    EXPECT_TRUE(next->Fetch(read.data(), 0, kData));
    EXPECT_EQ(read, data);
}

// Data can be written without the lock, but the bitfield belongs to the lock's holder. A store
// without the lock keeps its new bits in memory, and a later metadata write tries for the lock
// again.
TEST_F(PartialFileTest, OnlyTheLockHolderWritesMetadata) {
    const std::string data = MakeStorage("l.kvr", {0});
    Store holder = Open("l.kvr");
    ASSERT_NE(holder, nullptr);
    EXPECT_FALSE(holder->IsLockedElsewhere());
    Store other = Open("l.kvr");
    ASSERT_NE(other, nullptr);  // a consistent storage opens without the lock
    EXPECT_TRUE(other->IsLockedElsewhere());
    EXPECT_TRUE(other->WriteChunk(data.data() + 16, 16, 16));
    EXPECT_TRUE(other->Flush());  // answers true without writing
    const std::string file = ReadWhole(Path("l.kvr"));
    EXPECT_EQ(file.substr(16, 16), data.substr(16, 16));     // the data went in
    EXPECT_EQ(static_cast<uint8_t>(file[kData]), 0x01);      // the bits did not
    other.reset();
    EXPECT_TRUE(fs::exists(Path("l.kvr.lock")));  // not the other's to remove

    // Without the lock no new storage file is made.
    LockFile taken(Path("fresh.kvr") + ".lock");
    ASSERT_TRUE(taken.IsHeld());
    EXPECT_EQ(Open("fresh.kvr"), nullptr);
    EXPECT_TRUE(fs::exists(Path("fresh.kvr.lock")));

    // Once the holder has gone, the next metadata write takes the lock over.
    Store late = Open("l.kvr");
    ASSERT_NE(late, nullptr);
    EXPECT_TRUE(late->IsLockedElsewhere());
    // The holder has to close before the flush below, since its close removes the lock file and
    // lets the late store take it.
    holder.reset();
    EXPECT_FALSE(fs::exists(Path("l.kvr.lock")));
    EXPECT_TRUE(late->WriteChunk(data.data() + 32, 32, 16));
    EXPECT_TRUE(late->Flush());
    EXPECT_FALSE(late->IsLockedElsewhere());
    // Chunks 0 and 2 make 0x05. The bytes of chunk 1 are in the file too, but their bit was never
    // written because that store had no lock.
    EXPECT_EQ(static_cast<uint8_t>(ReadWhole(Path("l.kvr"))[kData]), 0x05);
}

// A flush by the holder renews the lock file's time, which is what IsStale judges. Without it a
// long-lived holder would come to look abandoned.
TEST_F(PartialFileTest, TheHolderTouchesTheLockAsAHeartbeat) {
    Store store = Open("h.kvr");
    ASSERT_NE(store, nullptr);
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(10);
    fs::last_write_time(Path("h.kvr.lock"), old);
    EXPECT_TRUE(store->lock.IsStale(50));
    const std::string data = PatternBytes(16, 5);
    ASSERT_TRUE(store->WriteChunk(data.data(), 0, 16));
    ASSERT_TRUE(store->Flush());
    EXPECT_FALSE(store->lock.IsStale(50));
    // The renewed time lies about ten minutes after the old one. Comparing with nine leaves a
    // minute for coarse file times.
    EXPECT_GT(fs::last_write_time(Path("h.kvr.lock")), old + std::chrono::minutes(9));
}

TEST_F(PartialFileTest, TrailersOfOtherSizesAndVersions) {
    MakeStorage("v.kvr", {0, 2}, -7);
    Store store = Open("v.kvr", kData, 7);  // a version and its negation match
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->IsLocal(32, 16));
    EXPECT_EQ(store->fileVersion, 7);
    store.reset();

    Store resized = Open("v.kvr", 200, 7);  // another data size: started again, all remote
    ASSERT_NE(resized, nullptr);
    EXPECT_FALSE(resized->IsLocal(0, 16));
    resized.reset();
    const std::string file = ReadWhole(Path("v.kvr"));
    // 200 bytes make 13 chunks, the last of 8 bytes, which need (13 + 7) / 8 = 2 bitfield bytes
    // before the 24 of the trailer.
    EXPECT_EQ(file.size(), 200u + 2 + 24);
    EXPECT_EQ(TrailerOf(file).dataSize, 200u);

    Store empty = Open("zero.kvr", 0, 0);
    ASSERT_NE(empty, nullptr);
    // No data means no chunks and no bitfield, so the file is the trailer's length alone. The open
    // succeeds, but both trailer checks below reject such a file.
    EXPECT_EQ(fs::file_size(Path("zero.kvr")), 24u);
    EXPECT_FALSE(CheckStorageFileTrailer(empty->data, 0, 0));
    EXPECT_FALSE(HasStorageTrailer(empty->data));
}

TEST_F(PartialFileTest, TrailerChecksAndTheCompleteTest) {
    MakeStorage("t.kvr", {0, 1, 2, 3, 4, 5, 6}, 3);
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(Path("t.kvr").c_str(), File::kModeExisting | File::kModeRead, &handle));
    EXPECT_TRUE(CheckStorageFileTrailer(handle, kData, 3));
    EXPECT_FALSE(CheckStorageFileTrailer(handle, kData, 4));
    EXPECT_TRUE(HasStorageTrailer(handle));
    EXPECT_TRUE(IsStorageFileComplete(handle, kData, kStorageSize));
    // The third argument is the file's size, and it must agree with the data size: one byte less,
    // or the two swapped, is answered with false.
    EXPECT_FALSE(IsStorageFileComplete(handle, kData, kStorageSize - 1));
    EXPECT_FALSE(IsStorageFileComplete(handle, kStorageSize, kData));
    File::Close(handle);

    // Chunk 6 is left out, so the trailer is valid but one bit is clear and the file does not
    // count as complete.
    MakeStorage("u.kvr", {0, 1, 2, 3, 4, 5});
    ASSERT_TRUE(File::Open(Path("u.kvr").c_str(), File::kModeExisting | File::kModeRead, &handle));
    EXPECT_FALSE(IsStorageFileComplete(handle, kData, kStorageSize));
    File::Close(handle);

    // A long region keeps its bitfield 260 bytes in.
    std::string file = ReadWhole(Path("t.kvr"));
    // The region between data and trailer is 260 + 1 + 40 = 301 bytes here instead of one. The
    // 0x7F is placed at 260 with zeros around it, so looking for the bits at the region's start
    // would find no local chunk.
    std::string padded = file.substr(0, kData) + std::string(260, '\0') + std::string(1, '\x7f') +
                         std::string(40, '\0') + file.substr(file.size() - 24);
    WriteWhole(Path("p.kvr"), padded);
    ASSERT_TRUE(File::Open(Path("p.kvr").c_str(), File::kModeExisting | File::kModeRead, &handle));
    EXPECT_TRUE(IsStorageFileComplete(handle, kData, padded.size()));
    File::Close(handle);
}

// Cuts a good storage at each length from 0 to 125. Opening by handle accepts only the full file,
// while opening by path repairs or remakes the file at any length.
TEST_F(PartialFileTest, AStorageCutAtAnyByteReopens) {
    const std::string data = MakeStorage("whole.kvr", {1, 4});
    const std::string whole = ReadWhole(Path("whole.kvr"));
    ASSERT_EQ(whole.size(), kStorageSize);
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        const std::string name = "cut" + std::to_string(cut) + ".kvr";
        WriteWhole(Path(name), whole.substr(0, cut));
        File::FileHandle* handle = nullptr;
        ASSERT_TRUE(File::Open(Path(name).c_str(), File::kModeExisting | File::kModeRead, &handle));
        std::unique_ptr<PartialFile> view(PartialFile::Open(handle, false, false));
        EXPECT_EQ(view != nullptr, cut == whole.size()) << cut;
        // The answers are dropped on purpose: these calls only have to return for a file cut at
        // any point.
        IsStorageFileComplete(handle, kData, cut);
        HasStorageTrailer(handle);
        if (view != nullptr) {
            view->Close();  // a loaded view closes the handle it was given
        } else {
            File::Close(handle);
        }
        view.reset();

        Store store = Open(name);
        ASSERT_NE(store, nullptr) << cut;
        EXPECT_EQ(fs::file_size(Path(name)), kStorageSize) << cut;
        // Chunk 1 is local in the full file. A cut at 100 leaves just the data, which passes for a
        // finished plain file, so it is local there as well. The other cuts start again with each
        // chunk remote.
        EXPECT_EQ(store->IsLocal(16, 16), cut == whole.size() || cut == kData) << cut;
    }
}

TEST_F(PartialFileTest, ElevenFailedOpensLeaveNoLockFile) {
    // A directory at the storage's path makes the open fail after the lock was asked for, so the
    // failure path has to remove the lock file.
    fs::create_directories(Path("dir.kvr"));
    EXPECT_EQ(Open("dir.kvr"), nullptr);
    EXPECT_FALSE(fs::exists(Path("dir.kvr.lock")));
    File::PreallocateInfo cancelled;
    cancelled.result = File::kPreallocateCancelled;
    EXPECT_EQ(OpenLocalPartialFile(Path("x.kvr").c_str(), kData, 1, &cancelled), nullptr);
    EXPECT_FALSE(fs::exists(Path("x.kvr")));
}

// This form leaves the data file at its plain size and keeps the bits in a ".meta" file beside it:
// a 24-byte header that starts with "PARTIAL1", then the bitfield, 24 + 1 = 25 bytes here.
TEST_F(PartialFileTest, TheTwoFileFormKeepsItsBitsInMeta) {
    const std::string data = PatternBytes(kData, 6);
    std::unique_ptr<SplitPartialFile> store(
        SplitPartialFile::Open(File::LocalStackRef(), Path("s.kvr").c_str(), kData, 3, nullptr));
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(fs::file_size(Path("s.kvr")), kData);
    std::string meta = ReadWhole(Path("s.kvr.meta"));
    ASSERT_EQ(meta.size(), 25u);
    EXPECT_EQ(meta.substr(0, 8), "PARTIAL1");
    ASSERT_TRUE(store->WriteChunk(data.data() + 16, 16, 16));
    EXPECT_EQ(static_cast<uint8_t>(ReadWhole(Path("s.kvr.meta"))[24]), 0x02);  // rewritten at once
    EXPECT_FALSE(store->WriteChunk(data.data(), 20, 16));
    store.reset();
    EXPECT_FALSE(fs::exists(Path("s.kvr.lock")));

    store.reset(SplitPartialFile::Open(File::LocalStackRef(), Path("s.kvr").c_str(), kData, 3, nullptr));
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->IsLocal(16, 16));
    EXPECT_FALSE(store->IsLocal(0, 16));
    std::string read(16, '\0');
    EXPECT_TRUE(store->Fetch(read.data(), 16, 16));
    EXPECT_EQ(read, data.substr(16, 16));

    uint64_t size = 0;
    int32_t chunk = 0;
    int32_t version = 0;
    EXPECT_TRUE(PartialFile::ReadLegacyHeader(store->stack, store->meta, &size, &chunk, &version, nullptr));
    EXPECT_EQ(size, kData);
    EXPECT_EQ(chunk, 16);
    EXPECT_EQ(version, 3);

    // A ".meta" that describes another file is not taken.
    store.reset();
    // The 0xFF bytes spoil the sizes and version in the header and also set every bit. If the
    // header were not compared with the expected values, chunk 0 would appear local.
    WriteWhole(Path("s.kvr.meta"), "PARTIAL1" + std::string(16, '\xff') + "\xff");
    store.reset(SplitPartialFile::Open(File::LocalStackRef(), Path("s.kvr").c_str(), kData, 3, nullptr));
    ASSERT_NE(store, nullptr);
    EXPECT_FALSE(store->IsLocal(0, 16));
    EXPECT_EQ(store->chunkSize, 16);
}

// ---- Two processes -------------------------------------------------------------------------------

// Makes the storage, flushes chunks 0 and 2 on its timer, signals, waits for "go", writes chunk 1
// without a timed flush and ends (its close writes the bits).
const Streaming::Testing::ChildRegistration kHolder("holder", [](const std::vector<std::string>& args) {
    SetSlotSize(4096);
    // An interval of 0 lets each write flush its bits at once, so both chunks are on disk before
    // the signal file appears.
    SetBitfieldFlushInterval(0);
    const std::string data = PatternBytes(5 * 4096, 8);
    std::unique_ptr<PartialFile> store(OpenLocalPartialFile(args[0].c_str(), data.size(), 1, nullptr));
    if (store == nullptr || store->IsLockedElsewhere() ||
        !store->WriteChunk(data.data(), 0, 4096) || !store->WriteChunk(data.data() + 8192, 8192, 4096)) {
        // Each failing step returns its own number, and the parent, which expects 0, shows in its
        // failure message which step it was.
        return 2;
    }
    WriteWhole(args[1] + "/flushed", "");
    if (!Streaming::Testing::WaitForFile(args[1] + "/go")) {
        return 3;
    }
    // With a long interval the bit of chunk 1 stays in memory, so only the close below can bring
    // it to disk.
    SetBitfieldFlushInterval(1000000);
    if (!store->WriteChunk(data.data() + 4096, 4096, 4096)) {
        return 4;
    }
    store.reset();
    return 0;
});

// Takes and gives back the lock rounds times; while holding it, owns a marker file that must not
// exist (else two processes hold the lock at once).
const Streaming::Testing::ChildRegistration kRacer("race", [](const std::vector<std::string>& args) {
    const int rounds = std::atoi(args[2].c_str());
    for (int round = 0; round < rounds; ++round) {
        LockFile lock(args[0]);
        while (!lock.TryLock()) {
            std::this_thread::yield();
        }
        // Exclusive creation fails when the file already exists, so a marker left by another
        // process that holds the lock at the same time ends this child with 1.
        const int marker = Platform::OpenFile(args[1].c_str(), Platform::kOpenWrite | Platform::kOpenCreate |
                                                                   Platform::kOpenExclusive, 0644);
        if (marker < 0) {
            return 1;
        }
        Platform::CloseFile(marker);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // The marker has to go before the lock is released. In the other order the next holder
        // could still find it and report a clash that did not happen.
        Platform::UnlinkPath(args[1].c_str());
        lock.Release();
    }
    return 0;
});

TEST_F(PartialFileTest, ASecondProcessSeesTheBitsTheHolderFlushed) {
    SetSlotSize(4096);
    const std::string path = Path("shared.kvr");
    // The child gets the scratch directory as its second argument, so its "/flushed" and "/go" are
    // the files that Path names here.
    const int32_t child = Streaming::Testing::StartChild({"holder", path, root_});
    ASSERT_TRUE(Streaming::Testing::WaitForFile(Path("flushed")));
    {
        Store view(OpenLocalPartialFile(path.c_str(), 5 * 4096, 1, nullptr));
        ASSERT_NE(view, nullptr);
        EXPECT_TRUE(view->IsLockedElsewhere());
        EXPECT_TRUE(view->IsLocal(0, 4096));  // flushed on the holder's timer
        EXPECT_TRUE(view->IsLocal(8192, 4096));
        EXPECT_FALSE(view->IsLocal(4096, 4096));
    }
    // The view closes at the end of the block above, before the child may go on to write chunk 1.
    WriteWhole(Path("go"), "");
    ASSERT_EQ(Streaming::Testing::WaitForChild(child), 0);
    Store after(OpenLocalPartialFile(path.c_str(), 5 * 4096, 1, nullptr));
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(after->IsLocal(0, 3 * 4096));  // chunk 1 came with the holder's close
    EXPECT_FALSE(after->IsLocal(3 * 4096, 4096));
    const std::string data = PatternBytes(5 * 4096, 8);
    std::string read(3 * 4096, '\0');
    ASSERT_TRUE(after->Fetch(read.data(), 0, read.size()));
    EXPECT_EQ(read, data.substr(0, read.size()));
}

// Six children take the lock 150 times each, 900 turns in all. A child that meets another's marker
// exits with 1, so six zeros mean that no overlap was seen.
TEST_F(PartialFileTest, ProcessesRacingForTheLockNeverBothHoldIt) {
    std::vector<int32_t> children;
    for (int i = 0; i < 6; ++i) {
        children.push_back(Streaming::Testing::StartChild({"race", Path("race.lock"), Path("owner"), "150"}));
    }
    for (int32_t child : children) {
        EXPECT_EQ(Streaming::Testing::WaitForChild(child, 120000), 0);
    }
    EXPECT_FALSE(fs::exists(Path("owner")));
}

}  // namespace
}  // namespace Zentrova::Storage

// The body of a child process: the registered body named after "--child" runs, and its answer is the
// process's exit code.
TEST(StreamingChild, DISABLED_Body) {
    std::vector<std::string> arguments;
    ASSERT_TRUE(Zentrova::Platform::OwnArguments(&arguments));
    auto marker = std::find(arguments.begin(), arguments.end(), "--child");
    int code = 99;
    if (marker != arguments.end() && marker + 1 != arguments.end()) {
        auto body = Zentrova::Streaming::Testing::ChildBodies().find(*(marker + 1));
        if (body != Zentrova::Streaming::Testing::ChildBodies().end()) {
            code = body->second(std::vector<std::string>(marker + 2, arguments.end()));
        }
    }
    // _Exit skips static destructors and exit handlers and need not flush the C streams, so they
    // are flushed first or the child's output could be lost.
    std::fflush(nullptr);
    std::_Exit(code);
}

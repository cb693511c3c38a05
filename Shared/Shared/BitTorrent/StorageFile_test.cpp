/*
 * Checks the kinds of storage file against real files in a scratch folder. Loose files get the
 * closest look: the exact bytes of their log, when a range counts as present, how the log turns
 * into the final file, and what a reload keeps of a cut or damaged log. Expected logs are built by
 * hand from offset, length and data, then compared with the disk or planted there before a file is
 * initialized. Streaming files run first against a fake partial file and then against the real
 * one.
 */
#include "Shared/Shared/BitTorrent/StorageFile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Shared/Shared/BitTorrent/LooseStorageFile.h"
#include "Shared/Shared/BitTorrent/StorageTestSupport.h"
#include "System/File/FileTestSupport.h"

namespace Shared::BitTorrent {
namespace {

using Testing::Bytes;
using Testing::CountingCallback;
using Zentrova::File::Testing::ReadWhole;
using Zentrova::File::Testing::WriteWhole;

// The cast keeps the low eight bits of each shift, so 300 becomes the bytes 2C 01 and six zeros on
// a host of either byte order.
std::string LittleEndian64(uint64_t value) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<char>(value >> (8 * i));
    }
    return bytes;
}

// One log record: a header of 16 bytes, offset then length, followed by the data. Record(0,
// "abcd") is 20 bytes long.
std::string Record(uint64_t offset, const std::string& data) {
    return LittleEndian64(offset) + LittleEndian64(data.size()) + data;
}

class StorageFileTest : public Zentrova::File::Testing::ScratchTest {
protected:
    // An empty type makes a loose file in CreateStorageFile.
    StorageFileEntry Entry(const std::string& name, int64_t size, const std::string& type = "") {
        StorageFileEntry entry;
        entry.path = Path(name);
        entry.size = size;
        entry.type = type;
        entry.fileIndex = 3;
        return entry;
    }

    // Builds the loose file directly instead of through CreateStorageFile, since the tests call
    // methods that StorageFile lacks, such as BeginCompletion and NewFilePath. The callback is a
    // member of the fixture and so outlives the files local to a test body.
    std::unique_ptr<LooseStorageFile> Loose(const std::string& name, int64_t size) {
        auto file = std::make_unique<LooseStorageFile>();
        EXPECT_TRUE(file->Initialize(Entry(name, size), &callback_));
        return file;
    }

    bool WriteAt(StorageFile* file, uint64_t offset, const std::string& data) {
        uint64_t length = data.size();
        return file->Write(offset, data.data(), &length);
    }

    // The buffer starts as 0x55 bytes, so zeros in the result were put there by Read and are not
    // left over from the string. Read changes length to what it delivered, and the string is cut
    // to that.
    std::string ReadAt(StorageFile* file, uint64_t offset, uint64_t length, bool* ok = nullptr) {
        std::string data(length, '\x55');
        bool read = file->Read(offset, data.data(), &length);
        if (ok != nullptr) {
            *ok = read;
        }
        data.resize(length);
        return data;
    }

    CountingCallback callback_;
};

TEST_F(StorageFileTest, AWriteAppendsOneRecordToThePartLog) {
    auto file = Loose("Data/game.kvr", 1000);
    // The folder is there before the first write, made while the file was initialized.
    EXPECT_TRUE(std::filesystem::is_directory(Path("Data")));
    std::string first = Bytes(100, 1);
    std::string second = Bytes(50, 2);
    EXPECT_TRUE(WriteAt(file.get(), 300, first));
    EXPECT_TRUE(WriteAt(file.get(), 0, second));
    // Records stand in the order of the writes, not of their offsets: 300 comes before 0.
    EXPECT_EQ(ReadWhole(Path("Data/game.kvr.part")), Record(300, first) + Record(0, second));
    EXPECT_FALSE(std::filesystem::exists(Path("Data/game.kvr")));

    // A second write at a logged offset changes nothing, whatever it carries.
    EXPECT_TRUE(WriteAt(file.get(), 300, Bytes(10, 9)));
    EXPECT_EQ(ReadWhole(Path("Data/game.kvr.part")), Record(300, first) + Record(0, second));

    // A read may start inside a record: 310 is byte 10 of the record at 300.
    EXPECT_EQ(ReadAt(file.get(), 310, 20), first.substr(10, 20));
    bool ok = true;
    // The record at 0 ends at 50, so only 10 of the 20 bytes asked for come back, and the read
    // reports false.
    EXPECT_EQ(ReadAt(file.get(), 40, 20, &ok), second.substr(40, 10));
    EXPECT_FALSE(ok);
    // For a log, a range is present only when a record begins at its offset and is long enough.
    // 101 bytes are one too many, and no record begins at 310 although its bytes can be read.
    EXPECT_TRUE(file->HasRange(300, 100));
    EXPECT_FALSE(file->HasRange(300, 101));
    EXPECT_FALSE(file->HasRange(310, 10));
    EXPECT_FALSE(file->IsComplete());
    EXPECT_EQ(file->GetKind(), kLooseFile);
    EXPECT_EQ(file->GetName(), Path("Data/game.kvr"));

    // The log survives a restart.
    file.reset();
    // The old object is gone before this one opens the same log, so what it knows of the records
    // comes from scanning the file.
    file = Loose("Data/game.kvr", 1000);
    EXPECT_TRUE(file->HasRange(0, 50));
    EXPECT_EQ(ReadAt(file.get(), 300, 100), first);
}

// HasRange looks at a single record and does not join neighbours, while Read does: the 100 bytes
// from 50 come half from each record.
TEST_F(StorageFileTest, TwoAdjacentRecordsAreNoRange) {
    auto file = Loose("a.bin", 400);
    ASSERT_TRUE(WriteAt(file.get(), 0, Bytes(100, 1)));
    ASSERT_TRUE(WriteAt(file.get(), 100, Bytes(100, 2)));
    EXPECT_FALSE(file->HasRange(0, 200));
    EXPECT_EQ(ReadAt(file.get(), 50, 100), Bytes(100, 1).substr(50) + Bytes(100, 2).substr(0, 50));
}

TEST_F(StorageFileTest, RecordsCoveringEveryByteMakeTheFinalFile) {
    std::string data = Bytes(300, 4);
    auto file = Loose("b.bin", 300);
    // Out of order and overlapping: every byte covered, the lengths add up to more than the size.
    ASSERT_TRUE(WriteAt(file.get(), 200, data.substr(200)));
    ASSERT_TRUE(WriteAt(file.get(), 0, data.substr(0, 150)));
    // Bytes 0 to 149 and 200 to 299 are there. The next write covers 120 to 219 and closes the
    // gap, so completeness follows from coverage and not from a sum of lengths.
    EXPECT_FALSE(file->IsComplete());
    ASSERT_TRUE(WriteAt(file.get(), 120, data.substr(120, 100)));
    EXPECT_TRUE(file->IsComplete());
    file->Complete();
    EXPECT_TRUE(file->IsFinalFile());
    EXPECT_EQ(ReadWhole(Path("b.bin")), data);
    EXPECT_FALSE(std::filesystem::exists(Path("b.bin.part")));
    EXPECT_EQ(ReadAt(file.get(), 100, 50), data.substr(100, 50));
    EXPECT_TRUE(file->HasRange(0, 300));
    // Once the file is final only its bounds matter: 1 + 300 ends at 301, past the size of 300.
    EXPECT_FALSE(file->HasRange(1, 300));
}

// Short records, and records long enough to be written in place beside their append (in several
// writes, the last one short).
TEST_F(StorageFileTest, WritesGoInPlaceSoTheCompletionCopiesNothing) {
    // The units are 100 bytes and 327680 bytes, one for each of the two ways of writing.
    for (size_t unit : {size_t{100}, size_t{320} << 10}) {
        SCOPED_TRACE(unit);
        const std::string name = "c-" + std::to_string(unit) + ".bin";
        std::string data = Bytes(3 * unit, 6);
        auto file = Loose(name, static_cast<int64_t>(data.size()));
        // The middle unit goes first, so the data in place must land at its own offset and not
        // simply at the end of the file.
        ASSERT_TRUE(WriteAt(file.get(), unit, data.substr(unit, unit)));
        // A second write at an offset that has a record changes nothing, in the log or in place.
        ASSERT_TRUE(WriteAt(file.get(), unit, Bytes(unit, 9)));
        ASSERT_TRUE(WriteAt(file.get(), 2 * unit, data.substr(2 * unit)));
        const std::string newFile = file->NewFilePath();
        ASSERT_FALSE(newFile.empty());
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(newFile.rfind(Path(name + ".copy-"), 0), 0u) << newFile;
        // Closed between two writes: the data already in place must still count afterwards, or the
        // copy below would have bytes to copy.
        file->Close();
        ASSERT_TRUE(WriteAt(file.get(), 0, data.substr(0, unit)));
        // Three records, each its header and its data.
        EXPECT_EQ(std::filesystem::file_size(Path(name + ".part")), 3 * (unit + 16));
        // Completion in three steps: BeginCompletion hands out the copy, Run does the work, and
        // EndCompletion tells the file how it went. Until the last step the file still answers
        // from its log, as the read below shows.
        std::unique_ptr<FinalFileCopy> copy = file->BeginCompletion();
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(ReadAt(file.get(), 0, 3 * unit), data);  // from the log while the copy is under way
        ASSERT_TRUE(copy->Run());
        EXPECT_EQ(copy->BytesCopied(), 0u);
        file->EndCompletion(true);
        EXPECT_TRUE(file->IsFinalFile());
        EXPECT_EQ(ReadWhole(Path(name)), data);
        EXPECT_FALSE(std::filesystem::exists(Path(name + ".part")));
        EXPECT_FALSE(std::filesystem::exists(newFile));
    }
}

TEST_F(StorageFileTest, ACopyThatNeverRanDeletesItsNewFile) {
    auto file = Loose("d.bin", 100);
    ASSERT_TRUE(WriteAt(file.get(), 0, Bytes(100, 3)));
    const std::string newFile = file->NewFilePath();
    ASSERT_TRUE(std::filesystem::exists(newFile));
    // The copy is destroyed without Run, and EndCompletion(false) then reports that no final file
    // was made. The log must survive this, since it is now the only place that holds the data.
    file->BeginCompletion().reset();
    file->EndCompletion(false);
    EXPECT_FALSE(std::filesystem::exists(newFile));
    // The log stays and completes again, copying every record now.
    EXPECT_TRUE(std::filesystem::exists(Path("d.bin.part")));
    EXPECT_TRUE(file->Complete());
    EXPECT_EQ(ReadWhole(Path("d.bin")), Bytes(100, 3));
}

TEST_F(StorageFileTest, AnExistingFileIsTakenByItsSize) {
    // The right size: complete, read and written in place, no log.
    WriteWhole(Path("same.bin"), Bytes(200, 1));
    auto same = Loose("same.bin", 200);
    EXPECT_TRUE(same->IsFinalFile());
    EXPECT_TRUE(WriteAt(same.get(), 10, "xyz"));
    // The three bytes landed at 10 to 12, and their neighbours at 9 and 13 are unchanged.
    EXPECT_EQ(ReadWhole(Path("same.bin")).substr(9, 5), Bytes(200, 1).substr(9, 1) + "xyz" + Bytes(200, 1).substr(13, 1));
    EXPECT_FALSE(std::filesystem::exists(Path("same.bin.part")));

    // Another size: a log; on completion the final file is cut and rewritten from the records.
    WriteWhole(Path("other.bin"), Bytes(500, 2));
    auto other = Loose("other.bin", 100);
    // The file on disk has 500 bytes and the entry says 100, so its content is not taken as the
    // download.
    EXPECT_FALSE(other->IsFinalFile());
    ASSERT_TRUE(WriteAt(other.get(), 0, Bytes(100, 3)));
    other->Complete();
    EXPECT_EQ(ReadWhole(Path("other.bin")), Bytes(100, 3));

    // Size 0 and missing: created empty; a log whose records already cover the file completes at once.
    auto empty = Loose("empty.bin", 0);
    EXPECT_TRUE(empty->IsFinalFile());
    EXPECT_TRUE(std::filesystem::exists(Path("empty.bin")));
    // Only a log is planted here. Its one record covers all 4 bytes, so initializing the file is
    // enough to finish it.
    WriteWhole(Path("done.bin.part"), Record(0, "abcd"));
    auto done = Loose("done.bin", 4);
    EXPECT_TRUE(done->IsFinalFile());
    EXPECT_EQ(ReadWhole(Path("done.bin")), "abcd");
}

TEST_F(StorageFileTest, APartLogCutAtAnyByteReloads) {
    // A kill during an append leaves its record cut at any byte: the log is cut back after the last
    // whole record, every record before it kept, and only the lost one is fetched again.
    struct Piece {
        uint64_t offset;
        std::string data;
    };
    // The data lengths are 40, 40 and 20, which fill the file's 100 bytes. With 16 bytes of header
    // each, the records end at 56, 112 and 148 in the log.
    const std::vector<Piece> pieces = {{0, Bytes(40, 1)}, {40, Bytes(40, 2)}, {80, Bytes(20, 3)}};
    std::string log;
    std::vector<size_t> ends;
    for (const Piece& piece : pieces) {
        log += Record(piece.offset, piece.data);
        ends.push_back(log.size());
    }
    // Runs from an empty log to the uncut one, so cuts inside a header, inside data and exactly
    // between records all occur.
    for (size_t cut = 0; cut <= log.size(); ++cut) {
        // The round before left a finished file of the right size, which would be taken as final
        // and hide the log under test.
        std::filesystem::remove(Path("cut.bin"));
        WriteWhole(Path("cut.bin.part"), log.substr(0, cut));
        CountingCallback callback;
        auto file = std::make_unique<LooseStorageFile>();
        ASSERT_TRUE(file->Initialize(Entry("cut.bin", 100), &callback)) << cut;
        // The uncut log covers the file, so it completed while being initialized and there is no
        // log left to examine.
        if (cut == log.size()) {
            EXPECT_TRUE(file->IsFinalFile());
            EXPECT_EQ(ReadWhole(Path("cut.bin")), pieces[0].data + pieces[1].data + pieces[2].data);
            continue;
        }
        size_t kept = 0;
        for (size_t i = 0; i < pieces.size(); ++i) {
            // With a cut at 100 the first record ends at 56 and is whole, the second would end at
            // 112 and is not. Only the first range is present, and the log is cut back to 56
            // bytes.
            bool whole = ends[i] <= cut;
            kept = whole ? ends[i] : kept;
            EXPECT_EQ(file->HasRange(pieces[i].offset, int64_t(pieces[i].data.size())), whole) << cut << " " << i;
        }
        EXPECT_EQ(std::filesystem::file_size(Path("cut.bin.part")), kept) << cut;
        // The records lost are written again and the file completes byte for byte.
        for (const Piece& piece : pieces) {
            // Every piece is written, also those that were kept: a write at an offset that has a
            // record is ignored, so the log gains only what was lost.
            ASSERT_TRUE(WriteAt(file.get(), piece.offset, piece.data)) << cut;
        }
        ASSERT_TRUE(file->Complete()) << cut;
        EXPECT_EQ(ReadWhole(Path("cut.bin")), pieces[0].data + pieces[1].data + pieces[2].data) << cut;
        EXPECT_FALSE(std::filesystem::exists(Path("cut.bin.part"))) << cut;
    }
}

// Unlike a cut tail, a header with impossible values discredits the whole log: the valid record
// before it is dropped too, and the log starts again from zero bytes. Initializing still succeeds.
TEST_F(StorageFileTest, DamagedRecordsRestartTheLog) {
    struct Case {
        const char* name;
        std::string log;
    };
    std::string good = Record(0, "good");
    // The record at 98 ends at 102 in a file of 100 bytes. The last case has offset 2^64 - 2 and
    // length 2, whose sum wraps to 0, so a bounds check that merely adds the two would let it
    // pass.
    for (const Case& c : {
             Case{"a negative length", good + LittleEndian64(4) + LittleEndian64(uint64_t(-16)) + "data"},
             Case{"a length beyond 32 bits", good + LittleEndian64(4) + LittleEndian64(uint64_t(1) << 33)},
             Case{"a record outside the file", good + Record(98, "abcd")},
             Case{"an offset far outside", good + Record(uint64_t(-2), "ab")},
         }) {
        WriteWhole(Path("bad.bin.part"), c.log);
        auto file = Loose("bad.bin", 100);
        EXPECT_FALSE(file->HasRange(0, 4)) << c.name;
        EXPECT_EQ(std::filesystem::file_size(Path("bad.bin.part")), 0u) << c.name;
    }
}

TEST_F(StorageFileTest, TheScanAsksTheCallbackOncePerRecordAndStopsWhenTold) {
    // Byte 4 and the bytes from 6 on are missing, so the file of 10 bytes stays a log and does not
    // complete during the scan.
    WriteWhole(Path("p.bin.part"), Record(0, "ab") + Record(2, "cd") + Record(5, "e"));
    {
        CountingCallback callback;
        LooseStorageFile file;
        ASSERT_TRUE(file.Initialize(Entry("p.bin", 10), &callback));
        EXPECT_EQ(callback.progressCalls, 3);
        EXPECT_TRUE(file.HasRange(5, 1));
    }
    CountingCallback stopping;
    // A scan that was told to stop does not fail the file; it only leaves the record at 0 unknown.
    stopping.keepGoing = false;
    LooseStorageFile file;
    ASSERT_TRUE(file.Initialize(Entry("p.bin", 10), &stopping));
    EXPECT_FALSE(file.HasRange(0, 2));
}

TEST_F(StorageFileTest, AFailedAppendLeavesTheLogWhole) {
    if (!MountTmpfs("small", "size=64k")) {
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    }
    auto file = Loose("small/big.bin", 1 << 20);
    // A record takes 16400 bytes with its header, so four would need 65600 and at most three fit
    // into the 65536 of the tmpfs.
    std::string block = Bytes(16384, 5);
    uint64_t offset = 0;
    while (WriteAt(file.get(), offset, block)) {
        offset += block.size();
        // Ends the test if the disk never fills, instead of writing on past the file's size.
        ASSERT_LT(offset, 1u << 20);
    }
    // Checked before the calls below, which could replace the thread's error.
    EXPECT_EQ(Zentrova::Error::GetLastError(), Zentrova::Error::kSystemErrorBase + ENOSPC);
    uint64_t records = offset / block.size();
    // The log's size is a whole number of records: nothing of the failed append stays behind.
    EXPECT_EQ(std::filesystem::file_size(Path("small/big.bin.part")), records * (block.size() + 16));
    file.reset();
    file = Loose("small/big.bin", 1 << 20);
    // After the reload the last record that was written successfully is still found.
    EXPECT_TRUE(file->HasRange(offset - block.size(), static_cast<int64_t>(block.size())));
}

TEST_F(StorageFileTest, FilesThatKeepNothing) {
    // The type in capitals shows that case does not matter in the choice of kind.
    auto alignment = CreateStorageFile(Entry("pad", 120, "ALIGNMENT"), &callback_);
    ASSERT_NE(alignment, nullptr);
    EXPECT_EQ(alignment->GetKind(), kAlignmentFile);
    bool ok = false;
    // From 50 to the size of 120 there are 70 bytes. The read is short but still true, whereas a
    // loose file's short read is false.
    EXPECT_EQ(ReadAt(alignment.get(), 50, 100, &ok), std::string(70, '\0'));
    EXPECT_TRUE(ok);
    EXPECT_EQ(ReadAt(alignment.get(), 120, 10), "");
    EXPECT_TRUE(WriteAt(alignment.get(), 0, "ignored"));
    EXPECT_TRUE(alignment->HasRange(0, 120));
    EXPECT_TRUE(alignment->IsComplete());
    EXPECT_FALSE(std::filesystem::exists(Path("pad")));

    StorageFileEntry refused = Entry("stream.kvr", 100, "Streaming");
    refused.tags = {"deDE"};
    // This callback accepts enUS and the entry is tagged deDE, so the streaming file becomes a
    // dummy.
    CountingCallback enUS({"enUS"});
    auto dummy = CreateStorageFile(refused, &enUS);
    ASSERT_NE(dummy, nullptr);
    EXPECT_EQ(dummy->GetKind(), kDummyFile);
    EXPECT_FALSE(dummy->HasRange(0, 1));
    EXPECT_EQ(ReadAt(dummy.get(), 90, 20), std::string(10, '\0'));

    auto other = CreateStorageFile(Entry("odd.bin", 10, "no such kind"), &callback_);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->GetKind(), kLooseFile);
}

TEST_F(StorageFileTest, StreamingFilesGoIntoTheirPartialFile) {
    // Must exist before the file is created, since creating it opens the partial file. The chunks
    // are 100 bytes, so the file of 250 has chunks at 0, 100 and 200.
    Testing::FakePartialFiles partials(100);
    auto file = CreateStorageFile(Entry("Data/stream.kvr", 250, "streaming"), &callback_);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetKind(), kStreamingFile);
    EXPECT_TRUE(std::filesystem::is_directory(Path("Data")));
    Testing::FakePartialFiles::Data& data = partials.DataOf(Path("Data/stream.kvr"));
    EXPECT_TRUE(WriteAt(file.get(), 100, Bytes(100, 1)));
    EXPECT_FALSE(WriteAt(file.get(), 150, Bytes(100, 1)));  // not on a chunk boundary
    EXPECT_TRUE(WriteAt(file.get(), 200, Bytes(50, 2)));     // the short last chunk
    // The range spans the chunks at 100 and 200, written separately: a streaming file joins
    // neighbours, which a loose file's log does not.
    EXPECT_TRUE(file->HasRange(100, 150));
    EXPECT_FALSE(file->HasRange(0, 150));
    EXPECT_EQ(ReadAt(file.get(), 200, 50), Bytes(50, 2));
    EXPECT_FALSE(file->IsComplete());
    EXPECT_TRUE(WriteAt(file.get(), 0, Bytes(100, 3)));
    EXPECT_TRUE(file->IsComplete());
    // Ten bytes are named but the chunk from 100 to 199 is lost as a whole, as the next check
    // shows.
    EXPECT_TRUE(file->InvalidateRange(120, 10));
    EXPECT_FALSE(file->HasRange(100, 100));
    file->Close();
    // One flush at the close, and a single open served all the calls before it.
    EXPECT_EQ(data.flushes, 1);
    EXPECT_EQ(data.opens, 1);
}

TEST_F(StorageFileTest, AStreamingFileLivesInTheStreamingStoragesPartialFile) {
    // The streaming storage's own partial file: what was written is there after a reopen, and a
    // range that went remote is fetched again.
    const std::string data = Bytes(300000, 7);
    {
        auto file = CreateStorageFile(Entry("Data/s.kvr", static_cast<int64_t>(data.size()), "streaming"), &callback_);
        ASSERT_NE(file, nullptr);
        EXPECT_FALSE(file->HasRange(0, 1));
        EXPECT_TRUE(WriteAt(file.get(), 0, data));
        EXPECT_TRUE(file->IsComplete());
        EXPECT_EQ(ReadAt(file.get(), 1000, 5000), data.substr(1000, 5000));
        file->Close();
    }
    {
        auto file = CreateStorageFile(Entry("Data/s.kvr", static_cast<int64_t>(data.size()), "streaming"), &callback_);
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(file->IsComplete());
        EXPECT_TRUE(file->HasRange(0, static_cast<int64_t>(data.size())));
        EXPECT_EQ(ReadAt(file.get(), 290000, 10000), data.substr(290000));
        // The range lies in the middle, so the file as a whole is no longer complete while its
        // start stays present.
        EXPECT_TRUE(file->InvalidateRange(100000, 10));
        EXPECT_FALSE(file->IsComplete());
        EXPECT_FALSE(file->HasRange(100000, 10));
        EXPECT_TRUE(file->HasRange(0, 10));
        file->Close();
    }
    // The streaming storage refused the file itself: no exception, no file.
    SetPartialFileOpener([](const std::string&, uint64_t, int32_t, Zentrova::File::PreallocateInfo* params) {
        params->result = Zentrova::File::kPreallocateCancelled;
        return std::unique_ptr<PartialFile>();
    });
    EXPECT_EQ(CreateStorageFile(Entry("s.kvr", 10, "streaming"), &callback_), nullptr);
    // The opener is shared by the process, so without this reset later streaming files would be
    // refused as well.
    SetPartialFileOpener(nullptr);
}

TEST_F(StorageFileTest, AFolderThatCannotBeMadeThrows) {
    // A plain file stands where the path below needs a folder, so "plain/sub" cannot be made, not
    // even by root.
    WriteWhole(Path("plain"), "a file, not a folder");
    try {
        CreateStorageFile(Entry("plain/sub/x.bin", 10), &callback_);
        // Reached only if the call above returned, which would otherwise let the test pass without
        // a check.
        ADD_FAILURE() << "no exception";
    } catch (const StorageException& error) {
        EXPECT_NE(error.Code(), 0);
        EXPECT_EQ(error.File(), Path("plain/sub/x.bin"));
    }
}

}  // namespace
}  // namespace Shared::BitTorrent

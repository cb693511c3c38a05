// The writing handlers: files written in order through an archive's file stack, placed at the data
// end, and read back by the reading handlers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "System/Kevra/ArchiveOpen.h"
#include "System/Kevra/ArchiveSpace.h"
#include "System/Kevra/FileLookup.h"
#include "System/Kevra/IOHandlers.h"
#include "System/Kevra/KevraTestSupport.h"
#include "System/Kevra/SFile.h"

namespace {

using namespace Zentrova::Kevra;
using namespace Zentrova::Kevra::Testing;

constexpr uint64_t kNoPlace = ~uint64_t(0);

std::string Text(size_t size) {
    std::string text;
    for (size_t i = 0; text.size() < size; ++i) {
        text += "written line " + std::to_string(i % 97) + (i % 5 == 0 ? std::string(30, '\0') : "") + "\n";
    }
    text.resize(size);
    return text;
}

// A writable archive whose blocks 1, 2, ... are placeholders the test fills in before writing them.
class WriteTest : public ArchiveFixture {
protected:
    uint64_t OpenWritable(size_t placeholders) {
        std::vector<TestFile> files = {{"kept.txt", "kept bytes"}};
        for (size_t i = 0; i < placeholders; ++i) {
            files.push_back({"new" + std::to_string(i), "x"});
        }
        WriteBytes(Path("write.kvr"), BuildArchive(files));
        const uint64_t handle = OpenPath(Path("write.kvr"), kOpenWritable);
        archive_ = GetArchivePtr(handle, false);
        InitializeTables(archive_);
        return handle;
    }
    // The entry of block index becomes a new file of size bytes with flags, without a place.
    void Prepare(uint32_t index, uint64_t size, uint32_t flags, uint64_t storedSize = 0,
                 uint64_t dataOffset = kNoPlace) {
        FileEntry& entry = archive_->blocks[index];
        entry = FileEntry{};
        entry.dataOffset = dataOffset;
        entry.fileSize = size;
        entry.storedSize = storedSize;
        entry.flags = flags;
    }
    // A record on the archive stack for the block, opened with openFlags (as a file creation does).
    SFileHandle* OpenBlock(uint32_t index, uint32_t openFlags) {
        const FileEntry entry = archive_->blocks[index];
        const std::string name = "new" + std::to_string(index - 1);
        FileRecord* record = AllocFileHandle(name.c_str(), archive_, &entry, openFlags);
        record->stack = System_Kevra::IOStackManager::GetStack(System_Kevra::kStackArchive);
        record->archive = archive_;
        System_Kevra::IORequest open = System_Kevra::MakeIORequest(System_Kevra::kIOOpen, record);
        open.name = record->name;
        open.openFlags = openFlags;
        open.entry = &entry;
        open.blockIndex = index;
        return OpenFileRecord(record, &open);
    }
    // Writes data in pieces of piece bytes; false at the first refused piece.
    static bool WriteAll(SFileHandle* file, const std::string& data, size_t piece) {
        for (size_t at = 0; at < data.size(); at += piece) {
            const auto size = static_cast<uint32_t>(std::min(piece, data.size() - at));
            if (!FileHandleWriteAt(file, data.data() + at, at, size)) {
                return false;
            }
        }
        return true;
    }

    ArchiveRecord* archive_ = nullptr;
};

TEST_F(WriteTest, SectoredFilesWrittenInPiecesReadBack) {
    const uint64_t handle = OpenWritable(4);
    const uint64_t dataEnd = LockDataEnd(archive_);
    UnlockDataEnd(archive_);
    const struct {
        size_t size;
        size_t piece;
        std::vector<System_SComp::Method> methods;
    } cases[] = {
        {5 * 4096 + 123, 1000, {{0x02, 0}}},       // pieces that cross sectors
        {3 * 4096, 4096, {{0x20, 0}}},             // whole sectors; sparse needs checksums
        {1000, 7, {{0x10, 0}, {0x22, 0}}},         // one sector: a single unit
        {2 * 4096 + 1, 8193, {{0x12, 0}}},         // one write, a last sector of one byte
    };
    uint64_t expectedAt = dataEnd;
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        SFileSetCompressionMethods(handle, static_cast<uint32_t>(c.methods.size()), c.methods.data());
        const std::string data = Text(c.size);
        Prepare(i + 1, data.size(), kBlockCompressed);
        SFileHandle* file = OpenBlock(i + 1, kFileWrite);
        ASSERT_NE(file, nullptr);
        ASSERT_NE(dynamic_cast<System_Kevra::SectorReadWriteHandler*>(RecordOf(file)->handler), nullptr);
        ASSERT_TRUE(WriteAll(file, data, c.piece));
        SFileCloseFile(file);
        const FileEntry& entry = archive_->blocks[i + 1];
        EXPECT_EQ(entry.dataOffset, expectedAt);  // appended at the data end
        EXPECT_NE(entry.flags & kBlockExists, 0u);
        EXPECT_EQ((entry.flags & kBlockSingleUnit) != 0, c.size <= 4096);
        EXPECT_LT(entry.storedSize, data.size());
        expectedAt += entry.storedSize;
        EXPECT_EQ(Read(handle, ("new" + std::to_string(i)).c_str()), data);
    }
    const uint64_t end = LockDataEnd(archive_);
    UnlockDataEnd(archive_);
    EXPECT_EQ(end, expectedAt);
    EXPECT_EQ(Read(handle, "kept.txt"), "kept bytes");

    // The sparse file carries its checksum table: its sectors are checked when read.
    SFileHandle* checked = File(handle, "new1");
    ASSERT_NE(checked, nullptr);
    char byte = 0;
    uint32_t count = 0;
    ASSERT_TRUE(SFileReadFile(checked, &byte, 1, &count));
    auto* reader = dynamic_cast<System_Kevra::SectorReadHandler*>(RecordOf(checked)->handler);
    ASSERT_NE(reader, nullptr);
    EXPECT_NE(reader->ChecksumTable(), nullptr);
}

TEST_F(WriteTest, WritesAreInOrderAndTheFinishKeepsWhatWasWritten) {
    const uint64_t handle = OpenWritable(3);
    Prepare(1, 3 * 4096, kBlockCompressed);
    SFileHandle* sectored = OpenBlock(1, kFileWrite);
    ASSERT_NE(sectored, nullptr);
    // The first write must start at 0 (the archive layer writes at the record's position, so the
    // handler's entry is asked directly).
    FileRecord* record = RecordOf(sectored);
    EXPECT_FALSE(record->writeEntry(record, "late", 10, 4));
    const std::string part = Text(5000);
    ASSERT_TRUE(WriteAll(sectored, part, 5000));
    SFileCloseFile(sectored);  // fewer bytes than the size: the file is what was written
    EXPECT_EQ(archive_->blocks[1].fileSize, part.size());
    EXPECT_EQ(Read(handle, "new0"), part);

    // A stored single unit.
    const std::string stored = Text(3000);
    Prepare(2, stored.size(), 0);
    SFileHandle* plain = OpenBlock(2, kFileWrite);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(dynamic_cast<System_Kevra::KevraReadWriteHandler*>(RecordOf(plain)->handler), nullptr);
    EXPECT_FALSE(FileHandleWriteAt(plain, stored.data(), 0, static_cast<uint32_t>(stored.size() + 1)));
    ASSERT_TRUE(WriteAll(plain, stored, 1024));
    SFileCloseFile(plain);
    EXPECT_EQ(archive_->blocks[2].storedSize, stored.size());
    EXPECT_EQ(Read(handle, "new1"), stored);

    // Nothing written: an empty file without stored data.
    Prepare(3, 100, kBlockCompressed);
    SFileCloseFile(OpenBlock(3, kFileWrite));
    EXPECT_EQ(archive_->blocks[3].dataOffset, 0u);
    EXPECT_EQ(archive_->blocks[3].fileSize, 0u);
    EXPECT_NE(archive_->blocks[3].flags & kBlockExists, 0u);
    EXPECT_EQ(Read(handle, "new2"), "");
}

TEST_F(WriteTest, InPlaceWritersUseTheRoomTheFileHas) {
    const uint64_t handle = OpenWritable(2);
    const std::string data = Text(4 * 4096);
    // Room: the old data of "kept.txt" and what follows it.
    const uint64_t at = archive_->blocks[0].dataOffset;
    Prepare(1, data.size(), kBlockCompressed, data.size(), at);
    SFileHandle* sectored = OpenBlock(1, kFileInPlace);
    ASSERT_NE(dynamic_cast<System_Kevra::SectorInPlaceReadWriteHandler*>(RecordOf(sectored)->handler), nullptr);
    ASSERT_TRUE(FileHandleWriteAt(sectored, data.data(), 0, static_cast<uint32_t>(data.size())));
    SFileCloseFile(sectored);
    EXPECT_EQ(archive_->blocks[1].dataOffset, at);
    EXPECT_LT(archive_->blocks[1].storedSize, data.size());
    EXPECT_EQ(Read(handle, "new0"), data);

    // Too little room: nothing is completed.
    Prepare(2, data.size(), kBlockCompressed, 64, at);
    SFileHandle* cramped = OpenBlock(2, kFileInPlace);
    EXPECT_FALSE(FileHandleWriteAt(cramped, data.data(), 0, static_cast<uint32_t>(data.size())));
    SFileCloseFile(cramped);
    EXPECT_EQ(archive_->blocks[2].flags & kBlockExists, 0u);

    // A single unit written in place takes new space.
    const std::string small = "in place";
    Prepare(2, small.size(), 0);
    SFileHandle* unit = OpenBlock(2, kFileInPlace);
    ASSERT_NE(dynamic_cast<System_Kevra::KevraInPlaceReadWriteHandler*>(RecordOf(unit)->handler), nullptr);
    ASSERT_TRUE(FileHandleWriteAt(unit, small.data(), 0, static_cast<uint32_t>(small.size())));
    EXPECT_FALSE(FileHandleWriteAt(unit, small.data(), 0, 1));  // one write only
    SFileCloseFile(unit);
    EXPECT_EQ(Read(handle, "new1"), small);
}

TEST_F(WriteTest, ReservedSectorsGrowTheTableBeforeTheFirstWrite) {
    const uint64_t handle = OpenWritable(1);
    Prepare(1, 10, kBlockCompressed);
    SFileHandle* file = OpenBlock(1, kFileWrite);
    ASSERT_NE(file, nullptr);
    const std::string data = Text(6 * 4096);
    ASSERT_TRUE(SFileSetEndOfFile(file, data.size()));  // grows the file: room for its sectors
    ASSERT_TRUE(WriteAll(file, data, 10000));
    EXPECT_FALSE(SFileSetEndOfFile(file, data.size() + 10));  // too late once written
    SFileCloseFile(file);
    EXPECT_EQ(Read(handle, "new0"), data);
    // A file of a read-only archive gets a reading handler: its writes are refused.
    WriteBytes(Path("read.kvr"), BuildArchive({{"r.txt", "read only"}}));
    const uint64_t readOnly = OpenPath(Path("read.kvr"));
    SFileHandle* refused = File(readOnly, "r.txt", kFileWrite);
    ASSERT_NE(refused, nullptr);
    EXPECT_FALSE(FileHandleWriteAt(refused, "no", 0, 2));
}

}  // namespace

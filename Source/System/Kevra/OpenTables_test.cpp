// Opening archives and loading their tables: HET and BET, table and header MD5s with their repair,
// the streaming flag's locality checks, the listfile name list, table verification and patch
// metadata.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "System/Error/Error.h"
#include "System/Kevra/ArchiveOpen.h"
#include "System/Kevra/FileLookup.h"
#include "System/Kevra/KevraTestSupport.h"
#include "System/Kevra/Repair.h"
#include "System/Kevra/SFile.h"
#include "System/Log/Log.h"

namespace {

using namespace Zentrova::Kevra;
using namespace Zentrova::Kevra::Testing;

constexpr uint32_t kCompressed = kBlockExists | kBlockCompressed;

// Builds repetitive text that compresses well. Each line carries the file's name, so files with
// different names differ in content, and the final resize cuts the last line to give exactly size
// bytes.
TestFile Packed(std::string name, size_t size, uint32_t flags = kCompressed) {
    std::string data;
    for (size_t i = 0; data.size() < size; ++i) {
        data += "line " + std::to_string(i * 7919 % 1000) + " of " + name + "\n";
    }
    data.resize(size);
    TestFile file{std::move(name), data};
    file.flags = flags;
    return file;
}

// Archives as in ArchiveFixture; the repair log goes to the scratch folder.
class OpenTablesTest : public ArchiveFixture {
protected:
    // The repair switch, the retry switch and the current error record are not tied to an archive,
    // so each test sets them to a known state before it opens anything.
    void SetUp() override {
        ArchiveFixture::SetUp();
        Zentrova::Log::SetLogDirectory(outer_.c_str());
        SFileSetRepairDisabled(false);
        SFileEnableReadRetry(false);
        Zentrova::Error::SetCurrentRecord(nullptr);
    }
    // Puts the retry and repair switches and the log folder back, so tests that run later in the
    // same process do not inherit them.
    void TearDown() override {
        SFileEnableReadRetry(true);
        SFileSetRepairDisabled(false);
        ArchiveFixture::TearDown();
        Zentrova::Log::SetLogDirectory(nullptr);
    }

    // Closes the log files first so that everything written is on disk before it is read back. An
    // unresolved path gives empty text, in which no expected message can be found.
    std::string RepairLogText() {
        Zentrova::Log::CloseAllFiles(0);
        char path[1024];
        if (!Zentrova::Log::ResolvePath(0, kRepairLogName, path, sizeof(path), false)) {
            return "";
        }
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The whole text of the last error record, for finding the inner causes that the final error
    // alone does not show. Tests that open several times clear the current record in between, to
    // keep an earlier failure's text out of the search.
    static std::string History() { return Zentrova::Error::GetRecordText(Zentrova::Error::GetLastErrorRecord()); }

    // Opens without asserting, for tests that expect failure: handle starts at 0, which serves as
    // the failure answer. Handles that did open join the fixture's archives_ list.
    uint64_t TryOpen(const std::string& path, uint32_t flags) {
        uint64_t handle = 0;
        if (SFileOpenArchive(path.c_str(), 0, flags, &handle)) {
            archives_.push_back(handle);
        }
        return handle;
    }
    // Loads the tables before handing out the record, because the tests look directly at its table
    // fields and an open without kOpenLoadTables need not have read them. The handle must be
    // valid.
    ArchiveRecord* Record(uint64_t handle) {
        ArchiveRecord* record = GetArchivePtr(handle, false);
        InitializeTables(record);
        return record;
    }
};

TEST_F(OpenTablesTest, HetAndBetServeLookupsOnlyWithTheirFlag) {
    const std::vector<TestFile> files = {Packed("a.txt", 9000), {"Data\\b.txt", "stored"},
                                         Packed("c.txt", 3000, kCompressed | kBlockSingleUnit)};
    Layout v3{3};
    v3.extendedTables = true;
    v3.listfile = true;
    v3.attributes = true;
    WriteBytes(Path("v3.kvr"), BuildArchive(files, v3));
    // The extended tables serve lookups only when asked for and the archive is not writable; the
    // third case carries the flag but still works from the classic tables.
    const struct {
        uint32_t flags;
        bool extended;
    } cases[] = {{0, false},
                 {kOpenUseExtendedTables | kOpenKeepCrc32 | kOpenKeepMd5, true},
                 {kOpenUseExtendedTables | kOpenWritable, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        const uint64_t handle = OpenPath(Path("v3.kvr"), c.flags);
        for (const TestFile& file : files) {
            EXPECT_EQ(Read(handle, file.name.c_str()), file.data) << file.name;
        }
        ArchiveRecord* record = Record(handle);
        EXPECT_EQ(record->het != nullptr, c.extended);
        // The two kinds of table exclude each other: once HET and BET are in use, the hash and
        // block entries are empty, so code that indexes blocks directly must not run on such a
        // record.
        EXPECT_EQ(record->hashes.empty(), c.extended);
        EXPECT_EQ(record->blocks.empty(), c.extended);
        EXPECT_EQ(record->attributeKinds, 5);  // CRC32 and MD5, in the BET's columns or the entries
        SFileHandle* file = File(handle, "a.txt");
        ASSERT_NE(file, nullptr);
        // The expected CRC covers the unpacked contents, not the stored bytes.
        EXPECT_EQ(SFileGetFileCRC(file), Zentrova::Hash::CRC32(files[0].data.data(), files[0].data.size(), 0));
        // Closed before the next case, so each set of flags gets an open of its own.
        CloseArchive(handle);
    }

    // Version 1 with the flag: the tables are built from the classic ones and the listfile.
    Layout v1;
    v1.listfile = true;
    WriteBytes(Path("v1.kvr"), BuildArchive(files, v1));
    const uint64_t built = OpenPath(Path("v1.kvr"), kOpenUseExtendedTables);
    EXPECT_EQ(Read(built, "Data\\b.txt"), "stored");
    ArchiveRecord* record = Record(built);
    EXPECT_NE(record->het, nullptr);
    EXPECT_TRUE(record->hashes.empty());

    // Without a listfile naming every file the hash entries stay and every file is still found.
    WriteBytes(Path("nolist.kvr"), BuildArchive(files));
    const uint64_t unnamed = OpenPath(Path("nolist.kvr"), kOpenUseExtendedTables);
    EXPECT_EQ(Read(unnamed, "a.txt"), files[0].data);
    // A name lookup table needs the names, while the block data does not, so here BET exists
    // without HET.
    EXPECT_EQ(Record(unnamed)->het, nullptr);
    EXPECT_NE(Record(unnamed)->bet, nullptr);

    // A damaged HET falls back to the classic tables, from which the flag builds its own.
    ArchiveMap map;
    Bytes damaged = BuildArchive(files, v3, &map);
    // The offset in the header counts from the archive's start, so map.start is added to reach the
    // byte in the host file.
    damaged[map.start + map.header.hetTableOffset] ^= 0xFF;  // its frame's magic
    WriteBytes(Path("damaged-het.kvr"), damaged);
    EXPECT_EQ(Read(OpenPath(Path("damaged-het.kvr")), "c.txt"), files[2].data);
    const uint64_t fallback = OpenPath(Path("damaged-het.kvr"), kOpenUseExtendedTables);
    EXPECT_EQ(Read(fallback, "c.txt"), files[2].data);
    EXPECT_NE(Record(fallback)->het, nullptr);
}

TEST_F(OpenTablesTest, ATableSectionThatFailsItsMd5IsFetchedAgain) {
    const std::vector<TestFile> files = {Packed("a.txt", 5000), {"b.txt", "bee"}};
    Layout layout{3};
    // The digests cover chunks of this size, and they are what lets a damaged table section be
    // noticed and located.
    layout.md5ChunkSize = 4096;
    ArchiveMap map;
    const Bytes good = BuildArchive(files, layout, &map);
    Bytes bad = good;
    // Five bytes into the hash table, so the first of its sections is the one that fails.
    const uint64_t damagedAt = map.start + map.hashOffset + 5;
    bad[damagedAt] ^= 0x10;
    const std::string path = Path("md5.kvr");

    // No streaming storage: nothing can be fetched again.
    WriteBytes(path, bad);
    EXPECT_EQ(TryOpen(path, kOpenLoadTables), 0u);
    EXPECT_EQ(SFileGetLastError(), 2200u);
    EXPECT_NE(RepairLogText().find("Detected Kevra B/H table error: file = " + path + ", offset = " +
                                   std::to_string(map.hashOffset)),
              std::string::npos);
    EXPECT_NE(RepairLogText().find("Could not repair because the storage file (\"" + path + "\") is readonly."),
              std::string::npos);

    // Storage that fetches the good bytes again.
    FakeStreaming streaming;
    // Stands in for a new download: when a range is marked as remote, the original bytes are
    // written over it. Opening for both input and output keeps the rest of the file, which output
    // alone would truncate.
    streaming.onMarkRemote = [&](uint64_t position, uint32_t length) {
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(position));
        out.write(reinterpret_cast<const char*>(good.data() + position), length);
    };
    const uint64_t repaired = TryOpen(path, kOpenLoadTables);
    ASSERT_NE(repaired, 0u) << History();
    EXPECT_EQ(Read(repaired, "a.txt"), files[0].data);
    // One damaged section leads to one request; the sections that passed are not fetched again.
    ASSERT_EQ(streaming.marked.size(), 1u);
    // The request names a position in the host file, the archive's start plus the table's offset,
    // whereas the log line checked earlier gives the offset without the start.
    EXPECT_EQ(streaming.marked[0].first, map.start + map.hashOffset);
    EXPECT_NE(RepairLogText().find("Successfully re-read and verify the bad section: file = " + path),
              std::string::npos);
    // The archive is closed before its host file is overwritten with the damaged bytes again.
    CloseArchive(repaired);

    // Storage that fetches the same bad bytes: three reads, each reported.
    WriteBytes(path, bad);
    // With no callback, marking a range changes nothing on disk, so every new read meets the same
    // damage.
    streaming.onMarkRemote = nullptr;
    Zentrova::Error::SetCurrentRecord(nullptr);
    EXPECT_EQ(TryOpen(path, kOpenLoadTables), 0u);
    EXPECT_NE(History().find("HandleLoadAndVerify - fail md5 verification "), std::string::npos) << History();
    // The log gathers text from the whole test, so the count of three also shows that neither
    // earlier open wrote this line.
    size_t failures = 0;
    const std::string log = RepairLogText();
    // Each search starts one character past the last hit; starting at the hit itself would find it
    // forever.
    for (size_t at = log.find("Failed to re-read and verify the bad section"); at != std::string::npos;
         at = log.find("Failed to re-read and verify the bad section", at + 1)) {
        ++failures;
    }
    EXPECT_EQ(failures, 3u);

    // While repair is disabled the mismatch is let through to the table's own checks, which find the
    // damage; nothing is fetched again.
    SFileSetRepairDisabled(true);
    // The earlier opens have already marked ranges, so the count is compared with this starting
    // value and not with zero.
    const size_t marks = streaming.marked.size();
    Zentrova::Error::SetCurrentRecord(nullptr);
    EXPECT_EQ(TryOpen(path, kOpenLoadTables), 0u);
    EXPECT_EQ(streaming.marked.size(), marks);
    EXPECT_EQ(History().find("HandleLoadAndVerify"), std::string::npos);
}

TEST_F(OpenTablesTest, AVersion3HeaderThatFailsItsMd5IsRepairedOrRefused) {
    const std::vector<TestFile> files = {{"a.txt", "alpha"}};
    Layout layout{3, 1024};
    const Bytes good = BuildArchive(files, layout);
    Bytes bad = good;
    bad[1024 + 0x10] ^= 0x01;  // the hash table offset: the header's own MD5 no longer holds
    const std::string path = Path("header.kvr");
    WriteBytes(path, bad);

    // A table mismatch is let through while repair is disabled, but a header mismatch is not: the
    // open is refused, and both the inner and the outer function leave a message in the history.
    SFileSetRepairDisabled(true);
    EXPECT_EQ(TryOpen(path, 0), 0u);
    EXPECT_EQ(SFileGetLastError(), 108u);
    EXPECT_NE(History().find("s_OpenArchive - Failed to validate archive header hash - " + path), std::string::npos);
    EXPECT_NE(History().find("OpenArchive - SFILE_ERROR_NOT_ARCHIVE - " + path), std::string::npos);

    SFileSetRepairDisabled(false);
    FakeStreaming streaming;
    // Restores the marked range in the host file itself, so the header read that follows the
    // repair sees the original hash table offset and the file can be looked up.
    streaming.onMarkRemote = [&](uint64_t position, uint32_t length) {
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(position));
        out.write(reinterpret_cast<const char*>(good.data() + position), length);
    };
    const uint64_t handle = TryOpen(path, 0);
    ASSERT_NE(handle, 0u) << History();
    EXPECT_EQ(Read(handle, "a.txt"), "alpha");
    // The range is the search's block that holds the header: the host file from 0, as far as it goes.
    EXPECT_NE(RepairLogText().find("Detected Kevra v3 header error: file = " + path + ", offset = 0, length = " +
                                   std::to_string(good.size())),
              std::string::npos);
    EXPECT_NE(RepairLogText().find("Successfully re-read and verify the bad kvr header"), std::string::npos);
}

TEST_F(OpenTablesTest, StreamedOpensAskForLocalityAndNeverRepair) {
    // Enough stored bytes that the tables stand behind the search's first read.
    const std::vector<TestFile> files = {Packed("a.txt", 20000, kCompressed | kBlockSectorChecksums),
                                         {"b", std::string(9000, 'b')}};
    // The archive starts 512 bytes into the host file, so an offset used without map.start would
    // point at the wrong bytes.
    Layout layout{3, 512};
    layout.md5ChunkSize = 4096;
    layout.attributes = true;
    ArchiveMap map;
    const Bytes host = BuildArchive(files, layout, &map);
    const std::string path = Path("streamed.kvr");
    WriteBytes(path, host);
    FakeStreaming streaming;

    // The first 4096 bytes of the search are not local: no read, no repair.
    streaming.remote = {{700, 10}};
    EXPECT_EQ(TryOpen(path, kOpenMayBeRemote | kOpenLoadTables), 0u);
    EXPECT_EQ(SFileGetLastError(), 2100u);
    EXPECT_EQ(LastErrorText(), "OpenArchive - not local");
    EXPECT_TRUE(streaming.marked.empty());
    // A failed open must leave no streaming reference held.
    EXPECT_EQ(streaming.references, 0);

    // The tables are not local.
    streaming.remote = {{map.start + map.blockOffset, 1}};
    Zentrova::Error::SetCurrentRecord(nullptr);
    EXPECT_EQ(TryOpen(path, kOpenMayBeRemote | kOpenLoadTables), 0u);
    EXPECT_EQ(SFileGetLastError(), 2200u);
    EXPECT_NE(History().find("InitializeTables - not local"), std::string::npos) << History();
    EXPECT_TRUE(streaming.marked.empty());

    // Without streaming every range counts as local.
    streaming.enabled = false;
    EXPECT_NE(TryOpen(path, kOpenMayBeRemote | kOpenLoadTables), 0u);
    streaming.enabled = true;

    // All local: the open succeeds and the flag is gone from the record.
    streaming.remote.clear();
    const uint64_t handle = TryOpen(path, kOpenMayBeRemote | kOpenLoadTables);
    ASSERT_NE(handle, 0u) << History();
    // The checks belong to the open alone; later reads through this handle do not carry the flag.
    EXPECT_EQ(GetArchivePtr(handle, false)->openFlags & kOpenMayBeRemote, 0u);
    EXPECT_EQ(Read(handle, "a.txt"), files[0].data);

    // A damaged table of an open that may meet remote data fails without a repair.
    Bytes bad = host;
    // Damages the first byte of the hash table. Streaming is enabled and every range is local, so
    // the missing repair is due to the open flag.
    bad[map.start + map.hashOffset] ^= 1;
    WriteBytes(Path("bad.kvr"), bad);
    EXPECT_EQ(TryOpen(Path("bad.kvr"), kOpenMayBeRemote | kOpenLoadTables), 0u);
    EXPECT_TRUE(streaming.marked.empty());
    EXPECT_EQ(streaming.references, 0);
}

// A host file whose reads fail the way a failed download does.
bool FailedDownloadRead(System_Kevra::IOLayer*, System_Kevra::IORequest*) {
    // The URL category marks this as a failed download, which the open reports as an HTTP error
    // instead of going on with its search.
    Zentrova::Error::SetError(404, "download failed", Zentrova::Error::kCategoryUrl);
    return false;
}
bool SizeOf8192(System_Kevra::IOLayer*, System_Kevra::IORequest* request) {
    // Claims a size with no real file behind it, so the search has a range to read and reaches the
    // failing read.
    request->value = 8192;
    return true;
}

TEST_F(OpenTablesTest, ADownloadThatFailsDuringTheSearchEndsTheOpen) {
    // A copy, so replacing two operations leaves the shared default layer as it was. The record
    // keeps a pointer to this local, so the handle has to be freed before the test returns.
    System_Kevra::IOLayer failing = System_Kevra::DefaultIOLayer;
    failing.operations[System_Kevra::kIORead] = &FailedDownloadRead;
    failing.operations[System_Kevra::kIOGetSize] = &SizeOf8192;
    FileRecord* record = AllocFileHandle("remote.kvr", nullptr, nullptr, 0);
    record->stack = &failing;
    SFileHandle* host = NewFileHandle(record);
    uint64_t handle = 0;
    // An expectation and not an assertion, so that FreeFileHandle below runs even when this check
    // fails.
    EXPECT_FALSE(SFileOpenArchiveOnFile(host, "remote.kvr", 0, 0, &handle));
    EXPECT_EQ(SFileGetLastError(), 2100u);
    EXPECT_EQ(LastErrorText(), "OpenArchive - HTTP error - remote.kvr");
    FreeFileHandle(host);
}

TEST_F(OpenTablesTest, SectorTablesAndFilesAreLocalOnlyWithTheirDigests) {
    TestFile file = Packed("a.txt", 5 * 4096, kCompressed | kBlockSectorChecksums);
    Layout layout{3};
    layout.md5ChunkSize = 4096;
    ArchiveMap map;
    const Bytes host = BuildArchive({file, {"b", "bee"}}, layout, &map);
    WriteBytes(Path("local.kvr"), host);
    const uint64_t handle = OpenPath(Path("local.kvr"));
    const uint64_t data = map.start + map.dataOffsets[0];
    const uint64_t stored = map.storedSizes[0];
    // The file's stored bytes begin with its sector table: little-endian 32-bit offsets that count
    // from this same position.
    const uint8_t* table = host.data() + data;
    FakeStreaming streaming;
    // A remote value of 0 means nothing is remote; otherwise exactly one byte is. The digests, 16
    // bytes per chunk, follow the stored bytes, so data + stored + 3 falls in the first one. In
    // the last case offset entry 12 / 4 = 3 puts the missing byte in the fourth sector, while the
    // query asks about the second.
    const struct {
        const char* name;
        uint64_t remote;
        bool local;
    } cases[] = {
        {"all local", 0, true},
        {"sector table", data + 8, false},
        {"digest of the sector table", data + stored + 3, false},
        {"checksum table", data + LoadLE32(table + 24) + 1, false},
        {"digest of the checksum table", data + stored + 16 * (LoadLE32(table + 24) / 4096) + 5, false},
        {"a sector's data only", data + LoadLE32(table + 12) + 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        streaming.remote = c.remote != 0 ? std::vector<std::pair<uint64_t, uint64_t>>{{c.remote, 1}}
                                         : std::vector<std::pair<uint64_t, uint64_t>>{};
        // Opened anew for each case, so that no case can lean on a sector table loaded during
        // another.
        SFileHandle* opened = File(handle, "a.txt");
        ASSERT_NE(opened, nullptr);
        // Both are passed by address, so they are set again for every case.
        uint64_t offset = 4096;
        uint32_t amount = 10;
        EXPECT_EQ(IOGetPhysicalAddressSpan(opened, &offset, &amount, 1), c.local);
        if (!c.local) {
            EXPECT_EQ(LastErrorText(),
                      "GetPhysicalAddressSpan - fail to initialize sector table for read offset 4096 amount 10");
        }
        CloseFile(opened);
    }

    // A file is local with its stored bytes and their digests.
    SFileHandle* opened = File(handle, "a.txt");
    streaming.remote = {{data + stored + 5, 1}};  // the digest of its only chunk
    EXPECT_FALSE(SFileIsFileLocal(opened, false));
    streaming.remote.clear();
    EXPECT_TRUE(SFileIsFileLocal(opened, false));
    // No file counts as local.
    EXPECT_TRUE(SFileIsFileLocal(nullptr, false));
    RecordOf(opened)->entry.deltaFlag = 1;  // a delta file asks for its whole chain
    // The file's own bytes are all local now, so only the chain's answer can make the next call
    // fail. Passing true as the second argument leaves the chain out, and the same file is local
    // again.
    streaming.chainLocal = 0;
    EXPECT_FALSE(SFileIsFileLocal(opened, false));
    EXPECT_TRUE(SFileIsFileLocal(opened, true));
    RecordOf(opened)->entry.deltaFlag = 0;
    EXPECT_EQ(streaming.references, 0);
}

TEST_F(OpenTablesTest, AFailedSectorReadOfAStreamedArchiveIsNotRepaired) {
    TestFile file = Packed("a.txt", 6 * 4096);
    ArchiveMap map;
    const Bytes host = BuildArchive({file}, {}, &map);
    // The archive's last sector stands past the end of the host file.
    const uint64_t lastSector = LoadLE32(host.data() + map.start + map.dataOffsets[0] + 4 * 5);
    const std::string path = Path("cut.kvr");
    WriteBytes(path, host);
    const uint64_t handle = OpenPath(path);
    InitializeTables(GetArchivePtr(handle, false));  // the tables are read before the host file is cut
    // Keeps two bytes of the last sector, so the sector table and the five sectors before it can
    // still be read and the failure comes only at the end of the file.
    std::filesystem::resize_file(path, map.start + map.dataOffsets[0] + lastSector + 2);
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed);
        std::unique_ptr<FakeStreaming> streaming = streamed ? std::make_unique<FakeStreaming>() : nullptr;
        Zentrova::Error::SetCurrentRecord(nullptr);
        SFileHandle* opened = File(handle, "a.txt");
        ASSERT_NE(opened, nullptr);
        std::string data(file.data.size(), '\0');
        uint32_t count = 0;
        EXPECT_FALSE(SFileReadFile(opened, data.data(), static_cast<uint32_t>(data.size()), &count));
        EXPECT_NE(History().find("ReadAndDecompressData - PerformRead error "), std::string::npos) << History();
        // One comparison serves both rounds: the message must be present without streaming and
        // absent with it.
        EXPECT_EQ(History().find("'HandleNonStreamableFileError' error handler disabled") != std::string::npos,
                  !streamed)
            << History();
        EXPECT_EQ(History().find("ReadData - fail to repair non-streamed file") != std::string::npos, !streamed);
        CloseFile(opened);
    }
}

TEST_F(OpenTablesTest, TheListfileNamesEveryEntryOrTheTablesFailTheirCheck) {
    const std::vector<TestFile> files = {{"a.txt", "alpha"}, {"Data\\b.txt", "bee"}};
    Layout named;
    named.listfile = true;
    const uint64_t complete = Open("named.kvr", files, named);
    ArchiveRecord* record = Record(complete);
    EXPECT_TRUE(AcquireListfile(record));
    // Two files give three names, because the list file's own name is in the list too, with
    // 0xFFFFFFFF where the others have their block index.
    ASSERT_EQ(record->listfileNames.size(), 3u);
    EXPECT_STREQ(record->listfileNames[0].name, "(listfile)");
    EXPECT_EQ(record->listfileNames[0].blockIndex, 0xFFFFFFFFu);
    EXPECT_STREQ(record->listfileNames[1].name, "a.txt");
    EXPECT_STREQ(record->listfileNames[2].name, "Data\\b.txt");
    EXPECT_EQ(record->listfileNames[2].blockIndex, 1u);
    // Acquiring counts: after two acquisitions the first release keeps the names and the second
    // clears them, so every acquisition needs its own release.
    EXPECT_TRUE(AcquireListfile(record));
    ReleaseListfile(record);
    EXPECT_EQ(record->listfileNames.size(), 3u);
    ReleaseListfile(record);
    EXPECT_TRUE(record->listfileNames.empty());
    EXPECT_TRUE(SFileVerifyArchiveTables(complete));

    // No listfile: incomplete, and the check fails.
    const uint64_t unnamed = Open("unnamed.kvr", files);
    EXPECT_FALSE(AcquireListfile(Record(unnamed)));
    // The acquisition is released even though it answered false.
    ReleaseListfile(Record(unnamed));
    EXPECT_FALSE(SFileVerifyArchiveTables(unnamed));

    // Stored ranges that overlap, or one that runs past the archive, fail the check.
    for (const char* name : {"overlap.kvr", "past-end.kvr"}) {
        SCOPED_TRACE(name);
        const uint64_t handle = Open(name, files, named);
        ArchiveRecord* tables = Record(handle);
        // The tables are altered in memory after loading. In one case the second file starts two
        // bytes into the first; in the other its length equals the whole archive, so from any
        // offset above 0 it runs past the end.
        if (std::string(name) == "overlap.kvr") {
            tables->blocks[1].dataOffset = tables->blocks[0].dataOffset + 2;
        } else {
            tables->blocks[1].storedSize = tables->header.archiveSize;
        }
        EXPECT_FALSE(SFileVerifyArchiveTables(handle));
        // The bad range stays in place; only the marker makes the same check pass.
        tables->blocks[1].flags |= kBlockDeletionMarker;  // markers are not checked
        EXPECT_TRUE(SFileVerifyArchiveTables(handle));
    }

    // An entry that stores nothing (an empty file, at offset 0) holds no range, and the entries
    // around it are still checked against each other.
    const uint64_t empty = Open("empty-entry.kvr", {{"a.txt", "alpha"}, {"e.txt", ""}, {"c.txt", "gamma"}}, named);
    ArchiveRecord* tables = Record(empty);
    tables->blocks[1].dataOffset = 0;
    tables->blocks[1].storedSize = 0;
    EXPECT_TRUE(SFileVerifyArchiveTables(empty));
    // Entries 0 and 2 now overlap with the empty entry between them, which a check of neighbouring
    // table entries alone would miss.
    tables->blocks[2].dataOffset = tables->blocks[0].dataOffset + 2;
    EXPECT_FALSE(SFileVerifyArchiveTables(empty));
}

TEST_F(OpenTablesTest, PatchMetadataComesWithItsTerminatingZero) {
    const uint64_t with = Open("with.kvr", {{"(patch_metadata)", "0123456789"}, {"a", "b"}});
    Zentrova::Util::StackBuffer<4096> buffer;
    ASSERT_TRUE(SFileGetPatchMetadata(with, &buffer));
    // Ten characters and the terminating zero make 11 bytes. The expected string is built with an
    // explicit length so that it keeps its zero too.
    ASSERT_EQ(buffer.Size(), 11u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Data()), 11), std::string("0123456789\0", 11));
    const uint64_t without = Open("without.kvr", {{"a", "b"}});
    EXPECT_FALSE(SFileGetPatchMetadata(without, &buffer));
}

TEST_F(OpenTablesTest, WithoutTheSearchOnlyTheGivenPositionCounts) {
    const std::string path = Path("front.kvr");
    // The archive starts at 1024 and the open is given position 0, so without the search no header
    // is found there. The last open, with the search allowed, finds the same archive.
    WriteBytes(path, BuildArchive({{"a", "alpha"}}, {1, 1024}));
    EXPECT_EQ(TryOpen(path, kOpenNoHeaderSearch), 0u);
    EXPECT_EQ(LastErrorText(), "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - " + path);
    EXPECT_NE(RepairLogText().find("Detected Kevra header error: file = " + path + ", offset = 0, length = "),
              std::string::npos);
    EXPECT_NE(TryOpen(path, 0), 0u);
}

}  // namespace

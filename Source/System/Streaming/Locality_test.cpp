#include "System/Streaming/Locality.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "System/Kevra/FileRecord.h"
#include "System/Streaming/StreamingSessionSupport.h"

namespace Zentrova::Streaming {
namespace {

using Testing::PatternBytes;
using Testing::StreamingSession;

constexpr uint32_t kChunk = 16384;
constexpr uint64_t kArchiveSize = 40 * kChunk;

// Archives of the tests: every archive handle from 1 up is one version of the same host file (the
// streamed "Data/game.kvr"); a patch in archive a applies to the file of the same name in a + 1.
// A compressed file's sector table (4 bytes a sector plus 12) sits at the start of its stored
// bytes, and its logical byte n is stored at table + n / 2.
class FakeArchives : public LocalityArchives {
public:
    struct Version {
        ArchiveFileEntry entry;
        PatchDigests digests;
    };

    bool GetFileRecord(uint64_t archive, const char* name, bool baseVersion, StreamedFileRecord* out) override {
        const uint64_t at = (archive == 0 ? 1 : archive) + (baseVersion ? 1 : 0);
        auto found = versions.find({at, name});
        if (found == versions.end()) {
            return false;
        }
        out->archive = at;
        out->archiveContext = context;
        out->entry = found->second.entry;
        return true;
    }
    bool GetPatchDigests(uint64_t archive, const char* name, PatchDigests* out) override {
        auto found = versions.find({archive, name});
        if (found == versions.end() || !found->second.entry.patch) {
            return false;
        }
        *out = found->second.digests;
        return true;
    }
    uint32_t ChecksumBlockSize(uint64_t) override { return blockSize; }
    uint32_t SectorSize(uint64_t) override { return 4096; }
    uint32_t AttributeFlags(uint64_t) override { return attributes; }
    uint64_t ArchiveSize(uint64_t) override { return archiveSize; }
    File::FileHandle* ArchiveContext(uint64_t) override { return context; }
    File::FileHandle* HostFile(uint64_t) override { return context; }
    bool GetBlockRecord(uint64_t archive, uint32_t block, StreamedFileRecord* out) override {
        for (const auto& [key, version] : versions) {
            if (key.first == archive && block-- == 0) {
                out->archive = archive;
                out->archiveContext = context;
                out->entry = version.entry;
                return true;
            }
        }
        return false;
    }
    uint64_t FindOpenArchive(const char* name) override { return std::string(name) == "game.kvr" ? 1 : 0; }

    Kevra::FileHandle* OpenFile(uint64_t archive, const char* name) override {
        StreamedFileRecord record;
        if (!GetFileRecord(archive, name, false, &record)) {
            return nullptr;
        }
        auto* file = new Kevra::FileHandle{nullptr};
        open[file] = {record.archive, name};
        return file;
    }
    void CloseFile(Kevra::FileHandle* file) override {
        if (file != nullptr) {
            open.erase(file);
            delete file;
        }
    }
    bool FillFileRecord(Kevra::FileHandle* file, StreamedFileRecord* out) override {
        auto found = open.find(file);
        return found != open.end() && GetFileRecord(found->second.first, found->second.second.c_str(), false, out);
    }
    std::string FileName(Kevra::FileHandle* file) override {
        auto found = open.find(file);
        return found != open.end() ? found->second.second : "";
    }
    uint64_t FileArchive(Kevra::FileHandle* file) override {
        auto found = open.find(file);
        return found != open.end() ? found->second.first : 0;
    }
    File::FileHandle* FileContext(Kevra::FileHandle*) override { return nullptr; }
    bool MapToPhysical(Kevra::FileHandle* file, uint64_t* offset, uint64_t* length, bool) override {
        StreamedFileRecord record;
        if (!FillFileRecord(file, &record)) {
            return false;
        }
        const uint64_t table = 4 * (record.entry.fileSize / 4096) + 12;
        if (IsArchiveRangeLocal(context, record.entry.position, table) != 1) {
            return false;  // the sector table is not here yet
        }
        *length = (*length + 1) / 2;
        *offset = table + *offset / 2;
        return true;
    }

    std::map<std::pair<uint64_t, std::string>, Version> versions;
    std::map<Kevra::FileHandle*, std::pair<uint64_t, std::string>> open;
    File::FileHandle* context = nullptr;
    uint32_t blockSize = 4096;
    uint32_t attributes = 0;
    uint64_t archiveSize = kArchiveSize;
};

ArchiveFileEntry Entry(uint64_t position, uint64_t stored, uint64_t size, uint32_t flags = 0, bool patch = false) {
    ArchiveFileEntry entry;
    entry.position = position;
    entry.storedSize = stored;
    entry.fileSize = size;
    entry.flags = flags;
    entry.patch = patch;
    return entry;
}

class NotedCallback : public CompletionCallback {
public:
    struct Outcome {
        std::atomic<int> runs{0};
        std::atomic<bool> success{false};
        Thread::Event done;
        Outcome() { Thread::CreateEvent(&done); }
        ~Outcome() { Thread::DestroyEvent(&done); }
        bool Wait() { return runs > 0 || Thread::WaitEventTimeout(20000, &done) != nullptr; }
    };
    explicit NotedCallback(Outcome* outcome) : outcome_(outcome) {}
    void OnComplete() override {
        outcome_->success = Succeeded();
        outcome_->runs += 1;
        Thread::SignalEvent(&outcome_->done);
        delete this;
    }

private:
    Outcome* outcome_;
};

class LocalityTest : public StreamingSession {
protected:
    void SetUp() override {
        StreamingSession::SetUp();
        data_ = PatternBytes(kArchiveSize, 11);
        ASSERT_TRUE(Start(Serve("Data/game.kvr", data_)));
        archive_ = OpenStreamed("Data/game.kvr");
        ASSERT_NE(archive_, nullptr);
        fake_.context = archive_;
        SetLocalityArchives(&fake_);
    }
    void TearDown() override {
        SetLocalityArchives(nullptr);
        if (archive_ != nullptr) {
            File::Close(archive_);
        }
        StreamingSession::TearDown();
    }
    void Add(uint64_t archive, const std::string& name, ArchiveFileEntry entry, uint8_t base = 0, uint8_t result = 0) {
        FakeArchives::Version& version = fake_.versions[{archive, name}];
        version.entry = entry;
        version.digests.base[0] = base;
        version.digests.result[0] = result;
    }
    // Makes [offset, offset + length) of the host file local by reading it.
    void Fetch(uint64_t offset, uint64_t length) {
        ASSERT_EQ(ReadAt(archive_, offset, static_cast<uint32_t>(length)), data_.substr(offset, length));
    }
    bool IsHere(uint64_t offset, uint64_t length) { return IsArchiveRangeLocal(archive_, offset, length) == 1; }
    // The ranges the server was asked for since the last call: "first-last".
    std::vector<std::string> NewRanges() {
        std::vector<std::string> ranges;
        for (const std::string& line : ContentRequests(*server_)) {
            ranges.push_back(line.substr(line.find('=') + 1));
        }
        server_->Clear();
        return ranges;
    }

    std::string data_;
    File::FileHandle* archive_ = nullptr;
    FakeArchives fake_;
};

TEST_F(LocalityTest, StoredSpansCountOneChecksumPerStartedBlock) {
    EXPECT_EQ(StoredSpan(0, 1), 0u);
    EXPECT_EQ(StoredSpan(1, 1), 17u);
    EXPECT_EQ(StoredSpan(4096, 1), 4096u + 16);
    EXPECT_EQ(StoredSpan(4097, 1), 4097u + 32);
    EXPECT_EQ(GetPhysicalRangeSize(10000, 1), 10000u + 48);
    fake_.blockSize = 0;
    EXPECT_EQ(StoredSpan(4097, 1), 4097u);
}

// A stored file: ranges are its own bytes at its position, with the checksums of their blocks from
// the table after the stored data; a range to the end reaches into that table.
TEST_F(LocalityTest, RangesOfAStoredFileNeedTheirBytesAndTheirChecksums) {
    const uint64_t position = 2 * kChunk + 100;
    const uint64_t stored = 3 * kChunk;
    Add(1, "plain.bin", Entry(position, stored, stored));
    const uint64_t table = position + stored;  // 12 checksums, 192 bytes

    EXPECT_TRUE(IsFileRangeLocal(0, "plain.bin", stored, 10));      // starts at the file's end
    EXPECT_TRUE(IsFileRangeLocal(0, "plain.bin", stored + 50, 10));
    EXPECT_FALSE(IsFileRangeLocal(0, "plain.bin", 0, 100));
    EXPECT_FALSE(IsFileRangeLocal(0, "missing.bin", 0, 100));

    Fetch(position, 200);  // the first bytes, without the checksum table
    EXPECT_FALSE(IsFileRangeLocal(0, "plain.bin", 0, 100));
    Fetch(table, 192);
    EXPECT_TRUE(IsFileRangeLocal(0, "plain.bin", 0, 100));
    // Up to the stored size: the bytes and every checksum up to there (the table's chunk is here).
    EXPECT_FALSE(IsFileRangeLocal(0, "plain.bin", stored - 20000, 20000));
    EXPECT_FALSE(IsFileRangeFullyLocal(0, "plain.bin", 0, stored));
    EXPECT_EQ(IsArchiveFileLocal(0, "plain.bin"), 0);

    uint64_t local = 0;
    uint64_t total = 0;
    ASSERT_TRUE(GetFileRangeLocalAmount(0, "plain.bin", 0, kChunk, &local, &total));
    EXPECT_EQ(total, kChunk);
    EXPECT_EQ(local, 3 * kChunk - position);  // the rest of the host file's chunk 2
    local = total = 0;
    ASSERT_TRUE(GetArchiveFileLocalAmount(1, "plain.bin", &local, &total));
    EXPECT_EQ(total, StoredSpan(stored, 1));
    EXPECT_LT(local, total);
    Fetch(position + stored - 20000, 20000);
    EXPECT_TRUE(IsFileRangeLocal(0, "plain.bin", stored - 20000, 20000));
    EXPECT_EQ(IsArchiveFileLocal(0, "plain.bin"), 1);
    EXPECT_TRUE(IsFileRangeFullyLocal(0, "plain.bin", 0, stored));
    EXPECT_TRUE(IsFileRangeLocal(0, "plain.bin", 0, stored));  // the whole file
    EXPECT_EQ(IsNamedFileLocal("plain.bin"), 1);
    EXPECT_EQ(IsFileLocalInArchiveNamed("game.kvr", "plain.bin"), 1);
    EXPECT_EQ(IsFileLocalInArchiveNamed("other.kvr", "plain.bin"), 1);  // no such archive
    EXPECT_EQ(IsBlockLocal(1, 0), 1);
    EXPECT_EQ(IsBlockLocal(0, 99), 1);
}

// A compressed file's logical ranges are mapped through its sector table, which must be local first.
TEST_F(LocalityTest, ACompressedFileIsMappedThroughItsSectorTable) {
    const uint64_t position = 5 * kChunk;
    const uint64_t size = 8 * kChunk;  // 32 sectors: a table of 140 bytes
    const uint64_t stored = 140 + size / 2;
    Add(1, "packed.bin", Entry(position, stored, size, 0x200));
    EXPECT_FALSE(IsFileRangeLocal(1, "packed.bin", 1000, 1000));  // no table: no mapping

    // Made local without waiting: the table and its checksums first, then the mapped range.
    NotedCallback::Outcome outcome;
    ASSERT_TRUE(MakeFileRangeLocal(1, "packed.bin", 3 * kChunk, 2 * kChunk, false, nullptr,
                                   new NotedCallback(&outcome), 5));
    ASSERT_TRUE(outcome.Wait());
    EXPECT_TRUE(outcome.success);
    EXPECT_TRUE(IsHere(position, 140));
    const uint64_t mappedStart = position + 140 + 3 * kChunk / 2;
    EXPECT_TRUE(IsHere(mappedStart, kChunk));
    EXPECT_TRUE(IsFileRangeLocal(1, "packed.bin", 3 * kChunk, 2 * kChunk));
    EXPECT_FALSE(IsFileRangeLocal(1, "packed.bin", 7 * kChunk, 100));  // mapped past what came
    // A waiting caller whose table is missing is refused: it may not wait for two rounds.
    Add(1, "packed2.bin", Entry(30 * kChunk, stored, size, 0x200));
    FetchStatus status;
    EXPECT_FALSE(MakeFileRangeLocal(1, "packed2.bin", 100, 100, true, &status, nullptr, 0));
}

// A patch is local only together with every version it applies to; a broken chain is unknown.
TEST_F(LocalityTest, APatchIsLocalOnlyWithItsWholeChain) {
    Add(1, "p.bin", Entry(0, 1000, 5000, 0, true), 1, 2);
    Add(2, "p.bin", Entry(4 * kChunk, 2000, 5000, 0, true), 3, 4);
    Add(3, "p.bin", Entry(9 * kChunk, 5000, 5000));
    EXPECT_EQ(IsArchiveFileLocal(1, "p.bin"), 0);
    Fetch(0, 1000 + 16);
    EXPECT_EQ(IsArchiveFileLocal(1, "p.bin"), 0);
    EXPECT_EQ(IsArchiveFileLocal(2, "p.bin"), 0);

    // Waiting: each version's stored span in turn, base last.
    FetchStatus status;
    EXPECT_TRUE(MakeArchiveFileRangeLocal(1, "p.bin", 0, 10, true, &status, nullptr, 0));
    EXPECT_EQ(status.result, kFetchSatisfied);
    EXPECT_EQ(IsArchiveFileLocal(1, "p.bin"), 1);
    EXPECT_TRUE(IsFileRangeLocal(1, "p.bin", 0, 10));
    EXPECT_TRUE(IsHere(9 * kChunk, 5000 + 32));

    // Equal digests break the chain; so does a version that is not there.
    Add(2, "p.bin", Entry(4 * kChunk, 2000, 5000, 0, true), 7, 7);
    EXPECT_EQ(IsArchiveFileLocal(1, "p.bin"), -1);
    EXPECT_FALSE(IsFileRangeLocal(1, "p.bin", 0, 10));
    Add(1, "q.bin", Entry(0, 100, 100, 0, true), 1, 2);
    EXPECT_EQ(IsArchiveFileLocal(1, "q.bin"), -1);
    EXPECT_EQ(IsChainLocal("q.bin"), -1);
    EXPECT_FALSE(MakeArchiveFileRangeLocal(1, "q.bin", 0, 10, true, &status, nullptr, 0));
}

TEST_F(LocalityTest, AnAsynchronousChainFetchesEveryVersion) {
    Add(1, "p.bin", Entry(0, 1000, 5000, 0, true), 1, 2);
    Add(2, "p.bin", Entry(4 * kChunk, 2000, 5000, 0, true), 3, 4);
    Add(3, "p.bin", Entry(9 * kChunk, 5000, 5000));
    NotedCallback::Outcome outcome;
    ASSERT_TRUE(MakeNamedFileLocal("p.bin", false, nullptr, new NotedCallback(&outcome), 3));
    ASSERT_TRUE(outcome.Wait());
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(IsArchiveFileLocal(1, "p.bin"), 1);
    EXPECT_EQ(NewRanges(), (std::vector<std::string>{"0-16383", "65536-81919", "147456-163839"}));
}

// Making a range local fetches just the missing chunks of the range and its checksums, on chunk
// boundaries.
TEST_F(LocalityTest, MakingLocalFetchesOnlyTheMissingChunks) {
    const uint64_t position = 10000;
    const uint64_t stored = 20 * kChunk;
    Add(1, "big.bin", Entry(position, stored, stored));
    Fetch(4 * kChunk, kChunk);  // chunk 4 is here already
    server_->Clear();
    FetchStatus status;
    ASSERT_TRUE(MakeFileRangeLocal(1, "big.bin", 2 * kChunk, 5 * kChunk, true, &status, nullptr, 0));
    EXPECT_EQ(status.result, kFetchSatisfied);
    // The range's bytes 10000 + 32768 .. 10000 + 114687 are in chunks 2..7; its checksums start at
    // position + stored + 16 * 8 (chunk 20).
    EXPECT_EQ(NewRanges(), (std::vector<std::string>{"327680-344063", "32768-65535", "81920-131071"}));
    EXPECT_TRUE(IsFileRangeLocal(1, "big.bin", 2 * kChunk, 5 * kChunk));

    // Through an open file of the library, and the direct form on its stored bytes.
    Kevra::FileHandle* file = fake_.OpenFile(1, "big.bin");
    ASSERT_TRUE(MakeOpenFileRangeLocal(file, 0, 100, true, &status, nullptr, 0));
    EXPECT_EQ(NewRanges(), std::vector<std::string>{"0-16383"});  // its checksums came before
    uint64_t local = 0;
    uint64_t total = 0;
    ASSERT_TRUE(GetOpenFileRangeLocalAmount(file, 0, 100, &local, &total));
    EXPECT_EQ(local, 100u);
    EXPECT_TRUE(MakeOpenFileRangeLocalDirect(file, 15 * kChunk, kChunk, true, &status, nullptr, 0));
    EXPECT_TRUE(IsHere(position + 15 * kChunk, kChunk));
    local = total = 0;
    ASSERT_TRUE(GetOpenFileLocalAmount(file, &local, &total));
    EXPECT_EQ(total, StoredSpan(stored, 1));
    EXPECT_LT(local, total);
    EXPECT_TRUE(MakeOpenFileLocal(file, true, &status, nullptr, 0));
    EXPECT_EQ(IsArchiveFileLocal(1, "big.bin"), 1);
    fake_.CloseFile(file);

    // Past the stored size: nothing to fetch, and an asynchronous caller hears of success at once.
    NotedCallback::Outcome outcome;
    EXPECT_TRUE(MakeArchiveFileRangeLocal(1, "big.bin", stored, 10, false, nullptr, new NotedCallback(&outcome), 0));
    EXPECT_EQ(outcome.runs, 1);
    EXPECT_TRUE(outcome.success);
    NotedCallback::Outcome pastEnd;
    EXPECT_TRUE(MakeFileRangeLocal(1, "big.bin", stored + 5, 10, false, nullptr, new NotedCallback(&pastEnd), 0));
    EXPECT_EQ(pastEnd.runs, 1);
    EXPECT_TRUE(pastEnd.success);
}

// Without streaming behind the archive everything counts as local, and the amounts are whole.
TEST_F(LocalityTest, AFileOfAnArchiveThatIsNotStreamedIsLocal) {
    Add(1, "x.bin", Entry(0, 5000, 5000));
    fake_.context = nullptr;
    EXPECT_TRUE(IsFileRangeLocal(1, "x.bin", 10, 10));
    EXPECT_EQ(IsArchiveFileLocal(1, "x.bin"), 1);
    uint64_t local = 0;
    uint64_t total = 0;
    ASSERT_TRUE(GetFileRangeLocalAmount(1, "x.bin", 10, 100, &local, &total));
    EXPECT_EQ(local, 100u);
    EXPECT_EQ(total, 100u);
    EXPECT_TRUE(IsContextUnstreamed(nullptr));
    EXPECT_EQ(CountContextLocalBytes(nullptr, 0, 10), -1);
    EXPECT_EQ(GetContextLocalBytes(nullptr), -1);
    EXPECT_FALSE(MarkRangeRemote(nullptr, 0, 10));
}

// The repair path: a range marked remote is fetched again by the next read.
TEST_F(LocalityTest, ARangeMarkedRemoteIsFetchedAgain) {
    Fetch(0, 3 * kChunk);
    EXPECT_EQ(GetContextLocalBytes(archive_), 3 * kChunk);
    EXPECT_FALSE(IsContextUnstreamed(archive_));
    server_->Clear();
    const uint32_t length = 100;  // the form the archive library calls: a handle, 64 and 32 bits, 0
    EXPECT_TRUE(MarkRangeRemote(archive_, kChunk + 5, length, 0));
    EXPECT_FALSE(IsHere(kChunk, kChunk));
    EXPECT_EQ(CountContextLocalBytes(archive_, 0, 3 * kChunk), 2 * kChunk);
    Fetch(0, 3 * kChunk);
    EXPECT_EQ(NewRanges(), std::vector<std::string>{"16384-32767"});

    const std::string path = Local("Data/game.kvr");
    EXPECT_EQ(IsPathRangeLocal(path.c_str(), 0, 3 * kChunk), 1);
    EXPECT_TRUE(MarkPathRangeRemote(path.c_str(), 0, 1));
    EXPECT_EQ(IsPathRangeLocal(path.c_str(), 0, 3 * kChunk), 0);
    EXPECT_EQ(IsPathRangeLocal(nullptr, 0, 1), -1);
    EXPECT_EQ(CountPathLocalBytes(path.c_str(), 0, 3 * kChunk), 2 * kChunk);
    EXPECT_EQ(CountPathLocalBytes(Local("elsewhere").c_str(), 0, 77), 77u);
    EXPECT_TRUE(ExistsLocally(path.c_str()));
    EXPECT_FALSE(ExistsLocally(Local("Data/other.kvr").c_str()));
    Add(1, "f.bin", Entry(5 * kChunk, 100, 100));
    Fetch(5 * kChunk, kChunk);
    EXPECT_TRUE(MarkFileRemote(1, "f.bin"));
    EXPECT_FALSE(IsHere(5 * kChunk, 1));
}

TEST_F(LocalityTest, CompleteArchivesAndLocalStorageFiles) {
    EXPECT_TRUE(IsArchiveComplete(1));  // its size is the host file's
    fake_.archiveSize = kArchiveSize + 1;
    EXPECT_FALSE(IsArchiveComplete(1));
    fake_.archiveSize = kArchiveSize - 100;
    fake_.attributes = 0x10;
    EXPECT_TRUE(IsArchiveComplete(1));

    // A finished storage file elsewhere joins the manifest under its path.
    const std::string path = Path("old/base.kvr");
    Testing::WriteWhole(path, PatternBytes(50000, 3));
    delete Storage::OpenLocalPartialFile(path.c_str(), 50000, 4, nullptr);
    EXPECT_TRUE(HasValidStorageTrailer(path.c_str()));
    EXPECT_FALSE(HasValidStorageTrailer(Path("old/none").c_str()));
    int32_t chunk = 0;
    uint64_t size = 0;
    int32_t version = 0;
    ASSERT_TRUE(RegisterLocalStorageFile(path.c_str(), &chunk, &size, &version));
    EXPECT_EQ(chunk, static_cast<int32_t>(kChunk));
    EXPECT_EQ(size, 50000u);
    EXPECT_EQ(version, 4);
    const FileItem* entry = GetManifestInfo()->FindFile(path.c_str());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->size, 50000);
    EXPECT_EQ(entry->path, "old-version1-base");
    EXPECT_EQ(entry->fullPath, path);
}

}  // namespace
}  // namespace Zentrova::Streaming

/*
 * Exercises the repair of damaged archive data: Build writes a good archive and records where its
 * data lies, Corrupt changes one byte of it on disk, and a read or a direct repair call must then
 * mark ranges remote, reload the file or refuse. Results are checked in the data read, in the
 * ranges FakeStreaming recorded, in the repair log, and in the events that the repair callbacks
 * append to g_hooks. Build has to run before Corrupt, and tests that need FakeStreaming create it
 * before they open the archive. The fixture installs the callbacks and log directory for each test
 * and removes them afterwards.
 */
#include "System/Kevra/RepairOnDemand.h"

#include <fstream>
#include <sstream>

#include "System/Error/Error.h"
#include "System/Kevra/Archive.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/ErrorHandlers.h"
#include "System/Kevra/IOHandlers.h"
#include "System/Kevra/KevraTestSupport.h"
#include "System/Kevra/Repair.h"
#include "System/Log/Log.h"

namespace Zentrova::Kevra::Testing {
namespace {

constexpr uint32_t kBlock = 4096;

// The i / 11 term shifts the sequence, so it repeats every 253 bytes rather than every 23. As 4096
// is no multiple of 253, neighbouring blocks differ and a read from the wrong block shows up. For
// seed 'a', index 11 gives (143 + 1) % 23 = 6, hence 'g'.
std::string Pattern(size_t size, char seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>(seed + (i * 13 + i / 11) % 23);
    }
    return data;
}

struct Hooks {
    std::vector<std::string> events;
};
// Global because the callbacks are plain functions with no context argument; SetUp clears it so
// that no test sees the events of the one before.
Hooks g_hooks;

// For MD5 block events the offset argument carries the block number, not a byte position: damage
// in the third block arrives as "MD5block_corrupted 2 4096".
void Detected(const char* event, uint64_t offset, uint32_t length) {
    g_hooks.events.push_back(std::string("detected ") + event + " " + std::to_string(offset) + " " +
                             std::to_string(length));
}
// Offset and length are dropped, so expectations on failures can rest on the tag and the error
// text alone.
void Failed(const char* tag, uint64_t, uint32_t, const char* error) {
    g_hooks.events.push_back(std::string("failed ") + tag + " " + error);
}
void Repaired(const char* tag, uint64_t offset, uint32_t length) {
    g_hooks.events.push_back(std::string("repaired ") + tag + " " + std::to_string(offset) + " " +
                             std::to_string(length));
}

class RepairOnDemandTest : public ArchiveFixture {
protected:
    void SetUp() override {
        ArchiveFixture::SetUp();
        Zentrova::Log::SetLogDirectory(outer_.c_str());
        SFileSetRepairDisabled(false);
        // With retries off, the counts of marks and events below come from one pass of the repair
        // and not from repeated reads. TearDown turns them on again.
        SFileEnableReadRetry(false);
        SFileSetRepairCallbacks(&Detected, &Failed, &Repaired);
        g_hooks.events.clear();
    }
    void TearDown() override {
        SFileSetRepairCallbacks(nullptr, nullptr, nullptr);
        SFileEnableReadRetry(true);
        ArchiveFixture::TearDown();
        Zentrova::Log::SetLogDirectory(nullptr);
    }
    // Closes the log files first so that text still buffered reaches the disk before it is read.
    // An unresolved path gives an empty string, in which a search for an expected line fails.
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
    static std::string History() { return Zentrova::Error::GetRecordText(Zentrova::Error::GetLastErrorRecord()); }

    // "blocks.kvr" with MD5 blocks of 4096 bytes holding "a.bin" (stored as it is) and "b.txt";
    // good_ keeps its bytes, data_ the host position of a.bin's data and stored_ its stored size.
    void Build(size_t size) {
        Layout layout{3};
        // Gives the archive a digest for each 4096 stored bytes; the 16-byte digests follow a
        // file's stored data, so the digest of block n starts at data_ + stored_ + 16 * n.
        layout.md5ChunkSize = kBlock;
        ArchiveMap map;
        content_ = Pattern(size, 'a');
        good_ = BuildArchive({{"a.bin", content_}, {"b.txt", "bee"}}, layout, &map);
        // The offsets in the map count from the archive's start, while the storage marks ranges by
        // host position, so map.start has to be added before the two can be compared.
        data_ = map.start + map.dataOffsets[0];
        stored_ = map.storedSizes[0];
        path_ = Path("blocks.kvr");
        WriteBytes(path_, good_);
    }
    // Starts from good_ each time, so only one byte is ever bad, however often it is called. XOR
    // with a nonzero value is sure to change the byte. The position is a host position, and Build
    // must have filled good_ and path_.
    void Corrupt(uint64_t at) {
        Bytes bad = good_;
        bad[at] ^= 0x5A;
        WriteBytes(path_, bad);
    }

    std::string content_;
    Bytes good_;
    uint64_t data_ = 0;
    uint64_t stored_ = 0;
    std::string path_;
};

TEST_F(RepairOnDemandTest, ACorruptedMd5BlockIsMarkedRemoteFetchedAgainAndReadsGood) {
    Build(5 * kBlock + 100);
    // The bad byte is at 8192 + 7 in the data, and 8199 / 4096 = 2, so block 2 is the one that
    // must be named everywhere below.
    Corrupt(data_ + 2 * kBlock + 7);
    FakeStreaming streaming;
    // Plays the storage's part: marking a range remote puts the good bytes back on disk, so the
    // re-read that follows finds a matching block.
    streaming.onMarkRemote = [&](uint64_t, uint32_t) { WriteBytes(path_, good_); };
    const uint64_t archive = OpenPath(path_);
    EXPECT_EQ(Read(archive, "a.bin"), content_);

    // The block, then its digest, were marked remote.
    ASSERT_EQ(streaming.marked.size(), 2u);
    EXPECT_EQ(streaming.marked[0], std::make_pair(data_ + 2 * kBlock, kBlock));
    // Digest 2 lies 2 * 16 = 32 bytes into the table behind the stored data. It is fetched again
    // as well, since a mismatch alone doesn't tell whether the block or its digest is damaged.
    EXPECT_EQ(streaming.marked[1], std::make_pair(data_ + stored_ + 2 * 16, 16u));
    const std::string label = path_ + " # a.bin";
    const std::string log = RepairLogText();
    // The line about marking gives a host position, whereas the lines about re-reading count from
    // the file's data: 8192 for block 2, and stored_ + 32 for its digest.
    for (const std::string& line :
         {"Detected corruption in " + label + " for MD5 block #2, amount = 4096\n",
          "Succeeded to mark data (file = " + label + ", offset = " + std::to_string(data_ + 2 * kBlock) +
              ", length = 4096) remote \n",
          "Succeeded to re-read data (file = " + label + ", offset = 8192, length = 4096)\n",
          "Succeeded to re-read MD5 (file = " + label + ", offset = " + std::to_string(stored_ + 32) +
              ", length = 16)\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
    }
    // The last two numbers are 1 1 here after one successful round, against 3 0 in the next test,
    // where the block stays bad.
    EXPECT_NE(History().find("ValidateBlock - ValidateBlock fail 2 4096 1 1"), std::string::npos) << History();
    EXPECT_EQ(g_hooks.events,
              (std::vector<std::string>{"detected MD5block_corrupted 2 4096", "repaired M-A-" + path_ + ";F-a.bin; 2 4096",
                                        "repaired MD5block_repaired 2 16"}));
}

TEST_F(RepairOnDemandTest, ABlockThatStaysBadFailsTheReadAfterThreeAttempts) {
    Build(3 * kBlock);
    Corrupt(data_ + kBlock + 1);
    // No onMarkRemote is set, so marking changes nothing on disk and each re-read meets the same
    // bad byte.
    FakeStreaming streaming;
    const uint64_t archive = OpenPath(path_);
    SFileHandle* file = File(archive, "a.bin");
    ASSERT_NE(file, nullptr);
    std::string buffer(100, '\0');
    uint32_t count = 100;
    // Through the file's stack, without the whole-file repair and retries of SFileReadFile.
    EXPECT_FALSE(IOReadRecordAt(RecordOf(file), buffer.data(), kBlock + 50, &count));  // inside one block
    EXPECT_EQ(streaming.marked.size(), 6u);  // block and digest, three times
    const std::string history = History();
    EXPECT_NE(history.find("ValidateBlock fail 1 4096 3 0"), std::string::npos) << history;
    EXPECT_NE(history.find("ValidateRead - InitializeMD5Buffer fail 1 4146"), std::string::npos) << history;

    // Unharmed blocks of the same file still read.
    count = 100;
    // Reads from 8192, the start of block 2. The count is set again beforehand because the failed
    // call received it by pointer.
    EXPECT_TRUE(IOReadRecordAt(RecordOf(file), buffer.data(), 2 * kBlock, &count));
    EXPECT_EQ(buffer, content_.substr(2 * kBlock, 100));
}

TEST_F(RepairOnDemandTest, ReadOnlyStorageIsNeverRepaired) {
    Build(2 * kBlock);
    Corrupt(data_ + 3);
    FakeStreaming streaming;
    streaming.writable = false;
    const uint64_t archive = OpenPath(path_);
    SFileHandle* file = File(archive, "a.bin");
    ASSERT_NE(file, nullptr);
    std::string buffer(100, '\0');
    uint32_t count = 100;
    // The damage is in block 0, which this read covers. It has to fail without a single mark,
    // leaving the log line as the trace of the refusal.
    EXPECT_FALSE(IOReadRecordAt(RecordOf(file), buffer.data(), 0, &count));
    EXPECT_TRUE(streaming.marked.empty());
    EXPECT_NE(RepairLogText().find("Could not repair because the storage file (\"" + path_ + "\") is readonly.\n"),
              std::string::npos);
}

TEST_F(RepairOnDemandTest, SpansWidenToWholeBlocksAndStopAtTheData) {
    Build(3 * kBlock + 10);
    const uint64_t archive = OpenPath(path_);
    SFileHandle* file = File(archive, "a.bin");
    ASSERT_NE(file, nullptr);
    // The single-unit handler answers the data range; the MD5 record widens sector spans. Ask the
    // record beneath the handler directly.
    FileRecord* md5 = RecordOf(file)->handler->StackFile();
    System_Kevra::IORequest span = System_Kevra::MakeIORequest(System_Kevra::kIOPhysicalSpan, md5);
    // The span runs from 4101 to 12393, but the data ends at 12298. The start is rounded down to
    // 4096 and the end is cut at the data, which leaves 12298 - 4096 = 8202 bytes, or 2 * 4096 +
    // 10.
    span.position = kBlock + 5;
    span.count = 2 * kBlock + 100;
    ASSERT_TRUE(SendIORequest(md5, &span));
    EXPECT_EQ(span.position, kBlock);
    EXPECT_EQ(span.count, 2 * kBlock + 10);
    // A read past the stored data fails.
    std::string buffer(10, '\0');
    uint32_t count = 10;
    EXPECT_FALSE(IOReadRecordAt(md5, buffer.data(), RecordOf(file)->entry.dataOffset + stored_ + 1, &count));
}

TEST_F(RepairOnDemandTest, WrittenFilesCarryTheirBlockDigests) {
    CreateParameters parameters;
    SFileInitCreateParams(&parameters);
    parameters.md5ChunkSize = 1024;
    parameters.version3 = 1;
    uint64_t archive = 0;
    const std::string path = Path("written.kvr");
    ASSERT_TRUE(SFileCreateArchiveByPath(path.c_str(), 0, 0, &archive, &parameters)) << LastErrorText();
    const std::string data = Pattern(5000, 'k');
    SFileHandle* file = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, "w.bin", static_cast<uint32_t>(data.size()), 0, &file)) << LastErrorText();
    // Pieces of 700 bytes don't line up with blocks of 1024: the first block takes one whole piece
    // and 324 bytes of the next. The digests must therefore be gathered across writes. The eighth
    // and last piece has 100 bytes.
    for (size_t at = 0; at < data.size(); at += 700) {
        ASSERT_TRUE(SFileWriteFile(file, data.data() + at, static_cast<uint32_t>(std::min<size_t>(700, data.size() - at))));
    }
    ASSERT_TRUE(SFileCloseFile(file));
    // The archive is closed before it is opened again, so the check below sees what was really
    // written and no state of the writing handle.
    ASSERT_TRUE(SFileCloseArchive(archive));

    // Every block reads back through its check, and the digests on the disk are the blocks'.
    archive = OpenPath(path);
    ASSERT_EQ(Read(archive, "w.bin"), data);
    SFileHandle* opened = File(archive, "w.bin");
    const FileEntry& entry = RecordOf(opened)->entry;
    uint64_t start = 0;
    ASSERT_TRUE(SFileGetArchiveStart(archive, &start));
    std::ifstream in(path, std::ios::binary);
    const Bytes host((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Runs over the stored size, not the size of the data, because the digests cover the bytes as
    // they lie in the archive. The condition also admits a short last block, which std::min hashes
    // at its true length.
    for (uint64_t block = 0; block * 1024 < entry.storedSize; ++block) {
        uint8_t digest[16];
        const uint64_t at = start + entry.dataOffset + block * 1024;
        Zentrova::MD5::Hash(digest, host.data() + at, std::min<uint64_t>(1024, entry.storedSize - block * 1024));
        EXPECT_EQ(0, std::memcmp(digest, host.data() + start + entry.dataOffset + entry.storedSize + 16 * block, 16))
            << block;
    }
}

TEST_F(RepairOnDemandTest, RepairOpenFileMarksTheWholeFileAndRefusesBrokenChains) {
    Build(2 * kBlock);
    FakeStreaming streaming;
    const uint64_t archive = OpenPath(path_);
    SFileHandle* file = File(archive, "a.bin");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(SFileRepairOpenFile(file));
    EXPECT_EQ(RecordOf(file)->repaired, 1);
    ASSERT_EQ(streaming.marked.size(), 1u);
    // One mark covers the data and the digest table behind it: two blocks, hence two digests of 16
    // bytes, 8192 + 32 = 8224 in all.
    EXPECT_EQ(streaming.marked[0], std::make_pair(data_, static_cast<uint32_t>(stored_ + 2 * 16)));
    EXPECT_NE(RepairLogText().find("Repair of a.bin: success, " + std::to_string(data_) + ", " +
                                   std::to_string(stored_ + 32) + "\n"),
              std::string::npos);

    RecordOf(file)->patchChainComplete = 0;
    EXPECT_FALSE(SFileRepairOpenFile(file));
    EXPECT_NE(RepairLogText().find("Repair of " + path_ + " # a.bin: failed due to incomplete patch chain.\n"),
              std::string::npos);
    // Made whole again so that the next refusal can come only from the disabled switch; the switch
    // is likewise turned back before the null handle is tried.
    RecordOf(file)->patchChainComplete = 1;
    SFileSetRepairDisabled(true);
    EXPECT_FALSE(SFileRepairOpenFile(file));
    SFileSetRepairDisabled(false);
    EXPECT_FALSE(SFileRepairOpenFile(nullptr));
}

TEST_F(RepairOnDemandTest, ACachedFileIsDeletedAndReloadedFromTheNextArchive) {
    const std::string fresh = Pattern(3000, 'n');
    Layout layout;
    layout.listfile = true;
    // The cache is opened writable because the repair deletes the file from it. The two versions
    // of x.txt use different seeds and so differ at every byte, which proves which archive the
    // reloaded bytes came from.
    const uint64_t cache =
        Open("cache.kvr", {{"x.txt", Pattern(3000, 'o')}, {"y.wav", "RIFF"}}, layout, 2, kOpenWritable);
    Open("base.kvr", {{"x.txt", fresh}, {"y.wav", "RIFF"}}, layout, 1);
    SFileHandle* file = File(cache, "x.txt");
    ASSERT_NE(file, nullptr);
    std::string buffer(1000, '\0');
    // The offset 500 applies to the copy in the base archive, and the same 500 and 1000 come back
    // in the last event.
    const bool repaired = RepairCacheFile(RecordOf(file), buffer.data(), 500, 1000);
    ASSERT_TRUE(repaired) << History();
    EXPECT_EQ(buffer, fresh.substr(500, 1000));
    const std::string log = RepairLogText();
    EXPECT_NE(log.find("Successfully deleted " + Path("cache.kvr") + " # x.txt\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Successfully reloaded " + Path("cache.kvr") + " # x.txt\n"), std::string::npos) << log;
    EXPECT_EQ(g_hooks.events.back(), "repaired A-" + Path("cache.kvr") + ";F-x.txt; 500 1000");

    // Cached audio is deleted and not reloaded.
    SFileHandle* wav = File(cache, "y.wav");
    ASSERT_NE(wav, nullptr);
    // The base archive holds y.wav too, so the false result comes from skipping the reload and not
    // from a lack of another copy.
    EXPECT_FALSE(RepairCacheFile(RecordOf(wav), buffer.data(), 0, 4));
    EXPECT_NE(RepairLogText().find("Deleted and skipped reloading cached WAV file " + Path("cache.kvr") + " # y.wav\n"),
              std::string::npos);
}

TEST_F(RepairOnDemandTest, TheSectorPathLeavesArchivesWithMd5BlocksToTheBlockRepair) {
    Build(kBlock);
    FakeStreaming streaming;
    const uint64_t archive = OpenPath(path_);
    SFileHandle* file = File(archive, "a.bin");
    ASSERT_NE(file, nullptr);
    KvrRepairOnDemandErrorHandler handler;
    uint8_t buffer[16];
    // The handler is called directly on an undamaged archive. It logs the reported error but
    // declines and marks nothing, because the archive has MD5 blocks.
    EXPECT_FALSE(handler.HandleInitSectorTableError(RecordOf(file), buffer, 0, 16));
    EXPECT_TRUE(streaming.marked.empty());
    EXPECT_NE(RepairLogText().find("Detected KVR sector table error: file = " + path_ + " # a.bin, offset = 0, length = 16"),
              std::string::npos);
}

}  // namespace
}  // namespace Zentrova::Kevra::Testing

// Primer extraction into streamed storage files served by the scripted range server: the good
// primer leaves exactly its ranges local, damaged and hostile ones what their checks allow.
#include "Duvaz/AgentInstaller/Source/Jobs/ArchivePrimer.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Jobs/ArchivePrimerTestSupport.h"
#include "System/Streaming/StreamingSessionSupport.h"

namespace {

namespace Testing = Zentrova::Streaming::Testing;
using PrimerTesting::MakePrimer;
using PrimerTesting::PrimerPart;

// The log callback is a plain function pointer without a context argument, so the lines it
// collects have to live outside the fixture.
std::vector<std::string> g_lines;

void Collect(const char* format, ...) {
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    g_lines.push_back(line);
}

// Compares only the start of a line, so a test can leave out parts that vary, such as the digests.
bool Logged(const std::string& start) {
    for (const std::string& line : g_lines)
        if (line.rfind(start, 0) == 0)
            return true;
    return false;
}

// Not a multiple of 16384: six full chunks end at 98304 and leave a tail of 1696 bytes, which
// exercises the short last slot.
constexpr size_t kArchiveSize = 100000;

class ArchivePrimerTest : public Testing::StreamingSession {
protected:
    void SetUp() override {
        StreamingSession::SetUp();
        g_lines.clear();
        archive_ = Testing::PatternBytes(kArchiveSize, 5);
        ASSERT_TRUE(Start(Serve("game.kvr", archive_)));
    }
    void TearDown() override {
        g_lines.clear();
        StreamingSession::TearDown();
    }
    // Chunk-aligned parts of the served archive: the head, two middle chunks, the tail to its end.
    std::vector<PrimerPart> Parts() const {
        // The ranges are 0 to 16384, 49152 to 81920 and 98304 to 100000. The gap from 16384 to
        // 49152 belongs to no part, so tests use it to detect stray writes.
        return {{0, archive_.substr(0, 16384)},
                {49152, archive_.substr(49152, 32768)},
                {98304, archive_.substr(98304)}};
    }
    bool Extract(const std::string& primer, const char* destination = nullptr) {
        Testing::WriteWhole(Local("game.kvr.primer"), primer);
        Zentrova::Kevra::ArchivePrimer extractor;
        extractor.SetLogCallback(Collect);
        const std::string target = destination != nullptr ? destination : Local("game.kvr");
        // Without a destination a null pointer is passed on, not the default target, so the
        // extractor has to derive the path itself.
        return extractor.Extract(Local("game.kvr.primer").c_str(), destination != nullptr ? target.c_str() : nullptr);
    }
    // The bytes of the archive that its storage holds locally.
    uint64_t LocalBytes(uint64_t offset = 0, uint64_t length = kArchiveSize) {
        Zentrova::File::FileHandle* handle = OpenStreamed("game.kvr");
        // The all-ones value matches no real byte count, so a failed open cannot pass for an empty
        // storage.
        if (handle == nullptr)
            return ~0ull;
        Zentrova::Storage::StorageRef storage = Zentrova::Streaming::GetHandleStorageRecord(handle);
        const uint64_t local = storage ? storage.Get()->CountLocalBytes(offset, length) : ~0ull;
        // The storage reference is given back before the handle it came from is closed.
        Zentrova::Streaming::ReleaseHandleStorageRecord(&storage);
        Zentrova::File::Close(handle);
        return local;
    }

    std::string archive_;
};

TEST_F(ArchivePrimerTest, AGoodPrimerMakesExactlyItsRangesLocal) {
    ASSERT_EQ(LocalBytes(), 0u);
    EXPECT_TRUE(Extract(MakePrimer(1, Parts())));
    EXPECT_EQ(g_lines.front(), "Extracting archive metadata from primer (" + Local("game.kvr.primer") + ")\n");
    // 16384 + 32768 + 1696 = 50848; an exact total also shows that nothing else became local.
    EXPECT_EQ(LocalBytes(), 16384u + 32768u + (kArchiveSize - 98304));
    for (const PrimerPart& part : Parts())
        EXPECT_EQ(LocalBytes(part.archiveOffset, part.data.size()), part.data.size()) << part.archiveOffset;
    EXPECT_EQ(LocalBytes(16384, 32768), 0u);

    // What is local reads without asking the server, and holds the archive's bytes.
    Zentrova::File::FileHandle* handle = OpenStreamed("game.kvr");
    ASSERT_NE(handle, nullptr);
    // The request count is taken before the reads; if it is unchanged afterwards, the bytes came
    // from local storage.
    const size_t before = ContentRequests(*server_).size();
    EXPECT_EQ(ReadAt(handle, 49152, 32768), archive_.substr(49152, 32768));
    EXPECT_EQ(ReadAt(handle, 98304, 1696), archive_.substr(98304));
    EXPECT_EQ(ContentRequests(*server_).size(), before);
    Zentrova::File::Close(handle);
}

TEST_F(ArchivePrimerTest, WithoutADestinationThePrimerPathLosesItsExtension) {
    EXPECT_TRUE(Extract(MakePrimer(1, Parts())));  // no destination given
    EXPECT_GT(LocalBytes(), 0u);
}

TEST_F(ArchivePrimerTest, AnEmptyPrimerSucceedsAndWritesNothing) {
    // With no entries the primer is 28 bytes, the head and the table's digest, and still has to
    // pass the header check.
    EXPECT_TRUE(Extract(MakePrimer(1, {})));
    EXPECT_EQ(LocalBytes(), 0u);
}

TEST_F(ArchivePrimerTest, OneCorruptByteLosesOnlyItsSlot) {
    std::string primer = MakePrimer(1, Parts());
    // Byte 20000 of the second entry's data lies in its second slot.
    const size_t data = 12 + 40 * 3 + 16 + 16384 + 16;
    // The second entry's data starts at 148 + 16384 + 16 = 16548. Byte 20000 falls in its slot 1,
    // which maps to archive offset 49152 + 16384 = 65536.
    primer[data + 20000] ^= 0x55;
    EXPECT_TRUE(Extract(primer));
    EXPECT_EQ(LocalBytes(49152, 16384), 16384u);
    EXPECT_EQ(LocalBytes(65536, 16384), 0u);
    EXPECT_EQ(LocalBytes(), 16384u + 16384u + (kArchiveSize - 98304));
    EXPECT_TRUE(Logged("MD5 mismatch: data "));
    // The whole-entry failure is logged with "Amount" and the single slot with "amount", so these
    // two lines show that both stages ran.
    EXPECT_TRUE(Logged(" Failed at PrimerOffset " + std::to_string(data) + ", ArchiveOffset 49152, Amount 32768\n"));
    EXPECT_TRUE(Logged(" Failed at PrimerOffset " + std::to_string(data + 16384) + ", ArchiveOffset 65536, amount 16384\n"));
}

TEST_F(ArchivePrimerTest, ABadHeaderDigestWritesNothing) {
    std::string primer = MakePrimer(1, Parts());
    // Byte 132 is the first byte of the table's digest; the table itself stays intact.
    primer[12 + 40 * 3] ^= 1;
    EXPECT_FALSE(Extract(primer));
    EXPECT_EQ(LocalBytes(), 0u);
    EXPECT_TRUE(Logged("MD5 mismatch: data "));
    EXPECT_TRUE(Logged(" Failed to parse primer header\n"));
}

TEST_F(ArchivePrimerTest, AnotherVersionOrAPlainFileIsRefused) {
    EXPECT_FALSE(Extract(MakePrimer(2, Parts())));
    EXPECT_EQ(LocalBytes(), 0u);
    // The order shows the failure passing outward from the storage step through the archive step
    // to Extract.
    const std::vector<std::string> expected = {
        "Failed to validate streamed file version #2\n", "Failed to write to destination archive\n",
        "Failed to extract primer " + Local("game.kvr.primer") + " to archive file\n"};
    // Must hold before end() - 3 is formed below.
    ASSERT_GE(g_lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(g_lines.end() - 3, g_lines.end()), expected);

    g_lines.clear();
    Testing::WriteWhole(Local("plain.bin"), "plain");
    EXPECT_FALSE(Extract(MakePrimer(1, Parts()), Local("plain.bin").c_str()));
    EXPECT_TRUE(Logged("Destination archive \"" + Local("plain.bin") + "\" can't be opened as a streamed file\n"));

    g_lines.clear();
    Zentrova::Kevra::ArchivePrimer missing;
    missing.SetLogCallback(Collect);
    EXPECT_FALSE(missing.Extract(Local("none.primer").c_str(), nullptr));
    EXPECT_TRUE(Logged("Failed to open primer path \"" + Local("none.primer") + "\"\n"));
}

TEST_F(ArchivePrimerTest, HostilePrimersNeverReadOrWriteOutOfBounds) {
    const std::string good = MakePrimer(1, Parts());
    // Rewrites the count at bytes 8 to 11 and leaves the digest alone. A count of 4 still fits in
    // the file, so it is the digest check that refuses it, while the huge count already fails the
    // range check.
    auto withCount = [&](uint32_t count) {
        std::string primer = good;
        for (int i = 0; i < 4; ++i)
            primer[8 + i] = static_cast<char>(count >> (8 * i));
        return primer;
    };
    // An entry whose fields are rewritten, with the table digest made right again.
    auto withEntry = [&](uint64_t primerOffset, uint64_t amount, uint64_t archiveOffset) {
        // Keeps the first entry's MD5 while its offsets change. The new table digest lets the
        // primer pass ParseHeader, so the case reaches the entry checks.
        std::string primer = good.substr(0, 12 + 40 * 3);
        std::string entry;
        PrimerTesting::Put64(&entry, primerOffset);
        PrimerTesting::Put64(&entry, amount);
        entry += good.substr(12 + 16, 16);
        PrimerTesting::Put64(&entry, archiveOffset);
        primer.replace(12, 40, entry);
        return primer + PrimerTesting::Md5(primer) + good.substr(12 + 40 * 3 + 16);
    };
    // Entries whose data or slot digests are not all in the primer give true, because their range
    // just stays remote. In the last case the data is intact but the archive offset is one above
    // the highest that 16384 bytes allow, so the write is refused and the result is false.
    const struct {
        const char* what;
        std::string primer;
        bool result;
    } cases[] = {
        {"shorter than its head", good.substr(0, 7), false},
        {"a huge count", withCount(0xFFFFFFFFu), false},
        {"a count past the table", withCount(4), false},
        {"data past the end", withEntry(good.size() - 10, 16384, 0), true},
        {"an offset that wraps", withEntry(~0ull - 100, 16384, 0), true},
        {"an amount that wraps", withEntry(200, ~0ull - 100, 0), true},
        {"slot digests past the end", withEntry(good.size() - 16384 - 8, 16384, 0), true},
        {"an archive range that wraps", withEntry(12 + 40 * 3 + 16, 16384, ~0ull - 16383), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_lines.clear();
        EXPECT_EQ(Extract(c.primer), c.result);
        // Whatever happens to the first entry, nothing lands outside the good entries' ranges.
        EXPECT_EQ(LocalBytes(16384, 32768), 0u);
    }
}

}  // namespace

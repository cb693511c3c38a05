// Reading files in every stored form through the flat calls, damaged sector and checksum tables, and
// the physical spans of sectored files.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "System/Error/Error.h"
#include "System/Kevra/ArchiveOpen.h"
#include "System/Kevra/FileLookup.h"
#include "System/Kevra/IOHandlers.h"
#include "System/Kevra/KevraTestSupport.h"
#include "System/Kevra/SFile.h"

namespace {

using namespace Zentrova::Kevra;
using namespace Zentrova::Kevra::Testing;
using System_SComp::Method;

// Builds archives in memory, writes them to host files, opens them and reads them back through the
// flat calls, comparing the result with the bytes that went in. The damage tests keep the good
// image, change a few bytes in a copy for each case, and look for the expected message in the
// error history. They find the bytes to change through ArchiveMap, which BuildArchive fills in
// with the archive's start and the files' data offsets and stored sizes. Generated contents depend
// on a size and a seed alone, so sector counts and table positions repeat from run to run.
std::string TextLike(size_t size, uint32_t seed) {
    static const char* const kWords[] = {"archive", "sector", "patch", "version", "data", "game", "file", "level"};
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size) {
        text += kWords[random() % 8];
        text += random() % 9 == 0 ? "\n" : " ";
        if (random() % 13 == 0) {
            text.append(random() % 40, '\0');  // zero runs for the sparse coder
        }
    }
    text.resize(size);
    return text;
}

// Bytes that do not shrink when compressed, so their sectors are stored plain and a position
// within a sector is the same in the file and in the stored data.
std::string Random(size_t size, uint32_t seed) {
    const std::vector<uint8_t> bytes = System_SComp::Testing::RandomBytes(size, seed);
    return std::string(bytes.begin(), bytes.end());
}

constexpr uint32_t kCompressed = kBlockExists | kBlockCompressed;

// The whole file read at once, then in pieces of every size given, then at scattered positions.
class ArchiveReadTest : public ArchiveFixture {
protected:
    // Each piece size gets a newly opened handle, so each sequential pass starts at the beginning
    // of the file.
    void ExpectReadsBack(uint64_t archive, const TestFile& file) {
        SCOPED_TRACE(file.name);
        EXPECT_EQ(Read(archive, file.name.c_str()), file.data) << LastErrorText();
        // The sizes sit around a 4096-byte sector: one byte less, equal and one more make the
        // piece ends drift across the sector ends or land on them, and 12288 takes three such
        // sectors in one call.
        for (uint32_t piece : {1u, 1000u, 4095u, 4096u, 4097u, 12288u}) {
            SFileHandle* handle = File(archive, file.name.c_str());
            ASSERT_NE(handle, nullptr);
            std::string pieces;
            std::vector<char> buffer(piece);
            uint32_t count = 0;
            // A refused read and a count of 0 both end the loop, so a failure in the middle shows
            // up below as missing bytes.
            while (SFileReadFile(handle, buffer.data(), piece, &count) && count > 0) {
                pieces.append(buffer.data(), count);
            }
            EXPECT_EQ(pieces, file.data) << "pieces of " << piece;
            CloseFile(handle);
        }
        SFileHandle* handle = File(archive, file.name.c_str());
        ASSERT_NE(handle, nullptr);
        std::mt19937 random(7);
        // An empty file skips the loop, since the modulo by its size would divide by zero.
        for (int i = 0; i < 20 && !file.data.empty(); ++i) {
            const size_t at = random() % file.data.size();
            // Lengths run from 1 to 9000, enough to touch four sectors of 4096 bytes, and are cut
            // at the end of the file so that the full length can be expected back. At offset 69000
            // of 70000 bytes, for example, at most 1000 remain.
            const size_t length = std::min<size_t>(random() % 9000 + 1, file.data.size() - at);
            std::string piece(length, '\0');
            uint32_t count = 0;
            SFileSetFilePointer(handle, static_cast<int64_t>(at), 0);
            ASSERT_TRUE(SFileReadFile(handle, piece.data(), static_cast<uint32_t>(length), &count)) << LastErrorText();
            EXPECT_EQ(count, length);
            EXPECT_EQ(piece, file.data.substr(at, length)) << at << "+" << length;
        }
        CloseFile(handle);
    }

    // The host file with the archive's bytes at archive offset `at` changed by edit.
    std::string Damaged(const std::string& name, const Bytes& host, const ArchiveMap& map, uint64_t at,
                        const std::function<void(uint8_t*)>& edit) {
        // Works on a copy, so that each case starts from the undamaged image and carries just its
        // own edit.
        Bytes bytes = host;
        edit(bytes.data() + map.start + at);
        const std::string path = Path(name);
        WriteBytes(path, bytes);
        return path;
    }

    // The tests set the current record to null before a read they expect to fail, and search this
    // text afterwards.
    std::string History() const { return Zentrova::Error::GetRecordText(Zentrova::Error::GetLastErrorRecord()); }
};

TEST_F(ArchiveReadTest, EveryStoredFormReadsBackByteForByte) {
    // 70000 bytes make 17 full sectors of 4096 and a last one of 368; the noise below makes two
    // full sectors and one of 808.
    const std::string text = TextLike(70000, 1);
    const std::string noise = Random(9000, 2);
    // A file built without a methods argument carries method 0x02 alone, even the stored and
    // imploded ones, whose flags lack kBlockCompressed.
    auto with = [](std::string name, const std::string& data, uint32_t flags, std::vector<Method> methods = {{0x02, 0}}) {
        TestFile file{std::move(name), data};
        file.flags = flags;
        file.methods = std::move(methods);
        return file;
    };
    // The sizes near the end of the list probe the sector count: with 4096-byte sectors, 12288
    // bytes fill exactly three, 12289 add a fourth of one byte, and 100 bytes do not fill the
    // first.
    const std::vector<TestFile> files = {
        with("stored.txt", text, kBlockExists),
        with("zlib.txt", text, kCompressed),
        with("zlib-best.txt", text, kCompressed, {{0x02, 1}}),
        with("bzip2.txt", text, kCompressed, {{0x10, 0}}),
        with("lzma.txt", text, kCompressed, {{0x12, 0}}),
        with("sparse.txt", text, kCompressed, {{0x20, 0}}),
        with("sparse-zlib.txt", text, kCompressed, {{0x22, 0}}),
        with("sparse-bzip2.txt", text, kCompressed, {{0x30, 0}}),
        with("best-of-three.txt", text, kCompressed, {{0x02, 0}, {0x10, 0}, {0x20, 0}}),
        with("imploded.txt", text.substr(0, 20000), kBlockExists | kBlockImploded),
        with("noise.bin", noise, kCompressed),  // sectors that do not shrink are stored plain
        with("enciphered.txt", text, kCompressed | kBlockEnciphered),
        with("keyed.txt", text, kCompressed | kBlockEnciphered | kBlockPositionKey),
        with("Data\\path\\keyed.txt", text, kCompressed | kBlockEnciphered),
        with("single.txt", text, kCompressed | kBlockSingleUnit),
        with("single-keyed.txt", text, kCompressed | kBlockSingleUnit | kBlockEnciphered | kBlockPositionKey),
        with("single-stored.bin", noise, kCompressed | kBlockSingleUnit),
        with("checked.txt", text, kCompressed | kBlockSectorChecksums, {{0x20, 0}}),
        with("checked-keyed.txt", text, kCompressed | kBlockSectorChecksums | kBlockEnciphered, {{0x22, 0}}),
        with("checked-imploded.txt", text.substr(0, 12000), kBlockExists | kBlockImploded | kBlockSectorChecksums),
        with("exact.txt", text.substr(0, 3 * 4096), kCompressed),
        with("one-more.txt", text.substr(0, 3 * 4096 + 1), kCompressed | kBlockSectorChecksums),
        with("small.txt", text.substr(0, 100), kCompressed),
        with("empty.txt", "", kCompressed),
    };
    const struct {
        const char* name;
        Layout layout;
    } layouts[] = {
        {"v1.kvr", {}},
        {"v3-user-data.kvr", {3, 1024, 300}},
        {"v1-big-sectors.kvr", {1, 512, 0, 'u', true, 0, 5}},
    };
    // One archive per layout holds the whole list, so a failure is located by the layout name here
    // and the file name traced in ExpectReadsBack.
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const uint64_t handle = Open(layout.name, files, layout.layout);
        ASSERT_NE(handle, 0u);
        for (const TestFile& file : files) {
            ExpectReadsBack(handle, file);
        }
    }
}

TEST_F(ArchiveReadTest, TheSecondArchiveOfAHostFileOpensWithItsFlag) {
    // The two archives hold different names, so the name that is found tells which of them was
    // opened.
    const Bytes first = BuildArchive({{"first.txt", "one"}});
    TestFile packed{"second.txt", TextLike(10000, 3)};
    packed.flags = kCompressed | kBlockSectorChecksums;
    const Bytes second = BuildArchive({packed}, {3});
    const std::string both = Path("both.kvr");
    WriteBytes(both, Concatenate(first, second));
    const std::string alone = Path("alone.kvr");
    WriteBytes(alone, first);

    const uint64_t plain = OpenPath(both);
    EXPECT_EQ(Read(plain, "first.txt"), "one");
    // Read answers "<2>" here for a name that the opened archive does not hold. The later tests
    // expect "<read>" when the file is there but reading it fails.
    EXPECT_EQ(Read(plain, "second.txt"), "<2>");
    const uint64_t next = OpenPath(both, kOpenSecondArchive);
    uint64_t start = 0;
    ASSERT_TRUE(SFileGetArchiveStart(next, &start));
    // The second archive begins at the first multiple of 512 at or after the end of the first: one
    // of 1300 bytes would put it at 1536.
    EXPECT_EQ(start, RoundUp(first.size(), 512));
    EXPECT_EQ(SFileGetArchiveVersion(next), 3);
    EXPECT_EQ(Read(next, "second.txt"), packed.data);
    EXPECT_EQ(Read(next, "first.txt"), "<2>");
    // Without a second archive the flag opens the first.
    EXPECT_EQ(Read(OpenPath(alone, kOpenSecondArchive), "first.txt"), "one");
}

TEST_F(ArchiveReadTest, ADamagedSectorTableFailsWithTheValidationText) {
    // Six sectors, the last of 10 bytes. Table entries 0 to 6 bound them: sector i lies between
    // entry i and entry i + 1.
    TestFile file{"a.txt", TextLike(5 * 4096 + 10, 4)};
    file.flags = kCompressed;
    TestFile single{"single.txt", TextLike(3000, 5)};
    single.flags = kCompressed | kBlockSingleUnit;
    TestFile claimsMore = single;
    claimsMore.name = "claims-more.txt";
    claimsMore.storedSize = 3001;  // a single unit stored larger than it is
    ArchiveMap map;
    const Bytes host = BuildArchive({file, single, claimsMore}, {}, &map);
    // The stored data of a sectored file begins with its sector table, so an edit at this offset
    // lands on table entry 0.
    const uint64_t at = map.dataOffsets[0];
    auto entry = [&](uint8_t* table, int index) { return LoadLE32(table + 4 * index); };
    // The number after "validate" is the index of the refused entry, which is the edited byte
    // offset divided by 4: t + 8 is entry 2, and t + 24 is entry 6, the end of the last sector.
    // Setting entry 2 equal to entry 1 leaves sector 1 with no stored bytes.
    const struct {
        const char* name;
        std::function<void(uint8_t*)> edit;
        const char* text;
    } cases[] = {
        {"equal-neighbours", [&](uint8_t* t) { StoreLE32(t + 8, entry(t, 1)); }, "ValidateSectorTable - fail to validate 2 "},
        {"backwards", [&](uint8_t* t) { StoreLE32(t + 12, entry(t, 2) - 1); }, "ValidateSectorTable - fail to validate 3 "},
        // A sector longer than its logical length would be read in front of the caller's buffer.
        {"longer-than-a-sector", [&](uint8_t* t) { StoreLE32(t + 4, entry(t, 0) + 4097); },
         "ValidateSectorTable - fail to validate 1 "},
        {"past-the-stored-data", [&](uint8_t* t) { StoreLE32(t + 24, 0x7FFFFFFF); },
         "ValidateSectorTable - fail to validate 6 2147483647 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t handle = OpenPath(Damaged(std::string(c.name) + ".kvr", host, map, at, c.edit));
        // The retry switch takes no handle, so it is turned back on at the end of the pass for
        // whatever reads next.
        SFileEnableReadRetry(false);
        Zentrova::Error::SetCurrentRecord(nullptr);
        // Opening succeeds although the table is damaged; the table is checked when the file is
        // first read.
        SFileHandle* opened = File(handle, "a.txt");
        ASSERT_NE(opened, nullptr);
        std::string data(file.data.size(), '\0');
        uint32_t count = 0;
        EXPECT_FALSE(SFileReadFile(opened, data.data(), static_cast<uint32_t>(data.size()), &count));
        EXPECT_NE(History().find(c.text), std::string::npos) << History();
        EXPECT_NE(History().find("InitializeAndRead - fail to repair offset 0"), std::string::npos);
        EXPECT_EQ(Read(handle, "single.txt"), single.data);  // the other files still read
        SFileEnableReadRetry(true);
    }
    // The edit does nothing here, because the oversized entry was already built into the image.
    const uint64_t handle = OpenPath(Damaged("single.kvr", host, map, 0, [](uint8_t*) {}));
    Zentrova::Error::SetCurrentRecord(nullptr);
    EXPECT_EQ(Read(handle, "claims-more.txt"), "<read>");
    // After the refused index and its value 3001, the message describes the file's entry: data
    // offset, stored size 3001, file size 3000 and flags. The stored size exceeds the file size by
    // the one byte that makes the entry invalid.
    const std::string expected = "ValidateSectorTable - fail to validate 1 3001 0 entry: " +
                                 std::to_string(map.dataOffsets[2]) + " 3001 3000 " +
                                 std::to_string(kCompressed | kBlockSingleUnit) + " 0";
    EXPECT_NE(History().find(expected), std::string::npos) << History();

    // A single unit whose entry claims 1 GiB: a small read needs the whole unit in the cache, which
    // is refused before any memory is taken.
    ArchiveRecord* record = GetArchivePtr(handle, false);
    ASSERT_TRUE(InitializeTables(record));
    // blocks[1] is single.txt, the second file built. The change is made in the loaded block
    // table, not in the host file, so it has to come before the file is opened. 1u << 30 is the
    // 1073741824 of the expected message.
    record->blocks[1].fileSize = 1u << 30;
    SFileEnableReadRetry(false);
    SFileHandle* huge = File(handle, "single.txt");
    ASSERT_NE(huge, nullptr);
    char piece[16];
    uint32_t count = 0;
    EXPECT_FALSE(SFileReadFile(huge, piece, sizeof(piece), &count));
    EXPECT_NE(History().find("LoadCachedSector - sector of 1073741824 bytes too large to cache"), std::string::npos)
        << History();
    SFileEnableReadRetry(true);
}

TEST_F(ArchiveReadTest, DamagedChecksumsFailTheirSectorOrTheirTable) {
    // Noise: its sectors stay plain, so a changed byte still decodes and only its checksum tells.
    TestFile file{"a.txt", Random(4 * 4096, 6)};
    file.flags = kCompressed | kBlockSectorChecksums;
    ArchiveMap map;
    const Bytes host = BuildArchive({file}, {}, &map);
    const uint64_t at = map.dataOffsets[0];
    const uint8_t* table = host.data() + map.start + at;
    // Four sectors give a table of six entries. Entries 0 to 4 bound the sectors, and entry 5, at
    // byte 20, ends the checksum table. Entry 4, at byte 16, is both the end of the sector data
    // and the start of the checksums.
    const uint32_t sector1 = LoadLE32(table + 4);
    const uint32_t checksums = LoadLE32(table + 16);
    auto flip = [](uint8_t* p) { *p ^= 0x40; };
    // Four checksums of 4 bytes make 16. A table of 17 bytes is refused for its length, while one
    // of 15 is accepted as compressed and fails when it is decoded. The flipped byte lies in
    // sector 1, the index named in the first message.
    const struct {
        const char* name;
        uint64_t offset;
        std::function<void(uint8_t*)> edit;
        const char* text;
    } cases[] = {
        {"sector-byte", at + sector1 + 3, flip, "ProcessSectors - transform error 1, 4096 4096 entry: "},
        {"table-too-long", at + 20, [&](uint8_t* p) { StoreLE32(p, checksums + 17); },
         "InitializeChecksumTable - fail to validate checksum 17 16"},
        {"table-undecodable", at + 20,
         [&](uint8_t* p) {
             StoreLE32(p, checksums + 15);
             // p points at byte 20 of the sector table, so taking 20 off checksums gives the first
             // byte of the checksum table.
             p[checksums - 20] = 0x77;
         },
         "InitializeChecksumTable - fail to decompress checksum 15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each damaged archive stays on disk under its case name; sector-byte.kvr is opened again
        // after the loop.
        const uint64_t handle = OpenPath(Damaged(std::string(c.name) + ".kvr", host, map, c.offset, c.edit));
        SFileEnableReadRetry(false);
        Zentrova::Error::SetCurrentRecord(nullptr);
        EXPECT_EQ(Read(handle, "a.txt"), "<read>");
        EXPECT_NE(History().find(c.text), std::string::npos) << History();
        SFileEnableReadRetry(true);
    }

    // A standalone repair collects the bad sector and reads on.
    const uint64_t handle = OpenPath(Path("sector-byte.kvr"));
    SFileHandle* repair = File(handle, "a.txt", kFileStandaloneRepair);
    ASSERT_NE(repair, nullptr);
    std::string data(file.data.size(), '\0');
    uint32_t count = 0;
    // With kFileStandaloneRepair the read succeeds although sector 1 does not match its checksum,
    // and the index of that sector comes out of SFileRepairItem instead. The data is compared from
    // sector 2 on; what sector 1 holds is not asserted.
    EXPECT_TRUE(SFileReadFile(repair, data.data(), static_cast<uint32_t>(data.size()), &count));
    std::vector<uint32_t> items;
    ASSERT_TRUE(SFileRepairItem(repair, &items));
    EXPECT_EQ(items, std::vector<uint32_t>{1});
    EXPECT_EQ(data.substr(2 * 4096), file.data.substr(2 * 4096));

    // A checksum entry of 0 leaves its sector unchecked: the changed byte reads back as it is.
    Bytes unchecked = host;
    uint8_t* sums = unchecked.data() + map.start + at + checksums;
    ASSERT_EQ(LoadLE32(table + 20) - checksums, 16u);  // stored plain: random checksums do not shrink
    // Writing entry 1 directly works because the checksum table is stored plain, which the length
    // of 16 above establishes. In a compressed table the same four bytes would be coded data.
    StoreLE32(sums + 4, 0);
    unchecked[map.start + at + sector1 + 3] ^= 0x40;
    WriteBytes(Path("unchecked.kvr"), unchecked);
    std::string expected = file.data;
    // Sector 1 is stored plain, so its stored byte 3 is byte 4096 + 3 of the file.
    expected[4096 + 3] ^= 0x40;
    EXPECT_EQ(Read(OpenPath(Path("unchecked.kvr")), "a.txt"), expected);
}

TEST_F(ArchiveReadTest, PhysicalSpansFollowTheSectorTable) {
    TestFile sectored{"a.txt", TextLike(5 * 4096, 7)};
    sectored.flags = kCompressed;
    TestFile single{"one.txt", TextLike(3000, 8)};
    single.flags = kCompressed | kBlockSingleUnit;
    TestFile stored{"plain.txt", "stored bytes"};
    ArchiveMap map;
    const Bytes host = BuildArchive({sectored, single, stored}, {}, &map);
    WriteBytes(Path("spans.kvr"), host);
    const uint64_t handle = OpenPath(Path("spans.kvr"));
    const uint8_t* table = host.data() + map.start + map.dataOffsets[0];

    SFileHandle* file = File(handle, "a.txt");
    ASSERT_NE(file, nullptr);
    // Expected offsets count from the start of the file's stored data. A request for the whole
    // file begins at 0 and so takes in the sector table, while a partial one begins at its first
    // sector. For 8000 bytes at 8200, the first sector is 8200 / 4096 = 2 and the last is 16200 /
    // 4096 = 3, so the span runs from table entry 2 to entry 4.
    const struct {
        uint64_t offset;
        uint32_t amount;
        uint64_t wantOffset;
        uint32_t wantAmount;
    } cases[] = {
        {5 * 4096, 10, map.storedSizes[0], 0},                                        // at the end
        {0, 5 * 4096, 0, static_cast<uint32_t>(map.storedSizes[0])},                  // the whole file
        {4096, 100, LoadLE32(table + 4), LoadLE32(table + 8) - LoadLE32(table + 4)},    // sector 1
        {8200, 8000, LoadLE32(table + 8), LoadLE32(table + 16) - LoadLE32(table + 8)},  // sectors 2 and 3
        // The sector of the request's end counts even when the request stops at its start.
        {4096, 4096, LoadLE32(table + 4), LoadLE32(table + 12) - LoadLE32(table + 4)},
    };
    for (const auto& c : cases) {
        // The call replaces both values with the physical span, so each case passes copies and
        // keeps its request for the messages.
        uint64_t offset = c.offset;
        uint32_t amount = c.amount;
        ASSERT_TRUE(IOGetPhysicalAddressSpan(file, &offset, &amount, 0)) << LastErrorText();
        EXPECT_EQ(offset, c.wantOffset) << c.offset;
        EXPECT_EQ(amount, c.wantAmount) << c.offset;
    }
    SFileHandle* one = File(handle, "one.txt");
    uint64_t offset = 10;
    uint32_t amount = 10;
    // A single unit has no sectors to choose from: even 10 bytes at offset 10 need the whole
    // stored unit.
    ASSERT_TRUE(IOGetPhysicalAddressSpan(one, &offset, &amount, 0));
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(amount, map.storedSizes[1]);
    SFileHandle* plain = File(handle, "plain.txt");
    offset = 5;
    amount = 100;
    // Stored bytes map one to one, and the amount is cut at the end of the file: 12 bytes less
    // offset 5 leaves 7 of the 100 asked for.
    ASSERT_TRUE(IOGetPhysicalAddressSpan(plain, &offset, &amount, 0));
    EXPECT_EQ(offset, 5u);
    EXPECT_EQ(amount, 7u);
}

}  // namespace

/*
 * Checks how priority text becomes records, and how a manifest turns those records, a torrent's
 * file keys and a tag filter into one level per piece. The parsing tests hand text to the parser
 * from memory, from disk or through an installed reader. The manifest tests build a torrent layout
 * in memory with MakeStorage, run Apply on it and compare the piece levels, buckets, priorities
 * and byte counts. Manifests are local to their test; the installed file reader is not, so the
 * test that sets it also clears it.
 */
#include "Shared/Shared/BitTorrent/DownloadManifest.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "Shared/Shared/BitTorrent/PriorityFileReader.h"
#include "System/Platform/Folders.h"

namespace Shared::BitTorrent {
namespace {

// Four chunks of 262144 bytes make up the 1048576 of the file. Ranges are half-open, so <1;4>
// means chunks 1, 2 and 3, and the two range lines are what PriorityCount=2 waits for.
const char kExample[] =
    "[FileName=Data/common.kvr]\n[FileSizeBytes=1048576]\n[ChunkSizeBytes=262144]\n[PriorityCount=2]\n"
    "<0;1>:0;\n<1;4>:2;\n";

// Returns whatever was collected even when the parse fails, so that callers can check which
// records survive a bad text. A wrong result is a non-fatal failure that prints the text.
std::vector<ManifestRecord> Parse(const std::string& text, bool expected = true) {
    std::vector<ManifestRecord> records;
    EXPECT_EQ(ParsePriorityText(text.data(), text.size(), &records), expected) << text;
    return records;
}

using Levels = std::vector<std::vector<int32_t>>;

TEST(PriorityFile, TheExampleGivesItsLevelsAndNeedsItsFinalLineEnd) {
    std::vector<ManifestRecord> records = Parse(kExample);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fileName, "Data/common.kvr");
    EXPECT_EQ(records[0].fileSize, 1048576);
    EXPECT_EQ(records[0].chunkSize, 262144);
    // Level 1 has no range line but still takes an empty slot, because the outer vector is indexed
    // by level.
    EXPECT_EQ(records[0].ChunksByLevel(), (Levels{{0}, {}, {1, 2, 3}}));

    // Without the last line end the last byte gives way to the terminator: "<1;4>:2" fails.
    std::string cut(kExample, sizeof(kExample) - 2);
    // sizeof also counts the literal's closing NUL, so taking off 2 drops that and the last line
    // end. One good range line is left where two are required, so no record is complete.
    EXPECT_TRUE(Parse(cut, false).empty());

    std::string crlf;
    for (char c : std::string(kExample)) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    records = Parse(crlf);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].ChunksByLevel(), (Levels{{0}, {}, {1, 2, 3}}));
}

TEST(PriorityFile, LinesTheFormatAllowsAndLinesItDoesNot) {
    struct Case {
        const char* name;
        std::string text;
        bool result;
        size_t records;
        Levels firstLevels;
    };
    // In the table, <5;5> holds no chunk since its end is exclusive, yet level 3 makes the record
    // four levels long (0 to 3). The '#' case stops at the comment with result false, but the
    // record completed before it stays and the one after it is not read.
    for (const Case& c : {
             Case{"PriorityCount 0 completes at once", "[FileName=a]\n[PriorityCount=0]\n", true, 1, {}},
             Case{"an empty range still counts and grows the levels", "[PriorityCount=1]\n<5;5>:3;\n", true, 1,
                  {{}, {}, {}, {}}},
             Case{"a '#' line ends the parse, earlier records stay",
                  "[PriorityCount=1]\n<0;2>:1;\n# comment\n[PriorityCount=0]\n", false, 1, {{}, {0, 1}}},
             Case{"blanks and high bytes before a line are skipped", " \t\x80\xff[PriorityCount=1]\n  <2;3>:0;\n",
                  true, 1, {{2}}},
             Case{"unknown keys are ignored and text after ']' too", "[Colour=red]x\n[PriorityCount=1]tail\n<0;1>:0;x\n",
                  true, 1, {{0}}},
             Case{"numbers that are no numbers read as 0", "[PriorityCount=1]\n<a;b>:c;\n", true, 1, {{}}},
             Case{"a setting line without '='", "[PriorityCount]\n", false, 0, {}},
             Case{"a setting line without ']'", "[PriorityCount=1\n", false, 0, {}},
             Case{"a range line without ':' after '>'", "[PriorityCount=1]\n<0;1>0;\n", false, 0, {}},
             Case{"a negative level", "[PriorityCount=1]\n<0;1>:-1;\n", false, 0, {}},
             Case{"a record left open is dropped", "[PriorityCount=2]\n<0;1>:0;\n", true, 0, {}},
             Case{"an empty text", "", true, 0, {}},
         }) {
        std::vector<ManifestRecord> records;
        std::string text = c.text + (c.text.empty() ? "" : "\n");  // a final byte for the terminator
        EXPECT_EQ(ParsePriorityText(text.data(), text.size(), &records), c.result) << c.name;
        ASSERT_EQ(records.size(), c.records) << c.name;
        if (!records.empty()) {
            EXPECT_EQ(records[0].ChunksByLevel(), c.firstLevels) << c.name;
        }
    }
}

TEST(PriorityFile, CountsBelongToOneParse) {
    // The first text leaves one of two range lines seen; the next parse starts from nothing, so its
    // single range line completes no record.
    Parse("[PriorityCount=2]\n<0;1>:0;\n\n");
    // Were the count and the lines seen kept between calls, this line would be the second of two
    // and would complete a record.
    EXPECT_TRUE(Parse("[FileName=b]\n<0;1>:0;\n\n").empty());
}

TEST(PriorityFile, AHugeRangeCostsOneEntry) {
    std::vector<ManifestRecord> records = Parse("[PriorityCount=1]\n<0;2000000000>:7;\n\n");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].levelCount, 8);
    // The range is compared as its stored pair of ends, which takes the same memory for two
    // billion chunks as for one. The level count is the highest level plus one, 7 + 1.
    EXPECT_EQ(records[0].levels.at(7), (std::vector<ChunkRange>{{0, 2000000000}}));
}

TEST(PriorityFile, ReadFromDisk) {
    std::string folder;
    ASSERT_TRUE(Zentrova::Platform::MakeTemporaryFolder("manifest-", &folder));
    std::string path = folder + "/priorities.txt";
    std::vector<ManifestRecord> records;
    EXPECT_FALSE(ParsePriorityFile(path, &records));
    EXPECT_TRUE(ParsePriorityFile("", &records));
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the parser opens it.
    std::ofstream(path, std::ios::binary) << "";
    EXPECT_TRUE(ParsePriorityFile(path, &records));
    EXPECT_TRUE(records.empty());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << kExample;
    EXPECT_TRUE(ParsePriorityFile(path, &records));
    EXPECT_EQ(records.size(), 1u);
    std::filesystem::remove_all(folder);
}

TEST(PriorityFile, TheManifestReadsThroughTheInstalledReader) {
    SetPriorityFileReader([](const std::string& path, std::string* text) {
        if (path != "archive:priorities") {
            return false;
        }
        *text = kExample;
        return true;
    });
    DownloadManifest manifest;
    manifest.Load("archive:priorities");
    ASSERT_EQ(manifest.Records().size(), 1u);
    // The lookup ignores case and the folder: the record was written as Data/common.kvr. The fatal
    // check comes first because the next line dereferences the result.
    ASSERT_NE(manifest.FindRecord("COMMON.kvr"), nullptr);
    EXPECT_EQ(manifest.FindRecord("common.kvr")->ChunksByLevel(), (Levels{{0}, {}, {1, 2, 3}}));
    DownloadManifest missing;
    // A read that fails leaves the manifest without records.
    missing.Load("elsewhere");
    EXPECT_TRUE(missing.Records().empty());
    SetPriorityFileReader(nullptr);
}

// ---- Applying the manifest -------------------------------------------------------------------------

struct TestFile {
    std::string path;
    int64_t size = 0;
    std::string type = {};
    std::vector<int64_t> priorities = {};
    // -1 stands for a torrent that gives no version.
    int32_t priorityVersion = -1;
    std::vector<std::string> tags = {};
};

// Fills the layout and the keys side by side: entry i of keys->files describes file i of the
// storage, so both must be added in the same order. The files lie one after another, so a piece
// may span two of them.
lt::file_storage MakeStorage(const std::vector<TestFile>& files, int pieceLength, lt_ext::torrent_keys* keys) {
    lt::file_storage storage;
    keys->files.clear();
    for (const TestFile& file : files) {
        storage.add_file("pack/" + file.path, file.size);
        lt_ext::file_keys fileKeys;
        fileKeys.type = file.type;
        fileKeys.priorities = file.priorities;
        fileKeys.priority_version = file.priorityVersion;
        fileKeys.tags = file.tags;
        keys->files.push_back(fileKeys);
    }
    storage.set_piece_length(pieceLength);
    // Set last because it needs the total size, rounded up: 450 bytes in pieces of 100 give (450 +
    // 99) / 100 = 5 pieces, the last one short.
    storage.set_num_pieces(static_cast<int>((storage.total_size() + pieceLength - 1) / pieceLength));
    return storage;
}

TEST(DownloadManifestTest, PieceLevelsFromFilesRecordsAndRequests) {
    enum class Then { Nothing, Bins, Files };
    struct Case {
        const char* name;
        std::vector<TestFile> files;
        int pieceLength;
        std::vector<std::string> filterTags;
        std::string priorityFile;
        Then then;
        std::vector<int32_t> bins;
        std::vector<std::string> names;
        std::vector<int32_t> levels;
    };
    // Chunk 0 has level 2 and the chunks from 3 on have level 1; chunks 1 and 2 are in no range
    // and come out as 0. A 450 byte file has only chunks 0 to 4, so the range ending at 1000000
    // has to be cut there, or it would run on into the next file's pieces.
    const std::string record300 = "[FileName=Data/Common.KVR]\n[FileSizeBytes=450]\n[ChunkSizeBytes=100]\n"
                                  "[PriorityCount=2]\n<0;1>:2;\n<3;1000000>:1;\n\n";
    for (const Case& c : {
             Case{"priorities without a version get the rounded size as last entry",
                  {{"common.kvr", 450, "streaming", {100, 200}}}, 100, {}, "", Then::Nothing, {}, {},
                  {0, 1, 0, 0, 0}},
             Case{"priorityVersion 1 keeps the list as it is", {{"common.kvr", 450, "streaming", {100, 200}, 1}}, 100,
                  {}, "", Then::Nothing, {}, {}, {0, 0, 1, 1, 1}},
             Case{"no list anywhere: every piece 0, whatever the tags",
                  {{"a.bin", 200, "", {}, -1, {"deDE"}}, {"b.bin", 100, "", {}}}, 100, {"enUS"}, "", Then::Nothing,
                  {}, {}, {0, 0, 0}},
             Case{"once a list exists, refused tags give -1",
                  {{"a.bin", 200, "", {}, -1, {"deDE"}}, {"b.kvr", 100, "streaming", {100}}}, 100, {"enUS"}, "",
                  Then::Nothing, {}, {}, {-1, -1, 0}},
             Case{"a streaming file's matching record (name without case), chunks bounded to the file",
                  {{"common.kvr", 450, "streaming", {100, 200}}, {"next.bin", 100, "", {}}}, 100, {}, record300,
                  Then::Nothing, {}, {}, {2, 0, 0, 1, 1, 0}},
             Case{"a record whose chunk size differs falls back to the list",
                  {{"common.kvr", 450, "streaming", {100, 200}, 1}}, 50, {}, record300, Then::Nothing, {}, {},
                  {0, 0, 0, 0, 1, 1, 1, 1, 1}},
             Case{"a file that is not streaming keeps its levels",
                  {{"common.kvr", 450, "", {100, 200}}, {"b.kvr", 50, "streaming", {50}}}, 100, {}, record300,
                  Then::Nothing, {}, {}, {0, 0, 0, 0, 0}},
             Case{"offsets beyond the file stay on the file's pieces",
                  {{"a.kvr", 200, "streaming", {LLONG_MAX, -5, 100}, 1}, {"b.bin", 100, "", {}}}, 100, {}, "",
                  Then::Nothing, {}, {}, {0, 2, 0}},
             Case{"PrioritizeBins [3, 1]",
                  {{"a.kvr", 500, "streaming", {100, 200, 300, 400, 500}, 1},
                   {"x.bin", 100, "", {}, -1, {"no"}}},
                  100, {}, "", Then::Bins, {3, 1}, {}, {2, 1, 4, 0, 2, -1}},
             Case{"PrioritizeFiles matches names exactly",
                  {{"common.kvr", 200, "streaming", {100, 200}, 1}, {"b.bin", 100, "", {}, -1, {"no"}}}, 100, {}, "",
                  Then::Files, {}, {"common.KVR", "b.bin"}, {2, 2, 1}},
         }) {
        lt_ext::torrent_keys keys;
        lt::file_storage storage = MakeStorage(c.files, c.pieceLength, &keys);
        TagFilter filter(c.filterTags);
        DownloadManifest manifest;
        std::vector<ManifestRecord> records;
        ParsePriorityText(c.priorityFile.data(), c.priorityFile.size(), &records);
        manifest.Load(std::move(records));
        bool hasNext = false;
        manifest.Apply(storage, keys, filter, &hasNext);
        // After PrioritizeBins the refused x.bin is still at -1, but PrioritizeFiles lifts a
        // refused piece: b.bin is second in the names, so its piece goes to level 1. Names are
        // matched with case, so common.KVR finds nothing and both pieces of common.kvr come out at
        // 2.
        if (c.then == Then::Bins) {
            manifest.PrioritizeBins(c.bins);
        } else if (c.then == Then::Files) {
            manifest.PrioritizeFiles(storage, c.names);
        }
        EXPECT_EQ(manifest.PieceLevels(), c.levels) << c.name;
    }
}

TEST(DownloadManifestTest, TheNextTagIsSeenOnceSomeFileHasAList) {
    // Both rounds carry the tag, but only the second has an offset list. Without a list Apply
    // leaves the level count at 0 and the flag false, although the filter accepts the tag.
    for (bool withList : {false, true}) {
        lt_ext::torrent_keys keys;
        lt::file_storage storage = MakeStorage(
            {{"a.bin", 100, "", {}, -1, {"NEXT"}}, {"b.kvr", 100, "streaming", withList ? std::vector<int64_t>{50}
                                                                                        : std::vector<int64_t>{}}},
            100, &keys);
        TagFilter filter({"NEXT"});
        DownloadManifest manifest;
        bool hasNext = false;
        manifest.Apply(storage, keys, filter, &hasNext);
        EXPECT_EQ(hasNext, withList);
        EXPECT_EQ(manifest.LevelCount(), withList ? 2 : 0);
    }
}

TEST(DownloadManifestTest, BucketsAndPiecePriorities) {
    DownloadManifest manifest;
    // A threshold is the highest level its bucket takes: with 5 and 9, levels up to 5 fall in
    // bucket 0, 6 to 9 in bucket 1 and the rest in bucket 2.
    manifest.SetThreshold(DownloadManifest::kFirstThreshold, 5);
    manifest.SetThreshold(DownloadManifest::kSecondThreshold, 9);
    EXPECT_EQ(manifest.GetThreshold(2), 5);
    EXPECT_EQ(manifest.GetBucket(5), 0);
    EXPECT_EQ(manifest.GetBucket(6), 1);
    EXPECT_EQ(manifest.GetBucket(9), 1);
    EXPECT_EQ(manifest.GetBucket(10), 2);
    manifest.SetThreshold(2, INT32_MAX);
    manifest.SetThreshold(4, INT32_MAX);
    EXPECT_EQ(manifest.GetBucket(INT32_MAX - 1), 0);
    EXPECT_EQ(manifest.GetThreshold(17), 0);

    lt_ext::torrent_keys keys;
    lt::file_storage storage = MakeStorage({{"a.kvr", 300, "streaming", {100}, 1}, {"b", 100, "", {}, -1, {"x"}}},
                                           100, &keys);
    TagFilter filter({});
    manifest.Apply(storage, keys, filter, nullptr);
    EXPECT_EQ(manifest.PieceLevels(), (std::vector<int32_t>{0, 0, 0, -1}));
    // The pieces at level 0 get priority 1, and the piece at -1 gets 0, which libtorrent takes as
    // do not download.
    EXPECT_EQ(manifest.GetPiecePriorities(), (std::vector<int32_t>{1, 1, 1, 0}));
}

TEST(DownloadManifestTest, SectionSizesCountWantedPiecesByBucket) {
    lt_ext::torrent_keys keys;
    // Pieces of 100 bytes; the last piece holds 50.
    lt::file_storage storage = MakeStorage(
        {{"a.kvr", 400, "streaming", {100, 200, 300, 400}, 1}, {"b", 50, "", {}, -1, {"refused"}}}, 100, &keys);
    TagFilter filter({});
    DownloadManifest manifest;
    manifest.Apply(storage, keys, filter, nullptr);
    ASSERT_EQ(manifest.PieceLevels(), (std::vector<int32_t>{0, 1, 2, 0, -1}));
    manifest.SetThreshold(2, 0);
    manifest.SetThreshold(4, 1);
    lt::typed_bitfield<lt::piece_index_t> have(5, false);
    have.set_bit(lt::piece_index_t(1));
    have.set_bit(lt::piece_index_t(3));
    // Piece 4 is held although the filter refused its file, to show that it counts neither as
    // total nor as present.
    have.set_bit(lt::piece_index_t(4));
    SectionSizes sizes;
    sizes.total[0] = 1000;  // counters are only added to
    PiecePriorityMap map;
    manifest.ComputeSectionSizes(storage, have, &sizes, &map);
    // Pieces 0 and 3 have level 0, so bucket 0 gains 2 * 100 on top of the 1000 it started with;
    // of those two only piece 3 is held.
    EXPECT_EQ(sizes.total[0], 1200u);
    EXPECT_EQ(sizes.total[1], 100u);
    EXPECT_EQ(sizes.total[2], 100u);
    EXPECT_EQ(sizes.present[0], 100u);
    EXPECT_EQ(sizes.present[1], 100u);
    EXPECT_EQ(sizes.present[2], 0u);
    // Each entry is twice the level plus one if the piece is held: piece 1 gives 2 * 1 + 1 = 3,
    // piece 2 gives 4, piece 3 gives 1. The refused piece reads 0, the same as a missing piece of
    // level 0.
    EXPECT_EQ(map.entries, (std::vector<int32_t>{0, 3, 4, 1, 0}));
    EXPECT_EQ(map.maxLevel, 4);  // the level count of a.kvr's list
}

}  // namespace
}  // namespace Shared::BitTorrent

/*
 * Checks the font wiping on small archives built in a scratch folder. Write keeps the bytes as
 * they were and an ArchiveMap of where the data of each file lies, so a test can compare the file
 * byte by byte after the wipe. The cases go from the block layout through the whole font list to
 * ranges that must be refused.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchPlanTestSupport.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatcherSpecific.h"
#include "System/File/FileTestSupport.h"

namespace {

using namespace PatchPlanTesting;
using Zentrova::Kevra::Testing::ArchiveMap;

class FontWipeTest : public Zentrova::File::Testing::ScratchTest {
protected:
    // The archive file of the fonts (the ones listed, in order); answers its bytes.
    Bytes Write(const std::string& name, const std::vector<TestFile>& files, ArchiveMap* map) {
        const Bytes bytes = Zentrova::Kevra::Testing::BuildArchive(files, {}, map);
        EXPECT_TRUE(WriteFile(Path(name), bytes));
        return bytes;
    }
    Bytes Read(const std::string& name) {
        std::ifstream in(Path(name), std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The fill of '1' + index tells the fonts apart and is never zero, so a wiped byte can't be
    // mistaken for an untouched one: index 3 gives '4'.
    static TestFile Font(int index, size_t size) {
        return {std::string("Fonts\\") + kFixFontNames[index], std::string(size, static_cast<char>('1' + index))};
    }
};

TEST_F(FontWipeTest, WritesAtMost32768ZeroBytesAtATime) {
    const std::vector<std::pair<uint64_t, uint32_t>> expected = {{512, 32768}, {33280, 32768}, {66048, 4464}};
    EXPECT_EQ(PlanZeroWrites(512, 70000), expected);
    EXPECT_TRUE(PlanZeroWrites(512, 0).empty());
    // A size of exactly one block must not bring an empty second write.
    EXPECT_EQ(PlanZeroWrites(7, 32768).size(), 1u);
}

TEST_F(FontWipeTest, AllFiveFontsAreZeroedAndNothingElse) {
    ArchiveMap map;
    const Bytes before = Write("fonts.KVR",
                               {{"Data\\keep.txt", std::string(5000, 'k')}, Font(0, 70000), Font(1, 10), Font(2, 33000),
                                Font(3, 1), Font(4, 4096)},
                               &map);
    TestPatcher patcher;
    EXPECT_TRUE(patcher.FixFonts(Path("fonts.KVR").c_str()));
    const Bytes after = Read("fonts.KVR");
    ASSERT_EQ(after.size(), before.size());
    Bytes expected = before;
    // Block 0 is keep.txt, so the five fonts are blocks 1 to 5. The comparison of the whole file
    // then also proves that tables and neighbours are unchanged.
    for (size_t block = 1; block <= 5; ++block) {
        for (uint64_t i = 0; i < map.storedSizes[block]; ++i) {
            expected[map.dataOffsets[block] + i] = 0;
        }
    }
    EXPECT_TRUE(after == expected);
    EXPECT_EQ(after[map.dataOffsets[0]], 'k');
}

// Font 2 is left out, so fonts 3 and 4 move up to blocks 2 and 3 and are recognised by their fills
// '4' and '5'. The fonts before the gap are already zeroed when the call fails.
TEST_F(FontWipeTest, StopsAtTheFirstMissingFont) {
    ArchiveMap map;
    const Bytes before = Write("fonts.KVR", {Font(0, 100), Font(1, 100), Font(3, 100), Font(4, 100)}, &map);
    TestPatcher patcher;
    EXPECT_FALSE(patcher.FixFonts(Path("fonts.KVR").c_str()));
    const Bytes after = Read("fonts.KVR");
    EXPECT_EQ(after[map.dataOffsets[0]], 0);
    EXPECT_EQ(after[map.dataOffsets[1]], 0);
    EXPECT_EQ(after[map.dataOffsets[2]], '4');  // after the missing one nothing is touched
    EXPECT_EQ(after[map.dataOffsets[3]], '5');
    EXPECT_FALSE(patcher.FixFonts(Path("missing.KVR").c_str()));
}

TEST_F(FontWipeTest, NoStoredDataOrARangePastTheEndWritesNothing) {
    ArchiveMap map;
    const Bytes empty = Write("empty.KVR", {Font(0, 0)}, &map);
    // An empty font has no stored bytes, which counts as a failure and not as nothing to do.
    EXPECT_FALSE(ZeroFileInArchive(Path("empty.KVR").c_str(), "Fonts\\FZBWJW.TTF"));
    EXPECT_TRUE(Read("empty.KVR") == empty);

    TestFile claimed = Font(0, 100);
    claimed.storedSize = 50 << 20;  // the table says the data runs far past the file's end
    const Bytes past = Write("past.KVR", {claimed}, &map);
    EXPECT_FALSE(ZeroFileInArchive(Path("past.KVR").c_str(), "Fonts\\FZBWJW.TTF"));
    EXPECT_TRUE(Read("past.KVR") == past);

    // The range check of the write itself, whatever the archive's tables say.
    const Bytes plain(1000, 'p');
    ASSERT_TRUE(WriteFile(Path("plain.bin"), plain));
    // 900 + 101 ends one byte past the 1000 of the file. The next call starts past the end, and in
    // the one after it the sum of offset and size would wrap to 4.
    EXPECT_FALSE(ZeroStoredRange(Path("plain.bin").c_str(), 900, 101));
    EXPECT_FALSE(ZeroStoredRange(Path("plain.bin").c_str(), 1001, 1));
    EXPECT_FALSE(ZeroStoredRange(Path("plain.bin").c_str(), UINT64_MAX - 5, 10));
    EXPECT_TRUE(Read("plain.bin") == plain);
    // A range that ends exactly at the file's end is allowed; byte 899 before it must survive.
    EXPECT_TRUE(ZeroStoredRange(Path("plain.bin").c_str(), 900, 100));
    const Bytes after = Read("plain.bin");
    EXPECT_EQ(after.size(), 1000u);
    EXPECT_EQ(after[899], 'p');
    EXPECT_EQ(after[900], 0);
    EXPECT_EQ(after[999], 0);
}

}  // namespace

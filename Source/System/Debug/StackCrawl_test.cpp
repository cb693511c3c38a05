/*
 * Checks symbol lookup, the symbol table, the string store and the frame line formatter against
 * the running test program, whose own function with a known mangled name supplies the expected
 * answers. LookupSymbol and LookupRawSymbol read an image's symbols on a miss, while FindSymbol
 * answers from the table alone, so each test that expects text from FindSymbol first makes a
 * lookup or loads an image. The table and the store belong to the whole process, and the fixture
 * empties both around each test. The self path check reads /proc, so it needs Linux.
 */
#include "System/Debug/StackCrawl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A function with a mangled name and a known body, kept out of line.
__attribute__((noinline)) int CrawlerTarget(int value) {
    // Counts as a side effect, so the compiler cannot treat the function as pure and fold its
    // calls away.
    asm volatile("" ::: "memory");
    return value * 3 + 1;
}

// The address can differ from run to run when the program is loaded at a random place, so the
// tests work with offsets from it and never with a fixed number.
uint64_t TargetAddress() {
    int (*target)(int) = &CrawlerTarget;
    return reinterpret_cast<uint64_t>(target);
}

class StackCrawlTest : public ::testing::Test {
protected:
    // Symbols left by earlier code in the process would turn a first miss into a hit, so the table
    // is emptied before the test as well as after it.
    void SetUp() override { System_StackCrawl::FreeStringStore(); }
    void TearDown() override { System_StackCrawl::FreeStringStore(); }
};

TEST_F(StackCrawlTest, NamesAFunctionOfThisProgramDemangledWithItsOffset) {
    char name[256];
    // 99, "stale" and 7 are no valid answers here, so an output left untouched would fail the
    // checks below.
    uint32_t offset = 99;
    char image[64] = "stale";
    uint64_t further = 7;
    System_StackCrawl::LookupSymbol(TargetAddress() + 2, name, sizeof(name), &offset, image, sizeof(image), &further);
    EXPECT_STREQ(name, "(anonymous namespace)::CrawlerTarget(int)");
    EXPECT_EQ(offset, 2u);
    EXPECT_STREQ(image, "");  // only cleared
    EXPECT_EQ(further, 0u);

    // The raw form, and the table's own text once the image is read.
    ASSERT_TRUE(System_StackCrawl::LookupRawSymbol(TargetAddress(), name, sizeof(name), &offset));
    // The digits in the mangled name are lengths: 12 for _GLOBAL__N_1, the anonymous namespace,
    // and 13 for CrawlerTarget. The final i is the int parameter.
    EXPECT_STREQ(name, "_ZN12_GLOBAL__N_113CrawlerTargetEi");
    EXPECT_EQ(offset, 0u);
    char text[256];
    ASSERT_TRUE(System_StackCrawl::FindSymbol(TargetAddress() + 5, text, sizeof(text)));
    EXPECT_STREQ(text, "_ZN12_GLOBAL__N_113CrawlerTargetEi + 5");

    // A name that is not mangled comes back as it is.
    ASSERT_TRUE(System_StackCrawl::LookupRawSymbol(reinterpret_cast<uint64_t>(&malloc), name, sizeof(name), nullptr));
    // The C library may carry several names for malloc's address, so the two lookups are compared
    // with each other and no spelling is expected.
    const std::string raw = name;
    System_StackCrawl::LookupSymbol(reinterpret_cast<uint64_t>(&malloc), name, sizeof(name), nullptr, nullptr, 0,
                                    nullptr);
    EXPECT_EQ(std::string(name), raw);
}

TEST_F(StackCrawlTest, AddressesOutsideEveryImageAndNullBuffersGiveNothing) {
    char name[64] = "x";
    uint32_t offset = 5;
    System_StackCrawl::LookupSymbol(0x10, name, sizeof(name), &offset, nullptr, 0, nullptr);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(offset, 0u);
    System_StackCrawl::LookupSymbol(TargetAddress(), nullptr, 64, &offset, nullptr, 0, nullptr);  // nothing done
    // name still holds the empty text of the first lookup, so the check below shows that no name
    // was stored through a size of 0.
    System_StackCrawl::LookupSymbol(TargetAddress(), name, 0, &offset, nullptr, 0, nullptr);
    EXPECT_STREQ(name, "");
    System_StackCrawl::ImageSegment segment;
    EXPECT_FALSE(System_StackCrawl::FindImageForAddress(0x10, &segment));
    EXPECT_EQ(segment.end, 0u);
    ASSERT_TRUE(System_StackCrawl::FindImageForAddress(TargetAddress(), &segment));
    EXPECT_LE(segment.start, TargetAddress());
    EXPECT_GT(segment.end, TargetAddress());
    char self[1024] = {};
    // readlink writes no terminator; the zeroed array with one byte held back supplies it.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    EXPECT_STREQ(segment.path, self);
}

// The image's own file loaded at an address range of its own (the real one moved up), so the table's
// edges can be probed: past the last symbol inside the range, and past the range.
TEST_F(StackCrawlTest, TheLastSymbolReachesToTheRangeEndAndNothingBeyondIt) {
    System_StackCrawl::ImageSegment real;
    ASSERT_TRUE(System_StackCrawl::FindImageForAddress(TargetAddress(), &real));
    // 64 TiB away from the real image. The moved addresses are only compared, so nothing has to be
    // mapped there.
    const uint64_t shift = uint64_t{1} << 46;
    System_StackCrawl::ImageSegment moved = real;
    // The bias must move together with the range: a symbol's address is its file address plus the
    // bias, and it is kept only when it falls into [start, end).
    moved.bias += shift;
    moved.start += shift;
    moved.end += shift + 0x100000;  // room behind the last function
    ASSERT_TRUE(System_StackCrawl::LoadImageSymbols(moved));

    char text[512];
    ASSERT_TRUE(System_StackCrawl::FindSymbol(TargetAddress() + shift + 1, text, sizeof(text)));
    EXPECT_STREQ(text, "_ZN12_GLOBAL__N_113CrawlerTargetEi + 1");
    // Behind the last function but inside the range: the last symbol, far away.
    ASSERT_TRUE(System_StackCrawl::FindSymbol(moved.end - 1, text, sizeof(text)));
    // The distance follows the last plus; atoi skips the blank after it.
    const char* plus = strrchr(text, '+');
    ASSERT_NE(plus, nullptr);
    // The last function starts at or below the old end - 1, so moved.end - 1 lies at least
    // 0x100000 bytes past it.
    EXPECT_GT(atoi(plus + 1), 0x100000 - 1) << text;
    // The range's end and beyond fall on its end entry.
    EXPECT_FALSE(System_StackCrawl::FindSymbol(moved.end, text, sizeof(text)));
    EXPECT_STREQ(text, "");
    EXPECT_FALSE(System_StackCrawl::FindSymbol(moved.end + 0x1000, text, sizeof(text)));
    // Below every entry.
    EXPECT_FALSE(System_StackCrawl::FindSymbol(1, text, sizeof(text)));
}

// A miss must not make the crawler read the same file again: the table's size is taken after the
// first miss and has to stay the same through another miss and a hit.
TEST_F(StackCrawlTest, AnImageIsReadOnceEvenWhereItsSymbolsNameNothing) {
    System_StackCrawl::ImageSegment image;
    ASSERT_TRUE(System_StackCrawl::FindImageForAddress(TargetAddress(), &image));
    char name[256];
    // The image's header lies before its first function: a miss after the image was read.
    System_StackCrawl::LookupSymbol(image.header, name, sizeof(name), nullptr, nullptr, 0, nullptr);
    const size_t size = System_StackCrawl::SymbolTableSize();
    // The image's range end takes one entry by itself, so more than one means that functions came
    // with it.
    EXPECT_GT(size, 1u);
    System_StackCrawl::LookupSymbol(image.header, name, sizeof(name), nullptr, nullptr, 0, nullptr);
    System_StackCrawl::LookupSymbol(TargetAddress(), name, sizeof(name), nullptr, nullptr, 0, nullptr);
    EXPECT_STREQ(name, "(anonymous namespace)::CrawlerTarget(int)");
    EXPECT_EQ(System_StackCrawl::SymbolTableSize(), size);
    System_StackCrawl::FreeStringStore();
    EXPECT_EQ(System_StackCrawl::SymbolTableSize(), 0u);
}

TEST_F(StackCrawlTest, SmallMissingOrForeignFilesGiveNoSymbols) {
    char pattern[] = "/tmp/duvaz-crawl-XXXXXX";
    const char* folder = mkdtemp(pattern);
    ASSERT_NE(folder, nullptr);
    const std::string small = std::string(folder) + "/small";
    const std::string text = std::string(folder) + "/text";
    // One byte below the 4096 byte minimum. The second file passes that limit but has no ELF
    // header, so it tests the other refusal.
    std::ofstream(small) << std::string(4095, 'x');
    std::ofstream(text) << std::string(8192, 'x');
    System_StackCrawl::ImageSegment segment;
    segment.start = 0x1000;
    segment.end = 0x2000;
    for (const std::string& path : {small, text, std::string(folder) + "/missing"}) {
        strcpy(segment.path, path.c_str());
        EXPECT_FALSE(System_StackCrawl::LoadImageSymbols(segment)) << path;
    }
    char name[16];
    // 0x1800 lies inside the range given to the failed loads, so a name found here would mean that
    // one of them left entries behind.
    EXPECT_FALSE(System_StackCrawl::FindSymbol(0x1800, name, sizeof(name)));
    // rmdir removes only an empty folder, so both files go first. The checks above are EXPECTs,
    // which let the test reach this point after a failure.
    unlink(small.c_str());
    unlink(text.c_str());
    rmdir(folder);
}

TEST_F(StackCrawlTest, TheStoreKeepsTextsInBlocksAndWholeOnesLongerThanABlock) {
    const char* empty = System_StackCrawl::StoreString(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    std::vector<const char*> copies;
    std::vector<std::string> texts;
    for (int i = 0; i < 3000; ++i) {  // about 90 KiB: more than one block
        // The changing tail of 0 to 16 characters makes the texts meet a block's end at uneven
        // places.
        texts.push_back("symbol number " + std::to_string(i) + std::string(static_cast<size_t>(i % 17), '_'));
        copies.push_back(System_StackCrawl::StoreString(texts.back().c_str()));
    }
    // Too long for a regular block. The short text stored after it shows that the store still
    // serves ordinary texts.
    const std::string huge(System_StackCrawl::kStringBlockBytes + 100, 'h');
    const char* hugeCopy = System_StackCrawl::StoreString(huge.c_str());
    const char* after = System_StackCrawl::StoreString("after");
    for (size_t i = 0; i < texts.size(); ++i) {
        ASSERT_STREQ(copies[i], texts[i].c_str());  // nothing moved
    }
    EXPECT_EQ(std::string(hugeCopy), huge);
    EXPECT_STREQ(after, "after");
}

TEST_F(StackCrawlTest, LookupsFromSeveralThreadsAgree) {
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<std::string> names(4);
    for (size_t t = 0; t < names.size(); ++t) {
        // The fixture has emptied the table, so the threads compete for the first miss that reads
        // the image.
        threads.emplace_back([&names, t] {
            char name[256];
            for (int i = 0; i < 50; ++i) {
                System_StackCrawl::LookupSymbol(TargetAddress() + 1, name, sizeof(name), nullptr, nullptr, 0, nullptr);
            }
            names[t] = name;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::string& name : names) {
        EXPECT_EQ(name, "(anonymous namespace)::CrawlerTarget(int)");
    }
}

TEST_F(StackCrawlTest, FrameLinesNameReturnAddressesByTheirCall) {
    std::string line;
    System_StackCrawl::FormatFrameLine(&line, 3, TargetAddress() + 4, false);
    char expected[128];
    // The index is padded to three places, so 3 appears as "  3". The address is not a return
    // address, so it is looked up as it stands and gives +4.
    snprintf(expected, sizeof(expected), "  3 0x%016llx (anonymous namespace)::CrawlerTarget(int)+4\n",
             static_cast<unsigned long long>(TargetAddress() + 4));
    EXPECT_EQ(line, expected);
    line.clear();
    // One byte back from +1 is the function's first byte, which still names it, while the printed
    // offset counts from the return address itself. Looked up directly, a return address just
    // behind a function's last call could be given to the next function.
    System_StackCrawl::FormatFrameLine(&line, 0, TargetAddress() + 1, true);  // the call at +0
    EXPECT_NE(line.find("CrawlerTarget(int)+1\n"), std::string::npos) << line;
    EXPECT_EQ(CrawlerTarget(1), 4);
}

}  // namespace

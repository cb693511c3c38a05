/*
 * Feeds small patch archives to the readers of delete.lst, preallocate.lst and installerpatch.lst
 * and checks what they collect. The first two readers find their archive through the run archive
 * of the calling thread, while ReadInstallerPatchList is given a handle. The readers add to the
 * container they are passed, so a missing list is an error that leaves earlier contents in place.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerPatchList.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PlanTestSupport.h"

namespace {

using namespace PatchPlanTesting;

class DeleteAndPatchListsTest : public PlanTest {};

TEST_F(DeleteAndPatchListsTest, DeleteListKeepsTheFirstOfEntriesThatDifferInCase) {
    OpenArchive("patch.KVR", {{"delete.lst", "Data\\A.txt\r\nx\r\n\r\ndata\\a.TXT\nF:Folder\rf:folder\n"}});
    DeleteSet set;
    EXPECT_EQ(ReadDeleteList(set).code, kInstallerSuccess);
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set.begin()->first, "Data\\A.txt");
    EXPECT_EQ(set.begin()->second, 1u);
    // The lookup ignores case, but the stored key keeps the spelling that came first.
    EXPECT_EQ(set.find("F:FOLDER")->first, "F:Folder");
    EXPECT_EQ(set.find("F:FOLDER")->second, 5u);
}

TEST_F(DeleteAndPatchListsTest, NoDeleteListLeavesTheSetAlone) {
    OpenArchive("patch.KVR", {{"patch.lst", ""}});
    DeleteSet set = {{"kept", 1}};
    const InstallerStatus status = ReadDeleteList(set);
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.errorId, 108);
    EXPECT_NE(status.message.find("delete.lst"), std::string::npos) << status.message;
    EXPECT_EQ(set.size(), 1u);
}

// The lists come from this thread's run only: another run's open archive is not read.
TEST_F(DeleteAndPatchListsTest, ADeleteListInAnotherThreadsArchiveIsNotRead) {
    const std::string path = Path("theirs.KVR");
    ASSERT_TRUE(WriteFile(path, BuildPatchArchive({{"delete.lst", "Data\\victim.txt\n"}})));
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
    bool done = false;
    std::thread other([&] {
        uint64_t handle = 0;
        const bool ok = SFileOpenArchive(path.c_str(), 1000, 0x8000, &handle);
        {
            // The scope makes the handle this thread's run archive. It ends with the inner block,
            // before the archive is closed below.
            RunArchiveScope scope(handle);
            DeleteSet theirs;
            // Reading the list here proves the archive is good, so the failure in the test's own
            // thread can only come from the separation of threads.
            EXPECT_TRUE(ok && !ReadDeleteList(theirs).IsFailure());
            std::unique_lock<std::mutex> lock(mutex);
            opened = true;
            changed.notify_all();
            // Keeps the archive open and in scope until the test's thread has done its read.
            changed.wait(lock, [&] { return done; });
        }
        SFileCloseArchive(handle);
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return opened; }));
    }
    // This thread gets a run archive of its own without a delete.lst, so the read has a place to
    // look and must still fail.
    OpenArchive("mine.KVR", {{"patch.lst", ""}});
    DeleteSet set;
    const InstallerStatus status = ReadDeleteList(set);
    {
        // Must come before the join: the other thread waits for this flag without a time limit.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        changed.notify_all();
    }
    other.join();
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_TRUE(set.empty());
}

// Only b and e are kept. Line a is commented out, "ENUS" matches enUS without regard to case, and
// "enU" and "enUSx" fail because the whole code has to match. The size 5000000000 needs more than
// 32 bits, "12abc" is read up to its first non-digit as 12, and a negative count passes unchanged.
TEST_F(DeleteAndPatchListsTest, PreallocateLinesOfThePlansLanguages) {
    OpenArchive("patch.KVR", {{"preallocate.lst",
                               "#a;enUS;1;1\nb;ENUS;5000000000;2\nc;enU;1;1\nd;enUSx;1;1\ne;base;12abc;-3\nf\n"}});
    std::vector<PreallocationItem> items;
    EXPECT_EQ(ReadPreallocateList(items, Languages({"base", "enUS"})).code, kInstallerSuccess);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].path, "b");
    EXPECT_EQ(items[0].size, 5000000000ll);
    EXPECT_EQ(items[0].count, 2);
    EXPECT_EQ(items[1].path, "e");
    EXPECT_EQ(items[1].size, 12);
    EXPECT_EQ(items[1].count, -3);
    items.clear();
    // An empty language list matches no line, yet reading the list still succeeds.
    EXPECT_EQ(ReadPreallocateList(items, Languages({})).code, kInstallerSuccess);
    EXPECT_TRUE(items.empty());
}

// Turns each pair of hex digits into one byte, so "ffee..." starts with 0xff, 0xee. The loop
// checks only the first character, so a non-empty string must have all 32 digits.
Md5Digest Digest(const char* hex) {
    Md5Digest digest{};
    for (size_t i = 0; i < 16 && hex[0] != '\0'; ++i) {
        digest[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    }
    return digest;
}

// The fields of a line are the key digest, new digest, new name, copy digest and copy name; those
// left out at the end stay empty. The first two lines spell the same key in different case, so
// five lines make four records.
TEST_F(DeleteAndPatchListsTest, InstallerPatchListRecords) {
    const uint64_t first = OpenArchive(
        "first.KVR", {{"installerpatch.lst",
                       "00112233445566778899AABBCCDDEEFF;;new1;0123456789abcdef0123456789abcdef;cp1\r\n"
                       "00112233445566778899aabbccddeeff;ffeeddccbbaa99887766554433221100;new2;;\r\n"
                       ";aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;zero\r\n"
                       "22222222222222222222222222222222\r\n"
                       "33333333333333333333333333333333;;earlier\r\n"}});
    InstallerPatchRecords records;
    EXPECT_EQ(ReadInstallerPatchList(records, first).code, kInstallerSuccess);
    ASSERT_EQ(records.size(), 4u);
    const InstallerPatchRecord& replaced = records.at(Digest("00112233445566778899aabbccddeeff"));
    EXPECT_EQ(replaced.newMD5, Digest("ffeeddccbbaa99887766554433221100"));
    EXPECT_EQ(replaced.newName, "new2");
    // The first line had set both copy fields. They are empty now because the second line replaces
    // the record instead of merging into it.
    EXPECT_EQ(replaced.copyPatchMD5, Md5Digest{});
    EXPECT_EQ(replaced.copyPatchName, "");
    const InstallerPatchRecord& zero = records.at(Md5Digest{});
    EXPECT_EQ(zero.newMD5, Digest("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"));
    EXPECT_EQ(zero.newName, "zero");
    const InstallerPatchRecord& bare = records.at(Digest("22222222222222222222222222222222"));
    EXPECT_EQ(bare.newMD5, Md5Digest{});
    EXPECT_EQ(bare.newName, "");

    // A later archive's line replaces an earlier archive's record whole.
    const uint64_t second =
        OpenArchive("second.KVR", {{"installerpatch.lst", "33333333333333333333333333333333;;;4444444444444444"
                                                          "4444444444444444;later copy\n"}});
    EXPECT_EQ(ReadInstallerPatchList(records, second).code, kInstallerSuccess);
    const InstallerPatchRecord& later = records.at(Digest("33333333333333333333333333333333"));
    EXPECT_EQ(later.newName, "");
    EXPECT_EQ(later.copyPatchMD5, Digest("44444444444444444444444444444444"));
    EXPECT_EQ(later.copyPatchName, "later copy");
}

TEST_F(DeleteAndPatchListsTest, InstallerPatchDigestsOfAnotherFormDropTheirLine) {
    const std::string good = "55555555555555555555555555555555";
    // The non-hex and blank cases keep the field at 32 characters (31 + 1 or 30 + 2), so they fail
    // on the character and not on the length.
    const struct {
        const char* what;
        std::string line;
    } cases[] = {
        {"31 digits in field 0", std::string(31, 'a') + ";;x"},
        {"33 digits in field 0", std::string(33, 'a') + ";;x"},
        {"non-hex field 0", std::string(31, 'a') + "g;;x"},
        {"31 digits in field 1", good + ";" + std::string(31, 'b') + ";x"},
        {"non-hex field 3", good + ";;x;" + std::string(30, 'c') + "zz;y"},
        {"a blank in field 1", good + "; " + std::string(31, 'b') + ";x"},
    };
    for (const auto& c : cases) {
        // Every case rewrites and reopens bad.KVR, so the previous case's scope is dropped first.
        scopes_.clear();
        const uint64_t archive =
            OpenArchive("bad.KVR", {{"installerpatch.lst", "\n" + c.line + "\n66666666666666666666666666666666;;ok\n"}});
        InstallerPatchRecords records;
        const InstallerStatus status = ReadInstallerPatchList(records, archive);
        EXPECT_EQ(status.code, kInstallerWarning) << c.what;
        EXPECT_EQ(status.message, "installerpatch.lst line 2: bad digest") << c.what;
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_EQ(records.begin()->second.newName, "ok") << c.what;
        SFileCloseArchive(archive);
        // The handle was closed just above, so the fixture must not keep it in its list.
        archives_.pop_back();
    }
}

// The record put in beforehand survives, and the message names both the list and the step that
// failed.
TEST_F(DeleteAndPatchListsTest, NoInstallerPatchListIsAnError) {
    const uint64_t archive = OpenArchive("patch.KVR", {{"patch.lst", ""}});
    InstallerPatchRecords records;
    records[Md5Digest{}].newName = "kept";
    const InstallerStatus status = ReadInstallerPatchList(records, archive);
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.errorId, 108);
    EXPECT_NE(status.message.find("installerpatch.lst"), std::string::npos) << status.message;
    EXPECT_NE(status.message.find("KVRFile::OpenFromArchive"), std::string::npos) << status.message;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.begin()->second.newName, "kept");
}

}  // namespace

/*
 * Exercises archive and file records from the table of handles up to the public SFile calls. A
 * record enters the table through AddArchiveHandle, gains the owner's reference and open count
 * through AddArchiveUser, and is freed when its last reference goes, which may be after its handle
 * was closed. Errors are read from two places, the thread's error record and the process-wide
 * SFile word, and several tests check which of them a call writes. The handle table is shared by
 * the whole process, so a test has to close what it opens before the next one counts slots.
 */
#include "System/Kevra/Archive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "System/Error/Error.h"
#include "System/Kevra/FileRecord.h"
#include "System/Kevra/IOHandlers.h"
#include "System/Kevra/KevraTestSupport.h"
#include "System/Kevra/SFile.h"
#include "System/Module/Module.h"
#include "System/String/String.h"

namespace {

using Zentrova::Kevra::ArchiveRecord;
using Zentrova::Kevra::ArchiveRef;
using Zentrova::Kevra::ArchiveReferenceCount;
using Zentrova::Kevra::Testing::LastErrorText;
using Zentrova::Kevra::Testing::ScratchFolder;

// Whether another thread can take the record's mutex right now.
bool LockedElsewhere(ArchiveRecord* record) {
    // A second thread makes the attempt because the question is whether the mutex is closed to
    // others, which a try by the caller could not tell. It gives the mutex back at once, and the
    // join makes its write to taken visible before the value is read.
    bool taken = false;
    std::thread other([&] {
        Zentrova::Lock::Mutex* got = Zentrova::Lock::TryLock(&record->mutex);
        taken = got == nullptr;
        if (got != nullptr) {
            Zentrova::Lock::UnlockMutex(got);
        }
    });
    other.join();
    return taken;
}

// A record in the table with the owner's reference and open count, as an open gives it.
struct OpenArchive {
    OpenArchive() : record(Zentrova::Kevra::NewArchive()), handle(Zentrova::Kevra::AddArchiveHandle(record)) {
        Zentrova::Kevra::AddArchiveUser(record, false);
    }
    // Gives back the owner's reference and open count. A test that uses this type therefore leaves
    // the handle open, and whatever else it borrowed must be returned before the scope ends.
    ~OpenArchive() { SFileCloseArchive(handle); }
    // Members are initialised in the order they are declared, not in the order of the
    // constructor's list. The record has to stay above the handle, because AddArchiveHandle is
    // given the record.
    ArchiveRecord* record;
    uint64_t handle;
};

size_t OpenArchiveCount() {
    // One element per slot, so even a full table fits. The handles themselves are dropped and the
    // count is the result.
    uint64_t handles[Zentrova::Kevra::kHandleSlots];
    return Zentrova::Kevra::ListOpenArchiveHandles(handles);
}

TEST(ArchiveRecord, StartsEmptyWithItsMutexFirstAndFoldsNames) {
    ArchiveRecord* record = Zentrova::Kevra::NewArchive();
    ASSERT_NE(record, nullptr);
    // The mutex must stay the first member, so that the record's address and the mutex's address
    // are the same.
    EXPECT_EQ(static_cast<void*>(record), static_cast<void*>(&record->mutex));
    EXPECT_EQ(record->handle, 0u);
    EXPECT_EQ(record->names.capacity, 0);
    EXPECT_EQ(record->dataEnd, ~uint64_t(0));
    EXPECT_EQ(record->openCount.load(), 0);
    EXPECT_FALSE(record->ready.load());

    Zentrova::Kevra::NameHashValue* value = record->AddName("Data\\Hero.M2");
    ASSERT_NE(value, nullptr);
    // A marker to follow through the lookups below: finding 42 again under another letter case
    // shows that it is the same entry and not a new one.
    value->bytes[0] = 42;
    ASSERT_NE(record->FindName("DATA\\hero.m2"), nullptr);
    EXPECT_EQ(record->FindName("data\\hero.m2")->bytes[0], 42);
    EXPECT_EQ(record->FindName("data\\hero.m3"), nullptr);
    // The length, 12, counts the characters without the terminator. The name is already present in
    // another spelling of its case, and the 42 that RemoveName hands out below shows that storing
    // it again kept the old value.
    EXPECT_NE(record->StoreName("Data\\Hero.M2", 12), nullptr);
    Zentrova::Kevra::NameHashValue out{};
    EXPECT_TRUE(record->RemoveName("data\\HERO.m2", &out));
    EXPECT_EQ(out.bytes[0], 42);
    record->AddName("kept");  // freed by the destructor
    Zentrova::Kevra::DeleteArchive(record);
    Zentrova::Kevra::DeleteArchive(nullptr);
}

TEST(ArchiveHandles, SlotSequenceAndPriorityHaveTheirBits) {
    // Slot 0x105 is wider than its eight bits and keeps just 0x05. The sequence fills bits 8 to 39
    // and the priority bits 48 to 63. With the sequence's top bit clear, bits 40 to 47 stay zero.
    const uint64_t handle = Zentrova::Kevra::MakeArchiveHandle(0x105, 0x12345678, 1000);
    EXPECT_EQ(handle & 0xFF, 0x05u);
    EXPECT_EQ((handle >> 8) & 0xFFFFFFFF, 0x12345678u);
    EXPECT_EQ((handle >> 40) & 0xFF, 0x00u);
    EXPECT_EQ(handle >> 48, 1000u);
    // The sequence is sign-extended into bits 40-47.
    EXPECT_EQ((Zentrova::Kevra::MakeArchiveHandle(1, 0x80000000u, 0) >> 40) & 0xFF, 0xFFu);
    // A priority has 16 bits, so 0x10000 is the first that does not fit. The result is 0, the
    // value that stands for no archive, and not a handle with a truncated priority.
    EXPECT_EQ(Zentrova::Kevra::MakeArchiveHandle(1, 1, 0x10000), 0u);
    // Priority orders before age.
    EXPECT_GT(Zentrova::Kevra::MakeArchiveHandle(0, 1, 1), Zentrova::Kevra::MakeArchiveHandle(255, 0x7FFFFFFF, 0));
}

TEST(ArchiveHandles, LookupCountsReferencesAndRefusesUnknownHandles) {
    OpenArchive open;
    ASSERT_NE(open.handle, 0u);
    EXPECT_EQ(open.record->handle, open.handle);
    EXPECT_EQ(ArchiveReferenceCount(open.record), 1);

    // With false the lookup lends the pointer and leaves the count at 1. With true it adds a
    // reference that the caller has to return through ReleaseArchive, here 1 to 2 and back to 1.
    EXPECT_EQ(GetArchivePtr(open.handle, false), open.record);
    EXPECT_EQ(ArchiveReferenceCount(open.record), 1);
    EXPECT_EQ(GetArchivePtr(open.handle, true), open.record);
    EXPECT_EQ(ArchiveReferenceCount(open.record), 2);
    EXPECT_TRUE(ReleaseArchive(open.record));
    EXPECT_EQ(ArchiveReferenceCount(open.record), 1);

    // Adding 0x100 raises the sequence by one and leaves the slot alone, so the slot is in use but
    // the handle is not its own. Flipping the lowest bit names a neighbouring slot. Both must be
    // refused, which shows that the lookup compares more than the slot.
    for (uint64_t bad : {open.handle + 0x100, open.handle ^ 1}) {
        // Cleared on each round, so that the 6 read below comes from this lookup and not from the
        // round before.
        Zentrova::Error::SetLastError(0);
        EXPECT_EQ(GetArchivePtr(bad, true), nullptr) << bad;
        EXPECT_EQ(Zentrova::Error::GetLastError(), 6);
        EXPECT_EQ(SFileGetLastError(), 6u);
        ASSERT_NE(Zentrova::Error::GetLastErrorRecord(), nullptr);
        EXPECT_STREQ(Zentrova::Error::GetLastErrorRecord()->message, "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE");
        EXPECT_EQ(Zentrova::Error::GetLastErrorRecord()->category, Zentrova::Error::kCategoryArchive);
    }
    // Handle 0 is "no archive": no record and no error.
    Zentrova::Error::SetLastError(0);
    EXPECT_EQ(GetArchivePtr(0, true), nullptr);
    EXPECT_EQ(Zentrova::Error::GetLastError(), 0);
    EXPECT_FALSE(ReleaseArchive(nullptr));
}

TEST(ArchiveHandles, AReferenceOutlivesTheClosedHandle) {
    ArchiveRecord* record = Zentrova::Kevra::NewArchive();
    const uint64_t handle = Zentrova::Kevra::AddArchiveHandle(record);
    Zentrova::Kevra::AddArchiveUser(record, false);
    // The second reference, beside the owner's. The close below takes the count from 2 to 1 and
    // the open count to 0, and the record must survive that.
    ASSERT_EQ(GetArchivePtr(handle, true), record);
    EXPECT_TRUE(SFileCloseArchive(handle));
    EXPECT_EQ(record->openCount.load(), 0);
    EXPECT_EQ(ArchiveReferenceCount(record), 1);
    EXPECT_EQ(GetArchivePtr(handle, false), record);  // valid until the last reference goes
    EXPECT_TRUE(ReleaseArchive(record));               // the last one frees it (else the sanitizer sees a leak)
    // Asks by handle, since the record pointer must not be touched once the last reference is
    // gone.
    EXPECT_EQ(GetArchivePtr(handle, false), nullptr);
}

// A close callback may reach its own dying archive by handle; no other thread may.
std::atomic<int> gReentries{0};
std::atomic<bool> gOtherThreadGotIt{false};

// Runs inside the close. It takes a reference to the dying record on the closing thread, lets
// another thread try the same handle meanwhile, and joins it before returning, so the attempt
// falls wholly within the callback. The re-entry counts only if the lookup gave the same record
// and the release succeeded.
bool ReenterOnClose(ArchiveRecord* record) {
    ArchiveRecord* again = GetArchivePtr(record->handle, true);
    std::thread other([handle = record->handle] { gOtherThreadGotIt = GetArchivePtr(handle, true) != nullptr; });
    other.join();
    if (again == record && ReleaseArchive(again)) {
        ++gReentries;
    }
    return true;
}

TEST(ArchiveHandles, ACloseCallbackReentersItsDyingArchiveAlone) {
    ArchiveRecord* record = Zentrova::Kevra::NewArchive();
    const uint64_t handle = Zentrova::Kevra::AddArchiveHandle(record);
    Zentrova::Kevra::AddArchiveUser(record, false);
    record->closeCallback = &ReenterOnClose;
    gReentries = 0;
    EXPECT_TRUE(SFileCloseArchive(handle));
    // Exactly one re-entry also proves that the callback ran. Without this check, the false flag
    // on the next line could mean that the other thread had never tried.
    EXPECT_EQ(gReentries.load(), 1);
    EXPECT_FALSE(gOtherThreadGotIt.load());
    EXPECT_EQ(GetArchivePtr(handle, false), nullptr);
}

class ArchiveCloseTest : public ScratchFolder {};

TEST_F(ArchiveCloseTest, ASecondCloseWhileAFileHoldsTheArchiveIsStaleThenInvalid) {
    using namespace Zentrova::Kevra::Testing;
    const std::string path = Path("Held.kvr");
    WriteBytes(path, BuildArchive({{"kept.txt", "kept bytes"}}));
    uint64_t handle = 0;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &handle));
    SFileHandle* file = nullptr;
    // The open file holds a reference to the archive, which keeps the record alive past the first
    // close.
    ASSERT_TRUE(SFileOpenFile(handle, "kept.txt", 0, &file));

    EXPECT_TRUE(SFileCloseArchive(handle));
    // Distinct starting values in the two error places: the second close must change the thread's
    // error to 6 and leave 1234 in the process-wide word.
    SFileSetLastError(1234);
    Zentrova::Error::SetLastError(0);
    EXPECT_TRUE(SFileCloseArchive(handle));  // only the reference it took goes
    EXPECT_EQ(Zentrova::Error::GetLastError(), 6);
    EXPECT_EQ(LastErrorText(), "SFileCloseArchive - Stale Archive Handle - " + path);
    EXPECT_EQ(SFileGetLastError(), 1234u);  // the process-wide word is left alone

    char buffer[16] = {};
    uint32_t count = 0;
    ASSERT_TRUE(SFileReadFile(file, buffer, sizeof(buffer), &count));  // the file still reads
    EXPECT_EQ(std::string(buffer, count), "kept bytes");
    SFileCloseFile(file);  // the archive's last reference

    // With the file gone the record is gone too, so the same call that succeeded as stale above
    // now fails in the lookup and sets the process-wide word as well.
    EXPECT_FALSE(SFileCloseArchive(handle));
    EXPECT_EQ(SFileGetLastError(), 6u);
    EXPECT_EQ(LastErrorText(), "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE");
}

// The library's shutdown at exit closes what is still open after the main thread's thread-local
// objects are gone: the process still ends cleanly (the address sanitizer fails the exit otherwise).
TEST_F(ArchiveCloseTest, AnArchiveLeftOpenAtExitIsClosedByTheShutdown) {
    using namespace Zentrova::Kevra::Testing;
    const std::string path = Path("LeftOpen.kvr");
    WriteBytes(path, BuildArchive({{"kept.txt", "kept bytes"}}));
    // In this style the child starts the test program afresh and runs up to the death statement,
    // instead of going on from a fork of a process that may have had threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this set-up again and its exit skips the tear-down: its scratch folder is made
    // inside this one's, which the tear-down here removes.
    const char* before = std::getenv("TMPDIR");
    // Copied before setenv runs, because changing the variable may invalidate the pointer that
    // getenv returned.
    const std::string saved = before != nullptr ? before : "";
    setenv("TMPDIR", outer_.c_str(), 1);
    EXPECT_EXIT(
        {
            uint64_t handle = 0;
            if (!SFileOpenArchive(path.c_str(), 0, 0, &handle)) {
                // Ends the child without its exit handlers and with a code other than 0, so a
                // failed open cannot pass for a clean shutdown.
                std::_Exit(3);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // A variable that was unset is removed again rather than set to an empty string, since the two
    // differ for whoever reads it later.
    if (before != nullptr) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

TEST_F(ArchiveCloseTest, AHandleOfAReusedSlotIsRefused) {
    uint64_t old = 0;
    // The fixture's root_ is opened itself, so no archive has to be built first.
    ASSERT_TRUE(SFileOpenArchive(root_.c_str(), 0, 0, &old));
    ASSERT_TRUE(SFileCloseArchive(old));
    // Opens until one takes the old slot; the cursor visits every slot in 256 claims.
    std::vector<uint64_t> opened;
    uint64_t reused = 0;
    for (int i = 0; i < Zentrova::Kevra::kHandleSlots && reused == 0; ++i) {
        uint64_t handle = 0;
        ASSERT_TRUE(SFileOpenArchive(root_.c_str(), 0, 0, &handle));
        opened.push_back(handle);
        // The low byte is the slot. A match means the old slot is taken again, now under another
        // sequence, so the two handles differ above that byte.
        if ((handle & 0xFF) == (old & 0xFF)) {
            reused = handle;
        }
    }
    ASSERT_NE(reused, 0u);
    EXPECT_NE(reused, old);
    EXPECT_EQ(GetArchivePtr(old, true), nullptr);
    EXPECT_EQ(SFileGetLastError(), 6u);
    EXPECT_FALSE(SFileCloseArchive(old));
    uint32_t priority = 7;
    EXPECT_FALSE(SFileGetArchiveOpenParam(old, &priority));
    EXPECT_TRUE(SFileGetArchiveOpenParam(reused, &priority));  // untouched by the stale calls
    for (uint64_t handle : opened) {
        EXPECT_TRUE(SFileCloseArchive(handle));
    }
}

TEST_F(ArchiveCloseTest, The257thOpenRunsOutOfHandles) {
    // The test needs a table with no open handles: one left over from elsewhere would make an open
    // inside the loop fail before the 256 are reached.
    ASSERT_EQ(OpenArchiveCount(), 0u);
    std::vector<uint64_t> opened;
    for (int i = 0; i < Zentrova::Kevra::kHandleSlots; ++i) {
        uint64_t handle = 0;
        ASSERT_TRUE(SFileOpenArchive(root_.c_str(), 0, 0, &handle)) << i;
        opened.push_back(handle);
    }
    SFileSetLastError(0);
    Zentrova::Error::SetLastError(0);
    // Starts as 1 so that the 0 checked below must have been written by the failing open.
    uint64_t extra = 1;
    EXPECT_FALSE(SFileOpenArchive(root_.c_str(), 0, 0, &extra));
    EXPECT_EQ(extra, 0u);
    EXPECT_EQ(Zentrova::Error::GetLastError(), 2201);
    EXPECT_EQ(LastErrorText(), "SFileOpenArchive - Out of Archive Handles - " + root_);
    EXPECT_EQ(SFileGetLastError(), 0u);  // the thread's record only
    for (uint64_t handle : opened) {
        EXPECT_TRUE(SFileCloseArchive(handle));
    }
    EXPECT_EQ(OpenArchiveCount(), 0u);
}

TEST_F(ArchiveCloseTest, PriorityAndAgeOrderHandles) {
    using namespace Zentrova::Kevra::Testing;
    const std::string path = Path("Twice.kvr");
    WriteBytes(path, BuildArchive({{"a.txt", "a"}}));
    uint64_t first = 0;
    uint64_t second = 0;
    uint64_t high = 0;
    uint64_t later = 0;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &first));
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &second));
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 1000, 0, &high));
    // Opened after the high one but with priority 0. It has the greater age and must still compare
    // lower, because the priority sits in the top bits.
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &later));
    EXPECT_NE(first, second);
    EXPECT_LT(first, second);  // the later open compares greater
    EXPECT_EQ(high >> 48, 1000u);
    uint32_t priority = 0;
    ASSERT_TRUE(SFileGetArchiveOpenParam(high, &priority));
    EXPECT_EQ(priority, 1000u);
    for (uint64_t low : {first, second, later}) {
        EXPECT_GT(high, low);
    }
    uint64_t refused = 5;
    // 0x10000 is one past the largest 16-bit priority. The open fails, clears the handle that held
    // 5, and reports 87.
    EXPECT_FALSE(SFileOpenArchive(path.c_str(), 0x10000, 0, &refused));
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(SFileGetLastError(), 87u);
    for (uint64_t handle : {first, second, high, later}) {
        EXPECT_TRUE(SFileCloseArchive(handle));
    }
}

// Reads the file as lines without their newlines. A file that cannot be opened gives an empty
// list, which the caller's check on the size then catches.
std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Closes from depth calls down, so that the release has that many callers more.
__attribute__((noinline)) bool CloseDeep(uint64_t handle, int depth) {
    if (depth == 0) {
        return SFileCloseArchive(handle);
    }
    // The result waits in a local while the statement below runs, so the call is not the last act
    // of the function and cannot be turned into a jump that reuses the frame. A depth of 30 thus
    // leaves 31 frames of this function on the stack.
    const bool closed = CloseDeep(handle, depth - 1);
    asm volatile("" ::: "memory");  // keeps the frame
    return closed;
}

TEST_F(ArchiveCloseTest, TheArchiveLogNamesTheLastReleasesCallers) {
    const std::string log = Path("Archive.log");
    ASSERT_TRUE(SFileSetArchiveLogFile(log.c_str()));
    uint64_t handle = 0;
    ASSERT_TRUE(SFileOpenArchive(root_.c_str(), 0, 0, &handle));
    const std::string name = "Logged";
    // Written straight into the live record, so that the first block of the log has a known name.
    // The uncounted lookup is enough, as the handle is still open. The second archive keeps the
    // name it was opened with.
    Zentrova::String::Copy(GetArchivePtr(handle, false)->name, name.c_str(), Zentrova::Kevra::kArchiveNameSize);
    ASSERT_TRUE(SFileCloseArchive(handle));
    ASSERT_TRUE(SFileOpenArchive(root_.c_str(), 0, 0, &handle));
    ASSERT_TRUE(CloseDeep(handle, 30));
    // Stops the logging before the file is read back, so that later closes do not add to it.
    ASSERT_TRUE(SFileSetArchiveLogFile(nullptr));

    const std::vector<std::string> lines = Lines(log);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Deleting archive 'Logged'");
    // The first caller is the one of the release, not the release itself.
    EXPECT_NE(lines[1].find("CloseArchiveHandle"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].find("ReleaseArchive"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].rfind("0x", 0), 0u);
    size_t end = 1;
    while (end < lines.size() && lines[end] != "--------------------------") {
        ++end;
    }
    ASSERT_LT(end, lines.size());
    EXPECT_LE(end - 1, 16u);
    // The deep close has more than 16 callers: exactly 16 are written.
    ASSERT_EQ(lines.size(), end + 1 + 1 + 16 + 1);
    EXPECT_EQ(lines[end + 1], "Deleting archive ''");
    EXPECT_EQ(lines.back(), "--------------------------");
    // Functions with no exported name (this file's own, in an unnamed namespace) are named from the
    // images' symbol tables, with the image's file.
    size_t deep = 0;
    // Goes over the callers of the second block, from after its heading to before the last
    // separator.
    for (size_t i = end + 2; i + 1 < lines.size(); ++i) {
        if (lines[i].find(" Zentrova::Kevra::(anonymous namespace)::CloseDeep(unsigned long, int)+0x") !=
                std::string::npos ||
            lines[i].find(" (anonymous namespace)::CloseDeep(unsigned long, int)+0x") != std::string::npos) {
            ++deep;
        }
        EXPECT_NE(lines[i].find("zentrova_kevra_test)"), std::string::npos) << lines[i];
    }
    // Some of the 16 places go to the library's own functions between the close and the release,
    // so the test asks for ten and not for all.
    EXPECT_GE(deep, 10u) << ::testing::PrintToString(lines);

    std::string tooLong(260, 'x');
    EXPECT_FALSE(SFileSetArchiveLogFile(tooLong.c_str()));
    EXPECT_EQ(SFileGetLastError(), 161u);
    EXPECT_EQ(LastErrorText(), "SFileSetArchiveLogFile - SFILE_ERROR_BAD_PATHNAME");
}

TEST(ArchiveModule, RegisteredWithTheModulesItUses) {
    Zentrova::Using::Registry& registry = Zentrova::Using::GlobalRegistry();
    const int id = registry.FindId("Zentrova::Kevra");
    ASSERT_GE(id, 0);
    const Zentrova::Using::ModuleRecord* module = registry.Record(static_cast<uint16_t>(id));
    EXPECT_GE(module->users, 1);
    EXPECT_EQ(module->shutdown, &Zentrova::Kevra::ShutdownArchiveLibrary);
    // A set, so that the order in which the edges are linked does not matter.
    std::set<std::string> uses;
    for (const Zentrova::Using::Edge* edge = module->uses; edge != nullptr; edge = edge->next) {
        uses.insert(registry.Record(edge->used)->name);
    }
    EXPECT_EQ(uses, (std::set<std::string>{"Zentrova::Memory", "Zentrova::File", "Zentrova::ThreadLocalStorage",
                                           "System_Kevra::IOStackManager"}));
    // Checked besides the names because the set would hide a module that was linked twice.
    EXPECT_EQ(module->usesCount, 4);
}

TEST(ArchiveModule, ShutdownClosesEveryHandleAndLeavesHeldRecords) {
    ArchiveRecord* held = Zentrova::Kevra::NewArchive();
    const uint64_t heldHandle = Zentrova::Kevra::AddArchiveHandle(held);
    Zentrova::Kevra::AddArchiveUser(held, false);
    // Held now has two references, the owner's and this one. The shutdown may drop the owner's but
    // has to leave the record to whoever still holds it.
    ASSERT_EQ(GetArchivePtr(heldHandle, true), held);
    ArchiveRecord* other = Zentrova::Kevra::NewArchive();
    const uint64_t otherHandle = Zentrova::Kevra::AddArchiveHandle(other);
    ASSERT_NE(otherHandle, 0u);

    Zentrova::Kevra::ShutdownArchiveTable();  // the other record goes (the sanitizer sees a leak otherwise)
    EXPECT_EQ(GetArchivePtr(otherHandle, false), nullptr);
    EXPECT_EQ(ArchiveReferenceCount(held), 1);  // only the reference taken above
    // The record still answers to its handle because of the reference above, so this close
    // succeeds, reports 6, and takes nothing from the count. The release that follows is what
    // frees the record.
    EXPECT_TRUE(SFileCloseArchive(heldHandle));  // closed already: stale
    EXPECT_EQ(Zentrova::Error::GetLastError(), 6);
    EXPECT_TRUE(ReleaseArchive(held));
    EXPECT_EQ(GetArchivePtr(heldHandle, false), nullptr);

    // A late caller still finds a working table.
    OpenArchive late;
    EXPECT_EQ(GetArchivePtr(late.handle, false), late.record);
}

TEST(ArchiveRef, HoldsAReferenceAndTheLockUntilItGoes) {
    OpenArchive open;
    {
        ArchiveRef ref(open.handle);
        EXPECT_EQ(ref.Get(), open.record);
        EXPECT_TRUE(ref.Owned());
        // The owner's reference and the one the ArchiveRef took. The checks after the block show
        // that its destructor returns both the reference and the lock.
        EXPECT_EQ(ArchiveReferenceCount(open.record), 2);
        EXPECT_TRUE(LockedElsewhere(open.record));
        // The lock can be given up and taken again during the object's life; Owned follows it, and
        // the second thread sees the mutex free in between.
        ref.Release();
        EXPECT_FALSE(ref.Owned());
        EXPECT_FALSE(LockedElsewhere(open.record));
        ref.Acquire();
        EXPECT_TRUE(LockedElsewhere(open.record));
    }
    EXPECT_EQ(ArchiveReferenceCount(open.record), 1);
    EXPECT_FALSE(LockedElsewhere(open.record));
    {
        ArchiveRef unlocked(open.handle, ArchiveRef::kNoLock);
        EXPECT_EQ(unlocked.Get(), open.record);
        EXPECT_FALSE(unlocked.Owned());
        EXPECT_FALSE(LockedElsewhere(open.record));
    }
    EXPECT_EQ(ArchiveReferenceCount(open.record), 1);
}

TEST(ArchiveRef, ResetMovesTheLockOnlyWhenItWasHeld) {
    OpenArchive first;
    OpenArchive second;
    // Declared after both archives, so it is destroyed before them and has returned its lock and
    // reference by the time their handles are closed.
    ArchiveRef locked(first.handle);
    locked.Reset(second.handle);
    EXPECT_EQ(locked.Get(), second.record);
    EXPECT_TRUE(locked.Owned());
    EXPECT_FALSE(LockedElsewhere(first.record));
    EXPECT_TRUE(LockedElsewhere(second.record));
    EXPECT_EQ(ArchiveReferenceCount(first.record), 1);
    EXPECT_EQ(ArchiveReferenceCount(second.record), 2);

    locked.Reset(0x12345600);  // names no archive
    EXPECT_EQ(locked.Get(), nullptr);
    // Owned stays true although there is no record to lock. It must not be read as proof that a
    // mutex is held unless Get gives a record.
    EXPECT_TRUE(locked.Owned());
    EXPECT_FALSE(LockedElsewhere(second.record));
    EXPECT_EQ(ArchiveReferenceCount(second.record), 1);

    ArchiveRef unlocked;
    unlocked.Reset(first.handle);
    EXPECT_EQ(unlocked.Get(), first.record);
    EXPECT_FALSE(unlocked.Owned());
    EXPECT_FALSE(LockedElsewhere(first.record));
    EXPECT_EQ(ArchiveReferenceCount(first.record), 2);
}

std::atomic<int> gCloses{0};

// Stands in for the close operation of a layer. It counts a request only if it is a close and
// carries a file, and reports success either way.
bool CountClose(System_Kevra::IOLayer*, System_Kevra::IORequest* request) {
    if (request->opcode == System_Kevra::kIOClose && request->file != nullptr) {
        ++gCloses;
    }
    return true;
}

TEST(FileRecord, LastReleaseClosesThroughTheStack) {
    // Works on a copy, so the pushed layer does not end up in the shared default.
    System_Kevra::IOLayer head = System_Kevra::DefaultIOLayer;
    System_Kevra::IOLayer table;
    // Every operation is left null except the close set below.
    std::memset(&table, 0, sizeof(table));
    table.operations[System_Kevra::kIOClose] = CountClose;
    ASSERT_TRUE(System_Kevra::PushIOLayer(&head, &table));

    Zentrova::Kevra::FileRecord* file = Zentrova::Kevra::AllocFileHandle("name", nullptr, nullptr, 0);
    ASSERT_NE(file, nullptr);
    // The record points at a local, so its last release, which closes through this stack, has to
    // come before the chain is freed and the function returns.
    file->stack = &head;
    EXPECT_EQ(file->viewOffset, 0u);
    EXPECT_EQ(file->patchChainComplete, 1);
    // Returns the new count. A fresh record starts at 0, so the first call gives 1, and of the two
    // releases below just the second closes.
    EXPECT_EQ(Zentrova::Kevra::AddFileReference(file), 1);
    EXPECT_EQ(Zentrova::Kevra::AddFileReference(file), 2);
    gCloses = 0;
    EXPECT_EQ(Zentrova::Kevra::ReleaseFileRecord(file), 1);
    EXPECT_EQ(gCloses, 0);
    EXPECT_EQ(Zentrova::Kevra::ReleaseFileRecord(file), 0);
    EXPECT_EQ(gCloses, 1);
    EXPECT_EQ(Zentrova::Kevra::ReleaseFileRecord(nullptr), 0);
    System_Kevra::FreeIOLayerChain(&head);
}

TEST(FileRecord, RoomFollowsTheEntry) {
    ArchiveRecord* archive = Zentrova::Kevra::NewArchive();
    archive->sectorSize = 4096;
    archive->header.archiveSize = 1 << 20;
    // For the entries that get a table the words are the sectors plus two: 4096 bytes are one
    // sector and give 3, 4097 are two and give 4, and 3 * 4096 give 5. A single unit counts as one
    // sector whatever its size.
    const struct {
        uint32_t flags;
        uint64_t size;
        uint32_t openFlags;
        uint32_t words;
        // Used by the rows that give no fifth value. The row with 15 stored bytes has no space for
        // its five words, which take 20. The last row has 16 MiB stored, enough for a table of
        // about 4 MiB, but the archive is just 1 MiB.
        uint64_t stored = 1000;
    } cases[] = {
        {Zentrova::Kevra::kBlockExists, 100000, 0, 0},                                         // stored
        {Zentrova::Kevra::kBlockCompressed | Zentrova::Kevra::kBlockSingleUnit, 100000, 0, 3},  // one unit
        {Zentrova::Kevra::kBlockCompressed, 4096, 0, 3},
        {Zentrova::Kevra::kBlockCompressed, 4097, 0, 4},
        {Zentrova::Kevra::kBlockCompressed, 4097, 0x20000, 0},
        {Zentrova::Kevra::kBlockImploded, 3 * 4096, 0, 5},
        // A table that cannot stand in the stored data, or in the archive, gets no room.
        {Zentrova::Kevra::kBlockCompressed, 3 * 4096, 0, 0, 15},
        {Zentrova::Kevra::kBlockCompressed, uint64_t(4096) << 20, 0, 0, uint64_t(1) << 24},
    };
    for (const auto& c : cases) {
        Zentrova::Kevra::FileEntry entry{};
        entry.flags = c.flags;
        entry.fileSize = c.size;
        entry.storedSize = c.stored;
        Zentrova::Kevra::FileRecord* record = Zentrova::Kevra::AllocFileHandle("n", archive, &entry, c.openFlags);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->sectorTableWords, c.words) << std::hex << c.flags << " " << c.size;
        EXPECT_EQ(record->sectorTable != nullptr, c.words != 0);
        EXPECT_NE(record->handlerRoom, nullptr);
        EXPECT_NE(record->errorHandlerRoom, nullptr);
        Zentrova::Kevra::FreeFileRecord(record);
    }
    Zentrova::Kevra::DeleteArchive(archive);
}

TEST(FileRecord, BaseFileArchiveNeedsEveryLink) {
    ArchiveRecord* archive = Zentrova::Kevra::NewArchive();
    Zentrova::Kevra::FileRecord base{};
    base.archive = archive;
    // The test's own reference. The handler adds one and drops it again, so the count returns to 1
    // and does not reach 0, which matters because base lives on the stack.
    base.refs = 1;
    Zentrova::Kevra::FileRecord object{};
    object.entry.flags = Zentrova::Kevra::kBlockSingleUnit;
    Zentrova::Kevra::FileHandle handle{&object};
    {
        System_Kevra::KevraReadHandler handler(&object, &base);
        object.handler = &handler;
        EXPECT_EQ(Zentrova::Kevra::GetBaseFileArchive(&handle), archive);
        EXPECT_TRUE(Zentrova::Kevra::IsSingleUnitFile(&handle));
        // The links are broken one at a time, first the base's archive, then the handler's file,
        // then the handler itself. Each must give null and not a crash.
        base.archive = nullptr;
        EXPECT_EQ(Zentrova::Kevra::GetBaseFileArchive(&handle), nullptr);
        base.archive = archive;
        handler.SetStackFile(nullptr);  // drops its reference
        EXPECT_EQ(base.refs.load(), 1);
        EXPECT_EQ(Zentrova::Kevra::GetBaseFileArchive(&handle), nullptr);
        // The handler dies with this block, so the pointer to it is cleared first; the check after
        // the block reads it.
        object.handler = nullptr;
    }
    EXPECT_EQ(Zentrova::Kevra::GetBaseFileArchive(&handle), nullptr);
    object.entry.flags = 0;
    EXPECT_FALSE(Zentrova::Kevra::IsSingleUnitFile(&handle));
    Zentrova::Kevra::FileHandle empty{nullptr};
    EXPECT_EQ(Zentrova::Kevra::GetBaseFileArchive(&empty), nullptr);
    EXPECT_FALSE(Zentrova::Kevra::IsSingleUnitFile(&empty));
    EXPECT_EQ(Zentrova::Kevra::GetBaseFileArchive(nullptr), nullptr);
    Zentrova::Kevra::DeleteArchive(archive);
}

}  // namespace

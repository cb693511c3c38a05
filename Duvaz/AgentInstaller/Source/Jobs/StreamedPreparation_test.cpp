// The preparation of a streamed archive: storage sizes and list names, the preallocation (only where
// the install may write; a full disk as root), the manifest entry handed over, and the opening that
// waits for tables still on their way but not for a damaged file.
#include "Duvaz/AgentInstaller/Source/Jobs/StreamedPreparation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTargetTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerFileTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Targets/StreamingKVRTarget.h"
#include "Duvaz/AgentInstaller/Source/Jobs/StreamedPreparationTestSupport.h"
#include "System/Error/Error.h"
#include "System/Kevra/Library.h"
#include "System/Kevra/SFile.h"

namespace {

namespace fs = std::filesystem;
namespace Testing = Zentrova::Streaming::Testing;

TEST(StreamedStorage, SizesAndListNames) {
    // The last two rows sit on the edge of a bitfield byte: 8 chunks fit in 1 byte, while one more
    // data byte makes 9 chunks and (9 + 7) / 8 = 2. The 100000 row needs 7 chunks, hence 1 byte
    // and 100025 in all.
    const struct {
        int64_t data;
        int64_t file;
    } sizes[] = {{0, 0}, {-5, 0}, {1, 1 + 1 + 24}, {16384, 16409}, {16385, 16410}, {100000, 100025},
                 {16384 * 8, 16384 * 8 + 1 + 24}, {16384 * 8 + 1, 16384 * 8 + 1 + 2 + 24}};
    for (const auto& c : sizes) {
        EXPECT_EQ(StreamedStorageFileSize(c.data), c.file) << c.data;
    }
    const struct {
        const char* path;
        const char* list;
    } names[] = {{"Data\\common.KVR", "common-md5.lst"},
                 {"C:\\Game\\Data\\common.KVR", "common-md5.lst"},
                 {"/game/Data/locale-enUS.kvr", "locale-enUS-md5.lst"},
                 {"Data/plain", "plain-md5.lst"},
                 {"a.b.kvr", "a.b-md5.lst"},
                 {"dir.d/noext", "noext-md5.lst"}};
    for (const auto& c : names) {
        EXPECT_EQ(InterleavedMD5ListName(c.path), c.list) << c.path;
    }
    // Without a dot the name is cut to 1023, grows by the suffix to 1031 and is cut once more.
    EXPECT_EQ(InterleavedMD5ListName(std::string(2000, 'x')).size(), 1023u);
}

class StreamedPreparationTest : public InstallerTesting::StreamedArchiveTest {};

TEST_F(StreamedPreparationTest, PreallocationMakesTheWholeStorageFileOfZeros) {
    // The size attribute plays no part here, since each call below passes its own data size.
    auto operation = Make({"type", "streamkvr", "container", "Data\\a.kvr", "size", "1"});
    for (const int64_t size : {16384LL, 16385LL, 100000LL}) {
        SCOPED_TRACE(size);
        // Removed before each size, so the bytes read back come from this round and not from a
        // longer file of an earlier one.
        fs::remove(Path("game/Data/a.kvr"));
        const InstallerStatus made = operation->PreAllocateStreamedKVR(Installer("game/Data/a.kvr"), size);
        ASSERT_EQ(made.code, kInstallerSuccess) << made.message;
        const std::string bytes = Testing::ReadWhole(Path("game/Data/a.kvr"));
        EXPECT_EQ(static_cast<int64_t>(bytes.size()), StreamedStorageFileSize(size));
        EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos);
    }
    EXPECT_EQ(InstallerTesting::g_adminPreallocations.load(), 3) << "the administrator is asked first";
    fs::remove(Path("game/Data/a.kvr"));
    // A size of 0 returns before the path check and before any file is made.
    EXPECT_EQ(operation->PreAllocateStreamedKVR(Installer("game/Data/a.kvr"), 0).code, kInstallerSuccess);
    EXPECT_FALSE(fs::exists(Path("game/Data/a.kvr"))) << "nothing for an empty archive";
}

TEST_F(StreamedPreparationTest, NothingIsPreallocatedWhereTheInstallMayNotWrite) {
    auto operation = Make({"type", "streamkvr", "container", "x.kvr", "size", "1"});
    // Both spellings lead to the same place beside the install folder; the second only looks as if
    // it began inside it.
    for (const std::string& path : {Installer("outside/x.kvr"), Installer("game/../outside/x.kvr")}) {
        SCOPED_TRACE(path);
        const InstallerStatus refused = operation->PreAllocateStreamedKVR(path, 16384);
        EXPECT_EQ(refused.code, kInstallerError);
        EXPECT_EQ(refused.errorId, 111);
        EXPECT_NE(refused.message.find("Refused path"), std::string::npos) << refused.message;
    }
    // A count of 0 shows that the path check comes before the administrator is asked, not merely
    // before the local fill.
    EXPECT_EQ(InstallerTesting::g_adminPreallocations.load(), 0) << "not even the administrator is asked";
    EXPECT_FALSE(fs::exists(Path("outside/x.kvr")));
}

TEST_F(StreamedPreparationTest, AWebInstallShowsTheZeroFillsProgress) {
    // With the whole range pushed, the fraction set by the callback reads back unscaled.
    InstallerProgress::PushRange(0.0f, 1.0f);
    // Half of the total is written, but this context does not report, so the fraction has to stay
    // at 0 instead of moving to 0.5.
    PreallocationContext quiet{1000, false};
    EXPECT_TRUE(PreallocationProgress(500, &quiet));
    EXPECT_FLOAT_EQ(InstallerProgress::GetFraction(), 0.0f);
    PreallocationContext shown{1000, true};
    EXPECT_TRUE(PreallocationProgress(250, &shown));
    EXPECT_FLOAT_EQ(InstallerProgress::GetFraction(), 0.25f);
    EXPECT_TRUE(PreallocationProgress(1000, &shown));
    EXPECT_FLOAT_EQ(InstallerProgress::GetFraction(), 1.0f);
}

TEST_F(StreamedPreparationTest, AFullDiskIsReportedAsSuch) {
    if (!InstallerFileTesting::IsRoot()) {
        GTEST_SKIP() << "loop mounts need root";
    }
    // The volume holds 8 MiB and the call below asks for 64 MiB, so the fill must run out of space
    // however much the file system takes for itself.
    InstallerFileTesting::LoopMount volume(Path("small.img"), Path("game/small"), 8 << 20, {"mkfs.ext4", "-q", "-F"});
    ASSERT_TRUE(volume.Mounted());
    StreamedPreparationSeams::SetAdminPreallocate(nullptr);  // the real command fails on the full volume too
    auto operation = Make({"type", "streamkvr", "container", "small\\a.kvr", "size", "1"});
    const InstallerStatus full = operation->PreAllocateStreamedKVR(Installer("game/small/a.kvr"), 64 << 20);
    EXPECT_EQ(full.code, kInstallerError);
    // 105 and not the general 108 shows that LastFailureWasDiskFull recognised the cause.
    EXPECT_EQ(full.errorId, 105);
    EXPECT_EQ(full.message, FormatLocalizedString("{DiskIsTooFullFor%s}", Path("game/small/a.kvr").c_str()));
}

TEST_F(StreamedPreparationTest, TheEntryIsHandedOverOnce) {
    // Added as not yet owned by the installer, which is the state MarkManifestEntrySkipped has to
    // change.
    AddEntry("Data/free.kvr", 100, 1, false);
    MarkManifestEntrySkipped(Installer("game/Data/free.kvr"));
    ASSERT_NE(Owned("Data/free.kvr"), nullptr);
    // The second call finds the entry already handed over and returns early, so the entry must
    // still be found afterwards.
    MarkManifestEntrySkipped(Installer("game/Data/free.kvr"));
    EXPECT_NE(Owned("Data/free.kvr"), nullptr);
    // A name the manifest does not list has no key; marking it must not create an entry.
    MarkManifestEntrySkipped(Installer("game/Data/unknown.kvr"));
    EXPECT_EQ(Owned("Data/unknown.kvr"), nullptr);
}

// ---- the opening ----

std::atomic<int> g_attempts{0};
// How many openings still fail before one succeeds. It goes on falling below zero with later
// calls, which also succeed.
std::atomic<int> g_failuresLeft{0};
// Holds the codes in the order they were shown; a 0 stands for the impediment being cleared.
std::vector<int32_t> g_impediments;
int g_pauses = 0;
// The number of the pause at which a back-out is requested. 0 means never, because the pauses are
// counted from 1.
int g_backOutAtPause = 0;

bool TablesArriveLate(const char*, uint32_t, uint32_t flags, uint64_t* handle) {
    ++g_attempts;
    EXPECT_EQ(flags & Zentrova::Kevra::kOpenMayBeRemote, Zentrova::Kevra::kOpenMayBeRemote);
    // fetch_sub returns the value before the subtraction: with 1 left the first call sees 1 and
    // fails, the next sees 0 and succeeds.
    if (g_failuresLeft.fetch_sub(1) > 0) {
        // The recorded code is what RetrieveNewBlockHashTable looks for. Without it the failure
        // would become 108 and the waiting would end at the first try.
        Zentrova::Error::SetError(Zentrova::Kevra::kErrorNotLocal, "OpenArchive - not local",
                                  Zentrova::Error::kCategoryArchive);
        return false;
    }
    *handle = 0x1234;
    return true;
}

// Counts the tries but leaves the outcome and the error record to the real library, so the code
// under test has to tell the failure apart by itself.
bool RealOpenCounted(const char* path, uint32_t priority, uint32_t flags, uint64_t* handle) {
    ++g_attempts;
    return SFileOpenArchive(path, priority, flags, handle);
}

// Returns at once, so the tests do not spend the real 100 ms. A back-out requested here takes
// effect at the top of the opening loop.
void CountPause(uint32_t milliseconds) {
    EXPECT_EQ(milliseconds, 100u);
    ++g_pauses;
    if (g_pauses == g_backOutAtPause) {
        InstallerEngine::RequestBackout();
    }
}

class ArchiveOpeningTest : public InstallerTesting::StreamedArchiveTest {
protected:
    void SetUp() override {
        // The base goes first: it resets the back-out and the progress, and its TearDown later
        // removes the two hooks set below.
        StreamedArchiveTest::SetUp();
        g_attempts = 0;
        g_failuresLeft = 0;
        g_impediments.clear();
        g_pauses = 0;
        g_backOutAtPause = 0;
        // Static because only its address is registered, so the object has to outlive the single
        // test.
        static const InstallerProgressStatus::ImpedimentCallback record = [](int32_t code) {
            g_impediments.push_back(code);
        };
        InstallerProgressStatus::SetImpedimentCallback(&record);
        StreamedPreparationSeams::SetPause(&CountPause);
    }
};

TEST_F(ArchiveOpeningTest, TablesThatArriveAfterTwentyFiveTriesAreWaitedFor) {
    StreamedPreparationSeams::SetOpenArchive(&TablesArriveLate);
    // 25 failures make two full rounds of 10 and 5 more tries, and the 26th opens. Only full
    // rounds pause, hence 2 pauses.
    g_failuresLeft = 25;
    auto operation = Make({"type", "streamkvr", "container", "Data\\a.kvr", "size", "1"});
    uint64_t archive = 0;
    const InstallerStatus opened = operation->OpenArchiveThroughPrimer(Installer("game/Data/a.kvr"), &archive);
    EXPECT_EQ(opened.code, kInstallerSuccess) << opened.message;
    EXPECT_EQ(archive, 0x1234u);
    EXPECT_EQ(g_attempts.load(), 26);
    EXPECT_EQ(g_pauses, 2);
    // Each full round reports 803 again, and the success clears it once.
    EXPECT_EQ(g_impediments, (std::vector<int32_t>{803, 803, 0})) << "shown twice, then cleared";
}

TEST_F(ArchiveOpeningTest, ADamagedFileFailsAtOnce) {
    Testing::WriteWhole(Path("game/Data/a.kvr"), Testing::PatternBytes(50000, 9));
    StreamedPreparationSeams::SetOpenArchive(&RealOpenCounted);
    auto operation = Make({"type", "streamkvr", "container", "Data\\a.kvr", "size", "1"});
    // Starts with a value other than 0, so the check below proves that a failed opening resets the
    // handle.
    uint64_t archive = 7;
    const InstallerStatus damaged = operation->OpenArchiveThroughPrimer(Installer("game/Data/a.kvr"), &archive);
    EXPECT_EQ(damaged.code, kInstallerError);
    EXPECT_EQ(damaged.errorId, 108);
    EXPECT_EQ(damaged.message, FormatLocalizedString("{CouldntOpenFile%s} (OpenRepackTarget::RetrieveNewBlockHashTable)",
                                                     Path("game/Data/a.kvr").c_str()));
    EXPECT_EQ(archive, 0u);
    // One try, no pause and no impediment: error 108 leaves the loop at once.
    EXPECT_EQ(g_attempts.load(), 1);
    EXPECT_EQ(g_pauses, 0);
    EXPECT_TRUE(g_impediments.empty());
}

TEST_F(ArchiveOpeningTest, TablesNotLocalAreError109) {
    StreamedPreparationSeams::SetOpenArchive(&TablesArriveLate);
    // The first call uses up the only failure and gives 109; the second opens, which shows that a
    // single attempt does no waiting of its own.
    g_failuresLeft = 1;
    uint64_t archive = 0;
    const InstallerStatus waiting = RetrieveNewBlockHashTable(Installer("game/Data/a.kvr"), &archive);
    EXPECT_EQ(waiting.code, kInstallerError);
    EXPECT_EQ(waiting.errorId, 109);
    EXPECT_EQ(RetrieveNewBlockHashTable(Installer("game/Data/a.kvr"), &archive).code, kInstallerSuccess);
}

TEST_F(ArchiveOpeningTest, ABackOutWhileWaitingCancels) {
    StreamedPreparationSeams::SetOpenArchive(&TablesArriveLate);
    // Far more failures than the test can reach, so only the back-out can end the loop.
    g_failuresLeft = 1000000;
    g_backOutAtPause = 2;
    auto operation = Make({"type", "streamkvr", "container", "Data\\a.kvr", "size", "1"});
    uint64_t archive = 0;
    const InstallerStatus stopped = operation->OpenArchiveThroughPrimer(Installer("game/Data/a.kvr"), &archive);
    EXPECT_EQ(stopped.code, kInstallerCancel);
    EXPECT_EQ(stopped.message, "");
    EXPECT_EQ(archive, 0u);
    // The request comes in the second pause, after two rounds of 10, and is seen before a 21st
    // try.
    EXPECT_EQ(g_attempts.load(), 20);
    EXPECT_EQ(g_impediments, (std::vector<int32_t>{803, 803})) << "the impediment stays shown";
}

TEST_F(StreamedPreparationTest, AFileOfTheFullSizeIsUsedAsItIsAShorterOneIsMadeAnew) {
    const std::string archivePath = Path("game/Data/a.kvr");
    fs::create_directories(Path("game/Data"));
    InstallerTesting::WriteArchive(archivePath, {{"one.txt", "first file"}, {"two.txt", "second"}}, 0);
    const std::string written = Testing::ReadWhole(archivePath);
    // This is the length of the whole archive on disk, without bitfield or trailer. The entry gets
    // the same size, so the file counts as complete and is not preallocated.
    const auto dataSize = static_cast<int64_t>(written.size());
    AddEntry("Data/a.kvr", dataSize, 3, true);
    auto operation = Make({"type", "streamkvr", "container", "Data\\a.kvr", "size", "1"});
    // PrepareStreamedArchive records the manifest entry in the current target and skips that step
    // when there is none.
    InstallerState::Instance().SetCurrentRepackTarget(std::make_shared<StreamingKVRTarget>(
        Installer("game/Data/a.kvr"), ConflictResolution::Replace(), InstallerTesting::NormalUninstall()));

    // A variable of its own, because the call takes the path by reference and may replace it.
    std::string path = Installer("game/Data/a.kvr");
    uint64_t archive = 0;
    const InstallerStatus prepared = operation->PrepareStreamedArchive(path, &archive);
    EXPECT_EQ(prepared.code, kInstallerSuccess) << prepared.message;
    EXPECT_EQ(path, Installer("game/Data/a.kvr")) << "a plain install of a local file keeps its path";
    EXPECT_NE(archive, 0u);
    EXPECT_EQ(Testing::ReadWhole(archivePath), written) << "not preallocated again";
    EXPECT_EQ(InstallerTesting::g_adminPreallocations.load(), 0);
    // The caller owns the handle, and it has to be closed before the next call makes the same file
    // anew.
    if (archive != 0) {
        SFileCloseArchive(archive);
    }

    // A larger entry: the file is made anew at the full size, and its zeros are no archive.
    Zentrova::Streaming::GetManifestInfo()->FindFile("Data/a.kvr")->size = dataSize + 5000;
    // The entry is now 5000 bytes larger than the file, so the size comparison fails and the
    // preallocation runs this time.
    const InstallerStatus zeros = operation->PrepareStreamedArchive(path, &archive);
    EXPECT_EQ(fs::file_size(archivePath), static_cast<uintmax_t>(StreamedStorageFileSize(dataSize + 5000)));
    EXPECT_EQ(zeros.code, kInstallerError);
    // The failure must be 108: with 109 the opening would go on waiting for tables that never
    // come.
    EXPECT_EQ(zeros.errorId, 108) << "a file that holds no archive is not waited for";
    EXPECT_EQ(archive, 0u);
}

}  // namespace

// Read jobs through a fault seam in the read, an injectable clock and a scripted volume finder: the
// retries and their ends (error, abandoned chain, volume wait, the 60 s window), empty files, and
// a migration read doing the same as a read; as root, a disc image mounted while a read waits.
#include "Duvaz/AgentInstaller/Source/Jobs/ReadJobs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerFileTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Jobs/JobTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"
#include "System/Error/Error.h"
#include "System/Streaming/FileLayer.h"
#include "System/Streaming/StreamingTestSupport.h"
#include "System/Thread/Thread.h"

namespace {

namespace Testing = Zentrova::Streaming::Testing;
using InstallerTesting::KeepJob;
using InstallerTesting::Compressible;
using Zentrova::Jobs::RefPtr;

// The code the seam leaves as the last error. ReadError formats it in, but the log lines and the
// install log warning below spell out 1234, so a change here must be made there too.
constexpr int kReadError = 1234;

// A product that streams its data, whatever the process-wide switch says.
class StreamingProduct : public BaseProductSpecific {
public:
    bool UsesStreaming() override { return true; }
};


// Atomic because a migration read runs on the write pool while the test body reads the counts.
std::atomic<int> g_reads{0};
std::atomic<int> g_failFirst{0};
bool FaultyRead(SFileHandle* file, void* buffer, uint32_t size) {
    // The old count is compared, so with g_failFirst at 3 the calls that see 0, 1 and 2 fail and
    // the fourth reads for real. A value of 1000 stands for a read that does not recover within a
    // case.
    if (g_reads++ < g_failFirst.load()) {
        Zentrova::Error::SetLastError(kReadError);
        return false;
    }
    return SFileReadFile(file, buffer, size, nullptr);
}

std::atomic<uint32_t> g_clockCalls{0};
// Time moves only when somebody asks: the first call gives 10, the second 20. A further look at
// the clock inside the retry policy would therefore use up the 60 s window sooner and change the
// expected number of reads.
uint32_t TenSecondsACall() { return ++g_clockCalls * 10; }
uint32_t FixedTime() { return 1000; }

// The finder answers a root from call rootFrom on (0: never), or, with alternate, at every second
// call; it notes the impediment shown when it is asked.
std::atomic<int> g_finderCalls{0};
// With 1 the volume is there at the first look, which ends the read. With 3 it is missing twice
// and then comes back, which lets the read go on.
std::atomic<int> g_rootFrom{0};
std::atomic<bool> g_alternate{false};
std::atomic<int> g_impedimentSeen{0};
// The two expectations check how the product's value is split: "Insert the
// disc:DUVAZDISC:check.txt" must arrive here as title and check file, without the message in
// front.
std::string ScriptedFinder(const std::string& title, const std::string& checkFile) {
    EXPECT_EQ(title, "DUVAZDISC");
    EXPECT_EQ(checkFile, "check.txt");
    const int call = ++g_finderCalls;
    // Zero is not stored, so a call made while no message is up cannot wipe out a code seen by an
    // earlier one.
    if (InstallerProgressStatus::GetImpedimentCode() != 0) {
        g_impedimentSeen = InstallerProgressStatus::GetImpedimentCode();
    }
    // The alternate mode takes precedence over g_rootFrom. Odd calls find nothing and even calls
    // find the disc, so a wait that starts on an odd call sees the volume missing and then back,
    // and costs two calls.
    const bool found = g_alternate ? call % 2 == 0 : g_rootFrom != 0 && call >= g_rootFrom;
    return found ? "\\media\\DUVAZDISC\\" : "";
}

// The fixture holds one open archive with a compressible file and an empty one. It puts the faulty
// read and the scripted finder in place for each test; a test that needs the real ones passes null
// to the setters itself.
class ReadJobTest : public Testing::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        InstallerTesting::WriteArchive(Path("data.kvr"),
                                       {{"Data\\a.bin", Compressible(70000)}, {"Data\\empty.bin", ""}});
        ASSERT_TRUE(SFileOpenArchive(Path("data.kvr").c_str(), 0, 0, &archive_));
        Reset();
        ReadJobSeams::SetReadFunction(FaultyRead);
        InstallerPlatform::SetVolumeFinderForTesting(ScriptedFinder);
    }
    // Reset covers counters and process-wide installer state but not the seams, so these are
    // restored here one by one. Otherwise later tests in the same process would still read through
    // FaultyRead.
    void TearDown() override {
        Reset();
        ReadJobSeams::SetReadFunction(nullptr);
        ReadJobSeams::SetClock(nullptr);
        InstallerPlatform::SetVolumeFinderForTesting(nullptr);
        SFileCloseArchive(archive_);
        ScratchTest::TearDown();
    }
    // Installer state is process-wide, so this runs before a test, after it, and before every row
    // of the policy table. It also zeroes the script variables, which means a row must set its own
    // values after the call.
    static void Reset() {
        InstallLog::Instance().Clear();
        InstallerProductData::Instance().Clear();
        Conditions::ClearAll();
        InstallerEngine::ResetBackout();
        InstallerProgressStatus::ClearImpedimentMessage();
        Zentrova::Streaming::SetStreamingEnabled(false);
        SetProductSpecific(nullptr);
        // Taking the statuses and dropping them empties the queue, so that a status left by an
        // earlier run is not counted against the next one.
        InstallerTesting::TakeJobStatuses();
        g_reads = 0;
        g_failFirst = 0;
        g_clockCalls = 0;
        g_finderCalls = 0;
        g_rootFrom = 0;
        g_alternate = false;
        g_impedimentSeen = 0;
    }
    // A read (or migration read) of the file feeding a keeping job; the run's status.
    InstallerStatus Read(bool migration, const std::string& name, KeepJob* keep) {
        // Both classes share one Run and differ in their tag alone, so a ReadJob pointer serves
        // for either. The file is opened raw, as a read expects its input 0 to be.
        RefPtr<ReadJob> read(migration ? new MigrationReadJob(3) : new ReadJob(3));
        read->SetInput(0, InstallerTesting::OpenJobFile(archive_, name, true).Get());
        return InstallerTesting::RunChain({{read.Get(), 0}, {keep, 0}});
    }
    std::string ReadError() {
        // The expected text goes through the installer's own formatting instead of being spelled
        // out. The file is opened with a backslash in its name, yet the message must show it with
        // a forward slash.
        return FormatLocalizedString("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (ReadJob::Execute)", kReadError,
                                     "Data/a.bin", GetMediaNameForPath(Path("data.kvr")).c_str());
    }

    uint64_t archive_ = 0;
};

// Each row is one way through DecideReadRetry, told apart by how often the file was read and the
// finder asked. The whole table runs for both job classes, which must give the same counts and
// texts.
TEST_F(ReadJobTest, RetriesEndAsThePolicySays) {
    const struct Case {
        const char* what;
        int failFirst;
        bool dataVolume;  // the product names an installer-data volume
        bool upgrade;
        bool streaming;      // the product streams its data
        bool switchOn;       // the process-wide streaming switch (another install may have set it)
        int rootFrom;
        bool alternate;
        bool tenSecondClock;
        // Counts the calls of the seam, failed and successful. Without a volume to wait for there
        // are three: the first failure retries at once, the second logs and retries, the third
        // asks for the volume and stops.
        int reads;
        bool succeeds;
        // In the window row, failures one and two ask for nothing, failures three to eight wait
        // with two finder calls each, which makes 12, and the ninth finds the window closed.
        int finderCalls;
    } cases[] = {
        {"one failure, then the data", 1, false, false, false, false, 0, false, false, 2, true, 0},
        {"a loose-file install without a data volume", 1000, false, false, false, false, 0, false, false, 3, false, 0},
        {"a streaming product", 1000, true, false, true, false, 1, false, false, 2, false, 0},
        {"a streaming product, the switch on", 1000, true, false, true, true, 1, false, false, 2, false, 0},
        {"a disc product while streaming runs in the process", 3, true, false, false, true, 3, false, false, 4, true,
         3},
        {"an upgrade asks for no volume", 1000, true, true, false, false, 1, false, false, 3, false, 0},
        {"the volume is there already", 1000, true, false, false, false, 1, false, false, 3, false, 1},
        {"the volume comes back after polls", 3, true, false, false, false, 3, false, false, 4, true, 3},
        {"the 60 s window closes", 1000, true, false, false, false, 0, true, true, 9, false, 12},
    };
    // SetProductSpecific is given this object's address, so it lives outside the loops and
    // outlasts the runs that use it.
    StreamingProduct streamingProduct;
    for (bool migration : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (migration ? " (migration read)" : ""));
            Reset();
            // This must follow Reset, which sets the script variables back to zero.
            g_failFirst = c.failFirst;
            g_rootFrom = c.rootFrom;
            g_alternate = c.alternate;
            ReadJobSeams::SetClock(c.tenSecondClock ? TenSecondsACall : FixedTime);
            if (c.dataVolume) {
                InstallerProductData::Instance().SetValue("MacOS_InstallerData", "Insert the disc:DUVAZDISC:check.txt");
            }
            Conditions::SetCondition("UpgradeInstall", c.upgrade);
            Zentrova::Streaming::SetStreamingEnabled(c.switchOn);
            SetProductSpecific(c.streaming ? &streamingProduct : nullptr);
            RefPtr<KeepJob> keep(new KeepJob);
            // The capture ends right after the run, before any expectation, so that failure
            // messages still reach the real output and the next row can start a capture of its
            // own.
            testing::internal::CaptureStdout();
            const InstallerStatus status = Read(migration, "Data\\a.bin", keep.Get());
            const std::string output = testing::internal::GetCapturedStdout();
            // The debug log's one line for the job, also on standard output.
            const bool succeededLine = output.find(" [Succeeded-Readjob] reading Data/a.bin from data\n") != std::string::npos;
            const bool failedLine = output.find(" [Failed-Readjob] error 1234 reading Data/a.bin from disk\n") != std::string::npos;
            // Checking both lines against the one flag shows that a run logs its own ending and
            // not the other one as well.
            EXPECT_EQ(succeededLine, c.succeeds) << output;
            EXPECT_EQ(failedLine, !c.succeeds) << output;
            EXPECT_EQ(g_reads.load(), c.reads);
            EXPECT_EQ(g_finderCalls.load(), c.finderCalls);
            const std::string log = InstallLog::Instance().EntryText();
            if (c.succeeds) {
                EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
                // The size is compared with the stored size, not the plain 70000. When nothing was
                // kept, 0 stands in, so the row reports a mismatch instead of following a null
                // pointer.
                EXPECT_EQ(keep->kept ? keep->kept->size : 0u,
                          SFileGetStoredSizeLowEntry(InstallerTesting::OpenJobFile(archive_, "Data\\a.bin", true)->fileHandle));
            } else {
                EXPECT_EQ(status.code, kInstallerError);
                EXPECT_EQ(status.errorId, 108);
                EXPECT_EQ(status.message, ReadError());
                // A failed read must not hand a partly filled buffer to the next job.
                EXPECT_FALSE(keep->kept);
            }
            // The retry line comes with the second failure, and only where retries go on.
            const bool retried = c.failFirst > 1 && !c.streaming;
            // Nothing follows "Retrying: " because the job's status carries no text at that point.
            // One failure never reaches this line, and a streaming product stops before it.
            EXPECT_EQ(log.find("Error encountered. Retrying: \r\n") != std::string::npos, retried) << log;
            // Rows with the value 3 are those where the disc is missing at first and then found,
            // so a message must have gone up. With 1 there is no wait to show.
            if (c.rootFrom == 3) {
                EXPECT_EQ(g_impedimentSeen.load(), 802) << "the wait shows the disc";
                EXPECT_EQ(InstallerProgressStatus::GetImpedimentCode(), 0) << "and clears it";
            }
        }
    }
}

TEST_F(ReadJobTest, OnAStreamedTargetAFailureQueuesNothingAndWarnsInTheInstallLog) {
    // The target's kind changes how a failure ends, not how often the read is tried. No streaming
    // product is set here, so the three reads of a product without a data volume are still
    // expected.
    InstallerTesting::CurrentTarget target(std::make_shared<InstallerTesting::KindOnlyTarget>(true));
    g_failFirst = 1000;
    RefPtr<KeepJob> keep(new KeepJob);
    // Success here means that the installation may go on, not that the file was read. The warning
    // in the install log and the missing buffer are the signs of the failure.
    EXPECT_EQ(Read(false, "Data\\a.bin", keep.Get()).code, kInstallerSuccess);
    EXPECT_EQ(g_reads.load(), 3);
    EXPECT_TRUE(InstallerTesting::TakeJobStatuses().empty());
    EXPECT_FALSE(keep->kept) << "the chain was abandoned";
    EXPECT_NE(InstallLog::Instance().EntryText().find("WARNING: error 1234 reading Data/a.bin from data\n"),
              std::string::npos)
        << InstallLog::Instance().EntryText();
}

TEST_F(ReadJobTest, TheStoredBytesArriveAsTheyLieAndAnEmptyFileGivesAnEmptyBuffer) {
    // Null brings back the archive library's read, so this test covers the path without the seam.
    ReadJobSeams::SetReadFunction(nullptr);
    RefPtr<KeepJob> keep(new KeepJob);
    ASSERT_EQ(Read(false, "Data\\a.bin", keep.Get()).code, kInstallerSuccess);
    ASSERT_TRUE(keep->kept);
    // What the archive holds at the file's place, byte for byte.
    const RefPtr<HSFileJobData> opened = InstallerTesting::OpenJobFile(archive_, "Data\\a.bin", true);
    SFileHandle* raw = opened->fileHandle;
    std::string stored(SFileGetStoredSizeLowEntry(raw), '\0');
    ASSERT_TRUE(SFileReadFile(raw, stored.data(), static_cast<uint32_t>(stored.size()), nullptr));
    EXPECT_EQ(keep->Bytes(), stored);
    // Guards the comparison above: if both sides had come out unpacked they would be equal as
    // well, but 70000 bytes long.
    EXPECT_LT(stored.size(), 70000u) << "the file is stored compressed";

    RefPtr<KeepJob> empty(new KeepJob);
    ASSERT_EQ(Read(false, "Data\\empty.bin", empty.Get()).code, kInstallerSuccess);
    // An empty file still passes a buffer on, with size 0 and no array. That tells it apart from a
    // failed read, which passes none.
    ASSERT_TRUE(empty->kept);
    EXPECT_EQ(empty->kept->size, 0u);
    EXPECT_EQ(empty->kept->data, nullptr);
}

TEST_F(ReadJobTest, AsRootADiscMountedAfterAFewPollsLetsTheReadGoOn) {
    if (!InstallerFileTesting::IsRoot()) {
        GTEST_SKIP() << "loop mounts need root";
    }
    // The system's own look-up of removable volumes, for a name no other disc of the machine has.
    InstallerPlatform::SetVolumeFinderForTesting(nullptr);
    // The process id keeps parallel runs apart. Four letters and at most six digits give ten
    // characters, within the 16 that an ext4 label can hold.
    const std::string label = "JOBS" + std::to_string(::getpid() % 1000000);
    InstallerProductData::Instance().SetValue("MacOS_InstallerData", "Insert the disc:" + label + ":check.txt");
    // Two failures are retried without a volume, so the third is the first that makes the job
    // wait. The fourth read then succeeds.
    g_failFirst = 3;
    std::string shown;
    std::unique_ptr<InstallerFileTesting::LoopMount> disc;
    // The disc has to appear while Read blocks the test's own thread, hence a second one. It
    // writes shown and disc by reference, and the test looks at them only after the join.
    std::thread inserter([&] {
        // Until the wait shows the disc it asks for (generous: the job polls every 100 ms).
        for (int i = 0; i < 120000 && InstallerProgressStatus::GetImpedimentCode() != 802; ++i) {
            Zentrova::Thread::SleepMs(1);
        }
        // The loop also ends when its count runs out, so the code is checked again before anything
        // is mounted.
        if (InstallerProgressStatus::GetImpedimentCode() == 802) {
            shown = InstallerProgressStatus::GetImpedimentMessage();
            std::filesystem::create_directories(Path("discs"));
            disc = std::make_unique<InstallerFileTesting::LoopMount>(
                Path("disc.img"), Path("discs/" + label), 4 << 20,
                std::vector<std::string>{"mkfs.ext4", "-q", "-F", "-L", label});
            if (disc->Mounted()) {
                // The finder is given a check file as well as a title, so the mount alone is not
                // enough. Returning here skips the back-out that would end the wait as a failure.
                Testing::WriteWhole(Path("discs/" + label + "/check.txt"), "check");
                return;
            }
        }
        InstallerEngine::RequestBackout();  // ends the wait when the disc cannot come
    });
    RefPtr<KeepJob> keep(new KeepJob);
    const InstallerStatus status = Read(false, "Data\\a.bin", keep.Get());
    inserter.join();
    ASSERT_TRUE(disc && disc->Mounted());
    EXPECT_EQ(shown, "Insert the disc");
    EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
    EXPECT_EQ(g_reads.load(), 4);
    EXPECT_TRUE(keep->kept);
    EXPECT_EQ(InstallerProgressStatus::GetImpedimentCode(), 0) << "cleared once the disc is there";
}

// The policy is called directly with prepared states, which reaches counts that would take dozens
// of failed reads. There is no fixture, so the test clears the shared state it depends on and
// restores the clock itself.
TEST(DecideReadRetry, TheFiftiethFailureGoesToTheVolumeWithoutTheChecks) {
    ReadJobSeams::SetClock(FixedTime);
    InstallerProductData::Instance().Clear();
    InstallLog::Instance().Clear();
    bool flush = false;
    const InstallerStatus status(kInstallerWarning, "disc trouble");
    // One failure is already counted, so the next call is the second. It sets windowStart to the
    // clock's 1000.
    ReadRetryState second{1, 0};
    EXPECT_EQ(DecideReadRetry(second, status, true, &flush), kReadRetryNow);
    EXPECT_EQ(second.windowStart, 1000u);
    EXPECT_NE(InstallLog::Instance().EntryText().find("Error encountered. Retrying: disc trouble"), std::string::npos);
    // The next call is failure 49, with a window that began at 0. At time 1000 the 60 s are long
    // past, so it gives up without asking for the volume.
    ReadRetryState late{48, 0};
    EXPECT_EQ(DecideReadRetry(late, status, true, &flush), kReadRetryWindowOver);
    EXPECT_EQ(late.failures, 49u);
    // The fiftieth: the window is long over, yet the volume decides (there is none: stop).
    EXPECT_EQ(DecideReadRetry(late, status, true, &flush), kReadRetryStop);
    InstallerEngine::RequestBackout();
    // The same state as the first one above, which was told to retry; the requested back-out alone
    // turns the answer into a stop.
    ReadRetryState backedOut{1, 0};
    EXPECT_EQ(DecideReadRetry(backedOut, status, true, &flush), kReadRetryStop);
    // The request is process-wide and would stop the reads of later tests.
    InstallerEngine::ResetBackout();
    EXPECT_FALSE(flush);
    ReadJobSeams::SetClock(nullptr);
}

TEST(ManagedBuffer, AnEmptyBufferHasNoArrayAndKeepsItsOwnFileReference) {
    RefPtr<ManagedBuffer> plain(new ManagedBuffer(0));
    EXPECT_EQ(plain->data, nullptr);
    EXPECT_EQ(plain->GetSourceFile(), nullptr);
    SFileHandle* file = nullptr;
    Zentrova::Memory::ByteArray bytes;
    ASSERT_TRUE(SFileOpenMemoryFile(&file, &bytes));
    RefPtr<ManagedBuffer> held(new ManagedBuffer(0, file));
    ASSERT_NE(held->GetSourceFile(), nullptr);
    EXPECT_NE(held->GetSourceFile(), file) << "a reference of its own";
    // Closing the caller's handle first shows that the buffer does not lean on it.
    SFileCloseFile(file);
    // Still usable after the caller's handle went; the buffer's release closes its own.
    EXPECT_EQ(SFileGetFileSize(held->GetSourceFile()), 0u);
}

}  // namespace

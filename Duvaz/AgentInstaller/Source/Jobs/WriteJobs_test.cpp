// The write jobs against a target that records what reaches it: digests and trailing zeros behind
// the data, the size check (streamed targets keep going, others fail), failed opens and writes on
// streamed and other targets, zero fills in 5 MiB pieces, and red-mip extraction failures.
#include "Duvaz/AgentInstaller/Source/Jobs/WriteJobs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Jobs/InstallerJobData.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProgress.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Jobs/InterleavedMD5List.h"
#include "Duvaz/AgentInstaller/Source/Jobs/JobTestSupport.h"

namespace {

using Zentrova::Jobs::RefPtr;

// Keeps the bytes of every output; can be told to fail its opens or writes.
class RecordingTarget : public InstallerTesting::KindOnlyTarget {
public:
    // One Write call as the job made it. Being a plain aggregate, it lets a test spell out its
    // expected pieces in braces.
    struct Piece {
        int64_t position;
        uint32_t size;
    };
    explicit RecordingTarget(bool streamed) : KindOnlyTarget(streamed) {}
    // Size and flags are recorded before the failure check, so a refused open shows up in
    // openSizes as well. A refusal leaves handle 0, which the jobs take as nothing to close, or 7
    // when failOpenAfterHandle is set; a successful open gives 7.
    InstallerStatus Open(const std::string& name, const std::string&, uint32_t size, const std::string&, uint32_t flags,
                         uint32_t* handle) override {
        openFlags = flags;
        openSizes.push_back(size);
        *handle = failOpenAfterHandle ? 7 : 0;
        if (failOpen) {
            return InstallerStatus(kInstallerError, "open refused", {104, ""});
        }
        *handle = 7;
        current = name;
        return {};
    }
    // Appends to the file named by the latest successful Open and ignores the position, so the
    // contents show the order of the writes while the positions have to be checked through writes.
    // A failing write records nothing.
    InstallerStatus Write(uint32_t, const void* data, uint32_t size, int64_t position) override {
        if (failWrite) {
            return InstallerStatus(kInstallerError, "disk full", {105, ""});
        }
        writes.push_back({position, size});
        files[current].append(static_cast<const char*>(data), size);
        return {};
    }
    // Keeps each handle it is given, so comparing closed with {7} proves that the file was closed
    // exactly once.
    InstallerStatus Close(uint32_t handle) override {
        closed.push_back(handle);
        return {};
    }

    bool failOpen = false;
    // Has an effect only together with failOpen, since a successful open sets the handle anyway.
    bool failOpenAfterHandle = false;
    bool failWrite = false;
    uint32_t openFlags = 0;
    std::vector<uint32_t> openSizes;
    std::vector<Piece> writes;
    std::vector<uint32_t> closed;
    std::map<std::string, std::string> files;
    // Stays set after Close; the next successful Open replaces it.
    std::string current;
};

// A job alone (a graph submits only jobs that feed another), run to the end.
InstallerStatus RunAlone(InstallerJob* job) {
    InstallerTesting::JobController();
    // A fatal ASSERT needs a function returning void, so a refused submit is noted here and the
    // run goes on.
    EXPECT_TRUE(SubmitInstallerJob(RefPtr<InstallerJob>(job)));
    return RunInstallerJobs(0);
}

RefPtr<ManagedBuffer> Buffer(const std::string& bytes) {
    RefPtr<ManagedBuffer> buffer(new ManagedBuffer(static_cast<uint32_t>(bytes.size())));
    if (!bytes.empty()) {
        std::memcpy(buffer->data, bytes.data(), bytes.size());
    }
    return buffer;
}

// The log, the collected job statuses and the digest store outlive a single test. A digest list
// left behind would add bytes to a later write whose position has the same key, and old log text
// could satisfy a later search.
class WriteJobsTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallLog::Instance().Clear();
        InstallerTesting::TakeJobStatuses();
        InterleavedMD5Store::Instance().Clear();
    }
    void TearDown() override { InterleavedMD5Store::Instance().Clear(); }

    // Runs one write job of data into the target, made current; the runner's status and stdout.
    InstallerStatus RunWrite(const std::shared_ptr<RecordingTarget>& target, const std::string& data,
                             int64_t position, int32_t expected, int32_t zeros, std::string* output = nullptr) {
        // Current only until this function returns. The failure paths ask IsStreamedTargetCurrent
        // rather than the target given as input 0, so without this the streamed cases would not be
        // streamed for the job.
        InstallerTesting::CurrentTarget current(target);
        RefPtr<WriteJob> write(new WriteJob("Data\\out.bin", "Data\\in.bin", "", 3, 0, position, expected, zeros));
        // A raw pointer: the test's shared_ptr has to keep the target alive until the run is over.
        write->SetInput(0, new RepackTargetData(target.get()));
        write->SetInput(1, Buffer(data).Get());
        // The job's result lines go to stdout. Capturing ends right after the run, before the
        // caller's checks, so the text holds just what the run printed.
        testing::internal::CaptureStdout();
        InstallerStatus status = RunAlone(write.Get());
        const std::string out = testing::internal::GetCapturedStdout();
        if (output != nullptr) {
            *output = out;
        }
        return status;
    }
};

// One record of key with count digests (digest i is 16 bytes of 'a' + i).
void AddDigests(uint32_t key, uint32_t count) {
    // A record is a 12-byte head followed by the digests: the key at byte 0, four zero bytes, the
    // count at byte 8. Three digests make 12 + 48 = 60 bytes.
    const uint64_t size = 12 + 16 * uint64_t(count);
    std::unique_ptr<uint8_t[]> body(new uint8_t[size]);
    std::memset(body.get(), 0, 12);
    std::memcpy(body.get(), &key, 4);
    std::memcpy(body.get() + 8, &count, 4);
    for (uint32_t i = 0; i < count; ++i) {
        // Each digest gets a letter of its own, so a wrong order or a shifted copy shows up in the
        // written bytes.
        std::memset(body.get() + 12 + 16 * i, 'a' + static_cast<int>(i), 16);
    }
    // A failed ASSERT here leaves this helper only; the calling test goes on.
    ASSERT_TRUE(InterleavedMD5Store::Instance().AddList(std::move(body), size, count));
}

TEST_F(WriteJobsTest, DataThenTheKeysDigestsThenTrailingZeros) {
    // One list serves the whole table, and the position alone decides whether a case finds it:
    // 0x1000 and 0x700001000 share their low 32 bits, while -1 and 0x2000 find nothing.
    AddDigests(0x1000, 3);
    const struct {
        const char* name;
        int64_t position;
        int32_t zeros;
        std::string tail;
    } cases[] = {
        {"no digests, no zeros, whole file", -1, 0, ""},
        {"key held: 3 digests and 10 zeros", 0x1000, 10,
         std::string(16, 'a') + std::string(16, 'b') + std::string(16, 'c') + std::string(10, '\0')},
        {"key by the low 32 bits of the position", 0x700001000, 0,
         std::string(16, 'a') + std::string(16, 'b') + std::string(16, 'c')},
        {"other key: zeros only", 0x2000, 4, std::string(4, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new target for each case, because the recorder appends and would mix the outputs of
        // two cases.
        auto target = std::make_shared<RecordingTarget>(false);
        std::string output;
        const InstallerStatus status = RunWrite(target, "payload", c.position, -1, c.zeros, &output);
        EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
        EXPECT_EQ(target->files["Data\\out.bin"], "payload" + c.tail);
        ASSERT_EQ(target->openSizes.size(), 1u);
        // 7 is the length of "payload". With three digests and ten zeros the open is told 65.
        EXPECT_EQ(target->openSizes[0], 7 + c.tail.size()) << "opened with the final size";
        // WriteJob passes no flags to RepackTargetData::Open, so this value is added between the
        // job and the target.
        EXPECT_EQ(target->openFlags, 0x400u);
        ASSERT_EQ(target->writes.size(), 1u);
        // The target gets the full 64-bit position; only the digest lookup cuts it to 32 bits.
        EXPECT_EQ(target->writes[0].position, c.position);
        EXPECT_EQ(target->closed, std::vector<uint32_t>{7});
        EXPECT_NE(output.find(" [Succeeded-Writejob] dest=Data\\out.bin input=Data\\in.bin\n"), std::string::npos)
            << output;
    }
}

TEST_F(WriteJobsTest, ADataSizeOtherThanExpectedWritesNothingAndFailsUnlessStreamed) {
    // Both kinds of target get the same 9 bytes where 10 are expected. Output, log and untouched
    // target must match; only the runner's status may differ.
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "not streamed");
        InstallLog::Instance().Clear();
        auto target = std::make_shared<RecordingTarget>(streamed);
        std::string output;
        const InstallerStatus status = RunWrite(target, "123456789", -1, 10, 0, &output);
        // The size check comes before the open, so a cancelled job leaves no empty or half-written
        // file behind.
        EXPECT_TRUE(target->openSizes.empty()) << "nothing opened";
        EXPECT_TRUE(target->writes.empty());
        const char* line =
            " [Cancelled-Writejob] dest=Data\\out.bin input=Data\\in.bin. Expected size to be 10 bytes but actual "
            "was 9 bytes\n";
        EXPECT_NE(output.find(line), std::string::npos) << output;
        EXPECT_NE(InstallLog::Instance().EntryText().find("WARNING: Write job cancelled dest=Data\\out.bin "
                                                          "input=Data\\in.bin. Expected size to be 10 bytes but "
                                                          "actual was 9 bytes."),
                  std::string::npos);
        if (streamed) {
            EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
        } else {
            EXPECT_EQ(status.code, kInstallerError);
            // The id comes from the status that WriteJob builds itself, as no target call was made
            // that could have supplied one.
            EXPECT_EQ(status.errorId, 108);
            EXPECT_EQ(status.message,
                      "Write job cancelled dest=Data\\out.bin input=Data\\in.bin. Expected size to be 10 bytes but "
                      "actual was 9 bytes.");
        }
    }
    // -1 checks nothing; an exact size passes.
    auto target = std::make_shared<RecordingTarget>(false);
    EXPECT_EQ(RunWrite(target, "123456789", -1, 9, 0).code, kInstallerSuccess);
    EXPECT_EQ(target->files["Data\\out.bin"], "123456789");
}

TEST_F(WriteJobsTest, FailedOpensAndWritesReachTheRunnerUnlessTheTargetIsStreamed) {
    enum Fault { kOpen, kOpenWithHandle, kWrite };
    // Three faults on two kinds of target give six runs.
    for (Fault fault : {kOpen, kOpenWithHandle, kWrite}) {
        for (bool streamed : {false, true}) {
            SCOPED_TRACE(std::to_string(fault) + (streamed ? " streamed" : " not streamed"));
            InstallLog::Instance().Clear();
            auto target = std::make_shared<RecordingTarget>(streamed);
            // Both open faults set failOpen; the second one differs only in the handle that the
            // refused open leaves behind.
            target->failOpen = fault != kWrite;
            target->failOpenAfterHandle = fault == kOpenWithHandle;
            target->failWrite = fault == kWrite;
            std::string output;
            const InstallerStatus status = RunWrite(target, "data", -1, -1, 0, &output);
            const std::string message = fault == kWrite ? "disk full" : "open refused";
            if (streamed) {
                EXPECT_EQ(status.code, kInstallerSuccess);
                // AbandonChain gets the message alone, so the log is where the text of the fault
                // can be found while the run counts as a success.
                EXPECT_NE(InstallLog::Instance().EntryText().find(message), std::string::npos);
            } else {
                EXPECT_EQ(status.code, kInstallerError);
                EXPECT_EQ(status.message, message);
                // 104 and 105 are the ids the recorder puts into its own statuses; finding them
                // here shows that the job passes a target's status on unchanged.
                EXPECT_EQ(status.errorId, fault == kWrite ? 105 : 104);
            }
            // The Failed line is printed only once a write has been tried. A refused open returns
            // earlier, so the output is not checked for the other two faults.
            if (fault == kWrite) {
                EXPECT_NE(output.find(" [Failed-Writejob] dest=Data\\out.bin input=Data\\in.bin, disk full\n"),
                          std::string::npos)
                    << output;
                EXPECT_EQ(target->closed, std::vector<uint32_t>{7});
            } else if (fault == kOpenWithHandle) {
                EXPECT_EQ(target->closed, std::vector<uint32_t>{7}) << "what the open left is closed";
            } else {
                // The refused open left handle 0, and the job must not close a handle it was not
                // given.
                EXPECT_TRUE(target->closed.empty());
            }
        }
    }
}

// What the target held when the progress moved: the advance comes once the bytes are written.
RecordingTarget* g_watchedTarget = nullptr;
// Gets one entry for each progress report, in the order of the reports.
std::vector<size_t> g_bytesAtReport;
// The reporter is a plain function pointer with no room for context, so the target to look at and
// the results pass through globals.
bool RecordBytesAtReport(float) {
    size_t bytes = 0;
    for (const auto& [name, data] : g_watchedTarget->files) {
        bytes += data.size();
    }
    g_bytesAtReport.push_back(bytes);
    return true;
}

TEST_F(WriteJobsTest, AWriteAdvancesTheProgressByItsWeightOnceItsBytesAreWritten) {
    InstallerProgress::Reset();
    auto target = std::make_shared<RecordingTarget>(false);
    InstallerTesting::CurrentTarget current(target);
    // Has to be set before the reporter is installed, because the reporter follows this pointer
    // without a null check.
    g_watchedTarget = target.get();
    g_bytesAtReport.clear();
    InstallerProgress::SetReporter(&RecordBytesAtReport);
    RefPtr<WriteJob> write(new WriteJob("a", "b", "", 0, 0.25f, -1, -1, 0));
    write->SetInput(0, new RepackTargetData(target.get()));
    write->SetInput(1, Buffer("xyz").Get());
    testing::internal::CaptureStdout();
    EXPECT_EQ(RunAlone(write.Get()).code, kInstallerSuccess);
    testing::internal::GetCapturedStdout();
    RefPtr<ZeroWriteJob> zero(new ZeroWriteJob("Data\\zeros.bin", 0, 10, 0, 0.25f));
    zero->SetInput(0, new RepackTargetData(target.get()));
    EXPECT_EQ(RunAlone(zero.Get()).code, kInstallerSuccess);
    // Put back while the target still exists: a later report through RecordBytesAtReport would
    // follow g_watchedTarget to a destroyed object.
    InstallerProgress::SetReporter(&InstallerProgress::ReportToProgressStatus);
    EXPECT_FLOAT_EQ(InstallerProgress::GetValue(), 0.5f);
    // 3 bytes after "xyz", then 3 + 10 = 13 after the zeros. Advancing before the write would give
    // 0 and 3.
    EXPECT_EQ(g_bytesAtReport, (std::vector<size_t>{3, 13}));
    InstallerProgress::Reset();
    ReleaseZeroBlock();
}

TEST_F(WriteJobsTest, ZeroFillsGoIn5MiBPiecesAtIncreasingPositions) {
    // 12 MiB is 12582912 = 2 * 5242880 + 2097152, so the pieces start at 1000, 5243880 and
    // 10486760. Exactly 5 MiB makes one piece with no empty one after it, and 0 bytes make none.
    const struct {
        uint32_t bytes;
        std::vector<RecordingTarget::Piece> writes;
    } cases[] = {
        {12 * 1048576, {{1000, 5242880}, {1000 + 5242880, 5242880}, {1000 + 2 * 5242880, 2097152}}},
        {5242880, {{1000, 5242880}}},
        {1, {{1000, 1}}},
        {0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto target = std::make_shared<RecordingTarget>(false);
        RefPtr<ZeroWriteJob> zero(new ZeroWriteJob("Data\\zeros.bin", 1000, c.bytes, 0, 0));
        zero->SetInput(0, new RepackTargetData(target.get()));
        EXPECT_EQ(RunAlone(zero.Get()).code, kInstallerSuccess);
        ASSERT_EQ(target->writes.size(), c.writes.size());
        for (size_t i = 0; i < c.writes.size(); ++i) {
            EXPECT_EQ(target->writes[i].position, c.writes[i].position);
            EXPECT_EQ(target->writes[i].size, c.writes[i].size);
        }
        // For 0 bytes nothing was written, and the map's operator[] adds an empty string here, so
        // the size check holds in that case too.
        const std::string& bytes = target->files["Data\\zeros.bin"];
        EXPECT_EQ(bytes.size(), c.bytes);
        EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos);
        EXPECT_EQ(target->closed, std::vector<uint32_t>{7}) << "opened and closed, also for 0 bytes";
    }
    // The fills above share one block; dropping it here makes the next test that fills zeros build
    // its own.
    ReleaseZeroBlock();
}

TEST_F(WriteJobsTest, AWeightedZeroFillAdvancesAndNamesItsFile) {
    InstallerProgress::Reset();
    // Cleared first, so that the message checked below can only come from this fill.
    InstallerProgressStatus::SetProgressMessage("");
    auto target = std::make_shared<RecordingTarget>(false);
    // The path has a folder in it to show that the message carries the bare file name. The weight
    // above 0 is needed as well: a fill without weight sets no message.
    RefPtr<ZeroWriteJob> zero(new ZeroWriteJob("Data\\Sub\\zeros.bin", 0, 10, 0, 0.5f));
    zero->SetInput(0, new RepackTargetData(target.get()));
    EXPECT_EQ(RunAlone(zero.Get()).code, kInstallerSuccess);
    EXPECT_FLOAT_EQ(InstallerProgress::GetValue(), 0.5f);
    EXPECT_EQ(InstallerProgressStatus::GetProgressMessage(), FormatLocalizedString("{Installing%s}", "zeros.bin"));
    InstallerProgress::Reset();
    InstallerProgressStatus::SetProgressMessage("");
    ReleaseZeroBlock();
}

TEST_F(WriteJobsTest, ZeroFillFailures) {
    // A failed piece is reported, the rest skipped, the file closed.
    auto failing = std::make_shared<RecordingTarget>(false);
    failing->failWrite = true;
    // Long enough for three pieces, so the fault in the first one leaves two to skip.
    RefPtr<ZeroWriteJob> zero(new ZeroWriteJob("z", 0, 12 * 1048576, 0, 0));
    zero->SetInput(0, new RepackTargetData(failing.get()));
    InstallerStatus status = RunAlone(zero.Get());
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.message, "disk full");
    EXPECT_EQ(failing->closed, std::vector<uint32_t>{7});
    // A failed open is reported as a failed write is: to the runner, or to the install log of a
    // streamed archive.
    for (bool streamed : {false, true}) {
        InstallLog::Instance().Clear();
        auto target = std::make_shared<RecordingTarget>(streamed);
        target->failOpen = true;
        // The streamed flag counts only while its target is current, so each pass installs its
        // own.
        InstallerTesting::CurrentTarget current(target);
        RefPtr<ZeroWriteJob> refused(new ZeroWriteJob("z", 0, 10, 0, 0));
        refused->SetInput(0, new RepackTargetData(target.get()));
        status = RunAlone(refused.Get());
        EXPECT_EQ(status.code, streamed ? kInstallerSuccess : kInstallerError);
        // One comparison covers both kinds: the text must be in the log for a streamed target and
        // must be absent for the other.
        EXPECT_EQ(InstallLog::Instance().EntryText().find("open refused") != std::string::npos, streamed);
    }
    ReleaseZeroBlock();
}

TEST_F(WriteJobsTest, ARedMipJobOverNoTextureLogsAndStopsItsChainWithoutAStatus) {
    RefPtr<RedMipExtractorJob> redMip(new RedMipExtractorJob(128, 0));
    // 4000 bytes of 'x' are no DDS texture, so the extraction fails and the requested 128 bytes
    // are not delivered.
    redMip->SetInput(0, Buffer(std::string(4000, 'x')).Get());
    RefPtr<InstallerTesting::KeepJob> keep(new InstallerTesting::KeepJob);
    const InstallerStatus status = InstallerTesting::RunChain({{redMip.Get(), 0}, {keep.Get(), 0}});
    // A false return without a reported status is no error to the runner; that the chain stopped
    // shows only in the next job having kept nothing.
    EXPECT_EQ(status.code, kInstallerSuccess);
    EXPECT_FALSE(keep->kept);
    EXPECT_NE(InstallLog::Instance().EntryText().find("Couldn't extract red mip data."), std::string::npos);
}

}  // namespace

/*
 * Runs delete and extract jobs on real files in a scratch folder and checks the disk, the
 * callbacks, the usage events and the error log. The fixture builds a small archive with a
 * matching, a damaged and a digest-less file, and RunJob records what a job's callbacks deliver.
 * Disk failures come from a file layer pushed over the current stack for the length of one run and
 * steered by globals set beforehand. Expected events are waited for in the sink, and the absence
 * of others is checked after a later event has come in. The closing tests run jobs on a
 * controller's worker and count the references to a shared source.
 */
#include "Duvaz/OnDemand/AgentJobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "Duvaz/Log/Log.h"
#include "Duvaz/Log/LogTestSupport.h"
#include "Duvaz/OnDemand/OnDemandTestSupport.h"
#include "Duvaz/Usage/AnalyticsSink.h"
#include "System/File/File.h"
#include "System/File/Stack.h"
#include "System/Kevra/ArchiveWrite.h"

namespace Duvaz {
namespace {

using Testing::ReadDisk;
using Testing::WriteDisk;
using Zentrova::Lock::RefPtr;

// The event's text as the analytics hit carries it.
using Testing::Hit;

// What one run delivered. The codes are a list, so a job that called the error callback twice
// would show two entries.
struct Outcome {
    bool result = false;
    int finished = 0;
    std::vector<int32_t> codes;
};

// The callbacks capture the local outcome and stay set on the job after the return, so a job
// passed here must not be run again without new ones.
Outcome RunJob(AgentJob& job) {
    Outcome outcome;
    job.SetErrorCallback([&](int32_t code) { outcome.codes.push_back(code); });
    job.SetFinishedCallback([&] { ++outcome.finished; });
    outcome.result = job.Run();
    return outcome;
}

class AgentJobsTest : public Testing::ScratchFolder {
protected:
    void SetUp() override {
        Testing::ScratchFolder::SetUp();
        sink_ = &Duvaz::Test::AnalyticsSink::Instance();
        // A distinct tag per run, so that the sink's hits of other runs and tests never match.
        tag_ = std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    }
    // Labels tie an event to one job: process 4711 with counter 0 and the name "last" gives
    // "job4711-0-last".
    std::string Label(const std::string& name) const { return "job" + tag_ + "-" + name; }

    // An archive of the library's writer: "good.bin" with its MD5, "bad.bin" whose stored bytes were
    // changed behind its MD5, and "nomd5.bin" without an MD5.
    void WriteSource() {
        source_ = Path("src.kvr");
        Zentrova::Kevra::CreateParameters parameters;
        SFileInitCreateParams(&parameters);
        uint64_t archive = 0;
        ASSERT_TRUE(SFileCreateArchiveByPath(source_.c_str(), 0, 0, &archive, &parameters));
        const struct {
            const char* name;
            std::string data;
            uint32_t sums;
        } files[] = {{"good.bin", kGood, 5}, {"bad.bin", kBadStored, 5}, {"nomd5.bin", kNoMd5, 0}};
        for (const auto& f : files) {
            // Set anew before each file is created, because the files differ in whether they get a
            // digest.
            ASSERT_TRUE(SFileSetChecksumFlags(archive, f.sums));
            SFileHandle* file = nullptr;
            ASSERT_TRUE(SFileCreateFile(archive, f.name, static_cast<uint32_t>(f.data.size()), 0, &file));
            ASSERT_TRUE(f.data.empty() || SFileWriteFile(file, f.data.data(), static_cast<uint32_t>(f.data.size())));
            ASSERT_TRUE(SFileCloseFile(file));
        }
        // Closing comes before the change below, which reads the archive as a plain file from disk
        // and needs it complete.
        ASSERT_TRUE(SFileCloseArchive(archive)) << Testing::LastErrorText();
        // Change the stored bytes of bad.bin (stored as they are) behind the archive's back.
        std::string host = ReadDisk(source_);
        const size_t at = host.find(kBadStored);
        ASSERT_NE(at, std::string::npos);
        // Index 3 is the 'e' of "bytes": 0x65 ^ 0x20 gives 0x45, 'E'. One changed byte leaves the
        // size as it was, so the file still reads in full and the digest check is what fails.
        host[at + 3] ^= 0x20;
        WriteDisk(source_, host);
        ASSERT_TRUE(SFileOpenArchive(source_.c_str(), 0, 0, &archive_)) << Testing::LastErrorText();
    }
    void TearDown() override {
        // The archive is 0 in a test that opened none. Jobs and sources are locals of the test
        // bodies, so their file handles are closed before the archive is.
        if (archive_ != 0) {
            SFileCloseArchive(archive_);
        }
        Testing::ScratchFolder::TearDown();
    }
    // Each call opens a handle of its own. EXPECT stands here because gtest's ASSERT macros cannot
    // be used in a function that returns a value.
    RefPtr<AutocloseFile> Source(const char* name) {
        SFileHandle* file = nullptr;
        EXPECT_TRUE(SFileOpenFile(archive_, name, 0, &file)) << name;
        return RefPtr<AutocloseFile>(new AutocloseFile(file));
    }

    static inline const std::string kGood = "the good content of the archive file";
    static inline const std::string kBadStored = "bytes that do not match their digest";
    static inline const std::string kNoMd5 = "a file the archive keeps no digest of";
    // Static, since gtest builds a new fixture object for each test; a plain member would restart
    // at 0 and the tests of one process would share a tag.
    static inline int counter_ = 0;

    Duvaz::Test::AnalyticsSink* sink_ = nullptr;
    std::string tag_;
    std::string source_;
    uint64_t archive_ = 0;
};

// A file layer that fails requests on one file, as a failing disk would: the creating open when
// g_refuseCreate is set (after making the file when g_madeFirst is), the delete when g_refuseDelete is.
std::string g_refusedPath;
// Globals, because the layer's entries are plain function pointers and cannot carry any state of a
// test.
bool g_refuseCreate = false;
bool g_madeFirst = false;
bool g_refuseDelete = false;
// The bit 0x400 marks the creating open: the job's output mode 0x407 has it, the 0x1005 used by
// IsUpToDate does not. The comparison with the old output therefore still works and the refusal
// meets WriteOutput.
bool RefuseCreate(Zentrova::File::StackRef& self, Zentrova::File::Request* request) {
    if (!g_refuseCreate || request->path == nullptr || g_refusedPath != request->path ||
        (request->mode & 0x400) == 0) {
        return Zentrova::File::PassDown(self, request);
    }
    // Really makes the file and closes it before answering failure, which leaves an empty file at
    // the output path for the job to clear away.
    if (g_madeFirst && Zentrova::File::PassDown(self, request)) {
        Zentrova::File::Close(request->file);
    }
    return false;
}
// The path is compared as exact text, so a delete of any other file passes through.
bool RefuseDelete(Zentrova::File::StackRef& self, Zentrova::File::Request* request) {
    if (g_refuseDelete && request->path != nullptr && g_refusedPath == request->path) {
        return false;
    }
    return Zentrova::File::PassDown(self, request);
}
// PopLayer is given the same address as PushLayer, so one lasting table serves the tests that need
// it. What it does is decided by the globals at the time of each request.
const Zentrova::File::StackOps kRefusingDisk = [] {
    Zentrova::File::StackOps ops{};
    ops.ops[Zentrova::File::kSlotOpen] = &RefuseCreate;
    ops.ops[Zentrova::File::kSlotDelete] = &RefuseDelete;
    return ops;
}();

// Extract jobs (a source) and delete jobs (none), each row with the events the tracker gets.
TEST_F(AgentJobsTest, FileJobs) {
    WriteSource();
    // As long as kGood, 36 bytes, so the size comparison passes and only the digest tells the two
    // apart. The row with "short", 5 bytes, is settled by the size.
    const std::string kOther = std::string(kGood.size(), 'x');
    // Codes and events are listed apart because they can differ: a failed backup move sends an
    // event with 2112, yet the job succeeds and the error callback stays silent.
    const struct {
        const char* name;
        const char* source;          // null: a delete job of the output path
        const char* before;          // the output before the job (null: none)
        bool tempFolder;             // "<output>.temp" is a folder holding a file
        bool result;
        std::vector<int32_t> codes;  // through the error callback
        std::vector<std::string> events;
        const char* after;           // the output after the job (null: none)
        bool folderAtOutput = false;  // a folder with a file stands at the output path
        bool refuseDelete = false;    // the disk refuses to delete the output
    } cases[] = {
        {"missing output", "good.bin", nullptr, false, true, {}, {}, kGood.c_str()},
        {"up to date", "good.bin", kGood.c_str(), false, true, {}, {}, kGood.c_str()},
        {"other content", "good.bin", kOther.c_str(), false, true, {}, {}, kGood.c_str()},
        {"shorter output", "good.bin", "short", false, true, {}, {}, kGood.c_str()},
        {"md5 mismatch", "bad.bin", "old output", false, false, {2111}, {"Agent_Error_2111_EXTRACT MD5_MISMATCH"},
         "old output"},
        {"md5 mismatch, no output", "bad.bin", nullptr, false, false, {2111},
         {"Agent_Error_2111_EXTRACT MD5_MISMATCH"}, nullptr},
        {"zero md5", "nomd5.bin", kNoMd5.c_str(), false, false, {2111}, {"Agent_Error_2111_EXTRACT MD5_MISMATCH"},
         kNoMd5.c_str()},
        {"md5 mismatch beside a folder at the backup name", "bad.bin", "old output", true, false, {2111},
         {"Agent_Error_2111_EXTRACT MD5_MISMATCH"}, "old output"},
        {"failed backup move", "good.bin", kOther.c_str(), true, true, {}, {"Agent_Error_2112_EXTRACT BACKUP_PATH"},
         kGood.c_str()},
        {"delete a file", nullptr, "data", false, true, {}, {}, nullptr},
        {"delete nothing", nullptr, nullptr, false, true, {}, {}, nullptr},
        {"delete a folder", nullptr, nullptr, false, true, {}, {}, nullptr, true},
        {"undeletable file", nullptr, "stays", false, false, {2117}, {"Agent_Error_2117"}, "stays", false, true},
    };
    int n = 0;
    std::vector<std::string> quiet;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the first row nothing has made these folders yet, so the job has to create them
        // itself.
        const std::string output = Path("out" + std::to_string(n++) + "/sub/file.bin");
        // The counter is already raised here: the first row has the folder out0 and the label
        // case1x. The closing x keeps the label of row 1 from being the beginning of that of row
        // 10.
        const std::string label = Label("case" + std::to_string(n) + "x");
        if (c.before != nullptr) {
            WriteDisk(output, c.before);
        }
        struct stat before {};
        const bool existed = ::stat(output.c_str(), &before) == 0;
        // A folder at the backup name makes a move of the old output to it fail. In the row with
        // bad.bin the job stops before it tries one.
        if (c.tempFolder) {
            WriteDisk(output + ".temp/keep.txt", "keep");
        }
        if (c.folderAtOutput) {
            WriteDisk(output + "/inside", "kept");
        }
        RefPtr<AgentJob> job;
        if (c.source != nullptr) {
            job = new ExtractJob(Source(c.source), output, label);
            EXPECT_EQ(job->GetKey(), 0x65787472u);
        } else {
            job = new DeleteJob(output, label);
            EXPECT_EQ(job->GetKey(), 0x646c7465u);
        }
        g_refusedPath = output;
        g_refuseDelete = c.refuseDelete;
        Zentrova::File::GetPathKind("/");  // the stack below is in place
        // The layer is in place only while the job runs, so that the test's own file work before
        // and after is not refused.
        Zentrova::File::PushLayer(Zentrova::File::GetCurrentStack(), &kRefusingDisk);
        const Outcome outcome = RunJob(*job);
        Zentrova::File::PopLayer(Zentrova::File::GetCurrentStack(), &kRefusingDisk);
        g_refuseDelete = false;
        g_refusedPath.clear();
        EXPECT_EQ(outcome.result, c.result);
        // Once in every row, also when the job failed or had nothing to do.
        EXPECT_EQ(outcome.finished, 1);
        EXPECT_EQ(outcome.codes, c.codes);
        if (c.folderAtOutput) {
            EXPECT_EQ(ReadDisk(output + "/inside"), "kept");
        } else if (c.after != nullptr) {
            EXPECT_EQ(ReadDisk(output), c.after);
        } else {
            EXPECT_FALSE(std::filesystem::exists(output));
        }
        if (c.tempFolder) {
            EXPECT_EQ(ReadDisk(output + ".temp/keep.txt"), "keep") << "what stands at the backup name is not ours";
        } else {
            EXPECT_FALSE(std::filesystem::exists(output + ".temp")) << "the backup is removed or put back";
        }
        // The old file still exists under the backup name while the new one is created, so the two
        // cannot have the same inode number. An equal number would mean a write in place.
        if (std::string(c.name) == "other content") {
            struct stat after {};
            ASSERT_EQ(::stat(output.c_str(), &after), 0);
            EXPECT_NE(after.st_ino, before.st_ino) << "the old file was moved aside, a new one written";
        }
        // The inode alone would also survive a rewrite in place, so the modification time is
        // compared as well.
        if (std::string(c.name) == "up to date") {
            struct stat after {};
            ASSERT_EQ(::stat(output.c_str(), &after), 0);
            EXPECT_TRUE(existed);
            EXPECT_EQ(after.st_ino, before.st_ino) << "not rewritten";
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
            EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        }
        for (const std::string& event : c.events) {
            EXPECT_NE(sink_->WaitFor({Hit(event, label)}), "") << event;
        }
        // Absence cannot be waited for, so these labels are kept for the check after the loop.
        if (c.events.empty()) {
            quiet.push_back(label);
        }
    }
    // Hits arrive in order: once a later event is in, a job that sent nothing shows none.
    const std::string last = Label("last");
    // This job is sure to send an event, since its damaged source fails the digest check.
    RefPtr<ExtractJob> job(new ExtractJob(Source("bad.bin"), Path("last.bin"), last));
    RunJob(*job);
    ASSERT_NE(sink_->WaitFor({Hit("Agent_Error_2111_EXTRACT MD5_MISMATCH", last)}), "");
    for (const std::string& label : quiet) {
        EXPECT_TRUE(sink_->Matching("*" + label).empty()) << label;
    }
    const std::string log = Testing::ReadRunLog(kAgentErrorsLog);
    EXPECT_NE(log.find("MD5 Mismatch while reading archive file 'bad.bin'.\n"), std::string::npos);
    EXPECT_NE(log.find("Failed to back up '"), std::string::npos);
    EXPECT_NE(log.find("Failed to delete file '"), std::string::npos);
}

TEST_F(AgentJobsTest, AnOutputThatCannotBeWrittenStaysAsItWas) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "the superuser writes into read-only folders";
    }
    WriteSource();
    // In a folder that cannot be written the backup move fails; the output itself is read-only, so
    // opening it fails too (a writable one would be written in place, which is the job's way).
    const std::string folder = Path("locked");
    const std::string output = folder + "/file.bin";
    WriteDisk(output, "old");
    ASSERT_EQ(::chmod(output.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    const std::string label = Label("locked");
    RefPtr<ExtractJob> job(new ExtractJob(Source("good.bin"), output, label));
    // The folder's rights are restored right after the run; without write permission on it the
    // file inside could not be deleted.
    const Outcome outcome = RunJob(*job);
    ::chmod(folder.c_str(), 0755);
    EXPECT_FALSE(outcome.result);
    // Two steps fail and each sends an event, but only the failed open fails the job, so the
    // callback sees a single code.
    EXPECT_EQ(outcome.codes, std::vector<int32_t>{2112});
    // The open fails before anything is truncated, and RevertBackup leaves an output alone that
    // existed and has no backup.
    EXPECT_EQ(ReadDisk(output), "old");
    EXPECT_NE(sink_->WaitFor({Hit("Agent_Error_2112_EXTRACT BACKUP_PATH", label)}), "");
    EXPECT_NE(sink_->WaitFor({Hit("Agent_Error_2112_EXTRACT DISK_OPEN_FILE_FAILED", label)}), "");
}

TEST_F(AgentJobsTest, AFailedWritePutsTheBackupBack) {
    WriteSource();
    // The rows go through RevertBackup's cases: move the backup back, delete the made file first
    // and then move, and delete a made file where none was before.
    const struct {
        const char* name;
        const char* before;  // null: no output before the job
        bool madeFirst;
    } cases[] = {{"backup put back", "old output", false},
                 {"backup put back over the made file", "old output", true},
                 {"made output removed", nullptr, true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = Path("refused" + std::to_string(n++) + "/file.bin");
        std::filesystem::create_directories(std::filesystem::path(output).parent_path());
        if (c.before != nullptr) {
            WriteDisk(output, c.before);
        }
        g_refusedPath = output;
        g_madeFirst = c.madeFirst;
        // Switched on after WriteDisk has made the old output, so that the refusal meets the job's
        // own open.
        g_refuseCreate = true;
        Zentrova::File::GetPathKind("/");  // the stack below is in place
        Zentrova::File::PushLayer(Zentrova::File::GetCurrentStack(), &kRefusingDisk);
        const std::string label = Label(c.name);
        RefPtr<ExtractJob> job(new ExtractJob(Source("good.bin"), output, label));
        const Outcome outcome = RunJob(*job);
        Zentrova::File::PopLayer(Zentrova::File::GetCurrentStack(), &kRefusingDisk);
        g_refuseCreate = false;
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.codes, std::vector<int32_t>{2112});
        if (c.before != nullptr) {
            EXPECT_EQ(ReadDisk(output), c.before);
        } else {
            EXPECT_FALSE(std::filesystem::exists(output));
        }
        // Nothing may stay at the backup name: the file was moved back in the first two rows and
        // no backup was made in the third.
        EXPECT_FALSE(std::filesystem::exists(output + ".temp"));
        EXPECT_NE(sink_->WaitFor({Hit("Agent_Error_2112_EXTRACT DISK_OPEN_FILE_FAILED", label)}), "");
    }
}

TEST_F(AgentJobsTest, JobsWithoutCallbacksRunAndReport) {
    WriteSource();
    const std::string label = Label("nocallbacks");
    RefPtr<ExtractJob> job(new ExtractJob(Source("bad.bin"), Path("x.bin"), label));
    // Calling an empty std::function throws, so this run relies on the checks in Run and
    // NotifyCompletion.
    EXPECT_FALSE(job->Run());
    // The code can be read from the job afterwards, though no callback took it.
    EXPECT_EQ(job->GetErrorCode(), 2111);
    EXPECT_NE(sink_->WaitFor({Hit("Agent_Error_2111_EXTRACT MD5_MISMATCH", label)}), "");
}

TEST_F(AgentJobsTest, ReportErrorWithoutATagSendsTheCodeAlone) {
    const std::string label = Label("plain");
    // No open source is needed, as ReportError uses just the code, the tag and the label. The job
    // can live on the stack because no RefPtr takes hold of it.
    ExtractJob job(RefPtr<AutocloseFile>(), "unused", label);
    job.ReportError(2112, "");
    EXPECT_NE(sink_->WaitFor({Hit("Agent_Error_2112", label)}), "");
    const std::string tagged = Label("tagged");
    ExtractJob other(RefPtr<AutocloseFile>(), "unused", tagged);
    other.ReportError(2112, "EXTRACT DISK_CONTAINING_FOLDER_DOESN'T_EXIST");
    EXPECT_NE(sink_->WaitFor({Hit("Agent_Error_2112_EXTRACT DISK_CONTAINING_FOLDER_DOESN'T_EXIST", tagged)}), "");
}

// As the catalog runs them: on one worker of a controller, callbacks on that worker.
TEST_F(AgentJobsTest, JobsRunOnAControllersWorker) {
    WriteSource();
    Zentrova::Jobs::JobController controller;
    ASSERT_EQ(controller.AddPool(1), 0);
    // Delete and extract jobs have different keys; sending them all to pool 0 makes them share its
    // one worker.
    for (uint32_t key : {kDeleteJobKey, kExtractJobKey, kOggJobKey, kPatchJobKey}) {
        controller.SetPool(key, 0);
    }
    // Atomic because the worker raises the counts while the test thread reads them in the waiting
    // loop.
    std::atomic<int> finished{0};
    std::atomic<int> failures{0};
    std::vector<RefPtr<AgentJob>> jobs;
    // Jobs 0 and 2 succeed, 1 and 3 fail; with the delete job below that makes five finished and
    // two failures.
    for (int i = 0; i < 4; ++i) {
        jobs.emplace_back(new ExtractJob(Source(i % 2 == 0 ? "good.bin" : "bad.bin"),
                                         Path("pool/" + std::to_string(i) + ".bin"), Label("pool" + std::to_string(i))));
    }
    WriteDisk(Path("pool/gone.bin"), "x");
    jobs.emplace_back(new DeleteJob(Path("pool/gone.bin"), Label("poolgone")));
    for (const RefPtr<AgentJob>& job : jobs) {
        // Callbacks are set before Submit, since the worker may start a job at once. They refer to
        // locals of the test, which must therefore outlive the runs.
        job->SetFinishedCallback([&] { ++finished; });
        job->SetErrorCallback([&](int32_t) { ++failures; });
        ASSERT_TRUE(controller.Submit(RefPtr<Zentrova::Jobs::Job>(job.Get())));
    }
    // At most 3000 turns of 10 ms, about 30 seconds. ProcessCompleted stands before the count so
    // that it is called on each turn, also while jobs are unfinished.
    for (int i = 0; i < 3000 && (controller.ProcessCompleted() || finished.load() < 5); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(finished.load(), 5);
    EXPECT_EQ(failures.load(), 2);
    EXPECT_EQ(ReadDisk(Path("pool/0.bin")), kGood);
    EXPECT_FALSE(std::filesystem::exists(Path("pool/1.bin")));
    EXPECT_FALSE(std::filesystem::exists(Path("pool/gone.bin")));
}

TEST_F(AgentJobsTest, TheSharedFileClosesWithItsLastHolder) {
    WriteSource();
    RefPtr<AutocloseFile> source = Source("good.bin");
    {
        // The second reference is the job's own; it goes when the block ends and the job is
        // destroyed.
        RefPtr<ExtractJob> job(new ExtractJob(source, Path("a.bin"), Label("shared")));
        EXPECT_EQ(source->RefCount(), 2);
        EXPECT_TRUE(job->Run());
    }
    EXPECT_EQ(source->RefCount(), 1);
    // The job has read this handle to its end already, yet the content can be read again in full.
    EXPECT_EQ(Testing::ReadArchiveFile(source->GetHandle()), kGood);
}

}  // namespace
}  // namespace Duvaz

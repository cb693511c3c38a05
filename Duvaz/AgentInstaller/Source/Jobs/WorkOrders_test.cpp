// Work orders over archives our writer made and Ogg files from Debian's oggenc: for each kind of
// order and source form, the jobs it queues (seen in their log lines and the pools they wait in),
// and the written file byte for byte, into an archive target and into loose files; the orders that
// fall back to the raw chain; zero fills; patch orders; refused edges.
#include "Duvaz/AgentInstaller/Source/Jobs/WorkOrders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/ConflictManagerTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Targets/FileTargets.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Jobs/JobTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Targets/KVRTarget.h"
#include "Duvaz/AgentInstaller/Source/Jobs/WriteJobs.h"
#include "Shared/Shared/OggConverter/OggTestFixture.h"
#include "System/Jobs/Jobs.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/SComp.h"
#include "System/Log/Log.h"
#include "System/Platform/Folders.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace Testing = Zentrova::Streaming::Testing;
using InstallerTesting::Compressible;

// Function-local static, so one default-made instance lives until the program ends and outlasts
// each target that is handed a reference to it.
const UninstallInfo& NormalUninstall() {
    static const UninstallInfo info;
    return info;
}

// One entry for WriteSourceArchive. Zero flags mean the data is stored as it is, and the method is
// then ignored, so the 0 that stored entries give there is never passed on.
struct SourceFile {
    std::string name;
    std::string data;
    uint32_t flags;   // 0x200: compressed
    uint8_t method;   // compression method when compressed
};

// An archive of the files, each stored in its own form.
void WriteSourceArchive(const std::string& path, const std::vector<SourceFile>& files) {
    // An ASSERT here leaves only this helper, not the test that called it. The caller runs on, and
    // its own open of the archive is what reports next.
    uint64_t archive = 0;
    ASSERT_TRUE(SFileCreateArchiveByPath(path.c_str(), 0, 0, &archive, nullptr));
    for (const SourceFile& file : files) {
        // The method is a setting of the archive and not of the file, so it is set again before
        // each create. A stored file passes zlib in place of its own method field, which holds 0
        // in these tests.
        const System_SComp::Method method{file.flags != 0 ? file.method : uint8_t(System_SComp::kTypeZlib), 0};
        SFileSetCompressionMethods(archive, 1, &method);
        SFileHandle* handle = nullptr;
        ASSERT_TRUE(SFileCreateFile(archive, file.name.c_str(), static_cast<uint32_t>(file.data.size()), file.flags,
                                    &handle));
        // An empty file skips the write call and is only created and closed.
        ASSERT_TRUE(file.data.empty() || SFileWriteFile(handle, file.data.data(), static_cast<uint32_t>(file.data.size())));
        ASSERT_TRUE(SFileCloseFile(handle));
    }
    // The archive's own lists go in zlib.
    const System_SComp::Method zlib{System_SComp::kTypeZlib, 0};
    // Without this the method set for the last file would still be in force at the close: a list
    // of files that ends with an LZMA entry would leave LZMA set.
    SFileSetCompressionMethods(archive, 1, &zlib);
    ASSERT_TRUE(SFileCloseArchive(archive));
}

// Opened in binary so that sizes and bytes compare exactly. A file that cannot be opened gives an
// empty string, the same result as a file of zero length.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The installer's state, arguments, log and job controller are shared by the whole process, so the
// fixture sets them up before each test and clears them after it. Targets are made under game/ in
// the scratch folder. Source archives are opened through the helpers, which leave the handles in
// opened_ for TearDown to close.
class WorkOrdersTest : public Shared::OggTesting::WithOggTools<Testing::ScratchTest> {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        fs::create_directories(Path("game"));
        InstallerTesting::BeginConflictManagerRun(ConvertToInstallerPath(Path("game")) + "\\", Path("journals"));
        InstallerState& state = InstallerState::Instance();
        // The same root, with its trailing backslash, goes to the conflict manager above and to
        // the state here. Loose destinations such as zeros.bin carry no root of their own, and the
        // tests look for them under game/.
        state.targetPath = ConvertToInstallerPath(Path("game")) + "\\";
        state.passCounter = 1;
        InstallerArgs::Clear();
        InstallLog::Instance().Clear();
        InstallerTesting::TakeJobStatuses();
    }
    void TearDown() override {
        // The handles are closed first, while the state and the scratch folder are still in place.
        // Each handle in the list is closed here, so a test that gives one away must take it out
        // of the list.
        for (uint64_t archive : opened_) {
            SFileCloseArchive(archive);
        }
        InstallerState::Instance().targetPath.clear();
        InstallerState::Instance().passCounter = 0;
        InstallerArgs::Clear();
        InstallerTesting::EndConflictManagerRun();
        ScratchTest::TearDown();
    }
    // The returned handle belongs to the fixture and callers must not close it. The open is
    // checked with EXPECT because an ASSERT cannot be used in a function that returns a value.
    uint64_t OpenSource(const std::string& name, const std::vector<SourceFile>& files) {
        WriteSourceArchive(Path(name), files);
        uint64_t archive = 0;
        EXPECT_TRUE(SFileOpenArchive(Path(name).c_str(), 0, 0, &archive));
        opened_.push_back(archive);
        return archive;
    }
    std::shared_ptr<KVRTarget> ArchiveTarget(const std::string& name) {
        // The target starts from an empty file at its path, so tests that need several archives
        // give each one its own name.
        Testing::WriteWhole(Path("game/" + name), "");
        return std::make_shared<KVRTarget>(ConvertToInstallerPath(Path("game/" + name)), 0,
                                           ConflictResolution::Replace(), NormalUninstall(), "");
    }
    // An archive written by an archive target, so that its stored form is the one targets keep and
    // copies in stored form are possible.
    uint64_t OpenTargetWritten(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
        {
            // The writer lives only in this inner block: it is released and destroyed before the
            // same path is opened for reading below.
            std::shared_ptr<KVRTarget> writer = ArchiveTarget(name);
            for (const auto& [fileName, data] : files) {
                uint32_t handle = 0;
                EXPECT_EQ(writer->Open(fileName, "", static_cast<uint32_t>(data.size()), "", 0, &handle).code,
                          kInstallerSuccess);
                // Each file goes in with a single write of its full size, the size already
                // announced to Open; position -1 stands for a whole file, as in RepackJobContext.
                EXPECT_EQ(writer->Write(handle, data.data(), static_cast<uint32_t>(data.size()), -1).code,
                          kInstallerSuccess);
                EXPECT_EQ(writer->Close(handle).code, kInstallerSuccess);
            }
            EXPECT_EQ(writer->ReleaseTarget().code, kInstallerSuccess);
        }
        uint64_t archive = 0;
        EXPECT_TRUE(SFileOpenArchive(Path("game/" + name).c_str(), 0, 0, &archive));
        opened_.push_back(archive);
        return archive;
    }
    std::shared_ptr<FileTarget> LooseTarget() {
        return std::make_shared<FileTarget>(ConflictResolution::Replace(), NormalUninstall());
    }
    // Opens the archive anew from disk, so it sees only what the target has finished: release the
    // target first. Errors come back as text in angle brackets and not as a test failure, which
    // leaves it to the caller's comparison to deal with them.
    std::string ReadBack(const std::string& archive, const std::string& name) {
        KVRArchive opened;
        if (opened.Open(archive, 2000, 0).code != kInstallerSuccess) {
            return "<no archive>";
        }
        Zentrova::Util::Buffer<0, unsigned char> buffer;
        const InstallerStatus status = KVRFile::ReadEntireFile(name, opened.GetHandle(), &buffer);
        if (status.code != kInstallerSuccess) {
            return "<no file: " + status.message + ">";
        }
        return std::string(reinterpret_cast<char*>(buffer.data), buffer.size);
    }

    // Builds one order of input into the target as destName, notes the pools' pending counts, runs
    // the jobs; the runner's status (merged with the builder's) and standard output.
    struct Outcome {
        InstallerStatus built;
        InstallerStatus ran;
        // Indexed by the controller's pool constants: kReadPool, kComputePool and kWritePool.
        std::array<int32_t, 3> pending{};
        std::string output;
    };
    // Only slot 0 gets a name. Its channel stays 0 and its digest all zero, so nothing is checked
    // against a digest; tests that need other slots, channels or digests fill RepackInputs and
    // call the builder themselves.
    Outcome Run(WorkOrderBuilder builder, uint64_t archive, RepackTarget& target, const std::string& input,
                const std::string& destName, int32_t expectedSize = -1, int64_t position = -1) {
        InstallerJobController& controller = InstallerTesting::JobController();
        RepackInputs inputs;
        inputs.names[0] = input;
        RepackOutput output;
        output.target = &target;
        output.destName = destName;
        output.expectedSize = expectedSize;
        RepackJobContext context;
        context.writePosition = position;
        // The order's size and its expected size are the same number here. With the default of -1
        // the output may have any size.
        context.size = expectedSize;
        Outcome outcome;
        // The capture spans both building and running, so log lines from either are seen. Only one
        // capture can be open at a time, so nothing may return between here and the matching
        // GetCapturedStdout.
        testing::internal::CaptureStdout();
        // The target's own answer about compression becomes fileFlags. This is how the same raw
        // order gets a compress job for an archive and none for loose files.
        builder(outcome.built, archive, target.ShouldCompress(destName, 1), controller, inputs, output, context);
        for (int pool = 0; pool < 3; ++pool) {
            // Counted between building and running, because the jobs only wait until
            // RunInstallerJobs drives the controller. A job that still depends on another is in no
            // pool yet, so a chain shows up as 1 in the pool of its first job.
            outcome.pending[pool] = controller.GetPendingCount(pool);
        }
        outcome.ran = RunInstallerJobs(0);
        outcome.output = testing::internal::GetCapturedStdout();
        return outcome;
    }

    // Source archives that TearDown still has to close.
    std::vector<uint64_t> opened_;
};

bool Has(const std::string& output, const std::string& part) { return output.find(part) != std::string::npos; }

TEST_F(WorkOrdersTest, EachOrderQueuesItsChainAndWritesTheExpectedFile) {
    const std::string text = Compressible(300000);
    const std::string pattern = Testing::PatternBytes(70000, 3);
    const Shared::OggTesting::Bytes oggBytes = Encode("voice", 2, 22050, 1.0);
    const std::string ogg(oggBytes.begin(), oggBytes.end());
    // The expected WAV comes from Oggdec over the same bytes and not from the order under test, so
    // the two decoders check each other.
    const Shared::OggTesting::Bytes wavBytes = Oggdec("voice", oggBytes);
    const std::string wav(wavBytes.begin(), wavBytes.end());
    const uint64_t source = OpenSource("source.kvr", {{"Data\\stored.bin", pattern, 0, 0},
                                                     {"Data\\zlib.txt", text, 0x200, System_SComp::kTypeZlib},
                                                     {"Data\\bzip2.txt", text, 0x200, System_SComp::kTypeBzip2},
                                                     {"Data\\lzma.txt", text, 0x200, System_SComp::kTypeLzma},
                                                     {"Sound\\voice.ogg", ogg, 0, 0}});
    // This archive was written by a target, so its stored form can go into another target
    // unchanged. source.kvr has a different sector size, which is why the copy order has to
    // decompress and compress zlib.txt again.
    const uint64_t targetWritten = OpenTargetWritten("written.kvr", {{"Data\\copied.txt", text}});
    // The jobs that must run are listed with their whole success tag, those that must not by bare
    // name, so that even a failure line of such a job would break the case. The Ogg decode has no
    // entry of its own; the written bytes, which must equal the WAV and not the Ogg file, show
    // that it ran.
    const struct {
        const char* name;
        WorkOrderBuilder builder;
        std::string input;
        bool intoArchive;
        std::string expected;
        std::vector<std::string> jobs;     // log lines of the jobs that ran
        std::vector<std::string> notJobs;  // and of those that must not
    } cases[] = {
        {"raw stored into loose files: read, write", BuildRawWorkOrder, "Data\\stored.bin", false, pattern,
         {"[Succeeded-Readjob]", "[Succeeded-Writejob]"}, {"Decompressjob", "CompressJob"}},
        {"raw stored into an archive: read, compress, write", BuildRawWorkOrder, "Data\\stored.bin", true, pattern,
         {"[Succeeded-Readjob]", "[Succeeded-CompressJob]", "[Succeeded-Writejob]"}, {"Decompressjob"}},
        {"raw zlib into loose files", BuildRawWorkOrder, "Data\\zlib.txt", false, text,
         {"[Succeeded-Readjob]", "[Succeeded-Decompressjob]", "[Succeeded-Writejob]"}, {"CompressJob"}},
        {"raw zlib into an archive", BuildRawWorkOrder, "Data\\zlib.txt", true, text,
         {"[Succeeded-Readjob]", "[Succeeded-Decompressjob]", "[Succeeded-CompressJob]", "[Succeeded-Writejob]"}, {}},
        {"raw bzip2 into loose files", BuildRawWorkOrder, "Data\\bzip2.txt", false, text,
         {"[Succeeded-Decompressjob]", "[Succeeded-Writejob]"}, {}},
        {"raw LZMA into an archive", BuildRawWorkOrder, "Data\\lzma.txt", true, text,
         {"[Succeeded-Decompressjob]", "[Succeeded-CompressJob]", "[Succeeded-Writejob]"}, {}},
        {"kvrcopy into loose files falls back to raw", BuildKVRCopyWorkOrder, "Data\\copied.txt", false, text,
         {"[Succeeded-Readjob]", "[Succeeded-Decompressjob]", "[Succeeded-Writejob]"}, {"CompressJob"}},
        {"kvrcopy into an archive copies the stored form", BuildKVRCopyWorkOrder, "Data\\copied.txt", true, text,
         {"[Succeeded-Readjob]", "[Succeeded-Writejob]"}, {"Decompressjob", "CompressJob"}},
        {"kvrcopy from another sector size falls back to raw", BuildKVRCopyWorkOrder, "Data\\zlib.txt", true, text,
         {"[Succeeded-Decompressjob]", "[Succeeded-CompressJob]", "[Succeeded-Writejob]"}, {}},
        {"ogg into loose files: read, decode, write", BuildOggWorkOrder, "Sound\\voice.ogg", false, wav,
         {"[Succeeded-Readjob]", "[Succeeded-Writejob]"}, {"CompressJob"}},
        {"ogg into an archive is always compressed", BuildOggWorkOrder, "Sound\\voice.ogg", true, wav,
         {"[Succeeded-Readjob]", "[Succeeded-CompressJob]", "[Succeeded-Writejob]"}, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dest = "Out\\file" + std::to_string(n) + ".bin";
        // The counter goes up here, after dest has used it, so both names carry the same number:
        // case 3, raw zlib into an archive, writes Out\file3.bin into target3.kvr.
        const std::string archiveName = "target" + std::to_string(n++) + ".kvr";
        std::shared_ptr<RepackTarget> target;
        if (c.intoArchive) {
            target = ArchiveTarget(archiveName);
        } else {
            target = LooseTarget();
            fs::create_directories(Path("game/Out"));
            Testing::WriteWhole(Path("game/" + ConvertToNativePath(dest)), "");  // the conflict check's create
        }
        // Declared after target, so it goes out of scope first at the end of each pass, while the
        // target is still alive.
        InstallerTesting::CurrentTarget current(target);
        const uint64_t from = c.input == "Data\\copied.txt" ? targetWritten : source;
        const Outcome outcome = Run(c.builder, from, *target, c.input, dest);
        EXPECT_EQ(outcome.built.code, kInstallerSuccess) << outcome.built.message;
        EXPECT_EQ(outcome.ran.code, kInstallerSuccess) << outcome.ran.message;
        EXPECT_EQ(outcome.pending[InstallerJobController::kReadPool], 1) << "only the read can start";
        // The later jobs wait for the read and are not in their pools yet. Even the four jobs of
        // raw zlib into an archive give 1, 0, 0.
        EXPECT_EQ(outcome.pending[InstallerJobController::kComputePool], 0);
        EXPECT_EQ(outcome.pending[InstallerJobController::kWritePool], 0);
        for (const std::string& job : c.jobs) {
            EXPECT_TRUE(Has(outcome.output, job)) << job << "\n" << outcome.output;
        }
        for (const std::string& job : c.notJobs) {
            EXPECT_FALSE(Has(outcome.output, job)) << job << "\n" << outcome.output;
        }
        // The write names the original input even when the data was converted on the way, as with
        // voice.ogg. Matching up to the line break also pins the end of the line.
        EXPECT_TRUE(Has(outcome.output, " [Succeeded-Writejob] dest=" + dest + " input=" + c.input + "\n"))
            << outcome.output;
        std::string written;
        if (c.intoArchive) {
            // The archive can be read back only after its target has been released. A loose file
            // is read below with its target still held.
            ASSERT_EQ(target->ReleaseTarget().code, kInstallerSuccess);
            written = ReadBack(Path("game/" + archiveName), dest);
        } else {
            written = ReadFile(Path("game/" + ConvertToNativePath(dest)));
        }
        EXPECT_EQ(written.size(), c.expected.size());
        // Compared with EXPECT_TRUE so that a mismatch prints a short note and not two strings of
        // up to 300000 bytes; the size is checked on its own line above to give a first hint.
        EXPECT_TRUE(written == c.expected) << "bytes differ";
    }
}

// expectedSize is held against the stored form, both when the copy order decides whether it can
// copy and when the write job checks what it got. With 50000 given, the copy order turns into the
// raw one, which unpacks the 50000 bytes, packs them again and is refused at the write. Both
// builders must therefore end alike.
TEST_F(WorkOrdersTest, AKVRCopyWhoseExpectedSizeDiffersFromTheStoredSizeIsTheRawOrder) {
    const std::string text = Compressible(50000);
    const uint64_t source = OpenTargetWritten("source.kvr", {{"Data\\a.txt", text}});
    // The stored form is far smaller than the file: 50000 is not its stored size.
    for (WorkOrderBuilder builder : {BuildKVRCopyWorkOrder, BuildRawWorkOrder}) {
        std::shared_ptr<KVRTarget> target = ArchiveTarget(builder == BuildRawWorkOrder ? "raw.kvr" : "copy.kvr");
        InstallerTesting::CurrentTarget current(target);
        const Outcome outcome = Run(builder, source, *target, "Data\\a.txt", "a.txt", 50000);
        EXPECT_EQ(outcome.built.code, kInstallerSuccess);
        EXPECT_TRUE(Has(outcome.output, "[Succeeded-Decompressjob]")) << outcome.output;
        EXPECT_TRUE(Has(outcome.output, "[Succeeded-CompressJob]")) << outcome.output;
        // The stored form that reaches the write is not 50000 bytes: nothing written, an error.
        EXPECT_EQ(outcome.ran.code, kInstallerError);
        // In these tests 108 is the id of a failure inside a running job; 111 is the one
        // InstallFailedError gives while a graph is being built.
        EXPECT_EQ(outcome.ran.errorId, 108);
        EXPECT_TRUE(Has(outcome.ran.message, "Write job cancelled dest=a.txt input=Data\\a.txt. Expected size to be "
                                             "50000 bytes"))
            << outcome.ran.message;
        // A refused write does not spoil the target: it still closes without an error.
        EXPECT_EQ(target->ReleaseTarget().code, kInstallerSuccess);
    }
}

TEST_F(WorkOrdersTest, AMigratedVersionFileTakesTheMigrationRawChainOnTheWriteThread) {
    const uint64_t source =
        OpenTargetWritten("source.kvr", {{"Data\\game.version", "build 123456"}, {"Data\\notes.txt", "twelve bytes"}});
    const struct {
        std::string input;
        // Whether the file must take the raw chain. A compress job in the log tells the two apart,
        // since a copy in stored form has none.
        bool raw;
    } cases[] = {{"Data\\game.version", true}, {"Data\\notes.txt", false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::shared_ptr<KVRTarget> target = ArchiveTarget("migrated" + std::to_string(n) + ".kvr");
        const Outcome outcome = Run(BuildMigrationKVRCopyWorkOrder, source, *target, c.input, "out.bin");
        EXPECT_EQ(outcome.ran.code, kInstallerSuccess) << outcome.ran.message;
        EXPECT_EQ(outcome.pending[InstallerJobController::kReadPool], 0);
        EXPECT_EQ(outcome.pending[InstallerJobController::kWritePool], 1) << "the migration read waits with the writes";
        EXPECT_EQ(Has(outcome.output, "[Succeeded-CompressJob]"), c.raw) << outcome.output;
        ASSERT_EQ(target->ReleaseTarget().code, kInstallerSuccess);
        // Both source files are 12 bytes long, so the size is the same by either route. The
        // counter goes up only here, so this name matches the one the target was made with.
        EXPECT_EQ(ReadBack(Path("game/migrated" + std::to_string(n++) + ".kvr"), "out.bin").size(), 12u);
    }
    // The one known digest goes raw too.
    KVRDigest digest{};
    // One byte other than zero is enough to make this a real digest, as all zero would mean no
    // check.
    digest[0] = 0x5a;
    SetRawMigrationDigest(digest.data());
    std::shared_ptr<KVRTarget> target = ArchiveTarget("known.kvr");
    // Built by hand because Run has no parameter for a digest.
    InstallerJobController& controller = InstallerTesting::JobController();
    RepackInputs inputs;
    inputs.names[0] = "Data\\notes.txt";
    inputs.md5s[0] = digest;  // not the file's digest: the open fails, the raw order's open too
    RepackOutput output;
    output.target = target.get();
    output.destName = "out.bin";
    InstallerStatus status;
    BuildMigrationKVRCopyWorkOrder(status, source, 1, controller, inputs, output, RepackJobContext());
    // The digest is a setting of the whole process, so it is forgotten right after the build,
    // before any check, and cannot reach a later test.
    SetRawMigrationDigest(nullptr);
    EXPECT_EQ(status.code, kInstallerError) << "the raw order's own open failure";
    // An order that fails while it is being built leaves no job behind in any pool.
    EXPECT_EQ(controller.GetMaxPendingCount(), 0);
}

TEST_F(WorkOrdersTest, ZeroFillsWriteZerosInPiecesAndRefuseANegativeSize) {
    std::shared_ptr<FileTarget> target = LooseTarget();
    Testing::WriteWhole(Path("game/zeros.bin"), "");
    InstallerTesting::CurrentTarget current(target);
    // Both sizes go to the same file at position 0. The first run writes 12582912 zeros; the
    // second has nothing to write and must leave them alone, which the size check after the loop
    // confirms.
    for (int32_t size : {12 * 1048576, 0}) {
        SCOPED_TRACE(size);
        const Outcome outcome = Run(BuildZeroFillWorkOrder, 0, *target, "", "zeros.bin", size, 0);
        EXPECT_EQ(outcome.built.code, kInstallerSuccess);
        // A write job is queued even for size 0, so an empty fill still goes through the
        // controller.
        EXPECT_EQ(outcome.pending[InstallerJobController::kWritePool], 1);
        EXPECT_EQ(outcome.ran.code, kInstallerSuccess) << outcome.ran.message;
    }
    const std::string zeros = ReadFile(Path("game/zeros.bin"));
    EXPECT_EQ(zeros.size(), 12u * 1048576);
    EXPECT_EQ(zeros.find_first_not_of('\0'), std::string::npos);
    // For other orders -1 means any size, but a zero fill has no input from which a size could
    // come, so the builder refuses it and queues nothing.
    const Outcome refused = Run(BuildZeroFillWorkOrder, 0, *target, "", "zeros.bin", -1, 0);
    EXPECT_EQ(refused.built.code, kInstallerError);
    EXPECT_EQ(refused.pending[InstallerJobController::kWritePool], 0);
    ReleaseZeroBlock();
}

TEST_F(WorkOrdersTest, PatchOrders) {
    InstallerJobController& controller = InstallerTesting::JobController();
    std::shared_ptr<KVRTarget> target = ArchiveTarget("patched.kvr");
    RepackOutput output;
    output.target = target.get();
    output.destName = "big.bin";
    // No patch among inputs 1 to 7: success, and nothing queued.
    RepackInputs none;
    none.names[0] = "Data\\base.bin";
    InstallerStatus status;
    BuildPatchWorkOrder(status, 0, 0, controller, none, output, RepackJobContext());
    EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
    EXPECT_EQ(status.message, "");
    EXPECT_EQ(controller.GetMaxPendingCount(), 0);
    // A patch above 100 MiB: one copy-patch job, no read.
    const uint64_t patches = OpenSource("patches.kvr", {{"Patches\\big.patch", std::string(101 * 1048576, 'C'), 0, 0},
                                                       {"Patches\\small.patch", "COPY", 0, 0}});
    // The orders below pass 0 as source archive. The patch is found through its channel: the 2
    // given here is the 2 in channels[3].
    InstallerState::Instance().PushArchive(2, patches);
    opened_.pop_back();  // the state closes it
    RepackInputs big;
    big.names[0] = "Data\\base.bin";
    // Slots 1 and 2 stay empty, which makes the builder look past them for the first input that
    // has a name.
    big.names[3] = "Patches\\big.patch";
    big.channels[3] = 2;
    testing::internal::CaptureStdout();
    BuildPatchWorkOrder(status, 0, 0, controller, big, output, RepackJobContext());
    EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
    // The copy-patch job waits in the same pool as reads do, so the count alone cannot tell them
    // apart; the missing Readjob line below does.
    EXPECT_EQ(controller.GetPendingCount(InstallerJobController::kReadPool), 1);
    InstallerStatus ran = RunInstallerJobs(0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(Has(out, "Readjob")) << out;
    EXPECT_EQ(ran.code, kInstallerSuccess) << ran.message;
    // A small one: its read, then the setup job of the second stage, which applies it and writes.
    output.destName = "small.bin";
    // Keeps slot 3 and channel 2 of the large order and changes only the patch's name, so the
    // patch's size alone decides which way the order goes.
    RepackInputs small = big;
    small.names[3] = "Patches\\small.patch";
    status = InstallerStatus();
    testing::internal::CaptureStdout();
    BuildPatchWorkOrder(status, 0, 0, controller, small, output, RepackJobContext());
    EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
    // The write belongs to a graph that is added only while the first one runs, so this call has
    // to go on until jobs queued along the way are done too.
    ran = RunInstallerJobs(0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Has(out, "[Succeeded-Readjob]")) << out;
    EXPECT_EQ(ran.code, kInstallerSuccess) << ran.message;
    EXPECT_TRUE(Has(out, "[Succeeded-Writejob] dest=small.bin")) << out;
    // Popped only after both runs, because their jobs read the patches from this archive.
    EXPECT_EQ(InstallerState::Instance().PopArchive().code, kInstallerSuccess);
    EXPECT_EQ(target->ReleaseTarget().code, kInstallerSuccess);
    // The expected contents are the bytes of the patches themselves. Data\base.bin is never
    // created in this test, and the orders succeed without it.
    EXPECT_EQ(ReadBack(Path("game/patched.kvr"), "small.bin"), "COPY");
    EXPECT_EQ(ReadBack(Path("game/patched.kvr"), "big.bin"), std::string(101 * 1048576, 'C'));
}

TEST_F(WorkOrdersTest, ADamagedEntryFailsItsOrderWithoutAWrite) {
    const std::string text = Compressible(300000);
    WriteSourceArchive(Path("damaged.kvr"), {{"Data\\a.txt", text, 0x200, System_SComp::kTypeZlib}});
    uint64_t offset = 0;
    uint64_t stored = 0;
    {
        uint64_t archive = 0;
        ASSERT_TRUE(SFileOpenArchive(Path("damaged.kvr").c_str(), 0, 0, &archive));
        SFileHandle* file = nullptr;
        ASSERT_EQ(KVRFile::OpenFromArchive("Data\\a.txt", nullptr, archive, 0x400, &file, -1).code, kInstallerSuccess);
        // Position and stored size are taken from the intact archive, which is then closed before
        // its bytes are changed on disk.
        offset = SFileGetFileDataOffsetEntry(file);
        stored = SFileGetFileCompressedSizeEntry(file);
        SFileCloseFile(file);
        SFileCloseArchive(archive);
    }
    // Leaves room for the damage: with 201 stored bytes the 64 bytes of garbage start at 100 and
    // end at 164, inside this entry's data, and the first half stays as it was.
    ASSERT_GT(stored, 200u);
    {
        // Opening for both input and output keeps the existing contents; output alone would cut
        // the archive to nothing.
        std::fstream bytes(Path("damaged.kvr"), std::ios::in | std::ios::out | std::ios::binary);
        bytes.seekp(static_cast<std::streamoff>(offset + stored / 2));
        const std::string garbage(64, '\x5a');
        bytes.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    uint64_t archive = 0;
    ASSERT_TRUE(SFileOpenArchive(Path("damaged.kvr").c_str(), 0, 0, &archive));
    // Added by hand because OpenSource would write the archive afresh before opening it.
    opened_.push_back(archive);
    std::shared_ptr<FileTarget> target = LooseTarget();
    Testing::WriteWhole(Path("game/a.txt"), "");
    InstallerTesting::CurrentTarget current(target);
    const Outcome outcome = Run(BuildRawWorkOrder, archive, *target, "Data\\a.txt", "a.txt");
    EXPECT_EQ(outcome.built.code, kInstallerSuccess) << "the damage shows only when the bytes are decoded";
    EXPECT_EQ(outcome.ran.code, kInstallerError);
    EXPECT_EQ(outcome.ran.errorId, 108);
    EXPECT_TRUE(Has(outcome.ran.message, "DecompressJob::Execute()")) << outcome.ran.message;
    // No line of a write job at all, not even a failed one: the failed decompression stops the
    // chain before the write starts. The file below therefore keeps its zero length.
    EXPECT_FALSE(Has(outcome.output, "Writejob")) << outcome.output;
    EXPECT_TRUE(ReadFile(Path("game/a.txt")).empty());
}

TEST_F(WorkOrdersTest, ARefusedEdgeIsTheInstallFailedErrorAndALineInTheErrorLog) {
    // Sends the error log into the scratch folder. The log's path is forgotten after each change
    // of this setting, here and at the end, so that it is worked out again from the new folder.
    Zentrova::Platform::SetSharedFolderSetting(Path("shared"));
    ForgetInstallerErrorsLogPath();
    // This graph never goes to the controller, so the test has to destroy it itself, and none of
    // its jobs ever runs. That is why an empty HSFileJobData will do as the source.
    Zentrova::Jobs::JobGraph* graph = Zentrova::Jobs::JobGraph::Create();
    SourceData source(new HSFileJobData);
    int32_t prev = -1;
    EXPECT_EQ(AddReadJob(graph, source, &prev, 0).code, kInstallerSuccess);
    // Kept because the next step function moves prev on to its own job.
    const int32_t read = prev;
    EXPECT_EQ(AddOggVorbisToWavJob(graph, 0, &prev, 0).code, kInstallerSuccess);
    prev = read;  // the read feeds a job already
    const InstallerStatus refused = AddOggVorbisToWavJob(graph, 0, &prev, 0);
    Zentrova::Jobs::JobGraph::Destroy(graph);
    EXPECT_EQ(refused.code, kInstallerError);
    EXPECT_EQ(refused.errorId, 111);
    EXPECT_EQ(refused.message, FormatLocalizedString("{InstallFailed} {ContactTechSupport}"));
    // The user's message is a general one; the actual cause is found only in this log.
    EXPECT_TRUE(Has(ReadFile(Path("shared/Zentrova/InstallerErrors/InstallerErrors.log")), "Failed to connect jobs"));
    // The setting outlives the test, so the scratch path is taken out of it before the folder goes
    // away.
    Zentrova::Platform::SetSharedFolderSetting("");
    ForgetInstallerErrorsLogPath();
}

}  // namespace

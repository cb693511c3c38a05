// Chains of installer jobs built by hand over archives our writer made: read, decompress, compress
// and write into an archive target, read back byte for byte; a stored copy through a block-entry
// job; the compressor's result length; the failure forms of the decompress and compress jobs on
// streamed and other targets; Ogg Vorbis streams from Debian's oggenc decoded as oggdec does.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/ConflictManagerTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Jobs/ConvertJobs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Jobs/JobTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Targets/KVRTarget.h"
#include "Duvaz/AgentInstaller/Source/Jobs/ReadJobs.h"
#include "Shared/Shared/OggConverter/OggTestFixture.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace Testing = Zentrova::Streaming::Testing;
using InstallerTesting::ChainLink;
using InstallerTesting::KeepJob;
using InstallerTesting::OpenJobFile;
using InstallerTesting::RunChain;
using InstallerTesting::Compressible;
using Zentrova::Jobs::RefPtr;


// Links installer jobs into short chains, runs them through RunChain and compares what comes out
// with bytes known beforehand. Input 0 of a job mostly holds a fixed thing set by hand, such as a
// file or a target, and the number beside a later job in a chain is the input that takes the
// result of the job before it. A chain ends in StoredWriteJob when the result belongs in an
// archive, or in KeepJob when the test looks at the buffer itself. The fixture sets the
// process-wide installer state, arguments and log afresh for each test, and a target must be
// released before its archive is read back.
const UninstallInfo& NormalUninstall() {
    // A function-local static, so the reference stays valid for a target made at any point of the
    // run.
    static const UninstallInfo info;
    return info;
}

// The end of a chain into a repack target: the stored bytes, with the entry of the file the buffer
// refers to (a compressor's or the source's), as the write job of the runner will do.
class StoredWriteJob : public InstallerJob {
public:
    // Two inputs: 0 is the target, set by hand, and 1 is the buffer that the chain fills in.
    explicit StoredWriteJob(std::string name) : InstallerJob(2, 0), name_(std::move(name)) {}
    bool Run() override {
        auto* target = dynamic_cast<RepackTargetData*>(GetInput(0));
        auto* data = dynamic_cast<ManagedBuffer*>(GetInput(1));
        // The size given is that of the stored bytes in the buffer, not of the file once unpacked.
        // Statuses up to kInstallerMessage count as success here and at the end of Run.
        InstallerStatus status = target->Open(name_, "", data->size, "");
        if (status.code > kInstallerMessage) {
            ReportStatus(status);
            return false;
        }
        // The bytes are already in stored form, so the new entry has to describe them as the
        // source's entry does, or a reader would unpack them wrongly. It needs the handle from
        // Open, hence its place after it. A buffer that refers to no file keeps the entry that
        // Open made.
        if (data->GetSourceFile() != nullptr) {
            EXPECT_TRUE(SFileCopyFileEntryInfo(RepackHandles::Get(target->GetHandle()), data->GetSourceFile()));
        }
        // The write's status is folded into that of Open, and the entry is closed before the
        // result is looked at, so a failed write closes its handle too.
        MergeStatus(status, target->GetTarget()->Write(target->GetHandle(), data->data, data->size, -1));
        target->GetTarget()->Close(target->GetHandle());
        if (status.code > kInstallerMessage) {
            ReportStatus(status);
        }
        return status.code <= kInstallerMessage;
    }
    uint32_t GetKey() override { return InstallerJobTags::kWrite; }

private:
    std::string name_;
};

class JobChainTest : public Shared::OggTesting::WithOggTools<Testing::ScratchTest> {
protected:
    // The scratch folder comes first, since each path below lies in it, and the game folder must
    // exist before the conflict manager's run begins over it.
    void SetUp() override {
        ScratchTest::SetUp();
        fs::create_directories(Path("game"));
        InstallerTesting::BeginConflictManagerRun(ConvertToInstallerPath(Path("game")) + "\\", Path("journals"));
        InstallerState::Instance().passCounter = 1;
        InstallerArgs::Clear();
        InstallLog::Instance().Clear();
        // Called for its effect, the result being dropped: statuses left by an earlier test must
        // not turn up in the first chain of this one.
        InstallerTesting::TakeJobStatuses();
        InstallerTesting::WriteArchive(Path("source.kvr"), {{"Data\\a.txt", Compressible(300000)}});
        InstallerTesting::WriteArchive(Path("plain.kvr"), {{"Data\\b.bin", Testing::PatternBytes(40000, 5)}}, 0);
        // If this fails, gtest skips the test body but still calls TearDown.
        ASSERT_TRUE(SFileOpenArchive(Path("source.kvr").c_str(), 0, 0, &source_));
    }
    // The source archive is closed before the base class's TearDown because its file lies in the
    // scratch folder.
    void TearDown() override {
        SFileCloseArchive(source_);
        InstallerState::Instance().passCounter = 0;
        InstallerArgs::Clear();
        InstallerTesting::EndConflictManagerRun();
        ScratchTest::TearDown();
    }
    // An archive target over a new empty file of the install folder.
    std::unique_ptr<KVRTarget> Target(const std::string& name) {
        Testing::WriteWhole(Path("game/" + name), "");
        return std::make_unique<KVRTarget>(ConvertToInstallerPath(Path("game/" + name)), 0, ConflictResolution::Replace(),
                                           NormalUninstall(), "");
    }
    // Failures come back as short text in angle brackets, so a comparison with the expected
    // content fails and can show the reason. The target that wrote the archive must have been
    // released by then.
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
        // Built with an explicit length, so zero bytes in the content do not cut it short.
        return std::string(reinterpret_cast<char*>(buffer.data), buffer.size);
    }
    // Read and decompress jobs of the source's file.
    std::pair<RefPtr<ReadJob>, RefPtr<DecompressJob>> ReadAndDecompress(const std::string& name) {
        RefPtr<ReadJob> read(new ReadJob(1));
        read->SetInput(0, OpenJobFile(source_, name, true).Get());
        RefPtr<DecompressJob> decompress(new DecompressJob(1));
        decompress->SetInput(0, OpenJobFile(source_, name, false).Get());
        return {read, decompress};
    }
    // The target decides by name whether to compress and opens the compressor into the job data,
    // which becomes input 0. Input 1 stays open for the plain bytes.
    RefPtr<CompressJob> Compressor(KVRTarget& target, const std::string& name) {
        RefPtr<HSFileJobData> compressor(new HSFileJobData);
        // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
        EXPECT_EQ(target.OpenCompressor(name, target.ShouldCompress(name, 1), &compressor->fileHandle).code,
                  kInstallerSuccess);
        RefPtr<CompressJob> compress(new CompressJob(1));
        compress->SetInput(0, compressor.Get());
        return compress;
    }

    // Zero until SetUp has opened the archive.
    uint64_t source_ = 0;
};

TEST_F(JobChainTest, ReadDecompressCompressWriteGivesTheFileBackByteForByte) {
    std::unique_ptr<KVRTarget> made = Target("new.kvr");
    KVRTarget& target = *made;
    auto [read, decompress] = ReadAndDecompress("Data\\a.txt");
    RefPtr<CompressJob> compress = Compressor(target, "Data\\a.txt");
    RefPtr<StoredWriteJob> write(new StoredWriteJob("Data\\a.txt"));
    // The job data holds the target's address. The target is declared before the jobs and so is
    // destroyed after them.
    write->SetInput(0, new RepackTargetData(&target));
    const InstallerStatus status = RunChain({{read.Get(), 0}, {decompress.Get(), 1}, {compress.Get(), 1}, {write.Get(), 1}});
    EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
    ASSERT_EQ(target.ReleaseTarget().code, kInstallerSuccess);
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 300000 bytes.
    EXPECT_TRUE(ReadBack(Path("game/new.kvr"), "Data\\a.txt") == Compressible(300000));
    // The limit is 75000 bytes for the whole archive. Content stored plain would take 300000
    // alone, so reading back correctly is not enough to pass.
    EXPECT_LT(fs::file_size(Path("game/new.kvr")), 300000u / 4) << "stored compressed";
}

TEST_F(JobChainTest, ABlockEntryJobCopiesTheStoredFormWithTheSourceEntry) {
    // A source written by an archive target, so that its stored form is the one targets keep.
    {
        std::unique_ptr<KVRTarget> first = Target("first.kvr");
        uint32_t handle = 0;
        const std::string data = Compressible(300000);
        ASSERT_EQ(first->Open("Data\\a.txt", "", static_cast<uint32_t>(data.size()), "", 0, &handle).code, kInstallerSuccess);
        ASSERT_EQ(first->Write(handle, data.data(), static_cast<uint32_t>(data.size()), -1).code, kInstallerSuccess);
        ASSERT_EQ(first->Close(handle).code, kInstallerSuccess);
        ASSERT_EQ(first->ReleaseTarget().code, kInstallerSuccess);
    }
    uint64_t source = 0;
    ASSERT_TRUE(SFileOpenArchive(Path("game/first.kvr").c_str(), 0, 0, &source));
    std::unique_ptr<KVRTarget> made = Target("copy.kvr");
    KVRTarget& target = *made;
    RefPtr<ReadJob> read(new ReadJob(1));
    read->SetInput(0, OpenJobFile(source, "Data\\a.txt", true).Get());
    // Stands where the decompress and compress jobs stood in the test above: the stored bytes pass
    // through unchanged, and the result refers to the file of input 0, from which StoredWriteJob
    // copies the entry.
    RefPtr<BlockEntryJob> entry(new BlockEntryJob(1));
    entry->SetInput(0, OpenJobFile(source, "Data\\a.txt", false).Get());
    // Another name than the source's, so the copied entry must also read back under a new name.
    RefPtr<StoredWriteJob> write(new StoredWriteJob("Data\\copied.txt"));
    write->SetInput(0, new RepackTargetData(&target));
    EXPECT_EQ(RunChain({{read.Get(), 0}, {entry.Get(), 1}, {write.Get(), 1}}).code, kInstallerSuccess);
    ASSERT_EQ(target.ReleaseTarget().code, kInstallerSuccess);
    // Closed only now, as the jobs of the chain worked on files of this archive.
    SFileCloseArchive(source);
    const std::string copied = ReadBack(Path("game/copy.kvr"), "Data\\copied.txt");
    // Prints the size and at most 200 characters, enough to show a marker text from ReadBack.
    EXPECT_TRUE(copied == Compressible(300000)) << copied.size() << " " << copied.substr(0, 200);
}

TEST_F(JobChainTest, TheCompressedResultIsExactlyTheStoredSizeAndRefersToTheCompressor) {
    std::unique_ptr<KVRTarget> made = Target("sized.kvr");
    KVRTarget& target = *made;
    // One input that shrinks well, one of patterned bytes and an empty one. No write job follows,
    // so the three rounds can use the same name in one target.
    for (const std::string& data : {Compressible(300000), Testing::PatternBytes(100000, 9), std::string()}) {
        SCOPED_TRACE(data.size());
        RefPtr<ManagedBuffer> plain(new ManagedBuffer(static_cast<uint32_t>(data.size())));
        // memcpy needs valid pointers even for a length of zero, so the empty round skips it.
        if (!data.empty()) {
            std::memcpy(plain->data, data.data(), data.size());
        }
        RefPtr<CompressJob> compress = Compressor(target, "Data\\a.txt");
        compress->SetInput(1, plain.Get());
        RefPtr<KeepJob> keep(new KeepJob);
        testing::internal::CaptureStdout();
        const InstallerStatus status = RunChain({{compress.Get(), 0}, {keep.Get(), 0}});
        // Collected before the first ASSERT, which would leave the function with stdout still
        // captured.
        const std::string output = testing::internal::GetCapturedStdout();
        ASSERT_EQ(status.code, kInstallerSuccess) << status.message;
        ASSERT_TRUE(keep->kept);
        SFileHandle* compressor = keep->kept->GetSourceFile();
        ASSERT_NE(compressor, nullptr);
        // The result must be cut to what the compressor really produced. In the first round the
        // compressor's plain size stays 300000 while the buffer has the smaller stored size. The
        // empty round must still hand on a buffer.
        EXPECT_EQ(keep->kept->size, SFileGetFileCompressedSize(compressor));
        EXPECT_EQ(SFileGetFileSize(compressor), data.size());
        // The name before the comma is blank here. The line break right after the number matters:
        // without it, a size of 12 would also match 123.
        EXPECT_NE(output.find(" [Succeeded-CompressJob] compressing , size " + std::to_string(keep->kept->size) + "\n"),
                  std::string::npos)
            << output;
    }
    EXPECT_EQ(target.ReleaseTarget().code, kInstallerSuccess);
}

TEST_F(JobChainTest, DecompressAndCompressFailuresAbandonOnAStreamedTargetAndReportElsewhere) {
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed target" : "archive target");
        InstallLog::Instance().Clear();
        // The failure form depends on the kind of the current target, which is replaced for one
        // round. The jobs themselves are set up alike in both.
        InstallerTesting::CurrentTarget current(std::make_shared<InstallerTesting::KindOnlyTarget>(streamed));
        // Stored bytes that are not the file's: the sector table is nonsense.
        RefPtr<ManagedBuffer> garbage(new ManagedBuffer(2000));
        std::memset(garbage->data, 0xEE, garbage->size);
        RefPtr<DecompressJob> decompress(new DecompressJob(4));
        decompress->SetInput(0, OpenJobFile(source_, "Data\\a.txt", false).Get());
        decompress->SetInput(1, garbage.Get());
        RefPtr<KeepJob> keep(new KeepJob);
        InstallerStatus status = RunChain({{decompress.Get(), 0}, {keep.Get(), 0}});
        // Nothing is handed on in either round, so on a streamed target the status alone does not
        // show that the job was abandoned.
        EXPECT_FALSE(keep->kept);
        // A compressor that is not there.
        RefPtr<CompressJob> compress(new CompressJob(4));
        // Job data without an opened compressor, so the failure comes from input 0 and not from
        // the bytes.
        compress->SetInput(0, new HSFileJobData);
        compress->SetInput(1, new ManagedBuffer(10));
        RefPtr<KeepJob> compressed(new KeepJob);
        const InstallerStatus compressStatus = RunChain({{compress.Get(), 0}, {compressed.Get(), 0}});
        EXPECT_FALSE(compressed->kept);
        const std::string log = InstallLog::Instance().EntryText();
        // Streamed: both chains succeed and the failures appear only as warnings in the log, where
        // the file name has a forward slash. The two spaces after "compressing" enclose the blank
        // name.
        if (streamed) {
            EXPECT_EQ(status.code, kInstallerSuccess);
            EXPECT_EQ(compressStatus.code, kInstallerSuccess);
            EXPECT_NE(log.find(" decompressing Data/a.txt from disk "), std::string::npos) << log;
            EXPECT_NE(log.find("WARNING: error "), std::string::npos) << log;
            EXPECT_NE(log.find(" compressing  "), std::string::npos) << log;
        } else {
            // Archive target: each failure is an error with id 108 naming the job's method, and
            // the log has no warning, so a failure is told in one way and not in both.
            EXPECT_EQ(status.code, kInstallerError);
            EXPECT_EQ(status.errorId, 108);
            EXPECT_NE(status.message.find("DecompressJob::Execute()"), std::string::npos) << status.message;
            EXPECT_EQ(compressStatus.code, kInstallerError);
            EXPECT_EQ(compressStatus.errorId, 108);
            EXPECT_NE(compressStatus.message.find(": CompressJob::Execute"), std::string::npos) << compressStatus.message;
            EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
        }
    }
}

TEST_F(JobChainTest, OggStreamsBecomeOggdecsWavOrFailWithTheMessage) {
    const auto ogg = [](const Shared::OggTesting::Bytes& bytes) {
        RefPtr<ManagedBuffer> buffer(new ManagedBuffer(static_cast<uint32_t>(bytes.size())));
        if (!bytes.empty()) {
            std::memcpy(buffer->data, bytes.data(), bytes.size());
        }
        return buffer;
    };
    // After the name come channels, sample rate and length. A length of 0 makes a proper stream
    // without samples, which has to decode, unlike bytes that are no stream.
    const Shared::OggTesting::Bytes mono = Encode("mono", 1, 22050, 1.5);
    const Shared::OggTesting::Bytes stereo = Encode("stereo", 2, 44100, 1.0);
    const Shared::OggTesting::Bytes low = Encode("low", 2, 22050, 0.5);
    const Shared::OggTesting::Bytes six = Encode("six", 6, 44100, 0.5);
    const Shared::OggTesting::Bytes silent = Encode("silent", 2, 44100, 0);
    // Two whole streams end to end, both with two channels, so the step from 44100 to 22050 is the
    // only thing that changes between them.
    Shared::OggTesting::Bytes chained = stereo;
    chained.insert(chained.end(), low.begin(), low.end());
    // Run through the same formatting as installer messages, so the part in braces is expanded
    // before the comparison. All three failing cases must give this one text.
    const std::string failure =
        FormatLocalizedString("Couldn't decompress Ogg data. {ContactTechSupport} (InstallerDecompressOgg)");
    const struct {
        const char* name;
        Shared::OggTesting::Bytes bytes;
        bool decodes;
    } cases[] = {{"mono", mono, true},
                 {"stereo", stereo, true},
                 {"six channels: only mono and stereo are taken", six, false},
                 {"no samples", silent, true},
                 {"rates change between links", chained, false},
                 {"not ogg", Shared::OggTesting::Bytes(5000, 0x41), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RefPtr<OggVorbisToWavJob> decode(new OggVorbisToWavJob(9));
        decode->SetInput(0, ogg(c.bytes).Get());
        RefPtr<KeepJob> keep(new KeepJob);
        const InstallerStatus status = RunChain({{decode.Get(), 0}, {keep.Get(), 0}});
        if (c.decodes) {
            EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
            // The reference decoder runs only for cases that must decode. The whole WAV is
            // compared, header included, also for the stream without samples.
            const Shared::OggTesting::Bytes wav = Oggdec(c.name, c.bytes);
            EXPECT_TRUE(keep->Bytes() == std::string(wav.begin(), wav.end())) << "oggdec's WAV, byte for byte";
        } else {
            EXPECT_EQ(status.code, kInstallerError);
            EXPECT_EQ(status.errorId, 108);
            EXPECT_EQ(status.message, failure);
            EXPECT_FALSE(keep->kept);
        }
    }
}

}  // namespace

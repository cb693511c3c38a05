// "repack" with the "patch" and "copypatch" converters: Debian's bsdiff differences (in our patch
// form) applied one after the other, a first patch that carries the whole file, skipped names, a
// difference that does not apply, and large first patches copied in chunks.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Jobs/JobTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Jobs/RepackOperation.h"
#include "Duvaz/AgentInstaller/Source/Targets/RepackTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Jobs/PatchJobs.h"
#include "System/Hash/Digest.h"
#include "System/Patch/PatchTestSupport.h"
#include "System/Patch/ToolTestSupport.h"

namespace {

namespace fs = std::filesystem;
using InstallerTesting::ReadFromArchive;
using InstallerTesting::WriteArchive;
using Zentrova::Patch::Testing::Bytes;
using Zentrova::Streaming::Testing::ReadWhole;
using Zentrova::Streaming::Testing::WriteWhole;

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Versions of a file that each change a little of the one before.
std::vector<std::string> Versions(size_t size, int count) {
    std::vector<std::string> versions{InstallerTesting::Compressible(size)};
    for (int v = 1; v < count; ++v) {
        std::string next = versions.back();
        // Start and stride both depend on v, so each version changes its own set of bytes: version
        // 1 puts 'B' at 997, 5097, 9197 and so on, version 2 puts 'C' at 1994, 6095, 10196.
        for (size_t at = static_cast<size_t>(v) * 997; at < next.size(); at += 4099 + static_cast<size_t>(v)) {
            next[at] = static_cast<char>('A' + v);
        }
        // An insertion shifts the last two thirds of the file, so a difference has to move data
        // and not only replace bytes in place. With a one-digit v the text grows by 21 bytes per
        // version, which makes v[3] 63 bytes longer than v[0].
        next.insert(next.size() / 3, "inserted in version " + std::to_string(v));
        versions.push_back(next);
    }
    return versions;
}

class PatchRepackTest : public InstallerTesting::OperationsTest {
protected:
    void SetUp() override {
        OperationsTest::SetUp();
        // The install run's marks: a single submission never drains.
        InstallerState::Instance().jobController.SetThrottleMarks(25, 100);
    }
    void TearDown() override {
        // Several tests place a target of their own in the process-wide InstallerState and do not
        // take it back, so it is released here, ahead of the base fixture's teardown.
        InstallerState::Instance().ReleaseRepackTarget();
        OperationsTest::TearDown();
    }
    std::string G(const std::string& relative) const { return Installer("game/" + relative); }
    // Debian's bsdiff from one version to the next, in our patch form inside a chunked patch.
    Bytes Difference(const std::string& from, const std::string& to) {
        // This runs the external tools bsdiff and python3 on scratch files whose names are the
        // same for every call. Calls must therefore follow one another; each result is read into
        // memory before the next call overwrites the files.
        return InstallerTesting::BsdiffPatch(Path(""), from, to);
    }
    std::string Messages() const {
        std::string text;
        for (const InstallerStatus& status : statuses)
            text += std::to_string(status.code) + ": " + status.message + "\n";
        return text;
    }
    std::unique_ptr<Repack> Make(const std::vector<const char*>& pairs) {
        std::vector<const char*> attributes = pairs;
        // Create gets no count: the list is alternating names and values, and the null pointer
        // marks its end.
        attributes.push_back(nullptr);
        std::unique_ptr<FileOperation> made;
        EXPECT_EQ(Repack::Create(attributes.data(), &made).code, kInstallerSuccess);
        // Ownership moves from the base class pointer to the returned one. The cast is not checked
        // at run time and relies on Repack::Create making a Repack.
        return std::unique_ptr<Repack>(static_cast<Repack*>(made.release()));
    }
    // A loose input below the install folder, read with no archive open.
    void UseLooseInputs() {
        InstallerState::Instance().sourcePath = G("");
        InstallerState::Instance().basePath = "";
    }
};

// One run makes two outputs from the same inputs. The container entry goes through all three
// differences and must equal v[3]; the loose file stops after the second and must equal v[2].
TEST_F(PatchRepackTest, ABaseAndThreeDifferencesGiveBsdiffsTarget) {
    const std::vector<std::string> v = Versions(200000, 4);
    WriteArchive(Path("game/base.kvr"), {{"f.dat", v[0]}});
    WriteArchive(Path("game/patches.kvr"), {{"f.p1", Text(Difference(v[0], v[1]))},
                                            {"f.p2", Text(Difference(v[1], v[2]))},
                                            {"f.p3", Text(Difference(v[2], v[3]))}});
    // Input 2 is empty: the third difference applies to the result of the second.
    ASSERT_EQ(Load("<target location=\"root\"><archive origin=\"target\" path=\"" + G("base.kvr") + "\">"
                   "<archive origin=\"target\" path=\"" + G("patches.kvr") + "\">"
                   "<repack_into type=\"kvr\" container=\"" + G("out.kvr") + "\">"
                   "<repack type=\"patch\" input0=\"f.dat\" input1_channel0=\"f.p1\" input3_channel0=\"f.p2\" "
                   "input4_channel0=\"f.p3\" to=\"f.dat\" size=\"200000\"/></repack_into>"
                   "<repack_into type=\"file\"><repack type=\"patch\" input0=\"f.dat\" input1_channel0=\"f.p1\" "
                   "input2_channel0=\"f.p2\" to=\"" + G("f.dat") + "\" size=\"200000\"/></repack_into>"
                   "</archive></archive></target>")
                  .code,
              kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << Messages();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two texts of about 200 KB each.
    EXPECT_TRUE(ReadFromArchive(Path("game/out.kvr"), "f.dat") == v[3]);
    EXPECT_TRUE(ReadWhole(Path("game/f.dat")) == v[2]);
}

// The base is nowhere: only a difference would read it.
TEST_F(PatchRepackTest, AFirstPatchThatCarriesTheFileNeedsNoBase) {
    // "whole" is plain text of 18 bytes, the size given in the script, while "delta" is a real
    // difference from "abc" to "abd". Both repacks name the same missing base, so only the kind of
    // the first patch decides the outcome.
    WriteArchive(Path("game/patches.kvr"), {{"whole", "the whole new file"}, {"delta", Text(Difference("abc", "abd"))}});
    for (const char* patch : {"whole", "delta"}) {
        SCOPED_TRACE(patch);
        ASSERT_EQ(Load("<target location=\"root\"><archive origin=\"target\" path=\"" + G("patches.kvr") +
                       "\" channel=\"1\"><repack_into type=\"file\"><repack type=\"patch\" input0=\"" +
                       G("absent.dat") + "\" input1=\"" + patch + "\" to=\"" + G(std::string(patch) + ".dat") +
                       "\" size=\"18\"/></repack_into></archive></target>")
                      .code,
                  kInstallerSuccess);
        if (std::string(patch) == "whole") {
            ASSERT_TRUE(RunInstall()) << Messages();
            EXPECT_EQ(ReadWhole(Path("game/whole.dat")), "the whole new file");
        } else {
            EXPECT_FALSE(RunInstall());
            // The message is checked as well as the failure, because it names the open that
            // failed; a run that broke for another reason would not pass.
            EXPECT_NE(FirstWithCode(kInstallerError).message.find("(KVRFile::OpenFromArchive)"), std::string::npos)
                << Messages();
            EXPECT_FALSE(fs::exists(Path("game/delta.dat")));
        }
    }
}

// The only patch leads from v[1] to v[2], but the base is v[0], which lacks the insertion and the
// changed bytes of version 1.
TEST_F(PatchRepackTest, ADifferenceThatDoesNotApplyLeavesNoOutput) {
    const std::vector<std::string> v = Versions(50000, 3);
    WriteArchive(Path("game/base.kvr"), {{"f.dat", v[0]}, {"f.p2", Text(Difference(v[1], v[2]))}});
    ASSERT_EQ(Load("<target location=\"root\"><archive origin=\"target\" path=\"" + G("base.kvr") + "\">"
                   "<repack_into type=\"kvr\" container=\"" + G("out.kvr") + "\">"
                   "<repack type=\"patch\" input0=\"f.dat\" input1_channel0=\"f.p2\" to=\"f.dat\" size=\"1\"/>"
                   "</repack_into></archive></target>")
                  .code,
              kInstallerSuccess);
    EXPECT_FALSE(RunInstall());
    const InstallerStatus failed = FirstWithCode(kInstallerError);
    EXPECT_EQ(failed.errorId, 108) << Messages();
    // The entry in the container must be neither the patched result nor the base passed through
    // unchanged.
    EXPECT_NE(ReadFromArchive(Path("game/out.kvr"), "f.dat"), v[2]);
    EXPECT_NE(ReadFromArchive(Path("game/out.kvr"), "f.dat"), v[0]);
}

TEST_F(PatchRepackTest, ALargePlainFirstPatchIsCopiedInChunks) {
    // 150 MiB is 157286400 bytes, the number written out in the size attribute below; the two must
    // change together.
    const uint32_t size = 150u << 20;
    {
        // The inner scope frees this 150 MiB string before the jobs run and the file is read back.
        std::string big(size, '\0');
        for (uint32_t i = 0; i < size; i += 4096) {
            // The first byte of each 4096-byte page holds the low eight bits of the page number:
            // page 5, at offset 20480, starts with 5. The pattern starts again after 256 pages,
            // which is 1 MiB.
            big[i] = static_cast<char>(i >> 12);
        }
        WriteWhole(Path("game/big.bin"), big);
    }
    UseLooseInputs();
    auto target = std::make_shared<InstallerTesting::MemoryTarget>();
    InstallerState::Instance().SetCurrentRepackTarget(target);
    // No base.bin is written anywhere in this test; a first patch that is plain data replaces the
    // base.
    auto operation = Make({"type", "patch", "input0", "base.bin", "input1_channel0", "big.bin", "to", "big.out",
                           "size", "157286400"});
    ASSERT_EQ(operation->Validate().code, kInstallerSuccess);
    // Execute only submits the work. The copy itself happens in RunInstallerJobs, so a failure
    // while copying shows up in that call's status.
    ASSERT_EQ(operation->Execute().code, kInstallerSuccess);
    EXPECT_EQ(RunInstallerJobs(0).code, kInstallerSuccess);
    EXPECT_EQ(target->opens, 1);
    EXPECT_EQ(target->closes, 1);
    EXPECT_EQ(target->written, size);
    // Fifteen equal writes for 150 MiB make a chunk 10 MiB. The size is an exact multiple, so no
    // shorter write comes last.
    EXPECT_EQ(target->writes, std::vector<uint32_t>(15, kCopyPatchChunk));
    uint8_t digest[16];
    const std::string bytes = ReadWhole(Path("game/big.bin"));
    Zentrova::MD5::Hash(digest, bytes.data(), bytes.size());
    // MemoryTarget hashes the bytes in the order they are written, so this compares the joined
    // chunks with the file. Digest finishes the running hash and is therefore read once per
    // target.
    EXPECT_EQ(target->Digest(), std::string(reinterpret_cast<char*>(digest), 16));
}

TEST_F(PatchRepackTest, ALargeFirstPatchThatIsAPatchFailsBeforeAByteIsWritten) {
    {
        // A whole-file patch in front, the rest of 200 MiB behind it.
        std::string big = Text(Zentrova::Patch::Testing::MakeChunkedPatch(
            Zentrova::Patch::kTransformCopy, BytesOf("carried"), BytesOf(""), BytesOf("carried")));
        // The zeros bring the file to 200 MiB while its beginning still reads as a chunked patch,
        // so a large file is met whose content must not be copied as it stands.
        big.resize(200u << 20, '\0');
        WriteWhole(Path("game/big.patch"), big);
    }
    UseLooseInputs();
    auto target = std::make_shared<InstallerTesting::MemoryTarget>();
    InstallerState::Instance().SetCurrentRepackTarget(target);
    auto operation = Make({"type", "patch", "input0", "base.bin", "input1_channel0", "big.patch", "to", "big.out",
                           "size", "1"});
    // Submitting succeeds even for this input; the patch is only recognised once the job runs.
    const InstallerStatus submitted = operation->Execute();
    ASSERT_EQ(submitted.code, kInstallerSuccess) << submitted.message;
    const InstallerStatus status = RunInstallerJobs(0);
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_NE(status.message.find("(Unknown patch type: "), std::string::npos) << status.message;
    EXPECT_NE(status.message.find("(CopyPatchJob::Execute)"), std::string::npos) << status.message;
    EXPECT_TRUE(target->writes.empty());
    // The output is not closed after the failure, so the target never sees it as finished.
    EXPECT_EQ(target->closes, 0);
}

TEST_F(PatchRepackTest, ACopyPatchCarriesTheWholeFile) {
    WriteWhole(Path("game/whole.ptch"),
               Text(Zentrova::Patch::Testing::MakeChunkedPatch(Zentrova::Patch::kTransformCopy, BytesOf("carried bytes"),
                                                                BytesOf(""), BytesOf("carried bytes"))));
    WriteWhole(Path("game/plain.bin"), "not a patch at all");
    UseLooseInputs();
    for (const auto& [input, expected] : {std::pair<const char*, const char*>{"whole.ptch", "carried bytes"},
                                          {"plain.bin", "not a patch at all"}}) {
        // Each round needs a fresh target, since the digest and the counters add up over a
        // target's whole life.
        auto target = std::make_shared<InstallerTesting::MemoryTarget>();
        InstallerState::Instance().SetCurrentRepackTarget(target);
        // The size attribute is 1 although the outputs are 13 and 18 bytes long; the copy follows
        // the input and not this number.
        auto operation = Make({"type", "copypatch", "input0", input, "to", "x", "size", "1"});
        ASSERT_EQ(operation->Execute().code, kInstallerSuccess);
        EXPECT_EQ(RunInstallerJobs(0).code, kInstallerSuccess) << input;
        uint8_t digest[16];
        Zentrova::MD5::HashString(digest, expected);
        EXPECT_EQ(target->Digest(), std::string(reinterpret_cast<char*>(digest), 16)) << input;
    }
}

// A target that refuses the output or its bytes.
class RefusingTarget : public InstallerTesting::MemoryTarget {
public:
    explicit RefusingTarget(bool refuseOpen) : refuseOpen_(refuseOpen) {}
    InstallerStatus Open(const std::string& name, const std::string& input, uint32_t size, const std::string& options,
                         uint32_t flags, uint32_t* handle) override {
        if (refuseOpen_) {
            // The refusal comes before the base class is reached, so opens stays 0 and the
            // caller's handle is not set.
            return InstallerStatus(kInstallerError, "open refused", {104, ""});
        }
        return MemoryTarget::Open(name, input, size, options, flags, handle);
    }
    InstallerStatus Write(uint32_t, const void*, uint32_t size, int64_t) override {
        // The length is recorded before the refusal, so writes counts attempts; written and the
        // digest stay untouched.
        writes.push_back(size);
        return InstallerStatus(kInstallerError, "write refused", {104, ""});
    }

private:
    // True refuses in Open; false lets Open through, and the first Write is then the one that
    // fails.
    bool refuseOpen_;
};

TEST_F(PatchRepackTest, ALargeCopyStopsAtARefusedOpenOrWrite) {
    // The file is 100 MiB and one byte. At 10 MiB a chunk an unhindered copy would take eleven
    // writes, so a single recorded write shows that the copy stopped.
    WriteWhole(Path("game/big.bin"), std::string((100u << 20) + 1, 'x'));
    UseLooseInputs();
    for (bool refuseOpen : {true, false}) {
        SCOPED_TRACE(refuseOpen ? "open" : "write");
        // Each case is a run of its own: its start resumes the pools the failure before stopped.
        InstallerState::Instance().jobController.CreatePools();
        auto target = std::make_shared<RefusingTarget>(refuseOpen);
        InstallerState::Instance().SetCurrentRepackTarget(target);
        auto operation = Make({"type", "patch", "input0", "base.bin", "input1_channel0", "big.bin", "to", "o", "size", "1"});
        ASSERT_EQ(operation->Execute().code, kInstallerSuccess);
        const InstallerStatus status = RunInstallerJobs(0);
        EXPECT_EQ(status.code, kInstallerError) << "a failed step is not a success";
        // The target's own message must come through the job layer unchanged.
        EXPECT_EQ(status.message, refuseOpen ? "open refused" : "write refused");
        EXPECT_EQ(target->writes.size(), refuseOpen ? 0u : 1u) << "the copy stops at the first refusal";
        EXPECT_EQ(target->closes, 0);
    }
}

}  // namespace

// "repack" through the script engine over archives and loose files our library wrote: the
// converters into archive and loose-file targets, where inputs are searched, the attribute table,
// validation and the disk space, the back-pressure of the work-order submission, bad input.
#include "Duvaz/AgentInstaller/Source/Jobs/RepackOperation.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Targets/FileTargets.h"
#include "Duvaz/AgentInstaller/Source/Jobs/JobTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Targets/KVRTarget.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Targets/RepackTestSupport.h"
#include "Shared/Shared/OggConverter/OggTestSupport.h"
#include "System/Hash/Digest.h"
#include "System/Kevra/Enumerators.h"

namespace {

namespace fs = std::filesystem;
using InstallerTesting::ArchiveFiles;
using InstallerTesting::ReadFromArchive;
using InstallerTesting::WriteArchive;
using Zentrova::Streaming::Testing::ReadWhole;
using Zentrova::Streaming::Testing::WriteWhole;

// The digest comes out as 32 lower-case hex digits, which is the form the md5 attributes take.
// Comparing digests also keeps a failed check on a large body, such as 300000 bytes, from printing
// both bodies.
std::string Md5Hex(const std::string& bytes) {
    uint8_t digest[16];
    Zentrova::MD5::Hash(digest, bytes.data(), bytes.size());
    std::string text;
    for (uint8_t byte : digest) {
        // Two digits and the terminating zero. A byte is at most ff, so the pair always fits.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

class RepackOperationTest : public InstallerTesting::OperationsTest {
protected:
    // A place in the install folder, as a full installer path (the lists run under "root").
    std::string G(const std::string& relative) const { return Installer("game/" + relative); }
    // The repack target lives in the InstallerState singleton, and several tests set it by hand
    // without a closing repack_into. It is released here so that the next test starts without one.
    void TearDown() override {
        InstallerState::Instance().ReleaseRepackTarget();
        OperationsTest::TearDown();
    }
    // Takes the attributes as a flat list of name, value, name, value and adds the null pointer
    // that ends it. The operation is handed back after a parse error too, because tests look at
    // what a failed attribute left behind. A caller that expects an error passes status, as
    // nothing else reports it.
    std::unique_ptr<Repack> Make(const std::vector<const char*>& pairs, InstallerStatus* status = nullptr) {
        std::vector<const char*> attributes = pairs;
        attributes.push_back(nullptr);
        std::unique_ptr<FileOperation> made;
        const InstallerStatus created = Repack::Create(attributes.data(), &made);
        if (status != nullptr)
            *status = created;
        // The cast holds because Repack::Create builds its object through the table for Repack.
        // The release hands ownership from the base pointer to the returned one.
        return std::unique_ptr<Repack>(static_cast<Repack*>(made.release()));
    }
    // Joins the collected statuses, one per line as code and message, for the failure output of
    // tests that run a whole script.
    std::string Messages() const {
        std::string text;
        for (const InstallerStatus& status : statuses)
            text += std::to_string(status.code) + ": " + status.message + "\n";
        return text;
    }
};

// Three copies of data\a.txt with different text show which archive an input was read from. The
// base and newer archives are on channel 0, the update archive on channel 1, and the newer one is
// nested inside the base one.
TEST_F(RepackOperationTest, FileListIntoArchiveAndLooseFiles) {
    const std::string baseA = "alpha of the base archive";
    const std::string newerA = "alpha of the newer archive";
    const std::string updateA = "alpha of the update channel";
    const std::string bravo = InstallerTesting::Compressible(300000);
    WriteArchive(Path("game/base.kvr"), {{"data\\a.txt", baseA}, {"data\\b.txt", bravo}});
    WriteArchive(Path("game/newer.kvr"), {{"data\\a.txt", newerA}});
    WriteArchive(Path("game/update.kvr"), {{"data\\a.txt", updateA}});
    // The output archive already holds the name the marker replaces.
    WriteArchive(Path("game/out.kvr"), {{"held.txt", "held bytes"}});
    WriteWhole(Path("game/loose.txt"), "a loose input");
    // The digest belongs to the newer archive's copy only, so the first repack names both the size
    // (26) and the digest of the bytes that the search has to find.
    const std::string md5A = Md5Hex(newerA);
    // The loose input is repacked after the archive elements have closed. While an archive is open
    // on its channel, a name that no archive holds is an error and the loose file is not tried, so
    // moving that repack_into inward would make the script fail.
    ASSERT_EQ(Load("<target location=\"root\">"
                   "<archive origin=\"target\" path=\"" + G("base.kvr") + "\"><archive origin=\"target\" path=\"" +
                   G("newer.kvr") + "\"><archive origin=\"target\" path=\"" + G("update.kvr") +
                   "\" channel=\"1\"><repack_into type=\"kvr\" container=\"" + G("out.kvr") + "\">"
                   "<repack input0=\"data\\a.txt\" to=\"a0.txt\" size=\"26\" md5=\"" + md5A + "\"/>"
                   "<repack type=\"raw\" input0_channel1=\"data\\a.txt\" to=\"a1.txt\" size=\"27\"/>"
                   "<repack type=\"kvrcopy\" from=\"data\\b.txt\" to=\"b.txt\" size=\"300000\"/>"
                   "<repack type=\"emptyfile\" to=\"empty.txt\" size=\"0\"/>"
                   "<repack type=\"deletemarker\" to=\"held.txt\" size=\"0\"/>"
                   "</repack_into>"
                   "<repack_into type=\"file\"><repack input0=\"data\\b.txt\" to=\"" + G("copied.txt") +
                   "\" size=\"300000\"/></repack_into>"
                   "</archive></archive></archive>"
                   "<repack_into type=\"file\"><repack input0=\"" + G("loose.txt") + "\" to=\"" + G("loose-copy.txt") +
                   "\" size=\"13\"/></repack_into>"
                   "</target>")
                  .code,
              kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << Messages();
    EXPECT_EQ(ReadFromArchive(Path("game/out.kvr"), "a0.txt"), newerA) << "the newer archive wins";
    EXPECT_EQ(Md5Hex(ReadFromArchive(Path("game/out.kvr"), "a0.txt")), md5A);
    EXPECT_EQ(ReadFromArchive(Path("game/out.kvr"), "a1.txt"), updateA) << "channel 1 is the update's";
    EXPECT_EQ(Md5Hex(ReadFromArchive(Path("game/out.kvr"), "b.txt")), Md5Hex(bravo));
    // The empty string means that the file exists with no bytes. A missing entry would read as
    // "<no file>", as the marker's name does on the next line.
    EXPECT_EQ(ReadFromArchive(Path("game/out.kvr"), "empty.txt"), "");
    EXPECT_EQ(ReadFromArchive(Path("game/out.kvr"), "held.txt"), "<no file>");
    EXPECT_EQ(Md5Hex(ReadWhole(Path("game/copied.txt"))), Md5Hex(bravo));
    EXPECT_EQ(ReadWhole(Path("game/loose-copy.txt")), "a loose input");
}

// Builds one operation for each of the 64 pairs of input and channel. A name bound to the wrong
// constants shows up as a path in another slot or as a wrong channel number.
TEST_F(RepackOperationTest, TheTableNamesEveryInputOnEveryChannel) {
    const AttributeParser<Repack>& table = Repack::Table();
    for (const char* name : {"type", "from", "input0", "input1", "md5", "to", "size", "options"}) {
        EXPECT_TRUE(table.Has(name)) << name;
    }
    for (int input = 0; input < 8; ++input) {
        EXPECT_TRUE(table.Has(("md5_input" + std::to_string(input)).c_str()));
        for (int channel = 0; channel < 8; ++channel) {
            const std::string name = "input" + std::to_string(input) + "_channel" + std::to_string(channel);
            auto operation = Make({name.c_str(), "some\\path"});
            EXPECT_EQ(operation->InputPath(input), "some\\path") << name;
            EXPECT_EQ(operation->InputChannel(input), static_cast<uint32_t>(channel)) << name;
        }
    }
    EXPECT_FALSE(table.Has("input2")) << "inputs 2 to 7 come only with a channel";
    // A plain input1 means channel 1, whereas input0 and from mean channel 0. A script that wants
    // input 1 from channel 0 has to write input1_channel0.
    EXPECT_EQ(Make({"input1", "x"})->InputChannel(1), 1u);
    EXPECT_EQ(Make({"input1_channel0", "x"})->InputChannel(1), 0u);
    EXPECT_EQ(Make({"from", "x"})->InputChannel(0), 0u);

    InstallerStatus status;
    // The second type is refused even though its word is valid, and the operation keeps the
    // converter from the first one.
    auto twice = Make({"type", "emptyfile", "type", "raw"}, &status);
    EXPECT_EQ(status.message, "Can't set multiple converters on a single repack operation! (Repack::SetConverterTo)");
    EXPECT_NE(dynamic_cast<EmptyFileConverter*>(twice->GetConverter()), nullptr) << "the first converter stays";
    Make({"type", "Raw"}, &status);
    EXPECT_EQ(status.message, "Unrecognized attribute \"Raw\". (AttributeParser::Parse)") << "words match as written";
    // The symbol holds a valid converter word, so the next parse would succeed if the value were
    // expanded before it is matched.
    Symbols::Instance().SetBaseValue("Kind", "raw");
    Make({"type", "{Kind}"}, &status);
    EXPECT_EQ(status.code, kInstallerError) << "the type word is not expanded";
}

// A trailing question mark marks the size as open, and a bare "?" gives size 0 and open. Both "-1"
// and "4294967295" give the value of kNoSize, so a size of exactly 4294967295 can't be told from
// no size, and 4294967294 is the largest usable one.
TEST_F(RepackOperationTest, SizesAndDigests) {
    const struct {
        const char* text;
        int32_t code;
        uint32_t size;
        bool open;
    } cases[] = {
        {"123?", kInstallerSuccess, 123, true},   {"123", kInstallerSuccess, 123, false},
        {"-1", kInstallerSuccess, Repack::kNoSize, false}, {"4294967295", kInstallerSuccess, Repack::kNoSize, false},
        {"4294967294", kInstallerSuccess, 4294967294u, false}, {"0", kInstallerSuccess, 0, false},
        {"-2", kInstallerError, Repack::kNoSize, false},  {"5000000000", kInstallerError, Repack::kNoSize, false},
        {"?", kInstallerSuccess, 0, true},
    };
    for (const auto& c : cases) {
        InstallerStatus status;
        auto operation = Make({"size", c.text}, &status);
        EXPECT_EQ(status.code, c.code) << c.text;
        EXPECT_EQ(operation->Size(), c.size) << c.text;
        EXPECT_EQ(operation->SizeIsOpen(), c.open) << c.text;
        // Sizes outside the range are refused and leave kNoSize in place. They are not cut to 32
        // bits, which would turn 5000000000 into 705032704.
        if (c.code == kInstallerError) {
            EXPECT_EQ(status.message, std::string("Invalid size \"") + c.text + "\". (Repack::SetSize)");
            EXPECT_EQ(status.errorId, 111);
        }
    }
    // The plain md5 attribute fills the digest of input 0. The text is read from left to right, so
    // the last pair of digits lands in byte 15.
    auto digests = Make({"md5", "000102030405060708090a0b0c0d0e0f", "md5_input3", "ffeeddccbbaa99887766554433221100"});
    EXPECT_EQ(digests->InputMD5(0)[15], 0x0f);
    EXPECT_EQ(digests->InputMD5(3)[0], 0xff);
}

// The count covers inputs 0 and 1 only. Raw with inputs 2 and 3 therefore counts 0 and fails,
// while emptyfile with the same two inputs counts 0 and passes. The error names input 0's path,
// which is empty when only another input is set.
TEST_F(RepackOperationTest, ValidationCountsInputsZeroAndOne) {
    const struct {
        std::vector<const char*> attributes;
        int32_t code;
        std::string message;
    } cases[] = {
        {{"input0", "a\\b.dat", "size", "1"}, kInstallerSuccess, ""},
        {{"input0", "a\\b.dat"}, kInstallerWarning, "No size was given for \"a/b.dat\". (Repack::Validate)"},
        {{"type", "patch", "input0", "base", "size", "1"}, kInstallerError,
         "Converter for \"base\" cannot take 1 input(s). (Repack::Validate)"},
        {{"type", "patch", "input0", "base", "input1_channel0", "p", "size", "1"}, kInstallerSuccess, ""},
        {{"type", "raw", "input0", "a", "input1", "b", "size", "1"}, kInstallerError,
         "Converter for \"a\" cannot take 2 input(s). (Repack::Validate)"},
        {{"type", "raw", "input2_channel0", "a", "input3_channel0", "b", "size", "1"}, kInstallerError,
         "Converter for \"\" cannot take 0 input(s). (Repack::Validate)"},
        {{"type", "emptyfile", "input2_channel0", "a", "input3_channel0", "b", "to", "e", "size", "1"},
         kInstallerSuccess, ""},
        {{"type", "deletemarker", "input1", "a", "to", "d", "size", "1"}, kInstallerError,
         "Converter for \"\" cannot take 1 input(s). (Repack::Validate)"},
        {{"type", "emptyfile", "input0", "a", "size", "1"}, kInstallerError,
         "Converter for \"a\" cannot take 1 input(s). (Repack::Validate)"},
    };
    for (const auto& c : cases) {
        // Each row gets a new operation, because Validate changes it: it fills in a missing output
        // name and a missing converter.
        auto operation = Make(c.attributes);
        const InstallerStatus status = operation->Validate();
        EXPECT_EQ(status.code, c.code) << c.message;
        EXPECT_EQ(status.message, c.message);
    }
    // Neither type nor to is given here, so the two checks below see what Validate put in for
    // them.
    auto plain = Make({"input0", "x\\y.txt", "size", "4"});
    plain->Validate();
    EXPECT_EQ(plain->OutputName(), "x\\y.txt") << "an empty \"to\" takes input 0's path";
    EXPECT_NE(dynamic_cast<PassthroughConverter*>(plain->GetConverter()), nullptr);
    // A passthrough operation waits with flag 1. The marker, and an operation that has no
    // converter yet, report 2.
    EXPECT_EQ(plain->GetJobWaitFlags(), 1u);
    EXPECT_EQ(Make({"type", "deletemarker"})->GetJobWaitFlags(), 2u);
    EXPECT_EQ(Make({"size", "1"})->GetJobWaitFlags(), 2u) << "no converter yet";
}

// The same operation fails in five steps without a target and then succeeds once one is set. The
// target is thus looked up when a step runs, not when the operation is created, and each message
// names the step that missed it.
TEST_F(RepackOperationTest, DiskSpaceAndDurationWithTheTargetsFactors) {
    auto ogg = Make({"type", "ogg", "input0", "m.ogg", "size", "1000000"});
    EXPECT_EQ(ogg->CalculateDiskSpaceAndInstallDuration().message,
              "Repack target was unspecified. (Repack::CalculateDiskSpaceAndInstallDuration)");
    EXPECT_EQ(ogg->ConflictCheck().message, "Repack target was unspecified. (Repack::ConflictCheck)");
    EXPECT_EQ(ogg->Preflight().message, "Repack target was unspecified. (Repack::Preflight)");
    EXPECT_EQ(ogg->Execute().message, "Repack target was unspecified. (Repack::Execute)");
    EXPECT_EQ(ogg->Postflight().message, "Repack target was unspecified. (Repack::Postflight)");
    InstallerState::Instance().SetCurrentRepackTarget(std::make_shared<KVRTarget>(
        G("o.kvr"), 0, ConflictResolution::Replace(), UninstallInfo::Normal(), ""));
    ASSERT_EQ(ogg->CalculateDiskSpaceAndInstallDuration().code, kInstallerSuccess);
    EXPECT_EQ(ogg->durationWeight, 108000000.0f);
    // This is 1000000 * 1.9 * 0.5. The loose-file target further down has 1.0 in the place of the
    // 0.5.
    EXPECT_EQ(ogg->requiredDiskSpace, 950000);
    auto unsized = Make({"input0", "m"});
    unsized->Validate();
    unsized->CalculateDiskSpaceAndInstallDuration();
    // With no size given, the space and the weight both come to 1 after Validate, so the
    // 4294967295 of kNoSize does not enter the totals.
    EXPECT_EQ(unsized->requiredDiskSpace, 1);
    EXPECT_EQ(unsized->durationWeight, 1.0f);
    // Past 4 GB the space is kept whole, not its low 32 bits.
    InstallerState::Instance().SetCurrentRepackTarget(
        std::make_shared<FileTarget>(ConflictResolution::Replace(), UninstallInfo::Normal()));
    auto big = Make({"type", "ogg", "input0", "m.ogg", "size", "4000000000"});
    big->CalculateDiskSpaceAndInstallDuration();
    // About 7.6 billion bytes, which does not fit in 32 bits. The expected value is worked out in
    // float as well, since an exact integer product could differ from it by rounding.
    EXPECT_EQ(big->requiredDiskSpace, static_cast<int64_t>(4000000000.0f * 1.9f * 1.0f));
    EXPECT_GT(big->requiredDiskSpace, int64_t(0xFFFFFFFF));
}

// A controller whose pending count is what the counting builder says.
class CountingController : public InstallerJobController {
public:
    // The reported count is a plain number that the builder raises and the drain lowers, so no
    // real jobs are needed to reach the marks.
    int32_t GetMaxPendingCount() override { return pending; }
    int32_t pending = 0;
};

// The builder and the drain are plain functions and can't carry state of their own, so they share
// the controller and the counters through these globals. The test sets them anew before it
// installs the functions.
CountingController* g_counting = nullptr;
int32_t g_mostPending = 0;
int32_t g_drains = 0;

// Stands in for the passthrough work order: it adds one pending job and never finishes it, so only
// the drain brings the count down. It also checks that the controller set through the seam is the
// one that arrives.
void CountingBuilder(InstallerStatus&, uint64_t, uint32_t, InstallerJobController& controller, const RepackInputs&,
                     const RepackOutput&, const RepackJobContext&) {
    EXPECT_EQ(&controller, g_counting);
    ++g_counting->pending;
    g_mostPending = std::max(g_mostPending, g_counting->pending);
}

InstallerStatus CountingDrain() {
    ++g_drains;
    EXPECT_EQ(g_counting->pending, 101) << "the drain starts at the 101st pending job";
    // Drops straight to the low mark, as if the wait had lasted until only 25 jobs were left.
    g_counting->pending = g_counting->GetLowMark();
    return InstallerStatus();
}

// With marks of 25 and 100, submissions up to the 100th pass freely and the 101st starts a drain.
// The count goes back to 25, so 76 more submissions are needed to reach 101 again.
TEST_F(RepackOperationTest, SubmissionDrainsPastTheHighWaterMark) {
    CountingController controller;
    ASSERT_TRUE(controller.SetThrottleMarks(25, 100));
    g_counting = &controller;
    g_mostPending = 0;
    g_drains = 0;
    RepackSubmissionSeams::SetController(&controller);
    RepackSubmissionSeams::SetDrain(&CountingDrain);
    RepackChainBuilders::Set(RepackChainBuilders::kPassThrough, &CountingBuilder);
    InstallerState::Instance().SetCurrentRepackTarget(std::make_shared<InstallerTesting::KindOnlyTarget>(false));
    for (int i = 0; i < 1000; ++i) {
        const std::string name = "f" + std::to_string(i);
        // The type is written out because Validate is not called here, and it is Validate that
        // supplies a converter when none was named.
        auto operation = Make({"type", "raw", "input0", name.c_str(), "size", "1"});
        ASSERT_EQ(operation->Execute().code, kInstallerSuccess);
        ASSERT_LE(controller.pending, 100) << "never more than the mark after a submission";
    }
    // The seams and the builder slot are static and outlive the test, while the controller is on
    // this stack frame. Leaving them set would give later tests a dangling pointer.
    RepackChainBuilders::Set(RepackChainBuilders::kPassThrough, nullptr);
    RepackSubmissionSeams::SetDrain(nullptr);
    RepackSubmissionSeams::SetController(nullptr);
    // The peak is 101 and not 100, because a job is counted first and the mark is checked
    // afterwards.
    EXPECT_EQ(g_mostPending, 101);
    // 101 pending, drained to 25, then every 76 submissions once more.
    EXPECT_EQ(g_drains, 1 + (1000 - 101) / 76);
}

// The steps build on each other: first nothing is open, then one archive is open on channel 0 and
// another is registered for reuse. The order matters, since the loose-file case only holds while
// no archive has been pushed.
TEST_F(RepackOperationTest, TheSearchOfAnInput) {
    WriteArchive(Path("game/one.kvr"), {{"in\\held.txt", "held"}});
    WriteArchive(Path("game/reuse.kvr"), {{"in\\reused.txt", "reused"}});
    // This file lies exactly where source path, base path and name lead, so a later failure to
    // find absent.txt can't be explained by a missing file.
    WriteWhole(Path("game/in/absent.txt"), "a loose file of the same name");
    KVRArchive one;
    KVRArchive reuse;
    ASSERT_EQ(one.Open(G("one.kvr"), 6001, 0).code, kInstallerSuccess);
    ASSERT_EQ(reuse.Open(G("reuse.kvr"), 6002, 0).code, kInstallerSuccess);
    InstallerState& state = InstallerState::Instance();
    state.sourcePath = G("");
    state.basePath = "in\\";
    std::string name;
    {
        // Nothing open: the loose file under source and base.
        KVRFile file;
        EXPECT_EQ(FindFileInOpenArchives("absent.txt", nullptr, 0, file, &name).code, kInstallerSuccess);
        EXPECT_EQ(name, G("in\\absent.txt"));
        // Archive handle 0 means that the input is a loose file. The name that comes back is then
        // the full path.
        EXPECT_EQ(file.GetArchive(), 0u);
    }
    state.PushArchive(0, one.GetHandle());
    state.AddReuseArchive(reuse.GetHandle());
    {
        KVRFile file;
        // The name is given without the base path, yet the entry is stored as in\held.txt, so the
        // base applies to archive entries as well as to loose files.
        EXPECT_EQ(FindFileInOpenArchives("held.txt", nullptr, 0, file, &name).code, kInstallerSuccess);
        EXPECT_EQ(file.GetArchive(), one.GetHandle());
        EXPECT_FALSE(file.IsOpen()) << "only the archive goes out";
    }
    {
        // Archives are open on the channel and none holds it: the loose file is not taken.
        KVRFile file;
        // The error comes from the archive search and names the archive that was searched, which
        // tells a script's author where the input was expected.
        const InstallerStatus missing = FindFileInOpenArchives("absent.txt", nullptr, 0, file, &name);
        EXPECT_EQ(missing.code, kInstallerError);
        EXPECT_EQ(missing.errorId, 108);
        EXPECT_NE(missing.message.find("(KVRFile::OpenFromArchive)"), std::string::npos) << missing.message;
        EXPECT_NE(missing.message.find("one.kvr"), std::string::npos) << missing.message;
        EXPECT_EQ(file.GetArchive(), 0u);
    }
    {
        // Without a digest the reuse archive is never searched.
        KVRFile file;
        EXPECT_EQ(FindFileInOpenArchives("reused.txt", nullptr, 0, file, &name).code, kInstallerError);
    }
    {
        // Only a reuse archive on another channel, no digest: nothing searched, the open decides.
        KVRFile file;
        // No archive is on channel 3, so the search succeeds with handle 0 although there is no
        // loose in\held.txt either. Success here does not mean that the input exists.
        EXPECT_EQ(FindFileInOpenArchives("held.txt", nullptr, 3, file, &name).code, kInstallerSuccess);
        EXPECT_EQ(file.GetArchive(), 0u);
    }
    Zentrova::Util::Buffer<0, unsigned char> bytes;
    EXPECT_EQ(Converter::Load("held.txt", nullptr, 0, &bytes).code, kInstallerSuccess);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.data), bytes.size), "held");
    EXPECT_EQ(Converter::Preload("held.txt", nullptr, 0).code, kInstallerSuccess);
    // An empty input name has nothing to preload and is not an error, so unused input slots can be
    // passed through.
    EXPECT_EQ(Converter::Preload("", nullptr, 0).code, kInstallerSuccess);
    // The state holds the handles, so they are taken out of it before the archive behind them is
    // closed.
    state.PopArchive();
    state.ClearReuseArchives();
    one.Close();
}

// The missing input exists as a loose file under the base path, and its stated size of 14 is
// right. The failure can therefore only come from the rule that open archives exclude loose files.
TEST_F(RepackOperationTest, BadInputFailsAndWritesNothing) {
    WriteArchive(Path("game/base.kvr"), {{"have.txt", "have"}});
    WriteWhole(Path("game/missing.txt"), "not to be read");
    ASSERT_EQ(Load("<target location=\"root\"><archive origin=\"target\" path=\"" + G("base.kvr") + "\">"
                   "<base path=\"" + G("") + "\"/>"
                   "<repack_into type=\"kvr\" container=\"" + G("out.kvr") + "\">"
                   "<repack input0=\"have.txt\" to=\"have.txt\" size=\"4\"/>"
                   "<repack input0=\"missing.txt\" to=\"missing.txt\" size=\"14\"/>"
                   "</repack_into></archive></target>")
                  .code,
              kInstallerSuccess);
    EXPECT_FALSE(RunInstall());
    const InstallerStatus error = FirstWithCode(kInstallerError);
    EXPECT_EQ(error.errorId, 108) << Messages();
    EXPECT_NE(error.message.find("(KVRFile::OpenFromArchive)"), std::string::npos) << Messages();
    // Accepts any result but the loose file's text, so the check does not depend on what the
    // failed run left of the output archive.
    EXPECT_NE(ReadFromArchive(Path("game/out.kvr"), "missing.txt"), "not to be read");

    // A marker needs an archive target.
    InstallerState::Instance().SetCurrentRepackTarget(
        std::make_shared<FileTarget>(ConflictResolution::Replace(), UninstallInfo::Normal()));
    // Validate looks at the inputs and the size but not at the kind of target, so the mismatch
    // only appears in Execute.
    auto marker = Make({"type", "deletemarker", "to", "x", "size", "0"});
    EXPECT_EQ(marker->Validate().code, kInstallerSuccess);
    EXPECT_EQ(marker->Execute().code, kInstallerError);
}

// A target whose writes fail: what WriteBufferToTarget does with the output.
class FailingWriteTarget : public InstallerTesting::MemoryTarget {
public:
    // Only the write fails. Opening, closing and discarding stay with the memory target, whose
    // counters show what the caller did afterwards.
    InstallerStatus Write(uint32_t, const void*, uint32_t, int64_t) override {
        return InstallerStatus(kInstallerError, "write failed", {104, ""});
    }
};

TEST_F(RepackOperationTest, AFailedWriteDiscardsTheOutput) {
    FailingWriteTarget target;
    Zentrova::Util::Buffer<0, unsigned char> bytes;
    bytes.Resize(3);
    EXPECT_EQ(Converter::WriteBufferToTarget(target, bytes, "x", "").message, "write failed");
    // A failed write must end in one discard and no close, since a close would keep a partial
    // output. The write's own message has to reach the caller unchanged.
    EXPECT_EQ(target.discards, 1);
    EXPECT_EQ(target.closes, 0);
    Zentrova::Util::Buffer<0, unsigned char> empty;
    // An empty buffer succeeds on a target whose writes all fail, so no write is attempted. The
    // output is still closed, which is how an empty file comes about.
    EXPECT_EQ(Converter::WriteBufferToTarget(target, empty, "y", "").code, kInstallerSuccess) << "nothing written";
    EXPECT_EQ(target.closes, 1);
}

// The old mid.txt is there before the install, so a second pass that read the wrong place would
// put "the old mid" into final.txt.
TEST_F(RepackOperationTest, ALaterPassReadsWhereAnEarlierOneLeftItAndOggBecomesWav) {
    Shared::OggTesting::ScratchFolder folder;
    std::string why;
    const Shared::OggTesting::Bytes ogg = Shared::OggTesting::Encode(folder, "tone", 2, 44100, 0.5, &why);
    ASSERT_FALSE(ogg.empty()) << why;
    // The expected WAV is made apart from the installer, and the converter's output has to match
    // it byte for byte.
    const Shared::OggTesting::Bytes wav = Shared::OggTesting::OggdecWav(folder, "tone", ogg, &why);
    ASSERT_FALSE(wav.empty()) << why;
    WriteArchive(Path("game/audio.kvr"), {{"tone.ogg", std::string(ogg.begin(), ogg.end())}});
    WriteWhole(Path("game/src.txt"), "first pass");
    WriteWhole(Path("game/mid.txt"), "the old mid");
    // The size given for the ogg repack is that of the ogg input, not of the WAV that comes out.
    ASSERT_EQ(Load("<pass/><target location=\"root\"><repack_into type=\"file\">"
                   "<repack input0=\"" + G("src.txt") + "\" to=\"" + G("mid.txt") + "\" size=\"10\"/>"
                   "</repack_into></target>"
                   "<pass/><target location=\"root\"><repack_into type=\"file\">"
                   "<repack input0=\"" + G("mid.txt") + "\" to=\"" + G("final.txt") + "\" size=\"10\"/>"
                   "</repack_into>"
                   "<archive origin=\"target\" path=\"" + G("audio.kvr") + "\">"
                   "<repack_into type=\"kvr\" container=\"" + G("out.kvr") + "\">"
                   "<repack type=\"ogg\" input0=\"tone.ogg\" to=\"tone.wav\" size=\"" + std::to_string(ogg.size()) +
                   "\"/></repack_into></archive></target>")
                  .code,
              kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << Messages();
    EXPECT_EQ(ReadWhole(Path("game/final.txt")), "first pass") << "the second pass reads the first pass's output";
    EXPECT_EQ(ReadWhole(Path("game/mid.txt")), "first pass");
    const std::string made = ReadFromArchive(Path("game/out.kvr"), "tone.wav");
    EXPECT_EQ(Md5Hex(made), Md5Hex(std::string(wav.begin(), wav.end())));
}

// The parent never sets the kill number or runs this builder, so both values are 0 at each fork
// and every child counts its submissions from 1.
int g_killAtSubmission = 0;
int g_submissions = 0;

// The raw work order, with the process killed at the chosen submission.
void KillingBuilder(InstallerStatus& status, uint64_t archive, uint32_t flags, InstallerJobController& controller,
                    const RepackInputs& inputs, const RepackOutput& output, const RepackJobContext& context) {
    // The process dies before the chosen work order is built: a 1 leaves nothing submitted, a 40
    // leaves 39 orders behind. SIGKILL can't be caught, so no destructor or cleanup code runs.
    if (++g_submissions == g_killAtSubmission) {
        kill(getpid(), SIGKILL);
    }
    BuildRawWorkOrder(status, archive, flags, controller, inputs, output, context);
}

TEST_F(RepackOperationTest, AKilledExecuteLeavesTheArchiveAsBeforeAndARerunCompletesIt) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "forks after the job threads exist";
#endif
    constexpr int kFiles = 40;
    InstallerTesting::ArchiveFiles files;
    std::string body;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i);
        // The sizes run from 1000 to 196000 bytes, so jobs of very different length can be under
        // way when the process dies.
        const std::string bytes = InstallerTesting::Compressible(1000 + 5000 * static_cast<size_t>(i));
        files.emplace_back(name, bytes);
        body += "<repack type=\"raw\" input0=\"" + name + "\" to=\"" + name + "\" size=\"" +
                std::to_string(bytes.size()) + "\"/>";
    }
    WriteArchive(Path("game/base.kvr"), files);
    WriteArchive(Path("game/out.kvr"), {{"old.txt", "old"}});
    const std::string list = "<target location=\"root\"><archive origin=\"target\" path=\"" + G("base.kvr") +
                             "\"><repack_into type=\"kvr\" container=\"" + G("out.kvr") + "\">" + body +
                             "</repack_into></archive></target>";
    // The fixed seed gives the same kill points on every run, so a failing round can be repeated.
    std::mt19937 random(59);
    for (int round = 0; round < 20; ++round) {
        // The result lies between 1 and 40, so there is a submission to die at in every round.
        const int killAt = 1 + static_cast<int>(random() % kFiles);
        SCOPED_TRACE(testing::Message() << "killed at submission " << killAt);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_killAtSubmission = killAt;
            RepackChainBuilders::Set(RepackChainBuilders::kPassThrough, &KillingBuilder);
            if (Load(list).code == kInstallerSuccess) {
                RunInstall();
            }
            // Reached only if the kill did not happen, and the parent then sees a normal exit and
            // fails the check. _exit also keeps the child from running the parent's exit handlers
            // or going on with the other tests.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        // The archive must still have its old entry and none of the new ones, even if the child
        // died at the last submission. New content may therefore not show in the archive before
        // the operations have all run.
        EXPECT_EQ(ReadFromArchive(Path("game/out.kvr"), "old.txt"), "old");
        EXPECT_EQ(ReadFromArchive(Path("game/out.kvr"), "f0"), "<no file>");
    }
    // The full run uses the regular builder, as the replacement was made only in the children. It
    // also has to cope with whatever the 20 killed runs left on disk.
    ASSERT_EQ(Load(list).code, kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << Messages();
    for (const auto& [name, bytes] : files) {
        // Compared inside EXPECT_TRUE so that a mismatch prints the file's name and not up to
        // 196000 bytes of content.
        EXPECT_TRUE(ReadFromArchive(Path("game/out.kvr"), name) == bytes) << name;
    }
}

}  // namespace

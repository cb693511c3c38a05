// The plan of a streamed archive: records as values, the progress share of a work order, the order
// and gaps of the streamed walk, and the source search over real archives of our writer while the
// new archive is served by the range server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProgress.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Jobs/InterleavedMD5List.h"
#include "Duvaz/AgentInstaller/Source/Jobs/JobTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Jobs/RepackTargetOperation.h"
#include "Duvaz/AgentInstaller/Source/Targets/RepackTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Jobs/StreamedPlanning.h"
#include "Duvaz/AgentInstaller/Source/Jobs/RepackConverters.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "System/Hash/Digest.h"
#include "System/Kevra/PlannedBlockMap.h"
#include "System/Kevra/SFile.h"
#include "System/Streaming/Locality.h"
#include "System/Streaming/StreamingSessionSupport.h"

namespace {

namespace Testing = Zentrova::Streaming::Testing;

// Builds the element from its attribute list, which ends in null, as the fuzz target does. The
// static cast relies on Create making an OpenRepackTarget here.
std::unique_ptr<OpenRepackTarget> MakeTarget(const char* type = "streamkvr") {
    const char* attributes[] = {"type", type, nullptr};
    std::unique_ptr<FileOperation> made;
    EXPECT_EQ(OpenRepackTarget::Create(attributes, &made).code, kInstallerSuccess);
    return std::unique_ptr<OpenRepackTarget>(static_cast<OpenRepackTarget*>(made.release()));
}

using InstallerTesting::Md5Of;

// ---- records ----

TEST(InstallRecordTest, CopiesAreDeepAndAssignmentReplacesEveryField) {
    InstallRecord record;
    record.destName = "Data\\a.bin";
    record.offset = 100;
    record.kind = kPlanPassThrough;
    record.AddSource("Data\\a.bin", Md5Of("a"), 0, 7);
    InstallRecord copy = record;
    copy.destName += "x";
    copy.sourceNames[0] = "other";
    // Flips the first digest byte in the copy. The record's digest must still match the one it was
    // given.
    copy.sourceMD5s[0][0] ^= 0xFF;
    copy.AddSource("second", KVRDigest{}, 1, 8);
    EXPECT_EQ(record.destName, "Data\\a.bin");
    EXPECT_EQ(record.sourceNames, std::vector<std::string>{"Data\\a.bin"});
    EXPECT_EQ(record.sourceMD5s[0], Md5Of("a"));
    // The copy has two sources by now, the record still one.
    EXPECT_EQ(record.sourceBlockIndices.size(), 1u);

    InstallRecord assigned;
    // Starts with two sources against the record's one, so an assignment that appended or merged
    // would show up in the name list.
    assigned.AddSource("x", KVRDigest{}, 0, 1);
    assigned.AddSource("y", KVRDigest{}, 0, 2);
    assigned = record;
    EXPECT_EQ(assigned.sourceNames, record.sourceNames);
    EXPECT_EQ(assigned.sourceChannels, record.sourceChannels);
    EXPECT_EQ(assigned.offset, 100u);
}

TEST(InstallRecordTest, SortIsByFirstSourceBlockUnsignedWithoutOneLast) {
    InstallRecordList list(4);
    list[0].sourceBlockIndices = {5};
    // Read as a signed number this would be -1 and come first, so its place at the end shows that
    // the comparison is unsigned.
    list[1].sourceBlockIndices = {kNoSourceBlock};
    // Only the front entry counts: this record sorts as 2, and the 1 behind it has no effect.
    list[2].sourceBlockIndices = {2, 1};
    list[3].destName = "none";  // no source at all
    SortByFirstSourceBlock(list);
    EXPECT_EQ(list[0].sourceBlockIndices.front(), 2u);
    EXPECT_EQ(list[1].sourceBlockIndices.front(), 5u);
    // The last two both count as 0xFFFFFFFF.
    EXPECT_TRUE(list[2].sourceBlockIndices.empty() || list[2].sourceBlockIndices.front() == kNoSourceBlock);
    EXPECT_TRUE(list[3].sourceBlockIndices.empty() || list[3].sourceBlockIndices.front() == kNoSourceBlock);
}

// ---- progress ----

TEST(ProgressFractionTest, FactorsOfArchiveKindRatioAndWeight) {
    // Each row varies one input against the plain 600 of 6000 bytes, except the last, which
    // combines weight, share and duration factor. The expected values show f as 1.5, or 0.2 for a
    // kvrcopy of "true" with more than one locale: 1.5 x 6000 x 6 = 54000 and 0.2 x 6000 x 6 =
    // 7200.
    struct Case {
        const char* kvrCopy;
        bool singleLocale;
        const char* size;
        uint64_t total;
        float weight;
        float share;
        float factor;
        uint32_t bytes;
        int32_t kind;
        float expected;
    };
    // 600 bytes of a 6000-byte archive: 600 / (f x 6000 x 6), times the kind factor.
    const Case cases[] = {
        {"", false, "0", 0, 1, 1, 1, 600, kPlanSkipFile, 0.0f},  // no size: no progress
        {"", false, "6000", 0, 1, 1, 1, 600, kPlanSkipFile, 600.0 / 54000},
        {"", false, "6000", 0, 1, 1, 1, 600, kPlanRedMip, 600.0 / 54000},
        {"", false, "6000", 0, 1, 1, 1, 600, kPlanFastCopy, 0.2 * 600.0 / 54000},
        {"", false, "6000", 0, 1, 1, 1, 600, kPlanPassThrough, 1.5 * 600.0 / 54000},
        {"", false, "6000", 0, 1, 1, 1, 600, kPlanZeroFill, 0.001 * 600.0 / 54000},
        {"TRUE", false, "6000", 0, 1, 1, 1, 600, kPlanSkipFile, 600.0 / 7200},
        {"true", true, "6000", 0, 1, 1, 1, 600, kPlanSkipFile, 600.0 / 54000},  // one locale: as built
        {"yes", false, "6000", 0, 1, 1, 1, 600, kPlanSkipFile, 600.0 / 54000},
        {"", false, "6000", 3000, 1, 1, 1, 600, kPlanSkipFile, 2 * 600.0 / 54000},  // S / T
        {"", false, "6000", 0, 0.5f, 0.5f, 2, 600, kPlanSkipFile, 0.25 * 2 * 600.0 / 54000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kvrCopy) + " " + c.size + " kind " + std::to_string(c.kind));
        std::unique_ptr<OpenRepackTarget> target = MakeTarget();
        target->SetKVRCopy(c.kvrCopy);
        target->SetSize(c.size);
        target->durationWeight = c.weight;
        target->plan.workOrderShare = c.share;
        // A total of 0 leaves the size ratio out. With 3000 the fraction doubles, because 6000 /
        // 3000 = 2.
        target->plan.totalInstalledSize = c.total;
        // A process-wide flag that each row sets anew. It is put back after the loop so that later
        // tests plan with several locales.
        InstallerState::Instance().singleLocale = c.singleLocale;
        EXPECT_FLOAT_EQ(GetProgressFraction(*target, c.bytes, c.factor, c.kind), c.expected);
    }
    InstallerState::Instance().singleLocale = false;
}

TEST(ProgressStageTest, AnOpenStageEndsAtItsRangesEndOnSuccessOnly) {
    for (const bool success : {true, false}) {
        SCOPED_TRACE(success);
        InstallerProgress::Reset();
        // The range starts at 0.2 and is 0.5 long. Success therefore ends at 0.2 + 0.5 = 0.7,
        // while a failed stage leaves the value at 0.2.
        ASSERT_TRUE(InstallerProgress::PushRange(0.2f, 0.5f));
        bool open = true;
        FinishProgressStage(&open, success);
        EXPECT_FALSE(open);
        // One range is left, the root, so the stage popped exactly the range pushed above.
        EXPECT_EQ(InstallerProgress::GetRangeCount(), 1u);
        EXPECT_FLOAT_EQ(InstallerProgress::GetValue(), success ? 0.7f : 0.2f);
        // A closed stage is left alone: the root range is never popped.
        FinishProgressStage(&open, true);
        EXPECT_EQ(InstallerProgress::GetRangeCount(), 1u);
        EXPECT_FLOAT_EQ(InstallerProgress::GetValue(), success ? 0.7f : 0.2f);
    }
    InstallerProgress::Reset();
}

// ---- the streamed walk ----

struct Order {
    // What one work order was built from, copied at the moment it was submitted.
    bool zeroFill = false;
    std::string dest;
    int64_t position = 0;
    int32_t size = 0;
    int32_t gap = 0;
    std::string firstSource;
    int32_t firstBlock = 0;
    // A copy of the whole tables and not a reference, because the plan refills the same tables for
    // the next install order.
    RepackInputs inputs;
    uint32_t fileFlags = 0;
    uint64_t sourceArchive = 0;
    float weight = 0;
};

// The builders are plain functions without an object to write to, so the orders are collected in a
// global that SetUp empties.
std::vector<Order> g_orders;

// Stands in for a job chain: it notes the order, runs nothing and answers with a status that
// depends on the destination name.
void Record(bool zeroFill, InstallerStatus& status, uint64_t sourceArchive, uint32_t fileFlags,
            const RepackInputs& inputs, const RepackOutput& output, const RepackJobContext& context) {
    g_orders.push_back({zeroFill, output.destName, context.writePosition, output.expectedSize,
                        output.trailingZeroCount, inputs.names[0], inputs.blockIndices[0], inputs, fileFlags,
                        sourceArchive, context.progressWeight});
    status = InstallerStatus();
    // Zero fills are left out because they carry the name of the latest install order. Without
    // this test a fill after "warn" or "fail" would report that status a second time.
    if (output.destName == "warn" && !zeroFill) {
        status = InstallerStatus(kInstallerWarning, "a warning");
    }
    if (output.destName == "fail" && !zeroFill) {
        status = InstallerStatus(kInstallerError, "a failure");
    }
}
void RecordInstall(InstallerStatus& status, uint64_t archive, uint32_t flags, InstallerJobController&,
                   const RepackInputs& inputs, const RepackOutput& output, const RepackJobContext& context) {
    Record(false, status, archive, flags, inputs, output, context);
}
void RecordZeroFill(InstallerStatus& status, uint64_t archive, uint32_t flags, InstallerJobController&,
                    const RepackInputs& inputs, const RepackOutput& output, const RepackJobContext& context) {
    Record(true, status, archive, flags, inputs, output, context);
}

// Answers the flags it is asked with, 0x200 added, and keeps the last query.
class FlagTarget : public InstallerTesting::KindOnlyTarget {
public:
    FlagTarget() : KindOnlyTarget(true) {}
    // The added bit lets a test tell that the order carries the target's answer and not just the
    // flags of the record.
    uint32_t ShouldCompress(const std::string& name, uint32_t flags) override {
        askedName = name;
        askedFlags = flags;
        return flags | 0x200;
    }
    float GetDurationFactor() override { return 2.0f; }
    std::string askedName;
    uint32_t askedFlags = 0;
};

class StreamedWalkTest : public ::testing::Test {
protected:
    // The order list, the MD5 store, the back-out flag and the zero-fill builder are shared by the
    // whole process, so each test sets them up afresh. With an empty MD5 store a record's span is
    // its allocated size alone.
    void SetUp() override {
        g_orders.clear();
        InterleavedMD5Store::Instance().Clear();
        InstallerEngine::ResetBackout();
        StreamedPlanningSeams::SetZeroFillBuilder(RecordZeroFill);
        target_ = MakeTarget();
    }
    void TearDown() override {
        // Null brings back the real zero-fill builder, so a later test does not write into
        // g_orders unawares.
        StreamedPlanningSeams::SetZeroFillBuilder(nullptr);
        InstallerEngine::ResetBackout();
    }
    // A record at offset of size bytes; block kNoSourceBlock for none.
    void Add(const std::string& name, uint64_t offset, uint64_t size, int32_t kind, uint32_t block) {
        InstallRecord record;
        record.destName = name;
        record.offset = offset;
        record.fileSize = size;
        record.allocatedSize = size;
        record.kind = kind;
        // Local and skipped files get neither builder nor source, as in a real plan. The block
        // passed for them is therefore ignored, and they sort behind every record that names a
        // block.
        if (kind != kPlanLocalFile && kind != kPlanSkipFile) {
            record.builder = RecordInstall;
            record.AddSource("src\\" + name, KVRDigest{}, 0, block);
        }
        // The key must be the offset, because the walk takes the start of the next file from it. A
        // second record at the same offset would be dropped, as emplace keeps the first.
        target_->plan.records.emplace(static_cast<int64_t>(offset), record);
    }
    InstallerStatus Walk() { return CreateMigrateKVRWorkOrders(*target_); }
    // The destinations in submit order, with "zero:" in front of fills so that one comparison
    // checks order, kind and name.
    std::vector<std::string> Dests() const {
        std::vector<std::string> names;
        for (const Order& order : g_orders) {
            names.push_back((order.zeroFill ? "zero:" : "") + order.dest);
        }
        return names;
    }

    std::unique_ptr<OpenRepackTarget> target_;
};

// The offsets run against the block order on purpose: blocks 7, none and 3 at offsets 0, 100 and
// 200 must come out as 3, 7, none.
TEST_F(StreamedWalkTest, OrdersFollowTheFirstSourceBlockAndPatchRecordsComeLast) {
    Add("seven", 0, 100, kPlanPassThrough, 7);
    Add("patch", 100, 100, kPlanPassThrough, kNoSourceBlock);
    Add("three", 200, 100, kPlanFastCopy, 3);
    EXPECT_EQ(Walk().code, kInstallerSuccess);
    EXPECT_EQ(Dests(), (std::vector<std::string>{"three", "seven", "patch"}));
    for (const Order& order : g_orders) {
        EXPECT_EQ(order.gap, 0) << order.dest;  // files back to back, the last one included
        EXPECT_EQ(order.size, 100);
    }
    EXPECT_EQ(g_orders[0].position, 200);
    // The walk empties both containers itself, the caller has nothing to clean up.
    EXPECT_TRUE(target_->plan.records.empty());
    EXPECT_TRUE(target_->plan.recordList.empty());
}

TEST_F(StreamedWalkTest, SpaceAfterALocalFileIsZeroFilledUnderTheLastInstallName) {
    // Sorted: the install order (block 1) first, then the local file.
    Add("local", 0, 50, kPlanLocalFile, 0);
    // The local file ends at 50 and this one starts at 150, so 100 bytes lie between them. The
    // fill runs last, when plan.destName already holds "copied".
    Add("copied", 150, 50, kPlanPassThrough, 1);
    EXPECT_EQ(Walk().code, kInstallerSuccess);
    ASSERT_EQ(Dests(), (std::vector<std::string>{"copied", "zero:copied"}));
    EXPECT_EQ(g_orders[1].position, 50);
    EXPECT_EQ(g_orders[1].size, 100);
    EXPECT_EQ(g_orders[0].gap, 0);  // the last file
    // The zero fill passes the source tables the install order left.
    EXPECT_EQ(g_orders[1].firstSource, "src\\copied");
}

TEST_F(StreamedWalkTest, AZeroFillBeforeAnyInstallOrderHasNoName) {
    Add("local", 0, 50, kPlanLocalFile, 0);
    // Neither record leads to an install order, so plan.destName is still empty when the 100 bytes
    // from 50 to 150 are filled.
    Add("skipped", 150, 10, kPlanSkipFile, 0);
    EXPECT_EQ(Walk().code, kInstallerSuccess);
    ASSERT_EQ(Dests(), (std::vector<std::string>{"zero:"}));
    EXPECT_EQ(g_orders[0].position, 50);
    EXPECT_EQ(g_orders[0].size, 100);
}

TEST_F(StreamedWalkTest, AGapStartsAfterEveryEarlierFileEvenOneThatReachesPastItsNeighbours) {
    // Damaged tables: "outer" holds 0..100, "inner" lies inside it; the gap before "last" is 100..150.
    Add("outer", 0, 100, kPlanLocalFile, 0);
    Add("inner", 10, 10, kPlanLocalFile, 0);
    Add("copied", 50, 10, kPlanPassThrough, 1);
    Add("last", 150, 10, kPlanPassThrough, 2);
    EXPECT_EQ(Walk().code, kInstallerSuccess);
    // "copied" ends at 60, but the reach is already 100, so its gap becomes a fill record of
    // 100..150 without a source block. That sorts last and goes out under the name of the latest
    // install order, which is "last".
    ASSERT_EQ(Dests(), (std::vector<std::string>{"copied", "last", "zero:last"}));
    EXPECT_EQ(g_orders[0].gap, 0) << "its gap is outer's bytes";
    EXPECT_EQ(g_orders[2].position, 100);
    EXPECT_EQ(g_orders[2].size, 50);
}

TEST_F(StreamedWalkTest, AnInstallOrderCarriesItsTrailingGapAndTwoSourcesFillTwoSlots) {
    Add("first", 0, 50, kPlanPassThrough, 1);
    Add("second", 80, 20, kPlanPassThrough, 2);
    // Appends to the record at offset 0, the first key of the map, so "first" has a base source in
    // slot 0 and "patch" in slot 1.
    target_->plan.records.begin()->second.AddSource("patch", Md5Of("p"), 0, 9);
    EXPECT_EQ(Walk().code, kInstallerSuccess);
    ASSERT_EQ(Dests(), (std::vector<std::string>{"first", "second"}));
    // From the end of "first" at 50 to the start of "second" at 80. The zeros travel with the
    // install order, so no fill appears in the list.
    EXPECT_EQ(g_orders[0].gap, 30);
    EXPECT_EQ(g_orders[1].gap, 0);
    const RepackInputs& inputs = g_orders[0].inputs;
    EXPECT_EQ(inputs.names[1], "patch");
    EXPECT_EQ(inputs.md5s[1], Md5Of("p"));
    EXPECT_EQ(inputs.blockIndices[1], 9);
    // Slots beyond the record's sources must be blank. A block index of -1 is kNoSourceBlock read
    // as a signed number.
    for (int slot = 2; slot < RepackInputs::kSlots; ++slot) {
        EXPECT_EQ(inputs.names[slot], "");
        EXPECT_EQ(inputs.channels[slot], 0);
        EXPECT_EQ(inputs.md5s[slot], KVRDigest{});
        EXPECT_EQ(inputs.blockIndices[slot], -1);
    }
    // The second order's tables hold its own source alone.
    EXPECT_EQ(g_orders[1].inputs.names[1], "");
}

TEST_F(StreamedWalkTest, TheTargetIsAskedWithTheBlockFlagAndTheOrderCarriesItsSourceArchive) {
    auto target = std::make_shared<FlagTarget>();
    // The walk takes the current target from the process-wide state. There it supplies the
    // duration factor and the answer to the compression question.
    InstallerState::Instance().SetCurrentRepackTarget(target);
    // Size and duration weight are needed for the weight check below, because without a size the
    // progress fraction is 0.
    target_->SetSize("6000");
    target_->durationWeight = 1;
    Add("flagged", 0, 600, kPlanFastCopy, 1);
    target_->plan.records.begin()->second.flags = 0x81000000u;
    target_->plan.records.begin()->second.sourceArchive = 0x1234;
    Add("plain", 600, 600, kPlanPassThrough, 2);
    EXPECT_EQ(Walk().code, kInstallerSuccess);
    ASSERT_EQ(g_orders.size(), 2u);
    // The record's 0x81000000 arrives as 0x1000201: the top bit is gone, 0x1 is set, and 0x200 is
    // the target's answer. The record without flags gets 0x201.
    EXPECT_EQ(g_orders[0].fileFlags, 0x1000201u);
    EXPECT_EQ(g_orders[0].sourceArchive, 0x1234u);
    EXPECT_EQ(g_orders[1].fileFlags, 0x201u);
    // The target keeps only its last query, and "plain" with block 2 is submitted after "flagged"
    // with block 1.
    EXPECT_EQ(target->askedName, "plain");
    // The target's duration factor 2 goes into the share: 2 x 600 x 0.2 / (1.5 x 6000 x 6).
    EXPECT_FLOAT_EQ(g_orders[0].weight, static_cast<float>(2 * 600 * 0.2 / 54000));
    // Released so that the duration factor of 2 and the added flag do not reach the tests that
    // follow.
    InstallerState::Instance().ReleaseRepackTarget();
}

TEST_F(StreamedWalkTest, AWarningOfAnEarlierOrderIsKept) {
    Add("warn", 0, 10, kPlanPassThrough, 1);
    Add("fine", 10, 10, kPlanPassThrough, 2);
    const InstallerStatus result = Walk();
    // The second order succeeds, yet the warning must survive, and it must not stop the walk
    // either.
    EXPECT_EQ(result.code, kInstallerWarning);
    EXPECT_EQ(g_orders.size(), 2u);
}

TEST_F(StreamedWalkTest, AnErrorStopsTheWalkAndStreamingOptionalForgivesIt) {
    // Both rounds use the same target and the same offsets. This works because the failed walk
    // clears the records, otherwise Add would leave the old ones in the map.
    for (const char* optional : {"0", "1"}) {
        SCOPED_TRACE(optional);
        g_orders.clear();
        target_->SetStreamingOptional(optional);
        Add("fail", 0, 10, kPlanPassThrough, 1);
        Add("never", 10, 10, kPlanPassThrough, 2);
        const InstallerStatus result = Walk();
        // Optional streaming turns the error into a success for the caller, but the walk still
        // ends at the failing order.
        EXPECT_EQ(result.code, optional[0] == '1' ? kInstallerSuccess : kInstallerError);
        EXPECT_EQ(Dests(), std::vector<std::string>{"fail"});
        EXPECT_TRUE(target_->plan.records.empty());
        EXPECT_TRUE(target_->plan.recordList.empty());
    }
}

TEST_F(StreamedWalkTest, ABackOutStopsAfterTheCurrentRecord) {
    Add("one", 0, 10, kPlanPassThrough, 1);
    Add("two", 10, 10, kPlanPassThrough, 2);
    // Requested before the walk starts. The flag is looked at only after a record has been
    // handled, so "one" still goes out and "two" does not.
    InstallerEngine::RequestBackout();
    EXPECT_EQ(Walk().code, kInstallerSuccess);
    EXPECT_EQ(Dests(), std::vector<std::string>{"one"});
    EXPECT_TRUE(target_->plan.records.empty());
}

TEST_F(StreamedWalkTest, GapsOfFourGibibytesAndMoreGoOutInPieces) {
    const uint64_t gib = 1ull << 30;
    Add("local", 0, 10, kPlanLocalFile, 0);
    Add("copied", 10 + 5 * gib, 10, kPlanPassThrough, 1);
    // "copied" ends at 20 + 5 GiB, so the gap before this file is 5 GiB + 7 bytes. The gap behind
    // "local" is exactly 5 GiB.
    Add("skipped", 20 + 10 * gib + 7, 10, kPlanSkipFile, 0);
    EXPECT_EQ(Walk().code, kInstallerSuccess);
    // The install order carries no gap of its own; its gap and the local file's are filled apart.
    ASSERT_GE(g_orders.size(), 1u);
    EXPECT_EQ(g_orders[0].dest, "copied");
    EXPECT_EQ(g_orders[0].gap, 0);
    uint64_t afterCopied = 0;
    uint64_t afterLocal = 0;
    // The fills behind "copied" must join without holes or overlaps: each piece has to start where
    // the previous one ended.
    int64_t next = 20 + 5 * static_cast<int64_t>(gib);
    for (size_t i = 1; i < g_orders.size(); ++i) {
        const Order& order = g_orders[i];
        ASSERT_TRUE(order.zeroFill);
        // An order's size is a signed 32-bit number, so a piece that was cut too large would turn
        // up here as negative.
        ASSERT_GT(order.size, 0);
        // The position tells the two gaps apart, since everything behind the end of "copied"
        // belongs to the second one.
        if (order.position >= 20 + 5 * static_cast<int64_t>(gib)) {
            EXPECT_EQ(order.position, next);
            next += order.size;
            afterCopied += static_cast<uint64_t>(order.size);
        } else {
            afterLocal += static_cast<uint64_t>(order.size);
        }
    }
    EXPECT_EQ(afterCopied, 5 * gib + 7);
    EXPECT_EQ(afterLocal, 5 * gib);
}

TEST_F(StreamedWalkTest, AFileOfFourGibibytesIsRefused) {
    // One byte more than 32 bits can hold. Cut down to the order's size field it would read as 0,
    // so it must be refused before a builder is called.
    Add("huge", 0, 1ull << 32, kPlanPassThrough, 1);
    const InstallerStatus result = Walk();
    EXPECT_EQ(result.code, kInstallerError);
    EXPECT_NE(result.message.find("IsOver4GB"), std::string::npos) << result.message;
    EXPECT_TRUE(g_orders.empty());
    // A refused file ends the walk like any other error, and the plan is emptied all the same.
    EXPECT_TRUE(target_->plan.records.empty());
}

// ---- the source search ----

class StreamedSearchTest : public Testing::StreamingSession {
protected:
    // The session is set up first. Then the installer's process-wide state is cleared, because
    // archives, planned blocks or log lines of an earlier test would change what the search finds.
    void SetUp() override {
        StreamingSession::SetUp();
        InstallerState::Instance().Reset();
        InstallerEngine::ResetBackout();
        InterleavedMD5Store::Instance().Clear();
        PlannedBlockMap::Clear();
        InstallLog::Instance().Clear();
    }
    void TearDown() override {
        InstallerState::Instance().Reset();
        // The patch records are emptied in a step of their own after the state's reset, so a patch
        // entry of one test cannot offer a source to the next.
        InstallerState::Instance().patchRecords.clear();
        InstallerProductData::Instance().Clear();
        for (uint64_t archive : opened_) {
            SFileCloseArchive(archive);
        }
        PlannedBlockMap::Clear();
        StreamingSession::TearDown();
    }
    uint64_t Open(const std::string& path, uint32_t priority) {
        uint64_t archive = 0;
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), priority, 0, &archive)) << path;
        return archive;
    }
    // Opens the archive as the planning does (priority 0) and plans it.
    InstallerStatus Plan(OpenRepackTarget& target, const std::string& path) {
        const uint64_t archive = Open(path, 0);
        return FindSourcesAndCloseArchive(target, archive);
    }
    // Our writer's archive, stored plainly, served by the range server as "new.kvr".
    void ServeNew(const InstallerTesting::ArchiveFiles& files, const std::string& moreLines = "") {
        InstallerTesting::WriteArchive(Path("made.kvr"), files, 0);
        ASSERT_TRUE(Start(Serve("new.kvr", Testing::ReadWhole(Path("made.kvr"))) + moreLines));
    }
    // Returns the handle so that a test can compare it with the sourceArchive of a record.
    uint64_t PushChannelArchive(const std::string& path, uint32_t priority) {
        const uint64_t archive = Open(path, priority);
        InstallerState::Instance().PushArchive(0, archive);
        return archive;
    }
    // The records are keyed by offset, so a name needs a walk through all of them. The result is
    // null when there is none, and it points into the target's plan, so it is valid only while
    // that plan is unchanged.
    const InstallRecord* RecordOf(const OpenRepackTarget& target, const std::string& name) const {
        for (const auto& [offset, record] : target.plan.records) {
            if (record.destName == name) {
                return &record;
            }
        }
        return nullptr;
    }

    std::vector<uint64_t> opened_;
};

TEST_F(StreamedSearchTest, EachFileTakesTheFirstSourceOfTheSearchOrder) {
    const std::string kept = Testing::PatternBytes(40000, 1);
    const std::string reused = Testing::PatternBytes(40000, 2);
    const std::string base = Testing::PatternBytes(40000, 3);
    std::string patched = base;
    // The replacement text is as long as the 20 bytes it replaces, so base and result have the
    // same size and differ only in content.
    patched.replace(1000, 20, "changed by the patch");
    const std::string texture = Testing::PatternBytes(40000, 4);
    const std::string redMips = Testing::PatternBytes(3000, 5);
    const std::string missing = Testing::PatternBytes(40000, 6);
    // Needs data that shrinks well, so that the plain and the compressed copy differ in allocated
    // size and the search has something to choose by.
    const std::string twice = InstallerTesting::Compressible(40000);
    // The new archive, stored plainly, served by the range server; nothing of it is local yet.
    InstallerTesting::WriteArchive(Path("made.kvr"), {{"Data\\kept.bin", kept},
                                                      {"Data\\reused.bin", reused},
                                                      {"Data\\patched.bin", patched},
                                                      {"Data\\tex.dds", texture},
                                                      {"Data\\tex.lvl0", redMips},
                                                      {"Data\\missing.bin", missing},
                                                      {"Data\\twice.bin", twice}},
                                   0);
    ASSERT_TRUE(Start(Serve("new.kvr", Testing::ReadWhole(Path("made.kvr")))));
    // Local archives: an "archive" element's, a reuse archive, a patch archive, a texture archive
    // and a newer archive holding a compressed copy of one file.
    InstallerTesting::WriteArchive(Path("old.kvr"), {{"Data\\kept.bin", kept}, {"Data\\patched.base", base},
                                                     {"Data\\twice.bin", twice}}, 0);
    InstallerTesting::WriteArchive(Path("reuse.kvr"), {{"Data\\reused.bin", reused}}, 0);
    const Zentrova::Patch::Testing::Bytes difference = InstallerTesting::BsdiffPatch(Path(""), base, patched);
    const std::string patch(difference.begin(), difference.end());
    InstallerTesting::WriteArchive(Path("patch.kvr"), {{"Data\\patched.patch", patch}}, 0);
    InstallerTesting::WriteArchive(Path("tex.kvr"), {{"Data\\tex.dds", texture}}, 0);
    InstallerTesting::WriteArchive(Path("newer.kvr"), {{"Data\\twice.bin", twice}}, 0x200);

    InstallerState& state = InstallerState::Instance();
    const uint64_t reuse = Open(Path("reuse.kvr"), 4001);
    state.AddReuseArchive(reuse);
    const uint64_t patches = Open(Path("patch.kvr"), 5001);
    state.AddPatchArchive(patches);
    // Ties the digest of the finished file to the base and the patch data. The two lie in
    // different archives, and the search has to find both for the patch chain.
    InstallerTesting::AddCopyPatchRecord(patched, "Data\\patched.base", base, "Data\\patched.patch", patch);
    const uint64_t textures = Open(Path("tex.kvr"), 6001);
    state.PushArchive(0, textures);
    const uint64_t old = Open(Path("old.kvr"), 6002);
    state.PushArchive(0, old);
    const uint64_t newer = Open(Path("newer.kvr"), 6003);
    state.PushArchive(0, newer);
    state.basePath = "";
    // With this value at "0" the ".lvl0" file would be skipped instead of cut out of its texture.
    InstallerProductData::Instance().SetBaseValue("EnableRedMipExtraction", "1");

    std::unique_ptr<OpenRepackTarget> target = MakeTarget();
    const uint64_t planned = Open(Local("new.kvr"), 0);
    ASSERT_NE(planned, 0u);
    const InstallerStatus result = FindSourcesAndCloseArchive(*target, planned);
    ASSERT_EQ(result.code, kInstallerSuccess) << result.message;
    char name[64] = {};
    // Asking a closed handle for its name fails, which shows that the planning closed the archive.
    EXPECT_FALSE(SFileGetArchiveName(planned, name, sizeof(name)));  // closed

    struct Expected {
        const char* name;
        int32_t kind;
        WorkOrderBuilder builder;
        uint64_t archive;
        std::vector<std::string> sources;
        std::vector<uint16_t> channels;
        const std::string* data;
    };
    // One row for each way a file can be produced, and one for a file without a source. The patch
    // takes its base from slot 0 and its patch data from slot 1.
    const Expected expected[] = {
        {"Data\\kept.bin", kPlanPassThrough, BuildRawWorkOrder, old, {"Data\\kept.bin"}, {0}, &kept},
        {"Data\\reused.bin", kPlanPassThrough, BuildMigrationKVRCopyWorkOrder, reuse, {"Data\\reused.bin"}, {0}, &reused},
        {"Data\\patched.bin", kPlanPassThrough, BuildPatchWorkOrder, old,
         {"Data\\patched.base", "Data\\patched.patch"}, {1, 0}, &patched},
        {"Data\\tex.dds", kPlanPassThrough, BuildRawWorkOrder, textures, {"Data\\tex.dds"}, {0}, &texture},
        {"Data\\tex.lvl0", kPlanRedMip, BuildRedMipWorkOrder, textures, {"Data\\tex.dds"}, {0}, &redMips},
        {"Data\\missing.bin", kPlanSkipFile, nullptr, 0, {}, {}, nullptr},
        // The copy of the same allocated size wins over the newer compressed one.
        {"Data\\twice.bin", kPlanPassThrough, BuildRawWorkOrder, old, {"Data\\twice.bin"}, {0}, &twice},
    };
    uint64_t total = 0;
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        const InstallRecord* record = RecordOf(*target, e.name);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->kind, e.kind);
        EXPECT_EQ(record->builder, e.builder);
        EXPECT_EQ(record->sourceArchive, e.archive);
        EXPECT_EQ(record->sourceNames, e.sources);
        EXPECT_EQ(record->sourceChannels, e.channels);
        const auto item = target->plan.items.find(static_cast<int64_t>(record->offset));
        ASSERT_NE(item, target->plan.items.end());
        // The item says only that a work order produces the range. The red mip record, for
        // instance, has kind kPlanRedMip but an item of kind kPlanProduced.
        EXPECT_EQ(item->second.kind, e.kind == kPlanSkipFile ? kPlanSkipFile : kPlanProduced);
        EXPECT_EQ(item->second.size, static_cast<int64_t>(record->allocatedSize));
        // A skipped file has no bytes to install yet, so it adds nothing to the total and has no
        // content to compare.
        if (e.kind != kPlanSkipFile) {
            total += record->allocatedSize;
            EXPECT_EQ(record->md5, Md5Of(*e.data));
        }
    }
    EXPECT_EQ(target->plan.totalInstalledSize, total);
    // Copies name their block in the source archive; patch sources name none.
    EXPECT_EQ(RecordOf(*target, "Data\\kept.bin")->sourceBlockIndices, std::vector<uint32_t>{0});
    // "twice.bin" is the third file written into old.kvr, hence block 2. Block 0 would point at
    // the compressed copy in newer.kvr.
    EXPECT_EQ(RecordOf(*target, "Data\\twice.bin")->sourceBlockIndices, std::vector<uint32_t>{2});
    EXPECT_EQ(RecordOf(*target, "Data\\patched.bin")->sourceBlockIndices,
              (std::vector<uint32_t>{kNoSourceBlock, kNoSourceBlock}));
    // The digests stand in the same order as the names, base first and patch data second.
    EXPECT_EQ(RecordOf(*target, "Data\\patched.bin")->sourceMD5s,
              (std::vector<KVRDigest>{Md5Of(base), Md5Of(patch)}));
    // The source digest is that of the texture the mips are cut from, while the record's own md5
    // is that of the mips.
    EXPECT_EQ(RecordOf(*target, "Data\\tex.lvl0")->sourceMD5s, std::vector<KVRDigest>{Md5Of(texture)});
    EXPECT_NE(InstallLog::Instance().EntryText().find("Total compressed size of installed files = " +
                                                      std::to_string(total)),
              std::string::npos);
}

TEST_F(StreamedSearchTest, APreloadFetchesAStreamedInputAndARefusedFetchIsOnlyAMessage) {
    const std::string data = Testing::PatternBytes(300000, 8);
    ServeNew({{"Data\\big.bin", data}, {"Data\\other.bin", Testing::PatternBytes(300000, 9)}});
    const uint64_t archive = PushChannelArchive(Local("new.kvr"), 6001);
    InstallerState::Instance().basePath = "";
    // Checked first, because otherwise a file that was local from the start would pass for a
    // successful preload.
    ASSERT_EQ(Zentrova::Streaming::IsArchiveFileLocal(archive, "Data\\big.bin"), 0) << "nothing of it is local yet";
    const InstallerStatus preloaded = Converter::Preload("Data\\big.bin", nullptr, 0);
    EXPECT_EQ(preloaded.code, kInstallerSuccess) << preloaded.message;
    // The preload only starts the fetch, so the test asks every 10 milliseconds whether the file
    // has arrived and gives up after 60 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Zentrova::Streaming::IsArchiveFileLocal(archive, "Data\\big.bin") != 1 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(Zentrova::Streaming::IsArchiveFileLocal(archive, "Data\\big.bin"), 1) << "the preload fetched it";

    // No queue takes the request: the preload says so in a message and fails nothing.
    Zentrova::Streaming::IQueue* queue = Zentrova::Streaming::SetCurrentQueue(nullptr);
    const InstallerStatus refused = Converter::Preload("Data\\other.bin", nullptr, 0);
    // The queue is put back before the checks, so that a failed one cannot leave the session
    // without it.
    Zentrova::Streaming::SetCurrentQueue(queue);
    EXPECT_EQ(refused.code, kInstallerMessage);
    EXPECT_EQ(refused.errorId, kInstallerNoErrorId);
    char name[1024] = {};
    // The message contains the archive's name as the archive itself reports it, so the expected
    // text is built from the handle and not from the path.
    ASSERT_TRUE(SFileGetArchiveName(archive, name, sizeof(name)));
    EXPECT_EQ(refused.message, FormatLocalizedString("{ErrorReading%s} (Converter::Preload)",
                                                     (std::string(name) + " : Data\\other.bin").c_str()));
}

TEST_F(StreamedSearchTest, KvrcopyTrueInAnyCaseGivesFastCopiesAnyOtherTextPassThrough) {
    const std::string data = Testing::PatternBytes(40000, 7);
    ServeNew({{"a.bin", data}});
    InstallerTesting::WriteArchive(Path("old.kvr"), {{"a.bin", data}}, 0);
    const uint64_t old = PushChannelArchive(Path("old.kvr"), 6001);
    struct Case {
        const char* text;
        int32_t kind;
        WorkOrderBuilder builder;
    };
    const Case cases[] = {{"TRUE", kPlanFastCopy, BuildKVRCopyWorkOrder},
                          {"True", kPlanFastCopy, BuildKVRCopyWorkOrder},
                          {"yes", kPlanPassThrough, BuildRawWorkOrder},
                          {"", kPlanPassThrough, BuildRawWorkOrder}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Every case plans the same archive again, so the blocks planned by the previous case are
        // forgotten first.
        PlannedBlockMap::Clear();
        std::unique_ptr<OpenRepackTarget> target = MakeTarget();
        target->SetKVRCopy(c.text);
        ASSERT_EQ(Plan(*target, Local("new.kvr")).code, kInstallerSuccess);
        const InstallRecord* record = RecordOf(*target, "a.bin");
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->kind, c.kind);
        EXPECT_EQ(record->builder, c.builder);
        // The kvrcopy text changes the kind and the builder, but not the archive the data comes
        // from.
        EXPECT_EQ(record->sourceArchive, old);
    }
}

TEST_F(StreamedSearchTest, AMigrationKeepsTheSameDigestAtTheSameOffsetOnly) {
    const std::string kept = Testing::PatternBytes(40000, 8);
    const std::string moved = Testing::PatternBytes(40000, 9);
    ServeNew({{"kept.bin", kept}, {"moved.bin", moved}});
    std::unique_ptr<OpenRepackTarget> target = MakeTarget("migratekvr");
    // Offsets of the files in the new archive: 44 and 40044.
    target->plan.oldArchive[44] = OldArchiveFile{Md5Of(kept), 40000, false};
    // The digest of "moved.bin" is in the old archive, but at 80044, while the new archive has the
    // file at 40044. A matching digest alone must not keep it.
    target->plan.oldArchive[80044] = OldArchiveFile{Md5Of(moved), 40000, false};
    ASSERT_EQ(Plan(*target, Local("new.kvr")).code, kInstallerSuccess);
    EXPECT_TRUE(target->plan.oldArchive[44].keptInPlace);
    EXPECT_FALSE(target->plan.oldArchive[80044].keptInPlace);
    ASSERT_NE(RecordOf(*target, "kept.bin"), nullptr);
    EXPECT_EQ(RecordOf(*target, "kept.bin")->kind, kPlanLocalFile);
    EXPECT_EQ(target->plan.items.at(44).kind, kPlanLocalFile);
    ASSERT_NE(RecordOf(*target, "moved.bin"), nullptr);
    // No local archive offers the data of "moved.bin", so the file is left to be fetched on
    // demand.
    EXPECT_EQ(RecordOf(*target, "moved.bin")->kind, kPlanSkipFile);
    // Only the kept file counts. Its bytes are in place, but they are part of the installed size.
    EXPECT_EQ(target->plan.totalInstalledSize, 40000u);
    // The end markers: after the last file, and at the header's end (here the first file's offset).
    EXPECT_EQ(target->plan.items.at(80044).kind, kPlanZeroFill);
    EXPECT_EQ(target->plan.items.at(80044).size, 0);
    // The marker for the end of the header falls on the same key as the first file. The map keeps
    // the value that came first, so the item is still the file with its 40000 bytes.
    EXPECT_EQ(target->plan.items.at(44).size, 40000);
}

TEST_F(StreamedSearchTest, ASourceWhoseBytesAreNotLocalIsNotUsed) {
    const std::string data = Testing::PatternBytes(40000, 10);
    InstallerTesting::WriteArchive(Path("src.kvr"), {{"pad.bin", Testing::PatternBytes(100, 1)}, {"a.bin", data}}, 0);
    ServeNew({{"a.bin", data}}, Serve("src.kvr", Testing::ReadWhole(Path("src.kvr"))));
    // This archive is opened through its served path and none of its data has been fetched, so it
    // knows the file but cannot supply the bytes.
    PushChannelArchive(Local("src.kvr"), 6001);
    std::unique_ptr<OpenRepackTarget> target = MakeTarget();
    ASSERT_EQ(Plan(*target, Local("new.kvr")).code, kInstallerSuccess);
    ASSERT_NE(RecordOf(*target, "a.bin"), nullptr);
    EXPECT_EQ(RecordOf(*target, "a.bin")->kind, kPlanSkipFile);
    EXPECT_EQ(target->plan.totalInstalledSize, 0u);
}

// A block planned by an earlier pass counts as present only once its bytes are local: until then it
// is planned again, so a migration never keeps bytes that no order has written.
TEST_F(StreamedSearchTest, APlannedBlockCountsAsPresentOnlyOnceItsBytesAreLocal) {
    const std::string data = Testing::PatternBytes(40000, 11);
    ServeNew({{"a.bin", data}});
    InstallerTesting::WriteArchive(Path("old.kvr"), {{"a.bin", data}}, 0);
    PushChannelArchive(Path("old.kvr"), 6001);
    std::unique_ptr<OpenRepackTarget> first = MakeTarget();
    ASSERT_EQ(Plan(*first, Local("new.kvr")).code, kInstallerSuccess);
    // The first pass marked block 0 of this archive as planned, although no work order has run and
    // its bytes are still missing.
    EXPECT_TRUE(PlannedBlockMap::IsPlanned(Local("new.kvr"), 0));
    std::unique_ptr<OpenRepackTarget> second = MakeTarget();
    ASSERT_EQ(Plan(*second, Local("new.kvr")).code, kInstallerSuccess);
    ASSERT_NE(RecordOf(*second, "a.bin"), nullptr);
    // The second pass runs with that mark in place and must still plan the copy, because the mark
    // alone says nothing about the bytes.
    EXPECT_EQ(RecordOf(*second, "a.bin")->kind, kPlanPassThrough);

    // Read once through the streamed archive, the file is local.
    const uint64_t archive = Open(Local("new.kvr"), 0);
    EXPECT_EQ(InstallerTesting::ReadFromArchive(Local("new.kvr"), "a.bin"), data);
    SFileCloseArchive(archive);
    std::unique_ptr<OpenRepackTarget> third = MakeTarget();
    ASSERT_EQ(Plan(*third, Local("new.kvr")).code, kInstallerSuccess);
    ASSERT_NE(RecordOf(*third, "a.bin"), nullptr);
    // The same mark as before, but now the bytes are there, so no copy is planned any more.
    EXPECT_EQ(RecordOf(*third, "a.bin")->kind, kPlanLocalFile);
}

// A back-out ends a streamed archive's walk at the next name, without end markers or total line; a
// migration's walk goes on and leaves every file it would search unplanned.
TEST_F(StreamedSearchTest, ABackOutEndsTheStreamedWalkButNotTheMigration) {
    const std::string data = Testing::PatternBytes(40000, 16);
    ServeNew({{"a.bin", data}, {"b.bin", data + "b"}});
    InstallerTesting::WriteArchive(Path("old.kvr"), {{"a.bin", data}}, 0);
    PushChannelArchive(Path("old.kvr"), 6001);
    // The request stays in force for both plans below and is taken back at the end of the test.
    InstallerEngine::RequestBackout();
    std::unique_ptr<OpenRepackTarget> streamed = MakeTarget();
    EXPECT_EQ(Plan(*streamed, Local("new.kvr")).code, kInstallerSuccess);
    EXPECT_TRUE(streamed->plan.items.empty());
    EXPECT_TRUE(streamed->plan.records.empty());
    std::unique_ptr<OpenRepackTarget> migrated = MakeTarget("migratekvr");
    EXPECT_EQ(Plan(*migrated, Local("new.kvr")).code, kInstallerSuccess);
    ASSERT_EQ(migrated->plan.records.size(), 2u);
    for (const auto& [offset, record] : migrated->plan.records) {
        // "a.bin" has a local copy in old.kvr and would be copied without the back-out. That it is
        // skipped too shows that the search did not run.
        EXPECT_EQ(record.kind, kPlanSkipFile) << record.destName;
    }
    EXPECT_EQ(migrated->plan.items.size(), 3u);  // two files and the marker after them
    // Neither of the two walks may report a total, as both ended under a back-out.
    EXPECT_EQ(InstallLog::Instance().EntryText().find("Total compressed size"), std::string::npos);
    InstallerEngine::ResetBackout();
}

TEST_F(StreamedSearchTest, WithStreamingOffEveryFileIsInPlace) {
    InstallerTesting::WriteArchive(Path("plain.kvr"), {{"a.bin", "first"}, {"b.bin", "second"}}, 0);
    std::unique_ptr<OpenRepackTarget> target = MakeTarget();
    // Uses the plain scratch path and not the session's served one, so the archive is an ordinary
    // local file.
    ASSERT_EQ(Plan(*target, Path("plain.kvr")).code, kInstallerSuccess);
    ASSERT_EQ(target->plan.records.size(), 2u);
    for (const auto& [offset, record] : target->plan.records) {
        EXPECT_EQ(record.kind, kPlanLocalFile) << record.destName;
        EXPECT_EQ(record.builder, nullptr);
        EXPECT_TRUE(record.sourceNames.empty());
    }
    // Files found in place in a streamed archive add nothing to the total, unlike the files that a
    // migration keeps.
    EXPECT_EQ(target->plan.totalInstalledSize, 0u);
    // lastEnd never moved: a marker at 0.
    ASSERT_EQ(target->plan.items.count(0), 1u);
    EXPECT_EQ(target->plan.items.at(0).kind, kPlanZeroFill);
    EXPECT_EQ(target->plan.items.at(0).size, 0);

    // Asked directly, a file found local is recorded in place, so no neighbour's gap runs over it.
    KVRArchive archive;
    ASSERT_EQ(archive.Open(Path("plain.kvr"), 0, 0).code, kInstallerSuccess);
    KVRFile file;
    ASSERT_EQ(file.OpenWithFlags("b.bin", archive.GetHandle()).code, kInstallerSuccess);
    // A map of its own, so the record found here is not mixed with those of the plan above.
    InstallRecordMap records;
    EXPECT_TRUE(FindSourceForFile(*target, archive.GetHandle(), file, "b.bin", records));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.begin()->second.kind, kPlanLocalFile);
    EXPECT_EQ(records.begin()->second.destName, "b.bin");
}

TEST_F(StreamedSearchTest, RedMipsComeOnlyFromTheSameTextureOutsidePatchArchives) {
    const std::string a = Testing::PatternBytes(30000, 12);
    const std::string b = Testing::PatternBytes(30000, 13);
    const std::string c = Testing::PatternBytes(30000, 14);
    const std::string mips = Testing::PatternBytes(2000, 15);
    ServeNew({{"Tex\\a.dds", a},
              {"Tex\\a.LvL0", mips},
              {"Tex\\b.dds", b},
              {"Tex\\b.lvl0", mips + "b"},
              {"Tex\\c.dds", c},
              {"Tex\\c.lvl0", mips + "c"},
              {"Tex\\d.lvl0", mips + "d"},
              {"Tex\\e.dds.bak", mips + "e"}});
    // Holds the right texture for "a" but different data under the name of "c.dds", so a match by
    // name alone would cut mips out of the wrong texture.
    InstallerTesting::WriteArchive(Path("tex.kvr"), {{"Tex\\a.dds", a}, {"Tex\\c.dds", "an older c"}}, 0);
    InstallerTesting::WriteArchive(Path("patch.kvr"), {{"Tex\\b.dds", b}}, 0);
    const uint64_t textures = PushChannelArchive(Path("tex.kvr"), 6001);
    // The only copy of "b.dds" lies in a patch archive, which is not accepted as a source for red
    // mips.
    InstallerState::Instance().AddPatchArchive(Open(Path("patch.kvr"), 5001));
    for (const char* enabled : {"1", "0"}) {
        SCOPED_TRACE(enabled);
        // Both rounds plan the same archive, so the blocks marked in the first are cleared for the
        // second.
        PlannedBlockMap::Clear();
        InstallerProductData::Instance().SetBaseValue("EnableRedMipExtraction", enabled);
        std::unique_ptr<OpenRepackTarget> target = MakeTarget();
        ASSERT_EQ(Plan(*target, Local("new.kvr")).code, kInstallerSuccess);
        // The ending is written in mixed case on purpose: the file must be recognised as ".lvl0"
        // all the same.
        const InstallRecord* made = RecordOf(*target, "Tex\\a.LvL0");
        ASSERT_NE(made, nullptr);
        if (enabled[0] == '1') {
            EXPECT_EQ(made->kind, kPlanRedMip);
            EXPECT_EQ(made->builder, BuildRedMipWorkOrder);
            EXPECT_EQ(made->sourceArchive, textures);
            EXPECT_EQ(made->sourceNames, std::vector<std::string>{"Tex\\a.dds"});
            EXPECT_EQ(made->sourceBlockIndices, std::vector<uint32_t>{0});
            // The size is that of the 2000 bytes of mips to be produced, not of the 30000 bytes of
            // texture they come from.
            EXPECT_EQ(made->fileSize, mips.size());
        } else {
            EXPECT_EQ(made->kind, kPlanSkipFile);
        }
        // Each is skipped for a reason of its own: the texture of "b" is only in a patch archive,
        // that of "c" has other content, "d" has no texture at all, and the last name does not end
        // in ".lvl0". The setting makes no difference to them.
        for (const char* skipped : {"Tex\\b.lvl0", "Tex\\c.lvl0", "Tex\\d.lvl0", "Tex\\e.dds.bak"}) {
            ASSERT_NE(RecordOf(*target, skipped), nullptr) << skipped;
            EXPECT_EQ(RecordOf(*target, skipped)->kind, kPlanSkipFile) << skipped;
        }
    }
}

// A patch entry without a base digest is a copy-patch whose data rebuilds the whole file; when no
// patch archive holds that data, the patch search runs with the all-zero base digest.
TEST_F(StreamedSearchTest, ACopyPatchComesFromThePatchArchivesElseThePatchSearchRuns) {
    const std::string whole = Testing::PatternBytes(40000, 17);
    const std::string other = Testing::PatternBytes(40000, 18);
    const std::string data = "the copy-patch data";
    ServeNew({{"a.bin", whole}, {"b.bin", other}});
    InstallerTesting::WriteArchive(Path("patch.kvr"), {{"a.cpd", data}}, 0);
    InstallerTesting::WriteArchive(Path("old.kvr"), {{"b.base", "any base"}}, 0);
    InstallerState& state = InstallerState::Instance();
    const uint64_t patches = Open(Path("patch.kvr"), 5001);
    state.AddPatchArchive(patches);
    const uint64_t old = PushChannelArchive(Path("old.kvr"), 6001);
    // b's data is in no archive (a lookup by digest would find any name holding it).
    for (const auto& [md5, name, base, held] : {std::tuple{Md5Of(whole), "a.cpd", "", data},
                                               std::tuple{Md5Of(other), "b.cpd", "b.base", std::string("absent")}}) {
        InstallerPatchRecord entry;
        entry.oldMD5 = md5;
        entry.newName = base;
        entry.copyPatchMD5 = Md5Of(held);
        entry.copyPatchName = name;
        // Keyed by the digest of the finished file, which is what the search knows about a file of
        // the new archive.
        state.patchRecords[md5] = entry;
    }
    std::unique_ptr<OpenRepackTarget> target = MakeTarget();
    ASSERT_EQ(Plan(*target, Local("new.kvr")).code, kInstallerSuccess);
    const InstallRecord* copyPatch = RecordOf(*target, "a.bin");
    ASSERT_NE(copyPatch, nullptr);
    EXPECT_EQ(copyPatch->kind, kPlanCopyPatch);
    EXPECT_EQ(copyPatch->builder, BuildCopyPatchWorkOrder);
    EXPECT_EQ(copyPatch->sourceArchive, patches);
    // A single source: the copy-patch needs no base, so the record names only its data.
    EXPECT_EQ(copyPatch->sourceNames, std::vector<std::string>{"a.cpd"});
    EXPECT_EQ(copyPatch->sourceMD5s, std::vector<KVRDigest>{Md5Of(data)});
    const InstallRecord* patched = RecordOf(*target, "b.bin");
    ASSERT_NE(patched, nullptr);
    EXPECT_EQ(patched->kind, kPlanPassThrough);
    EXPECT_EQ(patched->builder, BuildPatchWorkOrder);
    // The archive of the base, not the patch archive. The base is found by its name here, since
    // the entry gives no digest for it.
    EXPECT_EQ(patched->sourceArchive, old);
    EXPECT_EQ(patched->sourceNames, (std::vector<std::string>{"b.base", "b.cpd"}));
    EXPECT_EQ(patched->sourceChannels, (std::vector<uint16_t>{1, 0}));
}

}  // namespace

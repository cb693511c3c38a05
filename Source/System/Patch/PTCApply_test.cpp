/*
 * Drives patches of both containers through ApplyPatchBuffer and compares status code, error id,
 * message and output bytes, since a failure must be told apart by all of them. ApplyToStale starts
 * from an output of 33 old bytes, so a path that forgets to replace them shows up. Some tests
 * install patch services, and the fixture takes them out again because other tests expect texts
 * with unexpanded symbols. The plain tests further down cover the formatter, status assignment,
 * patch classification and the bit registry, whose contents outlive a test and are therefore
 * cleared by the test itself.
 */
#include "System/Patch/PTCApply.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "System/Patch/InstallerServices.h"
#include "System/Patch/PTCApplyTestSupport.h"

namespace {

using namespace Zentrova::Patch;
using namespace Zentrova::Patch::Testing;
using namespace VTUpdate::Testing;
using Zentrova::Memory::ByteArray;

// Source and target differ in length as well as in content, so neither an untouched source nor a
// result cut to the source's 500 bytes can pass for the target.
class PTCApplyTest : public testing::Test {
protected:
    // GoogleTest runs this even after a fatal assertion in the body, so a failing test cannot leak
    // its services into the next one.
    void TearDown() override { VTUpdate::SetPatchServices({}); }

    Bytes source_ = Bytes(500, 0x31);
    Bytes target_ = Bytes(520, 0x32);
};

TEST_F(PTCApplyTest, BytesThatAreNoPatchAreTheNewFile) {
    // Five bytes are too few for a legacy header, and twenty bytes of 0x41 state a header size of
    // 0x4141, which the parser refuses. The empty input must still replace the stale output, here
    // with nothing.
    for (const Bytes& bytes : {Bytes{'h', 'e', 'l', 'l', 'o'}, Bytes(20, 0x41), Bytes{}}) {
        Result r = ApplyToStale(bytes, source_);
        EXPECT_EQ(r.status.code, kInstallerSuccess);
        EXPECT_EQ(r.status.errorId, kInstallerNoErrorId);
        EXPECT_EQ(r.output, bytes);
    }
}

TEST_F(PTCApplyTest, DifferencesApplyInBothContainers) {
    Bytes difference = MakeSimpleDifference(source_, target_);
    // The extra argument has to be the value that LegacyPatch::Apply hands to UnpackRle. The
    // chunked patch below is packed without it.
    Bytes legacyPacked = PackRle(difference, kLegacyHeaderSize);
    const Bytes patches[] = {
        MakeChunkedPatch(kTransformBsdp, difference, source_, target_),
        MakeChunkedPatch(kTransformBsd0, PackRle(difference), source_, target_),
        MakeLegacyPatch(2, difference, source_, static_cast<uint32_t>(target_.size())),
        MakeLegacyPatch(4, legacyPacked, source_, static_cast<uint32_t>(target_.size())),
    };
    for (const Bytes& patch : patches) {
        Result r = ApplyToStale(patch, source_);
        EXPECT_EQ(r.status.code, kInstallerSuccess) << r.status.message;
        EXPECT_EQ(r.output, target_);
    }
}

TEST_F(PTCApplyTest, AnEmptyTargetGivesAnEmptyOutput) {
    // The difference is well formed and the source matches, so the target size of 0 is what
    // decides the result.
    Bytes patch = MakeChunkedPatch(kTransformBsdp, MakeSimpleDifference(source_, {}), source_, {});
    Result r = ApplyToStale(patch, source_);
    EXPECT_EQ(r.status.code, kInstallerSuccess);
    EXPECT_TRUE(r.output.empty()) << "the output's earlier bytes were kept";
}

TEST_F(PTCApplyTest, FailuresAreErrorsWithErrorId108) {
    Bytes difference = MakeSimpleDifference(source_, target_);
    Bytes wrongSource = source_;
    // One flipped bit changes the checksum but keeps the length at 500, so the size comparison
    // cannot be what rejects the patch. The patches are built from this altered copy and then
    // applied to source_.
    wrongSource[7] ^= 1;
    const std::pair<const char*, Bytes> cases[] = {
        {"a source whose MD5 does not match", MakeChunkedPatch(kTransformBsdp, difference, wrongSource, target_)},
        {"a source whose CRC does not match",
         MakeLegacyPatch(2, difference, wrongSource, static_cast<uint32_t>(target_.size()))},
        {"a legacy COUP", MakeLegacyPatch(32, difference, source_, static_cast<uint32_t>(target_.size()))},
        {"a chunked COUP", MakeChunkedPatch(kTransformCoup, difference, source_, target_)},
        {"a broken difference", MakeChunkedPatch(kTransformBsdp, Bytes(difference.begin(), difference.end() - 1),
                                                 source_, target_)},
    };
    // All five cases end in the same reason text, so a difference in the message between a wrong
    // source and broken data would fail here.
    for (const auto& [what, patch] : cases) {
        SCOPED_TRACE(what);
        Result r = ApplyToStale(patch, source_, "Data/file.bin");
        EXPECT_EQ(r.status.code, kInstallerError);
        EXPECT_EQ(r.status.errorId, VTUpdate::kPatchErrorId);
        // With no services installed the symbol keeps its braces, and the formatter fills the %s
        // inside it: "{ErrorApplyingPatch%s}" becomes "{ErrorApplyingPatchData/file.bin}".
        EXPECT_EQ(r.status.message, "{ErrorApplyingPatchData/file.bin} (PTCApply_BSDiff failed.) {ContactTechSupport} "
                                    "(VTUpdate::PTCApply)");
    }
}

TEST_F(PTCApplyTest, CopyDataMustFillTheTarget) {
    Bytes full = MakeChunkedPatch(kTransformCopy, target_, source_, target_);
    Result r = ApplyToStale(full, source_);
    EXPECT_EQ(r.status.code, kInstallerSuccess);
    EXPECT_EQ(r.output, target_);

    // Longer data is cut to the target.
    Bytes longer = target_;
    longer.push_back(9);
    // The carried data is 521 bytes for a target of 520, and the extra 9 at the end must not
    // appear in the output.
    r = ApplyToStale(MakeChunkedPatch(kTransformCopy, longer, source_, target_), source_);
    EXPECT_EQ(r.status.code, kInstallerSuccess);
    EXPECT_EQ(r.output, target_);

    // Shorter data would leave the tail unwritten.
    Bytes shorter(target_.begin(), target_.end() - 20);
    // The carried length is 520 - 20 = 500, which is the first number in the message; that it
    // equals the source's size is a coincidence. Both containers must word the failure alike.
    for (const Bytes& patch : {MakeChunkedPatch(kTransformCopy, shorter, source_, target_),
                               MakeLegacyPatch(1, shorter, source_, static_cast<uint32_t>(target_.size()))}) {
        r = ApplyToStale(patch, source_);
        EXPECT_EQ(r.status.code, kInstallerError);
        EXPECT_EQ(r.status.errorId, VTUpdate::kPatchErrorId);
        EXPECT_EQ(r.status.message, "{ErrorApplyingPatchData/file.bin} (Copy data of 500 bytes for a target of 520.) "
                                    "{ContactTechSupport} (VTUpdate::PTCApply)");
    }
}

// A stated target size that the transform's data cannot make fails before the output is sized.
TEST_F(PTCApplyTest, ATargetTheDataCannotMakeFailsUnallocated) {
    const Bytes difference = MakeSimpleDifference(source_, target_);
    // In decimal this is 4294967280, the number the legacy copy case expects in its message. It
    // also shows that the size is printed unsigned.
    const uint32_t huge = 0xFFFFFFF0u;
    const struct {
        const char* name;
        Bytes patch;
        std::string reason;
    } cases[] = {
        {"legacy difference", MakeLegacyPatch(2, difference, source_, huge), "(PTCApply_BSDiff failed.)"},
        {"packed difference", MakeLegacyPatch(4, Bytes(64, 0x80), source_, 64 * 128 + 1), "(PTCApply_BSDiff failed.)"},
        {"chunked copy", MakeChunkedPatch(kTransformCopy, Bytes(10, 1), source_, Bytes(11, 1)),
         "(Copy data of 10 bytes for a target of 11.)"},
        {"legacy copy", MakeLegacyPatch(1, Bytes(10, 1), source_, huge),
         "(Copy data of 10 bytes for a target of 4294967280.)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = ApplyToStale(c.patch, source_);
        EXPECT_EQ(r.status.code, kInstallerError);
        EXPECT_EQ(r.status.errorId, VTUpdate::kPatchErrorId);
        EXPECT_NE(r.status.message.find(c.reason), std::string::npos) << r.status.message;
        // Empty means that the 33 stale bytes are gone and that the output was not left at the
        // stated size either.
        EXPECT_TRUE(r.output.empty());
    }
}

TEST_F(PTCApplyTest, SymbolsAreExpandedBeforeTheTextIsFilledIn) {
    // The token names hold the "%s"; their values and the file name may hold anything.
    VTUpdate::PatchServices services;
    // The expander sees the text before any argument is filled in, which is why it has to look for
    // the name with its "%s" still inside.
    services.expandSymbols = [](const std::string& text) {
        std::string out = text;
        for (const auto& [name, value] : {std::pair<std::string, std::string>{"{ErrorApplyingPatch%s}", "Could not patch \"%s\" (%x%n)."},
                                          {"{ContactTechSupport}", "Call us, 100% sure."}}) {
            // The search resumes behind the inserted value, so a value that contained its own
            // symbol would not be expanded again without end.
            for (size_t at = out.find(name); at != std::string::npos; at = out.find(name, at + value.size())) {
                out.replace(at, name.size(), value);
            }
        }
        return out;
    };
    VTUpdate::SetPatchServices(std::move(services));
    // A legacy patch with flag 32 and no data is a short way to a failure whose message uses both
    // symbols.
    Bytes patch = MakeLegacyPatch(32, {}, source_, 10);
    Result r = ApplyToStale(patch, source_, "odd%s%d%n.bin");
    // The "%s" from the symbol's value takes the file name. The "%s%d%n" within that name is not
    // read again, and the value's own "%x%n" stays because the formatter knows no such directives.
    EXPECT_EQ(r.status.message,
              "Could not patch \"odd%s%d%n.bin\" (%x%n). (PTCApply_BSDiff failed.) Call us, 100% sure. (VTUpdate::PTCApply)");
}

TEST_F(PTCApplyTest, WithoutServicesTextsKeepTheirSymbolsAndOggDataFails) {
    Bytes patch = MakeLegacyPatch(32, {}, source_, 10);
    Result r = ApplyToStale(patch, source_, "a.bin");
    EXPECT_EQ(r.status.message, "{ErrorApplyingPatcha.bin} (PTCApply_BSDiff failed.) {ContactTechSupport} (VTUpdate::PTCApply)");
    Zentrova::Memory::ByteArray output;
    // The content is irrelevant here, as the expected message blames the absent decoder and not
    // the data.
    const Bytes ogg(64, 'O');
    const InstallerStatus status = InstallerDecompressOgg(ogg.data(), static_cast<uint32_t>(ogg.size()), &output);
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.errorId, kOggErrorId);
    EXPECT_EQ(status.message, "Couldn't decompress Ogg data: no decoder. {ContactTechSupport} (InstallerDecompressOgg)");
}

TEST_F(PTCApplyTest, CpogDataGoesThroughTheServicesDecoder) {
    VTUpdate::PatchServices services;
    // A decoder asks allocate for a block of the decoded size, writes into it and returns true; to
    // refuse, it returns false and may put the reason into failure.
    services.decodeOgg = [](const uint8_t* data, uint32_t length, const std::function<uint8_t*(uint32_t)>& allocate,
                            std::string* failure) {
        if (length == 0 || data[0] != 'W') {
            *failure = "Couldn't decompress Ogg data: not ours";
            return false;
        }
        uint8_t* block = allocate(length);
        // A null block means there is nowhere to write, so the decoder has to stop before the
        // copy.
        if (block == nullptr) {
            return false;
        }
        std::memcpy(block, data, length);
        return true;
    };
    VTUpdate::SetPatchServices(std::move(services));
    const Bytes carried = {'W', 'A', 'V', 'E'};
    // This decoder returns its input unchanged, so the carried bytes serve as the target as well.
    Result good = ApplyToStale(MakeChunkedPatch(kTransformCpog, carried, source_, carried), source_);
    EXPECT_EQ(good.status.code, kInstallerSuccess) << good.status.message;
    EXPECT_EQ(good.output, carried);
    Result bad = ApplyToStale(MakeChunkedPatch(kTransformCpog, Bytes(4, 'x'), source_, carried), source_);
    EXPECT_EQ(bad.status.code, kInstallerError);
    // The decoder's failure keeps its own error id and text; it is not reported as kPatchErrorId.
    EXPECT_EQ(bad.status.errorId, kOggErrorId);
    EXPECT_EQ(bad.status.message, "Couldn't decompress Ogg data: not ours. {ContactTechSupport} (InstallerDecompressOgg)");
}

TEST(FormatText, TakesOnlyPercentSAndPercentD) {
    using VTUpdate::FormatText;
    EXPECT_EQ(FormatText("%s and %d", {"one", int64_t{2}}), "one and 2");
    // A doubled percent is no escape. After "%d" the next two '%' are each followed by another '%'
    // and stay, and the third forms "%s", giving "-7%%x".
    EXPECT_EQ(FormatText("%d%%%s", {int64_t{-7}, "x"}), "-7%%x");
    EXPECT_EQ(FormatText("%s %s", {"only"}), "only %s");
    // A text never fills a %d, so the directive stays visible instead of printing a pointer or a
    // wrong number.
    EXPECT_EQ(FormatText("%d", {"a text"}), "%d");
    EXPECT_EQ(FormatText("%x %n %p %", {"a"}), "%x %n %p %");
    EXPECT_EQ(FormatText("100%", {}), "100%");
    // The TextArgument constructor turns a null text into "", so the directive is consumed and
    // leaves nothing.
    EXPECT_EQ(FormatText("%s", {static_cast<const char*>(nullptr)}), "");
}

// Assignment replaces code and message but keeps an error id that is already set, together with
// its extra text. The first cause thus survives later, more general errors.
TEST(InstallerStatus, TheFirstErrorIdStays) {
    InstallerStatus status;
    status = InstallerStatus(kInstallerError, "first", {108, "more"});
    EXPECT_EQ(status.errorId, 108);
    status = InstallerStatus(kInstallerError, "second", {205, "other"});
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.message, "second");
    EXPECT_EQ(status.errorId, 108);
    EXPECT_EQ(status.extraText, "more");
    // Even a success keeps 108, so the outcome of a reused status has to be read from code, not
    // from errorId.
    status = InstallerStatus();
    EXPECT_EQ(status.code, kInstallerSuccess);
    EXPECT_EQ(status.errorId, 108);
}

TEST(IsTransformPatch, OnlyRealDifferences) {
    Bytes source(10, 1);
    Bytes target(10, 2);
    Bytes difference = MakeSimpleDifference(source, target);
    // Classification depends on parsing and the transform type alone: a COUP patch without data
    // counts as a difference, although applying COUP fails in the tests above.
    const std::pair<Bytes, bool> cases[] = {
        {MakeChunkedPatch(kTransformBsd0, PackRle(difference), source, target), true},
        {MakeChunkedPatch(kTransformBsdp, difference, source, target), true},
        {MakeLegacyPatch(32, {}, source, 10), true},
        {MakeChunkedPatch(kTransformCopy, target, source, target), false},
        {MakeLegacyPatch(16, {}, source, 10), false},
        {Bytes(100, 0x77), false},
        {Bytes{}, false},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(VTUpdate::IsTransformPatch(bytes.data(), static_cast<uint32_t>(bytes.size())), expected);
    }
}

TEST(ApplyPatchBufferArgs, TakesTheJobsArgumentOrder) {
    Bytes source(64, 3);
    Bytes target(70, 4);
    Bytes patch = MakeChunkedPatch(kTransformBsdp, MakeSimpleDifference(source, target), source, target);
    InstallerStatus status;
    ByteArray output;
    // Any pointer will do for this argument, since it is ignored.
    int unused = 0;
    VTUpdate::ApplyPatchBufferArgs(&status, "f", source.data(), 64, &unused, patch.data(),
                                   static_cast<uint32_t>(patch.size()), &output);
    EXPECT_EQ(status.code, kInstallerSuccess);
    EXPECT_EQ(Contents(output), target);
}

TEST(BitArrayRegistry, MarksTestsAndClears) {
    // The registry is shared by the whole process, so the test starts from a known empty state.
    VTUpdate::ClearBitArrays();
    EXPECT_FALSE(VTUpdate::TestBit("never", 0));
    VTUpdate::MarkBit("archive", 5, 16);
    EXPECT_TRUE(VTUpdate::TestBit("archive", 5));
    EXPECT_FALSE(VTUpdate::TestBit("archive", 4));
    // The array keeps its first bit count; indexes outside it are ignored.
    VTUpdate::MarkBit("archive", 20, 64);
    EXPECT_FALSE(VTUpdate::TestBit("archive", 20));
    EXPECT_FALSE(VTUpdate::TestBit("archive", -1));
    // Index 15 is the last one in the 16 bits fixed by the first call, whatever count is passed
    // now.
    VTUpdate::MarkBit("archive", 15, 64);
    EXPECT_TRUE(VTUpdate::TestBit("archive", 15));
    VTUpdate::UnmarkBit("archive", 5);
    EXPECT_FALSE(VTUpdate::TestBit("archive", 5));
    // Unmarking outside the array must do nothing, just like marking.
    VTUpdate::UnmarkBit("archive", 99);
    VTUpdate::ClearBitArrays();
    EXPECT_FALSE(VTUpdate::TestBit("archive", 15));

    // Threads may mark at once.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            // Thread t takes t, t + 4, t + 8 and so on, so neighbouring bits belong to different
            // threads. An unguarded read and write of a shared word could lose a neighbour's bit,
            // and all four threads may compete to create the array.
            for (int i = t; i < 400; i += 4) {
                VTUpdate::MarkBit("shared", i, 400);
            }
        });
    }
    // All threads must have finished before the bits are read, or a missing bit could simply be
    // one not yet marked.
    for (auto& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < 400; ++i) {
        ASSERT_TRUE(VTUpdate::TestBit("shared", i)) << i;
    }
    VTUpdate::ClearBitArrays();
}

}  // namespace

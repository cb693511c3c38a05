#include "System/Patch/PTCApply.h"

#include <gtest/gtest.h>
#include <vorbis/vorbisenc.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "System/Patch/PatchTestSupport.h"

namespace {

using namespace Zentrova::Patch;
using namespace Zentrova::Patch::Testing;
using Zentrova::Memory::ByteArray;

Bytes Contents(const ByteArray& array) { return Bytes(array.bytes, array.bytes + array.size); }

void Fill(ByteArray* array, const Bytes& bytes) {
    ASSERT_TRUE(Zentrova::Memory::ResizeByteArray(*array, static_cast<uint32_t>(bytes.size())));
    if (!bytes.empty()) {
        std::memcpy(array->bytes, bytes.data(), bytes.size());
    }
}

struct Result {
    InstallerStatus status;
    Bytes output;
};

// ApplyPatchBuffer into an output that held stale bytes before.
Result ApplyToStale(const Bytes& patch, const Bytes& source, const char* fileName = "Data/file.bin") {
    Result result;
    ByteArray output;
    Fill(&output, Bytes(33, 0x5A));
    VTUpdate::ApplyPatchBuffer(&result.status, fileName, patch.data(), static_cast<uint32_t>(patch.size()), &output,
                               source.data(), static_cast<uint32_t>(source.size()));
    result.output = Contents(output);
    return result;
}

// A second of a sine tone, mono, as Ogg Vorbis.
Bytes EncodeOgg(const std::vector<int16_t>& samples, int rate) {
    vorbis_info info;
    vorbis_info_init(&info);
    EXPECT_EQ(vorbis_encode_init_vbr(&info, 1, rate, 0.4f), 0);
    vorbis_comment comment;
    vorbis_comment_init(&comment);
    vorbis_dsp_state dsp;
    vorbis_analysis_init(&dsp, &info);
    vorbis_block block;
    vorbis_block_init(&dsp, &block);
    ogg_stream_state stream;
    ogg_stream_init(&stream, 7);
    Bytes out;
    ogg_page page;
    auto take = [&out, &page]() {
        out.insert(out.end(), page.header, page.header + page.header_len);
        out.insert(out.end(), page.body, page.body + page.body_len);
    };
    ogg_packet header, commentHeader, codeHeader;
    vorbis_analysis_headerout(&dsp, &comment, &header, &commentHeader, &codeHeader);
    ogg_stream_packetin(&stream, &header);
    ogg_stream_packetin(&stream, &commentHeader);
    ogg_stream_packetin(&stream, &codeHeader);
    while (ogg_stream_flush(&stream, &page) != 0) {
        take();
    }
    float** buffer = vorbis_analysis_buffer(&dsp, static_cast<int>(samples.size()));
    for (size_t i = 0; i < samples.size(); ++i) {
        buffer[0][i] = samples[i] / 32768.0f;
    }
    vorbis_analysis_wrote(&dsp, static_cast<int>(samples.size()));
    vorbis_analysis_wrote(&dsp, 0);
    ogg_packet packet;
    while (vorbis_analysis_blockout(&dsp, &block) == 1) {
        vorbis_analysis(&block, nullptr);
        vorbis_bitrate_addblock(&block);
        while (vorbis_bitrate_flushpacket(&dsp, &packet) != 0) {
            ogg_stream_packetin(&stream, &packet);
            while (ogg_stream_pageout(&stream, &page) != 0) {
                take();
            }
        }
    }
    while (ogg_stream_flush(&stream, &page) != 0) {
        take();
    }
    ogg_stream_clear(&stream);
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    return out;
}

class PTCApplyTest : public testing::Test {
protected:
    void TearDown() override { InstallerLocalization::Instance().Clear(); }

    Bytes source_ = Bytes(500, 0x31);
    Bytes target_ = Bytes(520, 0x32);
};

TEST_F(PTCApplyTest, BytesThatAreNoPatchAreTheNewFile) {
    for (const Bytes& bytes : {Bytes{'h', 'e', 'l', 'l', 'o'}, Bytes(20, 0x41), Bytes{}}) {
        Result r = ApplyToStale(bytes, source_);
        EXPECT_EQ(r.status.code, kInstallerSuccess);
        EXPECT_EQ(r.status.errorId, kInstallerNoErrorId);
        EXPECT_EQ(r.output, bytes);
    }
}

TEST_F(PTCApplyTest, DifferencesApplyInBothContainers) {
    Bytes difference = MakeSimpleDifference(source_, target_);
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
    Bytes patch = MakeChunkedPatch(kTransformBsdp, MakeSimpleDifference(source_, {}), source_, {});
    Result r = ApplyToStale(patch, source_);
    EXPECT_EQ(r.status.code, kInstallerSuccess);
    EXPECT_TRUE(r.output.empty()) << "the output's earlier bytes were kept";
}

TEST_F(PTCApplyTest, FailuresAreErrorsWithErrorId108) {
    Bytes difference = MakeSimpleDifference(source_, target_);
    Bytes wrongSource = source_;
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
    for (const auto& [what, patch] : cases) {
        SCOPED_TRACE(what);
        Result r = ApplyToStale(patch, source_, "Data/file.bin");
        EXPECT_EQ(r.status.code, kInstallerError);
        EXPECT_EQ(r.status.errorId, VTUpdate::kPatchErrorId);
        EXPECT_EQ(r.status.message, "<ErrorApplyingPatchData/file.bin> (PTCApply_BSDiff failed.) <ContactTechSupport> "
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
    r = ApplyToStale(MakeChunkedPatch(kTransformCopy, longer, source_, target_), source_);
    EXPECT_EQ(r.status.code, kInstallerSuccess);
    EXPECT_EQ(r.output, target_);

    // Shorter data would leave the tail unwritten.
    Bytes shorter(target_.begin(), target_.end() - 20);
    for (const Bytes& patch : {MakeChunkedPatch(kTransformCopy, shorter, source_, target_),
                               MakeLegacyPatch(1, shorter, source_, static_cast<uint32_t>(target_.size()))}) {
        r = ApplyToStale(patch, source_);
        EXPECT_EQ(r.status.code, kInstallerError);
        EXPECT_EQ(r.status.errorId, VTUpdate::kPatchErrorId);
        EXPECT_EQ(r.status.message, "<ErrorApplyingPatchData/file.bin> (Copy data of 500 bytes for a target of 520.) "
                                    "<ContactTechSupport> (VTUpdate::PTCApply)");
    }
}

// A stated target size that the transform's data cannot make fails before the output is sized.
TEST_F(PTCApplyTest, ATargetTheDataCannotMakeFailsUnallocated) {
    const Bytes difference = MakeSimpleDifference(source_, target_);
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
        EXPECT_TRUE(r.output.empty());
    }
}

TEST_F(PTCApplyTest, CpogDataIsDecodedAsOgg) {
    constexpr int kRate = 22050;
    std::vector<int16_t> samples(kRate / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440 * i / kRate));
    }
    Bytes ogg = EncodeOgg(samples, kRate);
    ASSERT_GT(ogg.size(), 100u);
    Bytes pcmSizeTarget(samples.size() * 2);
    for (const Bytes& patch : {MakeChunkedPatch(kTransformCpog, ogg, source_, pcmSizeTarget),
                               MakeLegacyPatch(16, ogg, source_, static_cast<uint32_t>(pcmSizeTarget.size()))}) {
        Result r = ApplyToStale(patch, source_);
        ASSERT_EQ(r.status.code, kInstallerSuccess) << r.status.message;
        // A WAV file: its 44-byte header, then the samples.
        ASSERT_EQ(r.output.size(), 44 + samples.size() * 2);
        EXPECT_EQ(std::memcmp(r.output.data(), "RIFF", 4), 0);
        // Lossy, but close to the tone.
        double error = 0;
        for (size_t i = 0; i < samples.size(); ++i) {
            int16_t decoded = static_cast<int16_t>(r.output[44 + 2 * i] | r.output[44 + 2 * i + 1] << 8);
            error += std::abs(decoded - samples[i]);
        }
        EXPECT_LT(error / samples.size(), 600.0);
    }

    Result r = ApplyToStale(MakeChunkedPatch(kTransformCpog, Bytes(100, 7), source_, pcmSizeTarget), source_);
    EXPECT_EQ(r.status.code, kInstallerError);
    EXPECT_EQ(r.status.errorId, VTUpdate::kPatchErrorId);
}

TEST_F(PTCApplyTest, SymbolsAreExpandedBeforeTheTextIsFilledIn) {
    // The token names hold the "%s"; their values and the file name may hold anything.
    InstallerLocalization::Instance().SetValue("ErrorApplyingPatch%s", "Could not patch \"%s\" (%x%n).");
    InstallerLocalization::Instance().SetValue("ContactTechSupport", "Call us, 100% sure.");
    Bytes patch = MakeLegacyPatch(32, {}, source_, 10);
    Result r = ApplyToStale(patch, source_, "odd%s%d%n.bin");
    EXPECT_EQ(r.status.message,
              "Could not patch \"odd%s%d%n.bin\" (%x%n). (PTCApply_BSDiff failed.) Call us, 100% sure. (VTUpdate::PTCApply)");
}

TEST(FormatText, TakesOnlyPercentSAndPercentD) {
    using VTUpdate::FormatText;
    EXPECT_EQ(FormatText("%s and %d", {"one", int64_t{2}}), "one and 2");
    EXPECT_EQ(FormatText("%d%%%s", {int64_t{-7}, "x"}), "-7%%x");
    EXPECT_EQ(FormatText("%s %s", {"only"}), "only %s");
    EXPECT_EQ(FormatText("%d", {"a text"}), "%d");
    EXPECT_EQ(FormatText("%x %n %p %", {"a"}), "%x %n %p %");
    EXPECT_EQ(FormatText("100%", {}), "100%");
    EXPECT_EQ(FormatText("%s", {static_cast<const char*>(nullptr)}), "");
}

TEST(SymbolTable, ExpandsKnownBracedNamesOnly) {
    SymbolTable table;
    table.SetValue("Name", "value");
    table.SetValue("Loop", "{Name}");
    // A name runs from the first "{" to the next "}", so "{{Name}" names "{Name".
    EXPECT_EQ(table.Expand("a {Name} b {Other} {Loop} {{Name}} {"), "a value b {Other} {Name} {{Name}} {");
}

TEST(InstallerStatus, TheFirstErrorIdStays) {
    InstallerStatus status;
    status = InstallerStatus(kInstallerError, "first", {108, "more"});
    EXPECT_EQ(status.errorId, 108);
    status = InstallerStatus(kInstallerError, "second", {205, "other"});
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.message, "second");
    EXPECT_EQ(status.errorId, 108);
    EXPECT_EQ(status.extraText, "more");
    status = InstallerStatus();
    EXPECT_EQ(status.code, kInstallerSuccess);
    EXPECT_EQ(status.errorId, 108);
}

TEST(IsTransformPatch, OnlyRealDifferences) {
    Bytes source(10, 1);
    Bytes target(10, 2);
    Bytes difference = MakeSimpleDifference(source, target);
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
    int unused = 0;
    VTUpdate::ApplyPatchBufferArgs(&status, "f", source.data(), 64, &unused, patch.data(),
                                   static_cast<uint32_t>(patch.size()), &output);
    EXPECT_EQ(status.code, kInstallerSuccess);
    EXPECT_EQ(Contents(output), target);
}

TEST(BitArrayRegistry, MarksTestsAndClears) {
    VTUpdate::ClearBitArrays();
    EXPECT_FALSE(VTUpdate::TestBit("never", 0));
    VTUpdate::MarkBit("archive", 5, 16);
    EXPECT_TRUE(VTUpdate::TestBit("archive", 5));
    EXPECT_FALSE(VTUpdate::TestBit("archive", 4));
    // The array keeps its first bit count; indexes outside it are ignored.
    VTUpdate::MarkBit("archive", 20, 64);
    EXPECT_FALSE(VTUpdate::TestBit("archive", 20));
    EXPECT_FALSE(VTUpdate::TestBit("archive", -1));
    VTUpdate::MarkBit("archive", 15, 64);
    EXPECT_TRUE(VTUpdate::TestBit("archive", 15));
    VTUpdate::UnmarkBit("archive", 5);
    EXPECT_FALSE(VTUpdate::TestBit("archive", 5));
    VTUpdate::UnmarkBit("archive", 99);
    VTUpdate::ClearBitArrays();
    EXPECT_FALSE(VTUpdate::TestBit("archive", 15));

    // Threads may mark at once.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = t; i < 400; i += 4) {
                VTUpdate::MarkBit("shared", i, 400);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < 400; ++i) {
        ASSERT_TRUE(VTUpdate::TestBit("shared", i)) << i;
    }
    VTUpdate::ClearBitArrays();
}

}  // namespace

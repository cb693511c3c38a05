/*
 * Checks the installer's Ogg-to-WAV decoding, first called directly and then as a step of applying
 * a patch. The first fixture encodes streams through its Ogg tools and holds the decoder to the
 * bytes Oggdec returns. The second needs no outside reference: it builds its own stream with
 * libvorbis and compares the decoded samples with the tone that went in. Both install the services
 * with UseInstallerPatchServices before anything is decoded. Message texts come from the
 * process-wide InstallerLocalization, so each fixture clears it afterwards to keep one test's
 * texts out of the next.
 */
#include "System/Patch/InstallerServices.h"

#include <gtest/gtest.h>
#include <vorbis/vorbisenc.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Jobs/PatchJobs.h"
#include "Duvaz/AgentInstaller/Source/Script/LocalizationTable.h"
#include "Shared/Shared/OggConverter/OggConverter.h"
#include "Shared/Shared/OggConverter/OggTestFixture.h"
#include "System/Patch/PTCApply.h"
#include "System/Patch/PTCApplyTestSupport.h"
#include "System/Patch/PatchTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace Zentrova::Patch;
using namespace Zentrova::Patch::Testing;
using namespace VTUpdate::Testing;
using Zentrova::Memory::ByteArray;

// The caller makes sure that four bytes exist at the offset. The top byte is widened to uint32_t
// first because a uint8_t promotes to int, where shifting a value of 0x80 or more by 24 would
// reach the sign bit.
uint32_t Le32(const Bytes& bytes, size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t(bytes[at + 3]) << 24;
}

class InstallerOggTest : public Shared::OggTesting::WithOggTools<testing::Test> {
protected:
    void SetUp() override {
        UseInstallerPatchServices();
        // Failure messages embed this text, so Message repeats it word for word.
        InstallerLocalization::Instance().SetValue("ContactTechSupport", "Ask for help.");
    }
    void TearDown() override { InstallerLocalization::Instance().Clear(); }
    static InstallerStatus Decode(const Bytes& ogg, Bytes* wav) {
        ByteArray output;
        InstallerStatus status = InstallerDecompressOgg(ogg.data(), static_cast<uint32_t>(ogg.size()), &output);
        wav->assign(output.bytes, output.bytes + output.size);
        return status;
    }
    // Builds the full status text around the check that failed: "channels=6" gives "Couldn't
    // decompress Ogg data: channels=6. Ask for help. (InstallerDecompressOgg)".
    static std::string Message(const std::string& check) {
        return "Couldn't decompress Ogg data: " + check + ". Ask for help. (InstallerDecompressOgg)";
    }
};

TEST_F(InstallerOggTest, TheWavIsOggdecsByteForByte) {
    const struct {
        const char* name;
        int channels;
        int rate;
        double seconds;
        // Rate times channels times two bytes per 16-bit sample: 22050 * 1 * 2 = 44100 and 44100 *
        // 2 * 2 = 176400.
        uint32_t bytesPerSecond;
    } cases[] = {
        {"mono-22050", 1, 22050, 2.1, 44100},
        {"stereo-44100", 2, 44100, 1.6, 176400},
        {"no-samples", 2, 44100, 0, 176400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes ogg = Encode(c.name, c.channels, c.rate, c.seconds);
        const Bytes expected = Oggdec(c.name, ogg);
        // Even the stream without samples must give a complete 44-byte WAV header; the header
        // fields read below lie inside it.
        ASSERT_GE(expected.size(), 44u);
        Bytes wav;
        const InstallerStatus status = Decode(ogg, &wav);
        EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
        EXPECT_TRUE(wav == expected) << wav.size() << " bytes, oggdec " << expected.size();
        // Offset 28 of a WAV header is the byte rate. Offset 4 is the RIFF size, which leaves out
        // the first eight bytes of the file.
        EXPECT_EQ(Le32(wav, 28), c.bytesPerSecond);
        EXPECT_EQ(Le32(wav, 4), wav.size() - 8);
    }
}

TEST_F(InstallerOggTest, EachFailedCheckHasItsMessage) {
    // Ogg streams laid end to end form a valid chain, so these inputs get past opening and fail
    // only when the format changes at the second link.
    Bytes chained = Encode("first-44100", 2, 44100, 1.0);
    const Bytes slower = Encode("then-22050", 2, 22050, 0.8);
    chained.insert(chained.end(), slower.begin(), slower.end());
    Bytes monoThenStereo = Encode("mono", 1, 44100, 0.6);
    const Bytes stereo = Encode("stereo", 2, 44100, 0.6);
    monoThenStereo.insert(monoThenStereo.end(), stereo.begin(), stereo.end());
    Bytes hole = Encode("hole", 2, 44100, 1.0);
    hole[hole.size() / 2] ^= 0x40;  // a page whose checksum fails: a hole in the data
    const struct {
        const char* name;
        Bytes ogg;
        // The two "not constant" texts order their pair differently: the rates show the later link
        // first (22050 after 44100), the channel counts the earlier link first (1, then 2).
        std::string check;
    } cases[] = {
        {"a byte flipped mid-file", hole, "ov_read=-3"},
        {"six channels", Encode("six", 6, 44100, 0.5), "channels=6"},
        {"a chain of two rates", chained, "sample rate not constant, 22050:44100"},
        {"a chain of mono and stereo", monoThenStereo, "channel count not constant, 1:2"},
        // vorbisfile's OV_ENOTVORBIS: no Vorbis stream in the bytes.
        {"not Ogg", Bytes(4000, 'x'), "ov_open_callbacks=-132"},
        {"nothing", Bytes(), "ov_open_callbacks=-132"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes wav;
        const InstallerStatus status = Decode(c.ogg, &wav);
        EXPECT_EQ(status.code, kInstallerError);
        EXPECT_EQ(status.errorId, 108);
        EXPECT_EQ(status.message, Message(c.check));
        // The on-demand patcher's entry point refuses the same streams.
        Zentrova::Util::Buffer<0, unsigned char> out;
        EXPECT_FALSE(Shared::decode_ogg_vorbis(c.ogg.data(), c.ogg.size(), &out));
    }
}

TEST_F(InstallerOggTest, AWavPastThirtyTwoBitsIsTooLarge) {
    // No test can decode 4 GiB: the block the WAV would need is what is refused here.
    const Bytes ogg = Encode("short", 1, 22050, 0.2);
    Shared::OggDecodeFailure failure;
    // The callback stands for the allocation of the output. It returns null for whatever size is
    // asked, and the decoder must report that as kTooLarge.
    EXPECT_FALSE(Shared::DecodeOggVorbis(ogg.data(), ogg.size(), [](uint32_t) -> uint8_t* { return nullptr; }, &failure));
    EXPECT_EQ(failure.check, Shared::OggDecodeFailure::kTooLarge);
    // The shared description ends after the check; the support text and the function name seen in
    // Message belong to the installer's own entry point.
    EXPECT_EQ(Shared::DescribeOggFailure(failure), "Couldn't decompress Ogg data: too large");
}

TEST_F(InstallerOggTest, ACpogTransformGivesTheWav) {
    const Bytes ogg = Encode("carried", 2, 44100, 1.2);
    const Bytes expected = Oggdec("carried", ogg);
    // More than a bare header, so the comparison below covers decoded samples too.
    ASSERT_GT(expected.size(), 44u);
    const Bytes source(300, 0x31);
    using namespace Zentrova::Patch::Testing;
    // The same stream travels once as a chunk with the Cpog transform and once as legacy type 16.
    // Both must give the decoder's WAV unchanged; the source bytes do not show up in the result.
    for (const Bytes& patch : {MakeChunkedPatch(Zentrova::Patch::kTransformCpog, ogg, source, expected),
                               MakeLegacyPatch(16, ogg, source, static_cast<uint32_t>(expected.size()))}) {
        ByteArray output;
        InstallerStatus status;
        VTUpdate::ApplyPatchBuffer(&status, "Sound/carried.wav", patch.data(), static_cast<uint32_t>(patch.size()), &output,
                                   source.data(), static_cast<uint32_t>(source.size()));
        ASSERT_EQ(status.code, kInstallerSuccess) << status.message;
        EXPECT_TRUE(Bytes(output.bytes, output.bytes + output.size) == expected) << output.size;
    }
}

// Single-file patching as the installer's patch jobs give it their texts and Ogg decoder.
class PTCApplyTest : public testing::Test {
protected:
    void SetUp() override { UseInstallerPatchServices(); }
    void TearDown() override { InstallerLocalization::Instance().Clear(); }

    Bytes source_ = Bytes(500, 0x31);
    Bytes target_ = Bytes(520, 0x32);
};

// A second of a sine tone, mono, as Ogg Vorbis.
Bytes EncodeOgg(const std::vector<int16_t>& samples, int rate) {
    vorbis_info info;
    vorbis_info_init(&info);
    // One channel at variable bitrate, quality 0.4.
    EXPECT_EQ(vorbis_encode_init_vbr(&info, 1, rate, 0.4f), 0);
    vorbis_comment comment;
    vorbis_comment_init(&comment);
    vorbis_dsp_state dsp;
    vorbis_analysis_init(&dsp, &info);
    vorbis_block block;
    vorbis_block_init(&dsp, &block);
    ogg_stream_state stream;
    // The serial number only has to be unique among streams that share a file, and this file has
    // one.
    ogg_stream_init(&stream, 7);
    Bytes out;
    ogg_page page;
    // A page points into memory owned by the stream state, which later calls may reuse, so header
    // and body are copied out at once.
    auto take = [&out, &page]() {
        out.insert(out.end(), page.header, page.header + page.header_len);
        out.insert(out.end(), page.body, page.body + page.body_len);
    };
    ogg_packet header, commentHeader, codeHeader;
    vorbis_analysis_headerout(&dsp, &comment, &header, &commentHeader, &codeHeader);
    ogg_stream_packetin(&stream, &header);
    ogg_stream_packetin(&stream, &commentHeader);
    ogg_stream_packetin(&stream, &codeHeader);
    // Flushing, instead of waiting for a full page, ends the header pages here. Vorbis in Ogg
    // requires the first audio packet to begin on a fresh page.
    while (ogg_stream_flush(&stream, &page) != 0) {
        take();
    }
    float** buffer = vorbis_analysis_buffer(&dsp, static_cast<int>(samples.size()));
    for (size_t i = 0; i < samples.size(); ++i) {
        // libvorbis takes floats from -1 to 1, so -32768 maps to exactly -1.
        buffer[0][i] = samples[i] / 32768.0f;
    }
    vorbis_analysis_wrote(&dsp, static_cast<int>(samples.size()));
    // Writing zero samples marks the end of the input; without it the encoder would keep waiting
    // for more and hold back the last blocks.
    vorbis_analysis_wrote(&dsp, 0);
    ogg_packet packet;
    while (vorbis_analysis_blockout(&dsp, &block) == 1) {
        // No packet is taken here because the block goes through the bitrate manager, which hands
        // out the finished packets below.
        vorbis_analysis(&block, nullptr);
        vorbis_bitrate_addblock(&block);
        while (vorbis_bitrate_flushpacket(&dsp, &packet) != 0) {
            ogg_stream_packetin(&stream, &packet);
            while (ogg_stream_pageout(&stream, &page) != 0) {
                take();
            }
        }
    }
    // Forces out the last, partly filled page, which pageout would hold back.
    while (ogg_stream_flush(&stream, &page) != 0) {
        take();
    }
    // The info goes last because the encoder state set up from it still refers to it.
    ogg_stream_clear(&stream);
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    return out;
}

TEST_F(PTCApplyTest, CpogDataIsDecodedAsOgg) {
    constexpr int kRate = 22050;
    // Half a second: 11025 samples.
    std::vector<int16_t> samples(kRate / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440 * i / kRate));
    }
    Bytes ogg = EncodeOgg(samples, kRate);
    ASSERT_GT(ogg.size(), 100u);
    // The patches are built for 22050 bytes, the samples without a header, while the output
    // expected below is 44 + 22050 = 22094 bytes.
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
            // Joins two little-endian bytes, and the cast brings back the sign: 0x20 and 0xD1 make
            // 0xD120, or 53536, which becomes -12000.
            int16_t decoded = static_cast<int16_t>(r.output[44 + 2 * i] | r.output[44 + 2 * i + 1] << 8);
            error += std::abs(decoded - samples[i]);
        }
        // The mean error may reach 5 percent of the tone's peak of 12000.
        EXPECT_LT(error / samples.size(), 600.0);
    }

    // A hundred bytes of 7 are no Ogg stream. The decoder's failure has to surface as a failed
    // patch with the patch error's id.
    Result r = ApplyToStale(MakeChunkedPatch(kTransformCpog, Bytes(100, 7), source_, pcmSizeTarget), source_);
    EXPECT_EQ(r.status.code, kInstallerError);
    EXPECT_EQ(r.status.errorId, VTUpdate::kPatchErrorId);
}

TEST_F(PTCApplyTest, SymbolsAreExpandedBeforeTheTextIsFilledIn) {
    // The token names hold the "%s"; their values and the file name may hold anything.
    InstallerLocalization::Instance().SetValue("ErrorApplyingPatch%s", "Could not patch \"%s\" (%x%n).");
    InstallerLocalization::Instance().SetValue("ContactTechSupport", "Call us, 100% sure.");
    // Type 32 with no patch data makes the BSDiff step fail, which is what brings out the message
    // under test.
    Bytes patch = MakeLegacyPatch(32, {}, source_, 10);
    Result r = ApplyToStale(patch, source_, "odd%s%d%n.bin");
    // Only the "%s" of the looked-up text is filled. The "%x%n" beside it, the "%s%d%n" inside the
    // file name and the "100% sure" all come through literally, so neither values nor names are
    // ever read as a format.
    EXPECT_EQ(r.status.message,
              "Could not patch \"odd%s%d%n.bin\" (%x%n). (PTCApply_BSDiff failed.) Call us, 100% sure. (VTUpdate::PTCApply)");
}

}  // namespace

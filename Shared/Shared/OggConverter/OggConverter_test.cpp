// Both decoders against Debian's oggdec on streams Debian's oggenc makes at test time, the streams they
// refuse, and what the archive decoder leaves in the target archive when it fails.
#include "Shared/Shared/OggConverter/OggConverter.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>

#include <optional>
#include <string>
#include <vector>

#include "Shared/Shared/OggConverter/OggTestFixture.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/KevraTestSupport.h"

namespace {

using Shared::OggTesting::Bytes;
using Zentrova::Kevra::Testing::LastErrorText;

// Builds Ogg streams from generated samples, some of them then damaged or joined, and puts them
// through the in-memory decoder and the archive decoder. InMemory and InArchive wrap the two and
// report a missing WAV alike, as an empty optional, so a test can hold both to one expected
// result. InArchive makes a fresh pair of archives per call and reads the WAV back only after
// closing the target, so the checks see what the archive kept. The page helpers rewrite a stream's
// claimed length while keeping its last page valid.
constexpr size_t kJobBuffer = 16384;
constexpr const char* kOggName = "Sound\\theme.ogg";
constexpr const char* kWavName = "Sound\\theme.wav";

// Offsets are not bounds-checked, so callers make sure of the length first. The top byte is
// widened before its shift because a value of 0x80 or more would reach the sign bit of an int.
uint32_t Le32(const Bytes& bytes, size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t(bytes[at + 3]) << 24;
}
uint32_t Le16(const Bytes& bytes, size_t at) { return bytes[at] | bytes[at + 1] << 8; }

// Where the last Ogg page of a stream starts.
size_t LastPage(const Bytes& ogg) {
    // Searching backwards makes the first match the last page. The loop stops before offset 0, so
    // 0 means either that the only page starts there or that there is none. The stream must hold
    // at least 4 bytes, or the start index wraps.
    for (size_t at = ogg.size() - 4; at > 0; --at) {
        if (std::memcmp(&ogg[at], "OggS", 4) == 0)
            return at;
    }
    return 0;
}

// Sets the granule position of the last page (the stream's claimed sample count) and its checksum.
void SetLastGranule(Bytes* ogg, int64_t granule) {
    // A failed ASSERT returns from this helper only, and the calling test runs on with the stream
    // unchanged.
    const size_t at = LastPage(*ogg);
    ASSERT_GT(at, 0u);
    // The granule position is 8 little-endian bytes at offset 6 of the page header; 1 << 30 sets
    // only the fourth of them, to 0x40.
    for (int i = 0; i < 8; ++i)
        (*ogg)[at + 6 + i] = static_cast<uint8_t>(uint64_t(granule) >> (8 * i));
    // Byte 26 counts the segments and their lengths follow from byte 27. Two segments of 255 and
    // 10 bytes give a 265-byte body that starts at offset 29.
    const size_t segments = (*ogg)[at + 26];
    size_t body = 0;
    for (size_t i = 0; i < segments; ++i)
        body += (*ogg)[at + 27 + i];
    // The page points into the vector itself, so the new checksum lands in the stream. With the
    // old one libogg would discard the page, and the changed claim would never be seen.
    ogg_page page{&(*ogg)[at], long(27 + segments), &(*ogg)[at + 27 + segments], long(body)};
    ogg_page_checksum_set(&page);
}

class OggConverterTest : public Shared::OggTesting::WithOggTools<Zentrova::Kevra::Testing::ArchiveFixture> {
protected:

    // The samples are copied out because the decoder's buffer lives only as long as this call.
    std::optional<Bytes> InMemory(const Bytes& ogg) {
        Zentrova::Util::Buffer<0, unsigned char> out;
        if (!Shared::decode_ogg_vorbis(ogg.data(), ogg.size(), &out))
            return std::nullopt;
        return Bytes(out.data, out.data + out.size);
    }

    // Stores ogg in a source archive, converts it into a new cache archive and reopens that: the result,
    // and the WAV the cache holds afterwards (none when it holds no such file).
    bool InArchive(const Bytes& ogg, std::optional<Bytes>* wav, const std::function<bool()>& keepGoing = {},
                   uint32_t storeFlags = 0, size_t bufferSize = kJobBuffer) {
        // The counter moves once per call and names both archives, source-1.kvr and cache-1.kvr at
        // first, so a test can convert repeatedly without name clashes.
        const std::string source = "source-" + std::to_string(++runs_) + ".kvr";
        const std::string cache = "cache-" + std::to_string(runs_) + ".kvr";
        uint64_t archive = CreateArchive(source);
        SFileHandle* file = nullptr;
        EXPECT_TRUE(SFileCreateFile(archive, kOggName, static_cast<uint32_t>(ogg.size()), storeFlags, &file))
            << LastErrorText();
        // An empty stream skips the write and leaves a zero-length file, which the "nothing" case
        // then hands to the decoder.
        EXPECT_TRUE(file != nullptr && (ogg.empty() || SFileWriteFile(file, ogg.data(), static_cast<uint32_t>(ogg.size()))));
        SFileCloseFile(file);
        SFileCloseArchive(archive);

        archive = OpenPath(Path(source));
        EXPECT_TRUE(SFileOpenFile(archive, kOggName, 0, &file)) << LastErrorText();
        const uint64_t target = CreateArchive(cache);
        // Without a callback the shorter overload runs, so the tests cover both.
        const bool ok = keepGoing ? Shared::DecodeVorbisToWav(file, target, kWavName, keepGoing, bufferSize)
                                  : Shared::DecodeVorbisToWav(file, target, kWavName, bufferSize);
        SFileCloseFile(file);
        // The target is closed before the cache is opened again by path, so the WAV is looked up
        // in the finished archive and not through the handle that wrote it.
        SFileCloseArchive(target);

        *wav = ReadFileOf(OpenPath(Path(cache)), kWavName);
        return ok;
    }

    // Failure is recorded as a test failure and gives handle 0. The caller closes the handle.
    uint64_t CreateArchive(const std::string& name) {
        uint64_t handle = 0;
        EXPECT_TRUE(SFileCreateArchiveByPath(Path(name).c_str(), 0, 0, &handle, nullptr)) << LastErrorText();
        return handle;
    }

    // A file that cannot be opened gives no value, while a zero-length file gives an empty vector;
    // the tests for removed WAVs rest on that difference.
    static std::optional<Bytes> ReadFileOf(uint64_t archive, const char* name) {
        SFileHandle* file = nullptr;
        if (!SFileOpenFile(archive, name, 0, &file))
            return std::nullopt;
        Bytes bytes(SFileGetFileSize(file));
        uint32_t got = 0;
        EXPECT_TRUE(SFileReadFile(file, bytes.data(), static_cast<uint32_t>(bytes.size()), &got));
        EXPECT_EQ(got, bytes.size());
        SFileCloseFile(file);
        return bytes;
    }

    int runs_ = 0;
};

// The last two fields follow from the others for 16-bit samples: stereo at 44100 has blocks of 2 *
// 2 = 4 bytes and 44100 * 4 = 176400 bytes per second.
struct MatchCase {
    const char* name;
    int channels;
    int rate;
    double seconds;
    uint32_t bytesPerSecond;
    uint32_t blockAlign;
};

TEST_F(OggConverterTest, BothDecodersGiveOggdecsWavByteForByte) {
    // The short case is 441 frames, 1764 bytes, and fits in one 16384-byte buffer; 2.5 seconds of
    // stereo, 441000 bytes, needs many pieces.
    const MatchCase cases[] = {
        {"mono-22050", 1, 22050, 3.2, 44100, 2},
        {"stereo-44100", 2, 44100, 2.5, 176400, 4},
        {"stereo-short", 2, 44100, 0.01, 176400, 4},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes ogg = Encode(c.name, c.channels, c.rate, c.seconds);
        const Bytes expected = Oggdec(c.name, ogg);
        // This stops the case before the header reads below could pass the end, and rules out a
        // reference WAV without samples.
        ASSERT_GT(expected.size(), 44u);
        EXPECT_EQ(Le32(expected, 28), c.bytesPerSecond);
        EXPECT_EQ(Le16(expected, 32), c.blockAlign);

        const std::optional<Bytes> memory = InMemory(ogg);
        ASSERT_TRUE(memory.has_value());
        EXPECT_TRUE(*memory == expected) << memory->size() << " bytes, oggdec " << expected.size();

        std::optional<Bytes> cached;
        EXPECT_TRUE(InArchive(ogg, &cached));
        ASSERT_TRUE(cached.has_value());
        EXPECT_TRUE(*cached == expected) << cached->size() << " bytes, oggdec " << expected.size();
    }
}

// Links of one format play on into one WAV, as oggdec makes it.
TEST_F(OggConverterTest, AChainOfOneFormatDecodesWhole) {
    Bytes ogg = Encode("first-link", 2, 44100, 1.3);
    const Bytes second = Encode("second-link", 2, 44100, 0.4);
    // Ogg chains streams by plain concatenation. Encode gives each a different serial number,
    // which keeps the second a link of its own.
    ogg.insert(ogg.end(), second.begin(), second.end());
    const Bytes expected = Oggdec("chain", ogg);
    ASSERT_GT(expected.size(), 44u);

    const std::optional<Bytes> memory = InMemory(ogg);
    ASSERT_TRUE(memory.has_value());
    EXPECT_TRUE(*memory == expected);
    std::optional<Bytes> cached;
    EXPECT_TRUE(InArchive(ogg, &cached));
    ASSERT_TRUE(cached.has_value());
    EXPECT_TRUE(*cached == expected);
}

TEST_F(OggConverterTest, ArchiveDecoderReadsACompressedSourceAndAnyBufferSize) {
    const Bytes ogg = Encode("compressed", 2, 44100, 1.5);
    const Bytes expected = Oggdec("compressed", ogg);
    std::optional<Bytes> cached;
    EXPECT_TRUE(InArchive(ogg, &cached, {}, Zentrova::Kevra::kBlockCompressed));
    ASSERT_TRUE(cached.has_value());
    EXPECT_TRUE(*cached == expected);

    // A small odd buffer and a test that always goes on give the same file.
    int asked = 0;
    // 1001 is not a multiple of the 4-byte stereo frame, so the decoder cannot count on whole
    // frames filling its buffer. The callback counts its calls and still always answers true.
    EXPECT_TRUE(InArchive(ogg, &cached, [&] { return ++asked > 0; }, 0, 1001));
    ASSERT_TRUE(cached.has_value());
    EXPECT_TRUE(*cached == expected);
    EXPECT_GT(asked, 0);
}

TEST_F(OggConverterTest, NoSamplesGivesTheHeaderAlone) {
    const Bytes ogg = Encode("empty", 2, 44100, 0);
    const Bytes expected = Oggdec("empty", ogg);
    ASSERT_EQ(expected.size(), 44u);

    const std::optional<Bytes> memory = InMemory(ogg);
    ASSERT_TRUE(memory.has_value());
    EXPECT_TRUE(*memory == expected);
    EXPECT_EQ(Le32(*memory, 40), 0u);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36.
    EXPECT_EQ(Le32(*memory, 4), 36u);

    std::optional<Bytes> cached;
    EXPECT_TRUE(InArchive(ogg, &cached));
    ASSERT_TRUE(cached.has_value());
    EXPECT_TRUE(*cached == expected);
}

// What both decoders refuse, and that the archive decoder then leaves no WAV in the cache.
TEST_F(OggConverterTest, RefusedStreamsLeaveNoWav) {
    const Bytes stereo = Encode("stereo", 2, 44100, 2.0);
    Bytes chained = stereo;
    const Bytes other = Encode("other-rate", 2, 22050, 1.0);
    // Each link is valid alone; only the change of format between them is at fault.
    chained.insert(chained.end(), other.begin(), other.end());
    Bytes mono_then_stereo = Encode("mono", 1, 44100, 1.0);
    mono_then_stereo.insert(mono_then_stereo.end(), stereo.begin(), stereo.end());
    Bytes hole = stereo;
    // One flipped bit is enough for the page checksum to catch, so the decoder meets a gap in the
    // middle of the stream.
    hole[hole.size() / 2] ^= 0x40;
    Bytes truncated(stereo.begin(), stereo.begin() + stereo.size() / 2);
    Bytes notOgg(4000, 'x');

    const struct {
        const char* name;
        Bytes ogg;
    } cases[] = {
        {"three channels", Encode("three", 3, 44100, 1.0)},
        {"a chain of two rates", chained},
        {"a chain of mono and stereo", mono_then_stereo},
        {"a byte flipped mid-file", hole},
        {"no Ogg at all", notOgg},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(InMemory(c.ogg).has_value());
        std::optional<Bytes> cached;
        // A false result alone is not enough: the cache is also searched, since a partly written
        // WAV could remain after a reported failure.
        EXPECT_FALSE(InArchive(c.ogg, &cached));
        EXPECT_FALSE(cached.has_value());
    }
}

// The stream claims more samples than it holds: the cache must not keep a WAV with a header that lies.
// The in-memory decoder sizes its header from what it decoded.
TEST_F(OggConverterTest, ACountOtherThanTheHeadersFailsTheArchiveDecode) {
    Bytes ogg = Encode("long-claim", 2, 44100, 1.0);
    const Bytes plain = *InMemory(ogg);
    ogg_int64_t claimed = 0;
    const size_t last = LastPage(ogg);
    // Reads the little-endian position from its highest byte down, the reverse of how
    // SetLastGranule stores it.
    for (int i = 7; i >= 0; --i)
        claimed = claimed << 8 | ogg[last + 6 + i];
    SetLastGranule(&ogg, claimed + 4096);

    // Without the end trim the last packet plays out whole, still short of the claim.
    const std::optional<Bytes> memory = InMemory(ogg);
    ASSERT_TRUE(memory.has_value());
    EXPECT_EQ(Le32(*memory, 40), memory->size() - 44);
    EXPECT_GE(memory->size(), plain.size());
    // The claim counts frames, hence the factor of 4 for stereo. A claim of 44100 raised to 48196
    // would need 192784 bytes, more than the stream can give.
    EXPECT_LT(memory->size() - 44, uint64_t(claimed + 4096) * 4);

    std::optional<Bytes> cached;
    EXPECT_FALSE(InArchive(ogg, &cached));
    EXPECT_FALSE(cached.has_value());
}

TEST_F(OggConverterTest, DataPastThirtyTwoBitsIsRefusedBeforeAnythingIsWritten) {
    Bytes ogg = Encode("huge-claim", 2, 44100, 0.5);
    // 2^30 frames of 4 bytes are 4294967296 bytes, one more than a 32-bit size can hold, though
    // the stream carries only half a second.
    SetLastGranule(&ogg, int64_t(1) << 30);  // 4 GiB of stereo samples
    std::optional<Bytes> cached;
    EXPECT_FALSE(InArchive(ogg, &cached));
    EXPECT_FALSE(cached.has_value());
}

TEST_F(OggConverterTest, AStopRemovesThePartialWav) {
    const Bytes ogg = Encode("stopped", 2, 44100, 3.0);
    int asked = 0;
    std::optional<Bytes> cached;
    // The first two answers are true and the third false. Three seconds make 529200 bytes, at
    // least 33 buffers, so the stop falls well before the end, and the exact count of 3 shows that
    // nothing is asked after it.
    EXPECT_FALSE(InArchive(ogg, &cached, [&] { return ++asked < 3; }));
    EXPECT_EQ(asked, 3);
    EXPECT_FALSE(cached.has_value());
}

TEST_F(OggConverterTest, AnExistingWavIsNeitherReplacedNorRemoved) {
    const Bytes ogg = Encode("existing", 1, 22050, 0.5);
    const std::string cache = "existing.kvr";
    const uint64_t target = CreateArchive(cache);
    SFileHandle* file = nullptr;
    // Puts a 5-byte file under the very name the decoder will want, in the archive handle it will
    // be given.
    ASSERT_TRUE(SFileCreateFile(target, kWavName, 5, 0, &file));
    ASSERT_TRUE(SFileWriteFile(file, "older", 5));
    SFileCloseFile(file);

    const uint64_t source = CreateArchive("existing-source.kvr");
    ASSERT_TRUE(SFileCreateFile(source, kOggName, static_cast<uint32_t>(ogg.size()), 0, &file));
    ASSERT_TRUE(SFileWriteFile(file, ogg.data(), static_cast<uint32_t>(ogg.size())));
    SFileCloseFile(file);
    ASSERT_TRUE(SFileOpenFile(source, kOggName, 0, &file));
    EXPECT_FALSE(Shared::DecodeVorbisToWav(file, target, kWavName, kJobBuffer));
    SFileCloseFile(file);
    SFileCloseArchive(source);
    SFileCloseArchive(target);

    // The old bytes show that clean-up after a failure spares a WAV the decoder did not create.
    const std::optional<Bytes> kept = ReadFileOf(OpenPath(Path(cache)), kWavName);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(std::string(kept->begin(), kept->end()), "older");
}

TEST(OggConverterArguments, MissingPiecesAreRefused) {
    Zentrova::Util::Buffer<0, unsigned char> out;
    const uint8_t byte = 0;
    // The size is nonzero, so the null pointer itself has to be noticed, not just an empty input.
    EXPECT_FALSE(Shared::decode_ogg_vorbis(nullptr, 10, &out));
    EXPECT_FALSE(Shared::decode_ogg_vorbis(&byte, 1, nullptr));
    EXPECT_FALSE(Shared::DecodeVorbisToWav(nullptr, 0, "a.wav", kJobBuffer));
}

}  // namespace

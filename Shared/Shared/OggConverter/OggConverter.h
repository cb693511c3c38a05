// Ogg Vorbis to 16-bit PCM WAV: straight from an archive file into a new file of another archive
// (the sound caches), or from bytes in memory into a complete WAV image. Mono and stereo only; a
// stream whose links differ in channels or rate is refused. Each call is independent and may run
// on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "System/Kevra/SFile.h"
#include "System/Util/Buffer.h"

namespace Shared {

// Decodes the whole of source (an open archive file, left open) into a new file wavName
// of targetArchive, bufferSize bytes of PCM at a time. keepGoing, when not empty, is asked after
// each piece; false stops the decode. Any failure (an unreadable or corrupt stream, a write that
// fails, a stop) answers false and removes the partly written WAV from the target archive.
bool DecodeVorbisToWav(SFileHandle* source, uint64_t targetArchive, const char* wavName,
                       const std::function<bool()>& keepGoing, size_t bufferSize);
bool DecodeVorbisToWav(SFileHandle* source, uint64_t targetArchive, const char* wavName, size_t bufferSize);

// Which check of the in-memory decode failed, with its numbers.
struct OggDecodeFailure {
    enum Check {
        kNone,
        kOpen,                 // value: what ov_open_callbacks answered
        kNoInfo,               // a link without stream information
        kChannels,             // value: a link's channel count, neither 1 nor 2
        kRead,                 // value: what ov_read answered
        kRateNotConstant,      // value: a piece's rate, limit: the largest rate
        kChannelsNotConstant,  // value: a piece's channel count, limit: the largest count
        kRate,                 // value: a rate no WAV header can carry
        kTooLarge,             // the WAV would pass 32-bit sizes
    };
    Check check = kNone;
    long value = 0;
    long limit = 0;
};

// Decodes size bytes of Ogg Vorbis at data into a complete WAV image (the 44-byte header, then the
// samples) in the block allocate gives for its exact size (null: refused as too large). The whole
// stream is decoded first; links that differ in rate or channel count are refused after it. False
// with the failed check in *failure (when given); allocate is then not called.
bool DecodeOggVorbis(const uint8_t* data, size_t size, const std::function<uint8_t*(uint32_t)>& allocate,
                     OggDecodeFailure* failure);
// The same into out, true or false (out's contents then unspecified).
bool decode_ogg_vorbis(const uint8_t* data, size_t size, Zentrova::Util::Buffer<0, unsigned char>* out);
// The failed check with its numbers as the installer's message begins: "Couldn't decompress Ogg
// data: sample rate not constant, 22050:44100"; "" for kNone.
std::string DescribeOggFailure(const OggDecodeFailure& failure);
// DecodeOggVorbis for a caller that keeps only the text: false with *failure the failed check as
// DescribeOggFailure puts it, a refused block being too large. The patch library's Ogg decoder.
bool DecodeOggVorbisDescribed(const uint8_t* data, uint32_t length, const std::function<uint8_t*(uint32_t)>& allocate,
                              std::string* failure);

}  // namespace Shared

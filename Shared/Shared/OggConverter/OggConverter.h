// Ogg Vorbis to 16-bit PCM WAV: straight from an archive file into a new file of another archive
// (the sound caches), or from bytes in memory into a complete WAV image. Mono and stereo only; a
// stream whose links differ in channels or rate is refused. Each call is independent and may run
// on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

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

// Decodes size bytes of Ogg Vorbis at data into out: the 44-byte WAV header, then the samples.
// False (out's contents then unspecified) for a stream that does not decode completely.
bool decode_ogg_vorbis(const uint8_t* data, size_t size, Zentrova::Util::Buffer<0, unsigned char>* out);

}  // namespace Shared

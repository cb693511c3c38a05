#include "Shared/Shared/OggConverter/OggConverter.h"

namespace Shared {

bool DecodeVorbisToWav(SFileHandle*, uint64_t, const char*, const std::function<bool()>&, size_t) { return false; }

bool DecodeVorbisToWav(SFileHandle* source, uint64_t targetArchive, const char* wavName, size_t bufferSize) {
    return DecodeVorbisToWav(source, targetArchive, wavName, std::function<bool()>(), bufferSize);
}

bool decode_ogg_vorbis(const uint8_t*, size_t, Zentrova::Util::Buffer<0, unsigned char>*) { return false; }

}  // namespace Shared

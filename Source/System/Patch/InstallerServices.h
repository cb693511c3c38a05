// What single-file patching takes from the program it runs in: the expansion of braced symbols in its
// user texts, and the decoding of Ogg Vorbis data into a WAV file, which the "CPOG" transform gives.
// The installer fills both (its localization table, its Ogg decoder) before it applies a patch; until
// then a text keeps its symbols as written and no Ogg data decodes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "System/Status/InstallerStatus.h"
#include "System/Util/Buffers.h"

inline constexpr int32_t kOggErrorId = 108;

namespace VTUpdate {

struct PatchServices {
    // The text with its braced symbols replaced.
    std::function<std::string(const std::string& text)> expandSymbols;
    // Decodes data into the block allocate gives for the WAV file's size (nullptr when it cannot);
    // false with *failure the failed check and its numbers ("Couldn't decompress Ogg data: ...").
    std::function<bool(const uint8_t* data, uint32_t length, const std::function<uint8_t*(uint32_t)>& allocate,
                       std::string* failure)>
        decodeOgg;
};

// Replaces the services; an empty member keeps the default (no expansion, no decoding). Thread-safe.
void SetPatchServices(PatchServices services);
// text through the expansion of the services.
std::string ExpandPatchSymbols(const std::string& text);

}  // namespace VTUpdate

// Decodes Ogg Vorbis data into output (resized to the file's size) as a complete WAV file: the 44-byte
// header, then interleaved signed 16-bit little-endian samples. SUCCESS, or ERROR (error id 108)
// "Couldn't decompress Ogg data: <the failed check and its numbers>. {ContactTechSupport}
// (InstallerDecompressOgg)"; output is used only on SUCCESS. Thread-safe.
InstallerStatus InstallerDecompressOgg(const uint8_t* data, uint32_t length, Zentrova::Memory::ByteArray* output);

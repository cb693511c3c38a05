// What single-file patching uses of the installer: its status record and localization table (the
// installer's own), and its Ogg Vorbis decoding into a WAV file, which the "CPOG" transform gives.
#pragma once

#include <cstdint>

#include "Duvaz/AgentInstaller/Source/Engine/InstallerStatus.h"
#include "Duvaz/AgentInstaller/Source/Script/LocalizationTable.h"

#include "System/Util/Buffers.h"

inline constexpr int32_t kOggErrorId = 108;

// Decodes Ogg Vorbis data into output (resized to the file's size) as a complete WAV file: the 44-byte
// header, then interleaved signed 16-bit little-endian samples. SUCCESS, or ERROR (error id 108)
// "Couldn't decompress Ogg data: <the failed check and its numbers>. {ContactTechSupport}
// (InstallerDecompressOgg)"; output is used only on SUCCESS. Thread-safe.
InstallerStatus InstallerDecompressOgg(const uint8_t* data, uint32_t length, Zentrova::Memory::ByteArray* output);

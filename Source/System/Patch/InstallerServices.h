// What single-file patching uses of the installer: its status record and localization table (the
// installer's own), and its Ogg Vorbis decoding, the least that patching needs until the installer's
// converters land.
#pragma once

#include <cstdint>

#include "Duvaz/AgentInstaller/Source/InstallerStatus.h"
#include "Duvaz/AgentInstaller/Source/LocalizationTable.h"

#include "System/Util/Buffers.h"

// Decodes Ogg Vorbis data into output (resized to the decoded size) as interleaved signed 16-bit
// little-endian samples. ERROR (error id 108) when the data is not Ogg Vorbis or cannot be decoded.
InstallerStatus InstallerDecompressOgg(const uint8_t* data, uint32_t length, Zentrova::Memory::ByteArray* output);

// The red mips of a DDS texture: a reduced texture holding only its smallest mip levels, as many as
// fill exactly the size its archive gives the file (the ".lvl0" file beside the full texture in a
// streamed archive), with the header rewritten for it. Memory only; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the reduced texture of the DDS file at source into destination, which holds exactly
// destinationSize bytes, the size wanted. False, with destination unspecified, when the source is no
// DDS file this handles (DXT1, DXT3, DXT5 or uncompressed; power-of-two sides; 1 to 32 mip levels;
// one face or a cube map of six), when it is shorter than its header says, or when no count of its
// smallest levels fills destinationSize exactly. Nothing is read outside source or written outside
// destination, whatever the header says.
bool ExtractRedMipData(const uint8_t* source, size_t sourceSize, uint8_t* destination, size_t destinationSize);

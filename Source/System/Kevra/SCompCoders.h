// The single passes behind the compression front. Every coder has one form: it writes at most
// *outSize bytes (the capacity) to out, sets *outSize to the bytes produced and answers false when it
// fails or the result does not fit. Coders never write past the capacity nor read past the input;
// input and output do not overlap. They set no error record: the front reports.
#pragma once

#include <cstdint>

namespace System_SComp {

using Coder = bool (*)(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, uint8_t parameter);

// Zero-run coding: a 4-byte big-endian size, then tokens. A byte with bit 7 set is followed by
// (byte & 0x7F) + 1 literal bytes; a byte with bit 7 clear stands for (byte & 0x7F) + 3 zero bytes.
bool SparseCompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, uint8_t parameter);
// Fails when the stored size exceeds the capacity, a literal token runs past the input or the tokens
// do not produce the stored size.
bool SparseDecompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, uint8_t parameter);

// zlib: deflate with window bits fitted to the input and memory level 8 in one call that must finish
// the stream; inflate in one call that must reach the stream end.
bool ZlibCompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, uint8_t parameter);
bool ZlibDecompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, uint8_t parameter);

// bzip2 one-shot buffers: block size 9, default work factor; decompression without small-memory mode.
bool Bzip2Compress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, uint8_t parameter);
bool Bzip2Decompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, uint8_t parameter);

// LZMA behind a 14-byte head: a 0 byte, 5 property bytes, the 64-bit little-endian uncompressed size
// (all ones: unknown, the stream ends with its end mark), then the raw stream. Compression goes
// through CompressBufferLzma; decompression through the LZMA SDK decoder.
bool LzmaCompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, uint8_t parameter);
bool LzmaDecompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, uint8_t parameter);

// PKWARE DCL explode (imploded data has no encoder here).
bool ImplodeDecompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, uint8_t parameter);

}  // namespace System_SComp

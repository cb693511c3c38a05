/*
 * Packs or unpacks one whole buffer in a single zlib call, with zlib's working memory drawn from
 * the calling thread's arena. On entry *outSize is the room in out; it becomes the produced size
 * on success and stays as it was on failure. Only Z_STREAM_END counts as success, so output that
 * does not fit or a stream cut short gives false.
 */
#include <zlib.h>

#include "System/Kevra/SComp.h"
#include "System/Kevra/SCompArena.h"
#include "System/Kevra/SCompCoders.h"

namespace System_SComp {

namespace {

// The smallest window that holds the whole input, from 8 bits (256 bytes) to 15.
int WindowBitsFor(uint32_t size) {
    // 1000 bytes give 10 bits (1024); anything above 16384 gives 15.
    int bits = 8;
    while (bits < 15 && size > (1u << bits)) {
        ++bits;
    }
    return bits;
}

int LevelFor(uint8_t parameter) {
    switch (parameter) {
    case 1:
        return 9;
    case 2:
        return 1;
    default:
        return Z_DEFAULT_COMPRESSION;
    }
}

void UseArena(z_stream* stream) {
    // zlib reads these fields in its init calls, so they must be set first.
    stream->zalloc = ThreadArena::ZlibAllocate;
    stream->zfree = ThreadArena::ZlibFree;
    stream->opaque = GetThreadArena();
}

}  // namespace

bool ZlibCompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, uint8_t parameter) {
    z_stream stream{};
    UseArena(&stream);
    if (deflateInit2(&stream, LevelFor(parameter), Z_DEFLATED, WindowBitsFor(inSize), 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = inSize;
    stream.next_out = out;
    stream.avail_out = *outSize;
    int result = deflate(&stream, Z_FINISH);
    uint32_t produced = static_cast<uint32_t>(stream.total_out);
    // Runs before the result is checked, so a failed pass also gives its blocks back.
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        return false;
    }
    *outSize = produced;
    return true;
}

bool ZlibDecompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, uint8_t) {
    z_stream stream{};
    UseArena(&stream);
    if (inflateInit(&stream) != Z_OK) {
        return false;
    }
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = inSize;
    stream.next_out = out;
    stream.avail_out = *outSize;
    int result = inflate(&stream, Z_FINISH);
    uint32_t produced = static_cast<uint32_t>(stream.total_out);
    inflateEnd(&stream);
    if (result != Z_STREAM_END) {
        return false;
    }
    *outSize = produced;
    return true;
}

}  // namespace System_SComp

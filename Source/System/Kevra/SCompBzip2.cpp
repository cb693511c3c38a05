/*
 * Wraps bzlib's one-shot buffer calls in the common coder form. Both directions pass the capacity
 * in through a local and copy it back only on BZ_OK, so a failed call leaves *outSize as it was;
 * the coder parameter is ignored.
 */
#include <bzlib.h>

#include "System/Kevra/SCompCoders.h"

namespace System_SComp {

namespace {

constexpr int kBlockSize = 9;  // x 100 KB
constexpr int kVerbosity = 0;
// Zero selects bzlib's own default.
constexpr int kDefaultWorkFactor = 0;
constexpr int kFastDecoder = 0;  // not the small-memory mode

}  // namespace

bool Bzip2Compress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, uint8_t) {
    unsigned int produced = *outSize;
    // bzlib takes a non-const source but does not write to it, hence the const_cast.
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out), &produced,
                                 reinterpret_cast<char*>(const_cast<uint8_t*>(in)), inSize, kBlockSize, kVerbosity,
                                 kDefaultWorkFactor) != BZ_OK) {
        return false;
    }
    *outSize = produced;
    return true;
}

bool Bzip2Decompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, uint8_t) {
    unsigned int produced = *outSize;
    if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out), &produced,
                                   reinterpret_cast<char*>(const_cast<uint8_t*>(in)), inSize, kFastDecoder,
                                   kVerbosity) != BZ_OK) {
        return false;
    }
    *outSize = produced;
    return true;
}

}  // namespace System_SComp

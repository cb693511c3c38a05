// STAND-IN for the compression front (see CompressionServices.h): zlib and plain data only.
#include "System/Kevra/CompressionServices.h"

#include <zlib.h>

#include <cstring>
#include <vector>

#include "System/Error/Error.h"
#include "System/String/String.h"

namespace System_SComp {

namespace {

constexpr int32_t kBadArgument = 87;

void Fail(int32_t code, const char* text) { Zentrova::Error::SetError(code, text, Zentrova::Error::kCategoryArchive); }

}  // namespace

// Tries each method on the whole source and keeps the smallest result. An unknown type fails the
// call at once, before destination or either output has been touched.
bool Compress(void* destination, uint32_t* destinationSize, bool* needsChecksum, const void* source,
              uint32_t sourceSize, uint32_t methodCount, const Method* methods) {
    std::vector<uint8_t> best;
    for (uint32_t i = 0; i < methodCount; ++i) {
        if (methods[i].type != kTypeZlib) {
            Fail(kBadArgument, "System_SComp::Compress - Unrecognized Compression Type");
            return false;
        }
        // compressBound is zlib's worst case, so compress2 cannot run out of room; the extra byte
        // is for the type.
        uLongf length = compressBound(sourceSize);
        std::vector<uint8_t> out(length + 1);
        // Parameter 1 asks for zlib's level 9, 2 for level 1, and other values for its default.
        int level = methods[i].parameter == 1 ? 9 : methods[i].parameter == 2 ? 1 : Z_DEFAULT_COMPRESSION;
        // A result counts only when it is smaller than the source with its type byte: 100 bytes
        // must come to 99 or fewer. Decompress depends on this, as it takes a source of the full
        // size for plain data.
        if (compress2(out.data() + 1, &length, static_cast<const Bytef*>(source), sourceSize, level) != Z_OK ||
            length + 1 >= sourceSize) {
            continue;
        }
        out[0] = kTypeZlib;
        out.resize(length + 1);
        // On a tie the later method wins.
        if (best.empty() || out.size() <= best.size()) {
            best = std::move(out);
        }
    }
    if (best.empty()) {
        std::memmove(destination, source, sourceSize);
        *destinationSize = sourceSize;
        *needsChecksum = true;
        return true;
    }
    std::memcpy(destination, best.data(), best.size());
    *destinationSize = static_cast<uint32_t>(best.size());
    *needsChecksum = false;
    return true;
}

bool Decompress(void* destination, uint32_t* size, const void* source, uint32_t sourceSize) {
    uint32_t expected = *size;
    if (sourceSize == 0 || sourceSize > expected) {
        char text[128];
        Zentrova::String::Printf(text, sizeof text, "Decompress - size error %u %u %u", expected, sourceSize, 0u);
        Fail(kBadArgument, text);
        return false;
    }
    // Full size means plain data without a type byte, so the first byte must not be read as one.
    if (sourceSize == expected) {
        std::memmove(destination, source, sourceSize);
        return true;
    }
    const auto* in = static_cast<const uint8_t*>(source);
    if (in[0] != kTypeZlib) {
        Fail(kBadArgument, "System_SComp::Decompress - Unrecognized Compression Type");
        return false;
    }
    std::vector<uint8_t> copy(in + 1, in + sourceSize);  // source and destination may overlap
    // Data that unpacks to more than expected fails in uncompress. Data that unpacks to less
    // succeeds, and the caller sees that only in *size.
    uLongf length = expected;
    if (uncompress(static_cast<Bytef*>(destination), &length, copy.data(), copy.size()) != Z_OK) {
        Fail(kBadArgument, "Decompress - zlib data invalid");
        return false;
    }
    *size = static_cast<uint32_t>(length);
    return true;
}

}  // namespace System_SComp

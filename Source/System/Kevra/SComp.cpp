/*
 * Compresses and restores buffers through a table that maps each type byte to one or two coder
 * passes. Compress checks the whole method list, runs every entry on the same source and keeps the
 * smallest result, while Decompress picks the route from the first byte and runs its passes in
 * reverse. The two agree on one rule: a compressed form with its type byte is always smaller than
 * the data, so equal sizes mean plain data. Callers may pass overlapping buffers, since the source
 * is copied aside before a coder could overwrite it.
 */
#include "System/Kevra/SComp.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "System/Error/Error.h"
#include "System/Kevra/SCompCoders.h"
#include "System/Util/StackBuffer.h"

namespace System_SComp {

namespace {

struct Pass {
    // Shrink rejects a null coder, so an implode entry in a method list is accepted but yields no
    // candidate.
    Coder compress;    // null: the type is never produced
    Coder decompress;
};

constexpr Pass kSparse{SparseCompress, SparseDecompress};
constexpr Pass kZlib{ZlibCompress, ZlibDecompress};
constexpr Pass kBzip2{Bzip2Compress, Bzip2Decompress};
constexpr Pass kLzma{LzmaCompress, LzmaDecompress};
constexpr Pass kImplode{nullptr, ImplodeDecompress};

// A type's passes in compression order: the first runs on the data, the second on its output.
struct Route {
    const Pass* first;
    const Pass* second;  // null for a single pass
    // Used in the error texts of Decompress.
    const char* name;
};

// Types are matched as whole values and not as bit sets: 0x22 and 0x30 do combine sparse with a
// second pass, but 0x12 is LZMA and not zlib with bzip2. An unknown type leaves *route as it was.
bool RouteOf(uint8_t type, Route* route) {
    switch (type) {
    case kTypeZlib:
        *route = {&kZlib, nullptr, "zlib"};
        return true;
    case kTypeImplode:
        *route = {&kImplode, nullptr, "implode"};
        return true;
    case kTypeBzip2:
        *route = {&kBzip2, nullptr, "bzip2"};
        return true;
    case kTypeLzma:
        *route = {&kLzma, nullptr, "LZMA"};
        return true;
    case kTypeSparse:
        *route = {&kSparse, nullptr, "sparse"};
        return true;
    case kTypeSparseZlib:
        *route = {&kSparse, &kZlib, "sparse and zlib"};
        return true;
    case kTypeSparseBzip2:
        *route = {&kSparse, &kBzip2, "sparse and bzip2"};
        return true;
    default:
        return false;
    }
}

// Declared apart from the definition because GCC does not accept the attribute in this place on a
// function definition. It lets the compiler check the arguments against the format.
void Fail(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Fail(int32_t code, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    Zentrova::Error::SetLastError(code);
    Zentrova::Error::SetError(code, text, Zentrova::Error::kCategoryArchive);
}

// Compares half-open ranges, so buffers that merely touch don't overlap: 50 bytes at 100 and a
// buffer at 150 give 150 < 150, which is false. Integers are used because ordering pointers into
// unrelated objects is unspecified.
bool Overlap(const void* a, size_t aSize, const void* b, size_t bSize) {
    auto x = reinterpret_cast<uintptr_t>(a);
    auto y = reinterpret_cast<uintptr_t>(b);
    return x < y + bSize && y < x + aSize;
}

// Points *in at the source, or at a copy in *copy when the source overlaps the destination. False
// (and the error set for the call named by who) when the copy cannot be made.
bool Unaliased(const void* destination, size_t destinationSize, const void* source, uint32_t sourceSize,
               std::unique_ptr<uint8_t[]>* copy, const char* who, const uint8_t** in) {
    *in = static_cast<const uint8_t*>(source);
    if (sourceSize == 0 || !Overlap(destination, destinationSize, source, sourceSize)) {
        return true;
    }
    // The caller owns the copy and must keep it alive as long as it reads through *in.
    copy->reset(new (std::nothrow) uint8_t[sourceSize]);
    if (!*copy) {
        Fail(kErrorInvalidParameter, "System_SComp::%s - no memory for %u bytes", who, sourceSize);
        return false;
    }
    std::memcpy(copy->get(), source, sourceSize);
    *in = copy->get();
    return true;
}

// One coder pass of compression: a capacity one byte below the input, and a result that counts only
// when it ends below the input size minus 1, so that with its type byte it is still smaller than the
// data it came from.
bool Shrink(Coder coder, uint8_t parameter, const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t* outSize) {
    if (coder == nullptr || inSize < 2) {
        return false;
    }
    // The capacity of inSize - 1 leaves room for the type byte, so a write at target + 1 stays
    // within inSize bytes of the target. For 100 bytes the coder gets 99, and at most 98 are
    // accepted, which makes 99 with the type byte. Sizes below 2 can't shrink and are turned away
    // first.
    uint32_t produced = inSize - 1;
    if (!coder(out, &produced, in, inSize, parameter) || produced >= inSize - 1) {
        return false;
    }
    *outSize = produced;
    return true;
}

using Scratch = Zentrova::Util::Buffer<16384>;

}  // namespace

bool Compress(void* destination, uint32_t* destinationSize, bool* needsChecksum, const void* source,
              uint32_t sourceSize, uint32_t methodCount, const Method* methods) {
    if (*destinationSize < sourceSize) {
        Fail(kErrorInvalidParameter, "System_SComp::Compress - destination of %u bytes for %u", *destinationSize,
             sourceSize);
        return false;
    }
    // The whole list is checked before anything is written, so an unknown type in any place fails
    // the call with the destination untouched. It also lets the main loop ignore RouteOf's result.
    for (uint32_t i = 0; i < methodCount; ++i) {
        Route route{};
        if (!RouteOf(methods[i].type, &route)) {
            Fail(kErrorInvalidParameter, "System_SComp::Compress - Unrecognized Compression Type");
            return false;
        }
    }
    auto* out = static_cast<uint8_t*>(destination);
    // Candidates go alternately into the destination and the scratch buffer; the data is read from a
    // copy when the two overlap, as every candidate starts again from it.
    std::unique_ptr<uint8_t[]> sourceCopy;
    const uint8_t* in = nullptr;
    // Without methods nothing is written before the closing memmove, which copes with overlap
    // itself, so a destination size of 0 is passed. Otherwise sourceSize bounds every write,
    // whatever the real capacity is.
    if (!Unaliased(destination, methodCount > 0 ? sourceSize : 0, source, sourceSize, &sourceCopy, "Compress", &in)) {
        return false;
    }
    Scratch candidate;
    Scratch middle;  // the sparse output of a two-pass entry
    uint8_t* best = nullptr;  // null: the data stays plain
    uint32_t bestSize = sourceSize;
    uint8_t bestType = 0;

    for (uint32_t i = 0; i < methodCount; ++i) {
        Route route{};
        RouteOf(methods[i].type, &route);
        uint8_t* target = out;
        // A rejected attempt may leave partial output in its target, so the target is never the
        // buffer that holds the best result. The scratch buffer is resized only while the best
        // lies in the destination, when its own contents no longer matter.
        if (best == out) {
            if (candidate.Size() < sourceSize && !candidate.Resize(sourceSize)) {
                continue;
            }
            target = candidate.Data();
        }
        uint32_t produced = 0;
        if (route.second == nullptr) {
            if (!Shrink(route.first->compress, methods[i].parameter, in, sourceSize, target + 1, &produced)) {
                continue;
            }
        } else {
            if (middle.Size() < sourceSize && !middle.Resize(sourceSize)) {
                continue;
            }
            uint32_t sparseSize = 0;
            // Both passes have to shrink their input, or the entry is dropped. From 100 bytes,
            // sparse may leave at most 98 and the second pass at most 96, giving 97 with the type
            // byte.
            if (!Shrink(route.first->compress, methods[i].parameter, in, sourceSize, middle.Data(), &sparseSize) ||
                !Shrink(route.second->compress, methods[i].parameter, middle.Data(), sparseSize, target + 1,
                        &produced)) {
                continue;
            }
        }
        // The best size includes its type byte and produced does not, so this accepts ties: with a
        // best of 60, a new output of 59 becomes 60 as well and replaces it.
        if (produced < bestSize) {
            target[0] = methods[i].type;
            best = target;
            bestSize = produced + 1;
            bestType = methods[i].type;
        }
    }

    // Failed attempts may have written over the destination, so plain data is copied from the
    // source again, or from its copy if the two overlapped.
    if (best == nullptr) {
        if (sourceSize > 0) {
            std::memmove(out, in, sourceSize);
        }
    } else if (best != out) {
        std::memcpy(out, best, bestSize);
    }
    *destinationSize = bestSize;
    *needsChecksum = !(bestType == kTypeZlib || bestType == kTypeBzip2 || bestType == kTypeLzma);
    return true;
}

// On failure *size keeps the expected size, though the destination may already hold partial
// output.
bool Decompress(void* destination, uint32_t* size, const void* source, uint32_t sourceSize) {
    const uint32_t expected = *size;
    const auto* in = static_cast<const uint8_t*>(source);
    auto* out = static_cast<uint8_t*>(destination);
    if (sourceSize == 0 || sourceSize > expected) {
        Fail(kErrorInvalidParameter, "%s - size error %u %u %u", "Decompress", expected, sourceSize,
             sourceSize > 0 ? in[0] : 0u);
        return false;
    }
    // Tested before the type byte is looked at: 100 bytes for an expected 100 are plain even if
    // the first happens to be 0x02.
    if (sourceSize == expected) {
        std::memmove(out, in, sourceSize);
        return true;
    }
    uint8_t type = in[0];
    Route route{};
    if (!RouteOf(type, &route)) {
        Fail(kErrorDataInvalid, "System_SComp::Decompress - Unrecognized Compression Type");
        return false;
    }
    std::unique_ptr<uint8_t[]> sourceCopy;
    // The type byte was read beforehand, and from here on in may point at the copy. Decoding in
    // place would otherwise overwrite input not yet read.
    if (!Unaliased(destination, expected, source, sourceSize, &sourceCopy, "Decompress", &in)) {
        return false;
    }
    // Decoding runs the passes backwards, the last one into the destination.
    uint32_t produced = expected;
    if (route.second == nullptr) {
        if (!route.first->decompress(out, &produced, in + 1, sourceSize - 1, 0)) {
            Fail(kErrorDataInvalid, "System_SComp::Decompress - %s data invalid (%u bytes for %u)", route.name,
                 sourceSize, expected);
            return false;
        }
    } else {
        Scratch middle;
        uint32_t middleSize = expected;
        // The expected size is enough for the sparse form, since Compress accepts a sparse pass
        // only when its output is smaller than the data.
        if (!middle.Resize(expected)) {
            Fail(kErrorInvalidParameter, "System_SComp::Decompress - no memory for %u bytes", expected);
            return false;
        }
        // The second decoder sets middleSize to what it produced, and just that much goes to the
        // first. If it fails, the first is not run.
        if (!route.second->decompress(middle.Data(), &middleSize, in + 1, sourceSize - 1, 0) ||
            !route.first->decompress(out, &produced, middle.Data(), middleSize, 0)) {
            Fail(kErrorDataInvalid, "System_SComp::Decompress - %s data invalid (%u bytes for %u)", route.name,
                 sourceSize, expected);
            return false;
        }
    }
    *size = produced;
    return true;
}

// There is no type byte to skip and no shortcut for plain data, so a source as large as *size is
// decoded like any other.
bool Explode(void* destination, uint32_t* size, const void* source, uint32_t sourceSize) {
    std::unique_ptr<uint8_t[]> sourceCopy;
    const uint8_t* in = nullptr;
    if (!Unaliased(destination, *size, source, sourceSize, &sourceCopy, "Explode", &in)) {
        return false;
    }
    // A separate variable keeps the capacity in *size intact for the error text and for the caller
    // after a failure.
    uint32_t produced = *size;
    if (!ImplodeDecompress(static_cast<uint8_t*>(destination), &produced, in, sourceSize, 0)) {
        Fail(kErrorDataInvalid, "System_SComp::Explode - imploded data invalid (%u bytes, room for %u)", sourceSize,
             *size);
        return false;
    }
    *size = produced;
    return true;
}

}  // namespace System_SComp

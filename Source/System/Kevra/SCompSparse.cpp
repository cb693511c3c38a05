/*
 * Codes runs of zero bytes compactly and carries everything else as literals behind a 4-byte size.
 * The compressor alternates between zero tokens and literal runs, checking the capacity before
 * each write. The decompressor checks the stored size against the capacity first, then clamps each
 * token to what is still due, so writes stay inside the output.
 */
#include <cstring>

#include "System/Kevra/SCompCoders.h"

namespace System_SComp {

namespace {

constexpr uint32_t kSizeBytes = 4;
// Seven count bits reach 127; adding the smallest run gives the limits, 127 + 1 literals and 127 +
// 3 zeros.
constexpr uint32_t kMaxLiteralRun = 128;
constexpr uint32_t kMinZeroRun = 3;
constexpr uint32_t kMaxZeroRun = 130;

// The length of the run of zero bytes at in[at].
uint32_t ZeroRunAt(const uint8_t* in, uint32_t at, uint32_t end) {
    uint32_t i = at;
    while (i < end && in[i] == 0) {
        ++i;
    }
    return i - at;
}

}  // namespace

bool SparseCompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, uint8_t) {
    uint32_t capacity = *outSize;
    if (capacity <= kSizeBytes) {
        return false;
    }
    out[0] = static_cast<uint8_t>(inSize >> 24);
    out[1] = static_cast<uint8_t>(inSize >> 16);
    out[2] = static_cast<uint8_t>(inSize >> 8);
    out[3] = static_cast<uint8_t>(inSize);
    uint32_t written = kSizeBytes;
    uint32_t at = 0;
    while (at < inSize) {
        uint32_t zeros = ZeroRunAt(in, at, inSize);
        if (zeros >= kMinZeroRun) {
            // Whole tokens of at most 130 zeros; a tail of one or two zeros opens the next literal run.
            while (zeros >= kMinZeroRun) {
                // For 132 zeros, the first token takes 130 (byte 0x7F) and the two left over
                // become literals; 133 zeros give two tokens, 0x7F and 0x00.
                uint32_t run = zeros < kMaxZeroRun ? zeros : kMaxZeroRun;
                if (written == capacity) {
                    return false;
                }
                out[written++] = static_cast<uint8_t>(run - kMinZeroRun);
                at += run;
                zeros -= run;
            }
            if (zeros == 0) {
                continue;
            }
        }
        // A literal run stops before a run of three zeros or at 128 bytes.
        uint32_t start = at;
        uint32_t end = at;
        while (end < inSize && end - start < kMaxLiteralRun) {
            // The size test comes first so that in[end + 2] stays inside the input. It cannot stop
            // the run at its first byte, since fewer than three zeros start there; length is
            // therefore at least 1 and length - 1 cannot wrap.
            if (inSize - end >= kMinZeroRun && in[end] == 0 && in[end + 1] == 0 && in[end + 2] == 0) {
                break;
            }
            ++end;
        }
        uint32_t length = end - start;
        // One byte for the token plus the literals; 5 literals need 6 free bytes and open with
        // 0x84.
        if (capacity - written < length + 1) {
            return false;
        }
        out[written++] = static_cast<uint8_t>(0x80 | (length - 1));
        std::memcpy(out + written, in + start, length);
        written += length;
        at = end;
    }
    *outSize = written;
    return true;
}

bool SparseDecompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, uint8_t) {
    if (inSize <= kSizeBytes) {
        return false;
    }
    uint32_t size = static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 |
                    static_cast<uint32_t>(in[2]) << 8 | static_cast<uint32_t>(in[3]);
    if (size > *outSize) {
        return false;
    }
    uint32_t produced = 0;
    uint32_t at = kSizeBytes;
    while (at < inSize) {
        uint8_t token = in[at++];
        uint32_t due = size - produced;
        if (token & 0x80) {
            uint32_t count = (token & 0x7Fu) + 1;
            // Compared with the bytes left rather than by adding to at, so the sum cannot
            // overflow.
            if (count > inSize - at) {
                return false;
            }
            uint32_t kept = count < due ? count : due;
            std::memcpy(out + produced, in + at, kept);
            produced += kept;
            // Steps over the whole run even if only part was kept, so the next byte read is a
            // token.
            at += count;
        } else {
            uint32_t count = (token & 0x7Fu) + kMinZeroRun;
            uint32_t kept = count < due ? count : due;
            std::memset(out + produced, 0, kept);
            produced += kept;
        }
    }
    // Clamping rules out a surplus, so this catches tokens that ran out early.
    if (produced != size) {
        return false;
    }
    *outSize = size;
    return true;
}

}  // namespace System_SComp

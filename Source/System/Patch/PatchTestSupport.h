// Patch writers for the tests of this module: BSDIFF40 differences, run-length packing and the two
// containers, written the way the readers expect them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "System/Hash/Digest.h"
#include "System/Hash/Hash.h"
#include "System/Patch/Patch.h"

namespace Zentrova::Patch::Testing {

using Bytes = std::vector<uint8_t>;

inline void Put32(Bytes& bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// A 32-bit sign-magnitude number.
inline uint32_t SignMagnitude(int64_t value) {
    return value < 0 ? 0x80000000u | static_cast<uint32_t>(-value) : static_cast<uint32_t>(value);
}

// A header number in its 8-byte field: the 32-bit sign-magnitude form, then 4 unread bytes.
inline void PutHeaderNumber(Bytes& bytes, int64_t value) {
    Put32(bytes, SignMagnitude(value));
    Put32(bytes, 0);
}

struct Triple {
    int64_t add;
    int64_t copy;
    int64_t seek;
};

// A BSDIFF40 difference from its blocks.
inline Bytes MakeDifference(const std::vector<Triple>& control, const Bytes& diff, const Bytes& extra,
                            int64_t newSize) {
    Bytes bytes = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    PutHeaderNumber(bytes, static_cast<int64_t>(control.size() * 12));
    PutHeaderNumber(bytes, static_cast<int64_t>(diff.size()));
    PutHeaderNumber(bytes, newSize);
    for (const Triple& t : control) {
        Put32(bytes, SignMagnitude(t.add));
        Put32(bytes, SignMagnitude(t.copy));
        Put32(bytes, SignMagnitude(t.seek));
    }
    bytes.insert(bytes.end(), diff.begin(), diff.end());
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    return bytes;
}

// A difference that turns source into target: the common length as one add run, the rest as extra.
inline Bytes MakeSimpleDifference(const Bytes& source, const Bytes& target) {
    size_t common = source.size() < target.size() ? source.size() : target.size();
    Bytes diff(common);
    for (size_t i = 0; i < common; ++i) {
        diff[i] = static_cast<uint8_t>(target[i] - source[i]);
    }
    Bytes extra(target.begin() + static_cast<long>(common), target.end());
    return MakeDifference({{static_cast<int64_t>(common), static_cast<int64_t>(extra.size()), 0}}, diff, extra,
                          static_cast<int64_t>(target.size()));
}

// Run-length packing of data behind a size field of data.size() + headerBytes.
inline Bytes PackRle(const Bytes& data, uint32_t headerBytes = 0) {
    Bytes bytes;
    Put32(bytes, static_cast<uint32_t>(data.size()) + headerBytes);
    size_t at = 0;
    while (at < data.size()) {
        size_t run = 0;
        while (at + run < data.size() && data[at + run] == 0 && run < 128) {
            ++run;
        }
        if (run > 0) {
            bytes.push_back(static_cast<uint8_t>(run - 1));
            at += run;
            continue;
        }
        while (at + run < data.size() && data[at + run] != 0 && run < 128) {
            ++run;
        }
        bytes.push_back(static_cast<uint8_t>(0x80 | (run - 1)));
        bytes.insert(bytes.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + run));
        at += run;
    }
    return bytes;
}

// A chunked patch: "PTCH", "MD5_" with the digests of source and target, "XFRM" with the data.
inline Bytes MakeChunkedPatch(uint32_t type, const Bytes& data, const Bytes& source, const Bytes& target) {
    Bytes bytes;
    Put32(bytes, kPtchChunkId);
    Put32(bytes, kPtchChunkSize);
    Put32(bytes, static_cast<uint32_t>(source.size()));
    Put32(bytes, static_cast<uint32_t>(target.size()));
    Put32(bytes, kMd5ChunkId);
    Put32(bytes, kMd5ChunkSize);
    uint8_t digest[16];
    Zentrova::MD5::Hash(digest, source.data(), source.size());
    bytes.insert(bytes.end(), digest, digest + 16);
    Zentrova::MD5::Hash(digest, target.data(), target.size());
    bytes.insert(bytes.end(), digest, digest + 16);
    Put32(bytes, kXfrmChunkId);
    Put32(bytes, static_cast<uint32_t>(kXfrmHeaderSize + data.size()));
    Put32(bytes, type);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// A legacy patch with the given transform flag over source and target sizes.
inline Bytes MakeLegacyPatch(uint8_t flag, const Bytes& data, const Bytes& source, uint32_t targetSize) {
    Bytes bytes = {static_cast<uint8_t>(kLegacyHeaderSize), 0, kLegacyVersion, flag};
    Put32(bytes, Zentrova::Hash::CRC32(source.data(), source.size(), 0));
    Put32(bytes, static_cast<uint32_t>(source.size()));
    Put32(bytes, targetSize);
    Put32(bytes, 0);
    Put32(bytes, 0);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

}  // namespace Zentrova::Patch::Testing

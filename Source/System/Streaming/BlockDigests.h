// MD5 of several blocks of one length at once. The blocks of an encoded body are independent and
// mostly of one length, so eight of them go through the eight 32-bit lanes of AVX2 registers
// together, where the processor has them: about four times the throughput of one MD5 on one core.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zentrova::Streaming {

inline constexpr size_t kDigestLanes = 8;

// digests[i] = MD5 of length bytes at blocks[i], for i below count (at most kDigestLanes).
void DigestBlocks(const char* const* blocks, size_t count, size_t length, uint8_t (*digests)[16]);

// Whether DigestBlocks hashes several blocks at once on this processor.
bool DigestsBlocksTogether();

}  // namespace Zentrova::Streaming

// Adler-32 and CRC-32 through zlib, with the arguments in this library's order.
#include <zlib.h>

#include "System/Hash/Hash.h"

namespace Zentrova::Hash {

// zlib answers its initial value, not the running one, for a null buffer; keep the running value.
uint32_t Adler32(const void* bytes, size_t length, uint32_t running) {
    if (!bytes || length == 0)
        return running;
    return static_cast<uint32_t>(adler32_z(running, static_cast<const Bytef*>(bytes), length));
}

uint32_t Adler32Combine(uint32_t first, uint32_t second, int64_t secondLength) {
    return static_cast<uint32_t>(adler32_combine64(first, second, static_cast<z_off64_t>(secondLength)));
}

uint32_t CRC32(const void* bytes, size_t length, uint32_t running) {
    if (!bytes || length == 0)
        return running;
    return static_cast<uint32_t>(crc32_z(running, static_cast<const Bytef*>(bytes), length));
}

}  // namespace Zentrova::Hash

// Decompression of outside bytes: the first two bytes give the expected size (1 to 65536), the rest
// is the compressed buffer, run through the type-byte front and through the PKWARE decoder alone. The
// output buffer has exactly the expected size, so a write past it is caught.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "System/Kevra/SComp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    uint32_t expected = (static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8) + 1;
    const uint8_t* source = data + 2;
    uint32_t sourceSize = static_cast<uint32_t>(size - 2);
    std::vector<uint8_t> out(expected);
    uint32_t produced = expected;
    System_SComp::Decompress(out.data(), &produced, source, sourceSize);
    produced = expected;
    System_SComp::Explode(out.data(), &produced, source, sourceSize);
    return 0;
}

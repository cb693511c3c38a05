// Outside bytes as a DDS texture, its red mips cut at the wanted size its last two bytes give (the
// rest is the texture). A cut that succeeds keeps the magic and the header size and no more levels
// than the source had.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Jobs/RedMip.h"

namespace {

uint32_t Le32(const uint8_t* at) { return at[0] | at[1] << 8 | at[2] << 16 | uint32_t(at[3]) << 24; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const size_t textureSize = size - 2;
    const size_t wanted = 129 + (data[textureSize] | size_t(data[textureSize + 1]) << 8);
    // Exact sizes: a read past the texture or a write past the output trips the sanitizer.
    std::vector<uint8_t> texture(data, data + textureSize);
    std::vector<uint8_t> out(wanted);
    if (!ExtractRedMipData(texture.data(), texture.size(), out.data(), out.size())) {
        return 0;
    }
    const uint32_t kept = Le32(out.data() + 28);
    if (std::memcmp(out.data(), "DDS ", 4) != 0 || Le32(out.data() + 4) != 124 || kept == 0 ||
        kept > Le32(texture.data() + 28) || wanted > textureSize) {
        std::abort();
    }
    return 0;
}

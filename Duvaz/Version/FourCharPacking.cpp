#include "Duvaz/Version/FourCharPacking.h"

namespace Version::Detail {

uint32_t PackSignedBytes(const char chars[4]) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        // Sign-extended to 32 bits before the shift: a byte above 127 sets every bit above its own.
        const auto extended = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(chars[i])));
        value |= extended << (8 * (3 - i));
    }
    return value;
}

}  // namespace Version::Detail

// The packing of a four-character code, in a file of its own: the build compiles its source with
// plain char unsigned, so the tests show that the packing takes each byte as signed by itself.
#pragma once

#include <cstdint>

namespace Version::Detail {

uint32_t PackSignedBytes(const char chars[4]);

}  // namespace Version::Detail

// Platform services: random. See Platform.h.
//
// Cryptographic random bytes from the kernel, for tokens and keys. Thread-safe, never raises.
#pragma once

#include <cstddef>

namespace Zentrova::Platform {

// Fills length bytes; blocks only until the kernel's pool is first seeded. False (errno set) when
// the kernel cannot give them; out is then not to be used.
bool RandomBytes(void* out, size_t length);

}  // namespace Zentrova::Platform

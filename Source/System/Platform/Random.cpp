// Platform services: random, over getrandom.
#include "System/Platform/Random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace Zentrova::Platform {

bool RandomBytes(void* out, size_t length) {
    if (!out && length) {
        errno = EINVAL;
        return false;
    }
    auto* p = static_cast<uint8_t*>(out);
    while (length > 0) {
        ssize_t got = getrandom(p, length, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += got;
        length -= size_t(got);
    }
    return true;
}

}  // namespace Zentrova::Platform

// Platform services: socket. See Platform.h.
#pragma once

namespace Zentrova::Platform {
}  // namespace Zentrova::Platform

// Platform services: random. See Platform.h.
#pragma once

namespace Zentrova::Platform {
}  // namespace Zentrova::Platform

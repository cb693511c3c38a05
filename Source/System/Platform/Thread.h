// Platform services: thread. See Platform.h.
#pragma once

namespace Zentrova::Platform {
}  // namespace Zentrova::Platform

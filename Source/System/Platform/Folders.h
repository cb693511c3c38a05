// Platform services: folders. See Platform.h.
#pragma once

namespace Zentrova::Platform {
}  // namespace Zentrova::Platform

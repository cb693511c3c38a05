// Platform services: file. See Platform.h.
#pragma once

namespace Zentrova::Platform {
}  // namespace Zentrova::Platform

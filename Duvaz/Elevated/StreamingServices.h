// What the permission repair walk needs of streaming storage, which lands with its own work: whether
// streaming storage is on in this process. Until then it never is. Replaced by the streaming
// layer's own flag (Zentrova::Streaming::IsStreamingEnabled) when that exists.
#pragma once

namespace Duvaz::Admin {

inline bool IsStreamingStorageOn() { return false; }

}  // namespace Duvaz::Admin

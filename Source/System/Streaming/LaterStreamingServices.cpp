/*
 * Gives fixed answers: a thread start is only noted, the rate is 0, streaming is off.
 */
#include "System/Streaming/LaterStreamingServices.h"

namespace Zentrova::Storage {

bool StorageTracker::StartThread() {
    started_ = true;
    return true;
}

}  // namespace Zentrova::Storage

namespace Zentrova::Streaming {

uint32_t GetTransferRate() { return 0; }

bool IsStreamingEnabled() { return false; }

}  // namespace Zentrova::Streaming

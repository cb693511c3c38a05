// Least stand-ins for three pieces of the streaming storage that come with the storage records and
// the fetch queue: the storage tracker that a manifest owns (its storage thread), the transfer
// rate of the streaming statistics and the process-wide streaming switch. The real ones replace this header and its .cpp; callers stay.
#pragma once

#include <cstdint>

namespace Zentrova::Storage {

// The records of the streamed files of one manifest and their storage thread.
class StorageTracker {
public:
    StorageTracker() = default;
    virtual ~StorageTracker() = default;
    StorageTracker(const StorageTracker&) = delete;
    StorageTracker& operator=(const StorageTracker&) = delete;

    // Starts the "Streaming Storage Thread" when none runs; false when it cannot be started. The
    // stand-in has no work for a thread and only notes the start.
    bool StartThread();
    bool HasThread() const { return started_; }

private:
    bool started_ = false;
};

}  // namespace Zentrova::Storage

namespace Zentrova::Streaming {

// The current streaming transfer rate in bytes per second (the stand-in answers 0).
uint32_t GetTransferRate();

// Whether streaming storage was started in this process (the stand-in: never).
bool IsStreamingEnabled();

}  // namespace Zentrova::Streaming

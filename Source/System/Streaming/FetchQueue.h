// Fetch requests and the streaming queue: a request names a byte range of one storage record and is
// served, run of missing chunks by run, by the worker of a queue ("StreamingProcessThread"). Callers
// fire a request with a completion callback, or wait for it.
//
// A request whose attempt fails goes to the back of the queue and is not tried again before a delay
// that doubles with each failure, so other requests go first and a dead server is not hammered.
//
// Threads: any thread pushes; one worker serves in FIFO order, one request at a time. Request and
// callback counts, the pending count and the queue's flags are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "System/Lock/Lock.h"
#include "System/Streaming/StorageRecord.h"
#include "System/Thread/Event.h"
#include "System/Thread/Thread.h"

namespace Zentrova::File {
struct FileHandle;
}

namespace Zentrova::Streaming {

// Runs OnComplete when its last reference goes; every implementation ends OnComplete by deleting
// itself. The success flag starts set.
class CompletionCallback {
public:
    CompletionCallback() = default;
    virtual ~CompletionCallback() = default;
    CompletionCallback(const CompletionCallback&) = delete;
    CompletionCallback& operator=(const CompletionCallback&) = delete;

    virtual void OnComplete() = 0;

    void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            OnComplete();
        }
    }
    void SetSuccess(bool value) { success_.store(value ? 1 : 0); }
    bool Succeeded() const { return success_.load() != 0; }

private:
    std::atomic<uint8_t> success_{1};
    std::atomic<uint32_t> refs_{0};
};

// The result of a waiting fetch: 0 satisfied (or nothing to fetch), 1 still pending or cancelled,
// 2 failed.
struct FetchStatus {
    uint32_t result = 0;
};
enum : uint32_t { kFetchSatisfied = 0, kFetchPending = 1, kFetchFailed = 2 };

}  // namespace Zentrova::Streaming

namespace Zentrova::Storage {

// Something a caller hangs on a request; deleted with it.
class RequestAttachment {
public:
    virtual ~RequestAttachment() = default;
};

enum RequestState : uint32_t {
    kRequestNew = 0,
    kRequestSatisfied = 1,
    kRequestPending = 2,
    kRequestCancelled = 3,
    kRequestAttemptFailed = 4,  // also: no storage
    kRequestFailed = 5
};

struct FetchRequest {
    // State 4 without storage, 2 for storage without a store, 1 when the range is local, else 2 (with
    // one pending count). One reference for the caller.
    static FetchRequest* Create(const StorageRef& storage, uint64_t offset, uint64_t length);
    // At zero: the callback's success is cleared unless the state is 1, the callback released and the
    // attachment deleted.
    static void Release(FetchRequest* request);
    static void AddRef(FetchRequest* request);
    // Failed: state 5. The last pending count sets state 1 when the range is local, then wakes the
    // waiter. Drops one reference.
    static void Complete(FetchRequest* request, bool failed);
    static void Cancel(FetchRequest* request);
    // The state when the event fired within timeoutMs, else 0.
    static uint32_t WaitFor(FetchRequest* request, uint32_t timeoutMs);
    static void SetCallback(FetchRequest* request, Streaming::CompletionCallback* callback);
    static void AddPendingReference(FetchRequest* request);
    void SetAttachment(RequestAttachment* value);

    StorageRef storage;
    uint64_t offset = 0;
    uint64_t length = 0;
    Thread::Event event;
    std::atomic<uint32_t> state{kRequestNew};
    std::atomic<bool> cancelled{false};
    Streaming::CompletionCallback* callback = nullptr;
    uint32_t tag = 0;
    std::unique_ptr<RequestAttachment> attachment;
    std::atomic<uint32_t> refs{1};
    std::atomic<uint32_t> pending{0};
    // The queue's retry bookkeeping: failed attempts, and the earliest time of the next one.
    uint32_t failures = 0;
    uint64_t notBeforeMs = 0;

private:
    FetchRequest() = default;
    ~FetchRequest();
};

}  // namespace Zentrova::Storage

namespace Zentrova::Streaming {

class IQueue {
public:
    virtual ~IQueue() = default;
    virtual void Push(Storage::FetchRequest* request) = 0;
    virtual void PushLocal(Storage::FetchRequest* request) = 0;
    virtual void PushUnsourced(Storage::FetchRequest* request) = 0;
    virtual bool Start(bool paused) = 0;
    virtual void Stop() = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
    virtual void Drain() = 0;
};

class BasicQueue : public IQueue {
public:
    BasicQueue();
    ~BasicQueue() override;

    void Push(Storage::FetchRequest* request) override;
    void PushLocal(Storage::FetchRequest* request) override;
    void PushUnsourced(Storage::FetchRequest* request) override;
    // Starts the worker unless it runs; true when it runs.
    bool Start(bool paused) override;
    // Ends the worker and releases every queued request.
    void Stop() override;
    void Pause() override;
    void Resume() override;
    // Serves ready requests on the calling thread until none is left (the worker is kept out meanwhile).
    void Drain() override;

    size_t QueuedCount();
    bool IsRunning();

private:
    struct Worker;
    static int32_t ThreadMain(void* argument);
    // Serves the first ready request once; false when none was ready.
    static bool ServeOne(Worker* worker);

    Worker* worker_ = nullptr;
    Lock::Mutex mutex_;
};

// The queue that fetches are pushed to (none until start-up).
IQueue* GetCurrentQueue();
// Answers the previous one; the caller keeps ownership of both.
IQueue* SetCurrentQueue(IQueue* queue);
// The process's default queue started unpaused and made current.
bool StartDefaultQueue();
void PauseQueue();
void ResumeQueue();
void DrainQueue();

// Fires a fetch of [offset, offset + length) of the file behind context (a streaming handle). The
// callback runs when the request ends: at once when the range is local or the file has no storage
// (success cleared then), else when the worker has fetched it. False, with the callback's success
// cleared, when no queue runs.
bool FetchRangeAsync(File::FileHandle* context, uint64_t offset, uint64_t length, CompletionCallback* callback,
                     uint32_t tag);
// Fetches and waits (four waits at most, then the request is cancelled). True when the range is
// local; status (when given) gets 0 satisfied, 1 pending or cancelled, 2 failed. A file without
// storage answers true with status 0.
bool FetchRangeSync(File::FileHandle* context, uint64_t offset, uint64_t length, FetchStatus* status, uint32_t tag);

// ---- Seams (tests shorten the long waits) -----------------------------------------------------------
// The longest of the four waits of a synchronous fetch (3,600,000 ms at start).
void SetSyncWaitLimit(uint32_t milliseconds);
// The worker's wait step (100 ms at start).
void SetWorkerStep(uint32_t milliseconds);
// The delay before a failed request is tried again: first, doubled per failure up to longest
// (250 and 30000 ms at start).
void SetRetryDelays(uint32_t firstMs, uint32_t longestMs);

}  // namespace Zentrova::Streaming

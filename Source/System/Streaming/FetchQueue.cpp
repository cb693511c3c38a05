/*
 * Carries requests for byte ranges of storage from callers to one worker thread, which has the
 * storage serve them and retries failed attempts after a growing delay. A request is reference
 * counted: the creator and the queue each hold a reference, and the last release reports to the
 * callback. Its state and event tell a waiting thread how it stands. The fetch functions at the
 * end create a request, give it to the current queue by its initial state and, in the synchronous
 * form, wait for the outcome. Locks are taken from the outside in: the queue's mutex or the
 * worker's serve mutex first, the fifo mutex last.
 */
#include "System/Streaming/FetchQueue.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "System/Streaming/FileLayer.h"
#include "System/Time/Time.h"

namespace Zentrova::Storage {

FetchRequest::~FetchRequest() = default;

// Settles the starting state, which later decides how the request is pushed: no storage means a
// failed attempt, a range already local means satisfied, anything else is pending. The creator
// must release the result.
FetchRequest* FetchRequest::Create(const StorageRef& storage, uint64_t offset, uint64_t length) {
    auto* request = new FetchRequest();
    request->storage = storage;
    request->offset = offset;
    request->length = length;
    Thread::CreateEvent(&request->event);
    uint32_t state = kRequestPending;
    if (!storage) {
        state = kRequestAttemptFailed;
    } else if (storage->HasStore() && storage->IsLocal(offset, length)) {
        state = kRequestSatisfied;
    }
    request->state = state;
    // Only pending work has a part to finish; this 1 is matched by the Complete call after
    // serving.
    if (state == kRequestPending) {
        request->pending = 1;
    }
    return request;
}

void FetchRequest::AddRef(FetchRequest* request) { request->refs.fetch_add(1, std::memory_order_relaxed); }

// The acquire-release decrement lets the last holder see what other threads wrote before they let
// go. Null is ignored.
void FetchRequest::Release(FetchRequest* request) {
    if (request == nullptr || request->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    if (Streaming::CompletionCallback* callback = request->callback) {
        // The callback is reported to while storage and attachment still exist. A request dropped
        // in any state other than satisfied, such as one left over at Stop, counts as no success.
        request->callback = nullptr;
        // A callback shared by several requests succeeds only when all of them did.
        if (request->state.load() != kRequestSatisfied) {
            callback->SetSuccess(false);
        }
        callback->Release();
    }
    request->attachment.reset();
    Thread::DestroyEvent(&request->event);
    request->storage.Reset();
    delete request;
}

// Finishes one part and gives back one reference, so each call must match one pending count and
// one reference. The last part wakes the waiters.
void FetchRequest::Complete(FetchRequest* request, bool failed) {
    if (failed) {
        request->state = kRequestFailed;
    }
    uint32_t pending = request->pending.load();
    // Decrements without going below zero; a failed exchange reloads pending. With two parts, the
    // first call leaves the loop with 2 and signals nothing, the second leaves it with 1 and
    // signals.
    while (pending > 0 && !request->pending.compare_exchange_weak(pending, pending - 1)) {
    }
    if (pending <= 1) {
        // The storage has the last word: if the whole range is local now, the request is satisfied
        // even when a part reported failure.
        if (request->storage && request->storage->IsLocal(request->offset, request->length)) {
            request->state = kRequestSatisfied;
        }
        Thread::SignalEvent(&request->event);
    }
    // Must come last, since it may delete the request and its event.
    Release(request);
}

void FetchRequest::Cancel(FetchRequest* request) {
    request->cancelled = true;
    // The state is set before the signal, so a woken waiter reads the cancellation. The queue's
    // reference stays until the worker meets the request and removes it.
    request->state = kRequestCancelled;
    Thread::SignalEvent(&request->event);
}

// Answers 0 on a timeout, otherwise the state at the time of waking, which may also be a failed
// attempt that will be retried.
uint32_t FetchRequest::WaitFor(FetchRequest* request, uint32_t timeoutMs) {
    if (Thread::WaitEventTimeout(timeoutMs, &request->event) == nullptr) {
        return 0;
    }
    return request->state.load();
}

void FetchRequest::SetCallback(FetchRequest* request, Streaming::CompletionCallback* callback) {
    // A replaced callback is told of no success and released, so its owner is not left waiting.
    // The request takes its own reference to the new one.
    if (request->callback != nullptr) {
        request->callback->SetSuccess(false);
        request->callback->Release();
    }
    request->callback = callback;
    if (callback != nullptr) {
        callback->AddRef();
    }
}

void FetchRequest::AddPendingReference(FetchRequest* request) {
    // Adds a reference and a pending part as a pair, because Complete takes away both.
    AddRef(request);
    request->pending.fetch_add(1);
}

void FetchRequest::SetAttachment(RequestAttachment* value) { attachment.reset(value); }

}  // namespace Zentrova::Storage

namespace Zentrova::Streaming {

using Storage::FetchRequest;

namespace {

// How many times a synchronous fetch waits before it cancels. At the starting limit of one hour
// per wait that is four hours at most.
constexpr uint32_t kSyncWaits = 4;

std::atomic<uint32_t> g_syncWaitLimitMs{3600000};
std::atomic<uint32_t> g_workerStepMs{100};
std::atomic<uint32_t> g_firstRetryMs{250};
std::atomic<uint32_t> g_longestRetryMs{30000};
std::atomic<IQueue*> g_currentQueue{nullptr};

uint64_t NowMs() { return Time::MonotonicMs(); }

// Doubles the first delay for each further failure, up to the longest: 250 ms, 500 ms, 1000 ms and
// so on; the eighth failure would give 32000 and is held at 30000. The 64-bit value cannot
// overflow, as doubling stops at a 32-bit limit.
uint64_t RetryDelay(uint32_t failures) {
    uint64_t delay = g_firstRetryMs.load();
    const uint64_t longest = g_longestRetryMs.load();
    for (uint32_t i = 1; i < failures && delay < longest; ++i) {
        delay *= 2;
    }
    return std::min(delay, longest);
}

}  // namespace

// The state shared by the thread, the pushers and a drain. It outlives its thread: Stop ends the
// thread but keeps this object, so that a later Start can use it again.
struct BasicQueue::Worker {
    Worker() {
        Lock::InitMutex(&fifoMutex);
        Lock::InitMutex(&serveMutex);
        Thread::CreateEvent(&wake);
    }
    ~Worker() {
        Thread::DestroyEvent(&wake);
        Lock::DestroyMutex(&serveMutex);
        Lock::DestroyMutex(&fifoMutex);
    }

    std::deque<FetchRequest*> fifo;  // each holds a reference
    std::atomic<bool> paused{false};
    std::atomic<bool> stop{false};
    Thread::Event wake;
    Thread::ThreadHandle* thread = nullptr;
    // Guards the fifo only and is not held while a request is being served, so pushes need not
    // wait for storage.
    Lock::Mutex fifoMutex;
    Lock::Mutex serveMutex;  // one server at a time: the worker or a drain
};

BasicQueue::BasicQueue() { Lock::InitMutex(&mutex_); }

BasicQueue::~BasicQueue() {
    // A queue that goes (the default one at exit, before the file stack's teardown) leaves the slot.
    IQueue* self = this;
    // Clears the slot only if it still names this queue; another queue installed since then stays.
    g_currentQueue.compare_exchange_strong(self, nullptr);
    // The thread must be joined before its worker is deleted.
    Stop();
    delete worker_;
    Lock::DestroyMutex(&mutex_);
}

void BasicQueue::Push(FetchRequest* request) {
    // This reference belongs to the fifo entry. It is taken before the request becomes visible to
    // the worker, which may finish and release it at once.
    FetchRequest::AddRef(request);
    Worker* worker = nullptr;
    {
        Lock::ScopedLock guard(&mutex_);
        worker = worker_;
    }
    // Before the first Start there is nowhere to queue, so the reference is given back.
    if (worker == nullptr) {
        FetchRequest::Release(request);
        return;
    }
    {
        Lock::ScopedLock guard(&worker->fifoMutex);
        worker->fifo.push_back(request);
    }
    // While paused the request just waits in the fifo; Resume sends the signal.
    if (!worker->paused) {
        Thread::SignalEvent(&worker->wake);
    }
}

// Nothing is queued, as there is nothing to fetch. The callback gets its report when the caller
// drops its own reference.
void BasicQueue::PushLocal(FetchRequest* request) {
    FetchRequest::AddRef(request);
    FetchRequest::Release(request);
}

void BasicQueue::PushUnsourced(FetchRequest* request) { PushLocal(request); }

bool BasicQueue::Start(bool paused) {
    Lock::ScopedLock guard(&mutex_);
    if (worker_ == nullptr) {
        worker_ = new Worker();
    }
    if (worker_->thread == nullptr) {
        // After a Stop the flag is still set, and a new thread would leave its loop at once.
        worker_->stop = false;
        if (!Thread::Create(&ThreadMain, worker_, &worker_->thread, "StreamingProcessThread")) {
            delete worker_;
            worker_ = nullptr;
            return false;
        }
    }
    worker_->paused = paused;
    // Wakes a thread that was already running but paused.
    if (!paused) {
        Thread::SignalEvent(&worker_->wake);
    }
    return true;
}

void BasicQueue::Stop() {
    Lock::ScopedLock guard(&mutex_);
    if (worker_ == nullptr) {
        return;
    }
    // The flag goes first, so the thread finds it set when the signal wakes it. A request being
    // served is finished before the join returns.
    worker_->stop = true;
    Thread::SignalEvent(&worker_->wake);
    if (worker_->thread != nullptr) {
        // The join happens under mutex_. ThreadMain and ServeOne themselves lock only the worker's
        // mutexes, so they do not wait for this one.
        Thread::Join(worker_->thread);
        Thread::Release(worker_->thread);
        worker_->thread = nullptr;
    }
    std::deque<FetchRequest*> left;
    {
        Lock::ScopedLock fifoGuard(&worker_->fifoMutex);
        // The entries are moved out under the lock and released outside it, because a release may
        // run a callback.
        left.swap(worker_->fifo);
    }
    for (FetchRequest* request : left) {
        FetchRequest::Release(request);
    }
}

void BasicQueue::Pause() {
    Lock::ScopedLock guard(&mutex_);
    if (worker_ != nullptr) {
        worker_->paused = true;
    }
}

void BasicQueue::Resume() {
    Lock::ScopedLock guard(&mutex_);
    if (worker_ != nullptr) {
        worker_->paused = false;
        Thread::SignalEvent(&worker_->wake);
    }
}

// Serves on the calling thread, even while the worker is paused, until no request is due. Requests
// waiting for their retry time stay queued.
void BasicQueue::Drain() {
    Worker* worker = nullptr;
    {
        Lock::ScopedLock guard(&mutex_);
        worker = worker_;
    }
    if (worker == nullptr) {
        return;
    }
    while (ServeOne(worker)) {
    }
}

size_t BasicQueue::QueuedCount() {
    Lock::ScopedLock guard(&mutex_);
    if (worker_ == nullptr) {
        return 0;
    }
    Lock::ScopedLock fifoGuard(&worker_->fifoMutex);
    return worker_->fifo.size();
}

bool BasicQueue::IsRunning() {
    Lock::ScopedLock guard(&mutex_);
    return worker_ != nullptr && worker_->thread != nullptr;
}

// Serves the first request that is due and answers whether there was one. A request in its retry
// delay is passed over, so it does not hold up those behind it.
bool BasicQueue::ServeOne(Worker* worker) {
    Lock::ScopedLock serving(&worker->serveMutex);
    FetchRequest* request = nullptr;
    const uint64_t now = NowMs();
    {
        Lock::ScopedLock guard(&worker->fifoMutex);
        for (FetchRequest* candidate : worker->fifo) {
            // A cancelled request is taken without regard to its retry time, so it leaves the
            // queue soon.
            if (candidate->cancelled || candidate->notBeforeMs <= now) {
                request = candidate;
                break;
            }
        }
    }
    if (request == nullptr) {
        return false;
    }
    // The request stays queued while it is served; only this thread takes it out.
    auto remove = [worker, request] {
        Lock::ScopedLock guard(&worker->fifoMutex);
        auto at = std::find(worker->fifo.begin(), worker->fifo.end(), request);
        if (at != worker->fifo.end()) {
            worker->fifo.erase(at);
        }
    };
    // Cancel has already set the state and woken the waiters; what remains is to give up the
    // queue's reference.
    if (request->cancelled) {
        remove();
        FetchRequest::Release(request);
        return true;
    }
    const int result =
        request->storage ? request->storage->ServeRequest(request) : static_cast<int>(Storage::kServeFailed);
    if (result == Storage::kServeDone) {
        // Removal precedes Complete, which may delete the request; otherwise the fifo would
        // briefly hold a pointer to freed memory. Results other than done and failed leave the
        // request in its place, to be served again on the next pass.
        remove();
        FetchRequest::Complete(request, false);
    } else if (result == Storage::kServeFailed) {
        request->state = Storage::kRequestAttemptFailed;
        // Wakes a synchronous waiter after each failed attempt, although the request stays queued
        // with its reference.
        Thread::SignalEvent(&request->event);
        // Tried again after a growing delay, behind the requests that came after it.
        Lock::ScopedLock guard(&worker->fifoMutex);
        request->failures += 1;
        // The clock is read again because serving may have taken long; the delay runs from the end
        // of the attempt.
        request->notBeforeMs = NowMs() + RetryDelay(request->failures);
        auto at = std::find(worker->fifo.begin(), worker->fifo.end(), request);
        if (at != worker->fifo.end()) {
            worker->fifo.erase(at);
            worker->fifo.push_back(request);
        }
    }
    return true;
}

int32_t BasicQueue::ThreadMain(void* argument) {
    auto* worker = static_cast<Worker*>(argument);
    while (!worker->stop) {
        if (!worker->paused && ServeOne(worker)) {
            continue;
        }
        // No work that is due: wait a step, or until the earliest retry is due.
        uint64_t wait = g_workerStepMs.load();
        if (!worker->paused) {
            const uint64_t now = NowMs();
            Lock::ScopedLock guard(&worker->fifoMutex);
            for (const FetchRequest* request : worker->fifo) {
                // With a step of 100 ms and a retry due in 40 ms the wait is 40. A request that
                // arrived after ServeOne looked gives 0, which is raised to 1 below.
                wait = std::min(wait, request->notBeforeMs > now ? request->notBeforeMs - now : 0);
            }
        }
        Thread::WaitEventTimeout(static_cast<uint32_t>(std::max<uint64_t>(wait, 1)), &worker->wake);
    }
    return 0;
}

// ---- The current queue -----------------------------------------------------------------------------

IQueue* GetCurrentQueue() { return g_currentQueue.load(); }

// Answers the queue that was installed before; it is neither stopped nor deleted here.
IQueue* SetCurrentQueue(IQueue* queue) { return g_currentQueue.exchange(queue); }

bool StartDefaultQueue() {
    static BasicQueue queue;  // stopped by its destructor at exit
    // A second call finds the same object, and Start then makes no second thread but ends a pause.
    const bool started = queue.Start(false);
    SetCurrentQueue(&queue);
    return started;
}

void PauseQueue() {
    if (IQueue* queue = GetCurrentQueue()) {
        queue->Pause();
    }
}

void ResumeQueue() {
    if (IQueue* queue = GetCurrentQueue()) {
        queue->Resume();
    }
}

void DrainQueue() {
    if (IQueue* queue = GetCurrentQueue()) {
        queue->Drain();
    }
}

// ---- Fetches -----------------------------------------------------------------------------------------

namespace {

// Hands a new request to the queue by its state; false for a state no push takes.
bool PushByState(IQueue* queue, FetchRequest* request) {
    switch (request->state.load()) {
        case Storage::kRequestSatisfied:
            queue->PushLocal(request);
            return true;
        case Storage::kRequestPending:
            queue->Push(request);
            return true;
        case Storage::kRequestAttemptFailed:
            queue->PushUnsourced(request);
            return true;
        default:
            return false;
    }
}

}  // namespace

bool FetchRangeAsync(File::FileHandle* context, uint64_t offset, uint64_t length, CompletionCallback* callback,
                     uint32_t tag) {
    if (callback != nullptr) {
        // Keeps the callback alive to the end of this function, where it may still have to be told
        // of a failure after the request has let go of it.
        callback->AddRef();
    }
    IQueue* queue = GetCurrentQueue();
    bool result = false;
    if (queue != nullptr) {
        Storage::StorageRef storage = GetHandleStorageRecord(context);
        FetchRequest* request = FetchRequest::Create(storage, offset, length);
        // Callback and tag are set before the push, since the worker may serve the request as soon
        // as it is queued.
        FetchRequest::SetCallback(request, callback);
        request->tag = tag;
        result = PushByState(queue, request);
        // Drops the creator's reference. For a request that was not queued this is the last one,
        // so the callback reports from here, on the caller's thread.
        FetchRequest::Release(request);
    }
    if (callback != nullptr) {
        if (!result) {
            callback->SetSuccess(false);
        }
        callback->Release();
    }
    return result;
}

bool FetchRangeSync(File::FileHandle* context, uint64_t offset, uint64_t length, FetchStatus* status, uint32_t tag) {
    IQueue* queue = GetCurrentQueue();
    if (queue == nullptr) {
        return false;
    }
    Storage::StorageRef storage = GetHandleStorageRecord(context);
    FetchRequest* request = FetchRequest::Create(storage, offset, length);
    request->tag = tag;
    // Read before any push, so the choice below rests on the state at creation and not on what the
    // worker has done since.
    const uint32_t initial = request->state.load();
    bool result = false;
    if (initial == Storage::kRequestSatisfied) {
        queue->PushLocal(request);
        result = true;
    } else if (initial == Storage::kRequestAttemptFailed) {
        queue->PushUnsourced(request);
        if (status != nullptr) {
            status->result = kFetchSatisfied;
        }
        result = true;
    } else {
        queue->Push(request);
        for (uint32_t wait = 0; wait < kSyncWaits; ++wait) {
            const uint32_t fired = FetchRequest::WaitFor(request, g_syncWaitLimitMs.load());
            // Each waking uses up one of the four waits, whether by timeout or by a failed
            // attempt. Satisfied, cancelled and failed end the loop; a failed attempt does not,
            // since the worker will retry it.
            const uint32_t state = request->state.load();
            if ((fired != 0 && state == Storage::kRequestSatisfied) || state == Storage::kRequestCancelled ||
                state == Storage::kRequestFailed) {
                break;
            }
            if (wait + 1 == kSyncWaits) {
                // After the last wait nobody will ask for the result, so the request is cancelled
                // and the worker drops it instead of retrying on.
                FetchRequest::Cancel(request);
            }
        }
        const uint32_t state = request->state.load();
        if (status != nullptr) {
            status->result = state == Storage::kRequestSatisfied ? kFetchSatisfied
                             : state == Storage::kRequestPending || state == Storage::kRequestCancelled
                                 ? kFetchPending
                                 : kFetchFailed;
        }
        // A cancelled fetch brought nothing: only a satisfied one answers true.
        result = state == Storage::kRequestSatisfied;
    }
    FetchRequest::Release(request);
    return result;
}

void SetSyncWaitLimit(uint32_t milliseconds) { g_syncWaitLimitMs = milliseconds; }
// A step of 0 becomes 1 ms, which keeps the idle worker from spinning.
void SetWorkerStep(uint32_t milliseconds) { g_workerStepMs = std::max<uint32_t>(milliseconds, 1); }
void SetRetryDelays(uint32_t firstMs, uint32_t longestMs) {
    g_firstRetryMs = firstMs;
    // The longest delay is never below the first: 500 and 100 are stored as 500 and 500.
    g_longestRetryMs = std::max(firstMs, longestMs);
}

}  // namespace Zentrova::Streaming

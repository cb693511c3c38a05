/*
 * Runs agent work on named threads, from the start checks through the begin hook, the body and the
 * end hook to the completed flag. ThreadMain is the common path; a direct Start reaches it through
 * OwnedThreadEntry, which drops the run's reference. Operations use the two hooks for the
 * concurrency guard, the queue removal and the admission record, and handlers log their outcome
 * from their own status JSON. Update components add a piece list under a mutex of its own. Cancel
 * and pause hooks and the wait in Join stay outside the task mutex, because ThreadMain needs it
 * before and after the body.
 */
#include "Duvaz/Async/AsyncTask.h"

#include "Duvaz/Async/AsyncOperationQueue.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Util/Util.h"

namespace Duvaz {

using Zentrova::Lock::ScopedLock;

// ---- IAsyncTask --------------------------------------------------------------------------------

IAsyncTask::IAsyncTask(const char* name) : name_(name != nullptr ? name : "") {
    Zentrova::Lock::InitMutex(&mutex_);
}

// Can run on the task's own thread, when OwnedThreadEntry drops the last reference. So the handle
// is only released here; a join would wait for itself.
IAsyncTask::~IAsyncTask() {
    Zentrova::Thread::Release(thread_);
    Zentrova::Lock::DestroyMutex(&mutex_);
}

void IAsyncTask::ResetForStart() {
    cancelled_ = false;
    paused_ = false;
    started_ = false;
    completed_ = false;
    Zentrova::Thread::Release(thread_);
    thread_ = nullptr;
}

void IAsyncTask::ReportStartError(int32_t code, const char* line) {
    Util::ReportAgentError(code, "async_task", name_.c_str());
    LogPrintf(kAgentErrorsLog, 0, "%s", line);
}

bool IAsyncTask::PrepareStart() {
    ScopedLock lock(&mutex_);
    if (Zentrova::Thread::IsRunning(thread_)) {
        ReportStartError(2150, "AsyncTaskResource - Thread already exists.\n");
        return false;
    }
    // Comes after the running check, since it gives up the handle that Join and IsRunning need for
    // a live run.
    ResetForStart();
    Prepare();
    return true;
}

bool IAsyncTask::Start() {
    {
        // PrepareStart locks the same mutex again, so it must be recursive. Holding it past Create
        // also makes the new thread wait in ThreadMain until thread_ is stored, so Run cannot
        // begin before that.
        ScopedLock lock(&mutex_);
        if (!PrepareStart()) {
            return false;
        }
        // The run's own reference; the body drops it when it returns.
        AddRef();
        Zentrova::Thread::ThreadHandle* handle = nullptr;
        if (Zentrova::Thread::Create(&IAsyncTask::OwnedThreadEntry, this, &handle, name_.c_str(), 0, 0)) {
            thread_ = handle;
            return true;
        }
        Util::ReportAgentError(2151, "async_task", name_.c_str());
        LogPrintf(kAgentErrorsLog, 0, "AsyncTask - Failed to Create Thread %s.\n", name_.c_str());
    }
    // Outside the mutex: the caller's reference keeps the task alive.
    Release();
    return false;
}

bool IAsyncTask::Join() {
    Zentrova::Thread::ThreadHandle* handle = nullptr;
    {
        ScopedLock lock(&mutex_);
        handle = thread_;
        if (handle == nullptr) {
            return true;
        }
        // Keep the handle while waiting without the mutex: a new start may replace it.
        handle->refs.fetch_add(1);
    }
    // Waiting with the mutex held would deadlock: ThreadMain needs it to set completed_ before the
    // thread can end.
    bool joined = Zentrova::Thread::Join(handle);
    Zentrova::Thread::Release(handle);
    return joined;
}

bool IAsyncTask::IsRunning() {
    ScopedLock lock(&mutex_);
    return Zentrova::Thread::IsRunning(thread_);
}

// The flag is set before the hook, so a body that OnCancel wakes already finds the stop request.
void IAsyncTask::Cancel() {
    {
        ScopedLock lock(&mutex_);
        cancelled_ = true;
    }
    OnCancel();
}

void IAsyncTask::Pause() {
    {
        ScopedLock lock(&mutex_);
        paused_ = true;
    }
    OnPause();
}

bool IAsyncTask::HasStarted() {
    ScopedLock lock(&mutex_);
    return started_;
}

bool IAsyncTask::HasCompleted() {
    ScopedLock lock(&mutex_);
    return completed_;
}

int32_t IAsyncTask::ThreadEntry(void* task) {
    return static_cast<IAsyncTask*>(task)->ThreadMain();
}

int32_t IAsyncTask::OwnedThreadEntry(void* task) {
    auto* self = static_cast<IAsyncTask*>(task);
    int32_t result = self->ThreadMain();
    // May destroy the task, so the result is saved first and self is not touched afterwards.
    self->Release();
    return result;
}

int32_t IAsyncTask::ThreadMain() {
    OnThreadBegin();
    bool run = false;
    {
        ScopedLock lock(&mutex_);
        // A stop that arrives before this check skips Run and leaves started_ false with exit code
        // 0, yet both hooks still run and must cope with a body that never ran.
        if (!cancelled_ && !paused_) {
            started_ = true;
            run = true;
        }
    }
    int32_t result = run ? Run() : 0;
    OnThreadEnd();
    {
        ScopedLock lock(&mutex_);
        completed_ = !cancelled_ && !paused_;
    }
    return result;
}

// ---- IAsyncOperation ---------------------------------------------------------------------------

IAsyncOperation::IAsyncOperation(const char* name, bool queued) : IAsyncTask(name), queued_(queued) {}

IAsyncOperation::~IAsyncOperation() {
    operation_.Reset();
    guard_.Reset();
}

// Runs before ThreadMain checks the flags, so a queued run that is already stopped takes the guard
// too; OnThreadEnd gives it back either way.
void IAsyncOperation::OnThreadBegin() {
    if (queued_) {
        Zentrova::Lock::RefPtr<ConcurrencyGuard> guard;
        ConcurrencyGuard::Acquire(guard);
        guard_ = guard;
    }
}

void IAsyncOperation::OnThreadEnd() {
    guard_.Reset();
    // Taken before the removal from the queue, which pauses what it removes.
    const bool pausedOnly = IsPausedOnly();
    if (!pausedOnly) {
        AsyncOperationQueue::Instance().Remove(this);
        DropOperation();
    }
    // A displaced operation stays queued with its admission record and runs again later.
    if (ResourceDatabase* database = ResourceDatabase::Instance()) {
        database->RequestFlush();
    }
    OnFinished();
    // Needs the value saved above: after a normal end Remove has set paused_, so asking
    // IsPausedOnly again would answer true and the outcome would go unreported.
    if (!pausedOnly) {
        OnRunEnded();
    }
}

bool IAsyncOperation::OperationUri(std::string* out) {
    OperationPtr operation = GetOperation();
    if (!operation) {
        return false;
    }
    *out = operation->GetUri();
    return true;
}

int IAsyncOperation::Enqueue() {
    if (!queued_) {
        return AsyncOperationQueue::Instance().StartUnqueued(this) ? 0 : -1;
    }
    {
        ScopedLock lock(TaskMutex());
        // Needed for a second run: a queued body that ended normally leaves paused_ set, and
        // ThreadMain would skip Run.
        ResetForStart();
    }
    // Called without the task mutex here but with it held in PrepareStart, so an override must
    // work both ways.
    Prepare();
    std::string uri;
    if (OperationUri(&uri)) {
        LogPrintf(kQueueLog, 0, "Queuing %s\n", uri.c_str());
    } else {
        LogPrintf(kQueueLog, 0, "Queuing - invalid operation\n");
    }
    // Comes last, because the operation may start as soon as the queue holds it.
    AsyncOperationQueue::Instance().Insert(this);
    return 0;
}

int IAsyncOperation::Dequeue() {
    if (queued_) {
        std::string uri;
        if (OperationUri(&uri)) {
            LogPrintf(kQueueLog, 0, "Remove %s from Queue\n", uri.c_str());
        } else {
            LogPrintf(kQueueLog, 0, "Remove - invalid operation - from Queue\n");
        }
        AsyncOperationQueue::Instance().Remove(this);
        return 0;
    }
    Cancel();
    // Cancel set its flag under the mutex, so a body not started by now never will; one already
    // started drops the record in OnThreadEnd.
    if (!HasStarted()) {
        DropOperation();
    }
    return 0;
}

bool IAsyncOperation::IsQueued() {
    if (!queued_) {
        return false;
    }
    Zentrova::Lock::RefPtr<IAsyncOperation> self(this);
    return AsyncOperationQueue::Instance().Contains(this);
}

void IAsyncOperation::SetOperation(const OperationPtr& operation) {
    ScopedLock lock(TaskMutex());
    operation_ = operation;
}

OperationPtr IAsyncOperation::GetOperation() {
    ScopedLock lock(TaskMutex());
    return operation_;
}

void IAsyncOperation::DropOperation() {
    OperationPtr dropped;
    {
        ScopedLock lock(TaskMutex());
        dropped = std::move(operation_);
    }
    // The admission ends here, outside the task mutex.
}

// ---- IAsyncHandler -----------------------------------------------------------------------------

int32_t IAsyncHandler::WriteStatus(json::Object&) {
    return 405;
}

int32_t IAsyncHandler::HandlePost(const json::Object&, json::Object&) {
    return 405;
}

bool IAsyncHandler::ShouldRequeue(json::Object&) {
    return true;
}

void IAsyncHandler::OnRunEnded() {
    json::Object status;
    // Handlers without a status, such as those keeping the default 405, log nothing.
    if (WriteStatus(status) != 200) {
        return;
    }
    int32_t state = 0;
    int32_t error = 0;
    bool playable = false;
    Json::GetNumberAsInt(status, "state", state);
    Json::GetNumberAsInt(status, "error", error);
    const bool hasPlayable = Json::GetBool(status, "playable", playable);
    const std::string name = GetName();
    const std::string type = GetTypeName();
    const char* cancelled = IsCancelled() ? ", cancelled" : "";
    // Three cases: a status without "playable" adds no text. For example, state 1200, error 2231
    // and playable false give "ended: state 1200, error 2231, not playable", written to both logs
    // because the error is not 0.
    const char* shown = hasPlayable ? (playable ? ", playable" : ", not playable") : "";
    LogPrintf(kDuvazLog, 0, "%s (%s) ended: state %d, error %d%s%s\n", name.c_str(), type.c_str(), state, error,
              shown, cancelled);
    if (error != 0) {
        LogPrintf(kAgentErrorsLog, 0, "%s (%s) ended: state %d, error %d%s%s\n", name.c_str(), type.c_str(), state,
                  error, shown, cancelled);
    }
}

}  // namespace Duvaz

namespace Duvaz {

IUpdateComponent::IUpdateComponent(const char* name) : IAsyncTask(name) { Zentrova::Lock::InitMutex(&piecesMutex_); }

IUpdateComponent::~IUpdateComponent() { Zentrova::Lock::DestroyMutex(&piecesMutex_); }

// Only the latest list is kept: after {1, 2} and then {3}, one TakeNewPieces gives {3} and the
// next returns false. An empty list counts as given too.
void IUpdateComponent::SetPieces(const std::vector<int32_t>& pieces) {
    Zentrova::Lock::ScopedLock guard(&piecesMutex_);
    pieces_ = pieces;
    piecesGiven_ = true;
}

void IUpdateComponent::SetInitialPieces(const std::vector<int32_t>& pieces) {
    Zentrova::Lock::ScopedLock guard(&piecesMutex_);
    pieces_ = pieces;
}

std::vector<int32_t> IUpdateComponent::GetPieces() {
    Zentrova::Lock::ScopedLock guard(&piecesMutex_);
    return pieces_;
}

// Copying the list and lowering the flag under one lock means a SetPieces from another thread
// lands wholly before or after, and is not lost. On false the caller's vector is untouched.
bool IUpdateComponent::TakeNewPieces(std::vector<int32_t>* pieces) {
    Zentrova::Lock::ScopedLock guard(&piecesMutex_);
    if (!piecesGiven_) {
        return false;
    }
    *pieces = pieces_;
    piecesGiven_ = false;
    return true;
}

}  // namespace Duvaz

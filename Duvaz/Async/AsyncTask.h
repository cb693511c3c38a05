// The interfaces every long piece of agent work shares.
//
// IAsync is the abstract task; IAsyncTask gives it a named thread of its own and the cancel, pause,
// started and completed flags; IAsyncOperation adds a priority and either runs through the
// process-wide AsyncOperationQueue (queued: one queued body at a time, by priority) or starts at
// once on a worker of the queue's pool; IAsyncHandler is an operation behind a task resource, which
// writes its status JSON, takes POST bodies and saves its configuration into "agent.db".
//
// Tasks are reference counted and held through Zentrova::Lock::RefPtr. Every start takes a
// reference of its own for the run, so a task lives until its body has returned even when its
// holders let go meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/Async/Services.h"
#include "Duvaz/Concurrency/ConcurrencyGuard.h"
#include "Duvaz/Concurrency/Priority.h"
#include "Duvaz/Json/Json.h"
#include "System/Lock/Lock.h"
#include "System/Thread/Thread.h"

namespace Duvaz {

class AsyncOperationQueue;

class IAsync : public virtual Zentrova::Lock::RefCounted {
public:
    ~IAsync() override = default;

    // The task body; its answer is the exit code of the task's thread handle.
    virtual int32_t Run() = 0;
    // Waits until the current run has ended; true at once when there is none.
    virtual bool Join() = 0;
    // Called after a cancel request (and, unless OnPause is replaced, after a pause request), outside
    // the task mutex; may block to stop the work.
    virtual void OnCancel() = 0;
    virtual void OnPause() { OnCancel(); }
    virtual bool Start() = 0;
    virtual bool IsRunning() = 0;
};

class IAsyncTask : public IAsync {
public:
    explicit IAsyncTask(const char* name);
    explicit IAsyncTask(const std::string& name) : IAsyncTask(name.c_str()) {}
    ~IAsyncTask() override;
    IAsyncTask(const IAsyncTask&) = delete;
    IAsyncTask& operator=(const IAsyncTask&) = delete;

    // Starts the body on a new thread named after the task. False, with the task unchanged, when the
    // previous run still goes (error 2150), or when no thread can be made (error 2151).
    bool Start() override;
    bool Join() override;
    bool IsRunning() override;

    // Hooks around the body, and one that every start calls before the thread exists.
    virtual void OnThreadBegin() {}
    virtual void OnThreadEnd() {}
    virtual void Prepare() {}
    // Sets the flag under the task mutex, then calls the hook outside it.
    virtual void Cancel();
    virtual void Pause();
    virtual std::string GetName() const { return name_; }

    // For bodies to poll; read without the mutex.
    bool IsStopRequested() const { return cancelled_ || paused_; }
    bool IsCancelled() const { return cancelled_; }
    bool IsPausedOnly() const { return paused_ && !cancelled_; }
    bool HasStarted();
    bool HasCompleted();

    // The entry handed to the thread module: the whole thread body on the calling thread.
    static int32_t ThreadEntry(void* task);

protected:
    // Clears the four flags and releases the handle of the finished run; the caller holds the mutex
    // (or, for Enqueue, knows no run is being started).
    void ResetForStart();
    Zentrova::Lock::Mutex* TaskMutex() { return &mutex_; }

private:
    friend class AsyncOperationQueue;

    // Every start, under the task mutex (taken here too): refuses with error 2150 while the previous
    // run still goes; otherwise clears the flags, releases the finished run's handle and calls Prepare.
    bool PrepareStart();
    int32_t ThreadMain();
    // ThreadEntry, then the run's own reference dropped.
    static int32_t OwnedThreadEntry(void* task);
    // Reports the error, logs the line to "Logs/AgentErrors.log" and standard output.
    void ReportStartError(int32_t code, const char* line);

    Zentrova::Thread::ThreadHandle* thread_ = nullptr;
    std::atomic<bool> started_{false};
    std::atomic<bool> completed_{false};
    Zentrova::Lock::Mutex mutex_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> paused_{false};
    std::string name_;
};

class IAsyncOperation : public IAsyncTask, public Concurrency::PriorityBase {
public:
    // queued true: runs through the queue by priority; false: starts at once on the queue's pool.
    // The priority starts at value 0; the creator sets the admission record and the priority
    // (SetPriority) before it calls Enqueue.
    IAsyncOperation(const char* name, bool queued);
    IAsyncOperation(const std::string& name, bool queued) : IAsyncOperation(name.c_str(), queued) {}
    ~IAsyncOperation() override;

    // A queued operation takes the concurrency guard for its body; the end hook releases it, takes
    // an operation that was not displaced out of the queue, drops its admission record and asks for
    // a database flush.
    void OnThreadBegin() override;
    void OnThreadEnd() override;
    // At the very end of OnThreadEnd.
    virtual void OnFinished() {}
    // After OnFinished, for a run that was not only paused (a displaced run goes on later).
    virtual void OnRunEnded() {}

    // The one way to run an operation: queued ones are logged ("Queuing %s") and inserted into the
    // queue, unqueued ones started on the pool. The answer is 0, or -1 when an unqueued start failed.
    int Enqueue();
    // A queued operation is paused and taken out of the queue; an unqueued one is cancelled (and
    // drops its admission record at once when its body never ran).
    int Dequeue();
    bool IsQueued();
    bool IsQueueable() const { return queued_; }

    void SetOperation(const OperationPtr& operation);
    OperationPtr GetOperation();
    void DropOperation();

private:
    // The URI of the admission record, or null text when there is none.
    bool OperationUri(std::string* out);

    const bool queued_;
    Zentrova::Lock::RefPtr<ConcurrencyGuard> guard_;
    OperationPtr operation_;
};

class IAsyncHandler : public IAsyncOperation {
public:
    using IAsyncOperation::IAsyncOperation;

    // The task status into object; the HTTP status of the answer (405: the handler has none).
    virtual int32_t WriteStatus(json::Object& object);
    // A POST on the task resource; default 405.
    virtual int32_t HandlePost(const json::Object& body, json::Object& reply);
    // Whether a stopped handler may be queued again; default true.
    virtual bool ShouldRequeue(json::Object& reply);
    // Whether POSTs no longer restart the handler; default false.
    virtual bool IsFinal() { return false; }
    // The handler's configuration into object under name; may write nothing.
    virtual void SaveConfig(const std::string& name, json::Object& object) = 0;
    // The type stored in "agent.db".
    virtual std::string GetTypeName() { return "unknown"; }
    // The outcome in the agent's log, "<name> (<type>) ended: state <n>, error <n>" with "playable"
    // when the status has it; a run that ended with an error also in "Logs/AgentErrors": the task
    // itself goes once its last client leaves, the log stays.
    void OnRunEnded() override;
};

// One step of an update, on a thread of its own, reporting under its progress source. Its piece
// list is the update's stage bounds (priority-class bounds of the download's pieces), which the
// owner may change while the step runs.
class UpdateListener;

class IUpdateComponent : public IAsyncTask {
public:
    explicit IUpdateComponent(const char* name);
    explicit IUpdateComponent(const std::string& name) : IUpdateComponent(name.c_str()) {}
    ~IUpdateComponent() override;

    virtual void AddUpdateListener(UpdateListener* listener) = 0;
    virtual void RemoveUpdateListener(UpdateListener* listener) = 0;
    // New bounds from any thread: copied under the component's lock, with piecesGiven raised.
    virtual void SetPieces(const std::vector<int32_t>& pieces);
    virtual void SetSource(int32_t source) { source_ = source; }

    int32_t GetSource() const { return source_; }
    // The first bounds, before the step starts: taken as they are, piecesGiven stays low.
    void SetInitialPieces(const std::vector<int32_t>& pieces);
    // The bounds in force.
    std::vector<int32_t> GetPieces();
    // The new bounds when SetPieces gave some since the last take (piecesGiven lowered); false
    // otherwise.
    bool TakeNewPieces(std::vector<int32_t>* pieces);

protected:
    std::atomic<int32_t> source_{0};

private:
    Zentrova::Lock::Mutex piecesMutex_;
    bool piecesGiven_ = false;
    std::vector<int32_t> pieces_;
};

}  // namespace Duvaz

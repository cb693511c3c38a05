/*
 * Runs queued operations one after another on a single executive thread, taking the entry at the
 * front of the list each time. Inserting or removing entries keeps the right operation at the
 * front, pauses one that is displaced, and wakes the executive through an event when the front
 * changes. The executive takes a reference to the head, starts it on the queue's own host and
 * looks at the head again after each run. Operations that should not wait in line go to a separate
 * thread pool instead. The list and the executive's handle are guarded by the queue mutex, the
 * pool by its own.
 */
#include "Duvaz/Async/AsyncOperationQueue.h"

#include "Duvaz/Async/AsyncTask.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Util/Util.h"

namespace Duvaz {

using Zentrova::Lock::ScopedLock;

namespace {

constexpr char kExecutiveName[] = "AsyncOperationQueue Thread";

// Null by constant initialisation, so a queue made early by another file's static initialiser is
// not overwritten when this file's turn comes.
AsyncOperationQueue* g_instance = nullptr;

// Built during static initialisation, so that the first caller finds the queue in place. Never
// destroyed: at exit an executive may still be inside a body, and nothing is left to save then.
struct InstanceMaker {
    InstanceMaker() {
        AsyncOperationQueue::Instance();
        // The database's shutdown stops the queue before it waits for guarded work.
        ResourceDatabase::SetQueueShutdownFunction(&AsyncOperationQueue::ShutdownInstance);
    }
} g_instanceMaker;

}  // namespace

AsyncOperationQueue& AsyncOperationQueue::Instance() {
    static Zentrova::Lock::OnceFlag once;
    // The flag covers just the first creation. Later calls read the pointer afresh, which is how
    // they find the queue that ResetInstanceForTesting puts in its place.
    Zentrova::Lock::CallOnce(&once, [](void*) { g_instance = new AsyncOperationQueue(); }, nullptr);
    return *g_instance;
}

void AsyncOperationQueue::ShutdownInstance() {
    Instance().Shutdown();
}

// The old queue is stopped first and deleted last, after the new one is in place, so Instance()
// does not hand out a deleted object. References obtained before the call are invalid afterwards.
void AsyncOperationQueue::ResetInstanceForTesting() {
    AsyncOperationQueue* old = &Instance();
    old->Shutdown();
    g_instance = new AsyncOperationQueue();
    delete old;
}

// The host's done event is signalled at the end of the set-up because ExecutiveLoop waits for it
// before every job; without that the first job would never start. The two callbacks capture this,
// so the queue must stay at its address.
AsyncOperationQueue::AsyncOperationQueue() {
    Zentrova::Thread::CreateEvent(&workEvent_);
    Zentrova::Thread::PoolThreadInit(&host_);
    host_.jobEntry = &IAsyncTask::ThreadEntry;
    // The host starts idle.
    Zentrova::Thread::SignalEvent(&host_.done);
    onDisplaced_ = [this](IAsyncOperation*& entry) { PauseDisplacedHead(entry); };
    onHeadChanged_ = [this](IAsyncOperation*&) { OnHeadChanged(); };
}

// The executive uses the events destroyed below, so it has to be joined first. If Shutdown has
// already run, it is not repeated.
AsyncOperationQueue::~AsyncOperationQueue() {
    if (!stopping_) {
        Shutdown();
    }
    Zentrova::Thread::DestroyEvent(&host_.wake);
    Zentrova::Thread::DestroyEvent(&host_.done);
    Zentrova::Thread::DestroyEvent(&workEvent_);
    onHeadChanged_ = nullptr;
}

void AsyncOperationQueue::Insert(IAsyncOperation* operation) {
    if (operation == nullptr) {
        return;
    }
    ScopedLock lock(&queueMutex_);
    if (std::find(entries_.begin(), entries_.end(), operation) != entries_.end()) {
        // A second entry of one operation would outlive its removal and dangle; keep one and let the
        // new priority take effect.
        LogPrintf(kQueueLog, 0, "Insert to Queue\n");
        Resort();
        return;
    }
    if (operation->IsHeadMarked()) {
        OnPriorityValueChanged(operation->GetValue());
    }
    // Numbers count down, so of two entries the later one has the smaller: n for the first, n - 1
    // for the next.
    operation->SetSequence(nextSequence_);
    --nextSequence_;
    entries_.push_back(operation);
    operation->AddListener(this);
    if (entries_.size() == 1) {
        LogPrintf(kQueueLog, 0, "Insert to Queue at HEAD\n");
        HeadChanged();
    } else if (Before(operation, entries_[0])) {
        LogPrintf(kQueueLog, 0, "Insert to Queue at HEAD resulted in reorder\n");
        // Must come before Sort: the new operation is still at the back, so index 0 is the head
        // being displaced.
        Displace(entries_[0]);
        Sort();
        HeadChanged();
    } else {
        // The entry stays at the back unsorted. The executive reads index 0 alone, and Remove
        // sorts before it lets another entry become the head.
        LogPrintf(kQueueLog, 0, "Insert to Queue\n");
    }
}

void AsyncOperationQueue::Remove(IAsyncOperation* operation) {
    ScopedLock lock(&queueMutex_);
    auto found = std::find(entries_.begin(), entries_.end(), operation);
    if (found == entries_.end()) {
        return;
    }
    Displace(*found);
    operation->RemoveListener(this);
    // Has to be worked out before the erase, which invalidates the iterator.
    const bool wasHead = found == entries_.begin();
    entries_.erase(found);
    LogPrintf(kQueueLog, 0, "Removed %sitem from Queue\n", wasHead ? "HEAD " : "");
    if (wasHead && !entries_.empty()) {
        Sort();
        HeadChanged();
    }
}

void AsyncOperationQueue::OnResortChangedHead() {
    LogPrintf(kQueueLog, 0, "Changing Priorities resulted in new HEAD of the Queue\n");
}

void AsyncOperationQueue::PauseDisplacedHead(IAsyncOperation* operation) {
    LogPrintf(kQueueLog, 0, "Pause Task %s\n", operation->GetName().c_str());
    operation->Pause();
}

void AsyncOperationQueue::OnHeadChanged() {
    EnsureExecutive();
    Zentrova::Thread::SignalEvent(&workEvent_);
}

// The pointer carries no reference and the lock is gone on return, so it is usable just while
// something else keeps the operation alive. HoldHead is the variant that takes a reference.
IAsyncOperation* AsyncOperationQueue::GetHead() {
    ScopedLock lock(&queueMutex_);
    return entries_.empty() ? nullptr : entries_[0];
}

Zentrova::Lock::RefPtr<IAsyncOperation> AsyncOperationQueue::HoldHead() {
    ScopedLock lock(&queueMutex_);
    return Zentrova::Lock::RefPtr<IAsyncOperation>(entries_.empty() ? nullptr : entries_[0]);
}

void AsyncOperationQueue::EnsureExecutive() {
    ScopedLock lock(&queueMutex_);
    // A non-null handle means the thread exists, so repeated calls create one executive at most.
    // During shutdown none is created, since nobody would join it.
    if (executive_ != nullptr || stopping_) {
        return;
    }
    // Tries until the thread exists, with the queue mutex held; each failure is logged.
    while (!Zentrova::Thread::Create(&AsyncOperationQueue::ExecutiveEntry, this, &executive_, kExecutiveName, 0,
                                     0)) {
        LogPrintf(kAgentErrorsLog, 0, "AsyncOperationQueue - Failed to Create Executive Thread.\n");
    }
}

int32_t AsyncOperationQueue::ExecutiveEntry(void* queue) {
    static_cast<AsyncOperationQueue*>(queue)->ExecutiveLoop();
    return 0;
}

void AsyncOperationQueue::ExecutiveLoop() {
    // Inside a running operation the current-thread lookup answers the operation's own handle.
    Zentrova::Thread::ThreadHandle* own = Zentrova::Thread::GetCurrent();
    host_.own = own;
    if (own != nullptr) {
        own->poolThread = &host_;
    }
    while (!stopping_) {
        Zentrova::Thread::WaitEvent(&workEvent_);
        // The reference is taken under the queue mutex: an entry keeps its references while queued.
        Zentrova::Lock::RefPtr<IAsyncOperation> hold = HoldHead();
        IAsyncOperation* head = hold.Get();
        // A wake with an empty list is normal, for instance the one from Shutdown. Going round
        // again tests the stop flag before the next wait.
        if (head == nullptr) {
            continue;
        }
        LogPrintf(kQueueLog, 0, "Start Queued Task '%s'\n", head->GetName().c_str());
        Zentrova::Thread::WaitEvent(&host_.done);
        const bool ran = RunHead(head);
        Zentrova::Thread::SignalEvent(&host_.done);
        // Look at the head again at once; a head that could not start waits for the next wake
        // instead of spinning.
        if (ran) {
            Zentrova::Thread::SignalEvent(&workEvent_);
        }
    }
    if (own != nullptr) {
        own->poolThread = nullptr;
    }
    host_.own = nullptr;
}

// Returns false when the operation refused to start; nothing has run then, and the loop does not
// wake itself again.
bool AsyncOperationQueue::RunHead(IAsyncOperation* operation) {
    if (!StartHead(operation)) {
        return false;
    }
    Zentrova::Thread::PoolThread::RunJob(&host_);
    host_.jobArgument = nullptr;
    return true;
}

bool AsyncOperationQueue::StartHead(IAsyncOperation* operation) {
    // Preparing the start and setting the operation's thread happen under one hold of its mutex,
    // so others who take that mutex do not see the one without the other.
    ScopedLock lock(operation->TaskMutex());
    if (!operation->PrepareStart()) {
        return false;
    }
    Zentrova::Thread::ThreadHandle* handle =
        Zentrova::Thread::CreateHandle(&IAsyncTask::ThreadEntry, operation, operation->GetName().c_str());
    handle->poolThread = &host_;
    host_.jobArgument = operation;
    host_.job = handle;
    operation->thread_ = handle;
    return true;
}

// The caller must hold the pool mutex, since both the creation here and the deletion in Shutdown
// rely on it.
void AsyncOperationQueue::EnsurePool() {
    if (pool_ == nullptr) {
        pool_ = new Zentrova::Thread::ThreadPool(1, 0, 0, 0, 0);
    }
}

bool AsyncOperationQueue::StartUnqueued(IAsyncOperation* operation) {
    ScopedLock poolLock(&poolMutex_);
    EnsurePool();
    {
        // The pool mutex is taken before the task mutex. This inner scope ends before the failure
        // path's Release, so the operation's own mutex is unlocked by then.
        ScopedLock taskLock(operation->TaskMutex());
        if (!operation->PrepareStart()) {
            return false;
        }
        // The run's own reference keeps the operation alive until its body has returned, whoever
        // else lets go meanwhile.
        operation->AddRef();
        Zentrova::Thread::ThreadHandle* handle = nullptr;
        if (Zentrova::Thread::PoolStart(pool_, &IAsyncTask::OwnedThreadEntry, operation, &handle, 0, 0)) {
            operation->thread_ = handle;
            return true;
        }
        operation->ReportStartError(2151, "AsyncTask - Failed to Acquire Thread from the Pool.\n");
    }
    // The caller's reference keeps it alive past this release.
    operation->Release();
    return false;
}

// The stop flag is set before the wake, so the executive finds it when it looks and no new one is
// created. Joining waits for a body that is still running.
void AsyncOperationQueue::Shutdown() {
    stopping_ = true;
    Zentrova::Thread::SignalEvent(&workEvent_);
    Clear();
    Zentrova::Thread::ThreadHandle* executive = nullptr;
    {
        // Just the copy is made under the lock. Joining with it held would deadlock, because the
        // executive takes the same mutex to fetch the head.
        ScopedLock lock(&queueMutex_);
        executive = executive_;
    }
    if (executive != nullptr) {
        Zentrova::Thread::Join(executive);
        ScopedLock lock(&queueMutex_);
        Zentrova::Thread::Release(executive_);
        // Cleared so that a second Shutdown does not join or release the same handle again.
        executive_ = nullptr;
    }
    ScopedLock lock(&poolMutex_);
    delete pool_;
    pool_ = nullptr;
}

}  // namespace Duvaz

// The resource garbage collector: one "ResourceCleanup" thread per process that destroys released
// nodes in the order they were released, so the thread that drops the last reference (often one
// that is still answering a request) only queues the node. The thread wakes on every release and at
// least every 3000 ms. While no collector runs, released nodes are destroyed by the releasing thread.
#pragma once

#include <deque>

#include "System/Lock/Lock.h"
#include "System/Thread/Event.h"
#include "System/Thread/Thread.h"

namespace Duvaz {

class UriNode;

class ResourceGarbageCollector : public Zentrova::Lock::RefCounted {
public:
    using Ptr = Zentrova::Lock::RefPtr<ResourceGarbageCollector>;

    // The first call creates and starts the process's collector; later calls give the same one while
    // it lives (and a new one after it is gone). Null when the thread cannot be started.
    static void Initialize(Ptr& out);
    // Queues the node when a collector runs; false otherwise (the caller destroys it).
    static bool QueueDelete(UriNode* node);

    // Starts the thread when it does not exist; the running flag.
    bool Start();

    ~ResourceGarbageCollector() override;

private:
    ResourceGarbageCollector();
    static int32_t Run(void* argument);
    void Drain();
    // One queued node destroyed outside the queue mutex; false when the queue was empty.
    bool DeleteNext();

    Zentrova::Thread::ThreadHandle* thread_ = nullptr;
    std::deque<UriNode*> queue_;
    bool running_ = false;
    Zentrova::Thread::Event wake_;
    Zentrova::Lock::Mutex mutex_;
};

}  // namespace Duvaz

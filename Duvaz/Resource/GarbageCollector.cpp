#include "Duvaz/Resource/GarbageCollector.h"

#include <string>

#include "Duvaz/Log/Log.h"
#include "Duvaz/Resource/Resource.h"
#include "Duvaz/Util/ProcessMutex.h"

namespace Duvaz {

using Zentrova::Lock::ScopedLock;

namespace {

constexpr uint32_t kWakeIntervalMs = 3000;

// The process's collector (not counted) and the lock that keeps it from going away while a
// releasing thread is handing it a node.
ResourceGarbageCollector* g_collector = nullptr;

Zentrova::Lock::Mutex* CollectorLock() {
    static Util::ProcessMutex lock;
    return &lock.mutex;
}

}  // namespace

ResourceGarbageCollector::ResourceGarbageCollector() {
    Zentrova::Lock::InitMutex(&mutex_);
    Zentrova::Thread::CreateEvent(&wake_);
}

ResourceGarbageCollector::~ResourceGarbageCollector() {
    {
        ScopedLock lock(CollectorLock());
        if (g_collector == this) {
            g_collector = nullptr;
        }
    }
    if (thread_ != nullptr) {
        {
            ScopedLock lock(&mutex_);
            running_ = false;
        }
        Zentrova::Thread::SignalEvent(&wake_);
        LogPrintf(kDuvazLog, 0, "Deleting remaining resources\n");
        Zentrova::Thread::Join(thread_);
        Zentrova::Thread::Release(thread_);
        thread_ = nullptr;
    }
    Drain();  // nodes queued by a thread that was never started
    Zentrova::Lock::DestroyMutex(&mutex_);
    Zentrova::Thread::DestroyEvent(&wake_);
}

void ResourceGarbageCollector::Initialize(Ptr& out) {
    ScopedLock lock(CollectorLock());
    if (g_collector != nullptr && g_collector->RefCount() > 0) {
        out = g_collector;
        return;
    }
    Ptr collector(new ResourceGarbageCollector());
    if (!collector->Start()) {
        out.Reset();
        return;
    }
    g_collector = collector.Get();
    out = collector;
}

bool ResourceGarbageCollector::Start() {
    ScopedLock lock(&mutex_);
    if (thread_ == nullptr) {
        running_ = Zentrova::Thread::Create(&ResourceGarbageCollector::Run, this, &thread_, "ResourceCleanup");
        if (!running_) {
            thread_ = nullptr;
        }
    }
    return running_;
}

bool ResourceGarbageCollector::QueueDelete(UriNode* node) {
    ScopedLock lock(CollectorLock());
    ResourceGarbageCollector* collector = g_collector;
    if (collector == nullptr) {
        return false;
    }
    ScopedLock queueLock(&collector->mutex_);
    if (!collector->running_) {
        return false;
    }
    collector->queue_.push_back(node);
    Zentrova::Thread::SignalEvent(&collector->wake_);
    return true;
}

int32_t ResourceGarbageCollector::Run(void* argument) {
    auto* self = static_cast<ResourceGarbageCollector*>(argument);
    for (;;) {
        {
            ScopedLock lock(&self->mutex_);
            if (!self->running_) {
                break;
            }
        }
        Zentrova::Thread::WaitEventTimeout(kWakeIntervalMs, &self->wake_);
        self->Drain();
    }
    self->Drain();
    return 0;
}

void ResourceGarbageCollector::Drain() {
    while (DeleteNext()) {
    }
}

bool ResourceGarbageCollector::DeleteNext() {
    UriNode* node = nullptr;
    {
        ScopedLock lock(&mutex_);
        if (queue_.empty()) {
            return false;
        }
        node = queue_.front();
        queue_.pop_front();
    }
    if (node != nullptr) {
        std::string typeName = node->GetTypeName();
        LogPrintf(kDuvazLog, 0, "Deferred delete of '%s' Resource\n", typeName.c_str());
        delete node;
        LogPrintf(kDuvazLog, 0, "Deferred delete of '%s' Resource completed\n", typeName.c_str());
    }
    return true;
}

}  // namespace Duvaz

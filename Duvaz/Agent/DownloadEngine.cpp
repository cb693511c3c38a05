/*
 * Keeps one counted engine in a slot guarded by a process-wide mutex, while each engine guards its
 * session and start flag with a mutex of its own. Callers create or fetch a reference, and pause,
 * resume and the peer-to-peer switch are passed on to whichever session is attached at that
 * moment.
 */
#include "Duvaz/Agent/DownloadEngine.h"

#include <utility>

#include "Duvaz/Util/ProcessMutex.h"

namespace Duvaz {

namespace {

Zentrova::Lock::Mutex* InstanceMutex() {
    static Util::ProcessMutex lock;
    return &lock.mutex;
}

DownloadEngine::Ptr& InstanceSlot() {
    // The slot is allocated and never deleted, so no static destructor releases the engine at
    // exit; DestroyInstance does that.
    static DownloadEngine::Ptr* slot = new DownloadEngine::Ptr;
    return *slot;
}

}  // namespace

DownloadEngine::DownloadEngine() {
    Zentrova::Lock::InitMutex(&mutex_);
    Zentrova::Thread::CreateEvent(&startEvent_);
}

DownloadEngine::~DownloadEngine() {
    Zentrova::Thread::DestroyEvent(&startEvent_);
    Zentrova::Lock::DestroyMutex(&mutex_);
}

void DownloadEngine::CreateInstance(Ptr& out) {
    Zentrova::Lock::ScopedLock guard(InstanceMutex());
    if (!InstanceSlot()) {
        InstanceSlot() = new DownloadEngine;
    }
    out = InstanceSlot();
}

void DownloadEngine::GetInstance(Ptr& out) {
    Zentrova::Lock::ScopedLock guard(InstanceMutex());
    out = InstanceSlot();
}

void DownloadEngine::DestroyInstance() {
    // Declared outside the locked block so that the reference is released after the mutex is free.
    // If it is the last one, the engine's destructor does not run under the instance lock.
    Ptr dropped;
    {
        Zentrova::Lock::ScopedLock guard(InstanceMutex());
        dropped = std::move(InstanceSlot());
    }
}

void DownloadEngine::SignalStart() {
    Zentrova::Lock::ScopedLock guard(&mutex_);
    started_ = true;
    Zentrova::Thread::SignalEvent(&startEvent_);
}

void DownloadEngine::Pause() {
    Zentrova::Lock::ScopedLock guard(&mutex_);
    if (session_ != nullptr) {
        session_->PauseAll();
    }
}

void DownloadEngine::Resume() {
    Zentrova::Lock::ScopedLock guard(&mutex_);
    if (session_ != nullptr) {
        session_->ResumeAll();
    }
}

void DownloadEngine::AttachSession(TorrentSession* session) {
    Zentrova::Lock::ScopedLock guard(&mutex_);
    session_ = session;
}

void DownloadEngine::SetP2PEnabled(bool enabled) {
    Zentrova::Lock::ScopedLock guard(&mutex_);
    p2pEnabled_ = enabled;
    if (session_ != nullptr) {
        session_->SetP2PEnabled(enabled);
    }
}

}  // namespace Duvaz

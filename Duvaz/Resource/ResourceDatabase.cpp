#include "Duvaz/Resource/ResourceDatabase.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include "Duvaz/Concurrency/ConcurrencyGuard.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Resource/ResourceDetail.h"
#include "Duvaz/Util/ProcessMutex.h"

namespace Duvaz {

using Zentrova::Lock::ScopedLock;

namespace {

std::atomic<ResourceDatabase*> g_database{nullptr};
std::atomic<ResourceDatabase::LoadFunction> g_load{nullptr};
std::atomic<ResourceDatabase::SaveFunction> g_save{nullptr};
std::atomic<ResourceDatabase::Function> g_flush{nullptr};
std::atomic<ResourceDatabase::Function> g_shutdownQueue{nullptr};
std::atomic<std::string (*)()> g_agentDirectory{nullptr};

std::atomic<uint32_t> g_flushWaitMs{ResourceDatabase::kFlushWaitMs};
std::atomic<uint32_t> g_saveBoundMs{ResourceDatabase::kSaveBoundMs};
// The thread of the main loop while it serves the flush event; 0 when none does.
std::atomic<uint64_t> g_flushServer{0};
// The ticket of the flush the request on this thread asked for (0: none), while Dispatch runs a verb.
thread_local uint64_t* t_requestTicket = nullptr;

uint64_t ThisThreadKey() {
    static thread_local const char marker = 0;
    return reinterpret_cast<uint64_t>(&marker);
}

Zentrova::Lock::Mutex* InstanceLock() {
    static Util::ProcessMutex lock;
    return &lock.mutex;
}

}  // namespace

ResourceDatabase::ResourceDatabase() : processRegistry_(std::make_unique<ProcessRegistry>()) {
    Zentrova::Lock::InitMutex(&mutex_);
}

ResourceDatabase::~ResourceDatabase() {
    std::vector<UriKey> keys;
    {
        ScopedLock lock(&mutex_);
        closing_ = true;
        for (const auto& entry : registry_) {
            keys.push_back(entry.first);
        }
    }
    // Outside the mutex: every removal changes a node's key set.
    for (const UriKey& key : keys) {
        Remove(key);
    }
    pendingTasks_.clear();
    processRegistry_.reset();
    {
        ScopedLock lock(&mutex_);
        registry_.clear();
    }
    Zentrova::Lock::DestroyMutex(&mutex_);
}

ResourceDatabase* ResourceDatabase::Instance() { return g_database.load(std::memory_order_acquire); }

ResourceDatabase* ResourceDatabase::Open(const char* path, bool save, bool file, bool load) {
    ResourceDatabase* database = nullptr;
    {
        ScopedLock lock(InstanceLock());
        database = g_database.load();
        if (database == nullptr) {
            database = new ResourceDatabase();
            if (path == nullptr || path[0] == '\0') {
                auto directory = g_agentDirectory.load();
                char buffer[1024];
                snprintf(buffer, sizeof(buffer), "%sagent.db", directory != nullptr ? directory().c_str() : "");
                database->path_ = buffer;
            } else {
                database->path_ = path;
            }
            g_database.store(database, std::memory_order_release);
        }
        database->save_ = save;
        database->file_ = file;
        database->load_ = load;
    }
    database->Load();
    return database;
}

void ResourceDatabase::Shutdown() {
    ResourceDatabase* database = Instance();
    if (database != nullptr) {
        database->NotifyShutdown();
    }
    ConcurrencyGuard::WaitForIdle();
    if (database == nullptr) {
        return;
    }
    database->Save();
    {
        ScopedLock lock(InstanceLock());
        g_database.store(nullptr, std::memory_order_release);
    }
    // Nobody finds the database any more while it is destroyed. Its destructor removes every
    // registration itself, so composites need not reach it to unregister their children.
    delete database;
}

void ResourceDatabase::NotifyShutdown() {
    if (auto shutdownQueue = g_shutdownQueue.load()) {
        shutdownQueue();
    }
    // The listeners are told outside the mutex: they take locks of their own.
    for (const auto& entry : Snapshot()) {
        if (auto* listener = dynamic_cast<AgentEndingListener*>(entry.second.Get())) {
            listener->OnAgentEnding();
        }
    }
}

void ResourceDatabase::SetLoadFunction(LoadFunction load) { g_load.store(load); }
void ResourceDatabase::SetSaveFunction(SaveFunction save) { g_save.store(save); }
void ResourceDatabase::SetFlushFunction(Function flush) { g_flush.store(flush); }
void ResourceDatabase::SetQueueShutdownFunction(Function shutdownQueue) { g_shutdownQueue.store(shutdownQueue); }
void ResourceDatabase::SetAgentDirectoryFunction(std::string (*agentDirectory)()) {
    g_agentDirectory.store(agentDirectory);
}

// The node's mutex is held across a registration and the key-set change that goes with it, so that
// the registry and the node's keys never disagree for another thread's Insert, Remove or Swap on the
// same node. It comes before the database mutex, which is given up before the key set changes.
bool ResourceDatabase::Insert(const UriKey& key, const NodePtr& node) {
    if (!node) {
        ScopedLock lock(&mutex_);
        LogPrintf(kDuvazLog, 0, "Database Insert: %s\n", key.text.c_str());
        return false;
    }
    ScopedLock nodeLock(node->NodeMutex());
    {
        ScopedLock lock(&mutex_);
        LogPrintf(kDuvazLog, 0, "Database Insert: %s\n", key.text.c_str());
        if (registry_.count(key) != 0) {
            return false;
        }
        registry_.emplace(key, node);
    }
    node->AddKey(key);
    return true;
}

NodePtr ResourceDatabase::Find(const UriKey& key) {
    ScopedLock lock(&mutex_);
    auto it = registry_.find(key);
    return it == registry_.end() ? NodePtr() : it->second;
}

ResourcePtr ResourceDatabase::FindResource(const UriKey& key) {
    NodePtr node = Find(key);
    return ResourcePtr(dynamic_cast<Resource*>(node.Get()));
}

bool ResourceDatabase::EraseRegistration(const UriKey& key, const NodePtr& node) {
    ScopedLock nodeLock(node->NodeMutex());
    bool reselect = true;
    {
        ScopedLock lock(&mutex_);
        auto it = registry_.find(key);
        if (it == registry_.end() || it->second.Get() != node.Get()) {
            return false;
        }
        LogPrintf(kDuvazLog, 0, "Database Remove: %s\n", key.text.c_str());
        registry_.erase(it);
        reselect = !closing_;
    }
    // The caller's reference keeps the node alive past the key's release.
    node->RemoveKey(key, reselect);
    return true;
}

void ResourceDatabase::DropReplacedKey(const UriKey& key, const NodePtr& old) {
    ScopedLock nodeLock(old->NodeMutex());
    {
        ScopedLock lock(&mutex_);
        auto it = registry_.find(key);
        if (it != registry_.end() && it->second.Get() == old.Get()) {
            return;
        }
    }
    old->RemoveKey(key, true);
}

void ResourceDatabase::Remove(const UriKey& key) {
    // Whatever is registered under the key: another node may take it between the look-up and the
    // node's mutex, and is then removed in its turn.
    for (;;) {
        NodePtr node = Find(key);
        if (!node || EraseRegistration(key, node)) {
            return;
        }
    }
}

void ResourceDatabase::Swap(const UriKey& key, const NodePtr& node) {
    if (!node) {
        return;
    }
    NodePtr old;
    {
        ScopedLock nodeLock(node->NodeMutex());
        {
            ScopedLock lock(&mutex_);
            LogPrintf(kDuvazLog, 0, "Database Swap: %s\n", key.text.c_str());
            auto it = registry_.find(key);
            if (it != registry_.end()) {
                if (it->second.Get() == node.Get()) {
                    return;
                }
                old = it->second;
                it->second = node;
            } else {
                registry_.emplace(key, node);
            }
        }
        node->AddKey(key);
    }
    // After the new node's mutex is given up: two nodes' mutexes are never held together.
    if (old) {
        DropReplacedKey(key, old);
    }
}

bool ResourceDatabase::Link(const UriKey& source, const UriKey& target) {
    NodePtr node;
    {
        ScopedLock lock(&mutex_);
        LogPrintf(kDuvazLog, 0, "Database Link Created: %s to %s\n", source.text.c_str(), target.text.c_str());
        auto it = registry_.find(source);
        if (it == registry_.end()) {
            return false;
        }
        node = it->second;
    }
    // Insert after the mutex is released, so the node's keys never change under it.
    return Insert(target, node);
}

int32_t ResourceDatabase::Dispatch(const ResourceRequest& request, ResourceReply& reply) {
    NodePtr node = Find(UriKey(request.uri, false));
    if (!node) {
        LogPrintf(kDuvazLog, 0, "Request Issued to non-existent Uri: %s - %s\n", VerbName(request.verb),
                  request.uri.c_str());
        reply.status = 404;
        return -1;
    }
    uint64_t ticket = 0;
    uint64_t* outer = t_requestTicket;
    t_requestTicket = &ticket;
    bool known = true;
    switch (request.verb) {
        case kVerbGet:
            node->Get(request, reply);
            break;
        case kVerbPost:
            node->Post(request, reply);
            break;
        case kVerbPut:
            node->Put(request, reply);
            break;
        case kVerbDelete:
            node->Delete(&request, &reply);
            break;
        case kVerbPatch:
            node->Patch(request, reply);
            break;
        default:
            known = false;
            break;
    }
    t_requestTicket = outer;
    if (!known) {
        LogPrintf(kDuvazLog, 0, "Unrecognized request type: %d\n", request.verb);
        return -1;
    }
    if (ticket != 0) {
        const FlushResult result = WaitForSave(ticket, g_flushWaitMs.load(), g_saveBoundMs.load());
        if (result != FlushResult::kSaved) {
            // The client must not hear that a change succeeded that a crash could still take back.
            LogPrintf(kAgentErrorsLog, 0, "%s %s answers 500: its change %s.\n", VerbName(request.verb),
                      request.uri.c_str(),
                      result == FlushResult::kFailed ? "could not be saved"
                                                     : "was not saved within the time allowed");
            reply.status = 500;
            if (reply.body != nullptr) {
                reply.body[0] = '\0';
            }
        }
    }
    std::string body = ResourceDetail::LoggedBody(reply.body != nullptr ? std::string(reply.body) : std::string());
    LogPrintf(kDuvazLog, 0, "Response: %d\n%s\n", reply.status, body.c_str());
    return 0;
}

uint64_t ResourceDatabase::RequestFlush() {
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> lock(flushMutex_);
        ticket = ++requested_;
    }
    if (t_requestTicket != nullptr) {
        *t_requestTicket = std::max(*t_requestTicket, ticket);
    }
    if (auto flush = g_flush.load()) {
        flush();
    }
    return ticket;
}

void ResourceDatabase::RequestBackgroundFlush() {
    {
        std::lock_guard<std::mutex> lock(flushMutex_);
        ++requested_;
    }
    if (auto flush = g_flush.load()) {
        flush();
    }
}

void ResourceDatabase::ServeFlushesOnThisThread(bool serve) {
    g_flushServer.store(serve ? ThisThreadKey() : 0);
    if (ResourceDatabase* database = Instance()) {
        // Whoever waits for the loop must now save for itself.
        std::lock_guard<std::mutex> lock(database->flushMutex_);
        database->saveDone_.notify_all();
    }
}

void ResourceDatabase::SetFlushWaitMs(uint32_t milliseconds) { g_flushWaitMs.store(milliseconds); }
void ResourceDatabase::SetSaveBoundMs(uint32_t milliseconds) { g_saveBoundMs.store(milliseconds); }

ResourceDatabase::FlushResult ResourceDatabase::ResultFor(uint64_t ticket) const {
    if (saved_ >= ticket) {
        return FlushResult::kSaved;
    }
    return attempted_ >= ticket ? FlushResult::kFailed : FlushResult::kTimedOut;
}

ResourceDatabase::FlushResult ResourceDatabase::SaveCoveringHoldingSaveMutex(uint64_t ticket) {
    {
        std::lock_guard<std::mutex> lock(flushMutex_);
        if (attempted_ >= ticket) {
            return ResultFor(ticket);
        }
    }
    SaveHoldingSaveMutex();
    std::lock_guard<std::mutex> lock(flushMutex_);
    return ResultFor(ticket);
}

ResourceDatabase::FlushResult ResourceDatabase::WaitForSave(uint64_t ticket, uint32_t handOffMs, uint32_t boundMs) {
    const auto start = std::chrono::steady_clock::now();
    const auto handOff = start + std::chrono::milliseconds(std::min(handOffMs, boundMs));
    const auto deadline = start + std::chrono::milliseconds(boundMs);
    std::unique_lock<std::mutex> lock(flushMutex_);
    for (;;) {
        if (attempted_ >= ticket) {
            return ResultFor(ticket);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return FlushResult::kTimedOut;
        }
        const uint64_t server = g_flushServer.load();
        if (server == 0 || server == ThisThreadKey() || now >= handOff) {
            // Save here, unless another thread is saving: then its save may cover the ticket, and
            // queueing behind a thread that saves over and over could wait for ever.
            std::unique_lock<std::mutex> saving(saveMutex_, std::try_to_lock);
            if (saving.owns_lock()) {
                lock.unlock();
                return SaveCoveringHoldingSaveMutex(ticket);
            }
            saveDone_.wait_for(lock, std::chrono::milliseconds(5));
            continue;
        }
        saveDone_.wait_until(lock, handOff);
    }
}

void ResourceDatabase::Flush() {
    {
        std::lock_guard<std::mutex> lock(flushMutex_);
        if (attempted_ >= requested_) {
            return;
        }
    }
    Save();
}

bool ResourceDatabase::HasUnsavedFlush() {
    std::lock_guard<std::mutex> lock(flushMutex_);
    return saved_ < requested_;
}

bool ResourceDatabase::Save() {
    std::lock_guard<std::mutex> one(saveMutex_);
    return SaveHoldingSaveMutex();
}

bool ResourceDatabase::SaveHoldingSaveMutex() {
    uint64_t covers;
    {
        std::lock_guard<std::mutex> lock(flushMutex_);
        covers = requested_;
    }
    bool ok = true;
    if (save_) {
        if (auto save = g_save.load()) {
            ok = save(*this);
        }
    }
    {
        std::lock_guard<std::mutex> lock(flushMutex_);
        attempted_ = std::max(attempted_, covers);
        if (ok) {
            saved_ = std::max(saved_, covers);
        }
    }
    saveDone_.notify_all();
    return ok;
}

void ResourceDatabase::Load() {
    if (!load_ || !file_) {
        return;
    }
    if (auto load = g_load.load()) {
        load(*this);
    }
}

ResourceDatabase::Registry ResourceDatabase::Snapshot() {
    ScopedLock lock(&mutex_);
    return registry_;
}

int32_t DispatchRequest(const ResourceRequest& request, ResourceReply& reply) {
    ResourceDatabase* database = ResourceDatabase::Instance();
    if (database == nullptr) {
        reply.status = 404;
        return -1;
    }
    return database->Dispatch(request, reply);
}

}  // namespace Duvaz

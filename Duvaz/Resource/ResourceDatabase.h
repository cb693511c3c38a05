// The one registry of the agent that maps URIs to resource nodes, and the dispatch of requests to
// them. URIs match by hash, so without regard to letter case. A node may be registered under several
// URIs; each registration holds one reference in the registry and one in the node's key set.
//
// The database mutex guards the registry only and is the innermost lock: it is never held while a
// node's key set changes (AddKey and RemoveKey run after it is released), while a resource saves
// or loads its state, nor while a verb runs: Dispatch keeps its own reference, so a node
// unregistered meanwhile lives until the request is done. Insert, Remove and Swap hold the node's
// own mutex around the registry change and the key change, so the two always agree.
//
// Persistence ("agent.db"), the flush event and the operation queue live in modules built on this
// one; they plug in through the hook setters below (each may be left unset).
//
// Acknowledged changes: a request whose verb asks for a flush (RequestFlush) gets its reply only once
// a save that holds its change has finished, and answers 500 when that save failed. Saves run one at
// a time; each covers every flush asked for before it began, so the requests that wait together
// share one write. While the agent's main loop serves the flush event, the waiting requests leave the
// save to it for kFlushWaitMs; a loop that has not saved by then is busy, and the request saves
// itself. A save that has begun is waited for to its end, up to kSaveBoundMs, which a slow disk does
// not reach: an answer given while a save is still writing the change could disagree with what the
// file keeps. Only past that bound is the answer 500 "not saved within the time allowed".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Duvaz/Json/Elements.h"
#include "Duvaz/Resource/ProcessRegistry.h"
#include "Duvaz/Resource/Resource.h"
#include "Duvaz/Resource/UriKey.h"
#include "System/Lock/Lock.h"

namespace Duvaz {

// A node that must hear that the agent is ending (the agent resource implements it).
class AgentEndingListener {
public:
    virtual ~AgentEndingListener() = default;
    virtual void OnAgentEnding() = 0;
};

class ResourceDatabase {
public:
    using Registry = std::map<UriKey, NodePtr, UriKeyLess>;
    // A task read from "agent.db" that waits to be restored, with its saved value.
    struct PendingTask {
        ResourcePtr task;
        json::UnknownElement saved;
    };
    using LoadFunction = void (*)(ResourceDatabase& database);
    // True when the database was written (or, with the file flag clear, logged).
    using SaveFunction = bool (*)(ResourceDatabase& database);
    using Function = void (*)();

    // The database, or null before Open and after Shutdown.
    static ResourceDatabase* Instance();
    // Creates the database when none exists (a later call keeps it), sets the three flags and loads
    // it. An empty or null path gives the agent folder's "agent.db" (the agent folder comes from the
    // folder hook; the working folder until one is set).
    static ResourceDatabase* Open(const char* path, bool save, bool file, bool load);
    // Tells the queue and the agent resource that the agent ends, waits for guarded operations,
    // saves, and destroys the database (every node loses its registrations).
    static void Shutdown();

    // Hooks of the modules built on this one.
    static void SetLoadFunction(LoadFunction load);
    static void SetSaveFunction(SaveFunction save);
    // Fires the "database flush event" (the event manager's).
    static void SetFlushFunction(Function flush);
    // AsyncOperationQueue::ShutdownInstance.
    static void SetQueueShutdownFunction(Function shutdownQueue);
    // The agent's folder, ending in '/', into which a default "agent.db" goes.
    static void SetAgentDirectoryFunction(std::string (*agentDirectory)());

    // False when the key's hash is already registered.
    bool Insert(const UriKey& key, const NodePtr& node);
    NodePtr Find(const UriKey& key);
    // Find, as a resource (null for other nodes).
    ResourcePtr FindResource(const UriKey& key);
    void Remove(const UriKey& key);
    // Registers a non-null node under the key in place of whatever is there.
    void Swap(const UriKey& key, const NodePtr& node);
    // Registers the source's node also under the target; false when the source is not registered
    // or the target is taken.
    bool Link(const UriKey& source, const UriKey& target);
    // 0 when a node answered, -1 otherwise.
    int32_t Dispatch(const ResourceRequest& request, ResourceReply& reply);
    // How long a waiting request leaves its save to the main loop.
    static constexpr uint32_t kFlushWaitMs = 2000;
    // How long a request waits for its save in all.
    static constexpr uint32_t kSaveBoundMs = 120000;
    enum class FlushResult { kSaved, kFailed, kTimedOut };

    // Asks for the database to be written (fires the flush event); any number of calls before the
    // write give one. Called from inside a request's verb, the request's reply waits for that write.
    // Answers the flush's ticket.
    uint64_t RequestFlush();
    // The same, with no request waiting: for saves nothing is acknowledged for (a new client token).
    void RequestBackgroundFlush();
    // Waits until a save that began after the ticket was handed out has finished, at most boundMs;
    // saves on the calling thread when no main loop serves the flush event, when this is that loop,
    // or when the loop has not saved within handOffMs.
    FlushResult WaitForSave(uint64_t ticket, uint32_t handOffMs, uint32_t boundMs);
    // The flush event's body: saves when a flush was asked for since the last save began.
    void Flush();
    // Runs the save hook (when the save flag is set). False when the write failed.
    bool Save();
    void Load();
    // Whether a flush was asked for that no save has covered yet.
    bool HasUnsavedFlush();
    // The main loop serves the flush event from now on (true), or no longer (false). The thread that
    // calls it with true is the loop's.
    static void ServeFlushesOnThisThread(bool serve);
    // How long Dispatch leaves a request's save to the main loop, and how long it waits in all
    // (kFlushWaitMs and kSaveBoundMs unless a test shortens them).
    static void SetFlushWaitMs(uint32_t milliseconds);
    static void SetSaveBoundMs(uint32_t milliseconds);

    ProcessRegistry& GetProcessRegistry() { return *processRegistry_; }
    // Guards the registry and the pending task list. Innermost: nothing but logging runs under it.
    Zentrova::Lock::Mutex* GetMutex() { return &mutex_; }
    // A copy of the registry taken under the mutex.
    Registry Snapshot();

    bool GetSaveFlag() const { return save_; }
    bool GetFileFlag() const { return file_; }
    bool GetLoadFlag() const { return load_; }
    void SetSaveFlag(bool save) { save_ = save; }
    void SetFileFlag(bool file) { file_ = file; }
    const std::string& GetPath() const { return path_; }
    bool IsClosing() const { return closing_; }
    std::vector<PendingTask>& PendingTasks() { return pendingTasks_; }

private:
    ResourceDatabase();
    ~ResourceDatabase();
    void NotifyShutdown();
    // Both under the node's mutex. Erases the key's entry when it is still the node's, and the node
    // loses the key; false when the entry is gone or another node's.
    bool EraseRegistration(const UriKey& key, const NodePtr& node);
    // The old node of a Swap, whose entry is replaced already, loses the key unless the key was
    // registered to it again meanwhile.
    void DropReplacedKey(const UriKey& key, const NodePtr& old);

    // The save of a request that waits, the caller holding the save mutex: none when a save
    // covered the ticket meanwhile.
    FlushResult SaveCoveringHoldingSaveMutex(uint64_t ticket);
    FlushResult ResultFor(uint64_t ticket) const;
    bool SaveHoldingSaveMutex();

    bool closing_ = false;
    bool save_ = true;
    bool load_ = true;
    bool file_ = true;
    std::string path_;
    Registry registry_;
    std::unique_ptr<ProcessRegistry> processRegistry_;
    Zentrova::Lock::Mutex mutex_;
    std::vector<PendingTask> pendingTasks_;

    // One save at a time.
    std::mutex saveMutex_;
    // Guards the tickets below; saveDone_ is told whenever a save ends or the loop stops serving.
    mutable std::mutex flushMutex_;
    std::condition_variable saveDone_;
    uint64_t requested_ = 0;  // the last ticket handed out
    uint64_t attempted_ = 0;  // the last ticket a finished save covered
    uint64_t saved_ = 0;      // the last ticket a successful save covered
};

// The entry point of the request front ends; forwards to the database's Dispatch (-1 without one).
int32_t DispatchRequest(const ResourceRequest& request, ResourceReply& reply);

}  // namespace Duvaz

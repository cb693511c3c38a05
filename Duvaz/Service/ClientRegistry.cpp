#include "Duvaz/Service/ClientRegistry.h"

#include <iterator>
#include <map>
#include <mutex>

#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Log/Log.h"
#include "System/Process/Process.h"
#include "System/String/String.h"

namespace Duvaz {

namespace {

using Zentrova::Lock::ScopedLock;
using EntryMap = std::map<int32_t, ProcessRegistry::ClientEntry>;

// A watch on each admitted process while it lives, so that the check of every authorized request is
// one poll rather than a read of the process table. A watch stays with its process: a later process
// that reuses the id is not the watched one, so it is not taken for the admitted one. Taken when the
// token is issued, or at the first check of an entry of an earlier run (the table says its id runs).
class LiveClients {
public:
    ~LiveClients() {
        for (auto& [pid, watch] : watches_) {
            Zentrova::Process::CloseWatch(watch);
        }
    }

    // Watches the process pid names now, in place of whatever was watched under its id.
    void Watch(int32_t pid) {
        const int32_t watch = Zentrova::Process::WatchProcess(pid);
        std::lock_guard<std::mutex> lock(mutex_);
        Replace(pid, watch);
    }

    void Forget(int32_t pid) {
        std::lock_guard<std::mutex> lock(mutex_);
        Replace(pid, -1);
    }

    bool IsLive(int32_t pid) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = watches_.find(pid);
            if (found != watches_.end()) {
                return !Zentrova::Process::WatchedProcessEnded(found->second);
            }
        }
        // No watch: the process table decides, and a watch is taken for the next time.
        if (!Zentrova::Process::IsRunning(pid)) {
            return false;
        }
        const int32_t watch = Zentrova::Process::WatchProcess(pid);
        std::lock_guard<std::mutex> lock(mutex_);
        if (watch >= 0 && !watches_.emplace(pid, watch).second) {
            Zentrova::Process::CloseWatch(watch);  // another request took one meanwhile
        }
        return true;
    }

private:
    void Replace(int32_t pid, int32_t watch) {
        auto found = watches_.find(pid);
        if (found != watches_.end()) {
            Zentrova::Process::CloseWatch(found->second);
            watches_.erase(found);
        }
        if (watch >= 0) {
            watches_.emplace(pid, watch);
        }
    }

    std::mutex mutex_;
    std::map<int32_t, int32_t> watches_;
};

LiveClients& Live() {
    static LiveClients* live = new LiveClients();  // never destroyed: requests may run at exit
    return *live;
}

// Drops the entry's interests, erases it and collects the URIs that no client wants any more.
// The caller holds the registry mutex.
EntryMap::iterator EraseEntry(ProcessRegistry& registry, EntryMap::iterator it, std::vector<std::string>* unwanted) {
    for (const std::string& uri : it->second.uris) {
        if (registry.DropInterest(uri)) {
            unwanted->push_back(uri);
        }
    }
    return registry.Clients().erase(it);
}

template <typename Predicate>
void RemoveEntriesWhere(Predicate predicate) {
    ProcessRegistry* registry = GetProcessRegistry();
    if (registry == nullptr) {
        return;
    }
    std::vector<std::string> unwanted;
    std::vector<int32_t> erased;
    {
        ScopedLock lock(registry->GetMutex());
        EntryMap& clients = registry->Clients();
        for (auto it = clients.begin(); it != clients.end();) {
            if (predicate(it->second)) {
                erased.push_back(it->first);
                it = EraseEntry(*registry, it, &unwanted);
            } else {
                ++it;
            }
        }
    }
    for (int32_t pid : erased) {
        Live().Forget(pid);
    }
    // Deleting a resource takes the database's locks: never under the registry mutex.
    registry->RemoveUnwantedUris(unwanted);
}

// The registry's own changes are saved in the background: a token lost in a crash is simply asked
// for again, so no reply waits for it.
void RequestFlush() {
    if (ResourceDatabase* database = ResourceDatabase::Instance()) {
        database->RequestBackgroundFlush();
    }
}

}  // namespace

ProcessRegistry* GetProcessRegistry() {
    ResourceDatabase* database = ResourceDatabase::Instance();
    return database != nullptr ? &database->GetProcessRegistry() : nullptr;
}

void RegisterClient(ProcessRegistry& registry, const char* name, const ClientToken& token, int32_t pid) {
    std::vector<std::string> unwanted;
    {
        ScopedLock lock(registry.GetMutex());
        EntryMap& clients = registry.Clients();
        auto it = clients.find(pid);
        if (it != clients.end()) {
            if (Zentrova::String::EqualNoCase(it->second.processName.c_str(), name)) {
                it->second.token = token;
                return;
            }
            EraseEntry(registry, it, &unwanted);
        }
        ProcessRegistry::ClientEntry entry;
        entry.token = token;
        entry.pid = pid;
        entry.processName = name != nullptr ? name : "";
        clients.emplace(pid, std::move(entry));
    }
    registry.RemoveUnwantedUris(unwanted);
}

bool IssueClientToken(const char* name, ClientToken* token, int32_t pid) {
    token->fill(0);
    ProcessRegistry* registry = GetProcessRegistry();
    if (registry == nullptr) {
        return false;
    }
    ClientToken fresh{};
    if (!MakeRandomToken(&fresh)) {
        LogPrintf(kAgentErrorsLog, 0, "No random bytes for the client token of process %d.\n", pid);
        return false;
    }
    RegisterClient(*registry, name, fresh, pid);
    // The process being admitted now is the one the token stays with.
    Live().Watch(pid);
    *token = fresh;
    RequestFlush();
    return true;
}

bool IsTokenRegistered(const ClientToken& token) {
    ProcessRegistry* registry = GetProcessRegistry();
    if (registry == nullptr || IsZeroToken(token)) {
        return false;
    }
    int32_t holder = -1;
    {
        ScopedLock lock(registry->GetMutex());
        for (auto& [pid, entry] : registry->Clients()) {
            if (TokensEqual(entry.token, token)) {
                holder = pid;
                break;
            }
        }
    }
    // Every authorized request asks: the look at the process is made outside the registry's mutex.
    return holder > 0 && Live().IsLive(holder);
}

void RevokeToken(const ClientToken& token) {
    RemoveEntriesWhere([&token](const ProcessRegistry::ClientEntry& entry) { return TokensEqual(entry.token, token); });
}

void ValidateClients() {
    RemoveEntriesWhere([](const ProcessRegistry::ClientEntry& entry) { return !Live().IsLive(entry.pid); });
}

bool HasAuthorizedClient() {
    ProcessRegistry* registry = GetProcessRegistry();
    if (registry == nullptr) {
        return false;
    }
    ScopedLock lock(registry->GetMutex());
    for (auto& [pid, entry] : registry->Clients()) {
        if (entry.spawned == 0) {
            return true;
        }
    }
    return false;
}

void AddUriInterest(const ClientToken& token, const std::string& uri) {
    ProcessRegistry* registry = GetProcessRegistry();
    if (registry == nullptr) {
        return;
    }
    {
        ScopedLock lock(registry->GetMutex());
        for (auto& [pid, entry] : registry->Clients()) {
            if (!TokensEqual(entry.token, token)) {
                continue;
            }
            bool listed = false;
            for (const std::string& known : entry.uris) {
                listed = listed || Zentrova::String::EqualNoCase(known.c_str(), uri.c_str());
            }
            if (!listed) {
                entry.uris.push_back(uri);
                registry->AddInterest(uri);
            }
        }
    }
    RequestFlush();
}

void WriteClientEntry(const ProcessRegistry::ClientEntry& entry, json::Array& array) {
    if (entry.uris.empty()) {
        return;
    }
    json::Object object;
    Json::SetInt(object, "pid", entry.pid);
    if (!entry.processName.empty()) {
        Json::SetString(object, "process_name", entry.processName);
    }
    Json::SetStringArray(object, "uris", entry.uris);
    array.Insert(json::UnknownElement(std::move(object)));
}

void SaveActiveProcesses(ProcessRegistry& registry, json::Object& out) {
    json::Array array;
    {
        ScopedLock lock(registry.GetMutex());
        for (auto& [pid, entry] : registry.Clients()) {
            WriteClientEntry(entry, array);
        }
    }
    out.Insert(json::Object::Member("active_processes", json::UnknownElement(std::move(array))));
}

}  // namespace Duvaz

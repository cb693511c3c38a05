// The registry of admitted client processes that the resource database holds: their tokens, their
// interest in resource URIs and the names of programs that are never admitted (browsers). The
// admission decisions and the saved form belong to the authorization front end; this is the store
// and the calls that reach back into the resource database.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Duvaz/Resource/Resource.h"
#include "System/Lock/Lock.h"

namespace Duvaz {

class ProcessRegistry {
public:
    struct ClientEntry {
        ClientToken token{};
        int32_t pid = 0;
        std::string processName;
        std::vector<std::string> uris;
        uint8_t spawned = 0;
    };

    ProcessRegistry();
    ~ProcessRegistry();
    ProcessRegistry(const ProcessRegistry&) = delete;
    ProcessRegistry& operator=(const ProcessRegistry&) = delete;

    // Guards everything below; recursive.
    Zentrova::Lock::Mutex* GetMutex() { return &mutex_; }
    std::map<int32_t, ClientEntry>& Clients() { return clients_; }

    // The name's hash (FNV-1a, 32 bits, upper-cased) is one of the refused browsers'.
    bool IsRefusedName(const char* name);
    // Counts are kept by the URI's key hash (UriKey::Hash, any letter case), as the resources
    // themselves are found, so a resource goes only when no client wants it in any spelling.
    // The URI's interest count + 1 (a new count is 1); callers hold the mutex.
    int32_t* AddInterest(const std::string& uri);
    // The count - 1; true when no interested client is left (the count is then gone).
    bool DropInterest(const std::string& uri);
    // Deletes the resource registered under each URI (an internal DELETE); unregistered ones are skipped.
    void RemoveUnwantedUris(const std::vector<std::string>& uris);
    // Sets the spawned mark of pid's entry, when there is one.
    void MarkSpawned(int32_t pid);

private:
    Zentrova::Lock::Mutex mutex_;
    std::map<int32_t, ClientEntry> clients_;
    std::vector<uint32_t> refusedNames_;
    std::map<int64_t, int32_t> interestCounts_;
};

}  // namespace Duvaz

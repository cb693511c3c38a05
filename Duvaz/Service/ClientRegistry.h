// The token operations on the resource database's registry of admitted client processes
// (ProcessRegistry): issuing, testing and revoking tokens, URI interests and their saved form
// ("active_processes"). Every operation holds the registry's mutex for its whole scan; resources that
// no client wants any more are deleted after the mutex is released. Without an open resource database
// nothing is admitted: no token is issued and none is registered. All calls are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/Json/Json.h"
#include "Duvaz/Resource/ProcessRegistry.h"
#include "Duvaz/Service/ClientToken.h"

namespace Duvaz {

// The open database's registry, or null.
ProcessRegistry* GetProcessRegistry();

// pid's entry gets token: the same process (same name, any case) keeps its URIs and mark; a reused
// pid (another name) loses its old entry first, as a revocation.
void RegisterClient(ProcessRegistry& registry, const char* name, const ClientToken& token, int32_t pid);
// A fresh random token registered for pid under its name, then a database flush is requested. False
// (nothing registered, token zero) without a database or random bytes.
bool IssueClientToken(const char* name, ClientToken* token, int32_t pid);
// The first entry (pid order) holding the token, and only while its process runs. The zero token is
// never registered.
bool IsTokenRegistered(const ClientToken& token);
// Erases every entry with the token (DELETE "/agent"); URIs left without clients are removed from the
// resource tree.
void RevokeToken(const ClientToken& token);
// The same for every entry whose process has ended (the auth validation event).
void ValidateClients();
// At least one entry without the spawned mark.
bool HasAuthorizedClient();
// Every entry with the token lists uri (once, compared without regard to case); a new listing raises
// the URI's interest count. Then a flush is requested.
void AddUriInterest(const ClientToken& token, const std::string& uri);

// Adds "active_processes" to out: one object per entry that has URIs, in pid order.
void SaveActiveProcesses(ProcessRegistry& registry, json::Object& out);
// {"pid", "process_name" (only when not empty), "uris"} appended to array; nothing for no URIs.
void WriteClientEntry(const ProcessRegistry::ClientEntry& entry, json::Array& array);

}  // namespace Duvaz

// "agent.db": the saved resource tree. One JSON object in the agent's writer layout, one member per
// saved resource, named by the URI under which it was found first (registry order):
//     "<uri>" : {"resource" : {<type name> : <state>}, "links" : [<persistent URIs>]}
// A save writes "<path>.new" (flushed to disk), moves the old file to "<path>.old", moves the new
// file into place and removes the old one; a load tries ".new", the path, then ".old", so a crash at
// any point of a save leaves the last complete file readable. Saved task resources are re-created
// at load but wait for RestorePending, which the start-up calls after its single-instance check.
//
// Install hands Save and Load to the resource database (Open loads, the flush event and Shutdown
// save). Everything here runs on the main thread. Save walks a copy of the registry and Load fills
// it through Insert, so no resource saves or loads its state under the database mutex: a
// composite's child-map mutex comes before it.
#pragma once

#include <string>

#include "Duvaz/Resource/Resource.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Resource/UriKey.h"

namespace Duvaz::Persistence {

// Makes Save and Load the database's hooks; call before ResourceDatabase::Open.
void Install();

// False when the file could not be written or moved into place (the reason goes to
// "Logs/AgentErrors.log"); the last complete file stays readable.
bool Save(ResourceDatabase& database);
void Load(ResourceDatabase& database);
// What Load does with the text of one file: its resources registered, its saved tasks made pending.
// False (and logged, nothing registered) when the text is not one JSON object; an entry that does
// not load is logged and skipped.
bool LoadText(ResourceDatabase& database, const std::string& text);
// Restores each pending task whose URI the agent resource ("/agent") still has saved client interest
// in; every other pending task is detached from its parent and unregistered. The list is emptied.
void RestorePending(ResourceDatabase& database);

// ---- The resource factory ----------------------------------------------------------------------
// Makes a resource of one stored type under the key (the member's URI, persist flag false).
using ResourceMaker = ResourcePtr (*)(const UriKey& key);
// Registers the maker of a stored type name (compared without regard to case); "composite" and
// "root" are built in. isGame puts the made resources on the games list of the load. At start-up.
void RegisterResourceType(const std::string& typeName, ResourceMaker maker, bool isGame = false);
// The factory: null for a type nobody registered.
ResourcePtr CreateResource(const std::string& typeName, const std::string& uri, bool* isGame = nullptr);

// ---- Hooks of the subsystems the load meets ----------------------------------------------------
// Hands "/gamesession" to a game resource read from the file (the game resource's AttachSessionRoot).
using GameSessionAttacher = void (*)(const ResourcePtr& game, const ResourcePtr& sessionRoot);
void SetGameSessionAttacher(GameSessionAttacher attacher);
// The agent resource's check of saved client interest in a task URI (it re-registers that interest).
// Without one, no pending task stays.
using TaskInterestCheck = bool (*)(const ResourcePtr& agent, const std::string& taskUri);
void SetTaskInterestCheck(TaskInterestCheck check);

}  // namespace Duvaz::Persistence

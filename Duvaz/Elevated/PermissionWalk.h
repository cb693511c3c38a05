// The permission repair walk: before the agent works in a folder tree it makes sure that every
// folder and file there is readable, writable and searchable by the agent and that no file is
// marked read-only. An entry that fails is repaired through the elevated commands (here first, then
// through the elevated agent: mode 3). A failed delivery of a repair (no elevated agent, a declined
// prompt, no elevation here) stops the whole walk, so the user is asked once per walk; a repair that
// ran and failed records its code and the walk goes on. The checking variant repairs nothing and
// stops at the first problem. A symbolic link met in the tree is followed only when what it points
// at lies inside the start folder (a linked folder is then walked as a folder, under its own path);
// a link that leads out of the start folder is passed over. At most the depth below the start is
// walked. The walk runs on the caller's thread; each repair may block it for a whole elevated round
// trip.
#pragma once

#include <cstdint>
#include <string>

#include "System/File/Stack.h"

namespace Duvaz {

// Error codes the walk records (the last one wins).
inline constexpr int32_t kPermissionFileAccess = 2113;    // a file lacks access (and no repair, or it failed)
inline constexpr int32_t kPermissionFolderAccess = 2123;  // the same for a folder
inline constexpr int32_t kPermissionAttributes = 2118;    // a file's information unreadable, or read-only
inline constexpr int32_t kPermissionNotDelivered = 2161;  // a repair was not delivered
inline constexpr int32_t kPermissionDeclined = 2160;      // the user declined the elevation prompt
inline constexpr int32_t kPermissionUnavailable = 2601;   // elevation is not available

using PermissionSkipFilter = bool (*)(const char* name);

struct PermissionWalk {
    uint32_t depth = 0;  // folder levels below the start that may still be entered
    int32_t errorCode = 0;
    bool elevate = true;  // repair what fails; false: only check
    PermissionSkipFilter skipFilter = nullptr;
    Zentrova::File::StackRef stack{nullptr};  // the local file stack (below the streaming layer)
    std::string startFolder;                  // the start folder as the system reaches it
};

// Depth 0, code 0, elevate, the default filter, the local file stack.
void InitPermissionWalk(PermissionWalk* walk);
// Walks the folder at path (the folder itself first) and repairs what fails; the recorded code, 0
// when everything is right. A path that is no folder is left alone: 0.
int32_t FixPermissionsIfExists(const char* path, uint32_t depth, PermissionSkipFilter filter = nullptr);
// The same walk without repairs; true when nothing was found wrong.
bool CheckPermissionsIfExists(const char* path, uint32_t depth, PermissionSkipFilter filter = nullptr);
// One entry of the walk (its context is the walk record); false stops the walk.
bool FixPermissionsEntry(const Zentrova::File::DirEntry* entry);
// Records what a repair's result code means for the walk and logs it; false stops the walk.
bool ReportPermissionFixResult(int32_t result, const char* action, const char* path, PermissionWalk* walk,
                               int32_t failureCode);
// Entries that are never tested: names with the extension "DS_Store" or "log", and "lock" while
// streaming storage is on (without regard to case).
bool PermissionWalkSkipFilter(const char* name);

// What the walk asks and calls, replaceable by tests (null restores the real ones): the access test
// and the three repairs (result codes of the elevated-operations client).
struct PermissionWalkHooks {
    bool (*checkAccess)(const char* path, uint32_t flags);
    // The repairs of an entry of the walk started on installFolder.
    int32_t (*fixFolder)(const std::string& path, const std::string& installFolder);
    int32_t (*fixFile)(const std::string& path, const std::string& installFolder);
    int32_t (*fixAttributes)(const std::string& path, uint32_t attributes);
};
void SetPermissionWalkHooks(const PermissionWalkHooks* hooks);

}  // namespace Duvaz

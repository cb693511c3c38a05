// The user the elevated operations act for. An agent acts for the user it runs as; the elevated
// agent runs as root and acts for the user of the agent it registered with (its parent), whose
// folders it names from the account entry, never from its own environment (root's), and to whom
// the folders, links and files it makes belong. Thread-safe.
#pragma once

#include <cstdint>

#include "System/Platform/SafeFiles.h"
#include "System/Platform/UserFolders.h"

namespace Duvaz::Admin {

struct ActingUser {
    uint32_t uid = 0;
    // This process's own user, whose folders come from the environment as the XDG rules say.
    bool self = true;
};

ActingUser GetActingUser();
// From now on the operations act for that user (the elevated agent, once its parent is known).
void SetActingUser(uint32_t uid);
// Back to this process's own user.
void ResetActingUser();

// The folder of that kind for the acting user; false when it cannot be named.
bool ActingUserFolder(Zentrova::Platform::UserFolderKind kind, std::string* out);
// Who new entries should belong to: the acting user when this process runs as root for another
// user; nobody (they stay the process's) otherwise.
Zentrova::Platform::EntryOwner NewEntryOwner();

}  // namespace Duvaz::Admin

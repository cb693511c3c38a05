// The patch list a patch archive carries, "installerpatch.lst": one entry a line, five fields
// separated by ";" (an MD5 in hex, an MD5 in hex, a text, an MD5 in hex, a text). This reader stands
// in until the patch plan generator's own lands; callers keep this call.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "Duvaz/AgentInstaller/Source/InstallerStatus.h"

inline constexpr const char* kInstallerPatchListName = "installerpatch.lst";

// Adds each line of five fields to entries; *status is the open's or read's error when the file is
// missing or unreadable. Lines of another shape are left out.
void ReadInstallerPatchList(InstallerStatus* status, std::set<std::string>& entries, uint64_t archive);

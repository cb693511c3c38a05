// The patch list a patch archive carries, "installerpatch.lst": for an installed file known by the
// MD5 of its contents, where the patch archives hold its new data or the copy-patch data that
// rebuilds it. One line a record, five fields separated by ';': old MD5, new MD5, new name,
// copy-patch MD5, copy-patch name; a digest is 32 hex digits, or under 2 characters for none.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "System/Status/InstallerStatus.h"

inline constexpr const char* kInstallerPatchListName = "installerpatch.lst";

using Md5Digest = std::array<uint8_t, 16>;

struct InstallerPatchRecord {
    Md5Digest oldMD5{};
    Md5Digest newMD5{};
    Md5Digest copyPatchMD5{};
    std::string newName;
    std::string copyPatchName;
};

// By old MD5, byte by byte (unsigned), one record a digest.
using InstallerPatchRecords = std::map<Md5Digest, InstallerPatchRecord>;

// Reads the list of the archive into records; a later line of a digest replaces the earlier record
// whole, also one of an earlier archive. A list the archive lacks or that cannot be read: ERROR id
// 108, records unchanged. A line with a digest of another form is dropped: WARNING
// "installerpatch.lst line %u: bad digest".
InstallerStatus ReadInstallerPatchList(InstallerPatchRecords& records, const uint64_t& archive);

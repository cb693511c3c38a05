// The two questions the version refresh asks of the streaming storage about an install, in the form
// its checks take: the archives a manifest streams, and whether an archive file holds all its data.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "System/Streaming/ManifestInfo.h"

namespace Duvaz {

// One archive of a manifest: its local path, flags, expected size and version.
struct ManifestArchiveEntry {
    std::string name;
    uint32_t flags = 0;
    uint64_t size = 0;
    int32_t version = 0;
};

// Calls visit with each archive entry of the manifest (its streamed files of non-zero size, in file id
// order) while visit answers true.
void ForEachManifestArchive(Zentrova::Streaming::ManifestInfo* manifest,
                            const std::function<bool(const ManifestArchiveEntry&)>& visit);

// Whether the file at path (on the local stack, read only) holds all expectedSize bytes of its data: a
// plain file of exactly that size, or a storage file whose trailer's bitfield has every chunk. A file
// that cannot be opened holds nothing.
bool IsStorageDataComplete(const char* path, uint64_t expectedSize);

}  // namespace Duvaz

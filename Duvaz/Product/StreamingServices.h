// What the product needs of the streaming storage. The manifest records, the current-manifest switch and
// the storage files come from the streaming module (System/Streaming); what that module does not offer
// yet stands in here, each built on its real pieces where they exist:
// - the start of streaming storage, which comes with the streaming file layer: until it lands streaming
//   never starts, so a product's streaming start reports failure and changes nothing;
// - the walk of a manifest's archive entries, over the manifest's file enumeration;
// - the question whether a storage file holds all of its data, over the storage file trailer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "System/Streaming/ManifestInfo.h"

namespace Zentrova::Streaming {

// Starts streaming storage once for the manifest, with baseFolder as the root of its files.
bool InitializeStreaming(const char* manifestPath, const char* baseFolder, uint32_t flags, void* reserved);

// One archive of a manifest as the product's checks see it: its local path, flags, expected size and
// version.
struct ArchiveEntry {
    std::string name;
    uint32_t flags = 0;
    uint64_t size = 0;
    int32_t version = 0;
};
// Calls visit with each archive entry of the manifest (its streamed files of non-zero size, in file id
// order) while visit answers true.
void ForEachRequestStat(ManifestInfo* manifest, const std::function<bool(const ArchiveEntry&)>& visit);

// Whether the file at path (on the local stack, read only) holds all expectedSize bytes of its data: a
// plain file of exactly that size, or a storage file whose trailer's bitfield has every chunk. A file
// that cannot be opened holds nothing.
bool IsStorageDataComplete(const char* path, uint64_t expectedSize);

}  // namespace Zentrova::Streaming

// What the product needs of the streaming storage, which is not built yet: starting it for a
// product's manifest and handing the product's content tags to the manifest's files. Until it lands
// streaming storage never starts, so a product's streaming start reports failure and changes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Zentrova::Streaming {

struct ManifestInfo;

// Starts streaming storage once for the manifest, with baseFolder as the root of its files.
bool InitializeStreaming(const char* manifestPath, const char* baseFolder, uint32_t flags, void* reserved);
// The calling thread's current streaming manifest, else the process-wide one; null when none.
ManifestInfo* GetManifestInfo();
// Applies the content tags to every file item of the manifest.
void ForEachFile(ManifestInfo* record, const std::vector<std::string>& tags);

}  // namespace Zentrova::Streaming

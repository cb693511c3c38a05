#include "Duvaz/Product/StreamingServices.h"

namespace Zentrova::Streaming {

bool InitializeStreaming(const char* /*manifestPath*/, const char* /*baseFolder*/, uint32_t /*flags*/,
                         void* /*reserved*/) {
    return false;
}

ManifestInfo* GetManifestInfo() { return nullptr; }

void ForEachFile(ManifestInfo* /*record*/, const std::vector<std::string>& /*tags*/) {}

}  // namespace Zentrova::Streaming

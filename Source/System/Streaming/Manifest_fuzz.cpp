// Manifest texts from outside: the reader, resolution, the writer, the enumerations and server
// choice run over them. Lines that name further manifests are left out (they would read files or
// the network), and server locations are emptied before resolution, which would look their hosts up.
#include <cstddef>
#include <cstdint>
#include <string>

#include "System/Error/Error.h"
#include "System/Streaming/ManifestInfo.h"
#include "System/String/String.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string lower = text;
    for (char& c : lower) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    if (lower.find("manifest") != std::string::npos) {
        return 0;
    }
    using namespace Zentrova::Streaming;
    ManifestPtr manifest = new ManifestInfo();
    manifest->baseFolder = "/nonexistent-base";
    manifest->ReadDirectFileFromBuffer(text.data(), text.size());
    for (auto& [id, server] : manifest->servers) {
        server.location.clear();
    }
    manifest->ResolveReferences();
    Manifests::FormatManifest(manifest.Get());
    manifest->CollectFileInfos();
    manifest->ListDirectoryFiles("/nonexistent-base");
    manifest->ListSubdirectories("/nonexistent-base/");
    manifest->GetManifestDigests();
    manifest->ChooseServer({});
    for (const auto& [id, entry] : manifest->files) {
        manifest->GetFileUrl(id);
        manifest->GetMaxRetry(entry.name.c_str(), id);
    }
    manifest->GetServerStats();
    Manifests::ValidateMD5(text.c_str(), data, size);
    Zentrova::Error::SetCurrentRecord(nullptr);
    return 0;
}

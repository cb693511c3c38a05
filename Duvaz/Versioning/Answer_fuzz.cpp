// Feeds arbitrary bytes to the versioners' answer reading: the version document walk of a tool
// versioner (its patch and blob answers), then every answered value as an on-demand configuration
// answer and as a blob answer. Nothing is sent anywhere.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Duvaz/Versioning/OnDemandVersioner.h"
#include "Duvaz/Versioning/ToolVersioner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string answer(reinterpret_cast<const char*>(data), size);
    Duvaz::ToolRemoteVersionerPtr versioner(new Duvaz::ToolRemoteVersioner("http://127.0.0.1:9/patch", "Rero", 5));
    std::string request;
    if (!versioner->Format("", &request)) {
        std::abort();
    }
    versioner->Parse(answer);
    const Duvaz::ToolRemoteVersioner::PatchInfo& info = versioner->GetPatchInfo();
    if (info.incrementalName.find('/') != std::string::npos || info.fullName.find('/') != std::string::npos) {
        std::abort();
    }
    for (const Duvaz::Versioning::Record& record : versioner->records) {
        Duvaz::ProductConfig config;
        Duvaz::OnDemandVersioner::ReadConfigAnswer(record.value, &config);
        config.GetMfilName("m3");
        config.GetTorrentName("m3");
        Duvaz::RemoteInstructions blobs("m3");
        if (blobs.ParseBlobAnswer(record.value) && blobs.gameUrl.size() >= 1024) {
            std::abort();
        }
    }
    return 0;
}

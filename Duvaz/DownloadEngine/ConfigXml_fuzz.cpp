// Feeds arbitrary bytes to the configuration XML reader, then asks the record everything a caller
// asks, and checks what the streaming manifest text relies on: every stored server has an id and a
// base URL ending in '/', neither holding a control character.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Duvaz/DownloadEngine/RemoteConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Downloader::RemoteConfigData record(Version::FourCharCode::FromString("WoW"));
    std::vector<std::string> skipped;
    Downloader::ParseConfigXml(reinterpret_cast<const char*>(data), size, &record, &skipped);
    for (const auto& [id, url] : record.GetServers()) {
        if (id.empty() || url.empty() || url.back() != '/') {
            std::abort();
        }
        for (const std::string* text : {&id, &url}) {
            for (const char c : *text) {
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    std::abort();
                }
            }
        }
    }
    record.GetServerUrl();
    record.GetTorrentUrl();
    record.GetPortRange();
    record.GetPriorityFileUrl("WoW", "base");
    record.GetPriorityFileDigest("WoW", "base");
    record.GetBaselineUrl("enUS");
    record.DecayLevel(0);
    record.ChooseServer();
    return 0;
}

// Feeds arbitrary patch names, as the patch service gives them, to the apply path of a downloaded
// patch: a derived path is a prefix of the download path, ends in ".kvr" when the name carries a
// digest, and stops before the last ".torrent" otherwise.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Duvaz/Update/ToolUpdater.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string download = "/tmp/Zentrova-AgentUpdate_x/" + std::string(reinterpret_cast<const char*>(data), size);
    std::string apply;
    if (!Duvaz::DeriveApplyPath(download, &apply)) {
        return 0;
    }
    Require(apply.size() <= download.size());
    Require(download.compare(0, apply.size(), apply) == 0);
    const bool endsInKvr = apply.size() >= 4 && apply.compare(apply.size() - 4, 4, ".kvr") == 0;
    const bool cutAtTorrent = download.compare(apply.size(), 8, ".torrent") == 0;
    Require(endsInKvr || cutAtTorrent);
    return 0;
}

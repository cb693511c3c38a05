// Feeds arbitrary bytes as a configuration blob: its sections selected for a product's tags and merged
// the way a remote configuration merges its two blobs.
#include <cstdint>
#include <string>

#include "Duvaz/Json/Json.h"
#include "Duvaz/Versioning/ConfigBlobs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Duvaz::JsonDocument blob(std::string(reinterpret_cast<const char*>(data), size));
    if (!blob.IsValid()) {
        return 0;
    }
    Duvaz::ConfigTagFilter filter({"enUS", "Mac", "config"});
    const json::Object selected = Duvaz::SelectConfigSections(filter, blob.GetObject());
    Duvaz::MergeJsonObjects(selected, blob.GetObject());
    Duvaz::MergeJsonObjects(blob.GetObject(), selected);
    return 0;
}

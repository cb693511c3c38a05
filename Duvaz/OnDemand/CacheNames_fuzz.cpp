// Feeds arbitrary archive file names and "(patch_metadata)" texts to the cache naming: the input is
// a file name, a zero byte and the metadata text. Every name it gives lies in the data folder's
// "Cache" folder, ends in ".kvr" unless cut at the library's name length, and fits that length.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Duvaz/OnDemand/CacheResolver.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void Check(const std::string& name, const std::string& dataFolder) {
    Require(name.size() < 1025);
    Require(name.compare(0, dataFolder.size() + 6, dataFolder + "Cache/") == 0);
    Require(name.size() >= 1023 || name.compare(name.size() - 4, 4, ".kvr") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string fileName = input.substr(0, split);
    const std::string metadata = split == std::string::npos ? std::string() : input.substr(split + 1);

    const Duvaz::CacheResolver resolver("/g/Data", "upd", "enUS", nullptr);
    const std::string& folder = resolver.GetDataFolder();
    std::string name;
    for (const char* kind : {"patch", "soundcache-patch"}) {
        if (resolver.BuildCacheNameForDataSet(metadata, fileName, kind, &name)) {
            Check(name, folder);
        }
        if (resolver.BuildCacheNameForPath(fileName, kind, &name)) {
            Check(name, folder);
        }
    }
    if (resolver.BuildSoundCacheName(fileName, &metadata, &name)) {
        Check(name, folder);
    }
    if (resolver.BuildSoundCacheName(fileName, nullptr, &name)) {
        Check(name, folder);
    }
    Require(Duvaz::CacheResolver::BuildSuffix(fileName).size() <= 9);
    return 0;
}

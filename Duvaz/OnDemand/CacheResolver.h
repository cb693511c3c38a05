// Names the cache archives that receive rebuilt game files: the patch cache of a patched file and the
// sound cache of a WAV file converted from Ogg Vorbis, in the folder "Cache" of the game's data
// folder, and finds them among the open archives. It opens nothing and owns no archive.
#pragma once

#include <cstdint>
#include <string>

#include "System/Lock/Lock.h"

namespace Duvaz {

class CacheResolver : public Zentrova::Lock::RefCounted {
public:
    // baseFolder: the folder of the data set "base" ("base/" when null). The data folder gets '/'
    // separators and one trailing '/'.
    CacheResolver(std::string dataFolder, std::string updatePrefix, std::string locale, const char* baseFolder);

    // The open patch cache of a source archive whose file name begins with the update prefix; 0 when
    // there is none or it is not open.
    uint64_t GetPatchTarget(uint64_t sourceArchive) const;
    // The open sound cache of a source archive; 0 when it has none or it is not open.
    uint64_t GetSoundCacheTarget(uint64_t sourceArchive) const;

    // "<data folder>Cache/<folder><kind>-<data set><build suffix>.kvr", the data set being the text of
    // the source archive's "(patch_metadata)"; false when it has none.
    bool BuildCacheName(uint64_t sourceArchive, const std::string& sourceFileName, const std::string& kind,
                        std::string* out) const;
    // The same name for a data set given as text.
    bool BuildCacheNameForDataSet(const std::string& dataSet, const std::string& sourceFileName,
                                  const std::string& kind, std::string* out) const;
    // The same name for the update archive at path: its data set is the text between the last two
    // '-' of its file name. False for a file name with fewer than two '-'.
    bool BuildCacheNameForPath(const std::string& path, const std::string& kind, std::string* out) const;
    // The sound cache name for a source archive's file name, whose data set (for an update archive)
    // is given; false when that archive has no sound cache.
    bool BuildSoundCacheName(const std::string& sourceFileName, const std::string* dataSet, std::string* out) const;

    static bool IsChineseLocale(const char* locale);
    bool IsUpdateArchive(const std::string& fileName) const;
    bool ContainsLocale(const std::string& fileName) const;

    // The source file name from its last '-' on, at most 9 characters, cut at its last '.'; empty
    // without a '-'.
    static std::string BuildSuffix(const std::string& fileName);

    const std::string& GetDataFolder() const { return dataFolder_; }

private:
    std::string baseFolder_;
    std::string dataFolder_;
    std::string updatePrefix_;
    std::string locale_;
};

}  // namespace Duvaz

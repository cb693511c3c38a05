/*
 * Builds the name of a cache archive from a source archive's file name and data set, then looks
 * that name up among the open archives. The two target lookups start from a handle: they ask the
 * library for its file name, read the metadata text where the update prefix calls for it, build
 * the name and return the handle found. The name builders need no open archive, except the one
 * that reads the data set itself. The four strings set by the constructor do not change
 * afterwards.
 */
#include "Duvaz/OnDemand/CacheResolver.h"

#include <cstring>
#include <utility>

#include "System/File/Path.h"
#include "System/Kevra/SFile.h"
#include "System/String/String.h"
#include "System/Util/StackBuffer.h"

namespace Duvaz {

namespace {

constexpr size_t kPathBufferSize = 1025;
constexpr size_t kNameBufferSize = 1024;
// The limit counts the '-' itself, so at most eight characters follow it.
constexpr size_t kBuildSuffixLimit = 9;

struct SoundCache {
    const char* archive;
    const char* target;
};
constexpr SoundCache kSoundCaches[] = {
    {"expansion1.KVR", "Cache/soundcache-1.kvr"}, {"expansion2.KVR", "Cache/soundcache-2.kvr"},
    {"expansion3.KVR", "Cache/soundcache-3.kvr"}, {"expansion4.KVR", "Cache/soundcache-4.kvr"},
    {"sound.KVR", "Cache/soundcache-0.kvr"},
};

// A name as the library's 1024-byte buffers hold it.
std::string Bounded(std::string name) {
    // One place is kept for the ending zero: a name of 1024 characters is cut to 1023, and one of
    // 1023 stays whole.
    if (name.size() >= kNameBufferSize) {
        name.resize(kNameBufferSize - 1);
    }
    return name;
}

bool GetSourceName(uint64_t archive, std::string* fileName) {
    char path[kNameBufferSize];
    if (!SFileGetArchiveName(archive, path, sizeof(path))) {
        return false;
    }
    path[sizeof(path) - 1] = '\0';
    *fileName = Zentrova::File::GetFileName(path);
    return true;
}

bool ReadDataSet(uint64_t archive, std::string* dataSet) {
    Zentrova::Util::StackBuffer<4096> text;
    // Handle 0 is refused before the library is asked. On failure dataSet keeps its old value.
    if (archive == 0 || !SFileGetPatchMetadata(archive, &text)) {
        return false;
    }
    const char* bytes = reinterpret_cast<const char*>(text.Data());
    // The length is bounded by the buffer's size, since the text need not hold a zero byte.
    dataSet->assign(bytes, strnlen(bytes, text.Size()));
    return true;
}

}  // namespace

CacheResolver::CacheResolver(std::string dataFolder, std::string updatePrefix, std::string locale,
                             const char* baseFolder)
    : baseFolder_(baseFolder != nullptr ? baseFolder : "base/"),
      dataFolder_(std::move(dataFolder)),
      updatePrefix_(std::move(updatePrefix)),
      locale_(std::move(locale)) {
    // Separators are changed before the last one is tested, so "C:\g\" becomes "C:/g/" and gets no
    // second '/'. An empty folder stays empty.
    for (char& c : dataFolder_) {
        c = c == '\\' ? '/' : c;
    }
    if (!dataFolder_.empty() && dataFolder_.back() != '/') {
        dataFolder_ += '/';
    }
}

std::string CacheResolver::BuildSuffix(const std::string& fileName) {
    const size_t dash = fileName.rfind('-');
    if (dash == std::string::npos) {
        return std::string();
    }
    // The length cut comes before the search for '.': "-12345.kvr" is first cut to "-12345.kv",
    // then to "-12345".
    std::string suffix = fileName.substr(dash, kBuildSuffixLimit);
    const size_t dot = suffix.rfind('.');
    if (dot != std::string::npos) {
        suffix.resize(dot);
    }
    return suffix;
}

bool CacheResolver::BuildCacheNameForDataSet(const std::string& text, const std::string& sourceFileName,
                                             const std::string& kind, std::string* out) const {
    // Texts end at their first zero byte, as the library's do.
    const std::string dataSet = text.substr(0, text.find('\0'));
    const std::string suffix = BuildSuffix(sourceFileName.substr(0, sourceFileName.find('\0')));
    // Case is ignored when choosing the folder, but the file name keeps the data set's spelling:
    // "BASE" gives "base/patch-BASE-7.kvr".
    const std::string folder = Zentrova::String::EqualNoCase(dataSet.c_str(), "base") ? baseFolder_ : dataSet + "/";
    const std::string relative = "Cache/" + folder + kind + "-" + dataSet + suffix + ".kvr";
    char buffer[kPathBufferSize];
    Zentrova::File::JoinPath(buffer, sizeof(buffer), dataFolder_.c_str(), relative.c_str());
    *out = buffer;
    return true;
}

bool CacheResolver::BuildCacheName(uint64_t sourceArchive, const std::string& sourceFileName,
                                   const std::string& kind, std::string* out) const {
    std::string dataSet;
    return ReadDataSet(sourceArchive, &dataSet) && BuildCacheNameForDataSet(dataSet, sourceFileName, kind, out);
}

bool CacheResolver::BuildCacheNameForPath(const std::string& path, const std::string& kind, std::string* out) const {
    const std::string name = Zentrova::File::GetFileName(path.c_str());
    const size_t last = name.rfind('-');
    // A '-' at index 0 must stop here, because last - 1 would wrap and the search below would find
    // the same '-' again.
    if (last == std::string::npos || last == 0) {
        return false;
    }
    const size_t before = name.rfind('-', last - 1);
    if (before == std::string::npos) {
        return false;
    }
    // For "upd-enUS-12345.kvr", before is 3 and last is 8, so four characters from index 4 give
    // "enUS".
    return BuildCacheNameForDataSet(name.substr(before + 1, last - before - 1), name, kind, out);
}

bool CacheResolver::BuildSoundCacheName(const std::string& sourceFileName, const std::string* dataSet,
                                        std::string* out) const {
    // Tested before the locale, as "upd-enUS-99.kvr" matches both. An update archive without a
    // data set gets no name instead of the locale's.
    if (IsUpdateArchive(sourceFileName)) {
        return dataSet != nullptr && BuildCacheNameForDataSet(*dataSet, sourceFileName, "soundcache-patch", out);
    }
    if (ContainsLocale(sourceFileName)) {
        *out = Bounded(dataFolder_ + "Cache/" + locale_ + "/soundcache-" + locale_ + ".kvr");
        return true;
    }
    for (const SoundCache& cache : kSoundCaches) {
        if (Zentrova::String::EqualNoCase(sourceFileName.c_str(), cache.archive)) {
            *out = Bounded(dataFolder_ + cache.target);
            return true;
        }
    }
    return false;
}

uint64_t CacheResolver::GetPatchTarget(uint64_t sourceArchive) const {
    std::string fileName;
    std::string target;
    if (!GetSourceName(sourceArchive, &fileName) || !IsUpdateArchive(fileName) ||
        !BuildCacheName(sourceArchive, fileName, "patch", &target)) {
        return 0;
    }
    return SFileFindOpenArchive(target.c_str(), nullptr);
}

uint64_t CacheResolver::GetSoundCacheTarget(uint64_t sourceArchive) const {
    std::string fileName;
    if (!GetSourceName(sourceArchive, &fileName)) {
        return 0;
    }
    std::string dataSet;
    // A failed read is passed on as null, which differs from an empty text: null yields no name.
    const bool hasDataSet = IsUpdateArchive(fileName) && ReadDataSet(sourceArchive, &dataSet);
    std::string target;
    if (!BuildSoundCacheName(fileName, hasDataSet ? &dataSet : nullptr, &target)) {
        return 0;
    }
    return SFileFindOpenArchive(target.c_str(), nullptr);
}

bool CacheResolver::IsChineseLocale(const char* locale) {
    return Zentrova::String::EqualNoCase(locale, "zhCN") || Zentrova::String::EqualNoCase(locale, "enCN");
}

bool CacheResolver::IsUpdateArchive(const std::string& fileName) const {
    // Case matters, and a name shorter than the prefix does not match.
    return fileName.compare(0, updatePrefix_.size(), updatePrefix_) == 0;
}

bool CacheResolver::ContainsLocale(const std::string& fileName) const {
    return fileName.find(locale_) != std::string::npos;
}

}  // namespace Duvaz

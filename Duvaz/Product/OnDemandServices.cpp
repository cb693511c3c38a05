#include "Duvaz/Product/OnDemandServices.h"

#include <mutex>
#include <utility>

#include "System/File/Path.h"
#include "System/String/String.h"

namespace Duvaz {

namespace {

constexpr size_t kPathBufferSize = 1025;
constexpr size_t kBuildSuffixLimit = 9;

std::mutex openerMutex;
ProductArchiveOpener& Opener() {
    static ProductArchiveOpener opener;
    return opener;
}

}  // namespace

CacheResolver::CacheResolver(std::string dataFolder, std::string updatePrefix, std::string locale,
                             const char* baseFolder)
    : dataFolder_(std::move(dataFolder)),
      updatePrefix_(std::move(updatePrefix)),
      locale_(std::move(locale)),
      baseFolder_(baseFolder != nullptr ? baseFolder : "base/") {
    for (char& c : dataFolder_) {
        c = c == '\\' ? '/' : c;
    }
}

bool CacheResolver::BuildCacheNameForPath(const std::string& path, const std::string& kind, std::string* out) const {
    const std::string name = Zentrova::File::GetFileName(path.c_str());
    const size_t last = name.rfind('-');
    if (last == std::string::npos || last == 0) {
        return false;
    }
    const size_t before = name.rfind('-', last - 1);
    if (before == std::string::npos) {
        return false;
    }
    std::string suffix = name.substr(last, kBuildSuffixLimit);
    const size_t dot = suffix.rfind('.');
    if (dot != std::string::npos) {
        suffix.resize(dot);
    }
    const std::string dataSet = name.substr(before + 1, last - before - 1);
    const std::string folder = Zentrova::String::EqualNoCase(dataSet.c_str(), "base") ? baseFolder_ : dataSet + "/";
    const std::string relative = "Cache/" + folder + kind + "-" + dataSet + suffix + ".kvr";
    char buffer[kPathBufferSize];
    Zentrova::File::JoinPath(buffer, sizeof(buffer), dataFolder_.c_str(), relative.c_str());
    *out = buffer;
    return true;
}

bool OpenProductArchives(Product& product, ProductArchives* out) {
    ProductArchiveOpener opener;
    {
        std::lock_guard<std::mutex> guard(openerMutex);
        opener = Opener();
    }
    return opener && opener(product, out);
}

void SetProductArchiveOpener(ProductArchiveOpener opener) {
    std::lock_guard<std::mutex> guard(openerMutex);
    Opener() = std::move(opener);
}

}  // namespace Duvaz

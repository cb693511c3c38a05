// What the product's checks need of the on-demand updater, which is not built yet: the naming of the
// patch cache archives (the cache resolver) and the product's archives opened as plain files for the
// check of the files extracted from them (the archive helper of its archive set). The naming is the
// resolver's rule for the path of an update archive; no archive is opened until the archive set lands
// (tests install an opener of their own).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Duvaz {

class Product;

// Names the cache archives below a product's data folder.
class CacheResolver {
public:
    // baseFolder: the folder of the data set "base" ("base/" when null).
    CacheResolver(std::string dataFolder, std::string updatePrefix, std::string locale, const char* baseFolder);

    // "<data folder>/Cache/<folder><kind>-<data set><build suffix>.kvr" for the update archive at path:
    // the data set is the text between the last two '-' of its file name, the build suffix the text
    // from the last '-' (at most 9 characters) cut at its last '.', the folder "<data set>/" or, for the
    // data set "base" (any case), the base folder. False for a file name with fewer than two '-'.
    bool BuildCacheNameForPath(const std::string& path, const std::string& kind, std::string* out) const;

private:
    std::string dataFolder_;
    std::string updatePrefix_;
    std::string locale_;
    std::string baseFolder_;
};

// One of a product's archives, open for a walk of its listing.
class ProductArchive {
public:
    virtual ~ProductArchive() = default;
    // The archive's path.
    virtual std::string GetName() const = 0;
    // onFile (name, size the archive records) for each file entry and onFolder (name) for each folder
    // entry, in listing order, until one answers false.
    virtual void ForEachEntry(const std::function<bool(const std::string&, uint64_t)>& onFile,
                              const std::function<bool(const std::string&)>& onFolder) = 0;
};
using ProductArchives = std::vector<std::unique_ptr<ProductArchive>>;

// Opens the product's archives as plain files; false when they cannot be opened (the built-in opener:
// always, until the on-demand updater's archive set is built).
bool OpenProductArchives(Product& product, ProductArchives* out);
// Tests replace the opener; an empty one restores the built-in.
using ProductArchiveOpener = std::function<bool(Product&, ProductArchives*)>;
void SetProductArchiveOpener(ProductArchiveOpener opener);

}  // namespace Duvaz

// What the product's checks need of the on-demand updater: the naming of the patch cache archives
// (the cache resolver, Duvaz/OnDemand) and the product's archives opened as plain files for the check
// of the files extracted from them (an archive set in folder mode; tests may install an opener of
// their own).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/OnDemand/ArchiveSet.h"
#include "Duvaz/OnDemand/CacheResolver.h"

namespace Duvaz {

class Product;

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

// What an archive set reads of the product.
ArchiveSetProduct MakeArchiveSetProduct(const Product& product);

// Opens the product's archives as plain files: the archives of the current streaming manifest that
// a folder-mode archive set lists, in its order. False when the set cannot be built.
bool OpenProductArchives(Product& product, ProductArchives* out);
// Tests replace the opener; an empty one restores the built-in.
using ProductArchiveOpener = std::function<bool(Product&, ProductArchives*)>;
void SetProductArchiveOpener(ProductArchiveOpener opener);

}  // namespace Duvaz

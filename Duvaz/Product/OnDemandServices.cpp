/*
 * Opens a product's archives for a walk of their listings. The product's fields are copied into
 * the facts an archive set is built from, and every archive of the built set goes to the caller in
 * a wrapper that shares ownership of the set. An installed opener replaces that whole path. The
 * mutex covers the stored opener alone, not the opening.
 */
#include "Duvaz/Product/OnDemandServices.h"

#include <memory>
#include <mutex>
#include <utility>

#include "Duvaz/Product/Product.h"
#include "System/Kevra/SFile.h"

namespace Duvaz {

namespace {

std::mutex openerMutex;
ProductArchiveOpener& Opener() {
    static ProductArchiveOpener opener;
    return opener;
}

// The set and the facts it reads live as long as any of its archives is in use.
struct BuiltSet {
    // Declared before set, which gets a pointer to it in Build, so the set is destroyed first and
    // never outlives these facts.
    ArchiveSetProduct product;
    ArchiveSet set{true, true};
};

class SetArchive : public ProductArchive {
public:
    SetArchive(std::shared_ptr<BuiltSet> set, Zentrova::Lock::RefPtr<ArchiveHelper> archive)
        : set_(std::move(set)), archive_(std::move(archive)) {}

    std::string GetName() const override { return archive_->GetPath(); }

    void ForEachEntry(const std::function<bool(const std::string&, uint64_t)>& onFile,
                      const std::function<bool(const std::string&)>&) override {
        char name[1024];
        for (Zentrova::Kevra::Enumerator* enumerator = archive_->NextEnumerator(); enumerator != nullptr;
             enumerator = archive_->NextEnumerator()) {
            uint32_t answer;
            while ((answer = SFileEnumeratorNext(enumerator, name, sizeof(name))) == Zentrova::Kevra::kEnumFile ||
                   answer == Zentrova::Kevra::kEnumDeletionMarker) {
                SFileHandle* file = nullptr;
                // A deletion marker skips the open, and an entry that cannot be opened is passed
                // over as well; neither ends the walk.
                if (answer != Zentrova::Kevra::kEnumFile || !archive_->OpenFile(name, 0, &file)) {
                    continue;
                }
                const uint64_t size = SFileGetFileSize(file);
                SFileCloseFile(file);
                if (!onFile(name, size)) {
                    archive_->CloseEnumerator();
                    return;
                }
            }
        }
        archive_->CloseEnumerator();
    }

private:
    std::shared_ptr<BuiltSet> set_;
    // Declared after set_, so this reference is released before the wrapper's share of the set.
    Zentrova::Lock::RefPtr<ArchiveHelper> archive_;
};

bool OpenWithArchiveSet(Product& product, ProductArchives* out) {
    auto built = std::make_shared<BuiltSet>();
    built->product = MakeArchiveSetProduct(product);
    if (built->set.Build(&built->product) != 0) {
        return false;
    }
    for (const auto& archive : built->set.GetArchives()) {
        out->push_back(std::make_unique<SetArchive>(built, archive));
    }
    return true;
}

}  // namespace

ArchiveSetProduct MakeArchiveSetProduct(const Product& product) {
    const ProductFields& f = product.fields;
    ArchiveSetProduct facts;
    facts.selectedLocale = f.selectedLocale;
    facts.currentVersion = f.currentVersion;
    facts.archiveOverrideSubpath = f.archiveOverrideSubpath;
    facts.updatePattern = f.updateRegex;
    facts.folderPattern = Product::kFinalArchivePattern;
    facts.convertOgg = f.performOggToWav;
    // Either of the two lowest bits turns sparse on: 6 & 3 is 2, so true; 4 & 3 is 0, so false.
    facts.useSparse = (f.useSparse & 3) != 0;
    facts.fullpathHash = f.fullpathHash;
    facts.installDir = f.installDir;
    facts.dataDir = product.GetDataDirPath();
    facts.baseUpdateFilesDirGiven = f.baseUpdateFilesDirGiven;
    facts.baseUpdateFilesDir = f.baseUpdateFilesDir;
    return facts;
}

bool OpenProductArchives(Product& product, ProductArchives* out) {
    ProductArchiveOpener opener;
    {
        // The opener is copied under the lock and called after its release, so an opener may
        // itself call SetProductArchiveOpener without deadlocking.
        std::lock_guard<std::mutex> guard(openerMutex);
        opener = Opener();
    }
    return opener ? opener(product, out) : OpenWithArchiveSet(product, out);
}

void SetProductArchiveOpener(ProductArchiveOpener opener) {
    std::lock_guard<std::mutex> guard(openerMutex);
    Opener() = std::move(opener);
}

}  // namespace Duvaz

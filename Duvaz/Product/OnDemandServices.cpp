#include "Duvaz/Product/OnDemandServices.h"

#include <mutex>
#include <utility>

namespace Duvaz {

namespace {

std::mutex openerMutex;
ProductArchiveOpener& Opener() {
    static ProductArchiveOpener opener;
    return opener;
}

}  // namespace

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

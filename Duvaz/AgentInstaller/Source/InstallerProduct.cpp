/*
 * Holds the product tables and the product object that the rest of the installer asks for its
 * specific behaviour. Until SetProductSpecific is given an object, GetProductSpecific answers with
 * the base product and its neutral defaults. The product type code is looked up through the tables
 * and the symbols in a fixed order.
 */
#include "Duvaz/AgentInstaller/Source/InstallerProduct.h"

#include <atomic>

#include "Duvaz/AgentInstaller/Source/AttributeParser.h"

namespace {

BaseProductSpecific g_baseProduct;
// Null stands for "no product set". The pointer is not owned: the object must stay alive while it
// is set, and setting null goes back to g_baseProduct.
std::atomic<BaseProductSpecific*> g_product{nullptr};

}  // namespace

InstallerProductDefs& InstallerProductDefs::Instance() {
    static InstallerProductDefs table;
    return table;
}

std::string InstallerProductData::GetUnknownSymbolText(std::string_view name) const {
    // Fallback texts for names the table lacks: only the display name has one, other names become
    // empty.
    return name == "DisplayProductName" ? "Installer" : "";
}

InstallerProductData& InstallerProductData::Instance() {
    static InstallerProductData table;
    return table;
}

BaseProductSpecific::~BaseProductSpecific() = default;

bool BaseProductSpecific::IsDatasetIncluded(const std::vector<std::string>&) { return true; }

void BaseProductSpecific::SetInstallConditions() {}

std::string BaseProductSpecific::GetWindowTitle() {
    return InstallerProductData::Instance().Expand("{DisplayProductName}");
}

namespace {

// Made at start-up like the other static tables, not at first use.
[[maybe_unused]] const InstallerProductDefs& g_defsAtStart = InstallerProductDefs::Instance();
[[maybe_unused]] const InstallerProductData& g_dataAtStart = InstallerProductData::Instance();

}  // namespace

int32_t BaseProductSpecific::AdjustConflictResolution(const ConflictResolution& resolution, const std::string&) {
    return resolution.kind;
}

BaseProductSpecific& GetProductSpecific() {
    // Pairs with the release store in SetProductSpecific, so a thread that sees the pointer also
    // sees the object as it was when it was set.
    BaseProductSpecific* product = g_product.load(std::memory_order_acquire);
    return product != nullptr ? *product : g_baseProduct;
}

void SetProductSpecific(BaseProductSpecific* product) { g_product.store(product, std::memory_order_release); }

bool IsUserAdministrator() { return true; }

// An empty ProductTypeCode counts as missing. The ProductCode symbol is returned whenever it
// exists, even when empty; only without it is the definitions table expanded.
std::string GetProductTypeCode() {
    const std::string* type = InstallerProductDefs::Instance().Find("ProductTypeCode");
    if (type != nullptr && !type->empty()) {
        return *type;
    }
    if (const std::string* code = Symbols::Instance().Find("ProductCode")) {
        return *code;
    }
    return InstallerProductDefs::Instance().Expand("{ProductCode}");
}

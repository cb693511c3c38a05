#include "Duvaz/AgentInstaller/Source/ProductTables.h"

InstallerProductDefs& InstallerProductDefs::Instance() {
    static InstallerProductDefs table;
    return table;
}

std::string InstallerProductData::GetUnknownSymbolText(std::string_view name) const {
    return name == "DisplayProductName" ? "Installer" : "";
}

InstallerProductData& InstallerProductData::Instance() {
    static InstallerProductData table;
    return table;
}

namespace {

// Made at start-up like the other static tables, not at first use.
[[maybe_unused]] const InstallerProductDefs& g_defsAtStart = InstallerProductDefs::Instance();
[[maybe_unused]] const InstallerProductData& g_dataAtStart = InstallerProductData::Instance();

}  // namespace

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

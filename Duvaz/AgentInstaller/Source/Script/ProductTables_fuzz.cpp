// Bytes as a tome's "ProductDefs.xml", "ProductData.xml" and "Launcher.db" (in that order, split at
// their first two zero bytes), read into the product tables as start-up reads them, then the
// answers derived from them: the product type code, the window title, the locale code of the
// launcher's text, the expansion of the keys the installer reads and the required space.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Duvaz/AgentInstaller/Source/Engine/InstallerEntry.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTableParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const size_t first = bytes.find('\0');
    const size_t second = first == std::string_view::npos ? first : bytes.find('\0', first + 1);
    const std::string_view defs = bytes.substr(0, first);
    const std::string_view productData = first == std::string_view::npos ? std::string_view() : bytes.substr(first + 1, second - first - 1);
    const std::string_view launcher = second == std::string_view::npos ? std::string_view() : bytes.substr(second + 1);

    InstallerProductDefs& defsTable = InstallerProductDefs::Instance();
    InstallerProductData& dataTable = InstallerProductData::Instance();
    SymbolTableParser defsParser(defsTable, kProductDefsElement, SymbolTableParser::kClearTable);
    defsParser.LoadXMLFromMemory(defs.data(), defs.size());
    SymbolTableParser dataParser(dataTable, kProductDataElement, SymbolTableParser::kClearTable);
    dataParser.LoadXMLFromMemory(productData.data(), productData.size());
    if (!launcher.empty()) {
        defsTable.SetBaseValue("LocCode", std::string(launcher));
    }
    if (const std::string* code = defsTable.Find("ProductCode")) {
        Symbols::Instance().SetBaseValue("ProductCode", *code);
    }

    GetProductTypeCode();
    InstallerPlatform::GetLocaleFromLanguageName(defsTable.Expand("{LocCode}").c_str());
    {
        BaseProductSpecific product;
        product.GetWindowTitle();
    }
    dataTable.Expand("{DisplayProductName} {ProductName} {BaseInstallRegistryKey} {ProductLocaleCode} {Web_Install}");
    ParseRequiredSpace(dataTable.Expand("{UIRequiredSpace}"));
    defsTable.Expand("{LocCodeList} {UseInstalledLocale} {patchLocale} {TrialCode} {Rebaseline}");

    defsTable.Clear();
    dataTable.Clear();
    Symbols::Instance().Clear();
    return 0;
}

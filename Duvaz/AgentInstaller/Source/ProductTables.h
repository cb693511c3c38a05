// The two tables that describe the product being installed, read from the installer data archive at
// each engine start: the product data ("ProductVariant.xml" and "ProductData.xml", block element
// "product_data": names, install locations, registry keys, data archive names, switches) and the
// product definitions ("ProductDefs.xml", block element "product_defs": codes and locales). One
// instance of each per process, made at static initialisation and refilled by every start-up.
#pragma once

#include <string>
#include <string_view>

#include "Duvaz/AgentInstaller/Source/SymbolTable.h"

// The product definitions; a missing name keeps its token.
class InstallerProductDefs : public SymbolTable {
public:
    static InstallerProductDefs& Instance();
};

// The product data: a missing "DisplayProductName" (exactly that name) reads "Installer", any other
// missing name reads empty.
class InstallerProductData : public SymbolTable {
public:
    std::string GetUnknownSymbolText(std::string_view name) const override;
    static InstallerProductData& Instance();
};

// The block elements of the two tables' documents.
inline constexpr char kProductDataElement[] = "product_data";
inline constexpr char kProductDefsElement[] = "product_defs";

// "{ProductTypeCode}" of the product definitions when set and not empty, else "{ProductCode}" of
// Symbols, else "{ProductCode}" of the product definitions.
std::string GetProductTypeCode();

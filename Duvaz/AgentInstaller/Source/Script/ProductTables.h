// The two tables that describe the product being installed, read from the installer data archive at
// each engine start: the product data ("ProductVariant.xml" and "ProductData.xml", block element
// "product_data": names, install locations, registry keys, data archive names, switches) and the
// product definitions ("ProductDefs.xml", block element "product_defs": codes and locales). One
// instance of each per process, made at static initialisation and refilled by every start-up.
#pragma once

#include <string>
#include <string_view>
#include <cstdint>

#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"

class KVRArchive;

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

// The product type code: "ProductTypeCode" of the definitions when held and not empty, else
// "ProductCode" of Symbols when held and not empty, else the definitions' "{ProductCode}" (the token
// itself when they lack it).
std::string GetProductTypeCode();

// Opens the archive at relativePath below baseFolder (joined into at most 1024 characters, open value
// 1000, no flags); true when the open's code is below WARNING.
bool OpenArchiveAtJoinedPath(KVRArchive& archive, const std::string& baseFolder, const std::string& relativePath);

// Reads "ProductData.xml" into the product data (emptied first) from the first of "Installer UI.KVR",
// "Installer Tome.KVR" and "Installer Tome 1.KVR" that opens below the volume root. Always true: when
// none opens, or the document cannot be read whole, the product data stays as it was.
bool ReloadProductDataFromVolume(const std::string& volumeRoot);
// The product data's "EnableRedMipExtraction" read as a number, not 0; false without it.
bool IsRedMipExtractionEnabled();
// Decimal digits up to the first non-digit, saturating at the largest 64-bit value; "" gives 0.
int64_t ParseDecimalSize(const std::string& text);

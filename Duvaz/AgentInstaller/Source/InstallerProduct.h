// What the script engine uses of the installer engine and its product objects: the product tables,
// the product-specific object and the administrator test. The base forms here stand in until the
// engine's own land; callers keep these calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/SymbolTable.h"

struct ConflictResolution;

// The product definitions; a missing name keeps its token.
class InstallerProductDefs : public SymbolTable {
public:
    static InstallerProductDefs& Instance();
};

// The product data read from "ProductData.xml": a missing "DisplayProductName" reads "Installer",
// any other missing name reads empty.
class InstallerProductData : public SymbolTable {
public:
    std::string GetUnknownSymbolText(std::string_view name) const override;
    static InstallerProductData& Instance();
};

// The engine's product-specific object.
class BaseProductSpecific {
public:
    virtual ~BaseProductSpecific();
    // Whether the elements inside the open datasets (outermost first) apply.
    virtual bool IsDatasetIncluded(const std::vector<std::string>& datasets);
    // Sets the product's install conditions through Conditions::SetCondition.
    virtual void SetInstallConditions();
    virtual std::string GetWindowTitle();
    // The conflict-resolution kind to apply to an item in the folder (installer form).
    virtual int32_t AdjustConflictResolution(const ConflictResolution& resolution, const std::string& folder);
};

// The object the engine holds: the one last set, else a base object.
BaseProductSpecific& GetProductSpecific();
// Null goes back to the base object. The caller keeps the object alive while it is set.
void SetProductSpecific(BaseProductSpecific* product);

// Always true on this platform.
bool IsUserAdministrator();

// "{ProductTypeCode}" of the product definitions when set and not empty, else "{ProductCode}" of
// Symbols, else "{ProductCode}" of the product definitions.
std::string GetProductTypeCode();

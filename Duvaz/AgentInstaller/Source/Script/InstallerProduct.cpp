/*
 * Holds the default behaviour every product starts from, and the table that turns a product type
 * text into an object. RegisterProductMakers fills the table's makers, CreateProductSpecific finds
 * a row through FindProductTypeRow and calls the maker for the mode, and SetProductSpecific
 * publishes the object that GetProductSpecific then hands out. The table starts with null makers,
 * so registration has to come before creation. Until an object is set, or after null is set, a
 * plain base object answers instead.
 */
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"

#include <atomic>
#include <cstring>

#include "Duvaz/AgentInstaller/Source/Script/AttributeParser.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/Version/ComponentCatalog.h"
#include "Shared/Shared/SRegCompat/SRegCompat.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace {

constexpr int kInstallFolderArgument = 30;
constexpr int kUninstallerArgument = 37;

// Never destroyed: its destructor would drop the blueprint collection during the process's exit.
BaseProductSpecific& FallbackProduct() {
    // Built on first use; the language makes that initialization happen once even when several
    // threads arrive together.
    static BaseProductSpecific* const product = new BaseProductSpecific;
    return *product;
}
// Not owned here. The release store and the acquire load pair up, so a thread that sees the
// pointer also sees the object as it was built before being set.
std::atomic<BaseProductSpecific*> g_product{nullptr};

}  // namespace

BaseProductSpecific::~BaseProductSpecific() { Version::ComponentBlueprints::DestroyInstance(); }

InstallerStatus BaseProductSpecific::Prepare(KVRArchive&) { return InstallerStatus(); }

bool BaseProductSpecific::IsDatasetIncluded(const std::vector<std::string>&) { return true; }

bool BaseProductSpecific::StoreInstallPath(const std::string&) { return true; }

std::string BaseProductSpecific::GetApplicationName() { return applicationName; }

void BaseProductSpecific::SetInstallConditions() {}

std::string BaseProductSpecific::GetInstalledPath() { return std::string(); }

int32_t BaseProductSpecific::AdjustConflictResolution(const ConflictResolution& resolution, const std::string&) {
    return resolution.kind;
}

// Outside streaming the folder handed in must already end in a separator, because the application
// name is appended directly. With "Game.app", "X:\G" is looked up as "X:\GGame.app", which is
// normally absent, so the source folder replaces it.
InstallerStatus BaseProductSpecific::FindInstalledProduct(std::string& installFolder, std::string& uninstallFolder,
                                                          bool userFacing) {
    const bool streaming = UsesStreaming();
    const std::string given = InstallerArgs::Get(kInstallFolderArgument);
    if (!given.empty()) {
        installFolder = ConvertToInstallerPath(given);
        EnsureTrailingChar(installFolder, '\\');
    } else if (!streaming) {
        const std::string application = ConcatenateTexts(installFolder, GetApplicationName());
        // Kind 0 is taken as nothing being at the path; any other kind keeps the folder handed in.
        if (Zentrova::File::GetPathKind(application.c_str()) == 0) {
            installFolder = GetInstallerSourceFolder();
        }
    }
    // Reached while streaming with no argument and no folder, or when the source folder is empty
    // too. The uninstall folder is left untouched on this way out.
    if (installFolder.empty()) {
        return MakeInstallerErrorStatus(
            userFacing ? FormatFileNotFound(GetApplicationName()) : "Unable to find installed product.",
            DefaultStatusDetail());
    }
    // The folder handed in and the source folder have not been converted yet; for the argument
    // this repeats what was done above.
    installFolder = ConvertToInstallerPath(installFolder);
    EnsureTrailingChar(installFolder, '\\');
    if (userFacing) {
        uninstallFolder = InstallerArgs::Get(kUninstallerArgument);
        if (!uninstallFolder.empty()) {
            // Argument 37 names the uninstaller itself, so its parent is the folder wanted.
            uninstallFolder = GetParentFolderPath(uninstallFolder);
        }
    }
    return InstallerStatus();
}

Version::ComponentCatalog* BaseProductSpecific::GetComponentBlueprints() {
    const int32_t set = GetComponentBlueprintSet();
    return set != Version::kProductNone ? Version::ComponentBlueprints::Instance(set) : nullptr;
}

int32_t BaseProductSpecific::GetComponentBlueprintSet() { return Version::kProductNone; }

bool BaseProductSpecific::UsesStreaming() { return false; }

bool BaseProductSpecific::UsesStreamingSetup() { return true; }

bool BaseProductSpecific::ShowReleaseNotes() { return true; }

std::string BaseProductSpecific::GetWindowTitle() {
    return InstallerProductData::Instance().Expand("{DisplayProductName}");
}

bool BaseProductSpecific::UsesProductDefinitions() { return true; }

bool BaseProductSpecific::StoreInstallPathUnderKey(const std::string& key, const std::string& installFolder) {
    // The alias write takes a native path, while callers hold the folder in installer form.
    const std::string folder = ConvertToNativePath(installFolder);
    const bool written =
        SRegCompat::WritePathAsAlias(key.c_str(), "InstallPath", folder.c_str(), SRegCompat::kLocalMachine);
    // A flush also writes out other pending values, so a failed write must not cause one.
    if (written) {
        SRegCompat::Flush();
    }
    return written;
}

// ---- The factory ----

namespace {
// The card game and the desktop application have no patcher. Makers come from the games' units:
// the products library registers them all (it links this one, not the reverse).
std::vector<ProductTypeRow>& MutableProductTypeTable() {
    // A local static, so a registration that runs during another unit's static initialization
    // still finds the table built. Rows with a patcher must stay ahead of those without, because
    // FindProductTypeRow stops at the first row lacking one in patch mode.
    static std::vector<ProductTypeRow> kRows = {
        {"simple_patch", true, nullptr, nullptr}, {"roa_patch", true, nullptr, nullptr},
        {"gl2_patch", true, nullptr, nullptr},    {"m3_patch", true, nullptr, nullptr},
        {"cdh_patch", false, nullptr, nullptr},
        {"vta_patch", false, nullptr, nullptr},
    };
    return kRows;
}
}  // namespace

const std::vector<ProductTypeRow>& ProductTypeTable() { return MutableProductTypeTable(); }

bool RegisterProductMakers(const char* name, ProductMaker patcher, ProductMaker product) {
    for (ProductTypeRow& row : MutableProductTypeTable()) {
        // Exact and case-sensitive, unlike the prefix match used for lookup, so a short name
        // cannot fill the wrong row.
        if (std::strcmp(row.name, name) == 0) {
            if (patcher != nullptr) {
                row.patcher = patcher;
            }
            if (product != nullptr) {
                row.product = product;
            }
            return true;
        }
    }
    return false;
}

const ProductTypeRow* FindProductTypeRow(const std::string& productType, bool patchMode) {
    for (const ProductTypeRow& row : ProductTypeTable()) {
        if (patchMode && !row.hasPatcher) {
            break;  // the rows without a patcher come last
        }
        // Only the type's length is compared, so "c" selects "cdh_patch" in install mode. A type
        // longer than the name fails at the name's end. With several candidates the first row
        // wins, which makes row order part of the result.
        if (Zentrova::String::EqualsNoCaseN(productType.c_str(), row.name, productType.size())) {
            return &row;
        }
    }
    return nullptr;
}

BaseProductSpecific* CreateProductSpecific(const std::string& productType, bool patchMode) {
    const ProductTypeRow* row = FindProductTypeRow(productType, patchMode);
    if (row == nullptr) {
        return nullptr;
    }
    const ProductMaker maker = patchMode ? row->patcher : row->product;
    // A known type whose maker is not registered gives null as well, so the caller cannot tell it
    // from an unknown type.
    return maker != nullptr ? maker() : nullptr;
}

std::string ConcatenateTexts(const std::string& first, const std::string& second) {
    return FormatString("%s%s", first.c_str(), second.c_str());
}

std::string FormatFileNotFound(const std::string& name) {
    return FormatLocalizedString("{File%sNotFound} {ContactTechSupport}", name.c_str());
}

BaseProductSpecific& GetProductSpecific() {
    BaseProductSpecific* product = g_product.load(std::memory_order_acquire);
    return product != nullptr ? *product : FallbackProduct();
}

void SetProductSpecific(BaseProductSpecific* product) { g_product.store(product, std::memory_order_release); }

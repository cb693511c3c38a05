// The product behaviour object: everything that differs between the games the installer serves
// (bootstrap archives, where an installed copy lies and how that is remembered, install conditions,
// which parts of a file list apply, streaming, the window title). The engine and the script engine
// ask it through these virtual operations and never test which game they install. One object per
// engine run, made by CreateProductSpecific from the product type and the patch mode. Not locked:
// start-up and the phases run one after the other; installer jobs call UsesStreaming only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"
#include "System/Status/InstallerStatus.h"
#include "Duvaz/AgentInstaller/Source/Script/ProductTables.h"

struct ConflictResolution;
class KVRArchive;
namespace Version {
class ComponentCatalog;
}

// A candidate installer data archive (the tome among them): a pattern of symbol tokens (it may start
// with a disc token) and the flags it is opened with.
struct BootstrapArchive {
    std::string pattern;
    uint32_t openFlags = 0;
};

class BaseProductSpecific {
public:
    BaseProductSpecific() = default;
    // Also destroys the process's component blueprint collection, so that the next product builds
    // its own.
    virtual ~BaseProductSpecific();
    BaseProductSpecific(const BaseProductSpecific&) = delete;
    BaseProductSpecific& operator=(const BaseProductSpecific&) = delete;

    std::vector<BootstrapArchive> bootstrapArchives;
    // Volume names of the install discs by disc number.
    std::vector<std::string> discNames;
    // The file name of the product's application bundle ("Morvane III.app").
    std::string applicationName;

    // After the tables are read. SUCCESS.
    virtual InstallerStatus Prepare(KVRArchive& tome);
    // Whether the elements inside the open datasets (outermost first) apply. True.
    virtual bool IsDatasetIncluded(const std::vector<std::string>& datasets);
    // Remembers the install folder. Stores nothing; true.
    virtual bool StoreInstallPath(const std::string& installFolder);
    virtual std::string GetApplicationName();
    // Sets the product's install conditions through Conditions::SetCondition. Nothing.
    virtual void SetInstallConditions();
    // The folder of an installed copy. Empty.
    virtual std::string GetInstalledPath();
    // The conflict-resolution kind to apply to an item in the folder (installer form). Unchanged.
    virtual int32_t AdjustConflictResolution(const ConflictResolution& resolution, const std::string& folder);
    // The install folder (in and out) of an installed copy: installer argument 30 when given; else,
    // without streaming, the folder handed in when the application is there, the installer's source
    // folder otherwise. ERROR when no folder results ("Unable to find installed product.", or with
    // userFacing the missing-file text naming the application). On success the folder is in
    // installer form with one trailing backslash and, with userFacing, the uninstall folder is the
    // parent of installer argument 37 (empty when that is).
    virtual InstallerStatus FindInstalledProduct(std::string& installFolder, std::string& uninstallFolder,
                                                 bool userFacing);
    // The process's component blueprint collection, made with GetComponentBlueprintSet on first use;
    // null when the product has no set.
    virtual Version::ComponentCatalog* GetComponentBlueprints();
    // The product's blueprint set (Version::ProductIndex); 0: none.
    virtual int32_t GetComponentBlueprintSet();
    // False.
    virtual bool UsesStreaming();
    // Whether start-up runs the streaming set-up. True.
    virtual bool UsesStreamingSetup();
    // Shows nothing; true.
    virtual bool ShowReleaseNotes();
    // "{DisplayProductName}" of the product data ("Installer" when it has none).
    virtual std::string GetWindowTitle();
    // Whether start-up reads "ProductDefs.xml". True.
    virtual bool UsesProductDefinitions();

protected:
    // The one way products remember their folder: the folder as alias data in "InstallPath" of the
    // key, machine-wide, and the preference files rewritten only when that write succeeded; the
    // write's result.
    static bool StoreInstallPathUnderKey(const std::string& key, const std::string& installFolder);
};

// ---- The factory ----
using ProductMaker = BaseProductSpecific* (*)();
struct ProductTypeRow {
    const char* name;
    bool hasPatcher;       // compared in patch mode
    ProductMaker patcher;  // patch mode; null until the class is built
    ProductMaker product;  // install mode; null until the class is built
};
// The rows in the order they are compared.
const std::vector<ProductTypeRow>& ProductTypeTable();
// Fills the makers of the row named name (exactly); a null maker leaves that one as it is. The
// libraries above this one register their games' classes so before the first run; false for a
// name the table has no row of.
bool RegisterProductMakers(const char* name, ProductMaker patcher, ProductMaker product);
// The first row whose name starts with the product type (letter case aside, over the type's
// length; so "" takes the first), among the rows with a patcher in patch mode; null when none.
const ProductTypeRow* FindProductTypeRow(const std::string& productType, bool patchMode);
// A new object of the row's class for the mode, owned by the caller; null for an unknown type.
BaseProductSpecific* CreateProductSpecific(const std::string& productType, bool patchMode);

// "%s%s" of the two, at most 4095 characters.
std::string ConcatenateTexts(const std::string& first, const std::string& second);
// "{File%sNotFound} {ContactTechSupport}" localized, with the name.
std::string FormatFileNotFound(const std::string& name);

// The object the engine holds: the one last set, else a base object.
BaseProductSpecific& GetProductSpecific();
// Null goes back to the base object. The caller keeps the object alive while it is set.
void SetProductSpecific(BaseProductSpecific* product);

// The platform's answer (always true).
inline bool IsUserAdministrator() { return InstallerPlatform::IsUserAdministrator(); }

// The RTS game's component layout. Each build lives in a folder "Base<N>" under a "Versions" folder of
// the installation, with its patch archives and its application; campaign and mod data and the
// service library sit in the install folder itself. Its blueprints (product indexes 2 and 3, the
// latter also searching the test folders) therefore find the newest suitable build folder first,
// once, when the catalog is built.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Duvaz/Version/ComponentCatalog.h"

namespace Version {

// The RTS install path's registry path: (2, "Galvorn II Retail", "InstallPath"), or the key the
// override names once it has replaced the default key (below). Thread-safe.
RegistryPath GetRtsRegistryPath();
// Sets the override to "Galvorn II Retail\<suffix>" (at most 79 characters). The next time the
// registry path is asked for while its key is still the default one, the override replaces it; once
// replaced, later suffixes change nothing.
void SetRtsRegistryKeySuffix(const char* suffix);

// The folders searched for build folders, relative to the install folder: index 3 "Test/Versions"
// then "Versions", any other index "Versions".
std::vector<std::string> GetRtsVersionFolders(int32_t productIndex);
// The fourteen locale codes of the RTS game, in order.
const std::vector<FourCharCode>& GetRtsLocaleCodes();

// A walked build folder's full path qualifies.
using RtsFolderTest = std::function<bool(const std::string& folder)>;

// For each version folder in order: the highest N of the folders "Base<N>" (any letter case; "Base"
// alone is 0) for which test answers true; the first version folder that has one gives *out =
// "<version folder>/Base<N>", relative to the install folder, and true. Otherwise *out is emptied.
bool FindRtsBaseFolder(int32_t productIndex, std::string* out, const RtsFolderTest& test);

// The predicates: something exists at "<folder>/patch.GV2Archive", "<folder>/patch-<locale>.GV2Archive",
// "<folder>/GV2.app".
bool HasRtsPatchArchive(const std::string& folder);
bool HasRtsLocalePatchArchive(const std::string& folder, const std::string& locale);
bool HasRtsApp(const std::string& folder);

// The builder of product indexes 2 and 3.
void BuildRtsGameBlueprints(int32_t productIndex, ComponentBlueprints* list);

// Where "Mods/Core.GV2Mod/Base.GV2Data" is under the RTS install folder.
bool LocateRtsCoreModArchive(std::string* out);

namespace Testing {
// Back to the default key without an override (tests only).
void ResetRtsRegistryPath();
}  // namespace Testing

}  // namespace Version

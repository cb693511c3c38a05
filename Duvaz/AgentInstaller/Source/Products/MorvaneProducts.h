// The third game's product and patcher, and the simple patcher of the agent's own tools, which
// behaves like the third game's patcher without an application and without a remembered folder.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Products/GameAnswers.h"

// The registry key under which the third game's install folder is remembered.
extern const char* const kMorvaneRegistryKey;

class M3ProductSpecific : public BaseProductSpecific {
public:
    M3ProductSpecific();
    bool StoreInstallPath(const std::string& installFolder) override;
    // "CleanInstall".
    void SetInstallConditions() override;
    int32_t GetComponentBlueprintSet() override;
};

class M3PatcherSpecific : public GamePatcherSpecific {
public:
    M3PatcherSpecific();

    bool StoreInstallPath(const std::string& installFolder) override;
    int32_t GetComponentBlueprintSet() override;

    // "base", then each code of the table whose text and audio archives are both local files.
    // Answered once per install folder for the life of this object.
    InstallerStatus SetLanguage(const std::string& installFolder, PatchLanguageList& languages) override;
    // Each '*' becomes the code's four characters.
    std::string ExpandArchiveName(const char* pattern, const char* language, const char* baseBuild) override;
    std::string GetPatchNotesFileName(const char* language) override;
    const char* GetPatchArchiveName(bool isBase, int32_t index, const char* language, const char* destBaseBuildNumber,
                                    int32_t patchType) override;
    int32_t GetInstalledExpansionLevel(const std::string& installFolder) override;
    std::string GetPartialArchiveName(int32_t index, int32_t first, int32_t second) override;
    std::string GetExpansionOnlyListName(int32_t level) override;
    bool HasBackupArchive(const char* language) override;
    bool IsLanguageInstalled(const char* folder, const char* language) override;
    // The locales always count as matching; the install locale is left as it is.
    bool AdjustProductLocale(const char* patchLocale, std::string& installLocale);

};

class SimplePatcherSpecific : public M3PatcherSpecific {
public:
    SimplePatcherSpecific();
    // Stores nothing: the tools have no remembered folder.
    bool StoreInstallPath(const std::string& installFolder) override;
    int32_t GetComponentBlueprintSet() override;
};

// The table of the third game's language folders, in its order.
const std::vector<const char*>& MorvaneLanguageCodes();

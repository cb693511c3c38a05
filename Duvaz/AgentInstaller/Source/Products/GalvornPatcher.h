// The second game's patcher: build-numbered version folders, one core data archive per language,
// three campaigns, the service's own folder, the install's locale, and a closing section that also
// redoes the game's start-menu entries where they exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Products/GameAnswers.h"

class GV2PatcherSpecific : public GamePatcherSpecific {
public:
    GV2PatcherSpecific();

    // "InstallPath" of "Galvorn II Retail".
    bool StoreInstallPath(const std::string& installFolder) override;
    int32_t GetComponentBlueprintSet() override;

    // Each code whose core data archive (for "vtor" the service's archive) is a file; ERROR id 108
    // when none is.
    InstallerStatus SetLanguage(const std::string& installFolder, PatchLanguageList& languages) override;
    // Each '*' becomes the code's four characters, each '$' the base build.
    std::string ExpandArchiveName(const char* pattern, const char* language, const char* baseBuild) override;
    std::string GetPatchNotesFileName(const char* language) override;
    // patchType other than 0 names the public test install's folders.
    const char* GetPatchArchiveName(bool isBase, int32_t index, const char* language, const char* destBaseBuildNumber,
                                    int32_t patchType) override;
    // The number of campaigns installed, 0 to 3.
    int32_t GetInstalledExpansionLevel(const std::string& installFolder) override;
    std::string GetPartialArchiveName(int32_t index, int32_t first, int32_t second) override;
    std::string GetExpansionOnlyListName(int32_t level) override;
    bool HasBackupArchive(const char* language) override;
    bool IsLanguageInstalled(const char* folder, const char* language) override;
    // The open archives, the start-menu passes, the install element, then the file closed.
    InstallerStatus WriteClosingSection(BufferedTextFile& plan, int32_t openArchiveCount) override;
    // The install folder is then looked up under "Galvorn II Retail\<text>" (79 characters at most).
    void SetSubNameRegistryKey(const char* text) override;

    // The install's locale from "ProductLocale.txt" of its core data archive (left as given when it
    // cannot be read; "enSG" read as "enUS"); whether it is the patch's.
    bool AdjustProductLocale(const char* patchLocale, std::string& installLocale);
    // The registry key the install folder is looked up under.
    const std::string& InstallPathKey() const { return installPathKey_; }
    // The core data archive of the install the key names; false when there is none.
    bool FindCoreDataArchive(std::string* path) const;

private:
    std::string installPathKey_;
    PerFolderAnswers<int32_t> campaignAnswers_;
};

// The locale a "ProductLocale.txt" holds: its first four characters, or after the bytes FF FE the
// first four of its UTF-16LE text; false when UTF-16 text does not convert.
bool ParseProductLocale(const uint8_t* data, size_t size, std::string* locale);

// The registry key under which the game's install folder is remembered ("InstallPath").
extern const char* const kGalvornRegistryKey;
// Whether a regular file lies at the path (installer form), as both the patcher and the product test
// an install's archives.
bool IsGalvornFile(const std::string& installerPath);

// A new object of the game's install-mode product (GalvornProduct.h), the factory's maker for
// "gl2_patch" beside the patcher's.
BaseProductSpecific* MakeGalvornProduct();

// The game's language codes, in its order.
const std::vector<const char*>& GalvornLanguageCodes();

// The online game's patcher: one data folder per language under "Data", patch archives per
// language, four expansion levels, and a clean-up section that also empties the Records caches.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Products/GameAnswers.h"

class RoAPatcherSpecific : public GamePatcherSpecific {
public:
    RoAPatcherSpecific();

    // "InstallPath", and only when that was stored "GamePath" (the launcher), of "Ashvale Realms".
    bool StoreInstallPath(const std::string& installFolder) override;
    int32_t GetComponentBlueprintSet() override;

    // "base", then each code whose data folder is there; ERROR id 108 when none is.
    InstallerStatus SetLanguage(const std::string& installFolder, PatchLanguageList& languages) override;
    // Each "****" becomes the code.
    std::string ExpandArchiveName(const char* pattern, const char* language, const char* baseBuild) override;
    std::string GetPatchNotesFileName(const char* language) override;
    const char* GetPatchArchiveName(bool isBase, int32_t index, const char* language, const char* destBaseBuildNumber,
                                    int32_t patchType) override;
    // 0 to 4: each level counts only when the one below it was found.
    int32_t GetInstalledExpansionLevel(const std::string& installFolder) override;
    std::string GetPartialArchiveName(int32_t index, int32_t first, int32_t second) override;
    void ParsePatchArchiveName(const char* fileName, int32_t* first, int32_t* second) override;
    std::string GetExpansionOnlyListName(int32_t level) override;
    bool HasBackupArchive(const char* language) override;
    bool IsLanguageInstalled(const char* folder, const char* language) override;
    bool UseBaseArchive(const char* language, bool flag) override;
    InstallerStatus CheckProductCode(const std::string& installFolder, const std::string& productCode) override;
    bool IsPatchEntryDone(bool isLastLanguage, const char* language) override;
    InstallerStatus WriteTemporaryFileCleanup(BufferedTextFile& plan, const char* folder,
                                              const PatchLanguageList& patchLanguages) override;
    // The generator's selection, and every installed code for a tools patch.
    InstallerStatus GetPatchLanguages(PatchLanguageList& languages, const std::string& installFolder,
                                      const PatchMap& patchMap) override;
    bool AdjustProductLocale(const char* patchLocale, std::string& installLocale);

private:
    PerFolderAnswers<int32_t> levelAnswers_;
};

// The game's folder as alias data in "InstallPath" of "Ashvale Realms" (machine-wide) and, only when
// that was stored, the launcher inside it in "GamePath" and the preference files rewritten; whether
// "InstallPath" was stored. The patcher and the install-mode product remember the folder so.
bool StoreAshvaleInstallPath(const std::string& installFolder);

// The builds a patch archive's file name carries, read by the shared update-archive pattern with
// its platform word in place; false, both untouched, when the name does not match.
bool MatchPatchArchiveName(const char* fileName, int32_t* first, int32_t* second);

// The game's language folders, in its order.
const std::vector<const char*>& AshvaleLanguageCodes();

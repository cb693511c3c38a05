// What the games' patchers share: their base, answers kept per install folder for the patcher object's life
// (the agent lives long; a later patch of another folder must not see this one's answers), and the
// walk of a game's language table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Duvaz/AgentInstaller/Source/PatchPlan/PatcherSpecific.h"

template <class Answer>
class PerFolderAnswers {
public:
    // The folder's answer, computed on its first question.
    template <class Compute>
    const Answer& Get(const std::string& folder, Compute compute) {
        auto found = answers_.find(folder);
        if (found == answers_.end()) {
            found = answers_.emplace(folder, compute()).first;
        }
        return found->second;
    }

private:
    std::map<std::string, Answer> answers_;
};

// The base of the games' patchers. None of the games keeps backup archives, per-language archive
// lists or patch sets, so those answers are given once here; each game keeps its languages per
// install folder.
class GamePatcherSpecific : public PatcherSpecific {
public:
    // The highest patch index, the number of expansion levels and the Mac base archive of the game.
    GamePatcherSpecific(int32_t maxPatchIndex, int32_t expansionLevelCount, const char* osxBaseArchive);

    int32_t GetMaxPatchIndex() override;
    int32_t GetExpansionLevelCount() override;
    std::string GetOSXBaseArchive(const char* language) override;
    // Leaves both builds: the name carries none.
    void ParsePatchArchiveName(const char* fileName, int32_t* first, int32_t* second) override;
    // Always.
    bool UseBaseArchive(const char* language, bool flag) override;
    // Empty: no backup archive.
    std::string GetBackupArchiveName(const char* language, const char* sourceBaseBuildNumber,
                                     int32_t patchType) override;
    std::string GetNewBackupArchiveName(const char* language, const char* destBaseBuildNumber,
                                        int32_t patchType) override;
    // An empty list.
    std::vector<LanguageArchiveInfo>& GetLanguageArchives(const std::string& folder, const char* buildNumber,
                                                          int32_t patchType) override;
    // None, 0.
    const PatchSetArchiveInfo* GetPatchSetArchives(int32_t patchType) override;
    int32_t GetPatchSetArchiveCount(int32_t patchType) override;

protected:
    PerFolderAnswers<std::pair<PatchLanguageList, InstallerStatus>> languageAnswers_;

private:
    int32_t maxPatchIndex_;
    int32_t expansionLevelCount_;
    const char* osxBaseArchive_;
};

// "base", then each code of the table (up to its first empty entry, 40 at most) that present
// says is there, while the list has room; *added counts the codes after "base".
PatchLanguageList ListPresentLanguages(const char* const (&codes)[PatcherSpecific::kMaxLanguageCodes],
                                       const std::function<bool(const char* code)>& present, size_t* added);
// Fills the table from the game's codes, leaving its last entry empty.
void FillLanguageCodes(const char* (&codes)[PatcherSpecific::kMaxLanguageCodes],
                       const std::vector<const char*>& gameCodes);
// The ERROR id 108 of an install without any language the game knows, or SUCCESS when some was found.
InstallerStatus LanguagesFoundStatus(size_t found);
// The pattern (its first patternLimit characters) with each '*' replaced by the code's first four
// characters and, when baseBuild is given, each '$' by it; at most nameLimit characters.
std::string ExpandPatternCharacters(const char* pattern, size_t patternLimit, size_t nameLimit, const char* code,
                                    const char* baseBuild);
// The game's bootstrap archives, each opened with flags 0.
std::vector<BootstrapArchive> MakeBootstrapArchives(std::initializer_list<const char*> patterns);

#include "Duvaz/AgentInstaller/Source/Products/GameAnswers.h"

#include <cstring>

#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"

PatchLanguageList ListPresentLanguages(const char* const (&codes)[PatcherSpecific::kMaxLanguageCodes],
                                       const std::function<bool(const char* code)>& present, size_t* added) {
    PatchLanguageList list{};
    list[0] = MakeLanguageCode("base");
    size_t count = 1;
    for (size_t i = 0; i < PatcherSpecific::kMaxLanguageCodes && codes[i] != nullptr && codes[i][0] != '\0'; ++i) {
        if (present(codes[i]) && count < list.size()) {
            list[count++] = MakeLanguageCode(codes[i]);
        }
    }
    if (added != nullptr) {
        *added = count - 1;
    }
    return list;
}

void FillLanguageCodes(const char* (&codes)[PatcherSpecific::kMaxLanguageCodes],
                       const std::vector<const char*>& gameCodes) {
    size_t at = 0;
    for (const char* code : gameCodes) {
        if (at + 1 < PatcherSpecific::kMaxLanguageCodes) {
            codes[at++] = code;
        }
    }
}

std::vector<BootstrapArchive> MakeBootstrapArchives(std::initializer_list<const char*> patterns) {
    std::vector<BootstrapArchive> archives;
    for (const char* pattern : patterns) {
        archives.push_back({pattern, 0});
    }
    return archives;
}

InstallerStatus LanguagesFoundStatus(size_t found) {
    if (found != 0) {
        return InstallerStatus();
    }
    return InstallerStatus(kInstallerError,
                           FormatLocalizedString("{NoLanguagesInstalled} {ContactTechSupport} (SetLanguage)"), {108, ""});
}

std::string ExpandPatternCharacters(const char* pattern, size_t patternLimit, size_t nameLimit, const char* code,
                                    const char* baseBuild) {
    const size_t codeLength = strnlen(code, 4);
    std::string out;
    for (size_t i = 0; i < patternLimit && pattern[i] != '\0' && out.size() < nameLimit; ++i) {
        if (pattern[i] == '*') {
            out.append(code, codeLength);
        } else if (pattern[i] == '$' && baseBuild != nullptr) {
            out += baseBuild;
        } else {
            out.push_back(pattern[i]);
        }
    }
    if (out.size() > nameLimit) {
        out.resize(nameLimit);
    }
    return out;
}

GamePatcherSpecific::GamePatcherSpecific(int32_t maxPatchIndex, int32_t expansionLevelCount, const char* osxBaseArchive)
    : maxPatchIndex_(maxPatchIndex), expansionLevelCount_(expansionLevelCount), osxBaseArchive_(osxBaseArchive) {}

int32_t GamePatcherSpecific::GetMaxPatchIndex() { return maxPatchIndex_; }
int32_t GamePatcherSpecific::GetExpansionLevelCount() { return expansionLevelCount_; }
std::string GamePatcherSpecific::GetOSXBaseArchive(const char*) { return osxBaseArchive_; }
void GamePatcherSpecific::ParsePatchArchiveName(const char*, int32_t*, int32_t*) {}
bool GamePatcherSpecific::UseBaseArchive(const char*, bool) { return true; }
std::string GamePatcherSpecific::GetBackupArchiveName(const char*, const char*, int32_t) { return std::string(); }
std::string GamePatcherSpecific::GetNewBackupArchiveName(const char*, const char*, int32_t) { return std::string(); }
std::vector<LanguageArchiveInfo>& GamePatcherSpecific::GetLanguageArchives(const std::string&, const char*, int32_t) {
    static std::vector<LanguageArchiveInfo> none;
    return none;
}
const PatchSetArchiveInfo* GamePatcherSpecific::GetPatchSetArchives(int32_t) { return nullptr; }
int32_t GamePatcherSpecific::GetPatchSetArchiveCount(int32_t) { return 0; }

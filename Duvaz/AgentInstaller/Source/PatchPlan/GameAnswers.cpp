/*
 * Small helpers that build the language and archive lists from plain code tables and patterns.
 * ListPresentLanguages filters a table through a callback, and FillLanguageCodes fills such a
 * table.
 */
#include "Duvaz/AgentInstaller/Source/PatchPlan/GameAnswers.h"

PatchLanguageList ListPresentLanguages(const char* const (&codes)[PatcherSpecific::kMaxLanguageCodes],
                                       const std::function<bool(const char* code)>& present, size_t* added) {
    PatchLanguageList list{};
    // base takes the first slot without being asked for, and it isn't counted in added.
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
        // The last slot is never written, so a table that came in zeroed keeps its null end;
        // surplus codes are dropped.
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

/*
 * Reads two text lists from the run's patch archive and writes the preallocation section of the
 * plan. Both readers split the text into numbered lines and add to the caller's container without
 * clearing it. Errors return before anything is added, while a warning lets the text be used and
 * is passed on.
 */
#include <cstring>
#include <vector>

#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchArchive.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchListText.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatcherSpecific.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PlanLines.h"
#include "System/String/String.h"

InstallerStatus ReadDeleteList(DeleteSet& deleteSet) {
    std::string bytes;
    InstallerStatus result = ReadRunArchiveFile("delete.lst", &bytes);
    if (result.code > kInstallerWarning) {
        return result;
    }
    for (const ListLine& line : SplitListLines(bytes)) {
        // emplace does not overwrite, so the first of equal paths keeps its spelling and line
        // number.
        deleteSet.emplace(line.text, line.number);
    }
    return result;
}

InstallerStatus ReadPreallocateList(std::vector<PreallocationItem>& items, const PatchLanguageList& patchLanguages) {
    std::string bytes;
    InstallerStatus result = ReadRunArchiveFile("preallocate.lst", &bytes);
    if (result.code > kInstallerWarning) {
        return result;
    }
    for (const ListLine& line : SplitListLines(bytes)) {
        if (line.text[0] == '#') {
            continue;
        }
        const std::string language = ListField(line.text, 1);
        bool listed = false;
        // The list ends at its first empty code, and the comparison ignores case.
        for (const PatchLanguageCode& code : patchLanguages) {
            if (code[0] == '\0') {
                break;
            }
            listed = listed || Zentrova::String::CompareNoCase(code.data(), language.c_str()) == 0;
        }
        if (listed) {
            // The fields are path;language;size;count, so "b;enUS;10;2" gives path b, size 10 and
            // count 2.
            items.push_back({ListField(line.text, 0), LeadingDecimal64(ListField(line.text, 2).c_str()),
                             LeadingDecimal(ListField(line.text, 3).c_str())});
        }
    }
    return result;
}

InstallerStatus WritePreallocationSection(BufferedTextFile& plan, const PatchLanguageList& patchLanguages) {
    std::vector<PreallocationItem> items;
    InstallerStatus read = ReadPreallocateList(items, patchLanguages);
    // A patch without a readable list is normal here: the section is left out and the plan goes on
    // with success.
    if (read.code >= kInstallerError) {
        return InstallerStatus();
    }
    PlanLines lines(plan, read);
    lines.WriteHeader("  <!-- Preallocated files -->");
    lines.Write("  <target location=\"user\">");
    // With no matching items the header and an empty target are still written.
    for (const PreallocationItem& item : items) {
        lines.Write(PatcherSpecific::FormatText("   <preallocate path=\"%s\" size=\"%lld\" numOfFiles=\"%d\"/>",
                                                Escaped(item.path).c_str(), static_cast<long long>(item.size),
                                                item.count));
    }
    lines.Write("  </target>");
    lines.Write("");
    return lines.Result();
}

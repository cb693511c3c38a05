// The plan's patch archive passes with their delete markers, migration, copy-patch and patch lines,
// and the backup archive rebuild.
#include <cstring>
#include <set>
#include <string>

#include "Duvaz/AgentInstaller/Source/PatchPlan/PatcherSpecific.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PlanLines.h"
#include "System/Platform/File.h"
#include "System/String/String.h"
#include "System/String/Text.h"

namespace {

constexpr const char* kPassRule = "    <!-- ======================================================================== -->";
constexpr const char* kShortRule = "    <!-- ====================================== -->";
// Both the patch archive sections and the backup rebuild use these options, so a change here
// alters both kinds of repack_into element.
constexpr const char* kArchiveOptions = "type_and_creator/R!vrRoA!";

// A missing name becomes an empty one, so callers can compare names without a null check.
// Otherwise the result is the entry's own pointer, not a copy.
const char* NameOf(const PatchListEntry& entry) { return entry.archiveName != nullptr ? entry.archiveName : ""; }

// A progress line (at indent blanks) whenever the kind of file changes.
void WriteProgress(PlanLines& lines, bool migrating, const std::string& key, std::string& lastExtension,
                   const char* passArchive, const char* indent) {
    // lastExtension belongs to the caller, which starts it with a text that is no extension and
    // hands in the same string for all lines of a section. A fresh string per line would lose
    // track of the kind of file written before.
    std::string progress;
    if (MakeProgressMessage(migrating, Zentrova::String::GetExtension(key.c_str()), lastExtension, passArchive,
                            progress)) {
        lines.Write(std::string(indent) + "<progress message=\"" + progress + "\" />");
    }
}

// Hard disk files are left out because the copy and patch passes skip them; counted, they would
// make WritePatchArchiveSections ask for another archive with nothing to put in it. Delete markers
// and scanned entries do count.
size_t CountEntriesOfLanguage(const PatchMap& map, const char* language) {
    size_t count = 0;
    for (const auto& [key, entry] : map) {
        count += IsEntryOfLanguage(entry, language) && !entry.isHardDiskFile ? 1 : 0;
    }
    return count;
}

}  // namespace

// At most four characters are compared, case included, and a NUL ends the comparison early. So
// "enUSx" matches "enUS", but "ENUS" does not.
bool IsEntryOfLanguage(const PatchListEntry& entry, const char* language) {
    return std::strncmp(entry.language.data(), language, 4) == 0;
}

bool HasPendingPatchesForLanguage(const PatchMap& patchMap, const char* language) {
    return CountEntriesOfLanguage(patchMap, language) > 0;
}

// The first empty code ends the list, so codes behind a gap are not seen.
bool IsListedLanguage(const char* code, const PatchLanguageList& patchLanguages) {
    for (const PatchLanguageCode& entry : patchLanguages) {
        if (entry[0] == '\0') {
            return false;
        }
        if (std::strncmp(entry.data(), code, 4) == 0) {
            return true;
        }
    }
    return false;
}

// A null path is treated as an empty one. A link does not count as a folder, even if it leads to
// one.
bool IsExistingFolder(const char* path) {
    Zentrova::Platform::FileStatus status;
    return Zentrova::Platform::LinkStatusOf(ConvertToNativePath(path != nullptr ? path : "").c_str(), &status) &&
           status.isDirectory && !status.isLink;
}

// Deals the entries out in blocks of a hundred: calls 0 to 99 answer false, 100 to 199 true, 200
// to 299 false again. Each call moves the counter whatever the answer, and migration, copy and
// patch lines share it, so an added, dropped or reordered call shifts which entries land in which
// archive.
bool PatcherSpecific::SplitTakesEntry() {
    const int32_t n = patchSplitCounter++;
    return (n / 100) % 2 == 1;
}

// Must run before PartitionPendingPatches: a marker without an archive name that stayed in the map
// would be moved to the copy patches. The split is not asked, so all markers of the language go
// into the first archive written.
void WriteDeleteMarkerLines(PlanLines& lines, PatchMap& patchMap, const char* language) {
    lines.Write("     <!-- write delete markers -->");
    for (auto it = patchMap.begin(); it != patchMap.end();) {
        if (!it->second.isDelete || !IsEntryOfLanguage(it->second, language)) {
            ++it;
            continue;
        }
        lines.Write(PatcherSpecific::FormatText("     <repack type=\"deletemarker\" to=\"%s\" size=\"0\" />",
                                                Escaped(it->first).c_str()));
        it = patchMap.erase(it);
    }
}

// Groups the scanned entries by archive, one archive per round of the outer loop. With a.dds and
// b.dds from common.KVR and c.blp from art.KVR, one round writes the two files of common.KVR,
// another the one of art.KVR, and a last round finds no new name and returns. Written entries
// leave the map; those the split refuses stay for the next pass.
void PatcherSpecific::WriteMigrationLines(PlanLines& lines, PatchMap& patchMap, const char* language,
                                          const char* passArchive, bool split) {
    lines.Write("     <!-- migrate previous files -->");
    // Names whose element was already opened. Without this set, a group with refused entries would
    // be opened again in the next round.
    std::set<std::string> handled;
    std::string lastExtension = "<none>";
    for (;;) {
        const char* current = nullptr;
        for (auto it = patchMap.begin(); it != patchMap.end();) {
            const PatchListEntry& entry = it->second;
            if (!entry.fromArchiveScan || !IsEntryOfLanguage(entry, language)) {
                ++it;
                continue;
            }
            if (current == nullptr) {
                if (!handled.insert(NameOf(entry)).second) {
                    ++it;
                    continue;
                }
                // current is still read after the entry it came from is erased, so the name's text
                // must live outside the map entry.
                current = NameOf(entry);
                lines.Write(FormatText("     <archive origin=\"target\" channel=\"0\" path=\"%s\">",
                                       Escaped(current).c_str()));
            } else if (std::strcmp(NameOf(entry), current) != 0) {
                ++it;
                continue;
            }
            // Asked after the archive has been matched, so the counter moves once per scanned
            // entry here.
            if (split && !SplitTakesEntry()) {
                ++it;
                continue;
            }
            WriteProgress(lines, true, it->first, lastExtension, passArchive, "     ");
            lines.Write(FormatText("      <repack type=\"kvrcopy\" input0=\"%s\" size=\"%u?\" />",
                                   Escaped(it->first).c_str(), entry.sourceSize));
            it = patchMap.erase(it);
        }
        if (current == nullptr) {
            return;
        }
        lines.Write("     </archive>");
    }
}

// Sorts what the delete markers and the migration left. Entries with an archive name stay in
// patchMap and their names are gathered, without duplicates and in sorted order, for
// WritePatchLinesPerArchive; those without one move to copyPatchMap. Hard disk files and scanned
// entries put off by the split are not touched.
void PartitionPendingPatches(PatchMap& patchMap, PatchMap& copyPatchMap, std::set<std::string>& containingArchives,
                             const char* language) {
    for (auto it = patchMap.begin(); it != patchMap.end();) {
        const PatchListEntry& entry = it->second;
        if (!IsEntryOfLanguage(entry, language) || entry.isHardDiskFile || entry.fromArchiveScan) {
            ++it;
        } else if (entry.archiveName != nullptr) {
            containingArchives.insert(entry.archiveName);
            ++it;
        } else {
            copyPatchMap.insert(*it);
            it = patchMap.erase(it);
        }
    }
}

void PatcherSpecific::WriteCopyPatchLines(PlanLines& lines, PatchMap& copyPatchMap, const char* language,
                                          const char* passArchive, bool split) {
    lines.Write("     <!-- apply copypatches -->");
    std::string lastExtension = "<none>";
    for (auto it = copyPatchMap.begin(); it != copyPatchMap.end();) {
        const PatchListEntry& entry = it->second;
        // The split is asked last, so entries skipped for another reason do not use up a count. A
        // refused entry stays in copyPatchMap for the next pass.
        if (!IsEntryOfLanguage(entry, language) || entry.isHardDiskFile || (split && !SplitTakesEntry())) {
            ++it;
            continue;
        }
        WriteProgress(lines, false, it->first, lastExtension, passArchive, "     ");
        lines.Write(FormatText("     <repack type=\"copypatch\" input0_channel1=\"%s\" to=\"%s\" size=\"%u?\" />",
                               Escaped(entry.sourceName).c_str(), Escaped(it->first).c_str(), entry.sourceSize));
        it = copyPatchMap.erase(it);
    }
}

// Walks the whole map once per containing archive and opens its element at the first entry taken.
// An archive whose entries are all put off therefore leaves no element, unlike in the migration.
void PatcherSpecific::WritePatchLinesPerArchive(PlanLines& lines, const PatchCommandInfo& info, PatchMap& patchMap,
                                                const std::set<std::string>& containingArchives, const char* language,
                                                const char* passArchive, bool split) {
    std::string lastExtension = "<none>";
    bool wrote = false;
    for (const std::string& archive : containingArchives) {
        bool open = false;
        bool views = false;
        for (auto it = patchMap.begin(); it != patchMap.end();) {
            const PatchListEntry& entry = it->second;
            // The split is asked before the names are compared, so an entry of another archive
            // moves the counter too.
            if (!IsEntryOfLanguage(entry, language) || entry.isHardDiskFile || entry.fromArchiveScan ||
                (split && !SplitTakesEntry()) || archive != NameOf(entry)) {
                ++it;
                continue;
            }
            if (!open) {
                open = true;
                // The first entry taken decides this for the whole group. A patch index of 0, as
                // the Universal key sets it, gives no views.
                views = !entry.container.empty() && info.patchIndex > 0;
                lines.Write(FormatText("     <!-- apply patches to data from %s -->", Escaped(archive).c_str()));
                lines.Write(FormatText("     <archive origin=\"target\" channel=\"0\" path=\"%s\">",
                                       Escaped(archive).c_str()));
                if (views) {
                    // The view is a value like any other: escaped too.
                    const std::string view = FormatText(" view=\"%s\"", Escaped(entry.container).c_str());
                    // These four elements nest inside the one just opened and need closing tags of
                    // their own. Number 1 has no suffix: the names run Patch, Patch-2, Patch-3,
                    // Patch-4 in the folder of the destination base build.
                    for (int number = 1; number <= 4; ++number) {
                        const std::string pattern = number == 1 ? std::string("Versions\\Base$\\Patch.GV2Archive")
                                                                : FormatText("Versions\\Base$\\Patch-%d.GV2Archive", number);
                        std::string path = ExpandArchiveName(pattern.c_str(), language, info.destBaseBuildNumber.c_str());
                        StripTrailingSeparators(path);
                        lines.Write(FormatText("     <archive origin=\"target\" channel=\"0\" path=\"%s\"%s optional=\"1\">",
                                               Escaped(path).c_str(), view.c_str()));
                    }
                }
            }
            WriteProgress(lines, false, it->first, lastExtension, passArchive, "      ");
            const std::string& input0 = entry.foundAtTargetPath ? entry.targetPath : entry.listedPath;
            lines.Write(FormatText("      <repack type=\"patch\" input0=\"%s\" input1=\"%s\" to=\"%s\" size=\"%u?\" />",
                                   Escaped(input0).c_str(), Escaped(entry.sourceName).c_str(),
                                   Escaped(it->first).c_str(), entry.sourceSize));
            it = patchMap.erase(it);
            wrote = true;
        }
        // On an error the elements stay open. The caller makes the same check and leaves the
        // section at once, so nothing follows them.
        if (wrote && lines.Result().code > kInstallerWarning) {
            return;
        }
        if (open) {
            // One element for the archive itself plus four for the views make 5; without views
            // there is just the 1.
            for (int closing = views ? 5 : 1; closing > 0; --closing) {
                lines.Write("     </archive>");
            }
        }
    }
}

// Writes at most two archives per language. The first pass may hold entries back; the second runs
// without the split and takes all that remain, so the next look at the counts ends the loop.
// Whatever is written leaves patchMap; hard disk files and entries of languages not listed stay in
// it.
InstallerStatus PatcherSpecific::WritePatchArchiveSections(BufferedTextFile& plan,
                                                           const PatchLanguageList& patchLanguages,
                                                           const PatchCommandInfo& info, PatchMap& patchMap) {
    PlanLines lines(plan);
    lines.Write("");
    lines.Write(kPassRule);
    lines.Write("    <!-- Update patch.KVR archives -->");
    lines.Write(kPassRule);
    for (const PatchLanguageCode& code : patchLanguages) {
        if (patchMap.empty() || code[0] == '\0') {
            break;
        }
        const std::string language = LanguageCodeText(code);
        const bool isBase = Zentrova::String::CompareNoCase(language.c_str(), "base") == 0;
        // Declared outside the pass loop so that copy patches held back by the first pass are
        // still there for the second.
        PatchMap copyPatchMap;
        bool firstPass = true;
        for (int32_t index = info.patchIndex;; ++index, firstPass = false) {
            // Both maps have to be checked, because copy patches have left patchMap by the second
            // pass. With 120 of them and splitting on, 20 are written and the other 100 exist in
            // copyPatchMap alone.
            if (!HasPendingPatchesForLanguage(patchMap, language.c_str()) &&
                CountEntriesOfLanguage(copyPatchMap, language.c_str()) == 0) {
                break;
            }
            const char* name =
                GetPatchArchiveName(isBase, index, language.c_str(), info.destBaseBuildNumber.c_str(), info.patchType);
            // Without a name on the first pass the language's entries simply stay in the map and
            // no error is raised.
            if (name == nullptr || name[0] == '\0') {
                if (!firstPass) {
                    // What the split left over would stay unpatched.
                    InstallerStatus status;
                    InstallerStatus::MakeError(
                        &status, FormatLocalizedString("%d patch entries of %s have no patch archive. {ContactTechSupport}",
                                                       static_cast<int>(CountEntriesOfLanguage(patchMap, language.c_str()) +
                                                                        CountEntriesOfLanguage(copyPatchMap, language.c_str())),
                                                       language.c_str()));
                    lines.Merge(status);
                }
                break;
            }
            lines.Write("");
            lines.Write(kShortRule);
            lines.Write(FormatText("    <!-- Write patches to %s -->", Escaped(name).c_str()));
            lines.Write(kShortRule);
            lines.Write(FormatText("    <repack_into type=\"kvr\" options=\"%s\" conflict=\"replace\" container=\"%s\">",
                                   kArchiveOptions, Escaped(name).c_str()));
            WriteDeleteMarkerLines(lines, patchMap, language.c_str());
            if (lines.Result().code > kInstallerWarning) {
                return lines.Result();
            }
            const bool split = allowPatchSplitting && firstPass;
            WriteMigrationLines(lines, patchMap, language.c_str(), name, split);
            if (lines.Result().code > kInstallerWarning) {
                return lines.Result();
            }
            lines.Write("     <!-- ========== apply patches ========== -->");
            std::set<std::string> containingArchives;
            // Needs the markers and the migration done, and feeds both writers below. The second
            // pass gathers the archive names afresh.
            PartitionPendingPatches(patchMap, copyPatchMap, containingArchives, language.c_str());
            WriteCopyPatchLines(lines, copyPatchMap, language.c_str(), name, split);
            if (lines.Result().code > kInstallerWarning) {
                return lines.Result();
            }
            WritePatchLinesPerArchive(lines, info, patchMap, containingArchives, language.c_str(), name, split);
            if (lines.Result().code > kInstallerWarning) {
                return lines.Result();
            }
            lines.Write("    </repack_into>");
        }
    }
    return lines.Result();
}

// Writes one rebuilt archive for a listed language that has a backup. The index i is shared by
// patchLanguages, languageHasBackupListing and kvrCopySets, so a language that is passed over
// still uses up its slot.
InstallerStatus PatcherSpecific::WriteBackupRebuildSection(
    BufferedTextFile& plan, const PatchLanguageList& patchLanguages, const std::string& installFolder,
    const PatchCommandInfo& info, const LanguageFlags& languageHasBackupListing, const KvrCopySets& kvrCopySets,
    const BackupRebuildLines& backupPartRebuildLines, const BackupRebuildLines& basePartRebuildLines,
    const BackupRebuildLines& diskPartRebuildLines) {
    PlanLines lines(plan);
    lines.Write("");
    lines.Write(kPassRule);
    lines.Write("    <!-- Update (rebuild) backup.KVR archives -->");
    lines.Write(kPassRule);
    for (size_t i = 0; i < patchLanguages.size() && patchLanguages[i][0] != '\0' && !ignoreBackupKvr; ++i) {
        const std::string language = LanguageCodeText(patchLanguages[i]);
        if (!HasBackupArchive(language.c_str())) {
            continue;
        }
        const std::string newName =
            GetNewBackupArchiveName(language.c_str(), info.destBaseBuildNumber.c_str(), info.patchType);
        // An empty new name ends the section for the remaining languages too, whereas a language
        // without a backup is just passed over.
        if (newName.empty()) {
            break;
        }
        // The parts are joined without a separator, so installFolder must already end with one.
        const std::string oldPath =
            installFolder + GetBackupArchiveName(language.c_str(), info.sourceBaseBuildNumber.c_str(), info.patchType);
        const std::string basePath = installFolder + GetOSXBaseArchive(language.c_str());
        // Lines queued for any language count here, so a language with none of its own can still
        // get an element.
        if (backupPartRebuildLines.empty() && basePartRebuildLines.empty() && diskPartRebuildLines.empty()) {
            continue;
        }
        std::string lastExtension = "<none>";
        // Lines marked "base" pass for each language; others must match the code exactly.
        const auto ofLanguage = [&language](const BackupRebuildLine& line) {
            return line.language == "base" || line.language == language;
        };
        // The queued line is already a finished element and is written as it stands, after its
        // progress line.
        const auto emit = [&](const BackupRebuildLine& line) {
            WriteProgress(lines, true, line.sourceName, lastExtension, newName.c_str(), "     ");
            lines.Write(line.line);
        };
        const auto archiveLine = [](const std::string& path) {
            return FormatText("     <archive origin=\"root\" channel=\"0\" path=\"%s\">", Escaped(path).c_str());
        };
        lines.Write("    <!-- updating backup.KVR -->");
        lines.Write(FormatText("    <repack_into type=\"kvr\" options=\"%s\" conflict=\"replace\" container=\"%s\">",
                               kArchiveOptions, Escaped(newName).c_str()));
        bool backupLines = !kvrCopySets[i].empty();
        for (const BackupRebuildLine& line : backupPartRebuildLines) {
            backupLines = backupLines || ofLanguage(line);
        }
        // The old backup is opened when this slot has a listing and there is something to take
        // from it. Without the listing, lines queued for it are left out and no error is raised.
        if (backupLines && languageHasBackupListing[i]) {
            lines.Write(archiveLine(oldPath));
            // The set belongs to this language's slot, so it needs no language filter.
            for (const auto& [path, line] : kvrCopySets[i]) {
                emit(line);
            }
            for (const BackupRebuildLine& line : backupPartRebuildLines) {
                if (ofLanguage(line)) {
                    emit(line);
                }
            }
            lines.Write("     </archive>");
        }
        if (!basePartRebuildLines.empty()) {
            lines.Write(archiveLine(basePath));
            for (const BackupRebuildLine& line : basePartRebuildLines) {
                if (ofLanguage(line)) {
                    emit(line);
                }
            }
            lines.Write("     </archive>");
        }
        // These lines stand directly in the repack_into element; no source archive is opened
        // around them.
        for (const BackupRebuildLine& line : diskPartRebuildLines) {
            if (ofLanguage(line)) {
                emit(line);
            }
        }
        lines.Write("    </repack_into>");
    }
    return lines.Result();
}

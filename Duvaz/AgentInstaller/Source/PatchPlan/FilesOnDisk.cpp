// The plan's section of the game's loose files on disk.
#include <algorithm>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/PatchPlan/PatcherSpecific.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PlanLines.h"
#include "System/File/File.h"

namespace {

// The rule line is framed by blanks and comment marks of its own, so it can stand above and below
// a heading without breaking the plan's markup.
constexpr const char* kDiskRule = "   <!-- ======================================================================== -->";

std::string LanguageOfEntry(const PatchListEntry& entry) { return LanguageCodeText(entry.language); }

// A base entry matches each language's pass. The loops that use this must therefore erase it or
// remember that a pass is over, or its plan line would be written once per language.
bool MatchesPass(const PatchListEntry& entry, const std::string& language) {
    const std::string code = LanguageOfEntry(entry);
    return code == "base" || code == language;
}

const char* SkipUninstall(bool runOnce) { return runOnce ? " uninstall=\"skip\"" : ""; }

// The patch lines of the four parts: into a loose file (at 5 or 4 blanks) or into a target (6 or 5).
std::string FileLine(const char* indent, bool runOnce, const std::string& input0, const std::string& input1,
                     const std::string& to, uint32_t size) {
    // The temporaries of Escaped live until the whole call ends, which keeps their c_str pointers
    // valid. Callers pass raw paths, since the escaping happens here.
    return std::string(indent) +
           PatcherSpecific::FormatText("<repack_into type=\"file\" conflict=\"replace\"%s><repack type=\"patch\" "
                                       "input0=\"%s\" input1=\"%s\" to=\"%s\" size=\"%u?\" /></repack_into>",
                                       SkipUninstall(runOnce), Escaped(input0).c_str(), Escaped(input1).c_str(),
                                       Escaped(to).c_str(), size);
}
std::string TargetLine(const char* indent, const std::string& input0, const std::string& input1,
                       const std::string& to, uint32_t size) {
    return std::string(indent) +
           PatcherSpecific::FormatText("<repack type=\"patch\" input0=\"%s\" input1=\"%s\" to=\"%s\" size=\"%u?\" />",
                                       Escaped(input0).c_str(), Escaped(input1).c_str(), Escaped(to).c_str(), size);
}
constexpr const char* kP1 = "     ";
constexpr const char* kP2 = "    ";
constexpr const char* kP3 = "      ";
constexpr const char* kP4 = "     ";

}  // namespace

// Replaces what stands between the first Versions\Base and the next separator. For
// Versions\Base100\Data\a.dat and build 200, p is 0, the prefix ends at 13, q is 16, and the
// result is Versions\Base200\Data\a.dat.
std::string RewriteBaseVersionFolder(const std::string& name, const std::string& build) {
    const size_t back = name.find("Versions\\Base");
    const size_t slash = name.find("Versions/Base");
    // npos is the largest size_t, so the minimum is the earlier match or the one that was found;
    // it is npos only if both searches failed.
    const size_t p = std::min(back, slash);
    if (p == std::string::npos) {
        return name;
    }
    const size_t q = name.find_first_of("\\/", p + 13);
    // Without a separator after the number, as in Versions\Base100, the name doesn't lead into the
    // folder and stays as it is.
    if (q == std::string::npos) {
        return name;
    }
    return name.substr(0, p + 13) + build + name.substr(q);
}

// Works through patchMap in four parts, and their order counts: an entry that a part has finished
// with is erased, so later parts see just what is left. Beside the plan lines it fills the rebuild
// queues and kvrCopySets, which is indexed like patchLanguages. planItems must come in empty,
// because its contents are written under the first archive element.
InstallerStatus PatcherSpecific::WriteFilesOnDiskSection(
    BufferedTextFile& plan, const std::string& targetFolder, const PatchLanguageList& patchLanguages,
    std::string sourceFolder, const LanguageFlags& languageHasBackupListing, PatchMap& patchMap,
    HardDiskFileRecords& hdFileRecords, std::vector<RepackPlanItem>& planItems, KvrCopySets& kvrCopySets,
    BackupRebuildLines& backupPartRebuildLines, BackupRebuildLines& basePartRebuildLines,
    BackupRebuildLines& diskPartRebuildLines, const PatchCommandInfo& info) {
    // The list ends at the first empty code or at its full size; slots after that are ignored.
    size_t count = 0;
    while (count < patchLanguages.size() && patchLanguages[count][0] != '\0') {
        ++count;
    }
    const auto isLast = [count](size_t i) { return i + 1 == count; };
    // Files of the uninstaller are both read from and written to installedPath, whatever the two
    // folders passed in are.
    const auto src = [&](const PatchListEntry& entry) { return entry.isUninstallerFile ? installedPath : sourceFolder; };
    const auto dst = [&](const PatchListEntry& entry) { return entry.isUninstallerFile ? installedPath : targetFolder; };
    // With no installedPath there is no place for an uninstaller file: parts 1, 2 and 4 write no
    // line for it, and part 2 still takes it out of the map.
    const auto uninstallerWithoutPath = [this](const PatchListEntry& entry) {
        return entry.isUninstallerFile && installedPath.empty();
    };

    PlanLines lines(plan);
    lines.Write("");
    lines.Write(kDiskRule);
    lines.Write("   <!-- Patching to files on disk -->");
    lines.Write(kDiskRule);
    lines.Write("   <target location=\"root\">");

    // Part 1: from each language's backup archive.
    if (!ignoreBackupKvr) {
        // False until one language's archive has been worked through. From then on base entries
        // add no further plan item, while entries of a language still do.
        bool firstPass = false;
        for (size_t i = 0; i < count; ++i) {
            const std::string language = LanguageCodeText(patchLanguages[i]);
            if (!HasBackupArchive(language.c_str())) {
                continue;
            }
            const std::string name =
                GetBackupArchiveName(language.c_str(), info.sourceBaseBuildNumber.c_str(), info.patchType);
            if (name.empty()) {
                continue;
            }
            const std::string archivePath = sourceFolder + name;
            if (languageHasBackupListing[i]) {
                const auto listing = languageFileLists.find(language);
                for (const HardDiskFileRecord& record : hdFileRecords) {
                    const std::string code = LanguageCodeText(record.language);
                    // A file is put up for a plain copy if it belongs to this language or to base,
                    // its record is marked inBackup and the listing has its path. Paths that get
                    // patched are struck out again below and in parts 2 and 4.
                    if ((code == "base" || code == language) && record.inBackup && listing != languageFileLists.end() &&
                        listing->second.count(record.path) != 0) {
                        kvrCopySets[i].emplace(
                            record.path, BackupRebuildLine{language, "",
                                                           FormatText("      <repack type=\"kvrcopy\" input0=\"%s\" "
                                                                      "size=\"%u\" />",
                                                                      Escaped(record.path).c_str(), record.backupSize)});
                    }
                }
            }
            for (auto it = patchMap.begin(); it != patchMap.end();) {
                const PatchListEntry& entry = it->second;
                // The lookup is made only for entries that this part may take; a null record
                // leaves the others in the map for the later parts.
                const HardDiskFileRecord* record =
                    MatchesPass(entry, language) && entry.isHardDiskFile && !entry.isRevert &&
                            !uninstallerWithoutPath(entry)
                        ? FindHardDiskFileRecord(hdFileRecords, it->first, language.c_str())
                        : nullptr;
                if (record == nullptr || !record->inBackup) {
                    ++it;
                    continue;
                }
                // The larger of the two sizes is used: a backup size of 40 and a source size of 50
                // give 50.
                const uint32_t size = std::max(record->backupSize, entry.sourceSize);
                if (!firstPass || LanguageOfEntry(entry) != "base") {
                    RepackPlanItem item;
                    item.input0 = entry.targetPath;
                    item.input1 = entry.sourceName;
                    item.to = dst(entry) + it->first;
                    item.size = size;
                    item.skipUninstall = entry.isRunOnce;
                    // Items are gathered first, so that the archive element and its comment are
                    // written only when something goes inside.
                    planItems.push_back(std::move(item));
                }
                // Queued on later passes too, base entries included, because rebuild lines are
                // kept per language. The target is the bare key, without the folder from dst.
                backupPartRebuildLines.push_back(
                    {language, Escaped(entry.sourceName),
                     TargetLine(kP3, entry.targetPath, entry.sourceName, it->first, size)});
                // The copy gives way only when the patch reads and writes the same path; with a
                // different targetPath the key's copy line stays in the set.
                if (it->first == entry.targetPath) {
                    kvrCopySets[i].erase(it->first);
                }
                // An entry that isn't done stays for the next language's pass. The reference entry
                // points into the map, so nothing may read it after the erase, which hands back
                // the next iterator.
                if (IsPatchEntryDone(isLast(i), LanguageOfEntry(entry).c_str())) {
                    it = patchMap.erase(it);
                } else {
                    ++it;
                }
            }
            firstPass = true;
            if (!planItems.empty()) {
                lines.Write(FormatText("    <!-- patching HD files with backup-%s.KVR -->", language.c_str()));
                lines.Write(FormatText("    <archive origin=\"root\" channel=\"0\" path=\"%s\">",
                                       Escaped(archivePath).c_str()));
                for (const RepackPlanItem& item : planItems) {
                    lines.Write(FileLine(kP1, item.skipUninstall, item.input0, item.input1, item.to, item.size));
                }
                lines.Write("    </archive>");
                planItems.clear();
            }
        }
    }
    lines.Merge(InstallerStatus());
    // An error so far ends the section here, before part 2 takes more entries out of the map.
    if (lines.Result().code >= kInstallerError) {
        return lines.Result();
    }

    // Part 2: from the old files on disk.
    if (!info.isUniversal) {
        // A universal patch skips this loop, so its hard-disk entries are still in the map when
        // part 3 looks.
        for (size_t i = 0; i < count; ++i) {
            const std::string language = LanguageCodeText(patchLanguages[i]);
            lines.Write(FormatText("    <!-- patching HD files for %s from the hard drive -->", language.c_str()));
            for (auto it = patchMap.begin(); it != patchMap.end();) {
                const PatchListEntry& entry = it->second;
                if (!MatchesPass(entry, language) || !entry.isHardDiskFile || entry.isRevert) {
                    ++it;
                    continue;
                }
                if (!uninstallerWithoutPath(entry)) {
                    lines.Write(FileLine(kP2, entry.isRunOnce, src(entry) + entry.targetPath, entry.sourceName,
                                         dst(entry) + it->first, entry.sourceSize));
                    if (!ignoreBackupKvr && !entry.noBackup) {
                        diskPartRebuildLines.push_back({language, Escaped(entry.sourceName),
                                                        TargetLine(kP4, src(entry) + entry.targetPath,
                                                                   entry.sourceName, it->first, entry.sourceSize)});
                        // If the pass language has its own backup archive, only its copy set is
                        // corrected. Otherwise the path is struck from the sets of all languages.
                        if (HasBackupArchive(language.c_str())) {
                            kvrCopySets[i].erase(it->first);
                        } else {
                            for (KvrCopySet& set : kvrCopySets) {
                                set.erase(it->first);
                            }
                        }
                    }
                }
                // Erased on the first pass that matches, so a base entry is written once, under
                // the first language, and no flag for later passes is needed.
                it = patchMap.erase(it);
            }
        }
    }
    lines.Merge(InstallerStatus());
    if (lines.Result().code >= kInstallerError) {
        return lines.Result();
    }

    // Part 3: copy patches of the hard-disk files part 2 did not take.
    const auto anyEntry = [&patchMap](bool revert) {
        // The map is captured by reference, so each call sees what the parts before it have left.
        return std::any_of(patchMap.begin(), patchMap.end(), [revert](const auto& item) {
            return item.second.isHardDiskFile && item.second.isRevert == revert;
        });
    };
    if (anyEntry(false)) {
        lines.Write("    <!-- copy patching HD files -->");
        lines.Write("\t  <repack_into type=\"file\" conflict=\"replace\">");
        for (auto it = patchMap.begin(); it != patchMap.end();) {
            const PatchListEntry& entry = it->second;
            // Entries that name an archive aren't copied as loose files and stay in the map, as do
            // those of languages outside the list.
            if (!IsListedLanguage(entry.language.data(), patchLanguages) || !entry.isHardDiskFile || entry.isRevert ||
                entry.archiveName != nullptr) {
                ++it;
                continue;
            }
            lines.Write(FormatText("\t\t\t<repack type=\"copypatch\" input0_channel1=\"%s\" to=\"%s\" size=\"%u?\" />",
                                   Escaped(entry.sourceName).c_str(), Escaped(dst(entry) + it->first).c_str(),
                                   entry.sourceSize));
            // Only base entries queue a rebuild line here, filed under base because this loop
            // doesn't go by language.
            if (!ignoreBackupKvr && !entry.noBackup && LanguageOfEntry(entry) == "base") {
                diskPartRebuildLines.push_back({"base", Escaped(entry.sourceName),
                                                TargetLine(kP4, src(entry) + it->first, entry.sourceName, it->first,
                                                           entry.sourceSize)});
            }
            it = patchMap.erase(it);
        }
        lines.Write("\t  </repack_into>");
    }

    // Part 4: the reverted files from the product's base archive.
    if (anyEntry(true)) {
        const bool flag = isToolsPatch ? true : isStandalonePatch;
        bool firstPass = false;
        for (size_t i = 0; i < count; ++i) {
            const std::string language = LanguageCodeText(patchLanguages[i]);
            if (!IsLanguageInstalled(sourceFolder.c_str(), language.c_str())) {
                continue;
            }
            const std::string baseName = GetOSXBaseArchive(language.c_str());
            const std::string basePath = sourceFolder + baseName;
            const bool useBase = UseBaseArchive(language.c_str(), flag);
            // A streamed install must have its base archive on disk before lines that read from it
            // are written. The error returns at once, and its message carries the bare archive
            // name without the folder.
            if (UsesStreaming() && useBase && !baseName.empty() &&
                !Zentrova::File::IsFile(ConvertToNativePath(basePath).c_str())) {
                return InstallerStatus(kInstallerError,
                                       FormatLocalizedString("{File%sNotFound} {ContactTechSupport}", baseName.c_str()),
                                       {108, ""});
            }
            lines.Write("    <!-- patching HD files from base.KVR -->");
            // The patch lines below are written with or without the archive element. Its end tag
            // further down hangs on the same flag, so the two conditions must stay alike.
            if (useBase) {
                lines.Write(FormatText("    <archive origin=\"root\" channel=\"0\" path=\"%s\">",
                                       Escaped(basePath).c_str()));
            }
            for (auto it = patchMap.begin(); it != patchMap.end();) {
                const PatchListEntry& entry = it->second;
                if (!MatchesPass(entry, language) || !entry.isHardDiskFile) {
                    ++it;
                    continue;
                }
                const bool base = LanguageOfEntry(entry) == "base";
                if (!uninstallerWithoutPath(entry)) {
                    if (!firstPass || !base) {
                        const std::string path = dst(entry) + it->first;
                        // A folder standing where the file has to go is deleted first, as a file
                        // can't be created under the same name.
                        if (IsExistingFolder(path.c_str())) {
                            lines.Write(FormatText("     <delete type=\"recursive_folder\" path=\"%s\"/>",
                                                   Escaped(path).c_str()));
                        }
                        // The input is looked up under the source build's folder: with build 200,
                        // Versions\Base100\Data\revert.txt becomes
                        // Versions\Base200\Data\revert.txt.
                        lines.Write(FileLine(kP1, entry.isRunOnce,
                                             RewriteBaseVersionFolder(entry.targetPath, info.sourceBaseBuildNumber),
                                             entry.sourceName, path, entry.sourceSize));
                    }
                    if (!ignoreBackupKvr && !entry.noBackup) {
                        basePartRebuildLines.push_back({language, Escaped(entry.sourceName),
                                                        TargetLine(kP4, entry.targetPath, entry.sourceName, it->first,
                                                                   entry.sourceSize)});
                        kvrCopySets[i].erase(it->first);
                    }
                }
                // Base entries stay until the last listed language, so that the installed
                // languages before it can queue their own rebuild lines; entries of one language
                // go at once.
                if (base && !isLast(i)) {
                    ++it;
                } else {
                    it = patchMap.erase(it);
                }
            }
            if (useBase) {
                lines.Write("    </archive>");
            }
            firstPass = true;
        }
    }
    lines.Write("   </target>");
    return lines.Result();
}

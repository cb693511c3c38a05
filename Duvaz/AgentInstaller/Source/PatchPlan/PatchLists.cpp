/*
 * Reads the text lists inside a patch archive into the records the patch plan is built from.
 * PatcherSpecific::ReadPatchLists runs the readers in a fixed order: patch.lst fills the patch
 * map, the expansion lists erase from it, revert.lst and hdfiles.lst set flags on what is left,
 * and the reuse and migrate lists fill maps of their own. A listed path goes through
 * CheckListedPath before it reaches a record, and the first refused path ends the reading with an
 * error that names the list and line. Entries stored before that point stay in the map, so a
 * caller must look at the status before using it.
 */
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchArchive.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchListText.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatcherSpecific.h"
#include "Duvaz/AgentInstaller/Source/Script/TextReader.h"
#include "System/String/Text.h"
#include "System/String/String.h"

// The count goes up before the length test, so a refused path is reported by its place in the
// list: in "a.txt", an empty line, "b.txt", the last one is number 3.
std::vector<ListLine> SplitListLines(const std::string& bytes) {
    std::vector<ListLine> lines;
    TextReader reader;
    reader.Open(bytes.data(), bytes.size());
    uint32_t number = 0;
    while (!reader.IsAtEnd()) {
        ++number;
        std::string line = reader.ReadLine();
        if (line.size() >= 2) {
            lines.push_back({std::move(line), number});
        }
    }
    return lines;
}

// The line goes on as a C string, so text after a NUL byte is not seen: a line "b", NUL, ".txt;s"
// has "b" as its field 0.
std::string ListField(const std::string& line, int index) { return GetDelimitedField(line.c_str(), ';', index); }

namespace {

// "The container" of a language field: from its sixth character with a backslash, when its fifth is
// a separator.
std::string ContainerOf(const std::string& languageField) {
    // "enUS\Data\x.KVR" gives "Data\x.KVR\", "base\" gives a lone "\", and plain "base" gives "".
    // The length test comes first because substr(5) throws on a shorter string.
    if (languageField.size() >= 5 && (languageField[4] == '/' || languageField[4] == '\\')) {
        return languageField.substr(5) + "\\";
    }
    return "";
}

// Checks the container part of a language field (from its sixth character), unless it is the word
// "nobackup" where that word counts.
InstallerStatus CheckLanguageField(const std::string& field, const char* listName, uint32_t line, bool nobackupWord) {
    // Up to five characters hold at most a language and a separator, so there is no container to
    // check. The callers take a container under the same limit of six characters, and the two must
    // stay in step.
    if (field.size() < 6) {
        return InstallerStatus();
    }
    const std::string rest = field.substr(5);
    // The word is matched by case: "enUS\NOBACKUP" is not the word but a container path, and is
    // checked as one.
    if (nobackupWord && rest == "nobackup") {
        return InstallerStatus();
    }
    return CheckListedPath(rest, listName, line, false);
}

// Reads an optional list: a list the archive lacks reads as empty.
std::string ReadOptionalList(const PatchArchive& archive, const char* name, bool* found) {
    std::string bytes;
    *found = !ReadPatchArchiveFile(archive, name, &bytes).IsFailure();
    return bytes;
}

}  // namespace

// Works on the text as listed, before ConvertToNativePath, so it looks for both kinds of slash. A
// colon as second character counts as absolute, which refuses "C:a" as well as "C:\key". An empty
// path passes unless emptyRefused is set, since some fields may be left out.
InstallerStatus CheckListedPath(const std::string& path, const char* listName, uint32_t line, bool emptyRefused) {
    const bool absolute = !path.empty() && (path[0] == '/' || path[0] == '\\' || (path.size() >= 2 && path[1] == ':'));
    if ((emptyRefused && path.empty()) || absolute || Zentrova::String::HasParentComponent(path)) {
        return RefusedListedPath(path, listName, line);
    }
    return InstallerStatus();
}

InstallerStatus RefusedListedPath(const std::string& path, const char* listName, uint32_t line) {
    InstallerStatus status;
    // The path is shown as the list has it, not in native form, so that it can be found there.
    InstallerStatus::MakeError(&status, FormatLocalizedString("Refused path \"%s\" in %s line %u. {ContactTechSupport}",
                                                              path.c_str(), listName, line));
    return status;
}

// A delete has no source file to find, so the entry names neither source nor archive and is
// resolved from the start.
PatchListEntry MakeDeleteEntry(const std::string& languageField) {
    PatchListEntry entry;
    entry.language = MakeLanguageCode(languageField);
    entry.container = ContainerOf(languageField);
    entry.isDelete = true;
    entry.resolved = true;
    return entry;
}

// A line is either "target;source;language;key", where the language may carry "\container" or
// "\nobackup" and the key may be missing, or "D:path;language" for a file to delete. A refused
// line returns at once, and the entries of the lines before it stay in the map.
InstallerStatus ReadPatchList(PatchMap& patchMap, const PatchArchive& archive) {
    std::string bytes;
    InstallerStatus result = ReadPatchArchiveFile(archive, "patch.lst", &bytes);
    // Only a code above a warning ends the read; a warning is kept in result and returned once the
    // lines are done.
    if (result.code > kInstallerWarning) {
        return result;
    }
    const std::string viewFolder = archive.ViewFolder();
    for (const ListLine& line : SplitListLines(bytes)) {
        const std::string field0 = ListField(line.text, 0);
        // "D:" marks a delete and is no drive letter. It has to be cut off before the path check,
        // which would refuse the colon as absolute.
        if (field0.size() >= 2 && field0[0] == 'D' && field0[1] == ':') {
            std::string path = field0.substr(2);
            const std::string languageField = ListField(line.text, 1);
            InstallerStatus check = CheckListedPath(path, "patch.lst", line.number, true);
            if (!check.IsFailure()) {
                check = CheckLanguageField(languageField, "patch.lst", line.number, false);
            }
            if (check.IsFailure()) {
                return check;
            }
            // The container goes in front: "D:old2.txt;base\Data\common.KVR" is keyed by
            // Data\common.KVR\old2.txt in native form.
            if (languageField.size() >= 6) {
                path = ConvertToNativePath(languageField.substr(5) + "\\" + path);
            }
            patchMap.insert({path, MakeDeleteEntry(languageField)});
            continue;
        }
        // Lines with another character before the colon, such as "X:something;base", are passed
        // over without an error.
        if (field0.size() >= 2 && field0[1] == ':') {
            continue;
        }
        const std::string field1 = ListField(line.text, 1);
        std::string languageField = ListField(line.text, 2);
        const std::string field3 = ListField(line.text, 3);
        // Only the target must have text. A line "onlytarget" has no source and no key and is
        // still accepted.
        for (const auto& [name, emptyRefused] : {std::pair<const std::string&, bool>{field0, true}, {field1, false},
                                                 {field3, false}}) {
            InstallerStatus check = CheckListedPath(name, "patch.lst", line.number, emptyRefused);
            if (check.IsFailure()) {
                return check;
            }
        }
        InstallerStatus check = CheckLanguageField(languageField, "patch.lst", line.number, true);
        if (check.IsFailure()) {
            return check;
        }
        std::string source = ConvertToNativePath(field1);
        // A fourth field replaces the target as the map key:
        // "Data\keyed.txt;new\keyed.txt;enUS;custom\Key.TXT" is found under custom\Key.TXT, while
        // listedPath and targetPath keep Data\keyed.txt. The expansion and hard disk lists look
        // entries up by this key, the revert list by targetPath.
        const std::string keyText = field3.empty() ? field0 : field3;
        PatchListEntry entry;
        // Size 0 stands for a source that the run's archives do not hold, so it cannot be told
        // from an empty file.
        if (!FindRunArchiveFileSize(source, &entry.sourceSize)) {
            entry.sourceSize = 0;
        }
        // Compared with the field as listed, so the pattern has a backslash; "Conf\runonce.CONF"
        // matches too.
        entry.isRunOnce = Zentrova::String::CompareNoCase(field0.c_str(), "Conf\\RunOnce.conf") == 0;
        entry.listedPath = ConvertToNativePath(field0);
        std::string targetPath = field0;
        if (languageField.size() >= 6) {
            const std::string rest = languageField.substr(5);
            // The word is no container, so the field is cut to its four-character language:
            // "enUS\nobackup" becomes "enUS". This must come before MakeLanguageCode and
            // ContainerOf below, or the entry would get the container "nobackup\".
            if (rest == "nobackup") {
                languageField.resize(4);
                entry.noBackup = true;
            } else {
                // With "base\Data\fonts.KVR", the file Fonts\a.ttf gets the target
                // Data\fonts.KVR\Fonts\a.ttf; the map key stays Fonts\a.ttf.
                targetPath = rest + "\\" + field0;
            }
        }
        // The view folder ends in a backslash, while source is already native, so the joined name
        // is converted once more below: "Mac\" and "new/a.txt" become "Mac/new/a.txt".
        if (!viewFolder.empty()) {
            source = viewFolder + source;
        }
        entry.sourceName = ConvertToNativePath(source);
        entry.language = MakeLanguageCode(languageField);
        entry.container = ContainerOf(languageField);
        entry.targetPath = ConvertToNativePath(targetPath);
        // The entry keeps only a pointer, so the archive must outlive the map.
        entry.archive = &archive;
        patchMap.insert({ConvertToNativePath(keyText), std::move(entry)});
    }
    return result;
}

// An empty name means the level has no list. The whole line is the path here and is not split at
// ';'.
InstallerStatus ReadExpansionOnlyList(const std::string& listName, PatchMap& patchMap, const PatchArchive& archive) {
    if (listName.empty()) {
        return InstallerStatus();
    }
    bool found = false;
    const std::string bytes = ReadOptionalList(archive, listName.c_str(), &found);
    for (const ListLine& line : SplitListLines(bytes)) {
        InstallerStatus check = CheckListedPath(line.text, listName.c_str(), line.number, true);
        if (check.IsFailure()) {
            return check;
        }
        // Erases by key alone, so the entries of that key go whatever their language.
        patchMap.erase(ConvertToNativePath(line.text));
    }
    return InstallerStatus();
}

InstallerStatus ReadRevertList(PatchMap& patchMap, const PatchArchive& archive) {
    std::string bytes;
    InstallerStatus result = ReadPatchArchiveFile(archive, "revert.lst", &bytes);
    if (result.code > kInstallerWarning) {
        return result;
    }
    // The lines are gathered first and applied afterwards, so a refused line leaves the map's
    // flags untouched. One path may be listed for several languages, hence the multimap.
    std::multimap<std::string, std::string> reverts;
    for (const ListLine& line : SplitListLines(bytes)) {
        const std::string path = ListField(line.text, 0);
        const std::string languageField = ListField(line.text, 1);
        InstallerStatus check = CheckListedPath(path, "revert.lst", line.number, true);
        if (!check.IsFailure()) {
            check = CheckLanguageField(languageField, "revert.lst", line.number, false);
        }
        if (check.IsFailure()) {
            return check;
        }
        // Built the way ReadPatchList builds targetPath, container first; the two must stay alike
        // or the lookup below finds nothing.
        const std::string key = languageField.size() >= 6 ? languageField.substr(5) + "\\" + path : path;
        reverts.insert({ConvertToNativePath(key), languageField});
    }
    for (auto& [key, entry] : patchMap) {
        const std::string language = LanguageCodeText(entry.language);
        const auto range = reverts.equal_range(entry.targetPath);
        for (auto it = range.first; it != range.second; ++it) {
            // The container is already part of the key, so only the first four characters count as
            // language, in either case: "BASE" matches an entry for base.
            if (Zentrova::String::CompareNoCase(it->second.substr(0, 4).c_str(), language.c_str()) == 0) {
                entry.isRevert = true;
            }
        }
    }
    return result;
}

// Stores a record for each accepted line, whether or not the patch map has the file, and flags the
// matching entry where there is one.
InstallerStatus ReadHardDiskFileList(PatchMap& patchMap, HardDiskFileRecords& hdFileRecords,
                                     UninstallerNames& uninstallerNames, const PatchArchive& archive) {
    std::string bytes;
    InstallerStatus result = ReadPatchArchiveFile(archive, "hdfiles.lst", &bytes);
    if (result.code > kInstallerWarning) {
        return result;
    }
    for (const ListLine& line : SplitListLines(bytes)) {
        const std::string path = ListField(line.text, 0);
        const std::string language = ListField(line.text, 1);
        InstallerStatus check = CheckListedPath(path, "hdfiles.lst", line.number, true);
        if (check.IsFailure()) {
            return check;
        }
        HardDiskFileRecord record;
        record.path = ConvertToNativePath(path);
        record.language = MakeLanguageCode(language);
        hdFileRecords.insert(record);
        const auto range = patchMap.equal_range(record.path);
        for (auto it = range.first; it != range.second; ++it) {
            // The language must equal the listed text exactly: "enUS " with a trailing blank flags
            // nothing, though its record is stored. One line flags one entry at most.
            if (LanguageCodeText(it->second.language) == language) {
                it->second.isHardDiskFile = true;
                break;
            }
        }
    }
    // Has to follow the loop above, since a name counts as an uninstaller file only when its entry
    // is already flagged as a hard disk file. Names the caller put in the set are tested along
    // with these two.
    uninstallerNames.insert("Uninstall.exe");
    uninstallerNames.insert("UninstallLocalization.xml");
    for (const std::string& name : uninstallerNames) {
        const auto range = patchMap.equal_range(ConvertToNativePath(name));
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second.isHardDiskFile) {
                it->second.isUninstallerFile = true;
            }
        }
    }
    return result;
}

InstallerStatus ReadReuseList(ReuseMap& reuseMap, const PatchArchive& archive) {
    bool found = false;
    const std::string bytes = ReadOptionalList(archive, "reuse.lst", &found);
    int32_t number = 0;
    for (const ListLine& line : SplitListLines(bytes)) {
        ++number;
        ReuseArchiveEntry entry{ListField(line.text, 0), ListField(line.text, 1)};
        InstallerStatus check = CheckListedPath(entry.archivePath, "reuse.lst", line.number, false);
        if (check.IsFailure()) {
            return check;
        }
        reuseMap.emplace(number, std::move(entry));
    }
    return InstallerStatus();
}

InstallerStatus ReadMigrateList(MigrateMap& migrateMap, const PatchArchive& archive) {
    bool found = false;
    const std::string bytes = ReadOptionalList(archive, "migrate.lst", &found);
    int32_t number = 0;
    for (const ListLine& line : SplitListLines(bytes)) {
        ++number;
        const std::string container = ListField(line.text, 0);
        InstallerStatus check = CheckListedPath(container, "migrate.lst", line.number, false);
        if (check.IsFailure()) {
            return check;
        }
        MigrateRecord record;
        record.container = ConvertToNativePath(container);
        record.language = ListField(line.text, 1);
        // Text that is no number reads as 0, so "abc" gives size 0. The 64-bit type leaves room
        // for sizes above 4 GB, such as 123456789012.
        record.size = std::strtoll(ListField(line.text, 2).c_str(), nullptr, 10);
        record.kvrcopy = Zentrova::String::CompareNoCase(ListField(line.text, 3).c_str(), "kvrcopy") == 0;
        // Keeps the low 32 bits of the number: 4294967297, which is 2^32 + 1, becomes level 1.
        record.minLevel = static_cast<int32_t>(
            static_cast<uint32_t>(static_cast<uint64_t>(std::strtoll(ListField(line.text, 4).c_str(), nullptr, 10))));
        migrateMap.emplace(number, std::move(record));
    }
    return InstallerStatus();
}

InstallerStatus PatcherSpecific::RemoveExpansionOnlyFiles(int32_t installedLevel, PatchMap& patchMap,
                                                          const PatchArchive& archive) {
    InstallerStatus result;
    // Starts one above the installed level: with level 1 installed and four levels, lists 2 and 3
    // are read and the files of level 1 stay.
    for (int32_t level = installedLevel + 1; level < GetExpansionLevelCount() && result.code < kInstallerWarning;
         ++level) {
        result = ReadExpansionOnlyList(GetExpansionOnlyListName(level), patchMap, archive);
    }
    return result;
}

InstallerStatus PatcherSpecific::ReadPatchLists(int32_t installedLevel, PatchMap& patchMap,
                                                HardDiskFileRecords& hdFileRecords, UninstallerNames& uninstallerNames,
                                                const PatchArchive& archive) {
    InstallerStatus result;
    // Folds a status into result and tells whether to go on; a warning does not stop the chain.
    const auto step = [&result](const InstallerStatus& status) {
        MergeStatus(result, status);
        return result.code <= kInstallerWarning;
    };
    // The && chain stops at the first error, so later lists are not read. patch.lst must come
    // first because the next three steps change the entries it made, and erasing before flagging
    // spares work on entries that go.
    step(ReadPatchList(patchMap, archive)) && step(RemoveExpansionOnlyFiles(installedLevel, patchMap, archive)) &&
        step(ReadRevertList(patchMap, archive)) &&
        step(ReadHardDiskFileList(patchMap, hdFileRecords, uninstallerNames, archive)) &&
        step(ReadReuseList(reuseMap, archive)) && step(ReadMigrateList(migrateMap, archive));
    return result;
}

// The plan's opening, patch notes, post-patch, closing, patch archive, clean-up, migration and
// delete sections.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/FileOperation.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchArchive.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatcherSpecific.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PlanLines.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/Kevra/Signature.h"
#include "System/Platform/File.h"
#include "System/Platform/Process.h"
#include "System/Platform/SafeFiles.h"
#include "System/String/String.h"
#include "System/String/Text.h"

namespace {

constexpr const char* kPlanFileName = "InstallerFileList.xml";
// Levels entered below the start folder. The start has 15 left and a folder with 0 left still has
// its files listed, so files up to 15 folders down are found and deeper ones are not.
constexpr int kCleanupDepth = 15;
constexpr size_t kKeyModulusBytes = 256;

// The key text of the archive signature check: the library's key setting as 512 upper-case hex
// digits of the modulus, '/', 8 of the exponent, "/ARCHIVE".
std::string ArchiveKeyText() {
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> exponent;
    Zentrova::Kevra::CopyDefaultSignatureKey(&modulus, &exponent);
    // Writes exactly width bytes, two digits each: missing bytes become "00" at the end and
    // surplus ones are dropped. Bytes 01 AB with width 4 give "01AB0000". The fixed width keeps
    // the '/' separators at fixed places in the key text.
    const auto hex = [](const std::vector<uint8_t>& bytes, size_t width) {
        static const char digits[] = "0123456789ABCDEF";
        std::string text;
        // In the library's own byte order: the archive operation hands the bytes over as written.
        for (size_t i = 0; i < width; ++i) {
            const uint8_t byte = i < bytes.size() ? bytes[i] : 0;
            text += digits[byte >> 4];
            text += digits[byte & 15];
        }
        return text;
    };
    return hex(modulus, kKeyModulusBytes) + "/" + hex(exponent, 4) + "/ARCHIVE";
}

// The plan goes only into a real folder of this user that no one else may enter, as a new 0600
// file that is no link.
InstallerStatus CreatePlanFile(BufferedTextFile& plan) {
    std::string folder = ConvertToNativePath(GetInstallerTempDataFolder());
    // Joined before the separators are stripped, because kPlanFileName brings none of its own. The
    // strip is for the status call below: with a trailing slash the system would follow a link and
    // report the folder behind it.
    const std::string path = folder + kPlanFileName;
    StripTrailingSeparators(folder);
    Zentrova::Platform::FileStatus status;
    // The mode must be 0700 exactly. The mask 07777 takes in the set-id and sticky bits too, so
    // 0755 fails and so does 01700.
    bool safe = Zentrova::Platform::LinkStatusOf(folder.c_str(), &status) && !status.isLink && status.isDirectory &&
                (status.permissions & 07777) == 0700 && status.ownerId == Zentrova::Platform::EffectiveUserId();
    if (safe) {
        Zentrova::Platform::FileStatus existing;
        // Whatever already has the plan's name, a link included, is removed first, so the new file
        // does not write through it.
        if (Zentrova::Platform::LinkStatusOf(path.c_str(), &existing)) {
            Zentrova::Platform::UnlinkPath(path.c_str());
        }
        safe = Zentrova::Platform::WriteNewFile(path, "", 0600);
    }
    if (!safe) {
        return InstallerStatus(kInstallerError, FormatLocalizedString("{CouldntCreateFile%s}", path.c_str()),
                               {108, ""});
    }
    return plan.Create(path);
}

// Appends a notes item when the name opens in the run's archives and its size is read.
void AddNotesItem(std::vector<RepackPlanItem>& items, const std::string& name, const std::string& destination) {
    uint32_t size = 0;
    if (FindRunArchiveFileSize(name, &size)) {
        RepackPlanItem item;
        item.input0 = name;
        item.to = destination;
        item.size = size;
        items.push_back(std::move(item));
    }
}

// The signature attribute holds the symbol {PublicKey}, not the key. WriteSetupSection puts the
// replace line that defines it at the top of the plan, so the two spellings must stay the same.
std::string ArchiveLine(const std::string& path) {
    return PatcherSpecific::FormatText(
        "  <archive origin=\"root\" channel=\"1\" path=\"%s\" signature=\"{PublicKey}\">", Escaped(path).c_str());
}

// One folder of the clean-up walk. The line writer is shared by all levels and not owned; folder
// is the path on disk, relative the same place seen from the start folder, and depth the number of
// levels that may still be entered.
struct CleanupContext {
    PlanLines* lines;
    std::string folder;
    std::string relative;
    int depth;
};

// Declared ahead because the two functions call each other: this one hands a folder's entries to
// CleanupEntry, which comes back here for a subfolder.
bool WalkCleanupFolder(CleanupContext& context);

// Called for each entry of a folder, with the CleanupContext passed to ProcessDir in
// entry->context. It returns true on every path, so an entry that is skipped or whose status can't
// be read does not report failure to the walk.
bool CleanupEntry(const Zentrova::File::DirEntry* entry) {
    const CleanupContext& context = *static_cast<const CleanupContext*>(entry->context);
    char full[1024];
    char relative[1024];
    Zentrova::File::JoinPath(full, sizeof full, context.folder.c_str(), entry->name);
    Zentrova::File::JoinPath(relative, sizeof relative, context.relative.c_str(), entry->name);
    Zentrova::Platform::FileStatus status;
    if (!Zentrova::Platform::LinkStatusOf(full, &status) || status.isLink) {
        return true;  // a link is never entered nor listed
    }
    if (status.isDirectory) {
        // The subfolder gets its own context with one level less, so the caller's context stays
        // right for the entries that follow.
        if (context.depth > 0) {
            CleanupContext inner{context.lines, full, relative, context.depth - 1};
            WalkCleanupFolder(inner);
        }
        return true;
    }
    // Only regular files are listed; sockets, pipes and devices are passed over whatever their
    // extension.
    if (status.isRegular && IsTemporaryFileName(full)) {
        // "%.0s" takes the relative path as its argument but prints none of it, so the trailing
        // comment shows just the size. The argument must stay, or "%u" would read the wrong one.
        // The line's status is not merged, so a failed write here leaves the section's result
        // alone.
        context.lines->WriteUnmerged(PatcherSpecific::FormatText(
            "   <delete path=\"%s\" /><!-- %.0s %u -->", Escaped(ConvertToInstallerPath(full)).c_str(),
            Escaped(ConvertToInstallerPath(relative)).c_str(), static_cast<uint32_t>(status.size)));
    }
    return true;
}

bool WalkCleanupFolder(CleanupContext& context) {
    return Zentrova::File::ProcessDir(context.folder.c_str(), &context, &CleanupEntry, true);
}

// The codes before the first empty slot, as a set, so the migration section can test a record's
// language by lookup.
std::set<std::string> LanguageSet(const PatchLanguageList& patchLanguages) {
    std::set<std::string> set;
    for (const PatchLanguageCode& code : patchLanguages) {
        if (code[0] == '\0') {
            break;
        }
        set.insert(LanguageCodeText(code));
    }
    return set;
}

// Where a delete entry lands: its folders resolved (links followed) must stay below the install
// folder, and the entry itself is taken as it is (a link is not followed). Empty when it leaves.
std::string DeleteEntryPath(const std::string& installFolder, std::string entry) {
    // "Data/old/" becomes "Data/old", so the last part is "old" and not empty. An entry that is
    // empty or ends in "." would name a folder itself rather than something in it, and is refused.
    // Parent components are the caller's to reject before this call.
    StripTrailingSeparators(entry);
    const std::string native = ConvertToNativePath(entry);
    const size_t slash = native.find_last_of('/');
    const std::string last = slash == std::string::npos ? native : native.substr(slash + 1);
    if (native.empty() || last == "." || last.empty()) {
        return "";
    }
    std::string root;
    std::string parent;
    std::string folder = ConvertToNativePath(installFolder);
    StripTrailingSeparators(folder);
    // An entry without a slash lies directly in the install folder, so its parent is that folder.
    const std::string parentPath = slash == std::string::npos ? folder : folder + "/" + native.substr(0, slash);
    if (!Zentrova::Platform::ResolveExistingPrefix(folder, &root) ||
        !Zentrova::Platform::ResolveExistingPrefix(parentPath, &parent)) {
        return "";
    }
    // The added "/" stops a sibling with the same beginning: for root "/games/m", the parent
    // "/games/m2" is refused and "/games/m/Data" passes. Both sides are resolved first, so a
    // linked folder is judged by where it leads.
    if (parent != root && parent.compare(0, root.size() + 1, root + "/") != 0) {
        return "";
    }
    return parent + "/" + last;
}

}  // namespace

// The extension is compared whole and without case: "a.TRASH" and "b.temporary" match, "c.tmp"
// does not.
bool IsTemporaryFileName(const char* path) {
    const char* extension = Zentrova::String::GetExtension(path);
    return Zentrova::String::CompareNoCase(extension, "Temporary") == 0 ||
           Zentrova::String::CompareNoCase(extension, "Trash") == 0;
}

// Has to run before the other sections, since it creates the file they write to and opens the
// <install> element that WriteClosingSection closes.
InstallerStatus PatcherSpecific::WriteSetupSection(BufferedTextFile& plan, const std::string& logText,
                                                   const std::string& installFolder) {
    InstallerStatus created = CreatePlanFile(plan);
    // Anything worse than a warning ends here with nothing written. A mere warning becomes the
    // starting status of the lines, so it still reaches the caller if no later line does worse.
    if (created.code > kInstallerWarning) {
        return created;
    }
    PlanLines lines(plan, created);
    lines.Write("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
    lines.Write("<install>");
    lines.WriteHeader("  <!-- Setup -->");
    lines.Write("  <pad_install_size megabytes=\"50\" />");
    lines.Write(FormatText("  <log message=\"%s\" />", Escaped(logText).c_str()));
    lines.Write("  <replace symbol=\"PublicKey\" with=\"" + ArchiveKeyText() + "\" />");
    lines.Write(FormatText("  <replace symbol=\"OriginalInstallPath\" with=\"%s\" />", Escaped(installFolder).c_str()));
    return lines.Result();
}

// Adds the notes found in the run's archives to planItems, writes the whole list, then empties it.
// Items the caller put in before are written too, ahead of the notes.
InstallerStatus PatcherSpecific::WritePatchNotesSection(BufferedTextFile& plan, const std::string& installFolder,
                                                        std::vector<RepackPlanItem>& planItems,
                                                        const PatchLanguageList& patchLanguages) {
    for (const char* name : {"Patch.html", "Patch.txt"}) {
        // The folder and the name are joined as they are, so installFolder must end in a
        // separator: "/games/x/" gives "/games/x/Patch.html".
        AddNotesItem(planItems, name, installFolder + name);
    }
    for (const PatchLanguageCode& code : patchLanguages) {
        if (code[0] == '\0') {
            break;
        }
        const std::string language = LanguageCodeText(code);
        // The name in the archive and the name on disk differ here: the text is looked up as, say,
        // "patch-enUS.txt" and installed under the name GetPatchNotesFileName gives for that
        // language.
        AddNotesItem(planItems, FormatText("patch-%s.txt", language.c_str()),
                     installFolder + GetPatchNotesFileName(language.c_str()));
    }
    PlanLines lines(plan);
    lines.Write("    <!-- patch notes -->");
    lines.Write("    <repack_into type=\"file\" conflict=\"replace\">");
    for (const RepackPlanItem& item : planItems) {
        lines.Write(FormatText("     <nonfatal><repack input0_channel1=\"%s\" to=\"%s\" size=\"%u\" /></nonfatal>",
                               Escaped(item.input0).c_str(), Escaped(item.to).c_str(), item.size));
    }
    lines.Write("    </repack_into>");
    // Emptied so that a later use of the same vector does not write these items a second time.
    planItems.clear();
    return lines.Result();
}

InstallerStatus PatcherSpecific::WritePostPatchActions(BufferedTextFile& plan, const PatchCommandInfo& info) {
    PlanLines lines(plan);
    lines.Write("");
    lines.Write(kTargetRule);
    lines.Write("   <!-- Post-patch actions -->");
    lines.Write(kTargetRule);
    // Without a launcher path the section is just its header, which still counts as success.
    if (!info.launcherPath.empty()) {
        lines.Write(FormatText("    <launch_on_shutdown path=\"%s\" />", Escaped(info.launcherPath).c_str()));
    }
    return lines.Result();
}

// openArchiveCount must be the number WriteOpenPatchArchives counted up, since the archive
// elements are nested and each needs its own end tag: a count of 3 writes three. No line can
// follow this section, as the plan is closed here.
InstallerStatus PatcherSpecific::WriteClosingSection(BufferedTextFile& plan, int32_t openArchiveCount) {
    PlanLines lines(plan);
    for (int32_t i = 0; i < openArchiveCount; ++i) {
        lines.Write("  </archive>");
    }
    lines.Write("");
    lines.Write("</install>");
    // Merged because data still held in the buffer may fail to reach the disk only at the close.
    lines.Merge(plan.Close());
    return lines.Result();
}

// Opens one <archive> element per file and leaves them all open for the sections that follow.
// openArchiveCount is raised, not set, so the caller must start it at the number already open.
InstallerStatus PatcherSpecific::WriteOpenPatchArchives(BufferedTextFile& plan,
                                                        const std::vector<uint64_t>& patchArchives,
                                                        int32_t& openArchiveCount) {
    PlanLines lines(plan);
    lines.WriteHeader("  <!-- Patching -->");
    lines.Write("  <!-- Open patch archives -->");
    // The header stays in the plan, but front() below needs at least one archive.
    if (patchArchives.empty()) {
        return lines.Result();
    }
    // The first archive alone gives the folder and the two numbers from which the partial archive
    // names are built.
    const std::string name = GetArchiveDisplayName(patchArchives.front());
    const std::string folder = GetParentFolderPath(name);
    int32_t first = 0;
    int32_t second = 0;
    ParsePatchArchiveName(Zentrova::File::GetFileName(name.c_str()), &first, &second);
    // Partial archives are numbered from 1 without gaps: with 1, 2 and 4 on disk, the loop opens 1
    // and 2 and stops at the missing 3. They go ahead of the patch archives in the plan.
    for (int32_t index = 1;; ++index) {
        const std::string path = folder + GetPartialArchiveName(index, first, second);
        if (!Zentrova::File::IsLocalFile(ConvertToNativePath(path).c_str())) {
            break;
        }
        // Counted even when the write below fails, since a failed line stops nothing and the
        // closing section goes by this number.
        ++openArchiveCount;
        lines.Write(ArchiveLine(path));
    }
    for (uint64_t archive : patchArchives) {
        ++openArchiveCount;
        lines.Write(ArchiveLine(GetArchiveDisplayName(archive)));
    }
    return lines.Result();
}

// A null or empty folder, or one that is not there, is success with no line written. The language
// list plays no part in the choice of files.
InstallerStatus PatcherSpecific::WriteTemporaryFileCleanup(BufferedTextFile& plan, const char* folder,
                                                           const PatchLanguageList&) {
    const std::string native = ConvertToNativePath(folder != nullptr ? folder : "");
    if (native.empty() || !Zentrova::File::IsLocalDirectory(native.c_str())) {
        return InstallerStatus();
    }
    PlanLines lines(plan);
    lines.Write("  <!-- deleting left-over temporary files -->");
    lines.Write("  <target location=\"root\">");
    CleanupContext context{&lines, native, "", kCleanupDepth};
    WalkCleanupFolder(context);
    lines.Write("  </target>");
    return lines.Result();
}

// Writes nothing when there are no migration records, even if there are reuse archives. Both kinds
// of entry are kept only when their language is among the patch languages.
InstallerStatus PatcherSpecific::WriteMigrationSection(BufferedTextFile& plan, const std::string& installFolder,
                                                       const PatchLanguageList& patchLanguages,
                                                       int32_t installedLevel) {
    if (migrateMap.empty()) {
        return InstallerStatus();
    }
    const std::set<std::string> languages = LanguageSet(patchLanguages);
    PlanLines lines(plan);
    if (!reuseMap.empty()) {
        lines.Write("  <!-- Add in the reuse Archives for migration -->");
        for (const auto& [index, entry] : reuseMap) {
            if (languages.count(entry.language) == 0) {
                continue;
            }
            // ".kvre" is looked for anywhere in the path and without case, so "Data/x.KVRE" gets
            // the encrypted attribute, while "Data/x.KVR" is one letter short and does not.
            const bool encrypted = Zentrova::String::FindNoCase(entry.archivePath.c_str(), ".kvre",
                                                                static_cast<int>(entry.archivePath.size())) != nullptr;
            lines.Write(FormatText("  <reuse_archive %spath=\"%s\" />", encrypted ? "encrypted=\"yes\" " : "",
                                   Escaped(entry.archivePath).c_str()));
        }
    }
    lines.Write("");
    const std::string primer = Symbols::Instance().Expand("{InternalArchive}");
    if (!primer.empty()) {
        lines.Write("  <!-- Add in the migration patch path for reading primers -->");
        char backslashed[1024];
        Zentrova::File::MakeBackslashPath(primer.c_str(), backslashed, sizeof backslashed);
        std::string path = backslashed;
        // Only a path that starts with the install folder becomes relative to it.
        const std::string folder = ConvertToInstallerPath(installFolder);
        // Compared without case. A path outside the install folder is written in full.
        if (!folder.empty() && path.size() >= folder.size() &&
            Zentrova::String::CompareNoCaseN(path.c_str(), folder.c_str(), static_cast<int>(folder.size())) == 0) {
            path.erase(0, folder.size());
        }
        lines.Write(FormatText("  <reuse_archive path=\"%s\" />", Escaped(path).c_str()));
        lines.Write("");
    }
    lines.Write("  <!-- Add in the streaming install tags for migration -->");
    lines.Write("  <target location=\"user\">");
    for (const auto& [index, record] : migrateMap) {
        // A record applies from its minLevel upward: at installed level 2, a record with minLevel
        // 2 is written and one with minLevel 3 is skipped.
        if (languages.count(record.language) == 0 || record.minLevel > installedLevel) {
            continue;
        }
        // In "%lldd?" the number ends at the first 'd' and "d?" is plain text, so a size of 500
        // reads "500d?". Any migrationMode other than 1, the initial 0 included, gives
        // "streamkvr".
        lines.Write(FormatText("  <repack_into options=\"type_and_creator/R!vrRoA!\" conflict=\"replace\" "
                               "container=\"%s\" %stype=\"%s\" streamingoptional=\"1\" size=\"%lldd?\" />",
                               Escaped(ConvertToNativePath(record.container)).c_str(),
                               record.kvrcopy ? "kvrcopy=\"true\" " : "",
                               migrationMode == 1 ? "migratekvr" : "streamkvr", static_cast<long long>(record.size)));
    }
    lines.Write("  </target>");
    return lines.Result();
}

// Turns the delete list into delete lines for what is really on disk. A refused entry adds its
// status to the result, but the entries after it are still handled.
InstallerStatus PatcherSpecific::WriteDeleteListSection(BufferedTextFile& plan, const std::string& installFolder) {
    PlanLines lines(plan);
    lines.WriteHeader("  <!-- Remove hard disk files -->");
    DeleteSet deleteSet;
    lines.Merge(ReadDeleteList(deleteSet));
    // The result also holds the header's own writes, so a header that failed worse than a warning
    // ends the section just as an unreadable list does.
    if (lines.Result().code > kInstallerWarning) {
        return lines.Result();
    }
    lines.Write("  <!-- handle delete list -->");
    lines.Write("  <target location=\"user\">");
    for (const auto& [listed, lineNumber] : deleteSet) {
        std::string entry = listed;
        // Only a capital "F:" marks a folder to be deleted with its contents: "F:Data/old" becomes
        // the entry "Data/old" with recursive set.
        const bool recursive = entry.size() >= 2 && entry[0] == 'F' && entry[1] == ':';
        if (recursive) {
            entry.erase(0, 2);
        }
        // A name such as "f:x" is a name here, not a drive.
        const bool absolute = !entry.empty() && (entry[0] == '/' || entry[0] == '\\');
        // The resolved path serves only to check the place and to look at the entry. The plan line
        // below carries the entry as listed, without its "F:".
        const std::string path = absolute || Zentrova::String::HasParentComponent(entry)
                                     ? ""
                                     : DeleteEntryPath(installFolder, entry);
        if (path.empty()) {
            lines.Merge(RefusedListedPath(entry, "delete.lst", lineNumber));
            continue;
        }
        Zentrova::Platform::FileStatus status;
        // Already gone, so there is nothing to delete and nothing to report.
        if (!Zentrova::Platform::LinkStatusOf(path.c_str(), &status)) {
            continue;
        }
        const char* type = "file";
        // A link to a folder stays "file", even with "F:", so the delete is aimed at the link and
        // not at the folder behind it.
        if (status.isDirectory && !status.isLink) {
            // An "app" folder is a macOS bundle and has contents, so it is recursive without the
            // "F:" mark.
            const bool app = Zentrova::String::CompareNoCase(Zentrova::String::GetExtension(entry.c_str()), "app") == 0;
            type = recursive || app ? "recursive_folder" : "folder";
        }
        lines.Write(FormatText("   <delete type=\"%s\" path=\"%s\" optional=\"1\" />", type, Escaped(entry).c_str()));
    }
    lines.Write("  </target>");
    return lines.Result();
}

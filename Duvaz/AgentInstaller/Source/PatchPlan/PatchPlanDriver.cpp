// The patch mode's preparation: the installed game, the patch archives and their command files, the
// plan, and streaming when the patch names a manifest.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/BufferedTextFile.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchArchive.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatcherSpecific.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PlanLines.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/Kevra/SFile.h"
#include "System/Streaming/Startup.h"
#include "System/String/Text.h"

namespace {

// Names set under this number come back through GetRepeatedValues, so one run can carry several
// patch archives. The manifest's number below is read singly with Get.
constexpr int kPatchArchiveArgument = 20;
constexpr int kManifestArgument = 21;

// The internal archive's path with backslashes, less the source folder where it starts with it.
std::string InternalArchiveName() {
    // Both paths go through the same conversion, so the prefix comparison below does not trip over
    // a slash in one and a backslash in the other.
    char backslashed[1024];
    Zentrova::File::MakeBackslashPath(Symbols::Instance().Expand("{InternalArchive}").c_str(), backslashed,
                                      sizeof backslashed);
    std::string name = backslashed;
    char folder[1024];
    Zentrova::File::MakeBackslashPath(GetInstallerSourceFolder().c_str(), folder, sizeof folder);
    const size_t length = std::strlen(folder);
    // The size check keeps a name shorter than the folder from matching, and the comparison
    // ignores case. With the folder "C:\Src\" and the archive "c:\src\inner\p.KVR", what is left
    // is "inner\p.KVR". Prepare puts the source folder in front again, so the name has to be
    // relative to it.
    if (length > 0 && name.size() >= length &&
        Zentrova::String::CompareNoCaseN(name.c_str(), folder, static_cast<int>(length)) == 0) {
        name.erase(0, length);
    }
    return name;
}

// "patch.cmd", or the product's localized one when the archive holds it.
std::string CommandFileName(const PatchArchive& archive) {
    // Without a patchLocale definition the archive is not searched at all. With "deDE" the name
    // tried is "deDE\patch.cmd", and an archive that lacks it falls back to the plain file, so
    // each archive decides for itself.
    if (!InstallerProductDefs::Instance().Has("patchLocale")) {
        return "patch.cmd";
    }
    const std::string localized = InstallerProductDefs::Instance().Expand("{patchLocale}\\patch.cmd");
    uint64_t found = 0;
    return SFileLookupFile(archive.Handle(), localized.c_str(), 0, &found) != 0 ? localized : "patch.cmd";
}

}  // namespace

// Finds the game, opens and verifies the archives, reads their command files, writes the plan and
// last starts streaming. Statuses are merged into one result: a warning lets the work go on, and
// anything above kInstallerWarning returns at once. The archive parameter is unnamed because
// nothing here reads it.
InstallerStatus PatcherSpecific::Prepare(KVRArchive&) {
    InstallerStatus result;
    const std::string subName = InstallerProductData::Instance().Expand("{SubNameRegistryKey}");
    if (!subName.empty()) {
        SetSubNameRegistryKey(subName.c_str());
    }
    std::string installFolder;
    // Fills both installFolder and the member installedPath. The state set below and every later
    // step rest on them, so a failure returns before any of that state is touched.
    MergeStatus(result, FindInstalledProduct(installFolder, installedPath, true));
    if (result.code > kInstallerWarning) {
        return result;
    }
    SetInstallerFindInstallPath(installFolder);
    InstallerState& state = InstallerState::Instance();
    state.userPath = installFolder;
    state.userLocation = 0;
    state.uninstallPath = installedPath;
    state.uninstallLocation = 0;
    const int32_t installedLevel = GetInstalledExpansionLevel(installFolder);

    // The internal archive is only a default. It is stored as an ordinary argument, so the loop
    // below treats it like one that was passed in, and later readers of the repeated values see it
    // too.
    if (InstallerArgs::GetRepeatedValues().empty()) {
        InstallerArgs::Set(InternalArchiveName().c_str(), kPatchArchiveArgument);
    }
    const std::vector<std::string> names = InstallerArgs::GetRepeatedValues();
    std::vector<std::unique_ptr<PatchArchive>> archives;
    for (const std::string& name : names) {
        // The two parts are joined without a separator, so the source folder has to end with one.
        const std::string path = GetInstallerSourceFolder() + name;
        if (Zentrova::File::GetPathKind(ConvertToNativePath(path).c_str()) == 0) {
            continue;  // a patch archive that is not there is passed over
        }
        std::unique_ptr<PatchArchive> archive;
        InstallerStatus opened = OpenVerifiedPatchArchive(path, &archive);
        if (opened.IsFailure()) {
            // An archive that is there but does not verify is never read, and stops the patch.
            return opened;
        }
        archives.push_back(std::move(archive));
    }
    // Reached when every named archive was absent. The message names just the first of them,
    // however many were given.
    if (archives.empty()) {
        return InstallerStatus(kInstallerError,
                               FormatLocalizedString("{CouldntOpenFile%s} {ContactTechSupport}",
                                                     names.empty() ? "" : names.front().c_str()),
                               {108, ""});
    }

    // One info is filled from all archives in argument order. All command files are read before
    // the plan is begun, because the plan's sections take their version, build numbers and patch
    // type from it.
    PatchCommandInfo info;
    for (const std::unique_ptr<PatchArchive>& archive : archives) {
        MergeStatus(result, ReadPatchCommandFile(installFolder, *archive, info, CommandFileName(*archive)));
        if (result.code > kInstallerWarning) {
            return result;
        }
    }
    // The install folder serves as both the source and the target of the plan. WritePatchPlan
    // empties the archive list itself once the handles are no longer needed; the clear after it
    // covers the paths on which it returned earlier.
    MergeStatus(result, WritePatchPlan(installedLevel, installFolder, info, installFolder, archives));
    archives.clear();
    if (result.code > kInstallerWarning) {
        return result;
    }
    // The list comes back by reference, so this empties the one the patcher holds, not a copy.
    GetLanguageArchives("", "0", 0).clear();

    // A manifest given as an argument replaces the one the patcher already had, and an empty
    // argument leaves that one in place. If both are empty, streaming is not started.
    const char* manifestOverride = InstallerArgs::Get(kManifestArgument);
    if (manifestOverride[0] != '\0') {
        manifestFile = manifestOverride;
    }
    if (!manifestFile.empty()) {
        // The working folder stays: the install folder is streaming's base for relative names.
        const std::string base = ConvertToNativePath(installFolder);
        // This runs after the plan is written, so a failure here reports error 110 but leaves the
        // finished plan on disk.
        if (!Zentrova::Streaming::InitializeStreaming(manifestFile.c_str(), base.c_str(), nullptr, nullptr)) {
            MergeStatus(result, InstallerStatus(kInstallerError,
                                                FormatLocalizedString("{UnableToInitializeStreaming} "
                                                                      "{ContactTechSupport}"),
                                                {110, ""}));
        }
    }
    return result;
}

// Works in two phases. First the lists, languages and backup listings are gathered in memory; then
// the plan is written section by section from them. A failure in the first phase returns before
// any section is written. The archives come by reference because this method releases them, and
// info comes by value, so the caller's copy stays as it was.
InstallerStatus PatcherSpecific::WritePatchPlan(int32_t installedLevel, const std::string& sourceInstallFolder,
                                                PatchCommandInfo info, const std::string& installFolder,
                                                std::vector<std::unique_ptr<PatchArchive>>& patchArchives) {
    InstallerStatus result;
    PatchMap patchMap;
    HardDiskFileRecords hdFileRecords;
    UninstallerNames uninstallerNames;
    // Adds a status to result and answers whether to go on: true for success or a warning, false
    // for anything worse.
    const auto merge = [&result](const InstallerStatus& status) {
        MergeStatus(result, status);
        return result.code <= kInstallerWarning;
    };
    // The map, the loose file records and the uninstaller names build up over all archives, and
    // the first archive whose lists fail ends the plan.
    for (const std::unique_ptr<PatchArchive>& archive : patchArchives) {
        if (!merge(ReadPatchLists(installedLevel, patchMap, hdFileRecords, uninstallerNames, *archive))) {
            return result;
        }
    }
    PatchLanguageList patchLanguages{};
    if (!merge(GetPatchLanguages(patchLanguages, sourceInstallFolder, patchMap))) {
        return result;
    }
    if (!isToolsPatch && !merge(CollectArchiveFiles(sourceInstallFolder, patchMap, info))) {
        return result;
    }
    // Entry i belongs to patchLanguages[i]. An entry stays false when backups are ignored, when
    // the slot is empty or when the language has no backup archive name.
    LanguageFlags languageHasBackupListing{};
    if (!ignoreBackupKvr) {
        for (size_t i = 0; i < patchLanguages.size(); ++i) {
            const std::string language = LanguageCodeText(patchLanguages[i]);
            // An empty slot is skipped and does not end the loop, so languages after a gap are
            // still handled.
            if (language.empty() || !HasBackupArchive(language.c_str())) {
                continue;
            }
            const std::string name =
                GetBackupArchiveName(language.c_str(), info.sourceBaseBuildNumber.c_str(), info.patchType);
            if (name.empty()) {
                continue;
            }
            bool hasListing = false;
            // The call fills hasListing as it runs, so its verdict is kept in going and the flag
            // is stored from the finished call. The path is joined without a separator, so the
            // install folder must end with one.
            const bool going = merge(MergeBackupArchiveListing((sourceInstallFolder + name).c_str(), language.c_str(),
                                                               hasListing, hdFileRecords));
            languageHasBackupListing[i] = hasListing;
            if (!going) {
                return result;
            }
        }
    }

    BufferedTextFile plan;
    std::vector<RepackPlanItem> planItems;
    KvrCopySets kvrCopySets;
    BackupRebuildLines backupPartRebuildLines;
    BackupRebuildLines basePartRebuildLines;
    BackupRebuildLines diskPartRebuildLines;
    int32_t openArchiveCount = 0;
    // The calls from here to the opening of the archives ignore what merge answers. Their combined
    // result is tested once, after the archives have been released.
    merge(WriteSetupSection(plan, info.patchVersion, installFolder));
    merge(WriteDeleteListSection(plan, installFolder));
    merge(WritePreallocationSection(plan, patchLanguages));
    merge(WriteTemporaryFileCleanup(plan, installFolder.c_str(), patchLanguages));
    merge(WriteMigrationSection(plan, installFolder, patchLanguages, installedLevel));
    // The handles are borrowed from the archives and keep their order. They must not be used after
    // the clear below.
    std::vector<uint64_t> handles;
    for (const std::unique_ptr<PatchArchive>& archive : patchArchives) {
        handles.push_back(archive->Handle());
    }
    merge(WriteOpenPatchArchives(plan, handles, openArchiveCount));
    // Released even if a section above failed, since the test of result comes after. Later
    // sections work from the map, the records and info, not from the archives.
    patchArchives.clear();
    if (result.code > kInstallerWarning ||
        !merge(WritePatchNotesSection(plan, installFolder, planItems, patchLanguages)) ||
        !merge(WriteFilesOnDiskSection(plan, installFolder, patchLanguages, sourceInstallFolder,
                                       languageHasBackupListing, patchMap, hdFileRecords, planItems, kvrCopySets,
                                       backupPartRebuildLines, basePartRebuildLines, diskPartRebuildLines, info))) {
        return result;
    }
    {
        // The block ends the line writer before the next sections write to the same plan. Result
        // stands for all five lines, so one merge covers them.
        PlanLines lines(plan);
        lines.Write("");
        lines.Write("   <!-- ======================================================================== -->");
        lines.Write("   <!-- Patching to files in archives -->");
        lines.Write("   <!-- ======================================================================== -->");
        lines.Write("   <target location=\"user\">");
        merge(lines.Result());
    }
    if (!merge(WriteBackupRebuildSection(plan, patchLanguages, sourceInstallFolder, info, languageHasBackupListing,
                                         kvrCopySets, backupPartRebuildLines, basePartRebuildLines,
                                         diskPartRebuildLines)) ||
        !merge(WritePatchArchiveSections(plan, patchLanguages, info, patchMap)) ||
        !merge(WritePostPatchActions(plan, info))) {
        return result;
    }
    // Closes the target opened before the rebuild section; the rebuild, archive and post-patch
    // sections lie inside it, so it has to follow them. The closing section then takes the count
    // that WriteOpenPatchArchives set.
    merge(plan.WriteLine("   </target>"));
    merge(WriteClosingSection(plan, openArchiveCount));
    return result;
}

/*
 * Prepares an install run and starts its thread: the run's conditions are set, the file list is
 * loaded, the install folder is settled and the conflict objects are created. Run is the entry and
 * holds the busy flag while RunChecked works through these steps in order; a false from a step
 * ends the attempt before a thread exists. The steps share the engine record, whose operations
 * LoadFileList fills and the conflict check then uses, and the InstallerState folders that
 * FindInstall writes. Named conditions carry decisions from one call to the next, such as whether
 * the list must be loaded again.
 */
#include <strings.h>

#include <limits>
#include <mutex>

#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Script/ConflictManager.h"
#include "Duvaz/AgentInstaller/Source/Engine/FileListParser.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerDataArchives.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerFileSearch.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerJobs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerRun.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerRunHelpers.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerTome.h"
#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLocationRules.h"
#include "Duvaz/AgentInstaller/Source/Engine/ProductSlots.h"
#include "Duvaz/AgentInstaller/Source/Script/ProductTables.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "System/File/File.h"
#include "System/String/Text.h"

namespace {

const char kFileListName[] = "InstallerFileList.xml";
const char kArchivedFileListName[] = "InstallCD\\InstallerFileList\\InstallerFileList.xml";

// The name inside the archive is decided by the first load of the process and kept.
std::string ArchivedFileListName() {
    static std::once_flag decided;
    static std::string name;
    // A later change of the "InstallerFileListPath" symbol has no effect on this name, and a
    // second thread waits here until the first has set it.
    std::call_once(decided, [] {
        name = Symbols::Instance().Has("InstallerFileListPath") ? Symbols::Instance().Expand("{InstallerFileListPath}")
                                                                : std::string(kArchivedFileListName);
    });
    return name;
}

// A failed check of the loaded list: its statuses reported, the run completed, one CANCEL whose text
// joins them.
InstallerStatus FailLoadedList(const std::vector<InstallerStatus>& statuses) {
    InstallerMessageLog::ReportStatusList(statuses);
    InstallerEngine::CompleteRun();
    return MakeCanceledStatus(JoinStatusTexts(statuses));
}

// Both locations are set to 0 along with the paths. The uninstall path is asked from the product,
// not copied from the argument, so a caller that stores a new install path must do so before this
// call.
void SetInstallAndUninstallFolders(const std::string& installFolder) {
    InstallerState& state = InstallerState::Instance();
    state.userPath = installFolder;
    state.userLocation = 0;
    state.uninstallPath = GetProductSpecific().GetInstalledPath();
    state.uninstallLocation = 0;
}

// Statuses that are no failure, such as plain messages, do not stop a step; an empty list holds
// none.
bool HoldsFailure(const std::vector<InstallerStatus>& statuses) {
    for (const InstallerStatus& status : statuses) {
        if (status.IsFailure()) {
            return true;
        }
    }
    return false;
}

// A busy flag that every way out of the options step clears.
class BusyScope {
public:
    BusyScope() { InstallerEngine::Engine().busy = true; }
    ~BusyScope() { InstallerEngine::Engine().busy = false; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
};

// Returns true when the install thread may start. A false has completed the run already, except
// for the missing decryption key, which stops without a message or a completion.
bool RunChecked(const std::string& conditions) {
    InstallerEngine::Record& engine = InstallerEngine::Engine();
    SetRunConditionsFromList(conditions.c_str());

    // The list is kept between runs, so it is loaded only the first time or after an option or the
    // install folder changed.
    if (Conditions::IsTrue("OptionsChanged") || !Conditions::IsTrue("FileListFirstTimeLoaded")) {
        const InstallerStatus status = LoadFileList();
        if (status.code >= kInstallerError) {
            InstallerMessageLog::ReportStatus(status);
            InstallerEngine::CompleteRun();
            return false;
        }
        // The two conditions change only after a good load; after a failed one the next run tries
        // again.
        Conditions::SetCondition("OptionsChanged", false);
        Conditions::SetCondition("FileListFirstTimeLoaded", true);
    }

    // An empty path means that there is nothing to look for. FindInstall reports its own failures,
    // so a plain return is enough here.
    const std::string findPath = GetInstallerFindInstallPath();
    if (!findPath.empty() && !FindInstall(&findPath, nullptr)) {
        return false;
    }

    InstallerProductData& data = InstallerProductData::Instance();
    // This runs second, so a path from the registry key replaces the folders that the first
    // FindInstall call may have set.
    if (Conditions::IsTrue("SetInstallPathToBaseReg") && data.Has("BaseInstallRegistryKey")) {
        std::string stored = ReadInstalledPathAlias(data.Expand("{BaseInstallRegistryKey}"), 4);
        TrimPathAtGameApplication(stored);
        EnsureTrailingChar(stored, '\\');
        if (!FindInstall(&stored, nullptr)) {
            return false;
        }
    }

    // An encrypted installer data archive cannot be read without the caller's key.
    const std::string dataName = data.Expand("{MacOS_InstallerData}");
    // A name without an extension gives null and counts as not encrypted. The comparison ignores
    // case, so "Installer.KvRe" needs the key as well.
    const char* extension = Zentrova::String::GetExtension(dataName.c_str());
    if (extension != nullptr && strcasecmp(extension, "KVRE") == 0 && InstallerState::Instance().decryptionKey.empty()) {
        return false;
    }

    std::vector<InstallerStatus> statuses;
    engine.operations.ConflictCheck(statuses);
    // After a failed conflict check no objects are created for a run that is about to stop.
    if (!HoldsFailure(statuses)) {
        ConflictManager::Instance().CreateAllObjects(statuses);
    }
    // Errors are reported alone, without the lesser statuses beside them; without errors the
    // lesser ones are reported and the run goes on.
    std::vector<InstallerStatus> failures;
    for (const InstallerStatus& status : statuses) {
        if (status.code >= kInstallerError) {
            failures.push_back(status);
        }
    }
    if (!failures.empty()) {
        InstallerMessageLog::ReportStatusList(failures);
        // Completing a run that has not succeeded also undoes the objects which CreateAllObjects
        // made.
        InstallerEngine::CompleteRun();
        return false;
    }
    if (!statuses.empty()) {
        InstallerMessageLog::ReportStatusList(statuses);
    }
    GetProductSpecific().ShowReleaseNotes();
    const std::string logPath = InstallLog::GetLogFilePath();
    if (!logPath.empty()) {
        InstallLog::Instance().Open(logPath);
    }
    return true;
}

}  // namespace

// True means that the install thread was started, not that the install succeeded; the outcome is
// in the engine record's installSucceeded. False comes at once while another run is busy.
bool InstallerEngine::Run(const std::string& conditions) {
    Record& engine = Engine();
    if (engine.busy) {
        return false;
    }
    // The "Unpack" data is extracted before the options step, and any result above a plain message
    // stops the run here, before the conditions are set.
    if (ExtractInstallDiscFolder("Unpack", kInstallerData, 0).code > kInstallerMessage) {
        return false;
    }
    {
        // The inner block ends the flag's scope before the thread is created; InstallThreadMain
        // sets it again for its own work.
        BusyScope busy;
        if (!RunChecked(conditions)) {
            return false;
        }
    }
    engine.installStarted = true;
    Zentrova::Thread::ThreadHandle* thread = nullptr;
    if (!Zentrova::Thread::Create(&InstallerEngine::InstallThreadMain, nullptr, &thread, nullptr, 0, 0)) {
        return false;
    }
    SetInstallThread(thread);
    return true;
}

// Checks free space and location of a folder, then takes it as the install folder. With the
// "FindInstall" condition set it looks for an existing product there instead, and a folder without
// one still answers true but leaves the stored paths as they were. A false result has completed
// the run.
bool FindInstall(const std::string* folder, const std::string* subfolder) {
    // The request is read and cleared first, so that it counts for one call only, whichever way
    // that call ends.
    const bool requested = Conditions::IsTrue("FindInstall");
    Conditions::SetCondition("FindInstall", false);
    if (folder == nullptr) {
        InstallerEngine::CompleteRun();
        return false;
    }
    std::vector<InstallerStatus> statuses;
    if (!InstallerState::Instance().rebaseline) {
        const std::string product = InstallerProductData::Instance().Expand("{DisplayProductName}");
        const int64_t required = GetRequiredSpace();
        // The required size is signed, so a negative total is passed as 0 instead of wrapping to a
        // huge unsigned number.
        InstallerStatus space = CheckFreeDiskSpace(*folder, product, "{CertainDiskHas%sButNeeds%sToInstall%s}",
                                                   required > 0 ? static_cast<uint64_t>(required) : 0);
        if (space.code > kInstallerMessage) {
            statuses.push_back(std::move(space));
        }
    }
    // A subfolder is added after the space check, which looks at the folder itself; "Sub/Deeper"
    // below "\game\" gives "\game\Sub\Deeper\".
    std::string target = *folder;
    if (subfolder != nullptr) {
        target += ConvertToInstallerPath(*subfolder);
        EnsureTrailingChar(target, '\\');
    }
    InstallerStatus allowed = InstallerCanInstallToPath(target);
    if (allowed.code > kInstallerMessage) {
        statuses.push_back(std::move(allowed));
    }
    if (HoldsFailure(statuses)) {
        ReportFailedStatuses(statuses);
        InstallerEngine::CompleteRun();
        return false;
    }
    if (!requested) {
        SetInstallAndUninstallFolders(target);
        return true;
    }
    BaseProductSpecific& product = GetProductSpecific();
    // IsProductInFolder rewrites target to its native form, so everything stored below has that
    // form, closed by a separator.
    if (IsProductInFolder(target, product.GetApplicationName())) {
        product.StoreInstallPath(target);
        // "Find-Install" with the hyphen is a different condition from the "FindInstall" request
        // cleared above.
        Conditions::SetCondition("Find-Install", false);
        Conditions::SetCondition("OptionsChanged", true);
        // A base value outlives RevertToBaseValues, which a plain symbol value need not.
        Symbols::Instance().SetBaseValue("OriginalInstallPath", target);
        Conditions::RefreshProductConditions();
        SetInstallAndUninstallFolders(target);
    }
    return true;
}

// The argument is rewritten to the native form with a closing separator even when the answer is
// false. The application may be a file or a folder; any existing path kind counts.
bool IsProductInFolder(std::string& folder, const std::string& applicationName) {
    std::string form = ConvertToInstallerPath(folder);
    EnsureTrailingChar(form, '\\');
    folder = ConvertToNativePath(form);
    if (!Zentrova::File::IsDirectory(folder.c_str())) {
        return false;
    }
    const std::string application = FormatString("%s%s", folder.c_str(), applicationName.c_str());
    return Zentrova::File::GetPathKind(application.c_str()) != 0;
}

// Fills the engine's operations from a file list on disk or, failing that, from the main UI
// archive. Errors are reported and the run completed before the status comes back; lesser statuses
// are reported and the load stands.
InstallerStatus LoadFileList() {
    FileOperationList& operations = InstallerEngine::Engine().operations;
    // Operations of an earlier load must go first, or the new list would be added to them; the
    // archives noted for reuse go with them.
    if (!operations.IsEmpty()) {
        operations.Clear();
        InstallerState::Instance().ClearReuseArchives();
    }
    InstallerStatus status;
    const std::string path = LocateInstallerDataFile(kFileListName, status);
    // A loose file list wins over the archived one, which is opened only when no such file exists.
    if (Zentrova::File::IsFile(path.c_str())) {
        status = FileListParser::LoadFromPath(path, operations);
    } else {
        KVRArchive archive;
        const InstallerStatus opened = OpenInstallerDataArchive(archive, kMainUIData, 0);
        if (opened.code >= kInstallerError) {
            InstallerMessageLog::ReportStatus(opened);
            InstallerEngine::CompleteRun();
            return opened;
        }
        status = FileListParser::LoadFromArchive(archive.GetHandle(), ArchivedFileListName(), operations);
        archive.Close();
    }
    if (status.code >= kInstallerError) {
        InstallerMessageLog::ReportStatus(status);
        InstallerEngine::CompleteRun();
        return status;
    }
    std::vector<InstallerStatus> statuses;
    // The disk space is calculated only for a list that passed validation.
    if (!operations.Validate(statuses) || !operations.CalculateDiskSpaceAndInstallDuration(statuses)) {
        return FailLoadedList(statuses);
    }
    // A parser warning joins the statuses of the later checks, so that they are reported together.
    if (status.code > kInstallerMessage) {
        statuses.push_back(status);
    }
    if (!statuses.empty()) {
        InstallerMessageLog::ReportStatusList(statuses);
    }
    return status;
}

// The product's own figure wins even when it is 0. It is parsed as decimal digits up to the first
// other character, so "12x34" gives 12; without it the total of the loaded operations counts,
// which needs LoadFileList to have run.
int64_t GetRequiredSpace() {
    InstallerProductData& data = InstallerProductData::Instance();
    if (data.Has("RequiredSpace")) {
        return ParseDecimalSize(data.Expand("{RequiredSpace}"));
    }
    return InstallerEngine::Engine().operations.GetTotalDiskSpace();
}

/*
 * Carries out the install on its own thread and brings the engine back to rest afterwards.
 * InstallThreadMain calls Install, which takes the loaded operations through preflight, execute,
 * conflict resolution and postflight, and each phase returns false to end the run. On failure the
 * thread undoes the created objects; in both cases it writes the log, reports the collected
 * statuses and calls CompleteRun. The engine record, the run conditions and the ConflictManager
 * are shared with the options step, so CompleteRun also serves a run that stopped before its
 * thread began. EndRun then clears what CompleteRun keeps, such as the operations and the success
 * flag.
 */
#include "Duvaz/AgentInstaller/Source/Engine/InstallerRun.h"

#include <strings.h>
#include <sys/stat.h>


#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Script/ConflictManager.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerFile.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProgress.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerRunHelpers.h"
#include "Duvaz/AgentInstaller/Source/Operations/FolderTreeWalks.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLocationRules.h"
#include "Duvaz/AgentInstaller/Source/Script/ProductTables.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "Duvaz/Elevated/AdminClient.h"
#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/Log/Log.h"
#include "System/Streaming/FileLayer.h"

namespace {

constexpr uint64_t kBackoutFreeSpace = 41943040;  // 40 MiB
constexpr int32_t kLeftoverDepth = 6;
constexpr uint32_t kInstallerErrorKind = 21;
const char kNonDestructiveText[] =
    "Installation completed successfully in non-destructive mode. All changes have been undone.";

// An argument holding an empty text counts as not given.
bool ArgumentGiven(int number) { return InstallerArgs::Get(number)[0] != '\0'; }

// "/Games/App//" becomes "/Games/App", while the root "/" keeps its one slash.
std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// Removes the run's leftovers (".temp", ".Temporary", ".Trash" items, six levels deep) from a folder
// that really holds the product: a real folder, not a link, none a deletion may not walk. Clients
// name the install folder, so a careless path must not become a sweep of someone's files.
void CleanLeftovers(const std::string& folder) {
    // A copy, because IsProductInFolder rewrites its argument to the native form, which the calls
    // below need.
    std::string native = folder;
    if (!IsProductInFolder(native, GetProductSpecific().GetApplicationName())) {
        return;
    }
    struct stat info {};
    // The closing slash must go before lstat: with it a link to a folder would be followed and
    // look like a real folder. A skipped clean-up is only logged and does not fail the install.
    if (lstat(WithoutTrailingSlash(native).c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !IsDeletableTree(native)) {
        Zentrova::Log::Printf(0, "Logs/AgentErrors.log", "Leftover clean-up skipped for %s\n", native.c_str());
        return;
    }
    for (const char* extension : {"temp", "Temporary", "Trash"}) {
        DeleteItemsWithExtension(native, extension, kLeftoverDepth);
    }
}

// A shortcut name is one plain file name: no separator of either kind, not "", "." or "..".
bool IsPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

// Made only when argument 38 is "all" or "user" in any case. A bad name adds a warning and a
// missing desktop folder ends the step quietly; neither changes the result of the install.
void CreateDesktopShortcut(std::vector<InstallerStatus>& statuses) {
    std::string scope = InstallerArgs::Get(38);
    ToLowerCase(scope);
    if (scope != "all" && scope != "user") {
        return;
    }
    const std::string name = InstallerArgs::Get(39);
    // The name is joined to the desktop folder, so a separator or ".." in it could put the link
    // somewhere else.
    if (!IsPlainFileName(name)) {
        statuses.emplace_back(kInstallerWarning,
                              FormatString("No desktop shortcut made: \"%s\" is not a plain file name.", name.c_str()));
        return;
    }
    const std::string desktop = InstallerPlatform::GetDesktopFolder();
    if (desktop.empty()) {
        return;
    }
    std::string link = desktop;
    EnsureTrailingChar(link, '/');
    link += name;
    const std::string target = InstallerArgs::Get(41);
    // The working folder is the part before the last slash: "/Games/App/Game.app" gives
    // "/Games/App". A target without a slash gives an empty one.
    const size_t slash = target.find_last_of('/');
    const std::string workingFolder = slash == std::string::npos ? std::string() : target.substr(0, slash);
    Duvaz::Admin::CreateLink(target.c_str(), link.c_str(), nullptr, workingFolder.c_str(), InstallerArgs::Get(40),
                             InstallerArgs::Get(42));
}

// Each phase's range of the whole run.
struct PhaseRange {
    float start;
    float size;
};
// The four ranges must join without a gap and end at 1: 0.02 + 0.96 = 0.98, then 0.01 twice. A
// changed size moves the start of each later phase.
constexpr PhaseRange kPreflight{0.0f, 0.02f};
constexpr PhaseRange kExecute{0.02f, 0.96f};
constexpr PhaseRange kResolve{0.98f, 0.01f};
constexpr PhaseRange kPostflight{0.99f, 0.01f};

// Pops the range on every way out of a phase, early returns and exceptions included, so that the
// pushes and pops stay paired.
class RangeScope {
public:
    explicit RangeScope(PhaseRange range) { InstallerProgress::PushRange(range.start, range.size); }
    ~RangeScope() { InstallerProgress::PopRange(); }
    RangeScope(const RangeScope&) = delete;
    RangeScope& operator=(const RangeScope&) = delete;
};

}  // namespace

namespace InstallerEngine {

// One record for the whole process, built at the first call and shared by the caller's thread and
// the install thread.
Record& Engine() {
    static Record engine;
    return engine;
}

// True only when all phases passed. On false the statuses tell why, and the caller has to undo the
// work; nothing is undone here.
bool Install(std::vector<InstallerStatus>& statuses) {
    Record& engine = Engine();
    FileOperationList& operations = engine.operations;

    ReportInstallerAnalyticsPage("agent/install/preflight/");
    {
        RangeScope range(kPreflight);
        if (!operations.Preflight(statuses)) {
            ReportInstallerAnalyticsPage("agent/install/preflight/error/");
            return false;
        }
    }

    ReportInstallerAnalyticsPage("agent/install/execute/");
    {
        RangeScope range(kExecute);
        InstallerJobController& jobs = InstallerState::Instance().jobController;
        jobs.CreatePools();
        jobs.SetThrottleMarks(25, 100);
        // The flag covers just the Execute call and is cleared on an exception too, which then
        // goes on to the caller.
        engine.executing = true;
        bool executed = false;
        try {
            executed = operations.Execute(statuses);
        } catch (...) {
            engine.executing = false;
            throw;
        }
        engine.executing = false;
        if (!executed) {
            ReportInstallerAnalyticsPage("agent/install/execute/error/");
            return false;
        }
    }

    // The non-destructive mode does the real work and then asks for a cancel. It has to end here,
    // before backing out is blocked and conflicts are resolved, so that the caller can still undo
    // the changes.
    if (ArgumentGiven(7)) {
        RequestCancel();
        statuses.push_back(MakeCanceledStatus(kNonDestructiveText));
        return false;
    }

    // From here each way out has to lift the block again, as the two error returns and the end do;
    // a new return needs the same call.
    SetBackoutBlocked(true);
    ReportInstallerAnalyticsPage("agent/install/resolveconflicts/");
    {
        RangeScope range(kResolve);
        if (!ConflictManager::Instance().ResolveConflicts(statuses)) {
            ReportInstallerAnalyticsPage("agent/install/resolveconflicts/error/");
            SetBackoutBlocked(false);
            return false;
        }
        // Fractions count within the current range: half of the resolve range 0.98 to 0.99 is
        // 0.985 of the run.
        InstallerProgress::SetFraction(0.5f);
        ConflictManager::Instance().LogChangeList();
        InstallerProgress::SetFraction(1.0f);
    }

    {
        RangeScope range(kPostflight);
        ReportInstallerAnalyticsPage("agent/install/postflight/");
        if (!operations.Postflight(statuses)) {
            // The warning goes to the install log and to the statuses, as the log is written to a
            // file and the statuses are shown to the user.
            InstallerStatus warning(kInstallerWarning, "{FilesMayBeLeftBehind} (InstallerEngine::Install)");
            InstallLog::Instance().AddStatus(warning);
            statuses.push_back(std::move(warning));
            ReportInstallerAnalyticsPage("agent/install/postflight/error/");
            SetBackoutBlocked(false);
            return false;
        }
        // The earlier install folder may differ from the new one, and both can hold leftovers. The
        // comparison ignores case, so one folder is not swept twice when the paths differ in case
        // only.
        const std::string original = Symbols::Instance().Expand("{OriginalInstallPath}");
        CleanLeftovers(original);
        const std::string& installFolder = InstallerState::Instance().userPath;
        if (strcasecmp(installFolder.c_str(), original.c_str()) != 0) {
            CleanLeftovers(installFolder);
        }
    }

    CreateDesktopShortcut(statuses);
    // No phase range is active any more, so this is the end of the whole run.
    InstallerProgress::SetFraction(1.0f);
    SetBackoutBlocked(false);
    return true;
}

// Runs once per started install and returns 0 for a failed one as well; the result is read from
// installSucceeded and the reported statuses.
int32_t InstallThreadMain(void*) {
    Record& engine = Engine();
    engine.busy = true;
    // The notes the options step prepared are shown while the run works.
    InstallerProgressStatus::SetProgressNotes(GetReleaseNotesPath());
    InstallerProgressStatus::SetProgressMessage("{PreparingToInstall}");

    std::vector<InstallerStatus> statuses;
    engine.installSucceeded = Install(statuses);
    // Built from the install folder in installer form and then made native, for the repair hint in
    // the failure branch.
    const std::string repairPath =
        ConvertToNativePath(FormatString("%s\\Repair.exe", ConvertToInstallerPath(InstallerState::Instance().userPath).c_str()));

    if (engine.installSucceeded) {
        WriteInstallLog();
        InstallerProgressStatus::SetProgressMessage("{InstallSuccessful}");
    } else {
        const std::string product = InstallerProductData::Instance().Expand("{DisplayProductName}");
        // Free space is checked before the undo, while the disk is still as the failed run left
        // it; afterwards a full disk might no longer show as the cause.
        InstallerStatus space =
            CheckFreeDiskSpace(InstallerState::Instance().userPath, product, "{DiskIsTooFullFor%s}", kBackoutFreeSpace);
        if (space.code > kInstallerMessage) {
            InstallLog::Instance().AddStatus(space);
            statuses.push_back(std::move(space));
        }
        InstallerProgressStatus::SetProgressMessage(Zentrova::Streaming::IsStreamingEnabled() ? "{StoppingInstallation}"
                                                                                              : "{CleaningUp}");
        // The undo adds its own statuses to the same list, so they are reported together with the
        // cause of the failure.
        ConflictManager::Instance().UncreateAllObjects(statuses);
        // The repair hint is left out when the run is being backed out, when argument 6 is given,
        // and when the install folder has no Repair.exe to start.
        if (!IsBackingOut() && !ArgumentGiven(6) && Zentrova::File::IsFile(repairPath.c_str())) {
            statuses.emplace_back(kInstallerMessage, "{ClickRepairButton}");
        }
        WriteInstallLog();
    }

    if (statuses.empty()) {
        // A run the user stopped may end without a text of its own: it is no success all the same.
        if (engine.installSucceeded && ArgumentGiven(6)) {
            InstallerMessageLog::ReportStatus(InstallerStatus(kInstallerMessage, "{InstallSuccessful}"));
        }
    } else {
        // Error records are added only to a run that already has statuses. An otherwise clean run
        // is not turned into one with errors by a record left in the chain.
        if (Zentrova::Error::ErrorRecord* chain = Zentrova::Error::GetLastErrorRecord()) {
            Zentrova::Error::RecordList records;
            // Only records of the installer's own kind are taken; a record without a message gives
            // an empty text, not a null pointer.
            Zentrova::Error::CollectRecordsOfKind(chain, kInstallerErrorKind, &records);
            for (Zentrova::Error::ErrorRecord* record : records) {
                // The record's own message: its history text would repeat the records of other kinds.
                const char* text = record->message;
                statuses.push_back(MakeInstallerErrorStatus(text != nullptr ? text : "", InstallerStatusDetail()));
            }
        }
        InstallerMessageLog::ReportStatusList(statuses);
    }

    engine.busy = false;
    CompleteRun();
    return 0;
}

// Closes a run at whatever point it stopped, on the caller's thread or the install thread. Unless
// installSucceeded is set, created objects are undone; after a failed install this is a second
// undo call, and its statuses are dropped because the first call's were reported.
void CompleteRun() {
    Record& engine = Engine();
    engine.busy = false;
    if (!engine.installSucceeded) {
        std::vector<InstallerStatus> ignored;
        ConflictManager::Instance().UncreateAllObjects(ignored);
        ReportInstallerAnalyticsPage("agent/install/backout/");
    }
    // The old run conditions must be cleared before "InstallComplete" is set, since that is a run
    // condition too and would be wiped with them.
    Conditions::ClearRunConditions();
    Conditions::RefreshProductConditions();
    Conditions::SetRunCondition("InstallComplete", engine.installSucceeded);
    if (Conditions::IsTrue("PromptForRestart")) {
        Conditions::SetCondition("PromptForRestart", false);
    }
    InstallerState::Instance().Reset();
}

// Without a path the entries stay in the log; after a write they are cleared, so that a later call
// does not write them twice.
void WriteInstallLog() {
    InstallLog& log = InstallLog::Instance();
    const std::string path = InstallLog::GetLogFilePath();
    if (log.IsEmpty() || path.empty()) {
        return;
    }
    log.Write(path);
    log.Clear();
}

// Gets the engine ready for another run. The "FileListFirstTimeLoaded" condition is not reset here
// although the operations are emptied, so a following run loads the list again only if
// "OptionsChanged" is set.
void EndRun() {
    Record& engine = Engine();
    Conditions::ClearRunConditions();
    InstallerProgress::Reset();
    ConflictManager::Instance().Clear();
    InstallerState::Instance().Reset();
    InstallLog::Instance().Clear();
    engine.operations.Clear();
    engine.installSucceeded = false;
    ResetBackout();
    engine.installStarted = false;
}

}  // namespace InstallerEngine

/*
 * Turns script elements for system integrations into operations, of which launching a program at
 * shutdown is the one that leads to an action. Each class hands the script parser a table that
 * maps attribute names to setters, and the setters fill the object before its phases run. The
 * launch path is checked in Validate and passed to the shared InstallerState in Postflight. The
 * catalogue elements also meet in InstallerState: one stores an id there while its attributes are
 * read, and a task copies it when constructed, so their order in the script matters.
 */
#include "Duvaz/AgentInstaller/Source/Operations/SystemOperations.h"

#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/LocalizationTable.h"

// Each class that can be created has its line here. GamesExplorerTask has none: AddTask is pure
// virtual there, and it receives the info of the derived class through its constructor.
DUVAZ_OPERATION_INFO(LaunchOnShutdown, "LaunchOnShutdown")
DUVAZ_OPERATION_INFO(GamesExplorerPlayTask, "GamesExplorerPlayTask")
DUVAZ_OPERATION_INFO(GamesExplorerSupportTask, "GamesExplorerSupportTask")
DUVAZ_OPERATION_INFO(RegisterInGamesExplorer, "RegisterInGamesExplorer")
DUVAZ_OPERATION_INFO(RegisterFileAssociation, "RegisterFileAssociation")
DUVAZ_OPERATION_INFO(WindowsFirewallAddApp, "WindowsFirewallAddApp")

namespace {

// The installer argument that keeps the installer from starting anything at its shutdown.
constexpr int kNoLaunchArgument = 18;

// Looks a text up in up to three places, taking null as empty. A value that Symbols changes to a
// non-empty text is returned at once; one without anything to replace passes through the product
// data as well and normally comes back as it was.
std::string TaskText(const char* value) {
    const std::string text = value == nullptr ? "" : value;
    std::string expanded = Symbols::Instance().Expand(text);
    // The whole text is compared, so a single replacement by Symbols is enough to leave the
    // product data out.
    if (expanded == text) {
        expanded = InstallerProductData::Instance().Expand(text);
    }
    // Reached with an empty result from either lookup. The page texts get the original value, not
    // the emptied one.
    if (expanded.empty()) {
        expanded = PageLocalization::Instance().Expand(text);
    }
    return expanded;
}

}  // namespace

// ---- LaunchOnShutdown ----

const AttributeParser<LaunchOnShutdown>& LaunchOnShutdown::Table() {
    using P = AttributeParser<LaunchOnShutdown>;
    // The pairs end with a null entry in place of a count, so new attributes go before it. They
    // are static like the parser built from them, so they last as long as it does.
    static const P::Pair kPairs[] = {{"path", &LaunchOnShutdown::SetPath}, {nullptr, nullptr}};
    static const P table(kPairs);
    return table;
}

InstallerStatus LaunchOnShutdown::SetPath(const char* value) { return OperationValues::SetText(path_, value); }

InstallerStatus LaunchOnShutdown::Validate() {
    if (path_.empty()) {
        return OperationValues::MakeError(
            FormatLocalizedString("Path not specified. {ContactTechSupport} (LaunchOnShutdown::Validate)"));
    }
    const char* noLaunch = InstallerArgs::Get(kNoLaunchArgument);
    // Any non-empty argument suppresses the launch, even "0"; a missing or empty one does not.
    suppressed_ = noLaunch != nullptr && noLaunch[0] != '\0';
    return InstallerStatus();
}

InstallerStatus LaunchOnShutdown::Postflight() {
    // Relies on Validate having run: suppressed_ starts as false, so without it the argument would
    // have no effect.
    if (!suppressed_) {
        InstallerState& state = InstallerState::Instance();
        // The parts are simply joined and no separator is added: "games/" and "Run.exe" give
        // "games/Run.exe". The target path is the one in force at this phase, not the one at
        // parsing.
        state.SetLaunchOnShutdownPath((state.targetPath + path_).c_str());
    }
    return InstallerStatus();
}

// ---- Games catalogue tasks ----

GamesExplorerTask::GamesExplorerTask(const OperationClassInfo& info)
    : RecordedOperation(info), gameId_(InstallerState::Instance().gamesCatalogueId) {}

InstallerStatus GamesExplorerTask::SetName(const char* value) {
    name_ = TaskText(value);
    return InstallerStatus();
}

InstallerStatus GamesExplorerTask::SetFile(const char* value) {
    file_ = TaskText(value);
    return InstallerStatus();
}

// Without the attribute allUsers_ keeps its default, true.
InstallerStatus GamesExplorerTask::SetAllUsers(const char* value) { return OperationValues::SetBoolean(allUsers_, value); }

const AttributeParser<GamesExplorerPlayTask>& GamesExplorerPlayTask::Table() {
    using P = AttributeParser<GamesExplorerPlayTask>;
    // The name, file and all_users setters are inherited; their member pointers convert to the
    // derived class, so one table can mix them with the class's own.
    static const P::Pair kPairs[] = {{"name", &GamesExplorerPlayTask::SetName},
                                     {"file", &GamesExplorerPlayTask::SetFile},
                                     {"args", &GamesExplorerPlayTask::SetArguments},
                                     {"working_dir", &GamesExplorerPlayTask::SetWorkingFolder},
                                     {"all_users", &GamesExplorerPlayTask::SetAllUsers},
                                     {nullptr, nullptr}};
    static const P table(kPairs);
    return table;
}

// Arguments and working folder do not go through TaskText, so its fallback to the page texts does
// not apply to them.
InstallerStatus GamesExplorerPlayTask::SetArguments(const char* value) { return OperationValues::SetText(arguments_, value); }

InstallerStatus GamesExplorerPlayTask::SetWorkingFolder(const char* value) { return OperationValues::SetText(workingFolder_, value); }

const AttributeParser<GamesExplorerSupportTask>& GamesExplorerSupportTask::Table() {
    using P = AttributeParser<GamesExplorerSupportTask>;
    static const P::Pair kPairs[] = {{"name", &GamesExplorerSupportTask::SetName},
                                     {"file", &GamesExplorerSupportTask::SetFile},
                                     {"all_users", &GamesExplorerSupportTask::SetAllUsers},
                                     {nullptr, nullptr}};
    static const P table(kPairs);
    return table;
}

// ---- The inert registrations ----

const AttributeParser<RegisterInGamesExplorer>& RegisterInGamesExplorer::Table() {
    using P = AttributeParser<RegisterInGamesExplorer>;
    static const P::Pair kPairs[] = {{"guid", &RegisterInGamesExplorer::SetGuid},
                                     {"executable", &RegisterInGamesExplorer::SetExecutable},
                                     {nullptr, nullptr}};
    static const P table(kPairs);
    return table;
}

InstallerStatus RegisterInGamesExplorer::SetExecutable(const char* value) { return OperationValues::SetText(executable_, value); }

InstallerStatus RegisterInGamesExplorer::SetGuid(const char* value) {
    // Takes effect while attributes are read, before any phase. A later element replaces the id,
    // but tasks already constructed keep the copy they took.
    InstallerState::Instance().gamesCatalogueId = OperationValues::Expand(value);
    return InstallerStatus();
}

const AttributeParser<RegisterFileAssociation>& RegisterFileAssociation::Table() {
    using P = AttributeParser<RegisterFileAssociation>;
    // Four names share one setter because none of the values is kept.
    static const P::Pair kPairs[] = {{"extension", &RegisterFileAssociation::SetText},
                                     {"file_type", &RegisterFileAssociation::SetText},
                                     {"executable", &RegisterFileAssociation::SetText},
                                     {"icon_index", &RegisterFileAssociation::SetText},
                                     {nullptr, nullptr}};
    static const P table(kPairs);
    return table;
}

// The value is not looked at, so null, empty text or an icon index that is no number all succeed.
InstallerStatus RegisterFileAssociation::SetText(const char*) { return InstallerStatus(); }

const AttributeParser<WindowsFirewallAddApp>& WindowsFirewallAddApp::Table() {
    using P = AttributeParser<WindowsFirewallAddApp>;
    static const P::Pair kPairs[] = {{"display_name", &WindowsFirewallAddApp::SetDisplayName},
                                     {"executable", &WindowsFirewallAddApp::SetExecutable},
                                     {nullptr, nullptr}};
    static const P table(kPairs);
    return table;
}

InstallerStatus WindowsFirewallAddApp::SetExecutable(const char* value) { return OperationValues::SetText(executable_, value); }

InstallerStatus WindowsFirewallAddApp::SetDisplayName(const char* value) { return OperationValues::SetText(displayName_, value); }

InstallerStatus WindowsFirewallAddApp::Validate() {
    // The executable is checked first, so when both values are missing only this error is
    // reported.
    if (executable_.empty()) {
        return OperationValues::MakeError(FormatLocalizedString(
            "Executable left unspecified. {ContactTechSupport} (WindowsFirewallAddApp::Validate)"));
    }
    if (displayName_.empty()) {
        return OperationValues::MakeError(FormatLocalizedString(
            "Display name left unspecified. {ContactTechSupport} (WindowsFirewallAddApp::Validate)"));
    }
    return InstallerStatus();
}

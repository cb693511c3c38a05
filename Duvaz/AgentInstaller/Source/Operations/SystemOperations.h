// "launch_on_shutdown", the one system integration that acts here (the program the installer starts
// when it shuts down), and the elements of integrations this platform lacks (the games catalogue with
// its tasks, file associations, firewall exceptions), which read and, for the firewall, validate their
// attributes and change nothing.
#pragma once

#include <string>

#include "Duvaz/AgentInstaller/Source/Operations/OperationBase.h"

class LaunchOnShutdown : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(LaunchOnShutdown, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<LaunchOnShutdown>(attributes, out);
    }
    static const AttributeParser<LaunchOnShutdown>& Table();

    InstallerStatus Validate() override;
    InstallerStatus Postflight() override;
    InstallerStatus SetPath(const char* value);

private:
    std::string path_;
    bool suppressed_ = false;
};

class GamesExplorerTask : public RecordedOperation {
public:
    explicit GamesExplorerTask(const OperationClassInfo& info);
    InstallerStatus ConflictCheck() override { return InstallerStatus(); }
    virtual InstallerStatus AddTask() = 0;

    // "name" and "file": through Symbols; unchanged there, through the product data; empty, through
    // the page texts.
    InstallerStatus SetName(const char* value);
    InstallerStatus SetFile(const char* value);
    InstallerStatus SetAllUsers(const char* value);
    const std::string& Name() const { return name_; }
    const std::string& GameId() const { return gameId_; }

private:
    std::string name_;
    std::string file_;
    bool allUsers_ = true;
    std::string gameId_;
};

class GamesExplorerPlayTask : public GamesExplorerTask {
    DUVAZ_OPERATION_CLASS(GamesExplorerPlayTask, GamesExplorerTask);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<GamesExplorerPlayTask>(attributes, out);
    }
    static const AttributeParser<GamesExplorerPlayTask>& Table();
    InstallerStatus AddTask() override { return InstallerStatus(); }
    InstallerStatus SetArguments(const char* value);
    InstallerStatus SetWorkingFolder(const char* value);

private:
    std::string arguments_;
    std::string workingFolder_;
};

class GamesExplorerSupportTask : public GamesExplorerTask {
    DUVAZ_OPERATION_CLASS(GamesExplorerSupportTask, GamesExplorerTask);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<GamesExplorerSupportTask>(attributes, out);
    }
    static const AttributeParser<GamesExplorerSupportTask>& Table();
    InstallerStatus AddTask() override { return InstallerStatus(); }
};

class RegisterInGamesExplorer : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(RegisterInGamesExplorer, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<RegisterInGamesExplorer>(attributes, out);
    }
    static const AttributeParser<RegisterInGamesExplorer>& Table();
    InstallerStatus SetExecutable(const char* value);
    // Kept as the installer state's games-catalogue id, for the tasks parsed after it.
    InstallerStatus SetGuid(const char* value);

private:
    std::string executable_;
};

class RegisterFileAssociation : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(RegisterFileAssociation, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<RegisterFileAssociation>(attributes, out);
    }
    static const AttributeParser<RegisterFileAssociation>& Table();
    // All four are text; the icon index too.
    InstallerStatus SetText(const char* value);
};

class WindowsFirewallAddApp : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(WindowsFirewallAddApp, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<WindowsFirewallAddApp>(attributes, out);
    }
    static const AttributeParser<WindowsFirewallAddApp>& Table();
    InstallerStatus Validate() override;
    InstallerStatus SetExecutable(const char* value);
    InstallerStatus SetDisplayName(const char* value);

private:
    std::string executable_;
    std::string displayName_;
};

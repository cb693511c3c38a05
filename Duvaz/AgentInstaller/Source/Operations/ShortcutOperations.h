// "create_shortcut": a shortcut to an installed file. Here a shortcut is a symbolic link, named by
// the element in the current target folder; it is registered with the conflict manager in the
// conflict phase (so back-out and uninstall treat it like any installed file) and written in
// postflight, once every file of the pass is in place. A shortcut in the desktop folder is handed to
// the engine through installer arguments 39 to 42 instead. The shortcut path passes the install
// path check like every written path. A shortcut never stops an install once validated: its
// failures end as SUCCESS (conflict phase, message kept) or WARNING (postflight).
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/AttributeParser.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationBase.h"
#include "Duvaz/AgentInstaller/Source/Script/UninstallInfo.h"

class CreateShortcut : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(CreateShortcut, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<CreateShortcut>(attributes, out);
    }
    static const AttributeParser<CreateShortcut>& Table();
    enum Origin : int32_t { kSource = 0, kUser = 1, kUninstall = 2 };
    static constexpr float kDurationWeight = 32768.0f;
    static constexpr uint64_t kDiskSpace = 2048;

    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus ConflictCheck() override;
    InstallerStatus Postflight() override;

    InstallerStatus SetOrigin(const char* value);
    InstallerStatus SetPath(const char* value);
    InstallerStatus SetShortcutName(const char* value);
    InstallerStatus SetTooltip(const char* value);
    InstallerStatus SetAppId(const char* value);
    InstallerStatus SetIsDesktopShortcut(const char* value);
    InstallerStatus SetConflict(const char* value);
    InstallerStatus SetUninstall(const char* value);
    InstallerStatus IgnoreOptional(const char*) { return InstallerStatus(); }

private:
    bool IsActive() const;
    std::string SourcePath() const;
    std::string ShortcutPath() const;
    // SUCCESS, or the WARNING "{CouldntCreateShortcut%s} " and the path check's text.
    InstallerStatus CheckShortcutPath() const;

    std::string path_;
    std::string shortcutName_;
    std::string tooltip_;
    std::string appId_;
    bool desktop_ = false;
    bool optional_ = true;
    bool skip_ = false;
    int32_t origin_ = kSource;
    UninstallInfo uninstall_;
    ConflictResolution resolution_;
};

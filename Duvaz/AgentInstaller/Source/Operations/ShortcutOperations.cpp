/*
 * Turns a shortcut element into either a link on disk or four installer arguments. Validate
 * chooses: if the current target is the desktop folder, it publishes the arguments and sets skip_,
 * which silences the later phases. Otherwise ConflictCheck registers the link's path with the
 * conflict manager, and Postflight writes the link where the manager keeps that file. Paths are
 * not stored but built anew in each phase from InstallerState, so the state must hold the
 * element's folders whenever a phase runs.
 */
#include "Duvaz/AgentInstaller/Source/Operations/ShortcutOperations.h"

#include "Duvaz/AgentInstaller/Source/Script/ConflictManager.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/NameValueMap.h"
#include "Duvaz/AgentInstaller/Source/Operations/InstallLocations.h"
#include "Duvaz/AgentInstaller/Source/Operations/InstallPathCheck.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"
#include "System/File/File.h"
#include "System/String/String.h"

DUVAZ_OPERATION_INFO(CreateShortcut, "CreateShortcut")

namespace {

// The installer arguments that carry a desktop shortcut to the engine.
constexpr int kDesktopNameArgument = 39;
constexpr int kDesktopTooltipArgument = 40;
constexpr int kDesktopSourceArgument = 41;
constexpr int kDesktopAppIdArgument = 42;

uint32_t CurrentPass() { return static_cast<uint32_t>(InstallerState::Instance().passCounter); }

std::string Native(const std::string& path) { return ConvertToNativePath(path); }

// The last component of a path whose trailing separators are dropped.
std::string LastComponent(std::string path) {
    // With "bin\Absent\" the name is "Absent". A path made of separators alone ends up empty.
    while (!path.empty() && (path.back() == '\\' || path.back() == '/')) {
        path.pop_back();
    }
    return Zentrova::File::GetFileName(path.c_str());
}

// Always a WARNING, so the caller can return it without stopping the install. The space after the
// placeholder separates it from the reason.
InstallerStatus CouldntCreate(const std::string& shortcut, const std::string& reason) {
    return InstallerStatus(kInstallerWarning,
                           FormatLocalizedString("{CouldntCreateShortcut%s} ", Native(shortcut).c_str()) + reason);
}

}  // namespace

// ---- CreateShortcut ----

const AttributeParser<CreateShortcut>& CreateShortcut::Table() {
    using P = AttributeParser<CreateShortcut>;
    // "optional" is accepted so that the parser does not reject it, but its value is dropped:
    // optional_ keeps its default of true even for optional="0".
    static const P::Pair kPairs[] = {{"origin", &CreateShortcut::SetOrigin},
                                     {"path", &CreateShortcut::SetPath},
                                     {"shortcut_name", &CreateShortcut::SetShortcutName},
                                     {"tooltip", &CreateShortcut::SetTooltip},
                                     {"app_id", &CreateShortcut::SetAppId},
                                     {"is_desktop_shortcut", &CreateShortcut::SetIsDesktopShortcut},
                                     {"conflict", &CreateShortcut::SetConflict},
                                     {"uninstall", &CreateShortcut::SetUninstall},
                                     {"optional", &CreateShortcut::IgnoreOptional},
                                     {nullptr, nullptr}};
    static const P table(kPairs);
    return table;
}

InstallerStatus CreateShortcut::SetOrigin(const char* value) {
    static const NameValueMap origins = [] {
        NameValueMap map;
        // The null pointer ends the variable argument list; new words go before it.
        map.InitWithPairs("source", kSource, "user", kUser, "uninstall", kUninstall, nullptr);
        return map;
    }();
    int32_t origin = 0;
    // The word is looked up as written, without symbol expansion and with its case, so "Source" is
    // refused. A null value counts as an empty word. On failure origin_ keeps its former value.
    if (!origins.Find(value != nullptr ? value : "", &origin)) {
        return OperationValues::MakeError(FormatLocalizedString(
            "Unrecognized shortcut origin \"%s\". {ContactTechSupport} (CreateShortcut::SetOrigin)",
            value != nullptr ? value : ""));
    }
    origin_ = origin;
    // An uninstall shortcut makes nothing: skip_ turns the element inactive for good, as no code
    // here clears it.
    if (origin_ == kUninstall) {
        skip_ = true;
    }
    return InstallerStatus();
}

InstallerStatus CreateShortcut::SetPath(const char* value) {
    path_ = OperationValues::Expand(value);
    return InstallerStatus();
}

InstallerStatus CreateShortcut::SetShortcutName(const char* value) {
    shortcutName_ = OperationValues::Expand(value);
    return InstallerStatus();
}

InstallerStatus CreateShortcut::SetTooltip(const char* value) {
    tooltip_ = OperationValues::Expand(value);
    return InstallerStatus();
}

InstallerStatus CreateShortcut::SetAppId(const char* value) {
    appId_ = OperationValues::Expand(value);
    return InstallerStatus();
}

InstallerStatus CreateShortcut::SetIsDesktopShortcut(const char* value) {
    desktop_ = OperationValues::Boolean(value);
    return InstallerStatus();
}

InstallerStatus CreateShortcut::SetConflict(const char* value) {
    return ConflictResolution::Parse(OperationValues::Expand(value).c_str(), &resolution_);
}

InstallerStatus CreateShortcut::SetUninstall(const char* value) {
    return uninstall_.SetUninstallType(OperationValues::Expand(value).c_str());
}

// Asked at the start of each phase except the disk space one. It can change between calls, since
// Validate may set skip_ and the rest depends on the current state.
bool CreateShortcut::IsActive() const {
    const InstallerState& state = InstallerState::Instance();
    if (skip_) {
        return false;
    }
    if (origin_ == kSource &&
        state.sourceLocation == static_cast<uint32_t>(InstallLocations::CodeOfWord("uninstall"))) {
        return false;
    }
    // is_desktop_shortcut does no more than tie the element to the user's desktop switch. Whether
    // the shortcut goes to the engine is decided in Validate by the target path.
    return !desktop_ || state.desktopShortcutsAllowed;
}

// Plain concatenation, so the folder in the state must end with a separator: "game\" and
// "bin\Game" give "game\bin\Game".
std::string CreateShortcut::SourcePath() const {
    const InstallerState& state = InstallerState::Instance();
    switch (origin_) {
        case kUser:
            return state.userPath + path_;
        case kUninstall:
            return state.uninstallPath + path_;
        default:
            return state.sourcePath + path_;
    }
}

std::string CreateShortcut::ShortcutPath() const { return InstallerState::Instance().targetPath + shortcutName_; }

// Shared by Validate and ConflictCheck, which need only the verdict. Postflight calls
// CheckInstallPath itself because it also needs the resolved path.
InstallerStatus CreateShortcut::CheckShortcutPath() const {
    const std::string shortcut = ShortcutPath();
    const InstallerStatus refused = CheckInstallPath(shortcut, "CreateShortcut");
    if (refused.code == kInstallerSuccess) {
        return InstallerStatus();
    }
    return CouldntCreate(shortcut, refused.message);
}

InstallerStatus CreateShortcut::Validate() {
    // An inactive element may lack its path or name, but a bad uninstall type is still reported.
    if (!IsActive()) {
        return uninstall_.ValidateForFile();
    }
    if (path_.empty()) {
        return OperationValues::MakeError(FormatLocalizedString(
            "Shortcut source path for \"%s\" not specified. {ContactTechSupport} (CreateShortcut::Validate)",
            Native(shortcutName_).c_str()));
    }
    if (shortcutName_.empty()) {
        return OperationValues::MakeError(FormatLocalizedString(
            "Shortcut path for \"%s\" not specified. {ContactTechSupport} (CreateShortcut::Validate)",
            Native(path_).c_str()));
    }
    const std::string desktop = InstallerPlatform::GetDesktopFolder();
    // The comparison ignores case, as the desktop folder may be spelled in other letters. An empty
    // desktop folder is excluded first, or it would match an empty target path.
    if (!desktop.empty() && Zentrova::String::EqualNoCase(InstallerState::Instance().targetPath.c_str(), desktop.c_str())) {
        // Set before the path check, so that a refused desktop shortcut is not taken up as a link
        // by the later phases either.
        skip_ = true;
        InstallerStatus refused = CheckShortcutPath();
        if (refused.code != kInstallerSuccess) {
            return refused;
        }
        // Reached only after the path check passed; a refused shortcut leaves the four arguments
        // untouched.
        InstallerArgs::Set(shortcutName_.c_str(), kDesktopNameArgument);
        InstallerArgs::Set(SourcePath().c_str(), kDesktopSourceArgument);
        InstallerArgs::Set(tooltip_.c_str(), kDesktopTooltipArgument);
        InstallerArgs::Set(appId_.c_str(), kDesktopAppIdArgument);
    }
    return uninstall_.ValidateForFile();
}

InstallerStatus CreateShortcut::CalculateDiskSpaceAndInstallDuration() {
    durationWeight = kDurationWeight;
    requiredDiskSpace = kDiskSpace;
    return InstallerStatus();
}

InstallerStatus CreateShortcut::ConflictCheck() {
    InstallerStatus result;
    if (!IsActive()) {
        return result;
    }
    const std::string source = SourcePath();
    const std::string shortcut = ShortcutPath();
    ConflictManager& manager = ConflictManager::Instance();
    InstallerStatus refused = CheckShortcutPath();
    // Three outcomes: a refused path or a missing source registers nothing, and otherwise the link
    // is registered as a file.
    if (refused.code != kInstallerSuccess) {
        result = refused;
    } else if (manager.GetResultingObjectType(CurrentPass(), source) == 0) {
        // The manager is asked instead of the disk, because the source may be a file that this
        // pass has yet to install. Zero is taken as no object there.
        InstallerStatus::MakeError(
            &result, FormatLocalizedString("{CouldntCreateShortcut%s}", Native(shortcut).c_str()) +
                         FormatLocalizedString(" {File%sNotFound}", LastComponent(source).c_str()));
    } else {
        // The deletion is registered before the addition, so an old file of that name gives way to
        // the link. A folder there is kept, and the addition reports the conflict.
        manager.DeleteFile(CurrentPass(), shortcut);
        MergeStatus(result, manager.AddFileOptional(CurrentPass(), shortcut, uninstall_, resolution_, optional_));
    }
    // The code becomes SUCCESS while the message is kept, so the log tells why a link is absent.
    return optional_ ? InstallerStatus::IgnoreFailure(result) : result;
}

InstallerStatus CreateShortcut::Postflight() {
    InstallerStatus result;
    if (!IsActive()) {
        return result;
    }
    const std::string source = SourcePath();
    const std::string shortcut = ShortcutPath();
    ConflictManager& manager = ConflictManager::Instance();
    // Since ConflictCheck hides its failures, this is how Postflight learns of them: a path that
    // was never registered as a file gets no link.
    if (optional_ && !manager.WasCreatedAsFile(CurrentPass(), shortcut)) {
        return result;
    }
    // A later pass has its own plan for this path, and a link written now would get in its way.
    if (manager.IsChangedInLaterPass(CurrentPass(), shortcut)) {
        return result;
    }
    std::string resolved;
    // Checked again because files have been written since the conflict phase. This call also
    // yields the resolved path, which is the one written to.
    const InstallerStatus refused = CheckInstallPath(shortcut, "CreateShortcut", &resolved);
    if (refused.code != kInstallerSuccess) {
        return CouldntCreate(shortcut, refused.message);
    }
    // Now the disk itself is asked, as the files of the pass should be in place. A source that
    // still is not there gives a warning and no link.
    if (Zentrova::File::GetPathKind(source.c_str()) == 0) {
        return InstallerStatus(
            kInstallerWarning,
            FormatLocalizedString("{CouldntCreateShortcut%s} ", Native(shortcutName_).c_str()) +
                FormatLocalizedString("{File%sNotFound} {ContactTechSupport} (CreateShortcut::Postflight)",
                                      Native(source).c_str()));
    }
    // The conflict manager's file for this pass may still stand under a working name; the link
    // takes its place there and moves with it.
    const std::string working = manager.GetWorkingPath(CurrentPass(), shortcut);
    // The writer gets both the place to write now and the final place. Without a working path the
    // two are the same.
    MergeStatus(result, InstallerWriteShortcutAt(source, working.empty() ? resolved : working, resolved));
    return InstallerStatus::ErrorToWarning(result);
}

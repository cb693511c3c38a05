#include "Duvaz/AgentInstaller/Source/FileListOperations.h"

#include <algorithm>
#include <initializer_list>

#include "Duvaz/AgentInstaller/Source/AttributeParser.h"

namespace {

using Names = std::vector<std::string>;

// "repack": its inputs 0 to 7 each with channels 0 to 7, and an MD5 for each input.
Names RepackNames() {
    Names names = {"type", "from", "input0", "input1"};
    for (int input = 0; input < 8; ++input) {
        for (int channel = 0; channel < 8; ++channel) {
            names.push_back("input" + std::to_string(input) + "_channel" + std::to_string(channel));
        }
    }
    names.push_back("md5");
    for (int input = 0; input < 8; ++input) {
        names.push_back("md5_input" + std::to_string(input));
    }
    for (const char* name : {"to", "size", "options"}) {
        names.push_back(name);
    }
    return names;
}

}  // namespace

std::string RecordedOperation::Attribute(const std::string& name) const {
    for (const auto& [key, value] : attributes_) {
        if (key == name) {
            return value;
        }
    }
    return std::string();
}

InstallerStatus RecordedOperation::ReadAttributes(const char* const* attributes) {
    InstallerStatus held;
    const Names& accepted = *info_.attributeNames;
    for (size_t i = 0; attributes != nullptr && attributes[i] != nullptr; i += 2) {
        if (std::find(accepted.begin(), accepted.end(), attributes[i]) == accepted.end()) {
            MergeStatus(held, MakeUnrecognizedAttributeStatus(attributes[i]));
            continue;
        }
        attributes_.emplace_back(attributes[i], attributes[i + 1]);
    }
    return held;
}

#define DUVAZ_RECORDED_INFO(Qualified, Text, ...)          \
    const OperationClassInfo& Qualified::Info() {          \
        static const Names* names = __VA_ARGS__;           \
        static const OperationClassInfo info{Text, names}; \
        return info;                                       \
    }                                                      \
    InstallerStatus Qualified::RefuseAttribute(const char* name) { return MakeUnrecognizedAttributeStatus(name); }

#define DUVAZ_NAMES(...) \
    new Names { __VA_ARGS__ }

DUVAZ_RECORDED_INFO(BeginInstall, "BeginInstall", nullptr)
DUVAZ_RECORDED_INFO(OpenPass, "OpenPass", nullptr)
DUVAZ_RECORDED_INFO(FinishInstall, "FinishInstall", DUVAZ_NAMES())
DUVAZ_RECORDED_INFO(BeginNonfatal, "BeginNonfatal", nullptr)
DUVAZ_RECORDED_INFO(EndNonfatal, "EndNonfatal", DUVAZ_NAMES())
DUVAZ_RECORDED_INFO(RequestCD, "RequestCD", DUVAZ_NAMES("name", "with_title", "with_file"))
DUVAZ_RECORDED_INFO(CloseCD, "CloseCD", DUVAZ_NAMES())
DUVAZ_RECORDED_INFO(OpenBasePath, "OpenBasePath", DUVAZ_NAMES("path"))
DUVAZ_RECORDED_INFO(CloseBasePath, "CloseBasePath", DUVAZ_NAMES())
DUVAZ_RECORDED_INFO(OpenSourcePath, "OpenSourcePath", DUVAZ_NAMES("location", "destination"))
DUVAZ_RECORDED_INFO(CloseSourcePath, "CloseSourcePath", DUVAZ_NAMES())
DUVAZ_RECORDED_INFO(OpenTargetPath, "OpenTargetPath", DUVAZ_NAMES("location", "destination"))
DUVAZ_RECORDED_INFO(CloseTargetPath, "CloseTargetPath", DUVAZ_NAMES())
DUVAZ_RECORDED_INFO(OpenArchive, "OpenArchive",
                    DUVAZ_NAMES("origin", "path", "channel", "signature", "view", "optional", "input"))
DUVAZ_RECORDED_INFO(CloseArchive, "CloseArchive", DUVAZ_NAMES())
DUVAZ_RECORDED_INFO(OpenRepackTarget, "OpenRepackTarget",
                    DUVAZ_NAMES("type", "container", "conflict", "uninstall", "options", "kvrcopy", "size",
                                "kvrversion", "streamingoptional"))
DUVAZ_RECORDED_INFO(CloseRepackTarget, "CloseRepackTarget", DUVAZ_NAMES())
DUVAZ_RECORDED_INFO(Repack, "Repack", new Names(RepackNames()))
DUVAZ_RECORDED_INFO(DeleteFile, "DeleteFile", DUVAZ_NAMES("type", "path", "warning", "optional", "__use_source_path__"))
DUVAZ_RECORDED_INFO(MustExist, "MustExist", DUVAZ_NAMES("path", "type", "warning", "error"))
DUVAZ_RECORDED_INFO(CreateFolder, "CreateFolder",
                    DUVAZ_NAMES("path", "conflict", "uninstall", "option_message", "grant_everyone", "optional"))
DUVAZ_RECORDED_INFO(CreateShortcut, "CreateShortcut",
                    DUVAZ_NAMES("origin", "path", "shortcut_name", "tooltip", "app_id", "is_desktop_shortcut",
                                "conflict", "uninstall", "optional"))
DUVAZ_RECORDED_INFO(CreateStreamingManifest, "CreateStreamingManifest", DUVAZ_NAMES("path", "optional", "conflict"))
DUVAZ_RECORDED_INFO(CreateRegistryKey, "CreateRegistryKey",
                    DUVAZ_NAMES("key_name", "value_name", "where", "string", "dword", "target_path", "target_alias"))
DUVAZ_RECORDED_INFO(RemoveRegistryKey, "RemoveRegistryKey", DUVAZ_NAMES("key", "value", "flags", "optional"))
DUVAZ_RECORDED_INFO(CreateAddRemoveProgramsEntry, "CreateAddRemoveProgramsEntry",
                    DUVAZ_NAMES("product", "icon_path", "uninstaller_path", "comment", "contact", "helplink",
                                "support"))
DUVAZ_RECORDED_INFO(RenameAddRemoveProgramsEntry, "RenameAddRemoveProgramsEntry", DUVAZ_NAMES("bad_product", "product"))
DUVAZ_RECORDED_INFO(Flunk, "Flunk", DUVAZ_NAMES("message"))
DUVAZ_RECORDED_INFO(Warn, "Warn", DUVAZ_NAMES("message"))
DUVAZ_RECORDED_INFO(Installer::Log, "Installer::Log", DUVAZ_NAMES("message"))
DUVAZ_RECORDED_INFO(ProgressMessage, "ProgressMessage", DUVAZ_NAMES("message"))
DUVAZ_RECORDED_INFO(LaunchOnShutdown, "LaunchOnShutdown", DUVAZ_NAMES("path"))
DUVAZ_RECORDED_INFO(PadInstallSize, "PadInstallSize", DUVAZ_NAMES("megabytes"))
DUVAZ_RECORDED_INFO(RegisterInGamesExplorer, "RegisterInGamesExplorer", DUVAZ_NAMES("guid", "executable"))
DUVAZ_RECORDED_INFO(GamesExplorerPlayTask, "GamesExplorerPlayTask",
                    DUVAZ_NAMES("name", "file", "args", "working_dir", "all_users"))
DUVAZ_RECORDED_INFO(GamesExplorerSupportTask, "GamesExplorerSupportTask", DUVAZ_NAMES("name", "file", "all_users"))
DUVAZ_RECORDED_INFO(WindowsFirewallAddApp, "WindowsFirewallAddApp", DUVAZ_NAMES("display_name", "executable"))
DUVAZ_RECORDED_INFO(RegisterFileAssociation, "RegisterFileAssociation",
                    DUVAZ_NAMES("extension", "file_type", "executable", "icon_index"))

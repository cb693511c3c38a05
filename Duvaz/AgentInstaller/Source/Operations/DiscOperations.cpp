/*
 * Attribute setters fill three strings, Validate turns away a request without a name or without
 * anything to search by, and Execute turns the rest into a source folder in the shared
 * InstallerState. Execute blocks in WaitForInstallVolume only after the mounted volumes and the
 * installer's own folder have both failed to answer. Preload does no search and simply points the
 * source at the installer's folder.
 */
#include "Duvaz/AgentInstaller/Source/Operations/DiscOperations.h"

#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"
#include "System/File/File.h"

DUVAZ_OPERATION_INFO(RequestCD, "RequestCD")

namespace {

void UseSource(const std::string& folder) {
    // Path and location are set together, so a location left over from an earlier source is not
    // combined with the new folder.
    InstallerState& state = InstallerState::Instance();
    state.sourcePath = folder;
    state.sourceLocation = 0;
}

}  // namespace

const AttributeParser<RequestCD>& RequestCD::Table() {
    using P = AttributeParser<RequestCD>;
    static const P::Pair kPairs[] = {{"name", &RequestCD::SetName},
                                     {"with_title", &RequestCD::SetTitle},
                                     {"with_file", &RequestCD::SetCheckFile},
                                     {nullptr, nullptr}};
    static const P table(kPairs);
    return table;
}

InstallerStatus RequestCD::Validate() {
    if (name_.empty()) {
        return OperationValues::MakeError(
            FormatLocalizedString("CD name left unspecified. {ContactTechSupport} (RequestCD::Validate)"));
    }
    if (title_.empty() && checkFile_.empty()) {
        return OperationValues::MakeError(FormatLocalizedString(
            "CD title and check file left unspecified. {ContactTechSupport} (RequestCD::Validate)"));
    }
    return InstallerStatus();
}

InstallerStatus RequestCD::Preload() {
    UseSource(GetInstallerSourceFolder());
    return InstallerStatus();
}

InstallerStatus RequestCD::Execute() {
    std::string root = InstallerPlatform::FindInstallVolume(title_, checkFile_);
    if (root.empty()) {
        const std::string source = GetInstallerSourceFolder();
        const std::string beside = ConvertToInstallerPath(FormatString("%s%s", source.c_str(), checkFile_.c_str()));
        if (Zentrova::File::IsFile(ConvertToNativePath(beside).c_str())) {
            UseSource(source);  // the data ships beside the installer: no disc record
            return InstallerStatus();
        }
        root = InstallerPlatform::WaitForInstallVolume(title_, checkFile_, name_);
    }
    if (root.empty()) {
        // This test has to come before RequestBackout below, which raises the same flag. An empty
        // root during a back-out is a cancel; otherwise the wait ended without a disc, and this
        // step starts the back-out itself.
        if (InstallerEngine::IsBackingOut()) {
            return InstallerStatus(kInstallerCancel, FormatLocalizedString("{InstallCanceled}"));
        }
        InstallerEngine::RequestBackout();
        return InstallerStatus(kInstallerError, FormatLocalizedString("{InstallNetworkDownloadFailed}"));
    }
    UseSource(root);
    InstallerState::Instance().SetCurrentDisc(name_, title_, checkFile_);
    return InstallerStatus();
}

#include "Duvaz/AgentInstaller/Source/Operations/PathOperations.h"

#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Operations/InstallLocations.h"

DUVAZ_OPERATION_INFO(OpenSourcePath, "OpenSourcePath")
DUVAZ_OPERATION_INFO(OpenTargetPath, "OpenTargetPath")
DUVAZ_OPERATION_INFO(OpenBasePath, "OpenBasePath")

const AttributeParser<OpenSourceOrTargetPath>& OpenSourceOrTargetPath::Table() {
    using P = AttributeParser<OpenSourceOrTargetPath>;
    static const P::Pair kPairs[] = {{"destination", &OpenSourceOrTargetPath::SetLocation},
                                     {"location", &OpenSourceOrTargetPath::SetLocation},
                                     {nullptr, nullptr}};
    static const P table(kPairs);
    return table;
}

InstallerStatus OpenSourceOrTargetPath::SetLocation(const char* value) {
    const int32_t code = InstallLocations::CodeOfWord(value);
    if (code == InstallLocations::kNone) {
        return OperationValues::MakeError(
            FormatString("Unrecognized location \"%s\". (OpenSourceOrTargetPath::SetLocation)", value));
    }
    location_ = code;
    return InstallerStatus();
}

InstallerStatus OpenSourceOrTargetPath::Validate() {
    if (location_ == InstallLocations::kNone) {
        return OperationValues::MakeError(
            FormatLocalizedString("Location not specified. {ContactTechSupport} (OpenSourceOrTargetPath::Validate)"));
    }
    return InternalExecute();
}

InstallerStatus OpenSourceOrTargetPath::InternalExecute() {
    std::string folder;
    if (!InstallLocations::ResolveFolder(location_, &folder)) {
        return OperationValues::MakeError("Unknown target location. (OpenSourceOrTargetPath::InternalExecute)");
    }
    ApplyPath(folder);
    return InstallerStatus();
}

void OpenSourcePath::ApplyPath(const std::string& folder) {
    InstallerState& state = InstallerState::Instance();
    state.sourcePath = folder;
    state.sourceLocation = static_cast<uint32_t>(location_);
}

void OpenTargetPath::ApplyPath(const std::string& folder) {
    InstallerState& state = InstallerState::Instance();
    state.targetPath = folder;
    state.targetLocation = static_cast<uint32_t>(location_);
}

const AttributeParser<OpenBasePath>& OpenBasePath::Table() {
    using P = AttributeParser<OpenBasePath>;
    static const P::Pair kPairs[] = {{"path", &OpenBasePath::SetPath}, {nullptr, nullptr}};
    static const P table(kPairs);
    return table;
}

InstallerStatus OpenBasePath::SetPath(const char* value) { return OperationValues::SetText(path_, value); }

InstallerStatus OpenBasePath::Apply() {
    InstallerState& state = InstallerState::Instance();
    state.basePath = path_;
    state.baseLocation = 0;
    return InstallerStatus();
}

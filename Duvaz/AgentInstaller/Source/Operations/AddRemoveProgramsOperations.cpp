#include "Duvaz/AgentInstaller/Source/Operations/AddRemoveProgramsOperations.h"

#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"
#include "Duvaz/Util/Util.h"
#include "System/String/String.h"

DUVAZ_OPERATION_INFO(CreateAddRemoveProgramsEntry, "CreateAddRemoveProgramsEntry")

namespace {

// The installer argument with the product's uid as the agent passes it.
constexpr int kUidArgument = 43;
constexpr size_t kArgumentsSize = 1024;

std::string ProductText(const char* value) {
    return InstallerProductData::Instance().Expand(value == nullptr ? "" : value);
}

}  // namespace

const AttributeParser<CreateAddRemoveProgramsEntry>& CreateAddRemoveProgramsEntry::Table() {
    using P = AttributeParser<CreateAddRemoveProgramsEntry>;
    static const P::Pair kPairs[] = {{"product", &CreateAddRemoveProgramsEntry::SetProduct},
                                     {"icon_path", &CreateAddRemoveProgramsEntry::SetIconPath},
                                     {"uninstaller_path", &CreateAddRemoveProgramsEntry::SetUninstallerPath},
                                     {"comment", &CreateAddRemoveProgramsEntry::SetComment},
                                     {"contact", &CreateAddRemoveProgramsEntry::SetContact},
                                     {"helplink", &CreateAddRemoveProgramsEntry::SetHelpLink},
                                     {"support", &CreateAddRemoveProgramsEntry::SetSupport},
                                     {nullptr, nullptr}};
    static const P table(kPairs);
    return table;
}

InstallerStatus CreateAddRemoveProgramsEntry::SetProduct(const char* value) {
    product_ = ProductText(value);
    return InstallerStatus();
}

InstallerStatus CreateAddRemoveProgramsEntry::SetComment(const char* value) {
    comment_ = ProductText(value);
    return InstallerStatus();
}

InstallerStatus CreateAddRemoveProgramsEntry::SetContact(const char* value) {
    contact_ = ProductText(value);
    return InstallerStatus();
}

InstallerStatus CreateAddRemoveProgramsEntry::SetHelpLink(const char* value) {
    helpLink_ = ProductText(value);
    return InstallerStatus();
}

InstallerStatus CreateAddRemoveProgramsEntry::SetSupport(const char* value) {
    support_ = ProductText(value);
    return InstallerStatus();
}

InstallerStatus CreateAddRemoveProgramsEntry::SetIconPath(const char* value) { return OperationValues::SetText(iconPath_, value); }

InstallerStatus CreateAddRemoveProgramsEntry::SetUninstallerPath(const char* value) { return OperationValues::SetText(uninstallerPath_, value); }

InstallerStatus CreateAddRemoveProgramsEntry::Validate() {
    const char* missing = product_.empty()           ? "Product name left unspecified."
                          : iconPath_.empty()        ? "Path to icon file left unspecified."
                          : uninstallerPath_.empty() ? "Path to uninstaller left unspecified."
                                                     : nullptr;
    if (missing != nullptr) {
        return OperationValues::MakeError(FormatLocalizedString(
            "%s {ContactTechSupport} (CreateAddRemoveProgramsEntry::Validate)", missing));
    }
    std::string product = product_;
    InstallerState::Instance().uninstallElements.push_back(
        FormatString("<uninstall_add_remove_programs product=\"%s\" />", EscapeHtml(product).c_str()));
    return InstallerStatus();
}

InstallerStatus CreateAddRemoveProgramsEntry::CalculateDiskSpaceAndInstallDuration() {
    durationWeight = kDurationWeight;
    requiredDiskSpace = kDiskSpace;
    return InstallerStatus();
}

std::string CreateAddRemoveProgramsEntry::UninstallerArguments() const {
    char arguments[kArgumentsSize] = {};
    Zentrova::String::Printf(arguments, sizeof arguments, "--lang=%s --uid=%s \"--displayname=%s\"",
                             GetProductLocaleCode().c_str(), InstallerArgs::Get(kUidArgument), product_.c_str());
    return arguments;
}

InstallerStatus CreateAddRemoveProgramsEntry::Postflight() {
    const std::string uninstaller = Duvaz::Util::GetUninstallerPath();
    const std::string& target = InstallerState::Instance().targetPath;
    InstallerStatus status = InstallerPlatform::CreateAddRemoveProgramsEntry(
        product_, target + iconPath_, uninstaller, target, UninstallerArguments(), comment_, contact_, helpLink_,
        support_);
    InstallerProgressStatus::SetUninstallPath(uninstaller);
    return status;
}

// "add_remove_programs": the product's entry in the system's list of installed programs. Its effects
// here are the uninstall record made at validation and the uninstaller's path published at postflight.
#pragma once

#include <string>

#include "Duvaz/AgentInstaller/Source/Operations/OperationBase.h"

class CreateAddRemoveProgramsEntry : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(CreateAddRemoveProgramsEntry, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<CreateAddRemoveProgramsEntry>(attributes, out);
    }
    static const AttributeParser<CreateAddRemoveProgramsEntry>& Table();
    static constexpr float kDurationWeight = 32768.0f;
    static constexpr int64_t kDiskSpace = 1024;

    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus Postflight() override;

    // Through the product data.
    InstallerStatus SetProduct(const char* value);
    InstallerStatus SetComment(const char* value);
    InstallerStatus SetContact(const char* value);
    InstallerStatus SetHelpLink(const char* value);
    InstallerStatus SetSupport(const char* value);
    // Through Symbols.
    InstallerStatus SetIconPath(const char* value);
    InstallerStatus SetUninstallerPath(const char* value);

    const std::string& Product() const { return product_; }
    // The uninstaller's arguments for the current locale and uid.
    std::string UninstallerArguments() const;

private:
    std::string product_;
    std::string iconPath_;
    std::string uninstallerPath_;
    std::string comment_;
    std::string contact_;
    std::string helpLink_;
    std::string support_;
};

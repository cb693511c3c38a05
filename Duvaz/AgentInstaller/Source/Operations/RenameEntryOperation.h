// "rename_add_remove_programs_entry": renames the uninstall entry that an earlier install registered
// under a wrong product name. Both names are expanded when the element is read; the rename itself
// belongs to the platform layer and happens at postflight.
#pragma once

#include <string>

#include "Duvaz/AgentInstaller/Source/Operations/OperationBase.h"

class RenameAddRemoveProgramsEntry : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(RenameAddRemoveProgramsEntry, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<RenameAddRemoveProgramsEntry>(attributes, out);
    }
    static const AttributeParser<RenameAddRemoveProgramsEntry>& Table();

    InstallerStatus Postflight() override;

    InstallerStatus SetProduct(const char* value) { return OperationValues::SetText(product_, value); }
    InstallerStatus SetBadProduct(const char* value) { return OperationValues::SetText(badProduct_, value); }

    const std::string& Product() const { return product_; }
    const std::string& BadProduct() const { return badProduct_; }

private:
    std::string product_;
    std::string badProduct_;
};

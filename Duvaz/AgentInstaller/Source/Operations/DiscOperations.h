// "disc": finds the mounted volume with the disc's title and check file, or the check file beside
// the installer, or waits for the disc; its root becomes the source path until the end tag.
#pragma once

#include <string>

#include "Duvaz/AgentInstaller/Source/Operations/OperationBase.h"

class RequestCD : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(RequestCD, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<RequestCD>(attributes, out);
    }
    static const AttributeParser<RequestCD>& Table();

    InstallerStatus Validate() override;
    InstallerStatus Preload() override;
    InstallerStatus Execute() override;

    InstallerStatus SetCheckFile(const char* value) { return OperationValues::SetText(checkFile_, value); }
    InstallerStatus SetTitle(const char* value) { return OperationValues::SetText(title_, value); }
    InstallerStatus SetName(const char* value) { return OperationValues::SetText(name_, value); }

private:
    std::string checkFile_;
    std::string title_;
    std::string name_;
};

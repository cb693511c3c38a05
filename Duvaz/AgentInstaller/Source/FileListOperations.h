// The operation classes that the installer file list's elements turn into. Until each operation
// lands, its class here is a recording stand-in: its factory makes the operation first, then reads
// the attributes against exactly the names its table accepts, and keeps them in document order;
// every step succeeds and does nothing. The classes that take no attribute (BeginInstall, OpenPass,
// BeginNonfatal) make nothing when any attribute is given.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Duvaz/AgentInstaller/Source/FileOperation.h"
#include "Duvaz/AgentInstaller/Source/InstallerStatus.h"

// One operation class: its name and the attribute names its table accepts (null-terminated; null
// for a class that takes none).
struct OperationClassInfo {
    const char* className;
    const std::vector<std::string>* attributeNames;
};

class RecordedOperation : public FileOperation {
public:
    explicit RecordedOperation(const OperationClassInfo& info) : info_(info) {}

    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override { return InstallerStatus(); }

    const char* ClassName() const { return info_.className; }
    // The attributes that the table accepted, in document order.
    const std::vector<std::pair<std::string, std::string>>& Attributes() const { return attributes_; }
    // The value of the attribute, "" when it was not given.
    std::string Attribute(const std::string& name) const;

    // Reads the alternating names and values (null-ended) into the operation: the worst status over
    // them, an unrecognized name being an ERROR.
    InstallerStatus ReadAttributes(const char* const* attributes);

private:
    const OperationClassInfo& info_;
    std::vector<std::pair<std::string, std::string>> attributes_;
};

// The factory of every recording class: an operation is handed out with its attributes' status;
// a class without attributes hands out nothing when one is given.
template <typename T>
InstallerStatus CreateRecordedOperation(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
    const OperationClassInfo& info = T::Info();
    if (info.attributeNames == nullptr) {
        if (attributes != nullptr && attributes[0] != nullptr) {
            out->reset();
            return T::RefuseAttribute(attributes[0]);
        }
        *out = std::make_unique<T>();
        return InstallerStatus();
    }
    auto operation = std::make_unique<T>();
    InstallerStatus status = operation->ReadAttributes(attributes);
    *out = std::move(operation);
    return status;
}

#define DUVAZ_RECORDED_OPERATION(Name)                                                                      \
    class Name : public RecordedOperation {                                                                 \
    public:                                                                                                 \
        Name() : RecordedOperation(Info()) {}                                                               \
        static const OperationClassInfo& Info();                                                            \
        static InstallerStatus RefuseAttribute(const char* name);                                           \
        static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) { \
            return CreateRecordedOperation<Name>(attributes, out);                                          \
        }                                                                                                   \
    }

DUVAZ_RECORDED_OPERATION(BeginInstall);
DUVAZ_RECORDED_OPERATION(OpenPass);
DUVAZ_RECORDED_OPERATION(FinishInstall);
DUVAZ_RECORDED_OPERATION(BeginNonfatal);
DUVAZ_RECORDED_OPERATION(EndNonfatal);
DUVAZ_RECORDED_OPERATION(RequestCD);
DUVAZ_RECORDED_OPERATION(CloseCD);
DUVAZ_RECORDED_OPERATION(OpenBasePath);
DUVAZ_RECORDED_OPERATION(CloseBasePath);
DUVAZ_RECORDED_OPERATION(OpenSourcePath);
DUVAZ_RECORDED_OPERATION(CloseSourcePath);
DUVAZ_RECORDED_OPERATION(OpenTargetPath);
DUVAZ_RECORDED_OPERATION(CloseTargetPath);
DUVAZ_RECORDED_OPERATION(OpenArchive);
DUVAZ_RECORDED_OPERATION(CloseArchive);
DUVAZ_RECORDED_OPERATION(OpenRepackTarget);
DUVAZ_RECORDED_OPERATION(CloseRepackTarget);
DUVAZ_RECORDED_OPERATION(Repack);
DUVAZ_RECORDED_OPERATION(DeleteFile);
DUVAZ_RECORDED_OPERATION(MustExist);
DUVAZ_RECORDED_OPERATION(CreateFolder);
DUVAZ_RECORDED_OPERATION(CreateShortcut);
DUVAZ_RECORDED_OPERATION(CreateStreamingManifest);
DUVAZ_RECORDED_OPERATION(CreateRegistryKey);
DUVAZ_RECORDED_OPERATION(RemoveRegistryKey);
DUVAZ_RECORDED_OPERATION(CreateAddRemoveProgramsEntry);
DUVAZ_RECORDED_OPERATION(RenameAddRemoveProgramsEntry);
DUVAZ_RECORDED_OPERATION(Flunk);
DUVAZ_RECORDED_OPERATION(Warn);
DUVAZ_RECORDED_OPERATION(ProgressMessage);
DUVAZ_RECORDED_OPERATION(LaunchOnShutdown);
DUVAZ_RECORDED_OPERATION(PadInstallSize);
DUVAZ_RECORDED_OPERATION(RegisterInGamesExplorer);
DUVAZ_RECORDED_OPERATION(GamesExplorerPlayTask);
DUVAZ_RECORDED_OPERATION(GamesExplorerSupportTask);
DUVAZ_RECORDED_OPERATION(WindowsFirewallAddApp);
DUVAZ_RECORDED_OPERATION(RegisterFileAssociation);

namespace Installer {
DUVAZ_RECORDED_OPERATION(Log);
}  // namespace Installer

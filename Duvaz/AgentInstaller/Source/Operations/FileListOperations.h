// The operation classes that the installer file list's elements turn into: the operations of
// Operations/, and a recording stand-in for each class that has not landed yet. A stand-in's factory
// makes the operation first, then reads the attributes against exactly the names its table accepts
// and keeps them in document order; every step succeeds and does nothing.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/FileOperation.h"
#include "System/Status/InstallerStatus.h"
#include "Duvaz/AgentInstaller/Source/Operations/AddRemoveProgramsOperations.h"
#include "Duvaz/AgentInstaller/Source/Operations/ArchiveOperations.h"
#include "Duvaz/AgentInstaller/Source/Operations/DiscOperations.h"
#include "Duvaz/AgentInstaller/Source/Operations/FileChangeOperations.h"
#include "Duvaz/AgentInstaller/Source/Operations/FlowOperations.h"
#include "Duvaz/AgentInstaller/Source/Operations/MessageOperations.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationBase.h"
#include "Duvaz/AgentInstaller/Source/Operations/PathOperations.h"
#include "Duvaz/AgentInstaller/Source/Operations/RegistryOperations.h"
#include "Duvaz/AgentInstaller/Source/Operations/RenameEntryOperation.h"
#include "Duvaz/AgentInstaller/Source/Operations/ShortcutOperations.h"
#include "Duvaz/AgentInstaller/Source/Operations/StreamingManifestOperation.h"
#include "Duvaz/AgentInstaller/Source/Operations/SystemOperations.h"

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



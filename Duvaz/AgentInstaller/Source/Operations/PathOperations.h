// "source", "target" and "base": the folders that the operations inside them join their paths to.
// Source and target apply their location's folder in every phase but the disk-space phase; base
// only in the preload and execute phases.
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/AgentInstaller/Source/Operations/OperationBase.h"

class OpenSourceOrTargetPath : public RecordedOperation {
public:
    explicit OpenSourceOrTargetPath(const OperationClassInfo& info) : RecordedOperation(info) {}
    static const AttributeParser<OpenSourceOrTargetPath>& Table();

    InstallerStatus Validate() override;
    InstallerStatus ConflictCheck() override { return InternalExecute(); }
    InstallerStatus Preflight() override { return InternalExecute(); }
    InstallerStatus Preload() override { return InternalExecute(); }
    InstallerStatus Execute() override { return InternalExecute(); }
    InstallerStatus Postflight() override { return InternalExecute(); }
    // Stores the resolved folder and the location code.
    virtual void ApplyPath(const std::string& folder) = 0;

    // "location" and "destination": a word of the location list, as written.
    InstallerStatus SetLocation(const char* value);
    int32_t Location() const { return location_; }

protected:
    InstallerStatus InternalExecute();

    int32_t location_ = 0;
};

class OpenSourcePath : public OpenSourceOrTargetPath {
    DUVAZ_OPERATION_CLASS(OpenSourcePath, OpenSourceOrTargetPath);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<OpenSourcePath>(attributes, out);
    }
    void ApplyPath(const std::string& folder) override;
};

class OpenTargetPath : public OpenSourceOrTargetPath {
    DUVAZ_OPERATION_CLASS(OpenTargetPath, OpenSourceOrTargetPath);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<OpenTargetPath>(attributes, out);
    }
    void ApplyPath(const std::string& folder) override;
};

class OpenBasePath : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(OpenBasePath, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<OpenBasePath>(attributes, out);
    }
    static const AttributeParser<OpenBasePath>& Table();

    InstallerStatus Preload() override { return Apply(); }
    InstallerStatus Execute() override { return Apply(); }

    InstallerStatus SetPath(const char* value);
    const std::string& Path() const { return path_; }

private:
    InstallerStatus Apply();

    std::string path_;
};

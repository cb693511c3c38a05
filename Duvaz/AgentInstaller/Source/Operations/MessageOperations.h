// "flunk", "warn" and "log" report their text when the file list is validated (an ERROR that stops
// the install, a WARNING, a line of the install log); "progress" names the current stage in the
// execute phase; "pad_install_size" adds a fixed amount to the disk space the install needs.
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/AgentInstaller/Source/Operations/OperationBase.h"

class Message : public RecordedOperation {
public:
    explicit Message(const OperationClassInfo& info) : RecordedOperation(info) {}
    static const AttributeParser<Message>& Table();

    InstallerStatus Validate() override { return stored_; }
    InstallerStatus Execute() override { return InstallerStatus(); }
    // Builds the stored status from the expanded text.
    virtual void SetMessage(const std::string& text) = 0;

    InstallerStatus SetMessageAttribute(const char* value);

protected:
    InstallerStatus stored_;
};

class Flunk : public Message {
    DUVAZ_OPERATION_CLASS(Flunk, Message);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<Flunk>(attributes, out);
    }
    void SetMessage(const std::string& text) override;
};

class Warn : public Message {
    DUVAZ_OPERATION_CLASS(Warn, Message);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<Warn>(attributes, out);
    }
    void SetMessage(const std::string& text) override;
};

namespace Installer {
class Log : public Message {
    DUVAZ_OPERATION_CLASS(Log, Message);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<Log>(attributes, out);
    }
    void SetMessage(const std::string& text) override;
};
}  // namespace Installer

class ProgressMessage : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(ProgressMessage, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<ProgressMessage>(attributes, out);
    }
    static const AttributeParser<ProgressMessage>& Table();

    InstallerStatus Execute() override;
    InstallerStatus SetMessage(const char* value);

private:
    std::string message_;
};

class PadInstallSize : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(PadInstallSize, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<PadInstallSize>(attributes, out);
    }
    static const AttributeParser<PadInstallSize>& Table();
    // Up to this many mebibytes.
    static constexpr uint32_t kMaxMegabytes = 4000;

    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus SetMegabytes(const char* value);

private:
    int32_t megabytes_ = -1;
};

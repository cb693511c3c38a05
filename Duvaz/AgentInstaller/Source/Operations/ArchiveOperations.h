// "archive": opens a KVR archive for the operations inside the element, checks its signature when
// asked, narrows it to a view, and records it on one of eight channels of the installer state,
// where repack inputs and required files are searched. Opens in the execute phase (and in preload);
// every attempt, failed ones too, leaves one record (an empty one when nothing opened), so that each
// end tag closes its own element's record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Operations/OperationBase.h"

class OpenArchive : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(OpenArchive, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<OpenArchive>(attributes, out);
    }
    static const AttributeParser<OpenArchive>& Table();
    enum Origin : int32_t { kSource = 0, kTarget = 1, kInstaller = 2, kBundle = 3, kRoot = 4 };
    static constexpr int32_t kChannels = 8;

    InstallerStatus Validate() override;
    InstallerStatus Preload() override;
    InstallerStatus Execute() override;

    InstallerStatus SetOrigin(const char* value);
    InstallerStatus SetPath(const char* value);
    InstallerStatus SetChannel(const char* value);
    InstallerStatus SetSignature(const char* value);
    InstallerStatus SetView(const char* value);
    InstallerStatus SetOptional(const char* value);

    bool ChecksSignature() const { return checkSignature_; }
    const std::vector<uint8_t>& KeyModulus() const { return firstKeyPart_; }
    const std::vector<uint8_t>& KeyExponent() const { return secondKeyPart_; }
    const std::string& SignatureText() const { return signatureText_; }

private:
    std::string OriginFolder() const;
    // Pushes the record of what the attempt left (0: nothing) and answers status.
    InstallerStatus Record(uint64_t handle, InstallerStatus status);

    std::string path_;
    std::string view_;
    int32_t origin_ = kSource;
    int32_t channel_ = 0;
    bool checkSignature_ = false;
    bool optional_ = false;
    std::vector<uint8_t> firstKeyPart_;
    std::vector<uint8_t> secondKeyPart_;
    std::string signatureText_;
};

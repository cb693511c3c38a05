/*
 * Turns script attributes into statuses, a progress text or a padding size. The message classes
 * share one attribute table: its setter expands the text and hands it to the virtual SetMessage,
 * where each class stores a status of its own severity for Validate to return. The progress and
 * padding classes keep their parsed value until a later phase uses it.
 */
#include "Duvaz/AgentInstaller/Source/Operations/MessageOperations.h"

#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"

DUVAZ_OPERATION_INFO(Flunk, "Flunk")
DUVAZ_OPERATION_INFO(Warn, "Warn")
DUVAZ_OPERATION_INFO(Installer::Log, "Installer::Log")
DUVAZ_OPERATION_INFO(ProgressMessage, "ProgressMessage")
DUVAZ_OPERATION_INFO(PadInstallSize, "PadInstallSize")

const AttributeParser<Message>& Message::Table() {
    using P = AttributeParser<Message>;
    // The null pair ends the table.
    static const P::Pair kPairs[] = {{"message", &Message::SetMessageAttribute}, {nullptr, nullptr}};
    static const P table(kPairs);
    return table;
}

// Symbols are expanded when the attribute is set, so a symbol changed later doesn't alter the
// stored text. Success here means only that the attribute was taken; a flunk's error comes out in
// Validate.
InstallerStatus Message::SetMessageAttribute(const char* value) {
    SetMessage(OperationValues::Expand(value));
    return InstallerStatus();
}

void Flunk::SetMessage(const std::string& text) { OperationValues::Replace(stored_, OperationValues::MakeError(text)); }
void Warn::SetMessage(const std::string& text) {
    OperationValues::Replace(stored_, InstallerStatus(kInstallerWarning, text));
}
void Installer::Log::SetMessage(const std::string& text) {
    OperationValues::Replace(stored_, InstallerStatus(kInstallerMessage, text));
}

const AttributeParser<ProgressMessage>& ProgressMessage::Table() {
    using P = AttributeParser<ProgressMessage>;
    static const P::Pair kPairs[] = {{"message", &ProgressMessage::SetMessage}, {nullptr, nullptr}};
    static const P table(kPairs);
    return table;
}

InstallerStatus ProgressMessage::SetMessage(const char* value) { return OperationValues::SetText(message_, value); }

InstallerStatus ProgressMessage::Execute() {
    InstallerProgressStatus::SetProgressMessage(message_);
    return InstallerStatus();
}

const AttributeParser<PadInstallSize>& PadInstallSize::Table() {
    using P = AttributeParser<PadInstallSize>;
    static const P::Pair kPairs[] = {{"megabytes", &PadInstallSize::SetMegabytes}, {nullptr, nullptr}};
    static const P table(kPairs);
    return table;
}

InstallerStatus PadInstallSize::SetMegabytes(const char* value) { return OperationValues::SetInteger(megabytes_, value); }

// As unsigned, -5 becomes 4294967291 and fails the limit of 4000, so one comparison covers both
// ends of the range.
InstallerStatus PadInstallSize::Validate() {
    // Compared unsigned: the unset -1 and every negative amount fail as well.
    if (static_cast<uint32_t>(megabytes_) <= kMaxMegabytes) {
        return InstallerStatus();
    }
    return OperationValues::MakeError(FormatLocalizedString(
        "Amount of padding is unspecified or too large. {ContactTechSupport} (PadInstallSize::Validate)"));
}

InstallerStatus PadInstallSize::CalculateDiskSpaceAndInstallDuration() {
    // Widened to 64 bits before the shift: 4000 mebibytes are 4194304000 bytes, more than a signed
    // 32-bit value holds. Validate must have passed first, since the unset -1 would count as
    // 4294967295 mebibytes.
    requiredDiskSpace = static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(megabytes_)) << 20);
    // Padding writes no data, so it takes no share of the estimated duration.
    durationWeight = 0.0f;
    return InstallerStatus();
}

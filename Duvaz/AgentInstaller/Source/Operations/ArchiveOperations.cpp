#include "Duvaz/AgentInstaller/Source/Operations/ArchiveOperations.h"

#include <cctype>

#include "Duvaz/AgentInstaller/Source/Script/ConflictManager.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "System/Kevra/SFile.h"
#include "System/Kevra/Signature.h"
#include "System/Process/Process.h"
#include "System/Streaming/PlainFile.h"

DUVAZ_OPERATION_INFO(OpenArchive, "OpenArchive")

namespace {

// The installer argument that turns a failed signature check into a warning.
constexpr int kSignatureWarningArgument = 16;
constexpr uint32_t kPlainFileMode = 0x1005;
constexpr int32_t kFileIOErrorId = 108;

InstallerStatus FileError(const std::string& message) {
    return InstallerStatus(kInstallerError, message, {kFileIOErrorId, ""});
}

// Pairs of hexadecimal digits, one byte each; an odd last digit is dropped. False for a character
// that is no hexadecimal digit.
bool ReadHexBytes(const std::string& text, std::vector<uint8_t>* out) {
    out->clear();
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
            return false;
        }
        out->push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return text.size() % 2 == 0 || std::isxdigit(static_cast<unsigned char>(text.back()));
}

}  // namespace

const AttributeParser<OpenArchive>& OpenArchive::Table() {
    using P = AttributeParser<OpenArchive>;
    static const P::Pair kPairs[] = {{"origin", &OpenArchive::SetOrigin},     {"path", &OpenArchive::SetPath},
                                     {"channel", &OpenArchive::SetChannel},   {"signature", &OpenArchive::SetSignature},
                                     {"view", &OpenArchive::SetView},         {"optional", &OpenArchive::SetOptional},
                                     {"input", &OpenArchive::SetChannel},     {nullptr, nullptr}};
    static const P table(kPairs);
    return table;
}

InstallerStatus OpenArchive::SetOrigin(const char* value) {
    static const NameValueMap kOrigins = [] {
        NameValueMap map;
        map.Add("disc", kSource);
        map.Add("source", kSource);
        map.Add("target", kTarget);
        map.Add("installer", kInstaller);
        map.Add("bundle", kBundle);
        map.Add("root", kRoot);
        return map;
    }();
    int32_t origin = 0;
    if (!kOrigins.Find(value, &origin)) {
        return OperationValues::MakeError(FormatLocalizedString(
            "Unrecognized origin \"%s\". {ContactTechSupport} (OpenArchive::SetOrigin)", value));
    }
    origin_ = origin;
    return InstallerStatus();
}

InstallerStatus OpenArchive::SetPath(const char* value) { return OperationValues::SetText(path_, value); }

InstallerStatus OpenArchive::SetChannel(const char* value) { return OperationValues::SetInteger(channel_, value); }

InstallerStatus OpenArchive::SetSignature(const char* value) {
    // "<modulus>/<exponent>/<text>": without an exponent the library's own key is used.
    const std::string text = OperationValues::Expand(value);
    checkSignature_ = true;
    const size_t firstSlash = text.find('/');
    const size_t secondSlash = firstSlash == std::string::npos ? std::string::npos : text.find('/', firstSlash + 1);
    const std::string second = firstSlash == std::string::npos ? std::string()
                                                               : text.substr(firstSlash + 1, secondSlash - firstSlash - 1);
    if (second.empty()) {
        return InstallerStatus();
    }
    signatureText_ = secondSlash == std::string::npos ? std::string() : text.substr(secondSlash + 1);
    if (!ReadHexBytes(text.substr(0, firstSlash), &firstKeyPart_) || !ReadHexBytes(second, &secondKeyPart_)) {
        firstKeyPart_.clear();
        secondKeyPart_.clear();
        return OperationValues::MakeError(FormatLocalizedString(
            "The signature key is not hexadecimal text. {ContactTechSupport} (OpenArchive::SetSignature)"));
    }
    return InstallerStatus();
}

InstallerStatus OpenArchive::SetView(const char* value) { return OperationValues::SetText(view_, value); }

InstallerStatus OpenArchive::SetOptional(const char* value) { return OperationValues::SetBoolean(optional_, value); }

InstallerStatus OpenArchive::Validate() {
    if (path_.empty()) {
        return OperationValues::MakeError(
            FormatLocalizedString("Path left unspecified. {ContactTechSupport} (OpenArchive::Validate)"));
    }
    if (static_cast<uint32_t>(channel_) >= kChannels) {
        return OperationValues::MakeError(
            FormatLocalizedString("Invalid channel %d. {ContactTechSupport} (OpenArchive::Validate)", channel_));
    }
    return InstallerStatus();
}

InstallerStatus OpenArchive::Preload() {
    if (origin_ != kTarget) {
        return Execute();
    }
    // A target archive need not exist before the execute phase.
    const bool optional = optional_;
    optional_ = true;
    InstallerStatus status = Execute();
    optional_ = optional;
    return status;
}

std::string OpenArchive::OriginFolder() const {
    const InstallerState& state = InstallerState::Instance();
    switch (origin_) {
        case kSource: return state.sourcePath;
        case kTarget: return state.targetPath;
        case kInstaller: return GetInstallerSourceFolder();
        case kBundle: {
            char bundle[1024] = {};
            if (!Zentrova::Process::GetMainBundlePath(bundle, sizeof bundle)) {
                bundle[0] = '\0';
            }
            return FormatString("%s\\Contents\\Resources\\", bundle);
        }
        default: return std::string();
    }
}

InstallerStatus OpenArchive::Record(uint64_t handle, InstallerStatus status) {
    InstallerState::Instance().PushArchive(channel_, handle);
    return status;
}

InstallerStatus OpenArchive::Execute() {
    InstallerStatus invalid = Validate();
    if (invalid.code != kInstallerSuccess) {
        return invalid;  // never a record on a channel that does not exist
    }
    InstallerState& state = InstallerState::Instance();
    const std::string folder = OriginFolder();
    const std::string readPath = ConflictManager::Instance().GetWorkingPathForReading(
        static_cast<uint32_t>(state.passCounter), folder + path_);
    const std::string nativePath = ConvertToNativePath(readPath);

    uint64_t archive = 0;
    uint32_t error = 2;
    Zentrova::Kevra::FileHandle* plain = nullptr;
    if (Zentrova::Kevra::OpenPlainFile(nativePath.c_str(), kPlainFileMode, state.decryptionKey.data(),
                                       static_cast<uint32_t>(state.decryptionKey.size()), &plain) &&
        plain != nullptr) {
        ++state.archiveSequence;
        error = SFileOpenArchiveOnFile(plain, nativePath.c_str(), static_cast<uint32_t>(state.archiveSequence), 0,
                                       &archive)
                    ? 0
                    : SFileGetLastError();
        Zentrova::Kevra::FreeFileHandle(plain);
    }
    if (error != 0) {
        archive = 0;
        if (optional_) {
            return Record(0, InstallerStatus());
        }
        const int code = static_cast<int>(error & 0xFFFF);
        if (code == 131) {
            return Record(0, FileError(FormatLocalizedString(
                                 "{MediaError%dReading%sonDisk%s} {ContactTechSupport} (OpenArchive::Execute)", code,
                                 nativePath.c_str(), GetMediaNameForPath(folder).c_str())));
        }
        if (code == 2) {
            return Record(0, FileError(FormatLocalizedString(
                                 "{File%sNotFound} {ContactTechSupport} (OpenArchive::Execute)", nativePath.c_str())));
        }
        return Record(0, FileError(FormatLocalizedString("{Error%dOpening%s} {ContactTechSupport} (OpenArchive::Execute)",
                                                         code, nativePath.c_str())));
    }

    InstallerStatus result;
    if (checkSignature_) {
        uint32_t outcome = 0;
        const bool passed = SFileAuthenticateArchiveEx(
            archive, &outcome, firstKeyPart_.data(), static_cast<uint32_t>(firstKeyPart_.size()),
            secondKeyPart_.data(), static_cast<uint32_t>(secondKeyPart_.size()),
            signatureText_.empty() ? nullptr : signatureText_.c_str());
        if (passed) {
            checkSignature_ = false;  // later phases do not check again
        } else {
            Duvaz::UsageTracker::Instance().TrackEvent("Duvaz Error", "Error_2600 Signature Check Failure",
                                                       readPath.c_str());
            const std::string message =
                FormatLocalizedString("{File%sIsCorrupt} {TryDownloadingAgain}", nativePath.c_str());
            const char* warnOnly = InstallerArgs::Get(kSignatureWarningArgument);
            result = warnOnly != nullptr && warnOnly[0] != '\0' ? InstallerStatus(kInstallerWarning, message)
                                                                 : FileError(message);
        }
    }
    if (!view_.empty()) {
        ++state.archiveSequence;
        uint64_t view = 0;
        if (!SFileOpenArchiveView(archive, view_.c_str(), static_cast<uint32_t>(state.archiveSequence), &view)) {
            const int code = static_cast<int>(SFileGetLastError() & 0xFFFF);
            SFileCloseArchive(archive);
            return Record(0, FileError(FormatLocalizedString(
                                 "{Error%dOpening%s} {ContactTechSupport} (OpenArchive::Execute/SFileOpenArchiveView)",
                                 code, nativePath.c_str())));
        }
        SFileCloseArchive(archive);
        archive = view;
    }
    return Record(archive, result);
}

/*
 * Turns the attributes of one output element into the installer state's current target, phase
 * after phase. The setters fill the fields while the element is created; Validate may then clear
 * hasStreamingInfo_, which makes later phases skip the sizing, the conflict check and the
 * "streamkvr" build. The phases after validation go through InternalExecute, which remembers the
 * output path, checks it, makes the target and names its journal. The installer state is shared
 * ground: the target folder and pass counter are read from it, the current target, journal name
 * and counted paths are written to it.
 */
#include "Duvaz/AgentInstaller/Source/Jobs/RepackTargetOperation.h"

#include <cstdlib>
#include <memory>

#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Script/ConflictManager.h"
#include "Duvaz/AgentInstaller/Source/Targets/FileTargets.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProgress.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Targets/KVRTarget.h"
#include "Duvaz/AgentInstaller/Source/Script/NameValueMap.h"
#include "Duvaz/AgentInstaller/Source/Operations/InstallPathCheck.h"
#include "Duvaz/AgentInstaller/Source/Targets/StreamingKVRTarget.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "System/File/File.h"
#include "System/Streaming/FileLayer.h"
#include "System/String/String.h"
#include "System/String/Text.h"

DUVAZ_OPERATION_INFO(OpenRepackTarget, "OpenRepackTarget")

namespace {

constexpr size_t kOutputPathBytes = 1025;
// The archive library's suffix of a write-cache journal.
constexpr const char* kJournalSuffix = ".writeCacheBackup";

// Built once, on the first call, and shared by all elements. The words match as written, so "KVR"
// is not found although "kvr" is.
const NameValueMap& RepackTypes() {
    static const NameValueMap types = [] {
        NameValueMap map;
        map.Add("kvr", OpenRepackTarget::kKVR);
        map.Add("file", OpenRepackTarget::kFile);
        map.Add("fork", OpenRepackTarget::kFork);
        map.Add("streamkvr", OpenRepackTarget::kStreamKVR);
        map.Add("migratekvr", OpenRepackTarget::kMigrateKVR);
        return map;
    }();
    return types;
}

}  // namespace

const AttributeParser<OpenRepackTarget>& OpenRepackTarget::Table() {
    using P = AttributeParser<OpenRepackTarget>;
    // The null pair ends the list, so new attributes go above it. Setters receive the raw
    // attribute text, and each decides itself whether symbols in it are expanded.
    static const P::Pair kPairs[] = {{"type", &OpenRepackTarget::SetRepackType},
                                     {"container", &OpenRepackTarget::SetContainer},
                                     {"conflict", &OpenRepackTarget::SetConflict},
                                     {"uninstall", &OpenRepackTarget::SetUninstall},
                                     {"options", &OpenRepackTarget::SetOptions},
                                     {"kvrcopy", &OpenRepackTarget::SetKVRCopy},
                                     {"size", &OpenRepackTarget::SetSize},
                                     {"kvrversion", &OpenRepackTarget::SetKVRVersion},
                                     {"streamingoptional", &OpenRepackTarget::SetStreamingOptional},
                                     {nullptr, nullptr}};
    static const P table(kPairs);
    return table;
}

// ---- attributes ----

InstallerStatus OpenRepackTarget::SetRepackType(const char* value) {
    // A local takes the result, so an unknown word leaves type_ as it was. With kNone still there,
    // Validate and InternalExecute both refuse the element.
    int32_t type = kNone;
    if (!RepackTypes().Find(value, &type)) {
        return OperationValues::MakeError(FormatLocalizedString(
            "Unrecognized repack type \"%s\". {ContactTechSupport} (OpenRepackTarget::SetRepackType)", value));
    }
    type_ = type;
    return InstallerStatus();
}

InstallerStatus OpenRepackTarget::SetContainer(const char* value) { return OperationValues::SetText(container_, value); }

InstallerStatus OpenRepackTarget::SetConflict(const char* value) {
    return ConflictResolution::Parse(OperationValues::Expand(value).c_str(), &resolution_);
}

InstallerStatus OpenRepackTarget::SetUninstall(const char* value) {
    return uninstall_.SetUninstallType(OperationValues::Expand(value).c_str());
}

InstallerStatus OpenRepackTarget::SetOptions(const char* value) { return OperationValues::SetText(options_, value); }

InstallerStatus OpenRepackTarget::SetKVRCopy(const char* value) { return OperationValues::SetText(kvrCopy_, value); }

InstallerStatus OpenRepackTarget::SetSize(const char* value) {
    // Expansion comes first because the number and its mark may come from a symbol: "{Big}?" with
    // Big set to 5000000000 becomes "5000000000?". strtoll stops at the '?', giving 5000000000,
    // and the last character then marks the size as open. Text without leading digits gives 0,
    // which is not kNoSize and so counts as a given size.
    const std::string text = OperationValues::Expand(value);
    archiveSize_ = std::strtoll(text.c_str(), nullptr, 10);
    sizeIsOpen_ = !text.empty() && text.back() == '?';
    return InstallerStatus();
}

InstallerStatus OpenRepackTarget::SetKVRVersion(const char* value) {
    // Unlike the size, this text is not expanded. Null or non-numeric text gives version 0.
    archiveVersion_ = static_cast<int32_t>(std::strtol(value != nullptr ? value : "", nullptr, 10));
    return InstallerStatus();
}

InstallerStatus OpenRepackTarget::SetStreamingOptional(const char* value) {
    // Only a nonzero number switches this on: "1" does, while the word "true" parses as 0 and
    // leaves it off.
    streamingOptional_ = std::strtol(value != nullptr ? value : "", nullptr, 10) != 0;
    return InstallerStatus();
}

// ---- phases ----

std::string OpenRepackTarget::OutputPath() const {
    // Read from the state at each call, so the same element can give a different path once the
    // target folder has changed or been cleared.
    const std::string& folder = InstallerState::Instance().targetPath;
    if (folder.empty()) {
        return container_;
    }
    char joined[kOutputPathBytes];
    Zentrova::File::JoinPath(joined, sizeof(joined), folder.c_str(), container_.c_str());
    return joined;
}

InstallerStatus OpenRepackTarget::Validate() {
    if (IsStreamed()) {
        const std::string native = ConvertToNativePath(container_);
        // A missing size ends validation with a warning before the streaming, manifest and
        // uninstall checks, so hasStreamingInfo_ stays true here.
        if (archiveSize_ == kNoSize) {
            return InstallerStatus(kInstallerWarning,
                                   FormatString("No size was given for \"%s\". (OpenRepackTarget::Validate)", native.c_str()));
        }
        if (!Zentrova::Streaming::IsStreamingEnabled() && !streamingOptional_) {
            return OperationValues::MakeError(FormatString(
                "Stream tag for \"%s\" encountered and Installer is not streaming ready. (OpenRepackTarget::Validate)",
                native.c_str()));
        }
        int64_t size = 0;
        int32_t version = 0;
        // Only whether the entry exists matters here; the size found is dropped and looked up
        // again, by output path, when the disk space is summed.
        if (!FindStreamingEntry(container_, &size, &version)) {
            if (!streamingOptional_) {
                return OperationValues::MakeError(
                    FormatLocalizedString("{UnableToFindStreamingInfoFor%s} (OpenRepackTarget::Validate)", native.c_str()));
            }
            // From here on the element still makes its target, but adds no size, and a "streamkvr"
            // is not built.
            hasStreamingInfo_ = false;
        }
    } else if (type_ == kNone) {
        return OperationValues::MakeError(
            FormatLocalizedString("Repack type left unspecified. {ContactTechSupport} (OpenRepackTarget::Validate)"));
    }
    return uninstall_.ValidateForFile();
}

InstallerStatus OpenRepackTarget::CalculateDiskSpaceAndInstallDuration() {
    // Reset first, because the early return below must leave 0 for targets that are not streamed.
    requiredDiskSpace = 0;
    // No "target" element names its folder in this phase, so a container below one is only named
    // for the sum here; the phases that create or write the output check where it lies.
    const std::string native = ConvertToNativePath(container_);
    // "Data\a.kvr" without a folder skips the check, while "..\x" and "\etc\x" are still checked,
    // since neither can be a plain name below a folder.
    const bool belowUnnamedFolder = InstallerState::Instance().targetPath.empty() && !native.empty() &&
                                    native[0] != '/' && !Zentrova::String::HasParentComponent(native);
    InstallerStatus status = InternalExecute(!belowUnnamedFolder);
    if (!IsStreamed() || !hasStreamingInfo_) {
        return status;
    }
    // Without a size attribute the manifest is not asked: the archive counts as one byte with a
    // weight of 1.
    if (archiveSize_ == kNoSize) {
        requiredDiskSpace = 1;
        durationWeight = 1.0f;
        return status;
    }
    const std::string output = OutputPath();
    int64_t size = 0;
    int32_t version = 0;
    // The manifest's size wins over the attribute: size "10" with an entry of 5000 becomes 5000.
    // Without an entry the attribute's value stays.
    if (FindStreamingEntry(output, &size, &version)) {
        archiveSize_ = size;
    }
    // An archive already on disk adds no space unless this is an upgrade or clean install. The
    // weight below is set in either case.
    if (Conditions::IsTrue("UpgradeInstall") || Conditions::IsTrue("CleanInstall") ||
        Zentrova::File::GetPathKind(ConvertToNativePath(output).c_str()) == 0) {
        requiredDiskSpace = archiveSize_;
    }
    // For 5000 bytes a built archive weighs 1.5 * 5000 * 6 = 45000, a copied one 0.2 * 5000 * 6 =
    // 6000.
    const float factor = Zentrova::String::EqualNoCase(kvrCopy_.c_str(), "true") ? kCopiedFactor : kBuiltFactor;
    durationWeight = factor * static_cast<float>(static_cast<uint64_t>(archiveSize_)) * kStreamedSizeFactor;
    return status;
}

InstallerStatus OpenRepackTarget::ConflictCheck() {
    // Must come first: it makes the target that is asked for its own conflicts below.
    InstallerStatus status = InternalExecute();
    if (status.code >= kInstallerError) {
        return status;
    }
    if ((IsStreamed() && !hasStreamingInfo_) || type_ == kMigrateKVR) {
        return status;  // a migrated archive is not the conflict manager's
    }
    RepackTarget* target = InstallerState::Instance().GetCurrentRepackTarget();
    if (target != nullptr) {
        const InstallerStatus own = target->ConflictCheck();
        // The more severe status wins, and on a tie the target's own, so its message is the one
        // reported.
        if (own.code >= status.code) {
            status = own;
        }
    }
    return status;
}

InstallerStatus OpenRepackTarget::Execute() {
    InstallerStatus status = InternalExecute();
    const std::string output = OutputPath();
    webInstall_ = !InstallerState::Instance().HasReuseArchives() && Symbols::Instance().Has("Web_Install");
    if (status.code >= kInstallerError || !((type_ == kStreamKVR && hasStreamingInfo_) || type_ == kMigrateKVR)) {
        return status;  // the "repack" elements fill the other targets
    }
    // Nothing returns between the push and the pop, so the range is closed after a failed build
    // too. Only success or a warning fills it to the end.
    InstallerProgress::PushRange(InstallerProgress::GetFraction(), durationWeight);
    MergeStatus(status, type_ == kMigrateKVR ? ExecuteMigrateKVR(output) : ExecuteStreamKVR(output));
    if (status.code <= kInstallerWarning) {
        InstallerProgress::SetFraction(1.0f);
    }
    InstallerProgress::PopRange();
    return status;
}

InstallerStatus OpenRepackTarget::InternalExecute(bool checkOutput) {
    InstallerState& state = InstallerState::Instance();
    const std::string output = OutputPath();
    // Stored before the check and kept for GetRequiredDiskSpace, which may run after the target
    // folder has been cleared.
    countedPath_ = output;
    // The check precedes every change to the installer state, so a refused output leaves the
    // current target and journal name untouched. Loose targets may have no container, and then
    // there is nothing to check.
    if (checkOutput && !container_.empty()) {
        InstallerStatus allowed = CheckInstallPath(output, "OpenRepackTarget");
        if (allowed.code >= kInstallerError) {
            return allowed;
        }
    }
    std::shared_ptr<RepackTarget> target;
    switch (type_) {
        case kKVR:
            target = std::make_shared<KVRTarget>(output, archiveVersion_, resolution_, uninstall_, options_);
            break;
        case kFile: target = std::make_shared<FileTarget>(resolution_, uninstall_); break;
        case kFork: target = std::make_shared<ForkTarget>(resolution_, uninstall_); break;
        case kStreamKVR:
        case kMigrateKVR: target = std::make_shared<StreamingKVRTarget>(output, resolution_, uninstall_); break;
        default: break;
    }
    if (!target) {
        return OperationValues::MakeError(
            FormatLocalizedString("Unable to create a RepackTarget! {ContactTechSupport} (OpenRepackTarget::InternalExecute)"));
    }
    // The journal lies beside the file actually written: the working path of the current pass for
    // "kvr" and "streamkvr", the output itself for a migration. Loose files and forks leave the
    // name as it was.
    if (type_ == kKVR || type_ == kStreamKVR) {
        state.targetOutputPath =
            ConflictManager::Instance().GetWorkingPath(static_cast<uint32_t>(state.passCounter), output) + kJournalSuffix;
    } else if (type_ == kMigrateKVR) {
        state.targetOutputPath = output + kJournalSuffix;
    }
    state.SetCurrentRepackTarget(std::move(target));
    return InstallerStatus();
}

int64_t OpenRepackTarget::GetRequiredDiskSpace() {
    if (countedPath_.empty()) {
        return requiredDiskSpace;
    }
    // insert reports true only for a new path. If two elements name the same 7000-byte archive,
    // the first to ask returns 7000 and the second 0. An empty path cannot be told apart from
    // others, so it bypasses the set above.
    return InstallerState::Instance().countedTargetPaths.insert(countedPath_).second ? requiredDiskSpace : 0;
}

#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"

#include "Duvaz/AgentInstaller/Source/Script/RepackTarget.h"

#include "Duvaz/AgentInstaller/Source/Script/FileOperation.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "System/File/Path.h"
#include "System/Kevra/PlannedBlockMap.h"
#include "System/Kevra/SFile.h"
#include "System/Module/Module.h"
#include "System/String/String.h"

namespace {

// Made before the state and destroyed after it: the file layer stays in use while the state closes
// its archives at exit.
Zentrova::Using::Registration g_fileUse("Zentrova::File");
InstallerState g_state;

}  // namespace


InstallerState& InstallerState::Instance() { return g_state; }

InstallerState::InstallerState() { Zentrova::Lock::InitMutex(&mutex); }

InstallerState::~InstallerState() {
    Reset();
    Zentrova::Lock::DestroyMutex(&mutex);
}

void InstallerState::PushArchive(int channel, uint64_t handle) {
    if (channel < 0 || channel >= kChannels) {
        return;
    }
    channels_[channel].push_back({handle, archiveSequence});
    if (channel == searchChannel_) {
        MarkStale();
    }
}

int InstallerState::GetNewestArchiveChannel() const {
    int newest = -1;
    for (int channel = 0; channel < kChannels; ++channel) {
        if (!channels_[channel].empty() &&
            (newest < 0 || channels_[channel].back().stamp > channels_[newest].back().stamp)) {
            newest = channel;
        }
    }
    return newest;
}

const InstallerArchiveEntry* InstallerState::GetNewestArchive() const {
    const int channel = GetNewestArchiveChannel();
    return channel < 0 ? nullptr : &channels_[channel].back();
}

InstallerStatus InstallerState::CloseEntry(const InstallerArchiveEntry& entry, const char* format) {
    if (entry.handle == 0) {
        return InstallerStatus();
    }
    const std::string name = GetArchiveDisplayName(entry.handle);
    if (!SFileCloseArchive(entry.handle)) {
        InstallerStatus status;
        InstallerStatus::MakeError(&status,
                                   FormatLocalizedString(format, static_cast<int>(SFileGetLastError()), name.c_str()));
        return status;
    }
    return InstallerStatus();
}

InstallerStatus InstallerState::PopArchive() {
    const int channel = GetNewestArchiveChannel();
    if (channel < 0) {
        InstallerStatus status;
        InstallerStatus::MakeErrorFromCString(&status, "Archive stack is unbalanced. (InstallerState::PopArchive)");
        return status;
    }
    const InstallerArchiveEntry entry = channels_[channel].back();
    channels_[channel].pop_back();
    if (channel == searchChannel_) {
        MarkStale();
    }
    return CloseEntry(entry, "{Error%dClosing%s} {ContactTechSupport} (InstallerState::PopArchive)");
}

void InstallerState::AddReuseArchive(uint64_t handle) {
    reuseArchives_.push_back({handle, kReuseStamp});
    MarkStale();
}

void InstallerState::AddPatchArchive(uint64_t handle) {
    patchArchives_.push_back({handle, kPatchStamp});
    MarkStale();
}

void InstallerState::CloseReuseArchive(const std::string& path) {
    const std::string wanted = Zentrova::File::MakePosixPath(path.c_str());
    for (size_t i = 0; i < reuseArchives_.size();) {
        const std::string name = Zentrova::File::MakePosixPath(GetArchiveDisplayName(reuseArchives_[i].handle).c_str());
        if (Zentrova::String::CompareNoCase(name.c_str(), wanted.c_str()) == 0 &&
            SFileCloseArchive(reuseArchives_[i].handle)) {
            reuseArchives_.erase(reuseArchives_.begin() + static_cast<std::ptrdiff_t>(i));
            MarkStale();
            continue;
        }
        ++i;
    }
}

InstallerStatus InstallerState::ClearList(std::vector<InstallerArchiveEntry>& list, const char* format) {
    while (!list.empty()) {
        const InstallerArchiveEntry entry = list.back();
        list.pop_back();
        MarkStale();
        InstallerStatus status = CloseEntry(entry, format);
        if (status.code >= kInstallerError) {
            return status;
        }
    }
    return InstallerStatus();
}

InstallerStatus InstallerState::ClearReuseArchives() {
    return ClearList(reuseArchives_, "{Error%dClosing%s} {ContactTechSupport} (InstallerState::ClearReuseArchives)");
}

InstallerStatus InstallerState::ClearPatchArchives() {
    return ClearList(patchArchives_, "{Error%dClosing%s} {ContactTechSupport} (InstallerState::ClearPatchArchives)");
}

const std::vector<const InstallerArchiveEntry*>& InstallerState::GetSearchArchives(int channel) {
    if (!searchStale_ && searchChannel_ == channel) {
        return searchList_;
    }
    searchList_.clear();
    for (const InstallerArchiveEntry& entry : reuseArchives_) {
        searchList_.push_back(&entry);
    }
    for (const InstallerArchiveEntry& entry : patchArchives_) {
        searchList_.push_back(&entry);
    }
    if (channel >= 0 && channel < kChannels) {
        for (const InstallerArchiveEntry& entry : channels_[channel]) {
            searchList_.push_back(&entry);
        }
    }
    searchChannel_ = channel;
    searchStale_ = false;
    ++searchListBuilds_;
    return searchList_;
}

InstallerStatus InstallerState::ReleaseRepackTarget() {
    std::shared_ptr<RepackTarget> target = std::move(repackTarget_);
    repackTarget_.reset();
    if (!target) {
        return InstallerStatus();
    }
    return target->ReleaseTarget();
}

void InstallerState::SetCurrentDisc(const std::string& name, const std::string& title, const std::string& checkFile) {
    disc_ = {name, title, checkFile};
}

void InstallerState::SetLaunchOnShutdownPath(const char* path) {
    if (path == nullptr) {
        launchPath.clear();
        launchPatchPath.clear();
        return;
    }
    launchPath = ConvertToNativePath(path);
    const size_t separator = launchPath.find_last_of("/\\");
    const size_t dot = launchPath.rfind('.');
    const size_t nameStart = separator == std::string::npos ? 0 : separator + 1;
    // No '.' in the file name: the extension is empty and ".patch" goes at the end.
    const size_t extension = (dot == std::string::npos || dot < nameStart) ? launchPath.size() : dot;
    launchPatchPath = launchPath.substr(0, extension) + ".patch" + launchPath.substr(extension);
}

bool InstallerState::IsLocaleCodeListed(const std::string& code) const {
    if (localeCodes.empty()) {
        return true;
    }
    for (const std::string& listed : localeCodes) {
        if (listed == code) {
            return true;
        }
    }
    return false;
}

void InstallerState::CloseOpenItems() {
    size_t count = 0;
    for (const auto& channel : channels_) {
        count += channel.size();
    }
    for (size_t i = 0; i < count; ++i) {
        PopArchive();
    }
    if (repackTarget_) {
        ReleaseRepackTarget();
    }
    ClearCurrentDisc();
    sourcePath.clear();
    sourceLocation = 0;
    basePath.clear();
    baseLocation = 0;
    targetPath.clear();
    targetLocation = 0;
    archiveSequence = kFirstArchiveSequence;
    passCounter = 0;
}

void InstallerState::Reset() {
    CloseOpenItems();
    // Blocks planned by the previous run say nothing about this one.
    PlannedBlockMap::Clear();
    userPath.clear();
    userLocation = 0;
    uninstallPath.clear();
    uninstallLocation = 0;
    desktopShortcutsAllowed = true;
    uninstallElements.clear();
    nonfatalDepth = 0;
    consumedDiskSpace = 0;
    ClearReuseArchives();
    ClearPatchArchives();
}

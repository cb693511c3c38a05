// The installer's process-wide run state: the job controller, the archives the file list opened
// (eight channels, plus reuse and patch archives), the current repack target and disc, the paths
// that locations resolve to, the counters of passes and archive opens, the nonfatal depth and the
// run settings. Changed on the installer engine's thread while no installer job runs; source
// searches hold `mutex` while they walk the search list.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerJobs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerPatchList.h"
#include "System/Status/InstallerStatus.h"
#include "System/Lock/Lock.h"

class RepackTarget;

struct InstallerArchiveEntry {
    uint64_t handle = 0;  // 0 when the archive element opened nothing
    int32_t stamp = 0;
};

struct InstallerDisc {
    std::string name;
    std::string title;
    std::string checkFile;
};

class InstallerState {
public:
    static constexpr int kChannels = 8;
    static constexpr int32_t kFirstArchiveSequence = 6000;
    static constexpr int32_t kReuseStamp = -1;
    static constexpr int32_t kPatchStamp = -2;
    static constexpr uint32_t kDefaultJobSizeLimit = 20971520;

    static InstallerState& Instance();

    InstallerState();
    ~InstallerState();
    InstallerState(const InstallerState&) = delete;
    InstallerState& operator=(const InstallerState&) = delete;

    // ---- Archives ----
    void PushArchive(int channel, uint64_t handle);
    // Closes the newest channel archive; ERROR when no channel holds one.
    InstallerStatus PopArchive();
    // The last entry of the channel whose last stamp is greatest (the lower channel on ties).
    const InstallerArchiveEntry* GetNewestArchive() const;
    int GetNewestArchiveChannel() const;
    void AddReuseArchive(uint64_t handle);
    void AddPatchArchive(uint64_t handle);
    bool HasReuseArchives() const { return !reuseArchives_.empty(); }
    // Closes and removes every reuse archive named path (letter case aside); failed closes stay.
    void CloseReuseArchive(const std::string& path);
    // Close and remove from the newest; the first failed close stops and is returned.
    InstallerStatus ClearReuseArchives();
    InstallerStatus ClearPatchArchives();
    // Reuse archives, patch archives, then the channel's archives oldest first; kept until a list changes.
    const std::vector<const InstallerArchiveEntry*>& GetSearchArchives(int channel);
    InstallerPatchRecords& GetPatchRecords() { return patchRecords; }
    const std::vector<InstallerArchiveEntry>& ChannelArchives(int channel) const { return channels_[channel]; }
    size_t SearchListBuilds() const { return searchListBuilds_; }

    // ---- Target, disc, paths, flags ----
    void SetCurrentRepackTarget(std::shared_ptr<RepackTarget> target) { repackTarget_ = std::move(target); }
    RepackTarget* GetCurrentRepackTarget() const { return repackTarget_.get(); }
    // The target's ReleaseTarget; the target is forgotten whatever it answers.
    InstallerStatus ReleaseRepackTarget();
    void SetCurrentDisc(const std::string& name, const std::string& title, const std::string& checkFile);
    void ClearCurrentDisc() { disc_ = InstallerDisc(); }
    const InstallerDisc& GetCurrentDisc() const { return disc_; }
    void BeginNonfatal() { ++nonfatalDepth; }
    void EndNonfatal() { --nonfatalDepth; }
    bool IsNonfatal() const { return nonfatalDepth != 0; }
    // Null empties both launch paths; else the native path and the same with ".patch" before its extension.
    void SetLaunchOnShutdownPath(const char* path);
    // True while the list is empty, or when it holds the code exactly.
    bool IsLocaleCodeListed(const std::string& code) const;
    std::string GetInstallRootPath() const { return userPath; }

    // ---- Lifecycle ----
    // After every phase: pops every channel archive, releases the target, empties disc and paths,
    // restarts the archive sequence and the pass counter.
    void CloseOpenItems();
    // Around an install run: also the run's paths, flags and counters, and the reuse and patch archives.
    void Reset();

    // ---- Plain fields ----
    InstallerJobController jobController;
    // What the patch archives' "installerpatch.lst" said, for the whole run.
    InstallerPatchRecords patchRecords;
    // The write-cache journal name of the archive the current repack target writes.
    std::string targetOutputPath;
    std::string userPath;
    uint32_t userLocation = 0;
    std::string uninstallPath;
    uint32_t uninstallLocation = 0;
    std::string sourcePath;
    uint32_t sourceLocation = 0;
    std::string basePath;
    uint32_t baseLocation = 0;
    std::string targetPath;
    uint32_t targetLocation = 0;
    bool desktopShortcutsAllowed = true;
    int32_t archiveSequence = kFirstArchiveSequence;
    int32_t nonfatalDepth = 0;
    int32_t passCounter = 0;
    uint64_t consumedDiskSpace = 0;
    std::vector<std::string> uninstallElements;
    std::string tomePath;
    std::vector<std::string> keyUrls;
    uint32_t runMode = 0;
    std::string decryptionKey;
    std::vector<std::string> optionList;
    // The first is read by the patchers' preparation; the engine tests whether the second is empty.
    std::string engineTexts[2];
    std::string gamesCatalogueId;
    std::string systemIntegrationTexts[5];
    uint8_t debugFlags = 0;
    std::string launchPath;
    std::string launchPatchPath;
    bool engineStartFlag = true;
    // Enables the launch at shutdown; "DontRestartLauncher" clears it.
    bool restartLauncher = true;
    bool rebaseline = false;
    bool localeChosen = false;
    std::vector<std::string> localeCodes;
    bool singleLocale = false;
    Zentrova::Lock::Mutex mutex;
    uint32_t jobSizeLimit = kDefaultJobSizeLimit;
    std::vector<std::string> engineList;
    std::set<std::string> countedTargetPaths;

private:
    InstallerStatus CloseEntry(const InstallerArchiveEntry& entry, const char* format);
    InstallerStatus ClearList(std::vector<InstallerArchiveEntry>& list, const char* format);
    void MarkStale() { searchStale_ = true; }

    std::array<std::vector<InstallerArchiveEntry>, kChannels> channels_;
    std::vector<InstallerArchiveEntry> reuseArchives_;
    std::vector<InstallerArchiveEntry> patchArchives_;
    std::vector<const InstallerArchiveEntry*> searchList_;
    std::shared_ptr<RepackTarget> repackTarget_;
    InstallerDisc disc_;
    bool searchStale_ = true;
    int searchChannel_ = 0;
    size_t searchListBuilds_ = 0;
};

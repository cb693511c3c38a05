// The installer form of one install task: the client's answers (EULA, where the installer archive
// is or its torrent, the game folder, languages, the finalizing flag) arrive as POSTs on the task;
// every POST is read (Parse), checked (Validate: folder, languages, archive, EULA, the minimum system
// requirements, whether the game is registered already) and answered (Write) with the form and an
// error number in each failing section, or, once the form is complete, valid and finalized, with the
// game's resource. The task keeps the answers in its stored configuration (MergeAnswers), which a
// restart posts again, so a finalized form stays finalized.
//
// The running system's version is the setting "min_spec_os_version" (default "10.6.8"), read when the
// handshake is made: the requirements of an install configuration name Mac OS X versions.
//
// Thread safety: one lock guards the whole form; the accessors answer copies, so the task's thread
// reads a consistent picture while a POST is parsed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/Json/Json.h"
#include "Shared/Shared/Util/VersionRecord.h"
#include "System/Lock/Lock.h"

namespace Duvaz {

// The error numbers of the form's sections.
enum InstallFormError : int32_t {
    kFormEulaNotAccepted = 701,
    kFormNoTome = 702,
    kFormNoGameDir = 703,
    kFormBadLanguage = 704,
    kFormInvalidFolder = 800,
    kFormNoSpace = 801,
    kFormMissingOnRemovableMedia = 802,
    kFormSystemFolder = 804,
    kFormNoAccess = 806,
    kFormMissingPath = 807,
    kFormLongFolder = 808,
    kFormSystemTooOld = 2511,
    kFormLowMemory = 2512,
    kFormSlowProcessor = 2513,
};

// The machine as the minimum requirements see it, measured afresh at each check.
struct MachineMeasures {
    uint64_t memoryMb = 0;        // physical memory rounded up to 256 MB, in MB
    uint64_t cpuMhz = 0;          // (clock in Hz + 20000000) / 1000000
    uint32_t processorCount = 0;
};
MachineMeasures MeasureMachine();

// The default of the setting "min_spec_os_version".
inline constexpr const char kDefaultMinSpecOsVersion[] = "10.6.8";

class InstallerHandshaking {
public:
    struct OsRequirement {
        Shared::VersionRecord version;  // build is the subversion
        uint64_t requiredRamMb = 0;
        std::vector<uint64_t> requiredCpuMhz;  // indexed by the processor count
    };

    struct MinSpec {
        std::vector<OsRequirement> requirements;
        uint64_t defaultRequiredRamMb = 0;
        std::vector<uint64_t> defaultRequiredCpuMhz;
        Shared::VersionRecord running;
        int32_t error = 0;
    };

    struct InstallInfo {
        std::string product;
        std::string patchUrl;
        std::string updatePrefix;
        double installProgressPercent = 0.0;
        double tomeDownloadProgressPercent = 0.0;
        double installProgressSpeed = 1.0;
        std::vector<int64_t> installProgressInfo;
        std::vector<int64_t> downloadProgressInfo;
        bool preinstalled = false;
        bool forceInstall = false;  // the "form" object's member
        int32_t installUpdateTransitionType = 0;
        MinSpec minSpec;
    };

    struct UserChoices {
        std::string eulaUrl;
        bool eulaAccepted = false;
        int32_t eulaError = 0;
        std::string tomeDir;
        std::string tomePath;
        std::string tomeTorrent;
        int32_t tomeError = 0;
        std::string defaultGameFolder;
        std::string dirname;
        std::string gameDir;
        int64_t requiredSpace = -1;  // bytes; -1 none
        int32_t gameDirError = 0;
        int32_t gameDirWarning = 0;
        std::vector<std::string> defaultLanguages;
        std::vector<std::string> offeredLanguages;  // "list"
        std::vector<std::string> chosenLanguages;   // "language"
        std::string selectedLocale;
        std::string selectedAssetLocale;
        int32_t languageError = 0;
        std::string shortcut;
    };

    static std::shared_ptr<InstallerHandshaking> Create();
    InstallerHandshaking();
    virtual ~InstallerHandshaking();
    InstallerHandshaking(const InstallerHandshaking&) = delete;
    InstallerHandshaking& operator=(const InstallerHandshaking&) = delete;

    // Stores the uid, reads the body's members and validates. False when a section of a "form"
    // member held a member of a wrong JSON type (nothing is then merged or written).
    virtual bool Parse(const json::Object& body, const std::string& uid);
    // The stored configuration with the body's answers placed in its "form", and the body's
    // "finalized" (false when absent) and "preinstalled" at its top. An empty stored configuration
    // starts as the body, which holds the install's method and product keys.
    virtual json::Object MergeAnswers(const json::Object& body, const json::Object& stored);
    // "response_uri", "result_uri" once ready, else "form" and "conflict_uri" for a known game.
    virtual void Write(json::Object& answer, const std::string& uid);
    virtual bool IsFinalized() const;

    InstallInfo GetInstallInfo() const;
    UserChoices GetUserChoices() const;
    bool IsGameKnown() const;

    // A copy of second, then each member of first: objects merged again member by member, any other
    // value taking first's.
    static json::Object MergeObjects(const json::Object& first, const json::Object& second);

    // Tests measure a machine of their own.
    void SetMachineProbe(std::function<MachineMeasures()> probe);
    // Tests run on a system version of their own.
    void SetRunningVersion(const Shared::VersionRecord& version);

private:
    void ReadMembers(const json::Object& body, bool* result);
    bool ReadForm(const json::Object& form);
    bool ReadEula(const json::Object& section);
    bool ReadTomeSection(const json::Object& section);
    bool ReadGameDirSection(const json::Object& section);
    bool ReadLanguageSection(const json::Object& section);
    void ReadMinSpec(const json::Object& minSpec);
    void Validate();
    bool CheckGameDir();
    void CheckLanguages();
    bool CheckTome();
    bool CheckMinimumSpecification();
    const OsRequirement& SelectDisplayedRequirement(OsRequirement& fallback) const;
    json::Object WriteForm() const;

    mutable Zentrova::Lock::Mutex lock_;
    std::string uid_;
    bool ready_ = false;
    bool finalized_ = false;
    bool force_ = false;
    bool gameKnown_ = false;
    InstallInfo info_;
    UserChoices choices_;
    std::function<MachineMeasures()> probe_;
};
using InstallerHandshakingPtr = std::shared_ptr<InstallerHandshaking>;

// Whether a tome path is usable: 0, or 800, 802, 807, 806 with their log lines.
int32_t IsTomePathComplete(const std::string& path);
// The folder itself when it exists, else the nearest existing folder above it; "" when none.
std::string FindExistingParent(const std::string& folder);
// Fails when the list holds an entry at the processor count and the speed is below it.
bool CheckProcessorTooSlow(const std::vector<uint64_t>& speeds, uint64_t cpuMhz, uint32_t processorCount);
// The resource database holds "/game/<uid>", unless force is set.
bool IsInstallGameKnown(const std::string& uid, bool force);

}  // namespace Duvaz

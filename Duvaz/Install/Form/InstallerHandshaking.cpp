#include "Duvaz/Install/Form/InstallerHandshaking.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "Duvaz/Elevated/PathGuard.h"
#include "Duvaz/Elevated/PlatformHelpers.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Product/GameResource.h"
#include "Duvaz/Product/Product.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Settings/Settings.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "Duvaz/Util/Util.h"
#include "Shared/Shared/Util/Permissions.h"
#include "System/File/File.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"
#include "System/System/System.h"

namespace Duvaz {

using Zentrova::Lock::ScopedLock;

namespace {

// The kind of special folder that names the applications folder.
constexpr int32_t kApplicationsFolderKind = 9;

bool NameIs(const std::string& name, const char* expected) {
    return Zentrova::String::EqualNoCase(name.c_str(), expected);
}

// A JSON number as an unsigned 64-bit count: negative values and NaN count as 0, values past the
// range as the largest one.
uint64_t ToUnsigned64(double value) {
    if (!(value > 0.0)) {
        return 0;
    }
    if (value >= 18446744073709551615.0) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(value);
}

std::vector<int64_t> ReadInt64Array(const json::Array& array) {
    std::vector<int64_t> out;
    for (const json::UnknownElement& element : array) {
        if (const auto* number = element.As<json::Number>()) {
            out.push_back(TruncateToInt64(number->Value()));
        }
    }
    return out;
}

std::vector<uint64_t> ReadUnsignedArray(const json::Array& array) {
    std::vector<uint64_t> out;
    for (const json::UnknownElement& element : array) {
        if (const auto* number = element.As<json::Number>()) {
            out.push_back(ToUnsigned64(number->Value()));
        }
    }
    return out;
}

std::vector<std::string> ReadStringArray(const json::Array& array) {
    std::vector<std::string> out;
    for (const json::UnknownElement& element : array) {
        if (const auto* text = element.As<json::String>()) {
            out.push_back(text->Value());
        }
    }
    return out;
}

template <typename T>
json::Array NumberArray(const std::vector<T>& values) {
    json::Array array;
    for (const T& value : values) {
        array.Insert(json::Number(static_cast<double>(value)));
    }
    return array;
}

json::Array StringArray(const std::vector<std::string>& values) {
    json::Array array;
    for (const std::string& value : values) {
        array.Insert(json::String(value));
    }
    return array;
}

bool ContainsNoCase(const std::vector<std::string>& list, const std::string& value) {
    for (const std::string& entry : list) {
        if (Zentrova::String::EqualNoCase(entry.c_str(), value.c_str())) {
            return true;
        }
    }
    return false;
}

// "10.6.8" as major, minor and subversion; a missing part counts as 0.
Shared::VersionRecord ReadSystemVersion(const std::string& text) {
    Shared::VersionRecord version;
    int major = 0;
    int minor = 0;
    int sub = 0;
    if (std::sscanf(text.c_str(), "%d.%d.%d", &major, &minor, &sub) >= 1) {
        version.major = major;
        version.minor = minor;
        version.build = sub;
    }
    return version;
}

// The member of that name in any letter case, made an (empty) object when it is missing or no object.
json::Object& ObjectMember(json::Object& object, const char* name) {
    for (json::Object::Member& member : object) {
        if (NameIs(member.name, name)) {
            if (!member.element.Is<json::Object>()) {
                member.element = json::Object();
            }
            return member.element;
        }
    }
    object[name] = json::Object();
    return object[name];
}

void PlaceAnswer(json::Object& result, const char* section, const char* name, const json::UnknownElement& value) {
    json::Object& target = ObjectMember(ObjectMember(result, "form"), section);
    for (json::Object::Member& member : target) {
        if (NameIs(member.name, name)) {
            member.element = value;
            return;
        }
    }
    target[name] = value;
}

// The first Boolean member of that name in any letter case.
bool FindBoolNoCase(const json::Object& object, const char* name, bool* out) {
    for (const json::Object::Member& member : object) {
        if (NameIs(member.name, name)) {
            if (const auto* value = member.element.As<json::Boolean>()) {
                *out = value->Value();
                return true;
            }
        }
    }
    return false;
}

// A top-level member set to value, moved to the end so that a later "form" cannot undo it on a
// restart.
void SetLast(json::Object& object, const char* name, bool value) {
    for (auto it = object.begin(); it != object.end();) {
        it = NameIs(it->name, name) ? object.Erase(it) : std::next(it);
    }
    object[name] = json::Boolean(value);
}

// A folder the install would refuse: one of the system's (the temporary folders among them), a home
// or user folder or a folder above one, or a place whose files start programs.
bool IsSystemFolder(const std::string& folder) {
    if (Util::IsSystemPath(folder.c_str())) {
        return true;
    }
    std::string normalised;
    if (!Zentrova::File::IsAbsolutePath(folder.c_str()) ||
        !Admin::NormalisePath(folder, Admin::FinalLink::kResolve, &normalised)) {
        return false;
    }
    while (normalised.size() > 1 && normalised.back() == '/') {
        normalised.pop_back();
    }
    return Admin::IsSystemPath(normalised) || Admin::IsProtectedTree(normalised) || Admin::StartsPrograms(normalised);
}

bool HoldsControlCharacters(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

void ReportStage3(int32_t code) { UsageTracker::Instance().ReportError(3, code); }

}  // namespace

MachineMeasures MeasureMachine() {
    MachineMeasures measures;
    measures.memoryMb = Zentrova::Memory::GetPhysicalMemoryRounded(268435456) / 1048576;
    measures.cpuMhz = (Zentrova::System::GetCpuFrequency() + 20000000) / 1000000;
    measures.processorCount = Zentrova::System::GetProcessorCount();
    return measures;
}

bool CheckProcessorTooSlow(const std::vector<uint64_t>& speeds, uint64_t cpuMhz, uint32_t processorCount) {
    return processorCount < speeds.size() && cpuMhz < speeds[processorCount];
}

bool IsInstallGameKnown(const std::string& uid, bool force) {
    if (force) {
        return false;
    }
    ResourceDatabase* database = ResourceDatabase::Instance();
    return database && database->FindResource(UriKey("/game/" + uid, false));
}

std::string FindExistingParent(const std::string& folder) {
    std::string probe = folder;
    while (!probe.empty()) {
        if (Zentrova::File::IsDirectory(probe.c_str())) {
            return probe;
        }
        const size_t slash = probe.find_last_of('/');
        if (slash == std::string::npos) {
            return std::string();
        }
        if (slash == 0) {
            probe = "/";
            continue;
        }
        probe.resize(slash);
        while (probe.size() > 1 && probe.back() == '/') {
            probe.pop_back();
        }
    }
    return std::string();
}

int32_t IsTomePathComplete(const std::string& path) {
    if (!Util::IsValidPathText(path.c_str())) {
        LogPrintf(kAgentErrorsLog, 0, "IsTomePathComplete in InstallerHandshaking - Invalid path selected (%s).\n",
                  path.c_str());
        return kFormInvalidFolder;
    }
    if (Zentrova::File::GetPathKind(path.c_str()) == 0) {
        if (IsOnRemovableMedia(path.c_str())) {
            LogPrintf(kAgentErrorsLog, 0,
                      "IsTomePathComplete in InstallerHandshaking - Missing path on removable media selected (%s).\n",
                      path.c_str());
            return kFormMissingOnRemovableMedia;
        }
        LogPrintf(kAgentErrorsLog, 0, "IsTomePathComplete in InstallerHandshaking - Missing path selected (%s).\n",
                  path.c_str());
        return kFormMissingPath;
    }
    if (!Shared::CheckFileAccess(path.c_str(), Shared::kAccessRead)) {
        LogPrintf(kAgentErrorsLog, 0, "IsTomePathComplete in InstallerHandshaking - Do not have permissions (%s).\n",
                  path.c_str());
        return kFormNoAccess;
    }
    return 0;
}

std::shared_ptr<InstallerHandshaking> InstallerHandshaking::Create() { return std::make_shared<InstallerHandshaking>(); }

InstallerHandshaking::InstallerHandshaking() {
    Zentrova::Lock::InitMutex(&lock_);
    info_.minSpec.running =
        ReadSystemVersion(Settings::Instance().GetString("min_spec_os_version", kDefaultMinSpecOsVersion));
}

InstallerHandshaking::~InstallerHandshaking() { Zentrova::Lock::DestroyMutex(&lock_); }

void InstallerHandshaking::SetMachineProbe(std::function<MachineMeasures()> probe) {
    ScopedLock lock(&lock_);
    probe_ = std::move(probe);
}

void InstallerHandshaking::SetRunningVersion(const Shared::VersionRecord& version) {
    ScopedLock lock(&lock_);
    info_.minSpec.running = version;
}

bool InstallerHandshaking::IsFinalized() const {
    ScopedLock lock(&lock_);
    return ready_;
}

InstallerHandshaking::InstallInfo InstallerHandshaking::GetInstallInfo() const {
    ScopedLock lock(&lock_);
    return info_;
}

InstallerHandshaking::UserChoices InstallerHandshaking::GetUserChoices() const {
    ScopedLock lock(&lock_);
    return choices_;
}

bool InstallerHandshaking::IsGameKnown() const {
    ScopedLock lock(&lock_);
    return gameKnown_;
}

// ---- Reading a body ---------------------------------------------------------------------------------

bool InstallerHandshaking::Parse(const json::Object& body, const std::string& uid) {
    ScopedLock lock(&lock_);
    uid_ = uid;
    finalized_ = false;
    bool result = true;
    ReadMembers(body, &result);
    Validate();
    return result;
}

void InstallerHandshaking::ReadMembers(const json::Object& body, bool* result) {
    for (const json::Object::Member& member : body) {
        const std::string& name = member.name;
        const json::UnknownElement& value = member.element;
        if (const auto* text = value.As<json::String>()) {
            const std::string& s = text->Value();
            if (NameIs(name, "tome_dir")) {
                choices_.tomeDir = s;
            } else if (NameIs(name, "tome_path")) {
                choices_.tomePath = s;
            } else if (NameIs(name, "tome_torrent")) {
                choices_.tomeTorrent = s;
            } else if (NameIs(name, "game_dir")) {
                choices_.gameDir = s;
            } else if (NameIs(name, "shortcut")) {
                choices_.shortcut = s;
            } else if (NameIs(name, "selected_locale")) {
                choices_.selectedLocale = s;
            } else if (name == "selected_asset_locale") {
                choices_.selectedAssetLocale = s;
            } else if (NameIs(name, "product")) {
                info_.product = s;
            } else if (NameIs(name, "patch_url")) {
                info_.patchUrl = s;
            } else if (NameIs(name, "update_prefix")) {
                info_.updatePrefix = s;
            }
        } else if (const auto* number = value.As<json::Number>()) {
            const double n = number->Value();
            if (NameIs(name, "install_progress_percent")) {
                info_.installProgressPercent = n;
            } else if (NameIs(name, "tome_download_progress_percent")) {
                info_.tomeDownloadProgressPercent = n;
            } else if (NameIs(name, "install_progress_speed")) {
                info_.installProgressSpeed = n;
            } else if (NameIs(name, "install_update_transition_type")) {
                info_.installUpdateTransitionType = Json::TruncateToInt32(n);
            }
        } else if (const auto* object = value.As<json::Object>()) {
            if (NameIs(name, "form")) {
                *result = ReadForm(*object) && *result;
            } else if (NameIs(name, "min_spec")) {
                ReadMinSpec(*object);
            }
        } else if (const auto* boolean = value.As<json::Boolean>()) {
            const bool b = boolean->Value();
            if (NameIs(name, "eula")) {
                choices_.eulaAccepted = b;
            } else if (NameIs(name, "finalized")) {
                finalized_ = b;
            } else if (NameIs(name, "force_install")) {
                force_ = b;
            } else if (NameIs(name, "preinstalled")) {
                info_.preinstalled = b;
            }
        } else if (const auto* array = value.As<json::Array>()) {
            if (NameIs(name, "install_progress_info")) {
                info_.installProgressInfo = ReadInt64Array(*array);
            } else if (NameIs(name, "download_progress_info")) {
                info_.downloadProgressInfo = ReadInt64Array(*array);
            } else if (NameIs(name, "language")) {
                choices_.chosenLanguages = ReadStringArray(*array);
            }
        }
    }
}

bool InstallerHandshaking::ReadForm(const json::Object& form) {
    bool result = true;
    for (const json::Object::Member& member : form) {
        const std::string& name = member.name;
        if (const auto* section = member.element.As<json::Object>()) {
            if (NameIs(name, "eula")) {
                result = ReadEula(*section) && result;
            } else if (NameIs(name, "tome_path")) {
                result = ReadTomeSection(*section) && result;
            } else if (NameIs(name, "game_dir")) {
                result = ReadGameDirSection(*section) && result;
            } else if (NameIs(name, "language")) {
                result = ReadLanguageSection(*section) && result;
            }
        } else if (const auto* boolean = member.element.As<json::Boolean>()) {
            if (NameIs(name, "force_install")) {
                info_.forceInstall = boolean->Value();
            } else if (NameIs(name, "finalized")) {
                finalized_ = boolean->Value();
            }
        }
    }
    return result;
}

bool InstallerHandshaking::ReadEula(const json::Object& section) {
    bool result = true;
    for (const json::Object::Member& member : section) {
        if (const auto* boolean = member.element.As<json::Boolean>()) {
            if (NameIs(member.name, "eula")) {
                choices_.eulaAccepted = boolean->Value();
            }
        } else if (const auto* text = member.element.As<json::String>()) {
            if (NameIs(member.name, "url")) {
                choices_.eulaUrl = text->Value();
            }
        } else {
            result = false;
        }
    }
    return result;
}

bool InstallerHandshaking::ReadTomeSection(const json::Object& section) {
    bool result = true;
    for (const json::Object::Member& member : section) {
        const auto* text = member.element.As<json::String>();
        if (!text) {
            result = false;
        } else if (NameIs(member.name, "tome_dir")) {
            choices_.tomeDir = text->Value();
        } else if (NameIs(member.name, "tome_path")) {
            choices_.tomePath = text->Value();
        } else if (NameIs(member.name, "tome_torrent")) {
            choices_.tomeTorrent = text->Value();
        }
    }
    return result;
}

bool InstallerHandshaking::ReadGameDirSection(const json::Object& section) {
    bool result = true;
    for (const json::Object::Member& member : section) {
        if (const auto* text = member.element.As<json::String>()) {
            const std::string& s = text->Value();
            if (NameIs(member.name, "default")) {
                choices_.defaultGameFolder = Zentrova::String::EqualNoCase(s.c_str(), "Applications")
                                                 ? GetSpecialFolderPath(kApplicationsFolderKind)
                                                 : std::string();
            } else if (NameIs(member.name, "dirname")) {
                choices_.dirname = s;
            } else if (NameIs(member.name, "game_dir")) {
                // A change of letter case alone keeps the folder as it was chosen.
                if (!Zentrova::String::EqualNoCase(s.c_str(), choices_.gameDir.c_str())) {
                    choices_.gameDir = s;
                }
            }
        } else if (const auto* number = member.element.As<json::Number>()) {
            if (NameIs(member.name, "required_space")) {
                choices_.requiredSpace = TruncateToInt64(number->Value());
            }
        } else {
            result = false;
        }
    }
    return result;
}

bool InstallerHandshaking::ReadLanguageSection(const json::Object& section) {
    bool result = true;
    for (const json::Object::Member& member : section) {
        if (const auto* array = member.element.As<json::Array>()) {
            if (NameIs(member.name, "default")) {
                choices_.defaultLanguages = ReadStringArray(*array);
            } else if (NameIs(member.name, "list")) {
                choices_.offeredLanguages = ReadStringArray(*array);
            } else if (NameIs(member.name, "language")) {
                choices_.chosenLanguages = ReadStringArray(*array);
            }
        } else if (const auto* text = member.element.As<json::String>()) {
            if (NameIs(member.name, "selected_locale")) {
                choices_.selectedLocale = text->Value();
            } else if (NameIs(member.name, "selected_asset_locale")) {
                choices_.selectedAssetLocale = text->Value();
            }
        } else {
            result = false;
        }
    }
    return result;
}

void InstallerHandshaking::ReadMinSpec(const json::Object& minSpec) {
    MinSpec& spec = info_.minSpec;
    for (const json::Object::Member& member : minSpec) {
        const json::UnknownElement& value = member.element;
        if (member.name == "default_required_ram") {
            if (const auto* number = value.As<json::Number>()) {
                spec.defaultRequiredRamMb = ToUnsigned64(number->Value());
            }
            continue;
        }
        if (member.name == "default_required_cpu_speed") {
            if (const auto* array = value.As<json::Array>()) {
                spec.defaultRequiredCpuMhz = ReadUnsignedArray(*array);
            }
            continue;
        }
        const auto* object = value.As<json::Object>();
        if (!object) {
            continue;
        }
        OsRequirement requirement;
        if (!requirement.version.ParseFour(member.name.c_str()) && !requirement.version.ParseTwo(member.name.c_str())) {
            continue;
        }
        requirement.requiredRamMb = spec.defaultRequiredRamMb;
        requirement.requiredCpuMhz = spec.defaultRequiredCpuMhz;
        for (const json::Object::Member& field : *object) {
            if (field.name == "required_subversion") {
                if (const auto* text = field.element.As<json::String>()) {
                    requirement.version.ParseBuild(text->Value().c_str());
                }
            } else if (field.name == "required_ram") {
                if (const auto* number = field.element.As<json::Number>()) {
                    requirement.requiredRamMb = ToUnsigned64(number->Value());
                }
            } else if (field.name == "required_cpu_speed") {
                if (const auto* array = field.element.As<json::Array>()) {
                    requirement.requiredCpuMhz = ReadUnsignedArray(*array);
                }
            }
        }
        spec.requirements.push_back(std::move(requirement));
    }
}

// ---- Checks -----------------------------------------------------------------------------------------

void InstallerHandshaking::Validate() {
    if (info_.preinstalled) {
        ready_ = true;
        return;
    }
    const bool gameDirPasses = CheckGameDir();
    CheckLanguages();
    const bool tomePasses = CheckTome();
    choices_.eulaError = choices_.eulaAccepted ? 0 : kFormEulaNotAccepted;
    const bool minSpecPasses = CheckMinimumSpecification();
    gameKnown_ = IsInstallGameKnown(uid_, force_);
    const bool valid = !gameKnown_ && choices_.languageError == 0 && choices_.eulaAccepted && gameDirPasses &&
                       tomePasses && minSpecPasses;
    if (!valid) {
        finalized_ = false;
        ready_ = false;
    } else {
        ready_ = finalized_;
    }
}

bool InstallerHandshaking::CheckGameDir() {
    const std::string& dir = choices_.gameDir;
    const char* text = dir.c_str();
    int32_t error = dir.empty() ? kFormNoGameDir : 0;
    choices_.gameDirWarning = 0;
    if (!dir.empty()) {
        bool usable = true;
        if (IsSystemFolder(dir)) {
            LogPrintf(kAgentErrorsLog, 0, "InstallerHandshaking - System folder selected (%s).\n", text);
            error = kFormSystemFolder;
            usable = false;
        } else if (!Zentrova::File::IsAbsolutePath(text) || IsOnRemovableMedia(text) || !Util::IsValidPathText(text) ||
                   HoldsControlCharacters(dir)) {
            LogPrintf(kAgentErrorsLog, 0, "InstallerHandshaking - Invalid folder selected (%s).\n", text);
            error = kFormInvalidFolder;
            usable = false;
        }
        if (GameResource::IsInstallDirTakenByOther(dir, uid_)) {
            LogPrintf(kAgentErrorsLog, 0, "InstallerHandshaking - Existing game folder selected (%s).\n", text);
            error = kFormInvalidFolder;
            usable = false;
        }
        if (dir.size() >= 1024) {
            LogPrintf(kAgentErrorsLog, 0, "InstallerHandshaking - Long folder selected(%s).\n", text);
            error = kFormLongFolder;
        } else if (usable && choices_.requiredSpace > 0) {
            std::string probe = FindExistingParent(dir);
            if (probe.empty()) {
                LogPrintf(kAgentErrorsLog, 0, "InstallerHandshaking - Invalid folder selected (%s).\n", text);
                error = kFormInvalidFolder;
            } else {
                if (probe.back() != '/') {
                    probe += '/';
                }
                if (!Shared::CheckFileAccess(probe.c_str(),
                                             Shared::kAccessRead | Shared::kAccessWrite | Shared::kAccessExecute)) {
                    choices_.gameDirWarning = kFormNoAccess;
                    LogPrintf(kDuvazLog, 0, "InstallerHandshaking - Do not have permissions (%s).\n", text);
                }
                if (Zentrova::File::GetFreeSpace(probe.c_str()) < choices_.requiredSpace) {
                    LogPrintf(kAgentErrorsLog, 0, "InstallerHandshaking - Not enough disk space (%s).\n", text);
                    error = kFormNoSpace;
                }
            }
        }
    }
    choices_.gameDirError = error;
    return error == 0;
}

void InstallerHandshaking::CheckLanguages() {
    bool valid = !choices_.chosenLanguages.empty();
    for (const std::string& language : choices_.chosenLanguages) {
        valid = valid && ContainsNoCase(choices_.offeredLanguages, language);
    }
    // The locales must be among the chosen languages.
    for (const std::string* locale : {&choices_.selectedLocale, &choices_.selectedAssetLocale}) {
        if (!locale->empty() && !ContainsNoCase(choices_.chosenLanguages, *locale)) {
            valid = false;
        }
    }
    choices_.languageError = valid ? 0 : kFormBadLanguage;
}

bool InstallerHandshaking::CheckTome() {
    if (!choices_.tomeDir.empty()) {
        choices_.tomeError = IsTomePathComplete(choices_.tomeDir);
    } else if (!choices_.tomePath.empty()) {
        choices_.tomeError = IsTomePathComplete(choices_.tomePath);
    } else {
        choices_.tomeError = choices_.tomeTorrent.empty() ? kFormNoTome : 0;
    }
    return choices_.tomeError == 0;
}

bool InstallerHandshaking::CheckMinimumSpecification() {
    const MachineMeasures machine = probe_ ? probe_() : MeasureMachine();
    MinSpec& spec = info_.minSpec;
    const Shared::VersionRecord& running = spec.running;
    bool systemAcceptable = spec.requirements.empty();
    bool memoryLow = machine.memoryMb < spec.defaultRequiredRamMb;
    bool processorLow = CheckProcessorTooSlow(spec.defaultRequiredCpuMhz, machine.cpuMhz, machine.processorCount);
    for (const OsRequirement& requirement : spec.requirements) {
        if (running.IsGreaterOrEqual(requirement.version)) {
            systemAcceptable = true;
        }
        if (requirement.version.major != running.major || requirement.version.minor != running.minor) {
            continue;
        }
        if (running.build < requirement.version.build) {
            systemAcceptable = false;
            break;
        }
        if (machine.memoryMb < requirement.requiredRamMb) {
            memoryLow = true;
            break;
        }
        if (CheckProcessorTooSlow(requirement.requiredCpuMhz, machine.cpuMhz, machine.processorCount)) {
            processorLow = true;
            break;
        }
    }
    spec.error = 0;
    if (!systemAcceptable) {
        spec.error = kFormSystemTooOld;
        ReportStage3(kFormSystemTooOld);
        LogPrintf(kAgentErrorsLog, 0, "InstallerHandshaking - Minimum specfication error for operating system (%s.%s).\n",
                  running.ToShortString().c_str(), running.ToBuildString().c_str());
        return false;
    }
    if (memoryLow) {
        spec.error = kFormLowMemory;
        ReportStage3(kFormLowMemory);
        LogPrintf(kAgentErrorsLog, 0, "InstallerHandshaking - Minimum specfication error for memory (%lld).\n",
                  static_cast<long long>(machine.memoryMb));
    } else if (processorLow) {
        spec.error = kFormSlowProcessor;
        ReportStage3(kFormSlowProcessor);
        LogPrintf(kAgentErrorsLog, 0, "InstallerHandshaking - Minimum specfication error for CPU.\n (%lld)",
                  static_cast<long long>(machine.cpuMhz));
    }
    return true;
}

// ---- Answers ----------------------------------------------------------------------------------------

json::Object InstallerHandshaking::MergeObjects(const json::Object& first, const json::Object& second) {
    json::Object merged = second;
    for (const json::Object::Member& member : first) {
        if (const auto* object = member.element.As<json::Object>()) {
            json::Object inner;
            auto found = merged.Find(member.name);
            if (found != merged.end()) {
                if (const auto* existing = found->element.As<json::Object>()) {
                    inner = *existing;
                }
            }
            merged[member.name] = MergeObjects(inner, *object);
        } else {
            merged[member.name] = member.element;
        }
    }
    return merged;
}

json::Object InstallerHandshaking::MergeAnswers(const json::Object& body, const json::Object& stored) {
    json::Object result = stored.Empty() ? body : stored;
    for (const json::Object::Member& member : body) {
        const std::string& name = member.name;
        const json::UnknownElement& value = member.element;
        if (value.Is<json::String>()) {
            for (const char* tome : {"tome_dir", "tome_path", "tome_torrent"}) {
                if (NameIs(name, tome)) {
                    PlaceAnswer(result, "tome_path", tome, value);
                }
            }
            if (NameIs(name, "game_dir")) {
                PlaceAnswer(result, "game_dir", "game_dir", value);
            }
            for (const char* locale : {"selected_locale", "selected_asset_locale"}) {
                if (NameIs(name, locale)) {
                    PlaceAnswer(result, "language", locale, value);
                }
            }
        } else if (value.Is<json::Boolean>()) {
            if (NameIs(name, "eula")) {
                PlaceAnswer(result, "eula", "eula", value);
            }
        } else if (value.Is<json::Array>()) {
            if (NameIs(name, "language")) {
                PlaceAnswer(result, "language", "language", value);
            }
        } else if (const auto* form = value.As<json::Object>()) {
            if (NameIs(name, "form")) {
                json::Object& target = ObjectMember(result, "form");
                target = MergeObjects(target, *form);
            }
        }
    }
    bool finalized = false;
    FindBoolNoCase(body, "finalized", &finalized);
    SetLast(result, "finalized", finalized);
    bool preinstalled = false;
    if (FindBoolNoCase(body, "preinstalled", &preinstalled)) {
        SetLast(result, "preinstalled", preinstalled);
    }
    return result;
}

const InstallerHandshaking::OsRequirement& InstallerHandshaking::SelectDisplayedRequirement(
    OsRequirement& fallback) const {
    const MinSpec& spec = info_.minSpec;
    for (const OsRequirement& requirement : spec.requirements) {
        if (requirement.version.major == spec.running.major && requirement.version.minor == spec.running.minor) {
            return requirement;
        }
    }
    fallback.version = spec.running;
    fallback.requiredRamMb = spec.defaultRequiredRamMb;
    fallback.requiredCpuMhz = spec.defaultRequiredCpuMhz;
    return fallback;
}

json::Object InstallerHandshaking::WriteForm() const {
    json::Object form;
    {
        json::Object eula;
        if (!choices_.eulaUrl.empty()) {
            eula["url"] = json::String(choices_.eulaUrl);
        }
        eula["eula"] = json::Boolean(choices_.eulaAccepted);
        if (choices_.eulaError != 0) {
            eula["error"] = json::Number(choices_.eulaError);
        }
        form["eula"] = eula;
    }
    {
        json::Object tome;
        if (!choices_.tomePath.empty()) {
            tome["tome_path"] = json::String(choices_.tomePath);
        }
        if (!choices_.tomeDir.empty()) {
            tome["tome_dir"] = json::String(choices_.tomeDir);
        }
        if (!choices_.tomeTorrent.empty()) {
            tome["tome_torrent"] = json::String(choices_.tomeTorrent);
        }
        if (choices_.tomeError != 0) {
            tome["error"] = json::Number(choices_.tomeError);
        }
        if (!tome.Empty()) {
            form["tome_path"] = tome;
        }
    }
    {
        json::Object gameDir;
        if (!choices_.defaultGameFolder.empty()) {
            gameDir["default"] = json::String(choices_.defaultGameFolder);
        }
        if (!choices_.gameDir.empty()) {
            gameDir["game_dir"] = json::String(choices_.gameDir);
        }
        if (!choices_.dirname.empty()) {
            gameDir["dirname"] = json::String(choices_.dirname);
        }
        if (choices_.requiredSpace > 0) {
            gameDir["required_space"] = json::Number(static_cast<double>(choices_.requiredSpace));
        }
        if (choices_.gameDirError != 0) {
            gameDir["error"] = json::Number(choices_.gameDirError);
        }
        if (choices_.gameDirWarning != 0) {
            gameDir["warning"] = json::Number(choices_.gameDirWarning);
        }
        if (!gameDir.Empty()) {
            form["game_dir"] = gameDir;
        }
    }
    {
        json::Object language;
        if (!choices_.defaultLanguages.empty()) {
            language["default"] = StringArray(choices_.defaultLanguages);
        }
        if (!choices_.offeredLanguages.empty()) {
            language["list"] = StringArray(choices_.offeredLanguages);
        }
        if (!choices_.chosenLanguages.empty()) {
            language["language"] = StringArray(choices_.chosenLanguages);
        }
        if (!choices_.selectedLocale.empty()) {
            language["selected_locale"] = json::String(choices_.selectedLocale);
        }
        if (!choices_.selectedAssetLocale.empty()) {
            language["selected_asset_locale"] = json::String(choices_.selectedAssetLocale);
        }
        if (choices_.languageError != 0) {
            language["error"] = json::Number(choices_.languageError);
        }
        if (!language.Empty()) {
            form["language"] = language;
        }
    }
    {
        OsRequirement fallback;
        const OsRequirement& shown = SelectDisplayedRequirement(fallback);
        json::Object minSpec;
        if (!shown.requiredCpuMhz.empty()) {
            minSpec["required_cpu_speed"] = NumberArray(shown.requiredCpuMhz);
        }
        char os[64];
        std::snprintf(os, sizeof(os), "Mac OS X %d.%d.%d", shown.version.major, shown.version.minor,
                      shown.version.build);
        minSpec["required_os"] = json::String(os);
        minSpec["required_ram"] = json::Number(static_cast<double>(shown.requiredRamMb));
        if (info_.minSpec.error != 0) {
            minSpec["error"] = json::Number(info_.minSpec.error);
        }
        form["min_spec"] = minSpec;
    }
    if (!finalized_) {
        form["finalized"] = json::Boolean(false);
    }
    return form;
}

void InstallerHandshaking::Write(json::Object& answer, const std::string& uid) {
    ScopedLock lock(&lock_);
    if (!uid.empty()) {
        answer["response_uri"] = json::String("/install/" + uid);
        if (ready_) {
            answer["result_uri"] = json::String("/game/" + uid);
        }
    }
    if (!ready_) {
        answer["form"] = WriteForm();
        if (gameKnown_ && !uid.empty()) {
            answer["conflict_uri"] = json::String("/game/" + uid);
        }
    }
}

}  // namespace Duvaz

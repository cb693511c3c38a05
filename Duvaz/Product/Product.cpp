/*
 * Keeps one game's record working: it derives paths, versions, content tags and patch URLs from
 * the plain fields, decides which operations may run side by side, and tracks the running game
 * sessions. A request goes through BeginOperation, which drops ended sessions, weighs the
 * requested kind against the running kinds, and returns a record whose destructor takes the kind
 * out again through EndOperation. Path changes are followed by UpdateLocalBuildPath, so that the
 * next build reading looks at the right binary. Slow file system work is done on copies taken
 * under the state lock, and ValidateClients is called after the operations lock is released.
 */
#include "Duvaz/Product/Product.h"

#include <cctype>
#include <cstring>

#include "Duvaz/Log/Log.h"
#include "Duvaz/Product/GameSessionResource.h"
#include "Duvaz/Product/Region.h"
#include "Duvaz/Service/ClientRegistry.h"
#include "Shared/Shared/Util/Permissions.h"
#include "System/File/File.h"
#include "System/Platform/File.h"
#include "System/Platform/Media.h"
#include "System/Streaming/ManifestInfo.h"
#include "System/Streaming/Startup.h"
#include "System/String/String.h"
#include "System/String/Text.h"
#include "System/Time/Time.h"

namespace Duvaz {

using Zentrova::Lock::ScopedLock;
namespace File = Zentrova::File;

namespace {

constexpr size_t kPathBufferSize = 1024;

// The product's own admission record: it holds the product and gives its kind back when the last
// reference goes, unless it was refused (a refused record never entered the running list).
class ProductOperation : public Operation {
public:
    // BeginOperation constructs this while it holds the operations lock, and GetUid takes that
    // lock again; this works because the mutex is recursive.
    ProductOperation(const ProductPtr& product, int32_t kind, const AdmissionDecision& decision)
        : Operation(kind, product->GetUid(), decision.state, decision.conflictingKind), product_(product) {}
    // A record in the already-running state did enter its own entry in the running list, so it
    // gives one back just as an admitted record does.
    ~ProductOperation() override {
        if (GetConflictState() != kRefused) {
            product_->EndOperation(GetKind());
        }
    }

private:
    // The counted reference keeps the product alive until the destructor has called EndOperation
    // on it.
    ProductPtr product_;
};

bool EqualsNoCase(const std::string& a, const char* b) { return Zentrova::String::EqualNoCase(a.c_str(), b); }

// The comparison is exact, so locales that differ only in case count as different entries.
bool Contains(const std::vector<std::string>& list, const std::string& text) {
    for (const std::string& entry : list) {
        if (entry == text) {
            return true;
        }
    }
    return false;
}

// The patch's file joined below the install folder (separators kept); empty without a file.
std::string PatchPathBelow(const std::string& installDir, const PatchReference& patch) {
    if (patch.patchPath.empty()) {
        return std::string();
    }
    char buffer[kPathBufferSize];
    Zentrova::File::JoinPath(buffer, sizeof(buffer), installDir.c_str(), patch.patchPath.c_str());
    return buffer;
}

// The running rule of one running kind for a requested kind.
enum class Rule { kAllowed, kSame, kRefused };

// Each case is a row for a kind that is already running, and the requested kind selects the result
// within it. The table is not symmetric: a running game session lets a modify in, but a running
// modify has no row and refuses everything through the default.
Rule RuleOf(int32_t running, int32_t kind, bool sideBySidePatching, bool supportsMultibox) {
    switch (running) {
        case kOperationGame:
            // The constructor puts kOperationGame into the running list, so this row is consulted
            // for requests on an otherwise idle product too, and it turns away an install on a
            // product that already exists.
            return kind == kOperationInstall ? Rule::kRefused : Rule::kAllowed;
        case kOperationInstall:
        case kOperationUpdate:
            // An update asked for while an install runs counts as the same work, and the
            // conflicting kind then reported is the install.
            return kind == kOperationUpdate ? Rule::kSame : Rule::kRefused;
        case kOperationVersion:
            if (kind == kOperationGameSession || kind == kOperationBackfill) {
                return Rule::kAllowed;
            }
            return kind == kOperationVersion ? Rule::kSame : Rule::kRefused;
        case kOperationGameSession:
            // A session leaves room for version checks, backfills and modifies. An update needs
            // side-by-side patching, and a second session needs multibox support.
            if (kind == kOperationVersion || kind == kOperationBackfill || kind == kOperationModify ||
                (kind == kOperationUpdate && sideBySidePatching) ||
                (kind == kOperationGameSession && supportsMultibox)) {
                return Rule::kAllowed;
            }
            return Rule::kRefused;
        case kOperationRepair:
        case kOperationUninstall:
            return kind == running ? Rule::kSame : Rule::kRefused;
        case kOperationBackfill:
            if (kind == kOperationVersion || kind == kOperationGameSession) {
                return Rule::kAllowed;
            }
            return kind == kOperationBackfill ? Rule::kSame : Rule::kRefused;
        default:
            return Rule::kRefused;
    }
}

}  // namespace

// ---- Free helpers ----------------------------------------------------------------------------------

AdmissionDecision DecideAdmission(const std::vector<int32_t>& running, int32_t kind, bool sideBySidePatching,
                                  bool supportsMultibox) {
    AdmissionDecision decision;
    // A match of the same kind does not end the search, because a later entry may still refuse.
    // With running kinds [game, version, modify] and a version request, the results are allowed,
    // same, refused, so the decision is kRefused with modify as the conflict. Without a refusal,
    // the last matching entry is the one reported.
    for (int32_t entry : running) {
        const Rule rule = RuleOf(entry, kind, sideBySidePatching, supportsMultibox);
        if (rule == Rule::kSame) {
            decision.state = Operation::kAlreadyRunning;
            decision.conflictingKind = entry;
        } else if (rule == Rule::kRefused) {
            decision.state = Operation::kRefused;
            decision.conflictingKind = entry;
            break;
        }
    }
    return decision;
}

int64_t TruncateToInt64(double value) {
    // Converting a double outside the target range is undefined in C++, so the range is tested
    // first. Both bounds are powers of two that a double holds exactly; -2^63 itself falls through
    // and yields the same value as INT64_MIN. NaN fails both comparisons. 2.9 gives 2 and -2.9
    // gives -2.
    if (value > -9223372036854775808.0 && value < 9223372036854775808.0) {
        return static_cast<int64_t>(value);
    }
    return INT64_MIN;
}

void PatchReference::Read(const json::Object& object) {
    for (const json::Object::Member& member : object) {
        const char* name = member.name.c_str();
        // The value's type is tested before the name, so a "uri" given as a number or a
        // "patch_size" given as text is passed over and the earlier value stays.
        if (const auto* text = member.element.As<json::String>()) {
            if (Zentrova::String::EqualNoCase(name, "uri")) {
                uri = text->Value();
            } else if (Zentrova::String::EqualNoCase(name, "patch_path")) {
                patchPath = text->Value();
            }
        } else if (const auto* number = member.element.As<json::Number>()) {
            if (Zentrova::String::EqualNoCase(name, "patch_size")) {
                patchSize = TruncateToInt64(number->Value());
            }
        }
    }
}

namespace Util {

std::string NormalizeFolderPath(const std::string& path) {
    std::string out = path;
    Zentrova::String::ToPosixSeparators(&out);
    // The size test keeps the root folder "/" from becoming empty. "/Games/Roa/" becomes
    // "/Games/Roa".
    if (out.size() > 1 && out.back() == '/') {
        out.pop_back();
    }
    return out;
}

bool IsLaunchableFile(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    if (File::IsFile(path.c_str())) {
        return true;
    }
    // On macOS an application is a bundle, a folder ending in ".app", so a plain file test would
    // reject it.
    return File::IsDirectory(path.c_str()) &&
           Zentrova::String::EqualNoCase(Zentrova::String::GetExtension(path.c_str()), "app");
}

bool MakeAgentDbPath(const std::string& folder, std::string* out, size_t size) {
    std::string path = folder;
    Zentrova::String::ToPosixSeparators(&path);
    if (path.empty() || path.back() != '/') {
        path.push_back('/');
    }
    path += ".agent.db";
    // The extra 1 leaves room for a terminating null in a buffer of that size: with 2048, the
    // longest accepted path has 2047 characters. On failure *out is left untouched.
    if (path.size() + 1 > size) {
        return false;
    }
    *out = path;
    return true;
}

}  // namespace Util

// ---- Construction and identity -----------------------------------------------------------------

Product::Product(std::string uid, bool installing) : uid_(std::move(uid)) {
    Zentrova::Lock::InitMutex(&operationsLock_);
    Zentrova::Lock::InitMutex(&versionLock_);
    Zentrova::Lock::InitMutex(&launchLock_);
    Zentrova::Lock::InitMutex(&stateLock_);
    // This entry has no operation record behind it, so no record's destructor takes it away.
    runningKinds_.push_back(kOperationGame);
    if (installing) {
        // Entered directly, without a ProductOperation: it blocks other work from the first moment
        // and stays until EndOperation is called for the install kind.
        runningKinds_.push_back(kOperationInstall);
    }
}

Product::~Product() {
    // The sessions' admissions point back at this product only while it lives; none is left here.
    sessions_.clear();
    // Released in the body while the mutexes still exist; left to member destruction, it would go
    // only after they had been destroyed.
    versioner.Reset();
    Zentrova::Lock::DestroyMutex(&stateLock_);
    Zentrova::Lock::DestroyMutex(&launchLock_);
    Zentrova::Lock::DestroyMutex(&versionLock_);
    Zentrova::Lock::DestroyMutex(&operationsLock_);
}

// Returns a copy, so the caller's text does not change when SetUid runs on another thread.
std::string Product::GetUid() {
    ScopedLock lock(&operationsLock_);
    return uid_;
}

void Product::SetUid(const std::string& uid) {
    ScopedLock lock(&operationsLock_);
    uid_ = uid;
}

bool Product::SetUidOverride(const std::string& uid) {
    fields.uidOverride = uid;
    return true;
}

bool Product::SetOptInFeedback(bool value) {
    fields.optInFeedback = value;
    return true;
}

void Product::Reset() {
    // The values come from a fresh ProductFields, so the defaults are stated in one place,
    // including those that are not zero, such as universalPatchId at -1 and useOldUpdater at true.
    // A member added to that struct survives a reload unless it also gets a line here.
    const ProductFields defaults;
    ProductFields& f = fields;
    f.uidOverride = defaults.uidOverride;
    f.expansionLevel = defaults.expansionLevel;
    f.playable = defaults.playable;
    f.everPlayable = defaults.everPlayable;
    f.ptr = defaults.ptr;
    f.beta = defaults.beta;
    f.opaqueProductSpecific = defaults.opaqueProductSpecific;
    f.supportsMultibox = defaults.supportsMultibox;
    f.fullpathHash = defaults.fullpathHash;
    f.baseUpdateFilesDirGiven = defaults.baseUpdateFilesDirGiven;
    f.currentVersion = defaults.currentVersion;
    f.torrentFilePath = defaults.torrentFilePath;
    f.priorityFilePath = defaults.priorityFilePath;
    f.manifestFilePath = defaults.manifestFilePath;
    f.dataDir = defaults.dataDir;
    f.baseUpdateFilesDir = defaults.baseUpdateFilesDir;
    f.binaryVersionPath = defaults.binaryVersionPath;
    f.binaryLaunchPath = defaults.binaryLaunchPath;
    f.binaryLaunchPath64 = defaults.binaryLaunchPath64;
    f.region = defaults.region;
    f.universalPatchId = defaults.universalPatchId;
    f.selectedLocale = defaults.selectedLocale;
    f.selectedAssetLocale = defaults.selectedAssetLocale;
    f.launchArguments = defaults.launchArguments;
    f.bgdlMediakeyUrls = defaults.bgdlMediakeyUrls;
    f.installedLocales = defaults.installedLocales;
    f.uninstallPath = defaults.uninstallPath;
    f.turnstile = defaults.turnstile;
    f.useSparse = defaults.useSparse;
    f.sideBySidePatching = defaults.sideBySidePatching;
    f.alternate = defaults.alternate;
    f.updateProgress = defaults.updateProgress;
    f.updatePlayableProgress = defaults.updatePlayableProgress;
    f.useOldUpdater = defaults.useOldUpdater;
    f.optInFeedback = defaults.optInFeedback;
    // The stored form carries the supported locales: a list left from before would refuse the
    // stored choice of locale, which is read first.
    f.supportedLocales = defaults.supportedLocales;
}

// ---- Paths -----------------------------------------------------------------------------------------

std::string Product::MakeFullPath(const std::string& relative) const {
    char buffer[kPathBufferSize];
    File::JoinPath(buffer, sizeof(buffer), fields.installDir.c_str(), relative.c_str());
    std::string out = buffer;
    // Converted after the join, so the result has '/' throughout whatever separators the two parts
    // or the join brought in.
    Zentrova::String::ToPosixSeparators(&out);
    return out;
}

std::string Product::GetLaunchBinaryPath(bool want64Bit) const {
    if (!want64Bit) {
        return MakeFullPath(fields.binaryLaunchPath);
    }
    if (!fields.binaryLaunchPath64.empty()) {
        return MakeFullPath(fields.binaryLaunchPath64);
    }
    // Only these two binary names have a derived 64-bit form: "Roa.exe" gives "roa-64.exe" below
    // the install folder. Any other name falls through to the 32-bit path, so a caller asking for
    // 64 bits can still receive the 32-bit binary.
    if (EqualsNoCase(fields.productCode, "roab")) {
        if (EqualsNoCase(fields.binaryLaunchPath, "roa.exe")) {
            return MakeFullPath("roa-64.exe");
        }
        if (EqualsNoCase(fields.binaryLaunchPath, "ashvale realms.app")) {
            return MakeFullPath("ashvale realms-64.app");
        }
    }
    return MakeFullPath(fields.binaryLaunchPath);
}

// The fallback ties version reading to the 32-bit launch binary, so a change of either path calls
// for UpdateLocalBuildPath.
std::string Product::GetBinaryVersionPath() const {
    if (!fields.binaryVersionPath.empty()) {
        return MakeFullPath(fields.binaryVersionPath);
    }
    return GetLaunchBinaryPath(false);
}

std::string Product::GetShortcutTargetPath() const {
    if (!fields.shortcutTargetPath.empty()) {
        return MakeFullPath(fields.shortcutTargetPath);
    }
    std::string path = GetLaunchBinaryPath(false);
    const size_t dot = path.find_last_of('.');
    if (dot != std::string::npos) {
        // Inserting at the last dot keeps the extension: "/Games/Roa/roa.exe" becomes
        // "/Games/Roa/roa Launcher.exe".
        path.insert(dot, " Launcher");
    }
    return path;
}

std::string Product::GetMigrationPatchPath() const { return PatchPathBelow(fields.installDir, fields.migrationInfo); }

std::string Product::GetRebasePatchPath() const { return PatchPathBelow(fields.installDir, fields.rebaseInfo); }

void Product::SetInstallDir(const std::string& path) {
    fields.installDir = Util::NormalizeFolderPath(path);
    fields.installMountPoint.clear();  // another folder: nothing known of its volume yet
    // Must come after the assignment of installDir, because the binary version path is built from
    // it.
    UpdateLocalBuildPath();
}

// ---- Update methods and the install -------------------------------------------------------------

bool Product::IsPatchOnDemand() const { return EqualsNoCase(fields.updateMethod, kPatchOnDemand); }
bool Product::IsSimpleUpdate() const { return EqualsNoCase(fields.updateMethod, kSimpleUpdate); }
bool Product::IsClientUpdate() const { return EqualsNoCase(fields.updateMethod, kClientUpdate); }
// "simple update", "manual update" and an empty method all count as other.
bool Product::HasOtherUpdateMethod() const { return !IsPatchOnDemand() && !IsClientUpdate(); }

bool Product::HasInstallDir() const {
    return !fields.installDir.empty() && File::IsLocalDirectory(fields.installDir.c_str());
}

bool Product::HasLaunchTarget() const {
    if (!fields.binaryLaunchPath.empty() && Util::IsLaunchableFile(GetLaunchBinaryPath(false))) {
        return true;
    }
    // The field is tested first because GetLaunchBinaryPath(true) falls back to the 32-bit path
    // when it is empty, which was already tried above.
    if (!fields.binaryLaunchPath64.empty() && Util::IsLaunchableFile(GetLaunchBinaryPath(true))) {
        return true;
    }
    if (!HasOtherUpdateMethod() && !fields.productCode.empty()) {
        // With either ptr or beta set, only the beta URL counts; a filled patchUrl does not help
        // such a product.
        return !((fields.ptr || fields.beta) ? fields.patchUrlBeta : fields.patchUrl).empty();
    }
    return false;
}

bool Product::IsInstallVolumeAway() {
    std::string mountPoint;
    {
        // Only the copy is made under the state lock; the file system calls below can be slow and
        // run without it.
        ScopedLock state(&stateLock_);
        mountPoint = fields.installMountPoint;
    }
    Zentrova::Platform::FileStatus own;
    // All three conditions are needed. With "/Volumes/Games" recorded and a game in
    // "/Volumes/Games/Roa", the answer is true only when the folder's status cannot be read and
    // "/Volumes/Games" is not mounted. Without a recorded mount point it is false.
    return !mountPoint.empty() && !Zentrova::Platform::StatusOf(fields.installDir.c_str(), &own) &&
           !Zentrova::Platform::IsMounted(mountPoint);
}

void Product::NoteInstallVolume() {
    std::string mountPoint;
    // A failed lookup keeps the mount point recorded earlier, which IsInstallVolumeAway needs once
    // the volume has gone.
    if (!Zentrova::Platform::MountPointOf(fields.installDir.c_str(), &mountPoint)) {
        return;
    }
    ScopedLock state(&stateLock_);
    fields.installMountPoint = mountPoint;
}

// ---- Playable state ------------------------------------------------------------------------------

void Product::SetPlayable(bool playable) {
    ScopedLock state(&stateLock_);
    // Becoming playable leaves the completion flags and progress values alone; only the other
    // direction resets them.
    if (playable) {
        fields.everPlayable = true;
        fields.playable = true;
        dataCurrent = true;
        return;
    }
    fields.downloadComplete = false;
    fields.patchApplicationComplete = false;
    // Only a finished value is reset: 1.0 goes back to 0, while 0.4 stays, so a partly done
    // download does not lose its progress.
    if (fields.updateProgress >= 1.0) {
        fields.updateProgress = 0.0;
    }
    if (fields.updatePlayableProgress >= 1.0) {
        fields.updatePlayableProgress = 0.0;
    }
    fields.playable = false;
    dataCurrent = false;
}

// ---- Versions and variants ---------------------------------------------------------------------------

int32_t Product::GetChannelVariant() const {
    // Beta is tested first, so a product with both flags gets 3.
    if (fields.beta) {
        return 3;
    }
    return fields.ptr ? 2 : 1;
}

int32_t Product::GetProductVariant() const {
    // The default of -1 means that no patch id was given; 0 is a valid id and overrides the
    // channel variant.
    return fields.universalPatchId >= 0 ? fields.universalPatchId : GetChannelVariant();
}

int32_t Product::GetBuildChannelMask() const {
    if (!IsClientUpdate()) {
        return 0;
    }
    // Tested before beta, so opting in wins for a beta product as well. As a mask, -1 has every
    // bit set.
    if (fields.optInFeedback) {
        return -1;
    }
    return fields.beta ? 0 : 1;
}

int32_t Product::GetLocalBuild(bool skipRefresh) {
    Version::VersionNumber version;
    if (!skipRefresh) {
        version = RefreshLocalBuild(true, IsClientUpdate(), GetBuildChannelMask());
    } else {
        ScopedLock state(&stateLock_);
        version = localBuild.version;
    }
    // An unreadable version is not reported as an error: the product variant stands in for the
    // build number. NeedsMigration relies on this to recognise an unknown build.
    return version.IsValid() ? version.build : GetProductVariant();
}

int32_t Product::QueryLocalBuild(bool skipRefresh) {
    // Unlike GetLocalBuild, skipping the refresh here does not use the cached reading but returns
    // the variant at once.
    if (skipRefresh) {
        return GetProductVariant();
    }
    if (!IsClientUpdate()) {
        return GetLocalBuild(false);
    }
    // Asks with channel mask 0 whatever the beta and feedback flags say, where GetLocalBuild
    // passes GetBuildChannelMask.
    const Version::VersionNumber version = RefreshLocalBuild(true, true, 0);
    if (version.IsValid()) {
        return version.build;
    }
    LogPrintf(kAgentErrorsLog, 0, "Failed to get local build information for %s using binary version path %s.\n",
              GetUid().c_str(), GetBinaryVersionPath().c_str());
    return GetProductVariant();
}

std::string Product::GetLocalVersionText(bool force) {
    const Version::VersionNumber version = RefreshLocalBuild(force, IsClientUpdate(), GetBuildChannelMask());
    if (!version.IsValid()) {
        return "<invalid>";
    }
    return version.ToString();
}

Version::VersionNumber Product::RefreshLocalBuild(bool force, bool useBuildFinder, int32_t channelMask) {
    LocalBuildInfo read;
    {
        ScopedLock state(&stateLock_);
        read = localBuild;
    }
    // The install is read outside the state lock; a path changed meanwhile keeps its own reading.
    read.Refresh(force, useBuildFinder, channelMask);
    ScopedLock state(&stateLock_);
    // If SetInstallDir or a locale change moved the path during the reading, the version belongs
    // to the old binary and is not stored. The caller still receives what was read.
    if (localBuild.path == read.path) {
        localBuild.version = read.version;
    }
    return read.version;
}

// Call this after any change to the install folder or a binary path. Only the path is replaced;
// the stored version remains the old one until the next refresh.
void Product::UpdateLocalBuildPath() {
    ScopedLock state(&stateLock_);
    localBuild.path = GetBinaryVersionPath();
}

// Reads the install again on each call. A local build above currentVersion counts as up to date
// too.
bool Product::IsUpToDate() { return GetLocalBuild(false) >= fields.currentVersion; }

// ---- Locales and content tags ----------------------------------------------------------------------

bool Product::SetLocale(std::string ProductFields::*field, const std::string& locale) {
    if (!fields.supportedLocales.empty() && !Contains(fields.supportedLocales, locale)) {
        return false;
    }
    std::string& current = fields.*field;
    // Replacing an earlier choice makes the game unplayable until its data is confirmed again; a
    // first choice does not. Going from "enUS" to "deDE" clears playable and adds "deDE" to the
    // installed locales, while "enUS" stays listed. The test has to precede the assignment below.
    if (!current.empty() && current != locale) {
        SetPlayable(false);
    }
    if (!locale.empty() && !Contains(fields.installedLocales, locale)) {
        fields.installedLocales.push_back(locale);
    }
    current = locale;
    UpdateLocalBuildPath();
    return true;
}

bool Product::SetSelectedLocale(const std::string& locale) { return SetLocale(&ProductFields::selectedLocale, locale); }

bool Product::SetSelectedAssetLocale(const std::string& locale) {
    return SetLocale(&ProductFields::selectedAssetLocale, locale);
}

std::vector<std::string> Product::GetContentTags(bool addNext, bool selectedOnly) const {
    std::vector<std::string> tags{"base", GetOsName()};
    if (selectedOnly) {
        tags.push_back(fields.selectedLocale);
    } else {
        tags.insert(tags.end(), fields.installedLocales.begin(), fields.installedLocales.end());
    }
    // Levels are cumulative: expansionLevel 2 adds both EXP1 and EXP2, and 0 adds none.
    for (int32_t level = 1; level <= fields.expansionLevel; ++level) {
        tags.push_back("EXP" + std::to_string(level));
    }
    if (fields.alternate) {
        tags.emplace_back("ALT");
    }
    if (addNext) {
        tags.emplace_back("NEXT");
    }
    return tags;
}

// Appends to out without clearing it, so tags the caller already put there stay in front.
void Product::GetLocaleTags(std::vector<std::string>& out) const {
    out.emplace_back("base");
    if (!fields.selectedLocale.empty()) {
        out.push_back(fields.selectedLocale);
    }
    // Skipped when it repeats the selected locale in any case, so the same locale is not listed
    // twice.
    if (!fields.selectedAssetLocale.empty() &&
        !Zentrova::String::EqualNoCase(fields.selectedAssetLocale.c_str(), fields.selectedLocale.c_str())) {
        out.push_back(fields.selectedAssetLocale);
    }
    for (int32_t level = 1; level <= fields.expansionLevel; ++level) {
        out.push_back("EXP" + std::to_string(level));
    }
    out.emplace_back(GetOsName());
    if (fields.alternate) {
        out.emplace_back("ALT");
    }
}

// ---- Rebase, migration and the preinstalled state -------------------------------------------------

bool Product::HasPendingRebase() const {
    // The baseline is compared with the rebase's URI, so a rebase stops being pending once that
    // URI is recorded as the baseline.
    return !fields.rebaseInfo.uri.empty() && fields.rebaseInfo.uri != fields.baseline;
}

bool Product::NeedsMigration() {
    const int32_t local = GetLocalBuild(false);
    // With a required build of 500, a local build of 450 and variant 1, migration is needed unless
    // ".agent.db" is there. A build equal to the variant is taken as unreadable and asks for no
    // migration. The default requirement of -1 is met by every build from 0 up.
    if (local >= fields.migrationRequiredBuild || local == GetProductVariant()) {
        return false;
    }
    return !HasPreinstalledState();
}

bool Product::HasPreinstalledState() const {
    std::string path;
    return Util::MakeAgentDbPath(fields.installDir, &path) && File::IsFile(path.c_str());
}

// Stricter than HasPreinstalledState: the file has to be readable, not merely present.
bool Product::CanReadPreinstalledState() const {
    std::string path;
    return Util::MakeAgentDbPath(fields.installDir, &path) && Shared::CheckFileAccess(path.c_str(), Shared::kAccessRead);
}

// ---- Streaming and sparse data ------------------------------------------------------------------------

bool Product::InitializeStreaming() {
    LogPrintf(kDuvazLog, 0, "Initialize Streaming\n");
    const std::string manifest = GetManifestFilePath();
    if (!Zentrova::Streaming::InitializeStreaming(manifest.c_str(), fields.installDir.c_str(), 0, nullptr)) {
        return false;
    }
    // The selection works on the manifest loaded by the call above, so it must follow it. It
    // covers all installed locales, not just the selected one, and leaves out "NEXT".
    Zentrova::Streaming::GetManifestInfo()->SelectByTags(GetContentTags(false, false));
    return true;
}

void Product::RemovePlaceholderArchive() const {
    // Either low bit is enough: modes 1, 2 and 3 delete the file, while 4 has neither bit and
    // leaves it.
    if ((fields.useSparse & 3) != 0) {
        char buffer[kPathBufferSize];
        File::JoinPath(buffer, sizeof(buffer), GetDataDirPath().c_str(), "placeholderArchive.temp");
        File::Delete(buffer);
    }
}

// ---- Regions and patch URLs --------------------------------------------------------------------------

void Product::SetRegion(const std::string& text) {
    const std::string word = RegionWordOf(text);
    // An unknown word would store an empty region and an endpoint with an empty host label.
    if (word.empty() || word == fields.region) {
        return;
    }
    fields.region = word;
    // The main URL depends on the beta and ptr flags as they are now, so set those before the
    // region. Changing them later does not rebuild the URL by itself, and repeating the same
    // region returns early above.
    fields.patchUrl = MakePatchUrl(word, fields.beta || fields.ptr);
    fields.patchUrlBeta = MakePatchUrl(word, true);
    // The cached versioner belongs to the version lock. Its last answer came from the former
    // region, so it is marked stale to make the next refresh ask again.
    ScopedLock lock(&versionLock_);
    if (versioner) {
        versioner->MakeAnswerStale();
    }
}

void Product::SetRegionFromPatchUrl() {
    std::string label;
    // A region already set wins over the URL. When a label is found, SetRegion also rebuilds both
    // patch URLs from it.
    if (fields.region.empty() && RegionLabelOfPatchUrl(fields.patchUrl, &label)) {
        SetRegion(label);
    }
}

bool Product::GetOnDemandQuery(std::string* out) const {
    // The words go into a ';'-separated request: any other character could add a field of its own.
    if (!IsRequestWord(fields.productCode) || !IsRequestWord(fields.selectedLocale)) {
        return false;
    }
    *out = "product=" + fields.productCode + ";region=" + fields.selectedLocale +
           ";productvariant=" + std::to_string(GetProductVariant());
    return true;
}

// ---- Operation admission -----------------------------------------------------------------------------

OperationPtr Product::BeginOperation(const ProductPtr& product, int32_t kind) {
    OperationPtr operation;
    bool dropped = false;
    {
        ScopedLock lock(&product->operationsLock_);
        // Runs before the decision, so a session whose game has already exited cannot refuse an
        // update or an uninstall.
        dropped = product->DropEndedSessionsLocked();
        const AdmissionDecision decision = DecideAdmission(
            product->runningKinds_, kind, product->fields.sideBySidePatching, product->fields.supportsMultibox);
        // An already-running request is entered too: [game, update] with another update becomes
        // [game, update, update], and the product stays busy until both records are gone.
        if (decision.state != Operation::kRefused) {
            product->runningKinds_.push_back(kind);
        }
        operation = new ProductOperation(product, kind, decision);
    }
    if (dropped) {
        ValidateClients();
    }
    // A refusal also comes back as a record, not as null, so the caller has to look at its
    // conflict state before working on the product.
    return operation;
}

OperationPtr Product::AdmitRestoredSession() {
    // No rule is consulted, since the session exists already. The default decision is kAdmitted,
    // so the record's destructor will remove this entry, and the two must stay paired.
    runningKinds_.push_back(kOperationGameSession);
    return OperationPtr(new ProductOperation(ProductPtr(this), kOperationGameSession, AdmissionDecision()));
}

void Product::EndOperation(int32_t kind) {
    ScopedLock lock(&operationsLock_);
    for (auto it = runningKinds_.begin(); it != runningKinds_.end(); ++it) {
        // Only one match is removed. Entries of the same kind are interchangeable, and erasing
        // them all would end the hold of another record that is still alive.
        if (*it == kind) {
            runningKinds_.erase(it);
            return;
        }
    }
}

std::vector<int32_t> Product::GetRunningKinds() {
    ScopedLock lock(&operationsLock_);
    // A snapshot: the list may have changed by the time the caller reads it, so admission has to
    // go through BeginOperation.
    return runningKinds_;
}

// ---- Sessions ---------------------------------------------------------------------------------------

bool Product::DropEndedSessionsLocked() {
    std::map<int32_t, GameSessionPtr> running;
    for (const auto& [id, session] : sessions_) {
        if (session->IsRunning()) {
            running.emplace(id, session);
        } else if (session->NoteEnded()) {
            fields.lastPlayed = Zentrova::Time::NowNs();
        }
    }
    // Survivors are copied one for one, so equal sizes mean that no session ended and the table
    // can stay as it is.
    if (running.size() == sessions_.size()) {
        return false;
    }
    // The dropped sessions go here, under the lock: their admissions leave the running kinds first.
    sessions_.swap(running);
    // After the swap this map holds the old table. Clearing it frees the ended sessions, while the
    // survivors are still referenced by sessions_. Their admission records then call EndOperation,
    // which takes the operations lock again on this thread and so needs it to be recursive.
    running.clear();
    return true;
}

void Product::PruneEndedSessions() {
    bool dropped = false;
    {
        ScopedLock lock(&operationsLock_);
        dropped = DropEndedSessionsLocked();
    }
    // Outside the lock: removing URIs nobody wants runs other resources' DELETE handlers.
    if (dropped) {
        ValidateClients();
    }
}

void Product::PublishSessions(const ResourcePtr& sessionRoot) {
    // A null root or a resource of another type gives null here, and nothing is published.
    auto* root = dynamic_cast<GameSessionRootResource*>(sessionRoot.Get());
    if (root == nullptr) {
        return;
    }
    // The resources are made outside the operations lock: a session resource's reads take it.
    const ProductPtr self(this);
    // Walks a copy of the table, so sessions may come and go meanwhile without disturbing the
    // loop.
    for (const auto& entry : GetSessions()) {
        root->AddSession(self, entry.first);
    }
}

std::map<int32_t, GameSessionPtr> Product::GetSessions() {
    ScopedLock lock(&operationsLock_);
    // The copied pointers are counted, so a session taken from this map stays alive after it has
    // been dropped from the table.
    return sessions_;
}

}  // namespace Duvaz

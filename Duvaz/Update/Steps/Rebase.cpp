/*
 * Downloads the patch for a product's rebase or migration and has the installer engine apply it.
 * Run calls Apply, which checks the target path, fetches the patch directly or through a torrent,
 * sets the engine's arguments and starts it; only a full success clears the product's download
 * flags and reports completion. The migration flag decides which patch record, signature check and
 * arguments are used. Cancelling sets a flag that the stages look at between their steps, and a
 * stopped step ends without an error. The product's fields are read and written under its state
 * lock, which is not held during a download or an engine run.
 */
#include "Duvaz/Update/Steps/Rebase.h"

#include <cstring>
#include <utility>

#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/Download/Download.h"
#include "Duvaz/DownloadEngine/Downloads/Downloads.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Tome/Tome.h"
#include "Duvaz/Update/Steps/ArchiveSignature.h"
#include "Duvaz/Update/Steps/InstallerRun.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "Duvaz/Util/Util.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/Process/Process.h"
#include "System/String/String.h"
#include "System/String/Text.h"
#include "System/Thread/Thread.h"

namespace Duvaz {
namespace {
// The stages go to the usage tracker only; listeners get just the error code.
constexpr int32_t kUsageStageInstall = 4;
constexpr int32_t kUsageStageDownload = 8;
constexpr size_t kPathSize = 1024;
constexpr uint32_t kLauncherDbMode = 0x407;  // read, write, shared read, created or truncated


// The extension decides the way of fetching and is compared without regard to case. A path without
// an extension counts as a direct download.
bool EndsWithTorrent(const std::string& relative) {
    const char* extension = Zentrova::String::GetExtension(relative.c_str());
    return extension != nullptr && Zentrova::String::CompareNoCase(extension, "torrent") == 0;
}

// The pointer is copied under the lock, so the caller can go on using that list after the lock is
// gone. It can be null, which DownloadPatch allows for.
Zentrova::URL::ServerListPtr ContentServers(Product& product) {
    Zentrova::Lock::ScopedLock state(product.StateLock());
    return product.config.contentServers;
}

// Gives 0 when the file's data cannot be read, the same value that stands for an unknown size.
int64_t FileSize(const std::string& path) {
    Zentrova::File::FileInfo info;
    return Zentrova::File::GetFileTimes(path.c_str(), &info) ? static_cast<int64_t>(info.size) : 0;
}

// A private temporary folder, removed with all it holds when the download is over.
class StagingFolder {
public:
    StagingFolder() = default;
    // The name stays empty until Make succeeds, so a folder that was not needed or could not be
    // made leads to no deletion.
    ~StagingFolder() {
        if (!folder_.empty()) {
            Zentrova::File::DeleteDirectoryTree(folder_.c_str(), false);
        }
    }
    // Two copies would share one folder, and the first to go would delete it under the other.
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    bool Make() {
        char folder[kPathSize];
        if (!Zentrova::Process::GetTempFolder("RebasePatch", folder, sizeof(folder))) {
            return false;
        }
        folder_ = folder;
        return true;
    }
    // The place of the file of path (its name alone) in the folder.
    std::string Join(const std::string& path) const {
        // Only the last part of the path is kept: for "data/patch.kvr" the result is "patch.kvr"
        // directly in the temporary folder.
        char directory[kPathSize];
        char name[kPathSize];
        Zentrova::File::SplitPath(path.c_str(), directory, sizeof(directory), name, sizeof(name));
        char joined[kPathSize];
        Zentrova::File::JoinPath(joined, sizeof(joined), folder_.c_str(), name);
        return joined;
    }

private:
    std::string folder_;
};
}  // namespace

Rebase::Rebase(ProductPtr product, bool migration)
    : IUpdateComponent("AgentUpdater"), product_(std::move(product)), migration_(migration) {}

// The order matters. The cancel makes the running work end, Join waits until nothing uses the
// members any more, and only then is the progress record released, which holds pointers to this
// object's callbacks.
Rebase::~Rebase() {
    OnCancel();
    Join();
    InstallerProgressStatus::ReleaseOwner(this);
}

std::string Rebase::Uid() { return product_ ? product_->GetUid() : std::string(); }

void Rebase::OnCancel() {
    // First the flag: a download that starts after this look sees it.
    cancelled_ = true;
    CancelPatchDownload();
    // Cancels the engine's record only while this step owns it, so that another step's run is left
    // alone.
    InstallerProgressStatus::CancelIfOwner(this);
}

// Returns a copy, so callers can read it without holding the lock.
PatchReference Rebase::Record() {
    Zentrova::Lock::ScopedLock state(product_->StateLock());
    return migration_ ? product_->fields.migrationInfo : product_->fields.rebaseInfo;
}

std::string Rebase::GetPatchPath() {
    Zentrova::Lock::ScopedLock state(product_->StateLock());
    return migration_ ? product_->GetMigrationPatchPath() : product_->GetRebasePatchPath();
}

std::string Rebase::GetPatchUri() { return Record().uri; }

// The download and the install each take one patchSize_ of the scale. With a size of 1,000, half
// of the download reports 500 and half of the install 1,500.
void Rebase::NotifyProgress(double fraction, bool afterDownload) {
    const int64_t size = patchSize_;
    int64_t bytes = static_cast<int64_t>(static_cast<double>(size) * fraction);
    if (afterDownload) {
        bytes += size;
    }
    const int32_t source = GetSource();
    Notify([source, bytes](UpdateListener* listener) { listener->OnProgress(source, 0, bytes); });
}

void Rebase::NotifyImpediment(int32_t code) {
    const int32_t source = GetSource();
    Notify([source, code](UpdateListener* listener) { listener->OnImpediment(source, code); });
}

// Tells the listeners first and then records the error for usage. The methods that return false
// after calling this must not be followed by a second report.
void Rebase::Fail(int32_t stage, int32_t code) {
    const int32_t source = GetSource();
    Notify([source, code](UpdateListener* listener) { listener->OnError(source, code); });
    UsageTracker::Instance().ReportError(stage, code);
}

// ---- The download -------------------------------------------------------------------------------

bool Rebase::FetchTorrentData(const uint8_t expected[16], const std::string& relative, std::vector<char>* data) {
    Zentrova::URL::ServerListPtr servers = ContentServers(*product_);
    Zentrova::Memory::ByteArray fetched;
    if (!DownloadTorrentTome(&fetched, expected, servers.Get(), relative.c_str(), &cancelled_)) {
        return false;
    }
    // Copied out, because the fetched buffer lasts only until this method returns.
    data->assign(reinterpret_cast<const char*>(fetched.bytes), reinterpret_cast<const char*>(fetched.bytes) + fetched.size);
    return true;
}

bool Rebase::DownloadDirect(const std::string& path, const uint8_t expected[16], const std::string& relative,
                            int64_t* size) {
    Zentrova::URL::ServerListPtr servers = ContentServers(*product_);
    // The cancel flag is passed along by address, so a cancel can end the transfer while it is
    // under way.
    return SyncToFile(path.c_str(), expected, servers.Get(), relative.c_str(), size, &cancelled_);
}

bool Rebase::StartPatchDownload(const std::vector<char>& torrent, const std::string& folder) {
    TorrentConfigurationPtr configuration = StepDownload::EngineConfiguration(1);
    if (!configuration) {
        return false;
    }
    return download_.Start(Zentrova::Lock::RefPtr<DownloaderObj>(new DownloaderObj(configuration, torrent, folder)));
}

bool Rebase::IsPatchDownloadRunning() { return download_.IsRunning(); }

Rebase::PatchStatus Rebase::ReadPatchStatus() { return download_.Read(); }

void Rebase::CancelPatchDownload() { download_.Cancel(); }

// A rebase's download is a patch archive that the patch plan applies; a migration's is a tome that the
// engine installs from.
bool Rebase::IsSignedPatch(const std::string& path) {
    return migration_ ? IsSignedArchive(path) : IsSignedPatchArchive(path);
}

// Returns 0 when the download ended well and also when it was stopped, so the caller has to ask
// IsStopRequested to tell the two apart. Any other result is the error code to report.
int32_t Rebase::DownloadViaTorrent(const uint8_t expected[16], const std::string& relative, const std::string& path) {
    char folder[kPathSize];
    char name[kPathSize];
    Zentrova::File::SplitPath(path.c_str(), folder, sizeof(folder), name, sizeof(name));
    if (!FetchTorrentData(expected, relative, &torrentData_)) {
        return kRebaseNotFetched;
    }
    if (IsStopRequested()) {
        return 0;
    }
    // Set before the download starts, since NotifyProgress multiplies by it. It is the torrent's
    // own size: for 20,000 bytes, half of the download is reported as 10,000.
    patchSize_ = static_cast<int64_t>(torrentData_.size());
    if (!StartPatchDownload(torrentData_, folder)) {
        // A cancel can be the reason the start failed, so it is looked at before anything is
        // logged or reported.
        if (IsStopRequested()) {
            return 0;
        }
        LogPrintf(kAgentErrorsLog, 0, "Failed to start Downloader for '%s'\n", Uid().c_str());
        return kRebaseNotFetched;
    }
    bool impeded = false;
    bool seenTotal = false;
    int64_t lastTotal = 0;
    PatchStatus status;
    while (IsPatchDownloadRunning() && Zentrova::Thread::SleepMs(WatchIntervalMs())) {
        if (IsStopRequested()) {
            CancelPatchDownload();
            return 0;
        }
        status = ReadPatchStatus();
        if (IsDownloadError(status.code)) {
            return status.code;
        }
        ReportImpediment(status.code, &impeded, [this](int32_t code) { NotifyImpediment(code); });
        // Progress is reported when the byte count has changed. The extra flag lets the first look
        // through even at 0 bytes, which would otherwise equal the starting value of lastTotal.
        if (!seenTotal || status.doneBytes != lastTotal) {
            seenTotal = true;
            lastTotal = status.doneBytes;
            NotifyProgress(status.progress, false);
        }
    }
    // Read once more after the loop: a download that fails after the last look, or before the
    // first one, shows its error only here.
    status = ReadPatchStatus();
    return IsDownloadError(status.code) ? status.code : 0;
}

bool Rebase::AcceptStagedPatch(const std::string& staged, const std::string& path) {
    // Checked while the file is still in the temporary folder, so a rejected patch leaves whatever
    // lies at path as it was.
    if (!IsSignedPatch(staged)) {
        LogPrintf(kAgentErrorsLog, 0, "Rebase - The patch %s carries no valid signature.\n", path.c_str());
        return false;
    }
    // Move never replaces a file: an older patch of that name goes first.
    if (Zentrova::File::IsFile(path.c_str())) {
        Zentrova::File::Delete(path.c_str());
    }
    if (!Zentrova::File::CreateParentDirectory(path.c_str()) || !Zentrova::File::Move(staged.c_str(), path.c_str())) {
        LogPrintf(kAgentErrorsLog, 0, "Rebase - The patch could not be moved to %s.\n", path.c_str());
        return false;
    }
    return true;
}

// Returns true when Apply may go on. A torrent download that was stopped also returns true, so
// Apply has to ask for a stop again before it starts the engine.
bool Rebase::DownloadPatch(const std::string& path) {
    const std::string uri = GetPatchUri();
    Zentrova::URL::ServerListPtr servers = ContentServers(*product_);
    const std::string relative = servers ? servers->StripServer(uri) : uri;
    // The digest in the URL checks what is fetched; without one only a signed patch is run, and the
    // unchecked data waits in a folder of its own until its signature is found good.
    uint8_t expected[16] = {};
    const bool digestGiven = Util::FindMd5Text(uri.c_str(), expected);
    // Lives until this method returns and then deletes its folder, so an accepted patch must have
    // been moved out by then.
    StagingFolder staging;
    std::string destination = path;
    if (!digestGiven) {
        if (!staging.Make()) {
            LogPrintf(kAgentErrorsLog, 0, "Rebase - No temporary folder for the patch of '%s'.\n", Uid().c_str());
            Fail(kUsageStageDownload, kRebaseNotFetched);
            return false;
        }
        destination = staging.Join(path);
    }
    if (EndsWithTorrent(relative)) {
        int32_t code = DownloadViaTorrent(expected, relative, destination);
        // With a digest the file was written straight to its final path and needs no acceptance. A
        // patch that fails here is reported like one that could not be fetched.
        if (code == 0 && !IsStopRequested() && !digestGiven && !AcceptStagedPatch(destination, path)) {
            code = kRebaseNotFetched;
        }
        if (IsDownloadError(code)) {
            Fail(kUsageStageDownload, code);
            LogPrintf(kAgentErrorsLog, 0, "Rebase - Failed to download update %s from the torrent.\n",
                      relative.c_str());
            return false;
        }
        return true;
    }
    int64_t size = 0;
    bool fetched = DownloadDirect(destination, expected, relative, &size);
    if (fetched && !digestGiven && !IsStopRequested() && !AcceptStagedPatch(destination, path)) {
        fetched = false;
    }
    if (!fetched) {
        // A cancelled transfer also comes back as not fetched; it ends the step without an error.
        if (IsStopRequested()) {
            return false;
        }
        Fail(kUsageStageDownload, kRebaseNotFetched);
        LogPrintf(kAgentErrorsLog, 0, "Rebase - Failed to download update %s to file %s.\n", relative.c_str(),
                  path.c_str());
        return false;
    }
    // The download reports no size when it checked no digest: the file tells.
    if (size == 0) {
        // Looks at the final path, because a staged file has been moved there by now.
        size = FileSize(path);
    }
    patchSize_ = size;
    return true;
}

// ---- The installer run --------------------------------------------------------------------------

InstallerEngineReservation Rebase::PrepareInstallerRun(const std::string& path, std::vector<std::string>* locales) {
    // Both callables are members because the progress record is given their addresses and uses
    // them during the run; locals would be gone when this method returns.
    progressCallback_ = [this](double fraction) { OnInstallerProgress(fraction); };
    impedimentCallback_ = [this](int32_t code) { NotifyImpediment(code); };
    // Has to come before the arguments are set, since it clears them all. It also comes before the
    // state lock, so the lock is not held while the engine is being reserved.
    InstallerEngineReservation reserved = BeginInstallerRun(this, &progressCallback_, &impedimentCallback_);

    Zentrova::Lock::ScopedLock state(product_->StateLock());
    const ProductFields& fields = product_->fields;
    // A migration installs to the folder and needs the patch URL, the variant and the product
    // code. A rebase patches what is there and gets the install folder under another number, with
    // the manifest's path.
    if (migration_) {
        InstallerArgs::Set(fields.installDir.c_str(), 17);
        InstallerArgs::Set(fields.patchUrl.c_str(), 33);
        InstallerArgs::Set(std::to_string(product_->GetProductVariant()).c_str(), 35);
        InstallerArgs::Set(fields.productCode.c_str(), 34);
    } else {
        InstallerArgs::Set(fields.installDir.c_str(), 30);
        InstallerArgs::Set(product_->GetManifestFilePath().c_str(), 21);
    }
    // Taking the first entry of an empty list is undefined, so argument 14 is left cleared when no
    // locale is installed. The full list goes to the engine separately, through locales.
    if (!fields.installedLocales.empty()) {
        InstallerArgs::Set(fields.installedLocales.front().c_str(), 14);
    }
    InstallerArgs::Set(path.c_str(), 1);
    InstallerArgs::Set(fields.uninstallPath.c_str(), 37);
    *locales = fields.installedLocales;
    return reserved;
}

bool Rebase::IsPatchPathBelowInstall() {
    // The patch service's form names it; a path out of the folder would fetch and run any file, and
    // one without a file's name would have a torrent download into the agent's working folder.
    const std::string relative = Record().patchPath;
    const std::string path = GetPatchPath();
    const char* name = Zentrova::File::PathFileName(path.c_str());
    const bool namesFile = name != nullptr && *name != '\0' && std::strcmp(name, ".") != 0;
    // Both the form's relative path and the full path made from it are checked. "data/patch.kvr"
    // can pass, while an empty path, "/patch.kvr" and "../patch.kvr" are refused.
    if (!relative.empty() && relative[0] != '/' && !Zentrova::String::HasParentComponent(relative) &&
        !Zentrova::String::HasParentComponent(path) && namesFile) {
        return true;
    }
    LogPrintf(kAgentErrorsLog, 0,
              "Rebase - Refused patch path %s of '%s': it names no file below the install folder.\n",
              relative.c_str(), Uid().c_str());
    Fail(kUsageStageDownload, kRebaseNotFetched);
    return false;
}

// Returns true only when the engine reports 0. The path check has to come first, because
// DownloadPatch may already write to that path.
bool Rebase::Apply() {
    if (!IsPatchPathBelowInstall()) {
        return false;
    }
    const std::string path = GetPatchPath();
    if (!DownloadPatch(path)) {
        return false;
    }
    std::vector<std::string> locales;
    // Held until this method returns, so the reservation covers the whole run although the
    // variable is not read again.
    const InstallerEngineReservation engine = PrepareInstallerRun(path, &locales);
    // A cancel that came before this step owned the progress record has left no mark there for the
    // engine to see, so the step's own state is asked once more.
    if (IsStopRequested()) {
        return false;
    }
    // A rebase runs the engine in patch mode, a migration as a normal install.
    const int32_t result = RunProductInstaller(*product_, &locales, !migration_);
    if (result == 0) {
        return true;
    }
    // Result 2, a cancelled run, comes back as false too but reports no error.
    if (result == 1) {
        Fail(kUsageStageInstall, kRebaseInstallFailed);
        LogPrintf(kAgentErrorsLog, 0, "Rebase - Failed to write.\n");
    }
    return false;
}

// Leaves the selected locale as the file's whole content, for example the four bytes "enUS" with
// no terminator. Without a locale the file ends up empty, and if it cannot be opened the step
// still counts as complete.
void Rebase::WriteLauncherDb() {
    std::string folder;
    std::string locale;
    {
        Zentrova::Lock::ScopedLock state(product_->StateLock());
        folder = product_->fields.installDir;
        locale = product_->fields.selectedLocale;
    }
    char path[kPathSize];
    Zentrova::File::JoinPath(path, sizeof(path), folder.c_str(), "Launcher.db");
    Zentrova::File::FileHandle* file = nullptr;
    if (!Zentrova::File::Open(path, kLauncherDbMode, &file)) {
        return;
    }
    if (!locale.empty()) {
        Zentrova::File::WriteBuffer(file, locale.data(), static_cast<uint32_t>(locale.size()));
    }
    Zentrova::File::Close(file);
}

// Returns 0 on failure as well; the outcome reaches others through the listeners, not through this
// value.
int32_t Rebase::Run() {
    if (!Apply()) {
        return 0;
    }
    {
        // The flags are cleared before completion is announced, so a listener that reads them then
        // no longer finds the old download marked as done.
        Zentrova::Lock::ScopedLock state(product_->StateLock());
        product_->fields.patchApplicationComplete = false;
        product_->fields.downloadComplete = false;
        product_->fields.backgroundDownloadComplete = false;
    }
    if (migration_) {
        WriteLauncherDb();
    }
    const int32_t source = GetSource();
    Notify([source](UpdateListener* listener) { listener->OnComplete(source); });
    return 0;
}

}  // namespace Duvaz

// The updater's outside world as the agent has it: the product's own refresh and streaming, the
// download engine, the steps of the download and the patchers, the resource tree.
#include <utility>

#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/DownloadEngine/Downloads/Backfill.h"
#include "Duvaz/DownloadEngine/Downloads/DownloadEngine.h"
#include "Duvaz/DownloadEngine/Downloads/DownloaderComponent.h"
#include "Duvaz/OnDemand/Patcher/Patcher.h"
#include "Duvaz/OnDemand/Updater/OnDemandUpdater.h"
#include "Duvaz/Product/GameResource.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Util/Util.h"
#include "System/Streaming/FileLayer.h"
#include "System/Time/Time.h"

namespace Duvaz {

namespace {

// The engine comes back through the out parameter and may be empty, so each caller tests it and
// falls back to 0, false or an empty configuration.
DownloadEngine::Ptr Engine() {
    DownloadEngine::Ptr engine;
    DownloadEngine::GetInstance(engine);
    return engine;
}

// Gives null for a null pointer and for a component of another type, so the functions built on it
// accept whichever step is current and do nothing, or return false, when it is not a download.
DownloaderComponent* AsDownload(IUpdateComponent* component) { return dynamic_cast<DownloaderComponent*>(component); }

}  // namespace

int64_t UpdaterEnvironment::NowNs() { return Zentrova::Time::NowNs(); }

int32_t UpdaterEnvironment::RefreshVersionInfo(Product& product, uint32_t flags) {
    return product.RefreshVersionInfo(flags);
}

bool UpdaterEnvironment::InitializeStreaming(Product& product) { return product.InitializeStreaming(); }

// Without enabled streaming this does nothing, so a caller need not know whether
// InitializeStreaming ever succeeded.
void UpdaterEnvironment::ShutdownStreaming() {
    if (Zentrova::Streaming::IsStreamingEnabled()) {
        Zentrova::Streaming::ShutdownStreaming();
    }
}

bool UpdaterEnvironment::IsLowOnDiskSpace(const std::string& path) { return Util::IsLowOnDiskSpace(path.c_str()); }

bool UpdaterEnvironment::WritePreinstalledState(Product& product, const std::string& uid) {
    return product.ExportPreinstalledState(uid);
}

// Without a database the request is dropped and the caller is not told.
void UpdaterEnvironment::RequestFlush() {
    if (ResourceDatabase* database = ResourceDatabase::Instance()) {
        database->RequestFlush();
    }
}

// Finds or creates the game resource for the uid below "/game" and points it at the product. False
// means that there is no database, that "/game" is no composite resource, or that the new child
// was refused; in these cases no resource has received the product.
bool UpdaterEnvironment::AttachGame(const ProductPtr& product, const std::string& uid) {
    ResourceDatabase* database = ResourceDatabase::Instance();
    if (database == nullptr) {
        return false;
    }
    auto* root = dynamic_cast<CompositeResource*>(database->FindResource(UriKey("/game", false)).Get());
    if (root == nullptr) {
        return false;
    }
    ResourcePtr child = root->FindChild(UriKey(uid, true));
    auto* game = dynamic_cast<GameResource*>(child.Get());
    // Null here means either that no child has this uid or that the child is of another type; both
    // go on to add a new GameResource.
    if (game == nullptr) {
        GameResourcePtr made(new GameResource(UriKey(uid, true)));
        if (!root->AddChild(ResourcePtr(made.Get()))) {
            return false;
        }
        // The product is set only once the tree has taken the resource, so a refused one is
        // dropped without ever holding it.
        made->SetProduct(product);
        return true;
    }
    // A resource that already exists is kept and only its product is replaced, so holders of the
    // resource see the new product.
    game->SetProduct(product);
    return true;
}

std::string UpdaterEnvironment::GetInstallerMessage(int32_t kind) { return InstallerProgressStatus::GetMessage(kind); }

std::string UpdaterEnvironment::GetUninstallPath() { return InstallerProgressStatus::GetUninstallPath(); }

// A result of 0 also stands for a missing engine, so it cannot be read as a measured speed of
// zero.
int64_t UpdaterEnvironment::GetSpeedTestSpeed() {
    DownloadEngine::Ptr engine = Engine();
    return engine ? engine->GetPeakDownloadSpeed() : 0;
}

bool UpdaterEnvironment::IgnoresSpeedTest() {
    DownloadEngine::Ptr engine = Engine();
    return engine && engine->IgnoresSpeedTest();
}

int64_t UpdaterEnvironment::GetMeasuredDownloadSpeed() {
    DownloadEngine::Ptr engine = Engine();
    return engine ? engine->GetWorkSpeed() : 0;
}

// The result is empty when there is no engine, so it must be tested before use.
TorrentConfigurationPtr UpdaterEnvironment::CreateTorrentConfiguration() {
    DownloadEngine::Ptr engine = Engine();
    return engine ? engine->CreateTorrentConfiguration(1) : TorrentConfigurationPtr();
}

// Both callbacks are moved in before the step is handed out, so they are in place before a caller
// can start it.
MadeStep UpdaterEnvironment::MakeInstaller(const ProductPtr& product, const InstallerHandshakingPtr& handshake,
                                           std::function<void(int32_t)> rate, std::function<void(int64_t)> remaining) {
    Zentrova::Lock::RefPtr<Installer> installer(new Installer(product, handshake));
    installer->downloadRateCallback = std::move(rate);
    installer->downloadRemainingCallback = std::move(remaining);
    // The second member of a MadeStep is set for the two patcher types only; installer, rebase,
    // old updater and download leave it null. The reference count lives in the object, so a second
    // smart pointer can be made from the raw pointer and keeps the step alive when the local one
    // goes.
    return MadeStep{UpdateComponentPtr(installer.Get()), nullptr};
}

MadeStep UpdaterEnvironment::MakeRebase(const ProductPtr& product, bool needsMigration) {
    return MadeStep{UpdateComponentPtr(new Rebase(product, needsMigration)), nullptr};
}

MadeStep UpdaterEnvironment::MakePatcher(const ProductPtr& product, const std::vector<int32_t>& bounds,
                                         FileTotalsCallback totals, FileProgressCallback progress) {
    Zentrova::Lock::RefPtr<Patcher> patcher(new Patcher(product));
    patcher->SetInitialPieces(bounds);
    patcher->SetFileTotalsCallback(std::move(totals));
    patcher->SetFileProgressCallback(std::move(progress));
    // Both members refer to the same patcher: the first as a general update component, the second
    // for calls that only patchers have.
    return MadeStep{UpdateComponentPtr(patcher.Get()), patcher.Get()};
}

// Chooses between two implementations of the loose file step. The old Updater is returned without
// a patcher pointer, so code that looks at the second member must expect null; ResumeOldUpdater
// recognises that step by its type instead.
MadeStep UpdaterEnvironment::MakeLooseFileStep(const ProductPtr& product, bool oldUpdater,
                                               const std::vector<int32_t>& bounds) {
    if (oldUpdater) {
        UpdateComponentPtr updater(new Updater(product));
        updater->SetInitialPieces(bounds);
        return MadeStep{updater, nullptr};
    }
    Zentrova::Lock::RefPtr<LooseFilePatcher> patcher(new LooseFilePatcher(product));
    patcher->SetInitialPieces(bounds);
    return MadeStep{UpdateComponentPtr(patcher.Get()), patcher.Get()};
}

MadeStep UpdaterEnvironment::MakeDownload(const std::string& torrentPath, const std::string& installDir,
                                          const TorrentConfigurationPtr& configuration,
                                          const std::vector<int32_t>& bounds, double speed) {
    Zentrova::Lock::RefPtr<DownloaderComponent> download(
        new DownloaderComponent(torrentPath, installDir, configuration));
    // The speed is handed over only if the component has a status handler at this point; without
    // one the download is still made and the speed is lost.
    if (const auto handler = download->GetStatusHandler()) {
        handler->SetSpeed(speed);
    }
    // The same bounds serve twice, as the component's initial pieces and as its thresholds, so the
    // two always start out equal.
    download->SetInitialPieces(bounds);
    download->SetThresholds(bounds);
    return MadeStep{UpdateComponentPtr(download.Get()), nullptr};
}

// The qualified call picks the registry for PieceListener explicitly. Each listener added here is
// taken out through RemovePieceListener with the same download and listener.
void UpdaterEnvironment::AddPieceListener(IUpdateComponent* download, PieceListener* listener) {
    if (DownloaderComponent* component = AsDownload(download)) {
        component->GetStatusHandler()->ListenerRegistry<PieceListener>::AddListener(listener);
    }
}

void UpdaterEnvironment::RemovePieceListener(IUpdateComponent* download, PieceListener* listener) {
    if (DownloaderComponent* component = AsDownload(download)) {
        component->GetStatusHandler()->ListenerRegistry<PieceListener>::RemoveListener(listener);
    }
}

bool UpdaterEnvironment::HasBackgroundDownload(IUpdateComponent* download) {
    DownloaderComponent* component = AsDownload(download);
    return component != nullptr && component->HasNextContent();
}

// Leaves the object untouched when the component is not a download, so the caller can pass its
// status object for any step.
void UpdaterEnvironment::WriteDownloadInfo(IUpdateComponent* download, json::Object& out) {
    if (DownloaderComponent* component = AsDownload(download)) {
        WriteTransferDetails(component->GetStatusHandler()->GetLastStatus(), out);
    }
}

// Acts only on a component of the type Updater, which MakeLooseFileStep builds when oldUpdater is
// true; others, and null, are ignored.
void UpdaterEnvironment::ResumeOldUpdater(IUpdateComponent* updater) {
    if (auto* old = dynamic_cast<Updater*>(updater)) {
        old->Proceed();
    }
}

}  // namespace Duvaz

// The background download of the rest of a game (kind 2, the background row of the engine's
// limits): a queued operation behind the task resource "/backfill/<uid>", with its status and
// control JSON and its saved configuration; and the root "/backfill" that makes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Duvaz/Async/AsyncTask.h"
#include "Duvaz/Concurrency/Priority.h"
#include "Duvaz/DownloadEngine/Downloads/Downloads.h"
#include "Duvaz/DownloadEngine/Downloads/StatusInfo.h"
#include "Duvaz/Product/Product.h"
#include "Duvaz/Product/ProductTaskPost.h"
#include "Duvaz/Resource/CompositeResource.h"

namespace Duvaz {

// A handler that adds its transfer details to the answer of GET "/agent/download".
class IDownloadInfoProvider {
public:
    virtual ~IDownloadInfoProvider() = default;
    virtual void WriteDownloadInfo(json::Object& out) = 0;

    std::atomic<int32_t> state{0};
};

enum BackfillState : int32_t {
    kBackfillRunning = 1005,
    kBackfillIdle = 1008,
    kBackfillEnded = 1009,
    kBackfillImpeded = 1100,
    kBackfillFailed = 1200,
};

class BackfillDownloader : public IDownloader, public IAsyncHandler, public IDownloadInfoProvider {
public:
    BackfillDownloader(const ProductPtr& product, const std::string& savePath, const TorrentConfigurationPtr& configuration);

    int32_t Run() override;
    void OnCancel() override { StopDownload(); }
    int32_t WriteStatus(json::Object& object) override;
    int32_t HandlePost(const json::Object& body, json::Object& reply) override;
    bool IsFinal() override { return true; }
    void SaveConfig(const std::string& name, json::Object& object) override;
    std::string GetTypeName() override { return "backfill"; }
    void WriteDownloadInfo(json::Object& out) override;

    void OnTorrentResumed(Shared::BitTorrent::Torrent* torrent) override;
    void OnFilesReleased(Shared::BitTorrent::Torrent* torrent) override;

    // A new limit makes the configuration carry its own pair (kind 3), applied at once.
    void SetDownloadLimit(int32_t limit);
    // The torrent, when there is one, prioritises those bins or files and applies the priorities.
    void PrioritizeBins(const std::vector<int32_t>& bins);
    void PrioritizeFiles(const std::vector<std::string>& names);
    const Zentrova::Lock::RefPtr<StatusInfo>& GetStatusInfo() const { return status_; }
    const ProductPtr& GetProduct() const { return product_; }

private:
    Zentrova::Lock::RefPtr<StatusInfo> status_;
    ProductPtr product_;
    // The product's completion flags as the status read them last: 1 background, 2 download.
    std::atomic<int> shownFlags_{0};
    // The flags this run's end set (same bits), which the status shows only once the run has ended.
    std::atomic<int> runFlags_{0};
    std::atomic<bool> released_{false};

    void MarkProductComplete();
};

// The boolean "background_download"; false when missing or of another type.
bool ReadBackgroundDownloadFlag(const json::Object& object);
// A running download's transfer details as "/agent/download" lists them ("total", "completed", ...).
void WriteTransferDetails(const Shared::BitTorrent::TorrentStatus& status, json::Object& out);
// A background download of the product: kind 2, the product's priority file, its sparse flag,
// repair off, its content tags (with "NEXT" when asked). Null without an engine.
AsyncHandlerPtr CreateBackfillHandler(const ProductPtr& product, bool withNext);

class BackfillRootResource : public BaseRootResource {
public:
    explicit BackfillRootResource(const UriKey& key) : BaseRootResource(key) {}
    std::string GetTypeName() const override { return "backfillroot"; }
    void OnPost(const RequestContext& context, ResourceResponse& response) override;
};

ResourcePtr MakeBackfillRoot(const UriKey& key);
// The stored type "backfill": a task read from "agent.db" becomes a background download again.
void RegisterBackfillServices();

}  // namespace Duvaz

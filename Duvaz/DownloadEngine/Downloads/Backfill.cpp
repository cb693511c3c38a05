#include "Duvaz/DownloadEngine/Downloads/Backfill.h"

#include <cmath>

#include "Duvaz/Async/AsyncTaskResource.h"
#include "Duvaz/DownloadEngine/Downloads/DownloadEngine.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Product/GameResource.h"
#include "Duvaz/Product/ProductTaskPost.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Service/ClientRegistry.h"
#include "Duvaz/Util/Util.h"
#include "Shared/Shared/BitTorrent/Torrent.h"

namespace Duvaz {

namespace {

constexpr const char kRootType[] = "backfillroot";
constexpr uint32_t kRefreshAll = 2147483647u;

void AddNumber(json::Object& out, const char* name, double value) {
    out.Insert(json::Object::Member(name, json::Number(value)));
}

void AddFlag(json::Object& out, const char* name, bool value) {
    out.Insert(json::Object::Member(name, json::Boolean(value)));
}

// The control members, in the order they are applied; each answers whether it took the value.
using ControlHandler = bool (*)(const json::UnknownElement& value, BackfillDownloader& download);

bool ControlPaused(const json::UnknownElement& value, BackfillDownloader& download) {
    const json::Boolean* flag = value.As<json::Boolean>();
    if (flag == nullptr) {
        return false;
    }
    if (flag->Value()) {
        download.PauseDownload();
    } else {
        download.ResumeDownload();
    }
    return true;
}

bool ControlLocalLimit(const json::UnknownElement& value, BackfillDownloader&) { return value.Is<json::Number>(); }

bool ControlDownloadLimit(const json::UnknownElement& value, BackfillDownloader& download) {
    const json::Number* number = value.As<json::Number>();
    if (number == nullptr) {
        return false;
    }
    download.SetDownloadLimit(ClampToInt32(number->Value()));
    return true;
}

std::vector<int32_t> NumbersOf(const json::Array& array) {
    std::vector<int32_t> numbers;
    for (const json::UnknownElement& element : array) {
        if (const json::Number* number = element.As<json::Number>()) {
            numbers.push_back(ClampToInt32(number->Value()));
        }
    }
    return numbers;
}

bool ControlPrioritizeBins(const json::UnknownElement& value, BackfillDownloader& download) {
    const json::Array* array = value.As<json::Array>();
    if (array == nullptr) {
        return false;
    }
    const std::vector<int32_t> bins = NumbersOf(*array);
    if (!bins.empty()) {
        download.PrioritizeBins(bins);
    }
    return true;
}

bool ControlPrioritizeFiles(const json::UnknownElement& value, BackfillDownloader& download) {
    const json::Array* array = value.As<json::Array>();
    if (array == nullptr) {
        return false;
    }
    std::vector<std::string> names;
    for (const json::UnknownElement& element : *array) {
        if (const json::String* text = element.As<json::String>()) {
            names.push_back(text->Value());
        }
    }
    if (!names.empty()) {
        download.PrioritizeFiles(names);
    }
    return true;
}

bool ControlStopAtBin(const json::UnknownElement& value, BackfillDownloader& download) {
    const json::Number* number = value.As<json::Number>();
    if (number == nullptr) {
        return false;
    }
    download.GetConfiguration()->SetStopAtBin(ClampToInt32(number->Value()));
    return true;
}

bool ControlSetThresholds(const json::UnknownElement& value, BackfillDownloader& download) {
    const json::Array* array = value.As<json::Array>();
    if (array == nullptr || array->Size() < 2) {
        return false;
    }
    const json::Number* first = (*array)[0].As<json::Number>();
    const json::Number* second = (*array)[1].As<json::Number>();
    if (first == nullptr || second == nullptr || first->Value() < 0 || second->Value() < 0) {
        return false;
    }
    download.SetThresholds(NumbersOf(*array));
    return true;
}

const struct {
    const char* key;
    ControlHandler handler;
} kControls[] = {
    {"paused", ControlPaused},
    {"local_limit", ControlLocalLimit},
    {"download_limit", ControlDownloadLimit},
    {"prioritize_bins", ControlPrioritizeBins},
    {"prioritize_files", ControlPrioritizeFiles},
    {"stop_at_bin", ControlStopAtBin},
    {"set_thresholds", ControlSetThresholds},
};

bool HasTag(const TorrentConfigurationPtr& configuration) { return configuration && configuration->HasNextTag(); }

// The product's completion flags as the status shows them: 1 background, 2 download. Under its version lock.
int CompletionFlags(const Product& product) {
    return (product.fields.backgroundDownloadComplete ? 1 : 0) | (product.fields.downloadComplete ? 2 : 0);
}

}  // namespace

BackfillDownloader::BackfillDownloader(const ProductPtr& product, const std::string& savePath,
                                       const TorrentConfigurationPtr& configuration)
    : IDownloader(configuration, product->GetTorrentFilePath(), savePath),
      IAsyncHandler("Backfill Downloader", true),
      status_(new StatusInfo),
      product_(product) {
    state = kBackfillIdle;
    SetStatus(status_.Get());
}

int32_t BackfillDownloader::Run() {
    ResetFlags();
    product_->RemovePlaceholderArchive();
    runFlags_ = 0;
    state = kBackfillRunning;
    const int32_t result = product_->RefreshVersionInfo(kRefreshAll);
    status_->SetErrorCode(result);
    released_ = false;
    if (result == 0 && RunDownload()) {
        if (released_) {
            MarkProductComplete();
        }
        state = IsPausedOnly() ? kBackfillIdle : kBackfillEnded;
        return 0;
    }
    state = kBackfillEnded;
    return 1;
}

void BackfillDownloader::OnTorrentResumed(Shared::BitTorrent::Torrent*) {
    status_->SetErrorCode(0);
    status_->SetPaused(false);
}

void BackfillDownloader::OnFilesReleased(Shared::BitTorrent::Torrent* torrent) {
    IDownloader::OnFilesReleased(torrent);
    // The product's flags are set by the run once the removal is through: the downloader thread must
    // not wait for the product's version lock, which a refresh holds over its queries.
    released_ = true;
}

void BackfillDownloader::MarkProductComplete() {
    {
        Zentrova::Lock::ScopedLock guard(product_->VersionLock());
        runFlags_ = (2 | (HasTag(GetConfiguration()) ? 1 : 0)) & ~CompletionFlags(*product_);
        product_->fields.downloadComplete = true;
        if (GetConfiguration() && GetConfiguration()->GetRepairMode()) {
            product_->fields.dataNeedsCheck = false;
        }
        if (HasTag(GetConfiguration())) {
            product_->fields.backgroundDownloadComplete = true;
        }
    }
    // The flags are part of the game's stored form.
    if (ResourceDatabase* database = ResourceDatabase::Instance()) {
        database->RequestFlush();
    }
}

void BackfillDownloader::SetDownloadLimit(int32_t limit) {
    const TorrentConfigurationPtr& configuration = GetConfiguration();
    if (configuration->GetDownloadLimit() != limit) {
        configuration->SetKind(kDownloadOwnLimits);
        configuration->SetLimits(limit, limit);
    }
    bool running = false;
    {
        Zentrova::Lock::ScopedLock guard(DownloadMutex());
        running = !IsStopped() && Torrent() != nullptr;
    }
    // The engine is called without the download's mutex (the downloader thread takes it under the
    // downloader's lock).
    if (running) {
        DownloadEngine::Ptr engine;
        DownloadEngine::GetInstance(engine);
        if (engine) {
            engine->ApplyLimitsForKind(kDownloadOwnLimits);
        }
    }
}

void BackfillDownloader::PrioritizeBins(const std::vector<int32_t>& bins) {
    Zentrova::Lock::ScopedLock guard(DownloadMutex());
    if (Torrent() != nullptr) {
        Torrent()->PrioritizeBins(bins);
    }
}

void BackfillDownloader::PrioritizeFiles(const std::vector<std::string>& names) {
    Zentrova::Lock::ScopedLock guard(DownloadMutex());
    if (Torrent() != nullptr) {
        Torrent()->PrioritizeFiles(names);
    }
}

int32_t BackfillDownloader::WriteStatus(json::Object& object) {
    DownloadEngine::Ptr engine;
    DownloadEngine::GetInstance(engine);
    AddNumber(object, "max_speed", engine ? static_cast<double>(engine->GetPeakDownloadSpeed()) : 0.0);
    const int32_t limit = GetConfiguration()->GetDownloadLimit();
    if (limit > 0) {
        AddNumber(object, "download_limit", limit);
    }
    AddFlag(object, "paused", IsHeld());
    AddNumber(object, "progress", status_->GetProgress());
    const int32_t error = status_->GetErrorCode();
    if (error > 0) {
        AddNumber(object, "error", error);
    }
    // The run marks the product complete and then ends its state: read in the other order, a status
    // never shows the completion of a run that still shows itself running.
    const int32_t current = state;
    int32_t shown = current;
    if (error >= 800 && error <= 899) {
        shown = kBackfillImpeded;
    } else if (error >= 2000 && error <= 2999) {
        shown = kBackfillFailed;
    }
    AddNumber(object, "state", shown);
    // The product's flags are written under its version lock (by a refresh, or by the released
    // files); while a refresh holds it the status shows the flags as last read.
    if (Zentrova::Lock::TryLock(product_->VersionLock()) != nullptr) {
        shownFlags_ = CompletionFlags(*product_);
        Zentrova::Lock::UnlockMutex(product_->VersionLock());
    }
    const int read = shownFlags_;
    const int completedByRun = runFlags_;
    const int flags = current == kBackfillRunning ? (read & ~completedByRun) : (read | completedByRun);
    if ((flags & 1) != 0) {
        AddFlag(object, "background_download_complete", true);
    }
    if ((flags & 2) != 0) {
        AddFlag(object, "download_complete", true);
    }
    return 200;
}

int32_t BackfillDownloader::HandlePost(const json::Object& body, json::Object& reply) {
    for (const auto& control : kControls) {
        const auto member = body.Find(control.key);
        if (member == body.end()) {
            continue;
        }
        if (!control.handler(member->element, *this)) {
            Util::SetJsonError(reply, Util::kErrorBadJson, "backfill", control.key);
            reply.Insert(json::Object::Member(control.key, member->element));
            return 400;
        }
    }
    return 200;
}

void BackfillDownloader::SaveConfig(const std::string& name, json::Object& object) {
    json::Object saved;
    AddFlag(saved, "paused", IsHeld());
    const int32_t limit = GetConfiguration()->GetDownloadLimit();
    if (limit > 0) {
        AddNumber(saved, "download_limit", limit);
    }
    if (HasTag(GetConfiguration())) {
        AddFlag(saved, "background_download", true);
    }
    object[name] = saved;
}

void BackfillDownloader::WriteDownloadInfo(json::Object& out) {
    if (state != kBackfillRunning) {
        return;
    }
    WriteTransferDetails(status_->GetLastStatus(), out);
}

void WriteTransferDetails(const Shared::BitTorrent::TorrentStatus& status, json::Object& out) {
    AddNumber(out, "total", static_cast<double>(status.GetTotalWanted()));
    AddNumber(out, "completed", status.GetProgress());
    AddNumber(out, "downloaded", static_cast<double>(status.GetTotalPayloadDownload()));
    AddNumber(out, "download_rate", status.GetDownloadRate());
    Json::SetString(out, "local_address", status.GetText(Shared::BitTorrent::TorrentStatus::LocalAddress));
    Json::SetString(out, "public_address", status.GetText(Shared::BitTorrent::TorrentStatus::PublicAddress));
    AddNumber(out, "p2p_download", static_cast<double>(status.GetPeerDownloadTotal()));
    AddNumber(out, "p2p_download_rate", static_cast<double>(status.GetPeerDownloadRate()));
    AddNumber(out, "direct_download", static_cast<double>(status.GetDirectDownloadTotal()));
    AddNumber(out, "direct_download_rate", static_cast<double>(status.GetDirectDownloadRate()));
    AddNumber(out, "uploaded", static_cast<double>(status.GetTotalPayloadUpload()));
    AddNumber(out, "upload_rate", status.GetUploadRate());
}

// ---- Making it ------------------------------------------------------------------------------------

bool ReadBackgroundDownloadFlag(const json::Object& object) {
    bool flag = false;
    Json::GetBool(object, "background_download", flag);
    return flag;
}

AsyncHandlerPtr CreateBackfillHandler(const ProductPtr& product, bool withNext) {
    DownloadEngine::Ptr engine;
    DownloadEngine::GetInstance(engine);
    if (!engine || !product) {
        return {};
    }
    TorrentConfigurationPtr configuration = engine->CreateTorrentConfiguration(kDownloadBackground);
    // A game without a priority file has none (its full path would name the install folder).
    if (!product->fields.priorityFilePath.empty()) {
        configuration->SetPriorityFile(product->GetPriorityFilePath());
    }
    configuration->SetUseSparse((product->fields.useSparse & 3) != 0);
    configuration->SetRepairMode(product->fields.dataNeedsCheck);
    const std::vector<std::string> tags = product->GetContentTags(withNext, false);
    configuration->SetTags(tags.begin(), tags.end());
    return AsyncHandlerPtr(new BackfillDownloader(product, product->fields.installDir, configuration));
}

void BackfillRootResource::OnPost(const RequestContext& context, ResourceResponse& response) {
    response.status = 200;
    std::string uid;
    const ProductPtr product = GameResource::FindPosted(context, response, kRootType, &uid);
    if (!product) {
        return;
    }
    StartProductTask(*this, context, response, kRootType, product, uid, kOperationBackfill, [&]() {
        return CreateBackfillHandler(product, ReadBackgroundDownloadFlag(*context.body));
    });
}

ResourcePtr MakeBackfillRoot(const UriKey& key) { return ResourcePtr(new BackfillRootResource(key)); }

namespace {

AsyncHandlerPtr RestoreBackfill(const std::string& uid, const json::Object& config) {
    return CreateBackfillHandler(GameResource::Find(uid), ReadBackgroundDownloadFlag(config));
}

}  // namespace

void RegisterBackfillServices() { RegisterHandlerFactory("backfill", RestoreBackfill); }

}  // namespace Duvaz

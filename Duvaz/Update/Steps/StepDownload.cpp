#include "Duvaz/Update/Steps/StepDownload.h"

#include "Duvaz/DownloadEngine/Downloads/DownloadEngine.h"

namespace Duvaz {

TorrentConfigurationPtr StepDownload::EngineConfiguration(int32_t kind) {
    DownloadEngine::Ptr engine;
    DownloadEngine::GetInstance(engine);
    return engine ? engine->CreateTorrentConfiguration(kind) : TorrentConfigurationPtr();
}

bool StepDownload::Start(const Zentrova::Lock::RefPtr<DownloaderObj>& download) {
    Zentrova::Lock::RefPtr<StatusInfo> status(new StatusInfo());
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        if (cancelled_) {
            return false;
        }
        downloader_ = Zentrova::Lock::RefPtr<IAsyncTask>(download.Get());
        status_ = status;
    }
    download->SetStatus(StatusInfoPtr(status.Get()));
    return download->Start();
}

bool StepDownload::IsRunning() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return downloader_ && downloader_->IsRunning();
}

StepDownload::Reading StepDownload::Read() {
    Reading read;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (status_) {
        read.code = status_->GetErrorCode();
        read.rate = status_->GetDownloadRate();
        read.wantedBytes = status_->GetSectionSizeTotal();
        read.doneBytes = status_->GetTotalBytes();
        read.progress = status_->GetProgress();
    }
    return read;
}

void StepDownload::Cancel() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    cancelled_ = true;
    if (downloader_) {
        downloader_->Cancel();
    }
}

void ReportImpediment(int32_t code, bool* impeded, const std::function<void(int32_t)>& notify) {
    if (code >= 800 && code <= 899) {
        *impeded = true;
        notify(code);
    } else if (*impeded && code == 0) {
        *impeded = false;
        notify(0);
    }
}

}  // namespace Duvaz

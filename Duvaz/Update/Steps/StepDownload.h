// A download that an update step starts on its own thread and watches there, while its owner may
// cancel it from another: the task and its status under one lock, and a cancel that also refuses a
// start that comes after it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "Duvaz/DownloadEngine/Downloads/Downloads.h"
#include "Duvaz/DownloadEngine/Downloads/StatusInfo.h"

namespace Duvaz {

class StepDownload {
public:
    // What one look at the download reads.
    struct Reading {
        int32_t code = 0;
        int32_t rate = 0;
        int64_t wantedBytes = 0;
        int64_t doneBytes = 0;
        double progress = 0.0;
    };

    // A copy of the download engine's torrent configuration of that kind; null without an engine.
    static TorrentConfigurationPtr EngineConfiguration(int32_t kind);

    // Gives the download a status and starts it; false when cancelled already or it did not start.
    bool Start(const Zentrova::Lock::RefPtr<DownloaderObj>& download);
    bool IsRunning();
    Reading Read();
    void Cancel();

private:
    std::recursive_mutex lock_;
    bool cancelled_ = false;
    Zentrova::Lock::RefPtr<IAsyncTask> downloader_;
    Zentrova::Lock::RefPtr<StatusInfo> status_;
};

// Reports a watched download's status code as impediments: each 800-899 as itself, the first 0 after
// one as its end. *impeded carries the state from one look to the next.
void ReportImpediment(int32_t code, bool* impeded, const std::function<void(int32_t)>& notify);

// 2000-2999: the download ended with that error.
inline bool IsDownloadError(int32_t code) { return code >= 2000 && code <= 2999; }

}  // namespace Duvaz

// The agent's one download engine: the single owner of the BitTorrent downloader, made at start-up,
// released at the end, taken by counted reference. It keeps the agent's downloader settings, the
// default torrent configuration every download copies, the rate limits of each download kind and a
// small record of measured speeds (the state of "/agent/download"). The downloader is created on the
// first add after the start event (signalled once the local server runs; an elevated agent never
// signals it, so its adds fail at once). The network event pauses and resumes the whole downloader.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "Duvaz/DownloadEngine/Configuration.h"
#include "Duvaz/Json/Elements.h"
#include "Shared/Shared/BitTorrent/Config.h"
#include "Shared/Shared/BitTorrent/Downloader.h"
#include "Shared/Shared/BitTorrent/NotificationSink.h"
#include "System/Lock/Lock.h"
#include "System/Thread/Event.h"

namespace Duvaz {

// The download kinds: 0 unthrottled (the agent's own update, repairs, the installer), 1 a game's
// update, 2 the background download; 3 a configuration that carries its own limits.
enum DownloadKind : int32_t { kDownloadUnthrottled = 0, kDownloadUpdate = 1, kDownloadBackground = 2, kDownloadOwnLimits = 3 };

// The measured speeds: the peaks, the last sample and a window of the last ten samples.
class SpeedWindow {
public:
    static constexpr int32_t kCapacity = 10;
    void Push(int64_t value);
    int64_t Average() const { return average_; }
    int32_t Count() const { return pushed_; }
    int64_t Sample(int32_t slot) const { return samples_[slot]; }

private:
    int32_t pushed_ = 0;
    int64_t samples_[kCapacity] = {};
    int64_t average_ = 0;
};

// A double converted to a 32-bit integer by truncation, clamped to the type's range; NaN gives 0.
int32_t ClampToInt32(double value);

// The upload limit that goes with a download limit: proportional to the peaks, bounded below.
// Answers the pair (download, upload); rowUpload is kept when the ratio is not above 0.
std::pair<int32_t, int32_t> ComputeUploadLimit(int32_t download, int32_t rowUpload, int32_t minimumDownload,
                                               int32_t minimumUpload, int64_t peakDownload, int64_t peakUpload);

class DownloadEngine : public Zentrova::Lock::RefCounted, public Shared::BitTorrent::NotificationSink {
public:
    using Ptr = Zentrova::Lock::RefPtr<DownloadEngine>;

    // Makes the engine when there is none; out gets it with a reference.
    static void CreateInstance(Ptr& out);
    // The engine with a reference added; null when none was made.
    static void GetInstance(Ptr& out);
    // Drops the process-wide engine (once, at the end of the agent).
    static void DestroyInstance();

    ~DownloadEngine() override;

    // Signalled once the local server runs. An elevated agent calls DeclineStart instead: its adds
    // answer none at once rather than wait for ever.
    Zentrova::Thread::Event* StartEvent() { return &startEvent_; }
    void SignalStart();
    void DeclineStart();
    bool IsStarted() const { return started_; }

    // A new configuration copied from the default one, with the kind's limits and the connection
    // limit; null for a kind outside 0 to 2.
    Zentrova::Lock::RefPtr<Downloader::TorrentConfiguration> CreateTorrentConfiguration(int32_t kind);
    // Added paused when paused is set. Null when the torrent could not be added (or the downloader
    // cannot be made); the configuration then stays as it was.
    Shared::BitTorrent::Torrent* AddTorrentFromFile(Shared::BitTorrent::TorrentSink* sink, const char* torrentPath,
                                                    const char* savePath,
                                                    const Zentrova::Lock::RefPtr<Downloader::TorrentConfiguration>& config,
                                                    bool paused);
    Shared::BitTorrent::Torrent* AddTorrentFromMemory(Shared::BitTorrent::TorrentSink* sink, const char* data,
                                                      size_t length, const char* savePath,
                                                      const Zentrova::Lock::RefPtr<Downloader::TorrentConfiguration>& config,
                                                      bool paused);
    void RemoveDownload(Shared::BitTorrent::Torrent* torrent);
    // Hands the kind's limits to the downloader when the torrent added last is of that kind.
    void ApplyLimitsForKind(int32_t kind);

    // From the network event: the whole downloader pauses or resumes. The last answer is what the
    // downloads read (IsNetworkUp).
    void OnNetworkDown();
    void OnNetworkUp();
    bool IsNetworkUp() const { return !networkDown_; }

    // The download options ("/option").
    bool IsP2PEnabled() const { return configuration_->IsUpdateP2PEnabled(); }
    void ApplyP2PEnabled(bool enabled);
    void SetP2PEnabled(bool enabled) { ApplyP2PEnabled(enabled); }
    bool IgnoresSpeedTest() const { return ignoreSpeedTest_; }
    void SetIgnoreSpeedTest(bool ignore) { ignoreSpeedTest_ = ignore; }

    // The state of "/agent/download": GET answer and saved form, the saved form read back, a POST.
    void GetSpeedSettings(json::Object& out) const;
    void ApplySpeedSettings(const json::UnknownElement& element);
    void ChangeLimits(const json::Object& body);

    void RecordUploadSpeed(int64_t speed);
    void RecordDownloadSpeed(int64_t speed);
    int64_t GetPeakDownloadSpeed() const { return peakDownload_; }
    int64_t GetPeakUploadSpeed() const { return peakUpload_; }
    int64_t GetWorkSpeed() const { return window_.Average(); }
    std::pair<int32_t, int32_t> GetLimits(int32_t kind) const;

    Downloader::Configuration& GetConfiguration() { return *configuration_; }
    bool HasDownloader();
    // Tests: parameters beyond the settings for the downloader still to be made (loopback only,
    // no distributed lookups); and a hook that sees each network change.
    void SetDownloaderParameterHook(std::function<void(Shared::BitTorrent::DownloaderParameters&)> hook);
    void SetNetworkHook(std::function<void(bool down)> hook) { networkHook_ = std::move(hook); }

    // As the downloader's notification sink.
    void OnThreadStarted() override {}
    void OnThreadStopped() override {}
    bool IsRunning() override { return true; }
    void OnSessionFlag(int32_t) override {}
    void Log(const std::string& line) override;
    void TrackPageHit(const std::string& page) override;
    void TrackEvent(const std::string& category, const std::string& action, const std::string& label,
                    int32_t value) override;

private:
    DownloadEngine();
    // Waits for the start event outside the engine mutex; false when the agent never starts downloads.
    bool WaitForStart();
    // With the engine mutex held and the start event signalled.
    bool EnsureDownloader();
    Shared::BitTorrent::Torrent* Add(Shared::BitTorrent::TorrentSink* sink, const char* torrentPath, const char* data,
                                     size_t length, const char* savePath,
                                     const Zentrova::Lock::RefPtr<Downloader::TorrentConfiguration>& config,
                                     bool paused);
    void ApplyLimitsLocked(int32_t kind);
    void SetCurrent(const Zentrova::Lock::RefPtr<Downloader::TorrentConfiguration>& config);
    Zentrova::Lock::RefPtr<Downloader::TorrentConfiguration> GetCurrent() const;
    void StopDownloader();

    Zentrova::Thread::Event startEvent_;
    std::atomic<bool> started_{false};
    std::atomic<bool> declined_{false};
    std::atomic<int64_t> peakUpload_{0};
    std::atomic<int64_t> peakDownload_{0};
    std::atomic<int64_t> lastDownload_{0};
    SpeedWindow window_;
    std::atomic<Shared::BitTorrent::Downloader*> downloader_{nullptr};
    Zentrova::Lock::RefPtr<Downloader::Configuration> configuration_;
    std::unique_ptr<Shared::BitTorrent::ProvidedConfig<Downloader::Configuration>> provided_;
    Zentrova::Lock::RefPtr<Downloader::TorrentConfiguration> defaultConfiguration_;
    std::atomic<int32_t> limits_[3][2];
    // The configuration of the torrent added last, under its own leaf mutex.
    mutable Zentrova::Lock::Mutex currentMutex_;
    Zentrova::Lock::RefPtr<Downloader::TorrentConfiguration> current_;
    Zentrova::Lock::Mutex mutex_;
    // The window and the peaks: written from the downloader thread and from requests.
    mutable Zentrova::Lock::Mutex speedMutex_;
    std::atomic<bool> ignoreSpeedTest_{false};
    std::atomic<bool> networkDown_{false};
    std::function<void(Shared::BitTorrent::DownloaderParameters&)> parameterHook_;
    std::function<void(bool)> networkHook_;
};

}  // namespace Duvaz

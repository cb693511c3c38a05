/*
 * Runs torrent downloads through one downloader made on demand and decides which rate limits it
 * gets. An add waits for the start event, takes the engine mutex, makes the downloader if there is
 * none, adds the torrent, records its configuration as the current one and then hands over the
 * limits of its kind. The limits sit in a table by kind, and a change reaches the downloader only
 * when the current configuration is of that kind. Measured speeds raise the peaks, from which
 * ChangeLimits works out an upload limit that a request leaves out.
 */
#include "Duvaz/DownloadEngine/Downloads/DownloadEngine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "Duvaz/Log/Log.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Settings/Settings.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "Duvaz/Util/ProcessMutex.h"
#include "Duvaz/Util/Util.h"
#include "Duvaz/Version/UpdateArchives.h"
#include "Duvaz/Version/VersionNumber.h"
#include "System/Thread/Thread.h"

namespace Duvaz {

namespace {

constexpr const char kDownloadLog[] = "Logs/AgentDownload.log";

// A function-local static is made on first use, so the mutex is ready even for a caller that runs
// during static initialisation.
Zentrova::Lock::Mutex* InstanceMutex() {
    static Util::ProcessMutex lock;
    return &lock.mutex;
}

// The pointer is allocated once and not deleted, so no static destructor releases the engine at
// process exit. DestroyInstance has to do it.
DownloadEngine::Ptr& InstanceSlot() {
    static DownloadEngine::Ptr* slot = new DownloadEngine::Ptr;
    return *slot;
}

bool StartThread(Zentrova::Thread::Entry entry, void* argument, Zentrova::Thread::ThreadHandle** handle,
                 const char* name) {
    return Zentrova::Thread::Create(entry, argument, handle, name, 0);
}

// A member that is a number, as a double.
bool ReadNumber(const json::Object& object, const char* name, double& out) {
    const auto found = object.Find(name);
    if (found == object.end()) {
        return false;
    }
    const json::Number* number = found->element.As<json::Number>();
    // The member exists but is of another type, such as the text "5". It counts as missing, and
    // out keeps its value.
    if (number == nullptr) {
        return false;
    }
    out = number->Value();
    return true;
}

// On false out is untouched, which lets ChangeLimits preload it with the current limit. Fractions
// are cut and large values clamped: 2.9 gives 2, and 3000000000 gives 2147483647.
bool ReadInt32(const json::Object& object, const char* name, int32_t& out) {
    double value = 0;
    if (!ReadNumber(object, name, value)) {
        return false;
    }
    out = ClampToInt32(value);
    return true;
}

int64_t ClampToInt64(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    // The literal rounds up to 2^63 as a double, the first value that no longer fits. The test
    // must therefore be >= and must come before the cast, which is undefined for a value out of
    // range.
    if (value >= 9223372036854775807.0) {
        return std::numeric_limits<int64_t>::max();
    }
    if (value <= -9223372036854775808.0) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(value);
}

void AddNumber(json::Object& out, const char* name, double value) {
    out.Insert(json::Object::Member(name, json::Number(value)));
}

}  // namespace

// The samples form a ring: the eleventh push lands in slot 0 again and replaces the oldest. The
// average is worked out anew on each push, over the filled slots only, so 100 and then 200 give
// 150 rather than a tenth of 300.
void SpeedWindow::Push(int64_t value) {
    samples_[pushed_ % kCapacity] = value;
    // The counter stops at the type's maximum, because a signed overflow would be undefined.
    if (pushed_ < std::numeric_limits<int32_t>::max()) {
        ++pushed_;
    }
    const int32_t used = std::min(pushed_, kCapacity);
    int64_t sum = 0;
    for (int32_t slot = 0; slot < used; ++slot) {
        sum += samples_[slot];
    }
    // The division cannot be by zero, as pushed_ is at least 1 by now.
    average_ = sum / used;
}

int32_t ClampToInt32(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    // Both range checks, which catch the infinities too, come before the cast, since converting a
    // double out of range is undefined.
    if (value >= 2147483647.0) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value <= -2147483648.0) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

std::pair<int32_t, int32_t> ComputeUploadLimit(int32_t download, int32_t rowUpload, int32_t minimumDownload,
                                               int32_t minimumUpload, int64_t peakDownload, int64_t peakUpload) {
    // A download limit of 0 or less gives 0 for both directions. The minimums are not applied to
    // it, so a 0 is not raised to the lower bound.
    if (download < 1) {
        return {0, 0};
    }
    download = std::max(download, minimumDownload);
    // With no upload measured yet there is nothing to scale by, so the upload limit equals the
    // raised download limit.
    if (peakUpload == 0) {
        return {download, download};
    }
    // A peak download of 0 is an infinite ratio: the minimum upload (never an overflowed product).
    if (peakDownload == 0) {
        return {download, minimumUpload};
    }
    // For example, download 50000, peaks 200000 down and 80000 up and a minimum upload of 10000:
    // the ratio is 0.25, so the upload limit is 20000. With an upload peak of 20000 the product
    // would be 5000, and the minimum of 10000 wins.
    const double ratio = static_cast<double>(download) / static_cast<double>(peakDownload);
    if (ratio > 0) {
        return {download, std::max(ClampToInt32(ratio * static_cast<double>(peakUpload)), minimumUpload)};
    }
    // Reached only with a negative download peak, because download is at least 1 here. Such a peak
    // can come in through ApplySpeedSettings.
    return {download, rowUpload};
}

// The mutexes and the event need explicit set-up before any method uses them; the destructor
// undoes it. provided_ wraps configuration_, so it is made after it.
DownloadEngine::DownloadEngine() {
    Zentrova::Lock::InitMutex(&mutex_);
    Zentrova::Lock::InitMutex(&speedMutex_);
    Zentrova::Lock::InitMutex(&currentMutex_);
    Zentrova::Thread::CreateEvent(&startEvent_);
    configuration_ = new Downloader::Configuration;
    provided_ = std::make_unique<Shared::BitTorrent::ProvidedConfig<Downloader::Configuration>>(configuration_.Get());
    defaultConfiguration_ = new Downloader::TorrentConfiguration;
    // Every row gets a value here. The row of kind 0 then stays at 0, since ApplySpeedSettings and
    // ChangeLimits write only the update and background rows.
    for (auto& row : limits_) {
        row[0] = 0;
        row[1] = 0;
    }
    limits_[kDownloadBackground][0] = 20000;
    limits_[kDownloadBackground][1] = 10000;
    limits_[kDownloadUpdate][0] = 0;
    limits_[kDownloadUpdate][1] = 0;
}

// The downloader must go first: StopDownloader locks mutex_, and the downloader was given this
// engine as its notification sink, so callbacks may still need the other locks until it is
// destroyed.
DownloadEngine::~DownloadEngine() {
    // The process-wide slot holds a reference, so it no longer names this engine here.
    StopDownloader();
    Zentrova::Thread::DestroyEvent(&startEvent_);
    Zentrova::Lock::DestroyMutex(&currentMutex_);
    Zentrova::Lock::DestroyMutex(&speedMutex_);
    Zentrova::Lock::DestroyMutex(&mutex_);
}

// The test and the creation share one lock, so two threads calling at once get the same engine.
void DownloadEngine::CreateInstance(Ptr& out) {
    Zentrova::Lock::ScopedLock guard(InstanceMutex());
    if (!InstanceSlot()) {
        InstanceSlot() = new DownloadEngine;
    }
    out = InstanceSlot();
}

void DownloadEngine::GetInstance(Ptr& out) {
    Zentrova::Lock::ScopedLock guard(InstanceMutex());
    out = InstanceSlot();
}

void DownloadEngine::DestroyInstance() {
    // Declared outside the locked block so that the reference is released after the instance
    // mutex. If it is the last one, the destructor runs here and stops the downloader without
    // holding up callers of GetInstance.
    Ptr dropped;
    {
        Zentrova::Lock::ScopedLock guard(InstanceMutex());
        dropped = std::move(InstanceSlot());
    }
}

// The flag is set before the event, so a waiter woken by the signal already reads it as true.
void DownloadEngine::SignalStart() {
    started_ = true;
    Zentrova::Thread::SignalEvent(&startEvent_);
}

void DownloadEngine::DeclineStart() {
    declined_ = true;
    // Adds already waiting give up too.
    Zentrova::Thread::SignalEvent(&startEvent_);
}

// Blocks until SignalStart or DeclineStart has been called. A decline wins even when the start was
// signalled as well, so later adds fail.
bool DownloadEngine::WaitForStart() {
    if (!started_ && !declined_) {
        // The event resets itself: pass the signal on to the next waiter.
        Zentrova::Thread::WaitEvent(&startEvent_);
        Zentrova::Thread::SignalEvent(&startEvent_);
    }
    return started_ && !declined_;
}

bool DownloadEngine::HasDownloader() {
    Zentrova::Lock::ScopedLock guard(&mutex_);
    return downloader_ != nullptr;
}

// The hook is read only while the downloader is being made, so setting it afterwards changes
// nothing for the existing one.
void DownloadEngine::SetDownloaderParameterHook(std::function<void(Shared::BitTorrent::DownloaderParameters&)> hook) {
    Zentrova::Lock::ScopedLock guard(&mutex_);
    parameterHook_ = std::move(hook);
}

// Creates the downloader on the first call and returns at once on later ones. After a failure
// downloader_ stays null, so the next add tries again.
bool DownloadEngine::EnsureDownloader() {
    if (downloader_ != nullptr) {
        return true;
    }
    Version::VersionNumber version;
    Util::ReadBundleVersion(&version);
    Shared::BitTorrent::DownloaderParameters parameters;
    // Negative version parts are raised to 0 before they go into the parameters.
    parameters.versionMajor = std::max(version.major, 0);
    parameters.versionMinor = std::max(version.minor, 0);
    parameters.versionRevision = std::max(version.revision, 0);
    parameters.versionTag = std::max(version.build, 0);
    parameters.listenPorts = configuration_->GetListenPortRange();
    parameters.reportHost = configuration_->GetReportHost();
    parameters.reportBucket = configuration_->GetReportBucket();
    parameters.statsInterval = configuration_->GetReportStatsInterval();
    parameters.submitInterval = configuration_->GetReportSubmissionInterval();
    parameters.osVersion = GetOsName();
    parameters.applicationDirectory = Util::GetBundleFolder();
    parameters.versionText = Util::GetBundleVersionText();
    parameters.threadStarter = StartThread;
    parameters.updatePeriodMs = 1000;
    parameters.labeledTexts = false;
    if (Settings::Instance().GetInt("bt_loopback_only", 0) != 0) {
        Shared::BitTorrent::RestrictToLoopback(parameters);
    }
    // The hook runs last, so it can override any parameter set above, the loopback restriction
    // included.
    if (parameterHook_) {
        parameterHook_(parameters);
    }
    Shared::BitTorrent::Downloader* made = nullptr;
    Shared::BitTorrent::Downloader::Create(&made, *provided_, *this, parameters);
    if (made == nullptr) {
        LogPrintf(kDownloadLog, 0, "DownloadEngine: the downloader could not be created\n");
        return false;
    }
    // The settings are applied before the pointer is published, because RemoveDownload reads
    // downloader_ without the engine mutex.
    made->ApplyConfig(*provided_);
    downloader_ = made;
    return true;
}

// Each call returns a separate copy, so changing one download's configuration leaves the default
// and the other downloads alone. The limits are those in force now; a later change of the table
// does not alter the copy.
Zentrova::Lock::RefPtr<Downloader::TorrentConfiguration> DownloadEngine::CreateTorrentConfiguration(int32_t kind) {
    // The check also keeps the index inside the three rows of limits_. Kind 3 has no row, as its
    // limits live in the configuration itself.
    if (kind < 0 || kind > kDownloadBackground) {
        return {};
    }
    Zentrova::Lock::RefPtr<Downloader::TorrentConfiguration> config(
        new Downloader::TorrentConfiguration(*defaultConfiguration_));
    config->SetKind(kind);
    config->SetLimits(limits_[kind][0], limits_[kind][1]);
    config->SetConnectionLimit(configuration_->GetConnectionsLimit());
    return config;
}

Shared::BitTorrent::Torrent* DownloadEngine::AddTorrentFromFile(
    Shared::BitTorrent::TorrentSink* sink, const char* torrentPath, const char* savePath,
    const Zentrova::Lock::RefPtr<Downloader::TorrentConfiguration>& config, bool paused) {
    return Add(sink, torrentPath, nullptr, 0, savePath, config, paused);
}

Shared::BitTorrent::Torrent* DownloadEngine::AddTorrentFromMemory(
    Shared::BitTorrent::TorrentSink* sink, const char* data, size_t length, const char* savePath,
    const Zentrova::Lock::RefPtr<Downloader::TorrentConfiguration>& config, bool paused) {
    return Add(sink, nullptr, data, length, savePath, config, paused);
}

// Takes either a path or a buffer: a non-null torrentPath selects the file, otherwise data and
// length are used.
Shared::BitTorrent::Torrent* DownloadEngine::Add(Shared::BitTorrent::TorrentSink* sink, const char* torrentPath,
                                                 const char* data, size_t length, const char* savePath,
                                                 const Zentrova::Lock::RefPtr<Downloader::TorrentConfiguration>& config,
                                                 bool paused) {
    // The wait comes before the engine mutex is taken. Waiting with it held would block
    // HasDownloader, the network events and limit changes until the start.
    if (!config || !WaitForStart()) {
        return nullptr;
    }
    Zentrova::Lock::ScopedLock guard(&mutex_);
    if (!EnsureDownloader()) {
        return nullptr;
    }
    // This is set on the downloader, not in the options of one torrent, so it has to be set again
    // before each add.
    downloader_.load()->SetFullFileCheck(config->GetRepairMode());
    Shared::BitTorrent::Downloader::AddOptions options;
    options.sink = sink;
    options.savePath = savePath;
    options.priorityFile = config->GetPriorityFile();
    options.tags.assign(config->GetTags().begin(), config->GetTags().end());
    options.firstThreshold = config->GetFirstThreshold();
    options.secondThreshold = config->GetSecondThreshold();
    options.statistics = false;
    options.region = config->GetRegion();
    options.addPaused = paused;
    options.sparse = config->GetUseSparse();
    Shared::BitTorrent::Torrent* torrent = torrentPath != nullptr
                                               ? downloader_.load()->AddTorrentFile(torrentPath, options)
                                               : downloader_.load()->AddTorrentBuffer(data, length, options);
    if (torrent != nullptr) {
        // The order matters: ApplyLimitsLocked compares the kind with the current configuration
        // and would do nothing, or use the previous one, if this came second. The limits belong to
        // the whole downloader, so the newest torrent's kind decides them.
        SetCurrent(config);
        ApplyLimitsLocked(config->GetKind());
    }
    return torrent;
}

// currentMutex_ is held only for the copy. It may be taken with the engine mutex held, as in Add,
// or without it, as in RemoveDownload, so nothing here may take the engine mutex.
void DownloadEngine::SetCurrent(const Zentrova::Lock::RefPtr<Downloader::TorrentConfiguration>& config) {
    Zentrova::Lock::ScopedLock guard(&currentMutex_);
    current_ = config;
}

Zentrova::Lock::RefPtr<Downloader::TorrentConfiguration> DownloadEngine::GetCurrent() const {
    Zentrova::Lock::ScopedLock guard(&currentMutex_);
    return current_;
}

void DownloadEngine::RemoveDownload(Shared::BitTorrent::Torrent* torrent) {
    // Without a current configuration ApplyLimitsLocked returns early, so changed limits are only
    // stored until the next add.
    SetCurrent({});
    // Not under the engine mutex: removals come from the downloader thread too (released files),
    // which holds the downloader's lock that an add takes under the engine mutex. The downloader
    // exists wherever a torrent does and lives as long as the engine.
    Shared::BitTorrent::Downloader* downloader = downloader_.load();
    if (downloader != nullptr && torrent != nullptr) {
        downloader->RemoveTorrent(torrent);
    }
}

// Kinds outside the table, kind 3 among them, answer 0 and 0. The two values are read one after
// the other, so a change in between can give a mixed pair.
std::pair<int32_t, int32_t> DownloadEngine::GetLimits(int32_t kind) const {
    if (kind < 0 || kind > kDownloadBackground) {
        return {0, 0};
    }
    return {limits_[kind][0], limits_[kind][1]};
}

void DownloadEngine::ApplyLimitsForKind(int32_t kind) {
    Zentrova::Lock::ScopedLock guard(&mutex_);
    ApplyLimitsLocked(kind);
}

// Needs the engine mutex held, so that the downloader is not destroyed between the test and the
// call. It works on a counted reference to the current configuration, which RemoveDownload may
// clear meanwhile from another thread.
void DownloadEngine::ApplyLimitsLocked(int32_t kind) {
    const Zentrova::Lock::RefPtr<Downloader::TorrentConfiguration> current = GetCurrent();
    if (!current || current->GetKind() != kind || downloader_ == nullptr) {
        return;
    }
    int32_t download = 0;
    int32_t upload = 0;
    int32_t connections = 0;
    // Kinds 0 to 2 take their limits from the shared table and the connection limit from the
    // settings; kind 3 takes all three from the configuration. For kinds 0 to 2 the limits stored
    // in the configuration are not used here.
    if (kind >= 0 && kind <= kDownloadBackground) {
        download = limits_[kind][0];
        upload = limits_[kind][1];
        connections = configuration_->GetConnectionsLimit();
    } else if (kind == kDownloadOwnLimits) {
        std::tie(download, upload) = current->GetLimits();
        connections = current->GetConnectionLimit();
    } else {
        return;
    }
    downloader_.load()->SetLimits(download, download, upload, upload, connections);
}

void DownloadEngine::OnNetworkDown() {
    // The flag is set before the lock, so IsNetworkUp answers correctly even while a long add
    // holds the engine mutex.
    networkDown_ = true;
    Zentrova::Lock::ScopedLock guard(&mutex_);
    if (networkHook_) {
        networkHook_(true);
    }
    if (downloader_ != nullptr) {
        downloader_.load()->Pause();
    }
}

void DownloadEngine::OnNetworkUp() {
    networkDown_ = false;
    Zentrova::Lock::ScopedLock guard(&mutex_);
    if (networkHook_) {
        networkHook_(false);
    }
    if (downloader_ != nullptr) {
        downloader_.load()->Resume();
    }
}

// The setting is kept even when there is no downloader, because IsP2PEnabled reads it from the
// configuration.
void DownloadEngine::ApplyP2PEnabled(bool enabled) {
    configuration_->SetUpdateP2PEnabled(enabled);
    Zentrova::Lock::ScopedLock guard(&mutex_);
    if (downloader_ != nullptr) {
        downloader_.load()->SetP2PEnabled(enabled);
    }
}

// Note the names: "avgspeed" is the last download sample, while "workspeed" is the average of the
// window.
void DownloadEngine::GetSpeedSettings(json::Object& out) const {
    int64_t work = 0;
    {
        Zentrova::Lock::ScopedLock guard(&speedMutex_);
        work = window_.Average();
    }
    AddNumber(out, "maxspeed", static_cast<double>(peakDownload_.load()));
    AddNumber(out, "maxupspeed", static_cast<double>(peakUpload_.load()));
    AddNumber(out, "avgspeed", static_cast<double>(lastDownload_.load()));
    AddNumber(out, "workspeed", static_cast<double>(work));
    out.Insert(json::Object::Member("ignorespeedtest", json::Boolean(ignoreSpeedTest_.load())));
    out.Insert(json::Object::Member("p2penabled", json::Boolean(IsP2PEnabled())));
    AddNumber(out, "backfill_down_limit", limits_[kDownloadBackground][0]);
    AddNumber(out, "backfill_up_limit", limits_[kDownloadBackground][1]);
    AddNumber(out, "down_limit", limits_[kDownloadUpdate][0]);
    AddNumber(out, "up_limit", limits_[kDownloadUpdate][1]);
}

void DownloadEngine::ApplySpeedSettings(const json::UnknownElement& element) {
    const json::Object* object = element.As<json::Object>();
    if (object == nullptr) {
        return;
    }
    double value = 0;
    if (ReadNumber(*object, "maxspeed", value)) {
        peakDownload_ = ClampToInt64(value);
    }
    if (ReadNumber(*object, "maxupspeed", value)) {
        peakUpload_ = ClampToInt64(value);
    }
    // At most one sample is pushed, with "workspeed" preferred; the || skips "avgspeed" once it is
    // found. In an empty window a saved average of 5000 becomes the average again. The last
    // download sample is not restored.
    if (ReadNumber(*object, "workspeed", value) || ReadNumber(*object, "avgspeed", value)) {
        Zentrova::Lock::ScopedLock guard(&speedMutex_);
        window_.Push(ClampToInt64(value));
    }
    bool flag = false;
    if (Json::GetBool(*object, "ignorespeedtest", flag)) {
        ignoreSpeedTest_ = flag;
    }
    if (Json::GetBool(*object, "p2penabled", flag)) {
        ApplyP2PEnabled(flag);
    }
    int32_t limit = 0;
    // The limits are only stored here. They reach the downloader with the next add or
    // ApplyLimitsForKind, or with a ChangeLimits that alters a limit.
    if (ReadInt32(*object, "backfill_down_limit", limit)) {
        limits_[kDownloadBackground][0] = limit;
    }
    if (ReadInt32(*object, "backfill_up_limit", limit)) {
        limits_[kDownloadBackground][1] = limit;
    }
    if (ReadInt32(*object, "down_limit", limit)) {
        limits_[kDownloadUpdate][0] = limit;
    }
    if (ReadInt32(*object, "up_limit", limit)) {
        limits_[kDownloadUpdate][1] = limit;
    }
}

// Works out both rows first and compares them with the table, so a request that changes nothing
// neither asks for a flush nor touches the downloader.
void DownloadEngine::ChangeLimits(const json::Object& body) {
    struct Row {
        int32_t kind;
        const char* downKey;
        const char* upKey;
        const char* downMinimumKey;
        int32_t downMinimum;
        const char* upMinimumKey;
        int32_t upMinimum;
    };
    // The store keys are spelled exactly so (one of them as the settings file has always had it).
    static const Row kRows[] = {
        {kDownloadUpdate, "down_limit", "up_limit", "down_minimum", 20000, "up_minimum", 10000},
        {kDownloadBackground, "backfill_down_limit", "backfill_up_limit", "backfill_down_minimium", 1000,
         "backfill_up_minimum", 1000},
    };
    std::pair<int32_t, int32_t> pairs[2];
    bool changed = false;
    for (size_t index = 0; index < 2; ++index) {
        const Row& row = kRows[index];
        std::pair<int32_t, int32_t> pair{limits_[row.kind][0], limits_[row.kind][1]};
        ReadInt32(body, row.downKey, pair.first);
        // An upload limit in the body is taken as it stands, together with the download limit and
        // without the minimums. When it is missing, both values go through ComputeUploadLimit:
        // with the default minimums and no peaks yet, a "down_limit" of 5000 alone becomes 20000
        // down and 20000 up. A row the body does not mention is recomputed too, from its current
        // download limit.
        if (!ReadInt32(body, row.upKey, pair.second)) {
            Settings& store = Settings::Instance();
            const int32_t minimumDown = store.GetInt(row.downMinimumKey, row.downMinimum);
            const int32_t minimumUp = store.GetInt(row.upMinimumKey, row.upMinimum);
            pair = ComputeUploadLimit(pair.first, pair.second, minimumDown, minimumUp, peakDownload_, peakUpload_);
        }
        changed = changed || pair.first != limits_[row.kind][0] || pair.second != limits_[row.kind][1];
        pairs[index] = pair;
    }
    if (!changed) {
        return;
    }
    if (ResourceDatabase* database = ResourceDatabase::Instance()) {
        database->RequestFlush();
    }
    for (size_t index = 0; index < 2; ++index) {
        limits_[kRows[index].kind][0] = pairs[index].first;
        limits_[kRows[index].kind][1] = pairs[index].second;
    }
    Zentrova::Lock::ScopedLock guard(&mutex_);
    if (downloader_ != nullptr && GetCurrent()) {
        // At most one of the two calls has an effect, since the current configuration has one
        // kind. A download of kind 0 or 3 keeps its limits.
        ApplyLimitsLocked(kDownloadUpdate);
        ApplyLimitsLocked(kDownloadBackground);
    }
}

void DownloadEngine::RecordUploadSpeed(int64_t speed) {
    Zentrova::Lock::ScopedLock guard(&speedMutex_);
    peakUpload_ = std::max(peakUpload_.load(), speed);
}

// Takes one sample. The peak is raised before the push, because the window never gets less than a
// tenth of it: with a peak of 1000, a sample of 20 enters as 100, while lastDownload_ keeps 20.
// This stops short stalls from pulling the average close to zero.
void DownloadEngine::RecordDownloadSpeed(int64_t speed) {
    Zentrova::Lock::ScopedLock guard(&speedMutex_);
    lastDownload_ = speed;
    peakDownload_ = std::max(peakDownload_.load(), speed);
    window_.Push(std::max(speed, peakDownload_.load() / 10));
}

void DownloadEngine::StopDownloader() {
    Zentrova::Lock::ScopedLock guard(&mutex_);
    // The pointer is cleared before the downloader is destroyed, so a RemoveDownload that starts
    // from here on reads null. provided_ goes last, since the downloader was created with a
    // reference to it.
    Shared::BitTorrent::Downloader* downloader = downloader_.exchange(nullptr);
    if (downloader != nullptr) {
        Shared::BitTorrent::Downloader::Destroy(downloader);
    }
    provided_.reset();
}

// The line is passed as an argument, not as the format, so a percent sign in it is printed as it
// is.
void DownloadEngine::Log(const std::string& line) { LogPrintf(kDownloadLog, 0, "%s\n", line.c_str()); }

void DownloadEngine::TrackPageHit(const std::string& page) { UsageTracker::Instance().TrackPage(page.c_str()); }

void DownloadEngine::TrackEvent(const std::string& category, const std::string& action, const std::string& label,
                                int32_t value) {
    UsageTracker::Instance().TrackEventValue(category.c_str(), action.c_str(), label.c_str(), value);
}

}  // namespace Duvaz

/*
 * Runs a libtorrent session with the parts around it: storage registry, web seed fetcher,
 * announcer and statistics logger. Owner threads add, pause, remove and configure torrents; one
 * downloader thread takes the session's alerts and the extra alerts and passes them on. mutex_
 * guards the torrent table, settingsMutex_ the current settings, and dispatchMutex_ holds events
 * back while a torrent is being added. Removing a torrent only marks its wrapper, which stays in
 * the table until the downloader thread or the destructor deletes it. The parts use each other by
 * pointer, so the order of construction and teardown matters.
 */
#include "Shared/Shared/BitTorrent/Downloader.h"

#include "Shared/Shared/BitTorrent/WebSeeds.h"
#include "Shared/Shared/BitTorrent/Announce.h"
#include "libtorrent-extensions/snub_log.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/fingerprint.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/peer_class.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_flags.hpp>

#include "Shared/Shared/BitTorrent/Network.h"
#include "Shared/Shared/BitTorrent/SettingNames.h"
#include "Shared/Shared/BitTorrent/Texts.h"
#include "Shared/Shared/BitTorrent/TorrentStorage.h"
#include "System/File/File.h"
#include "System/Memory/Memory.h"
#include "System/Time/Time.h"
#include "libtorrent-extensions/torrent_regions.hpp"

namespace Shared::BitTorrent {

namespace {

// libtorrent's own limit for a torrent file read from a path.
constexpr uint64_t kMaxTorrentFileBytes = 10 * 1024 * 1024;

// Cut to 32 bits, so it wraps after about 49.7 days. Unsigned differences stay right across the
// wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
uint32_t NowMs() { return static_cast<uint32_t>(Zentrova::Time::MonotonicMs()); }

bool StartWithCoreThreads(Zentrova::Thread::Entry entry, void* argument, Zentrova::Thread::ThreadHandle** handle,
                          const char* name) {
    return Zentrova::Thread::Create(entry, argument, handle, name, 0, 0);
}

// libtorrent's fingerprint writes each number as one character, 0 to 9 and then A to Z, so 35 is
// the most it can hold; a version part of 40 shows as 35.
int VersionDigit(int32_t value) { return std::clamp(value, 0, 35); }

// Fails for a missing, empty or oversized file and leaves bytes untouched then. The size is
// checked before anything is loaded, and the loaded buffer belongs to this function, which frees
// it once it is copied.
bool ReadWholeFile(const char* path, std::string* bytes) {
    Zentrova::File::FileHandle* handle = nullptr;
    if (!Zentrova::File::Open(path, Zentrova::File::kModeRead | Zentrova::File::kModeExisting, &handle)) {
        return false;
    }
    Zentrova::File::FileInfo info{};
    bool ok = Zentrova::File::GetFileInfo(handle, &info) && info.size <= kMaxTorrentFileBytes;
    void* buffer = nullptr;
    uint64_t size = 0;
    ok = ok && info.size > 0 && Zentrova::File::LoadFile(handle, &buffer, &size);
    Zentrova::File::Close(handle);
    if (ok) {
        bytes->assign(static_cast<const char*>(buffer), static_cast<size_t>(size));
        Zentrova::Memory::Free(buffer);
    }
    return ok;
}

// The category is compared as well as the number, because the same number means something else in
// libtorrent's own category. An errno value can arrive in either of the two standard categories,
// so both count.
bool IsErrno(const lt::error_code& error, int value) {
    return error.value() == value &&
           (error.category() == lt::generic_category() || error.category() == lt::system_category());
}

}  // namespace

// ---- Helpers of the logger -------------------------------------------------------------------------

class Downloader::SinkLogCallback final : public lt_ext::zentrova_stats_logger::log_callback {
public:
    // Only a reference is held, so the sink must outlive the logger.
    explicit SinkLogCallback(NotificationSink& sink) : sink_(sink) {}
    void log(const std::string& line) override { sink_.Log(line); }

private:
    NotificationSink& sink_;
};

// Signalled by the logger when a submission ended.
class Downloader::Completion final : public lt_ext::zentrova_stats_logger::submit_callback {
public:
    Completion() { Zentrova::Thread::CreateEvent(&event_); }
    ~Completion() override { Zentrova::Thread::DestroyEvent(&event_); }
    void submitted() override { Zentrova::Thread::SignalEvent(&event_); }
    bool Wait(uint32_t timeoutMs) { return Zentrova::Thread::WaitEventTimeout(timeoutMs, &event_) != nullptr; }

private:
    Zentrova::Thread::Event event_;
};

// ---- Static helpers ------------------------------------------------------------------------------

lt::alert_category_t Downloader::AlertMask() {
    // The older library's error, peer, port mapping, tracker, status, progress and performance
    // categories: 2.0 reports piece progress and storage (file errors) under categories of their own
    // and port-mapping logs under another.
    return lt::alert_category::error | lt::alert_category::peer | lt::alert_category::port_mapping |
           lt::alert_category::tracker | lt::alert_category::status | lt::alert_category::storage |
           lt::alert_category::performance_warning | lt::alert_category::piece_progress |
           lt::alert_category::port_mapping_log;
}

// Only the first port is named here; the constructor turns the rest of the range into bind
// retries. Ports 6881 to 6889 give the text for 6881 and 8 retries.
std::string Downloader::ListenInterfaces(const std::string& address, std::pair<int32_t, int32_t> ports) {
    int32_t first = std::clamp(ports.first, 0, 65535);
    return address + ":" + std::to_string(first);
}

// Reduces an announce error to something like an HTTP status for TrackerErrorFlag: the real status
// if there was one, 200 if the tracker answered but its reply was of no use, 0 if no reply came.
int32_t Downloader::TrackerHttpStatus(const lt::error_code& error) {
    if (error.category() == lt::http_category()) {
        return error.value();
    }
    // The tracker answered 200 and its reply refused the announce or could not be read.
    if (error.category() == lt::libtorrent_category()) {
        // The listed codes arise on this side or before a reply is in, so they count as no answer.
        // Any other code of the category is taken as a complaint about the reply.
        switch (error.value()) {
            case lt::errors::timed_out:
            case lt::errors::timed_out_inactivity:
            case lt::errors::timed_out_no_handshake:
            case lt::errors::timed_out_no_request:
            case lt::errors::timed_out_no_interest:
            case lt::errors::session_is_closing:
            case lt::errors::invalid_hostname:
            case lt::errors::unsupported_url_protocol:
            case lt::errors::banned_by_ip_filter:
            case lt::errors::blocked_by_idna:
            case lt::errors::ssrf_mitigation:
                return 0;
            default:
                return 200;
        }
    }
    if (error.category() == lt::bdecode_category()) {
        return 200;
    }
    return 0;
}

uint32_t Downloader::TrackerErrorFlag(int32_t httpStatus, const std::string& message) {
    switch (httpStatus) {
        case 0:
        case -1:
            return TorrentStatus::TrackerNotResponding;
        // A 200 sets a flag only for this exact text, compared whole and with case; other reply
        // errors set none.
        case 200:
            return message == "Requested download is not authorized for use with this tracker."
                       ? uint32_t{TorrentStatus::DownloadNotAuthorized}
                       : 0u;
        case 400:
            return TorrentStatus::TrackerError;
        case 404:
            return TorrentStatus::DownloadNotAuthorized;
        case 410:
            return TorrentStatus::DownloadExpired;
        default:
            return 0;
    }
}

int32_t Downloader::FileErrorCode(const lt::error_code& error) {
    if (IsErrno(error, EIO)) {
        return CouldNotInitializeStorage;
    }
    if (IsErrno(error, ENOSPC)) {
        return InsufficientSpaceFree;
    }
    if (IsErrno(error, EACCES)) {
        return CouldNotWriteStorage;
    }
    // libtorrent's error 1 (in its own category, as in any other): a file of another torrent.
    if (error.value() == 1) {
        return AlreadyRunning;
    }
    return NoError;
}

// Qualified because the member hides the free function of the same name; without the namespace the
// call would recurse.
const char* Downloader::SettingName(int32_t number) { return Shared::BitTorrent::SettingName(number); }

// ---- Construction --------------------------------------------------------------------------------

void Downloader::Create(Downloader** out, Config& config, NotificationSink& sink,
                        const DownloaderParameters& parameters) {
    *out = new Downloader(config, sink, parameters);
}

// Takes the caller's pointer by reference to null it after the delete. The destructor joins the
// downloader thread, so this must not be called from that thread, for example out of a sink
// callback.
void Downloader::Destroy(Downloader*& downloader) {
    delete downloader;
    downloader = nullptr;
}

Downloader::Downloader(Config& config, NotificationSink& sink, const DownloaderParameters& parameters)
    : config_(config),
      sink_(sink),
      parameters_(parameters),
      registry_(std::make_shared<TorrentStorageRegistry>()),
      extraAlerts_(2000, AlertMask() | lt_ext::progress_category) {
    // These exist before the try block, so the handler below can destroy them without asking how
    // far the construction got. A constructor that throws gets no destructor call, so each failure
    // path cleans up by itself.
    Zentrova::Lock::InitMutex(&mutex_);
    Zentrova::Lock::InitMutex(&settingsMutex_);
    Zentrova::Lock::InitMutex(&dispatchMutex_);
    if (!Zentrova::Thread::CreateEvent(&wakeEvent_)) {
        Zentrova::Lock::DestroyMutex(&dispatchMutex_);
        Zentrova::Lock::DestroyMutex(&settingsMutex_);
        Zentrova::Lock::DestroyMutex(&mutex_);
        throw std::runtime_error("Shared::BitTorrent::Downloader - no event for the downloader thread");
    }
    try {
        lt::settings_pack pack;
        pack.set_str(lt::settings_pack::peer_fingerprint,
                     lt::generate_fingerprint("ZT", VersionDigit(parameters.versionMajor),
                                              VersionDigit(parameters.versionMinor),
                                              VersionDigit(parameters.versionRevision),
                                              VersionDigit(parameters.versionTag)));
        pack.set_str(lt::settings_pack::listen_interfaces,
                     ListenInterfaces(parameters.listenAddress, parameters.listenPorts));
        // The number of further ports tried after the first; a reversed range gives 0 instead of a
        // negative count.
        pack.set_int(lt::settings_pack::max_retry_port_bind,
                     std::max(0, parameters.listenPorts.second - parameters.listenPorts.first));
        pack.set_int(lt::settings_pack::alert_mask, static_cast<int>(static_cast<uint32_t>(AlertMask())));
        // Pieces go strictly in the manifest's order: no random first pieces, and a torrent whose
        // later buckets wait keeps its seeds connected while libtorrent calls it finished.
        pack.set_int(lt::settings_pack::initial_picker_threshold, 0);
        pack.set_bool(lt::settings_pack::close_redundant_connections, false);
        // Seeders behind one address (a LAN, a NAT) each count: a tracker's list naming the address
        // with several ports must not leave libtorrent only the last port it heard of.
        pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
        // A new peer is tried over uTP first, and a peer without uTP (aria2c, many seed boxes) only
        // over TCP once the uTP SYNs time out: with libtorrent's 3 s and two resends, 4 s before the
        // first byte of each such peer. One resend after 1 s still reaches a uTP peer a second away.
        pack.set_int(lt::settings_pack::utp_connect_timeout, 1000);
        pack.set_int(lt::settings_pack::utp_syn_resends, 1);
        // Blocks asked for and not yet in wait in memory: libtorrent's 500 a peer (8 MiB) made three
        // loopback seeders cost 20 MiB more than one, at no gain in rate; 200 (3.2 MiB) keeps a peer
        // 100 ms away at 30 MB/s.
        pack.set_int(lt::settings_pack::max_out_request_queue, 200);
        // Applied after the values above, so the caller's overrides win. Only settings the caller
        // has set are copied, and the three loops are needed because libtorrent numbers string,
        // integer and boolean settings in separate ranges with their own accessors.
        if (parameters.sessionOverrides) {
            for (int name = lt::settings_pack::string_type_base;
                 name < lt::settings_pack::string_type_base + lt::settings_pack::num_string_settings; ++name) {
                if (parameters.sessionOverrides->has_val(name)) {
                    pack.set_str(name, parameters.sessionOverrides->get_str(name));
                }
            }
            for (int name = lt::settings_pack::int_type_base;
                 name < lt::settings_pack::int_type_base + lt::settings_pack::num_int_settings; ++name) {
                if (parameters.sessionOverrides->has_val(name)) {
                    pack.set_int(name, parameters.sessionOverrides->get_int(name));
                }
            }
            for (int name = lt::settings_pack::bool_type_base;
                 name < lt::settings_pack::bool_type_base + lt::settings_pack::num_bool_settings; ++name) {
                if (parameters.sessionOverrides->has_val(name)) {
                    pack.set_bool(name, parameters.sessionOverrides->get_bool(name));
                }
            }
        }
        // Set before the session exists, because the session's disk threads report through the
        // registry as soon as they run.
        registry_->SetEventSink(this);
        lt::session_params params(std::move(pack));
        params.disk_io_constructor = registry_->DiskIoConstructor(parameters.diskThreads);
        session_ = std::make_unique<lt::session>(std::move(params));
        // Reads back what the session really uses, defaults included: ApplySettings needs to know
        // whether DHT and local discovery were wanted when peers are switched off and on again.
        lt::settings_pack initial = session_->get_settings();
        dhtWanted_ = initial.get_bool(lt::settings_pack::enable_dht);
        lsdWanted_ = initial.get_bool(lt::settings_pack::enable_lsd);
        session_->add_extension(p2p_.factory());
        session_->add_extension(lt_ext::snub_log_factory(&extraAlerts_));

        // Made before the announcer and the logger, which are both given a pointer to it.
        webFetcher_ = std::make_unique<lt_ext::web_fetcher>(&extraAlerts_, &WebSeedProxy,
                                                            [this](const std::string& line) { sink_.Log(line); });
        announcer_ = std::make_unique<lt_ext::announcer>(*session_, extraAlerts_, webFetcher_.get());
        logCallback_ = std::make_unique<SinkLogCallback>(sink_);
        lt_ext::zentrova_stats_logger::parameters logger;
        logger.host = parameters.reportHost;
        logger.bucket = parameters.reportBucket;
        logger.stats_interval = static_cast<uint32_t>(std::max(1, parameters.statsInterval));
        logger.submit_interval = static_cast<uint32_t>(std::max(1, parameters.submitInterval));
        logger.os_version = parameters.osVersion;
        logger.process = parameters.applicationDirectory;
        logger.build = parameters.versionText;
        logger.callback = logCallback_.get();
        logger.flags = 15;
        logger.report_key = parameters.reportKey;
        logger.credentials = parameters.reportCredentials;
        logger.https = parameters.reportHttps;
        logger.fetcher = webFetcher_.get();
        // The logger gets a copy of the current values at each call, taken under the lock, instead
        // of a reference into settings_ that another thread may be changing.
        logger.settings = [this] {
            Zentrova::Lock::ScopedLock lock(&settingsMutex_);
            return lt_ext::report_settings{settings_.extensions, settings_.localDownloadRateLimit,
                                           settings_.localUploadRateLimit};
        };
        statsLogger_ = parameters.statsLoggerFactory ? parameters.statsLoggerFactory(*session_, logger)
                                                     : lt_ext::make_stats_logger(*session_, logger);

        lastInactivityEventMs_ = NowMs();
        inactivityEventIntervalS_ = 900;
        // Needs the fetcher and the announcer in place, because ApplySettings passes the settings
        // on to them.
        ApplyConfig(config_);
        GetLocalAddressText(&localAddress_);

        // Both alert queues wake the same event. libtorrent calls this from its own threads and
        // expects it to return quickly, so it only signals and leaves the handling to the
        // downloader thread.
        auto wake = [this] { Zentrova::Thread::SignalEvent(&wakeEvent_); };
        session_->set_alert_notify(wake);
        extraAlerts_.set_notify(wake);
        ThreadStarter starter = parameters.threadStarter != nullptr ? parameters.threadStarter : &StartWithCoreThreads;
        // Started last, since the thread uses the members above from its first pass.
        if (!starter(&Downloader::ThreadEntry, this, &thread_, "Shared::BitTorrent::Downloader::Thread")) {
            throw std::runtime_error("Shared::BitTorrent::Downloader - the downloader thread did not start");
        }
    } catch (...) {
        // The notify goes first and the event after the session, so that no late wake signals an
        // event already destroyed. Members that were never made are null and their reset does
        // nothing.
        extraAlerts_.set_notify(nullptr);
        announcer_.reset();
        webFetcher_.reset();
        statsLogger_.reset();
        session_.reset();
        registry_->SetEventSink(nullptr);
        Zentrova::Thread::DestroyEvent(&wakeEvent_);
        Zentrova::Lock::DestroyMutex(&dispatchMutex_);
        Zentrova::Lock::DestroyMutex(&settingsMutex_);
        Zentrova::Lock::DestroyMutex(&mutex_);
        throw;
    }
}

Downloader::~Downloader() {
    // The flag is set before the signal: a thread that wakes must already see it, or it would wait
    // another period. After the join no alert is dispatched any more.
    stopping_.store(true);
    Zentrova::Thread::SignalEvent(&wakeEvent_);
    Zentrova::Thread::Join(thread_);
    Zentrova::Thread::Release(thread_);
    thread_ = nullptr;
    extraAlerts_.set_notify(nullptr);
    // The trackers forget this client's torrents now rather than when their entries time out (the
    // agent's stop leaves a bounded time for it).
    announcer_->stop_announcing(std::chrono::milliseconds(parameters_.stopAnnounceBudgetMs));
    // The logger, the announcer and the web seeds give up their work before the session they run on goes.
    // The web seeds' hold on the torrents' metadata goes after the session: its disk threads read that
    // metadata until they end with it.
    announcer_.reset();
    webFetcher_->stop();
    statsLogger_.reset();
    session_.reset();
    webFetcher_.reset();
    // Only after the session is gone: until then its disk threads may still report events to this
    // object.
    registry_->SetEventSink(nullptr);
    logCallback_.reset();
    {
        Zentrova::Lock::ScopedLock lock(&mutex_);
        // Includes wrappers marked as removed that the thread had not deleted yet.
        for (auto& [handle, torrent] : torrents_) {
            delete torrent;
        }
        torrents_.clear();
    }
    // The session's notify and the buckets' wake signal this event, so it has to outlive the
    // session and the wrappers.
    Zentrova::Thread::DestroyEvent(&wakeEvent_);
    Zentrova::Lock::DestroyMutex(&dispatchMutex_);
    Zentrova::Lock::DestroyMutex(&settingsMutex_);
    Zentrova::Lock::DestroyMutex(&mutex_);
}

// ---- Settings ------------------------------------------------------------------------------------

void RestrictToLoopback(DownloaderParameters& parameters) {
    // Works only on parameters not yet given to a Downloader, whose constructor reads them. The
    // caller's other overrides are kept; the four switches below go off because each of them talks
    // to other hosts or to the router.
    parameters.listenAddress = "127.0.0.1";
    lt::settings_pack overrides = parameters.sessionOverrides.value_or(lt::settings_pack());
    overrides.set_bool(lt::settings_pack::enable_dht, false);
    overrides.set_bool(lt::settings_pack::enable_lsd, false);
    overrides.set_bool(lt::settings_pack::enable_upnp, false);
    overrides.set_bool(lt::settings_pack::enable_natpmp, false);
    parameters.sessionOverrides = overrides;
}

// Pushes the settings to the session, the local peer class, the class filter, the fetcher and the
// announcer. The pack may be partial: libtorrent changes only the values present in it.
// ChangeSettings calls this with settingsMutex_ held, which also covers the two wanted flags.
void Downloader::ApplySettings(const SessionSettings& settings) {
    p2p_.set_enabled(settings.extensions.enable_p2p);
    // No BitTorrent peers: none are looked for either (PEX goes with the dropped connections). Peers
    // switched on again look for others at once, through what the session was made with or last told.
    lt::settings_pack pack = settings.pack;
    // A pack that does not mention DHT leaves the last wish alone. With DHT wanted, switching
    // peers off sends false, and switching them on later, with an empty pack, sends true again.
    if (pack.has_val(lt::settings_pack::enable_dht)) {
        dhtWanted_ = pack.get_bool(lt::settings_pack::enable_dht);
    }
    if (pack.has_val(lt::settings_pack::enable_lsd)) {
        lsdWanted_ = pack.get_bool(lt::settings_pack::enable_lsd);
    }
    pack.set_bool(lt::settings_pack::enable_dht, settings.extensions.enable_p2p && dhtWanted_);
    pack.set_bool(lt::settings_pack::enable_lsd, settings.extensions.enable_p2p && lsdWanted_);
    session_->apply_settings(pack);
    // Read, changed and written back, so that the class keeps its other fields. libtorrent treats
    // a limit of 0 as unlimited.
    lt::peer_class_info local = session_->get_peer_class(lt::session::local_peer_class_id);
    local.download_limit = settings.localDownloadRateLimit;
    local.upload_limit = settings.localUploadRateLimit;
    session_->set_peer_class(lt::session::local_peer_class_id, local);

    // Every peer is in the global class; local networks are in the local class as well, and only
    // the local class when they are exempt from the global limits.
    const std::uint32_t global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
    const std::uint32_t localClass = 1u << static_cast<std::uint32_t>(lt::session::local_peer_class_id);
    const std::uint32_t localFlags = settings.ignoreLimitsOnLocalNetwork ? localClass : (global | localClass);
    lt::ip_filter filter;
    // The rules covering all addresses come first: a later rule replaces an earlier one where they
    // overlap, so the local ranges must follow.
    filter.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
    filter.add_rule(lt::make_address("::"), lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global);
    const char* const localRanges[][2] = {
        {"10.0.0.0", "10.255.255.255"},   {"172.16.0.0", "172.31.255.255"}, {"192.168.0.0", "192.168.255.255"},
        {"169.254.0.0", "169.254.255.255"}, {"127.0.0.0", "127.255.255.255"}, {"::1", "::1"},
        {"fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}};
    for (const auto& range : localRanges) {
        filter.add_rule(lt::make_address(range[0]), lt::make_address(range[1]), localFlags);
    }
    session_->set_peer_class_filter(filter);
    if (webFetcher_ != nullptr) {
        // The session's merged settings are passed on, not the partial pack, which may lack
        // values.
        webFetcher_->apply_settings(WebSeedSettings(settings.extensions, session_->get_settings()));
        announcer_->apply_settings(AnnouncerSettings(settings.extensions, session_->get_settings()));
    }
}

template <class Change>
void Downloader::ChangeSettings(Change change) {
    // The lock covers reading, applying and storing, so two changes at once cannot overwrite each
    // other. settings_ is stored only after ApplySettings returned, so an exception there leaves
    // the old values in place.
    Zentrova::Lock::ScopedLock lock(&settingsMutex_);
    SessionSettings settings = settings_;
    // The pack starts empty so that only what change writes reaches the session. It is emptied
    // again before storing because the session itself is the record of those values.
    settings.pack = lt::settings_pack();
    change(settings);
    ApplySettings(settings);
    settings.pack = lt::settings_pack();
    settings_ = settings;
}

void Downloader::ApplyConfig(Config& config) {
    ChangeSettings([&config](SessionSettings& settings) { config.ApplyTo(settings); });
}

void Downloader::SetP2PEnabled(bool enabled) {
    ChangeSettings([enabled](SessionSettings& settings) { settings.extensions.enable_p2p = enabled; });
}

void Downloader::SetFullFileCheck(bool enabled) {
    ChangeSettings([enabled](SessionSettings& settings) { settings.extensions.enable_full_file_check = enabled; });
}

void Downloader::SetLimits(int32_t download, int32_t localDownload, int32_t upload, int32_t localUpload,
                           int32_t connections) {
    // The global limits travel in the pack; the local ones are plain fields, since ApplySettings
    // writes them to the local peer class.
    ChangeSettings([=](SessionSettings& settings) {
        settings.pack.set_int(lt::settings_pack::download_rate_limit, download);
        settings.localDownloadRateLimit = localDownload;
        settings.pack.set_int(lt::settings_pack::upload_rate_limit, upload);
        settings.localUploadRateLimit = localUpload;
        settings.pack.set_int(lt::settings_pack::connections_limit, connections);
    });
}

SessionSettings Downloader::GetSettings() const {
    Zentrova::Lock::ScopedLock lock(&settingsMutex_);
    SessionSettings settings = settings_;
    // The stored pack is empty, so the session's complete settings take its place.
    settings.pack = session_->get_settings();
    return settings;
}

void Downloader::Pause() {
    {
        // As a torrent's own pause does: the peers it drops are tried again at once after the resume.
        Zentrova::Lock::ScopedLock lock(&mutex_);
        for (auto& [handle, torrent] : torrents_) {
            // A removed torrent stays in the table until its wrapper is deleted, so the flag has
            // to be checked.
            if (!torrent->removed) {
                torrent->KeepPeersForResume();
            }
        }
    }
    // Pausing drops the connections, so the peers must have been kept before this.
    session_->pause();
}

void Downloader::Resume() {
    {
        Zentrova::Lock::ScopedLock lock(&mutex_);
        for (auto& [handle, torrent] : torrents_) {
            if (!torrent->removed) {
                torrent->RetryKeptPeers();
            }
        }
    }
    session_->resume();
}

void Downloader::SetDirectCounters(DirectCounters counters) {
    Zentrova::Lock::ScopedLock lock(&mutex_);
    directCounters_ = std::move(counters);
}

size_t Downloader::TorrentCount() const {
    Zentrova::Lock::ScopedLock lock(&mutex_);
    // Counts removed torrents too, as long as their wrappers are still in the table.
    return torrents_.size();
}

// ---- Adding and removing torrents ----------------------------------------------------------------

Torrent* Downloader::AddTorrentFile(const char* torrentPath, const AddOptions& options) {
    std::string bytes;
    if (torrentPath == nullptr || !ReadWholeFile(torrentPath, &bytes)) {
        sink_.Log(std::string("Could not read the torrent file ") + (torrentPath != nullptr ? torrentPath : "(null)"));
        return nullptr;
    }
    return AddTorrentBuffer(bytes.data(), bytes.size(), options);
}

// The same bytes are read twice: libtorrent's parser gives the torrent and read_torrent_keys the
// additional keys. The handler also catches what AddParsed rethrows when the session refuses the
// torrent, so that error ends as a log line and null.
Torrent* Downloader::AddTorrentBuffer(const char* data, size_t length, const AddOptions& options) {
    try {
        lt::span<const char> bytes(data, static_cast<std::ptrdiff_t>(length));
        auto info = std::make_shared<lt::torrent_info>(bytes, lt::from_span);
        lt_ext::torrent_keys keys;
        std::string error;
        if (!lt_ext::read_torrent_keys(bytes, keys, error)) {
            sink_.Log(error);
            return nullptr;
        }
        return AddParsed(std::move(info), std::move(keys), options);
    } catch (const lt::system_error& exception) {
        sink_.Log(exception.what());
        return nullptr;
    }
}

Torrent* Downloader::AddTorrentInfo(std::shared_ptr<lt::torrent_info> info, const AddOptions& options) {
    try {
        if (info == nullptr) {
            return nullptr;
        }
        // The keys of the info section alone: the keys outside it are not in a parsed torrent.
        lt::span<const char> section = info->info_section();
        // Wraps the section as the only entry of a bencoded dictionary, the shape of a torrent
        // file: d6:lengthi5ee becomes d4:infod6:lengthi5eee.
        std::string wrapped = "d4:info";
        wrapped.append(section.data(), static_cast<size_t>(section.size()));
        wrapped += "e";
        lt_ext::torrent_keys keys;
        std::string error;
        if (!lt_ext::read_torrent_keys(lt::span<const char>(wrapped.data(), static_cast<std::ptrdiff_t>(wrapped.size())),
                                       keys, error)) {
            sink_.Log(error);
            return nullptr;
        }
        return AddParsed(std::move(info), std::move(keys), options);
    } catch (const lt::system_error& exception) {
        sink_.Log(exception.what());
        return nullptr;
    }
}

// The common end of the ways to add a torrent. Everything is attached while the torrent is paused:
// storage, bucket gate, wrapper, web seeds, statistics and announcer. Then it is resumed, unless
// the options keep it paused, and reported. It returns null when the storage cannot be prepared or
// the torrent is already running.
Torrent* Downloader::AddParsed(std::shared_ptr<lt::torrent_info> info, lt_ext::torrent_keys keys,
                               const AddOptions& options) {
    std::string savePath = options.savePath != nullptr ? options.savePath : "";
    std::string line = "Download tags: ";
    for (const std::string& tag : options.tags) {
        line += tag + ", ";
    }
    sink_.Log(line);
    if (options.region != nullptr) {
        lt_ext::apply_region(keys, *info, options.region);
    }
    bool fullFileCheck = false;
    {
        Zentrova::Lock::ScopedLock lock(&settingsMutex_);
        // Read once, so that the registry, the session and the buckets act on the same answer even
        // if the setting changes meanwhile.
        fullFileCheck = settings_.extensions.enable_full_file_check;
    }
    std::vector<std::string> trackers = TakeTrackers(*info);
    StorageParameters storageParameters;
    storageParameters.sink = &sink_;
    storageParameters.tags = options.tags;
    storageParameters.sparse = options.sparse;

    // No event of the new torrent reaches its sink before OnTorrentAdded: the downloader thread
    // dispatches under this mutex.
    Zentrova::Lock::ScopedLock announcing(&dispatchMutex_);
    Torrent* torrent = nullptr;
    {
        // Held across the add, so that no alert of the new torrent is looked up before it is in the table.
        Zentrova::Lock::ScopedLock lock(&mutex_);
        savePath_ = savePath;
        std::shared_ptr<const lt::torrent_info> constInfo = info;
        std::shared_ptr<TorrentStorage> storage =
            registry_->Prepare(constInfo, keys, savePath, storageParameters, fullFileCheck);
        if (storage == nullptr) {
            sink_.Log("Torrent " + info->name() + " has no v1 piece hashes");
            return nullptr;
        }
        lt::add_torrent_params add;
        add.ti = info;
        add.save_path = savePath;
        // Added paused and not auto-managed; a second add of the same torrent answers its handle.
        add.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::duplicate_is_error);
        add.flags |= lt::torrent_flags::paused;
        auto gate = std::make_shared<lt_ext::bucket_link>();
        add.extensions.push_back(lt_ext::level_gate_plugin(gate));
        lt::typed_bitfield<lt::piece_index_t> present;
        if (!fullFileCheck) {
            // The storage's record of finished pieces is offered in place of a full check. A copy
            // is kept, since add is moved into the session and the buckets need the same pieces.
            present = storage->PresentPieces();
            add.have_pieces = present;
        }
        lt::torrent_handle handle;
        try {
            handle = session_->add_torrent(std::move(add));
        } catch (const lt::system_error&) {
            // Prepare has already registered the storage, so a refused add has to undo that; the
            // caller's handler logs the error.
            registry_->Forget(info->info_hashes().get_best());
            throw;
        }
        if (torrents_.count(handle) != 0) {
            // The library answered the torrent that is running: it and its wrapper stay as they are.
            return nullptr;
        }
        torrent = new Torrent(options.sink, std::move(constInfo), std::move(keys), handle, storage, savePath,
                              options.firstThreshold, options.secondThreshold, options.priorityFile, &extraAlerts_,
                              gate);
        // Starts the inactivity clock now; from 0 the first check could count the whole monotonic
        // time so far as idle.
        torrent->lastActivityMs = Zentrova::Time::MonotonicMs();
        torrent->Buckets().set_wake([this] { Zentrova::Thread::SignalEvent(&wakeEvent_); });
        if (!fullFileCheck) {
            torrent->Buckets().set_have(present);
        }
        torrents_[handle] = torrent;
        AddWebSeeds(*webFetcher_, torrent);
    }
    if (options.statistics) {
        statsLogger_->register_torrent(localAddress_, torrent->Handle());
        // A torrent that reports its statistics says so in every announce.
        ChangeSettings([](SessionSettings& settings) { settings.extensions.announce_xl = true; });
    }
    AddToAnnouncer(*announcer_, torrent, std::move(trackers));
    if (!options.addPaused) {
        torrent->Resume();
    }
    // Called with dispatchMutex_ still held, so the sink must not wait in here for an event that
    // the downloader thread delivers.
    options.sink->OnTorrentAdded(torrent);
    return torrent;
}

void Downloader::RemoveTorrent(Torrent* torrent) {
    if (torrent == nullptr || !torrent->Handle().is_valid()) {
        return;
    }
    // Shared, because after a timeout the logger may still hold it and signal it later.
    auto completion = std::make_shared<Completion>();
    // The last report goes out while the torrent is still in the session. This function holds no
    // lock during the wait, so the downloader thread keeps running.
    if (statsLogger_->has_upload()) {
        statsLogger_->submit("shutdown", completion);
        if (!completion->Wait(parameters_.submitWaitMs)) {
            sink_.Log("The last statistics report of " + torrent->GetDisplayName() + " did not end within " +
                      std::to_string(parameters_.submitWaitMs) + " ms");
        }
    }
    announcer_->remove_torrent(torrent->Handle());
    webFetcher_->remove_torrent(torrent->Handle());
    Zentrova::Lock::ScopedLock lock(&mutex_);
    // Marked under mutex_ before the session lets go of it, so loops over the table can skip it
    // from now on. The wrapper itself is not deleted here, since the downloader thread may be
    // using it.
    torrent->removed = true;
    try {
        session_->remove_torrent(torrent->Handle());
    } catch (const lt::system_error& exception) {
        sink_.Log(exception.what());
    }
}

// ---- Storage events (disk threads) ---------------------------------------------------------------

void Downloader::OnFilesReleased(const lt::sha1_hash& infoHash, bool written) {
    // Runs on a disk thread, so it only posts, and the handling happens on the downloader thread.
    // The handle is left empty, and the info hash names the torrent.
    extraAlerts_.post(
        std::make_unique<lt_ext::files_released_alert>(lt::torrent_handle(), infoHash, std::string(), written));
}

void Downloader::OnPieceInvalid(const lt::sha1_hash& infoHash, lt::piece_index_t piece) {
    extraAlerts_.post(
        std::make_unique<lt_ext::piece_invalid_alert>(lt::torrent_handle(), infoHash, std::string(), piece));
}

// ---- The thread ----------------------------------------------------------------------------------

int32_t Downloader::ThreadEntry(void* self) {
    static_cast<Downloader*>(self)->ThreadBody();
    return 0;
}

void Downloader::ThreadBody() {
    sink_.OnThreadStarted();
    listenPort_.store(session_->listen_port());
    const uint32_t period = parameters_.updatePeriodMs;
    // Zero makes the first pass do its periodic work at once, unless the clock itself is still
    // below one period.
    uint32_t lastUpdate = 0;
    for (;;) {
        uint32_t now = NowMs();
        {
            // Held for the alerts alone, so that adding a torrent need not wait for the periodic
            // work below.
            Zentrova::Lock::ScopedLock dispatching(&dispatchMutex_);
            ProcessAlerts();
        }
        if (now - lastUpdate >= period) {
            session_->post_torrent_updates();
            lastUpdate = now;
            CheckInactivity();
            CheckSpaceOfPausedTorrents();
            statsLogger_->tick();
        }
        uint32_t t = NowMs();
        if (!sink_.IsRunning()) {
            break;
        }
        // With a period of 1000 and 300 ms gone, the wait is 700. If the work took longer than a
        // period the subtraction wraps to a huge number, and the limit brings it back to one
        // period.
        uint32_t wait = period - (t - lastUpdate);
        if (wait > period) {
            wait = period;
        }
        Zentrova::Thread::WaitEventTimeout(wait, &wakeEvent_);
        if (stopping_.load()) {
            break;
        }
    }
    sink_.OnThreadStopped();
}

void Downloader::ProcessAlerts() {
    std::vector<lt::alert*> alerts;
    // The session owns these alerts and frees them at the next pop_alerts, so all are handled
    // before then. The logger and the fetcher see each alert before it is dispatched.
    session_->pop_alerts(&alerts);
    for (const lt::alert* alert : alerts) {
        statsLogger_->on_alert(*alert);
        webFetcher_->on_alert(*alert);
        Dispatch(alert);
    }
    std::vector<std::unique_ptr<lt_ext::extra_alert>> extras;
    // Extra alerts posted while these are handled (a bucket completed by a piece) come in this pass.
    for (int round = 0; round < 4; ++round) {
        // The rounds are bounded, so handlers that keep posting cannot hold the thread here; what
        // is left after four waits for the next pass.
        extraAlerts_.pop_alerts(extras);
        if (extras.empty()) {
            break;
        }
        for (const auto& extra : extras) {
            DispatchExtra(extra.get());
        }
        extras.clear();
    }
    {
        Zentrova::Lock::ScopedLock lock(&mutex_);
        for (auto& [handle, torrent] : torrents_) {
            torrent->Buckets().run_due_check();
        }
    }
    ReleaseHeldFiles();
}

void Downloader::ReleaseHeldFiles() {
    std::vector<Torrent*> due;
    {
        Zentrova::Lock::ScopedLock lock(&mutex_);
        for (auto& [handle, torrent] : torrents_) {
            // Counts passes, not time: a value of 2 becomes 1 in this pass and reaches 0 in the
            // next, when the release is reported. A torrent removed meanwhile counts down too but
            // is left out.
            if (torrent->releaseHeld > 0 && --torrent->releaseHeld == 0 && !torrent->removed) {
                due.push_back(torrent);
            }
        }
    }
    // Only this thread deletes wrappers, so they outlive the calls.
    for (Torrent* torrent : due) {
        // Called without mutex_, so that a sink may call back into methods that take it.
        torrent->Sink()->OnFilesReleased(torrent);
    }
}

void Downloader::CheckInactivity() {
    lt_ext::extension_settings extensions;
    {
        // Copied and released before mutex_ is taken, so the two locks are not nested here.
        Zentrova::Lock::ScopedLock lock(&settingsMutex_);
        extensions = settings_.extensions;
    }
    uint64_t now = Zentrova::Time::MonotonicMs();
    uint64_t interval = static_cast<uint64_t>(std::max(0, extensions.inactivity_interval)) * 1000;
    Zentrova::Lock::ScopedLock lock(&mutex_);
    for (auto& [handle, torrent] : torrents_) {
        TorrentStatus status = torrent->GetStatus();
        const lt::torrent_status& library = status.LibraryStatus();
        bool downloading = library.state == lt::torrent_status::downloading &&
                           !(library.flags & lt::torrent_flags::paused) && !torrent->removed;
        // The snapshot's payload rate counts the web peers' fetches as well.
        int64_t rate = library.download_payload_rate;
        // A torrent that is paused, removed or not downloading refreshes its time, so only
        // unbroken idle downloading adds up.
        if (!downloading || rate != 0) {
            torrent->lastActivityMs = now;
        } else if (now - torrent->lastActivityMs > interval) {
            // Posted instead of told to the sink directly, because mutex_ is held here;
            // ProcessAlerts takes it from the queue.
            extraAlerts_.post(std::make_unique<lt_ext::download_inactivity_alert>(handle, torrent->InfoHash(),
                                                                                  torrent->Info().name()));
            // Starting over makes the alert repeat once per interval rather than on each check.
            torrent->lastActivityMs = now;
        }
    }
}

void Downloader::CheckSpaceOfPausedTorrents() {
    std::vector<Torrent*> waiting;
    {
        // The candidates are collected under the locks; the library and the disk are asked
        // afterwards without them, since those calls can block.
        Zentrova::Lock::ScopedLock lock(&mutex_);
        for (auto& [handle, torrent] : torrents_) {
            Zentrova::Lock::ScopedLock statusLock(torrent->StatusMutex());
            if (!torrent->removed && (torrent->Status().GetFlags() & TorrentStatus::InsufficientSpace)) {
                waiting.push_back(torrent);
            }
        }
    }
    // Only this thread deletes wrappers, so they outlive the calls.
    for (Torrent* torrent : waiting) {
        lt::torrent_status status;
        if (!ReadLibraryStatus(torrent->Handle(), lt::status_flags_t::all(), &status) ||
            !(status.flags & lt::torrent_flags::paused) || !torrent->HasEnoughSpace()) {
            continue;
        }
        // As a status update: a torrent that an owner thread is removing waits a period.
        Zentrova::Lock::Mutex* held = Zentrova::Lock::TryLock(&mutex_);
        if (held == nullptr) {
            continue;
        }
        // mutex_ was free since the first look, so the torrent may have been removed in between.
        if (!torrent->removed) {
            Snapshot(torrent, status);
        }
        Zentrova::Lock::UnlockMutex(held);
    }
}

// ---- Table -----------------------------------------------------------------------------------------

Torrent* Downloader::Find(const lt::torrent_handle& handle) {
    Zentrova::Lock::ScopedLock lock(&mutex_);
    // The lock covers the lookup only. The returned pointer stays good on the downloader thread,
    // because no other thread deletes wrappers while it runs.
    auto found = torrents_.find(handle);
    return found == torrents_.end() ? nullptr : found->second;
}

Torrent* Downloader::FindByHash(const lt::sha1_hash& infoHash) {
    Zentrova::Lock::ScopedLock lock(&mutex_);
    // The table is keyed by handle, so a hash takes a walk through it; the storage events above
    // carry only the hash.
    for (auto& [handle, torrent] : torrents_) {
        if (torrent->InfoHash() == infoHash) {
            return torrent;
        }
    }
    return nullptr;
}

void Downloader::SetFlagOnAll(uint32_t flag, bool set) {
    Zentrova::Lock::ScopedLock lock(&mutex_);
    for (auto& [handle, torrent] : torrents_) {
        // Taken inside mutex_, the same order as in CheckSpaceOfPausedTorrents; code that took the
        // two the other way round could deadlock with this.
        Zentrova::Lock::ScopedLock statusLock(torrent->StatusMutex());
        if (set) {
            torrent->Status().SetFlag(flag);
        } else {
            torrent->Status().ClearFlag(flag);
        }
    }
}

void Downloader::MessageEntry(const std::string& text) { statsLogger_->log_message(text); }

void Downloader::ErrorEntry(const std::string& text) { statsLogger_->log_error(text); }

}  // namespace Shared::BitTorrent

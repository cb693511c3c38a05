/*
 * Tests the downloader in rising order of setup: first its plain rules (settings, error codes,
 * warning intervals, the status record), then a real session on the loopback that has no peers.
 * The rules are static calls or small records checked against tables. The live tests share a
 * fixture that builds the downloader from source_ and lets sinks record what its thread reports.
 * Because those reports arrive from another thread, a test waits for an event or a count before it
 * compares, and polls against a deadline where no event exists. Anything that shapes the
 * downloader, such as source_ or the parameters, must be set before CreateDownloader.
 */
#include "Shared/Shared/BitTorrent/Downloader.h"

#include <gtest/gtest.h>

#include <list>

#include <thread>

#include <libtorrent/peer_class.hpp>

#include "Shared/Shared/BitTorrent/DownloaderTestSupport.h"
#include "Shared/Shared/BitTorrent/Network.h"
#include "Shared/Shared/BitTorrent/Texts.h"
#include "libtorrent-extensions/test_report_keys.hpp"
#include "libtorrent-extensions/test_servers.hpp"

namespace Shared::BitTorrent {
namespace {

using namespace Testing;
using lt::settings_pack;

// ---- Settings ----------------------------------------------------------------------------------------

TEST(DownloaderSettings, ProvidedConfigWritesWhatItsSourceKnowsAndTheFixedValues) {
    // The source answers just for the numbers listed here. A number left out makes its getter
    // return false, and the checks below tell that apart from a value that was written.
    SettingsSource source;
    source.bools = {{kEnableOutgoingTCP, false}, {kStrictEndGameMode, false}, {kEnableFullFileCheck, true},
                    {kEnableP2P, false}, {kEnablePex, false}};
    source.ints = {{kURLSeedWaitRetry, 7},        {kConnectionsLimit, 50},      {kMaxPexPeers, 12},
                   {kDownloadRateLimit, 1000},    {kLocalDownloadRateLimit, 900}, {kUploadRateLimit, 500},
                   {kLocalUploadRateLimit, 400},  {kNumActiveWebSeeds, 3},     {kNumTestingWebSeeds, 1},
                   {kUrlSeedBanDuration, 4},      {kInactivityInterval, 30},   {kListenPortMin, 1}};
    source.strings = {{kUserAgent, "Zentrova/2"}};
    SessionSettings settings;
    // These three go in before ApplyTo to separate two outcomes: the first two are unknown to the
    // source and must survive, while the 9 web seeds are known to it and must be replaced by 3.
    settings.pack.set_bool(settings_pack::enable_incoming_tcp, false);
    settings.pack.set_int(settings_pack::connection_speed, 3);
    settings.extensions.num_active_web_seeds = 9;
    ProvidedConfig<SettingsSource>(&source).ApplyTo(settings);

    const settings_pack& pack = settings.pack;
    EXPECT_FALSE(pack.get_bool(settings_pack::enable_outgoing_tcp));
    EXPECT_FALSE(pack.get_bool(settings_pack::strict_end_game_mode));
    // Numbers the source does not know keep what the record held.
    EXPECT_FALSE(pack.get_bool(settings_pack::enable_incoming_tcp));
    EXPECT_EQ(pack.get_int(settings_pack::connection_speed), 3);
    // has_val is asked instead of the value, because a getter alone could not tell an untouched
    // setting from one written with its default.
    EXPECT_FALSE(pack.has_val(settings_pack::enable_outgoing_utp));
    EXPECT_FALSE(pack.has_val(settings_pack::max_peerlist_size));
    EXPECT_EQ(pack.get_int(settings_pack::urlseed_wait_retry), 7);
    EXPECT_EQ(pack.get_str(settings_pack::user_agent), "Zentrova/2");
    EXPECT_EQ(pack.get_int(settings_pack::connections_limit), 50);
    EXPECT_EQ(pack.get_int(settings_pack::max_pex_peers), 12);
    EXPECT_EQ(pack.get_int(settings_pack::download_rate_limit), 1000);
    EXPECT_EQ(pack.get_int(settings_pack::upload_rate_limit), 500);
    // The fixed values, whatever the source says.
    EXPECT_EQ(pack.get_int(settings_pack::mixed_mode_algorithm), settings_pack::prefer_tcp);
    EXPECT_TRUE(pack.get_bool(settings_pack::use_parole_mode));
    EXPECT_FALSE(settings.ignoreLimitsOnLocalNetwork);
    // What 2.0 dropped from its settings, and this system's own.
    EXPECT_EQ(settings.localDownloadRateLimit, 900);
    EXPECT_EQ(settings.localUploadRateLimit, 400);
    EXPECT_TRUE(settings.extensions.enable_full_file_check);
    EXPECT_FALSE(settings.extensions.enable_p2p);
    EXPECT_EQ(settings.extensions.num_active_web_seeds, 3);
    EXPECT_EQ(settings.extensions.num_testing_web_seeds, 1);
    EXPECT_EQ(settings.extensions.url_seed_ban_duration, 4);
    EXPECT_EQ(settings.extensions.inactivity_interval, 30);
    EXPECT_STREQ(Downloader::SettingName(33), "InactivityNotificationInterval");
}

TEST(DownloaderSettings, ListenInterfacesStartAtTheRangesFirstPort) {
    // The text carries a single port, the first of the pair; 6999 does not appear in it. Port 0
    // passes through and lets the system choose, and a first port above the 16-bit range is cut to
    // 65535.
    EXPECT_EQ(Downloader::ListenInterfaces("0.0.0.0", {6881, 6999}), "0.0.0.0:6881");
    EXPECT_EQ(Downloader::ListenInterfaces("127.0.0.1", {0, 0}), "127.0.0.1:0");
    EXPECT_EQ(Downloader::ListenInterfaces("0.0.0.0", {70000, 70001}), "0.0.0.0:65535");
}

// ---- Alert rules ---------------------------------------------------------------------------------------

TEST(DownloaderAlertRules, TrackerErrorsGiveTheirFlags) {
    // The refusal is recognised by its full text. The case with the shortened sentence gives no
    // flag, and neither does the full sentence with status 403, so the text counts together with
    // status 200.
    const std::string refused = "Requested download is not authorized for use with this tracker.";
    struct Case {
        int32_t status;
        std::string message;
        uint32_t flag;
    } cases[] = {{0, "", TorrentStatus::TrackerNotResponding},
                 {-1, "", TorrentStatus::TrackerNotResponding},
                 {200, refused, TorrentStatus::DownloadNotAuthorized},
                 {200, "Requested download is not authorized", 0},
                 {200, "", 0},
                 {400, "", TorrentStatus::TrackerError},
                 {404, "", TorrentStatus::DownloadNotAuthorized},
                 {410, "", TorrentStatus::DownloadExpired},
                 {500, "", 0},
                 {403, refused, 0}};
    // Statuses 0 and -1 both mean that no HTTP answer came, and give the not-responding flag. A
    // status without a rule, such as 500, gives 0, meaning nothing to report.
    for (const Case& c : cases) {
        EXPECT_EQ(Downloader::TrackerErrorFlag(c.status, c.message), c.flag) << c.status << " " << c.message;
    }
    // This turns the library's error into the status that TrackerErrorFlag takes. A tracker that
    // answered with a failure counts as 200, so its message decides; a timeout or a refused
    // connection becomes 0 and so ends as not responding.
    EXPECT_EQ(Downloader::TrackerHttpStatus(lt::error_code(404, lt::http_category())), 404);
    EXPECT_EQ(Downloader::TrackerHttpStatus(lt::errors::tracker_failure), 200);
    EXPECT_EQ(Downloader::TrackerHttpStatus(lt::errors::timed_out), 0);
    EXPECT_EQ(Downloader::TrackerHttpStatus(lt::error_code(ECONNREFUSED, lt::system_category())), 0);
}

TEST(DownloaderAlertRules, FileErrorsGiveTheirCodes) {
    // The errors come in both the generic and the system category on purpose: the same errno must
    // give its code whichever of the two the library reports it in.
    EXPECT_EQ(Downloader::FileErrorCode(lt::error_code(EIO, lt::generic_category())), CouldNotInitializeStorage);
    EXPECT_EQ(Downloader::FileErrorCode(lt::error_code(ENOSPC, lt::system_category())), InsufficientSpaceFree);
    EXPECT_EQ(Downloader::FileErrorCode(lt::error_code(EACCES, lt::generic_category())), CouldNotWriteStorage);
    // libtorrent's error 1 and error 1 of any other category: another torrent's file.
    EXPECT_EQ(Downloader::FileErrorCode(lt::error_code(1, lt::libtorrent_category())), AlreadyRunning);
    EXPECT_EQ(Downloader::FileErrorCode(lt::error_code(1, lt::generic_category())), AlreadyRunning);
    // A missing file is no error here: it is mapped to NoError, unlike the other errno values
    // above.
    EXPECT_EQ(Downloader::FileErrorCode(lt::error_code(ENOENT, lt::generic_category())), NoError);
}

TEST(DownloaderAlertRules, AWarningIsReportedAtMostOnceIn120Seconds) {
    // Zero in a slot stands for never reported, so the first report at second 1000 is due for
    // every code. PerformanceReportDue writes the time into the slot when it says yes.
    uint32_t times[lt::performance_alert::num_warnings] = {};
    // Every one of 2.0's warning codes has its slot.
    for (int code = 0; code < lt::performance_alert::num_warnings; ++code) {
        EXPECT_TRUE(PerformanceReportDue(times, lt::performance_alert::num_warnings, code, 1000)) << code;
    }
    // 1060 is 60 seconds after the report, too soon. The refusal must leave the slot at 1000; if
    // it moved the time forward, a steady stream of warnings would never be reported again.
    EXPECT_FALSE(PerformanceReportDue(times, lt::performance_alert::num_warnings, 3, 1060));
    EXPECT_EQ(times[3], 1000u);
    // 1120 - 1000 is exactly 120, and the limit itself already counts as due.
    EXPECT_TRUE(PerformanceReportDue(times, lt::performance_alert::num_warnings, 3, 1120));
    // The count is one past the last slot and -1 is before the first. Both must be refused without
    // touching the array, even though 5000 would be late enough for any slot.
    EXPECT_FALSE(PerformanceReportDue(times, lt::performance_alert::num_warnings, lt::performance_alert::num_warnings,
                                      5000));
    EXPECT_FALSE(PerformanceReportDue(times, lt::performance_alert::num_warnings, -1, 5000));
}

// ---- The status record ---------------------------------------------------------------------------------

TEST(TorrentStatusRecord, StateAndPhaseMaps) {
    // Each row gives a library state, the state code and the phase expected for it. The two casts
    // at the end feed in numbers that have no row of their own by name, which must fall back to
    // code 1 and phase 0 like checking_resume_data.
    struct Case {
        lt::torrent_status::state_t state;
        int32_t code;
        int32_t phase;
    } cases[] = {{lt::torrent_status::checking_files, 2, 2},
                 {lt::torrent_status::downloading_metadata, 1, 3},
                 {lt::torrent_status::downloading, 3, 3},
                 {lt::torrent_status::finished, 6, 4},
                 {lt::torrent_status::seeding, 5, 4},
                 {lt::torrent_status::checking_resume_data, 1, 0},
                 {static_cast<lt::torrent_status::state_t>(6), 1, 0},
                 {static_cast<lt::torrent_status::state_t>(0), 1, 0}};
    for (const Case& c : cases) {
        lt::torrent_status status;
        status.state = c.state;
        EXPECT_EQ(TorrentStatus::StateOf(status), c.code) << static_cast<int>(c.state);
        EXPECT_EQ(TorrentStatus::PhaseOf(status), c.phase) << static_cast<int>(c.state);
        // Paused is a flag beside the state in libtorrent, so the same status is asked again with
        // the flag set: code 4 then wins over whatever the state says.
        status.flags |= lt::torrent_flags::paused;
        EXPECT_EQ(TorrentStatus::StateOf(status), 4) << static_cast<int>(c.state);
    }
}

TEST(TorrentStatusRecord, FiguresFlagsAndTexts) {
    // With nothing wanted yet the progress must be 0.0, not the result of a division by zero. A
    // text that was never set reads as empty.
    TorrentStatus status;
    EXPECT_EQ(status.GetProgress(), 0.0);
    EXPECT_EQ(status.GetText(TorrentStatus::PublicAddress), "");
    lt::torrent_status library;
    library.total_payload_download = 5000;
    library.download_payload_rate = 300;
    status.SetLibraryStatus(library);
    // The arguments are the rate and then the total of what came by direct download. The peer
    // figures are what is left of the library's: 5000 - 2000 = 3000 bytes and 300 - 100 = 200 per
    // second.
    status.SetDirectDownload(100, 2000);
    // Wanted comes first, then done: 4000 - 1000 leaves 3000, and 1000 / 4000 is a progress of
    // 0.25.
    status.SetWanted(4000, 1000);
    EXPECT_EQ(status.GetRemaining(), 3000);
    EXPECT_DOUBLE_EQ(status.GetProgress(), 0.25);
    EXPECT_EQ(status.GetPeerDownloadTotal(), 3000);
    EXPECT_EQ(status.GetPeerDownloadRate(), 200);
    // Flags are bits, so several can be set in one call, and clearing one must leave the other
    // standing.
    status.SetFlag(TorrentStatus::InsufficientSpace | TorrentStatus::PortMappingFailed);
    status.ClearFlag(TorrentStatus::PortMappingFailed);
    EXPECT_EQ(status.GetFlags(), uint32_t{TorrentStatus::InsufficientSpace});
    status.SetText(TorrentStatus::LocalAddress, "10.0.0.1:6881");
    // A snapshot is handed around by copy (the recording sink keeps one), so the texts have to
    // come along with the figures.
    TorrentStatus copy = status;
    EXPECT_EQ(copy.GetText(TorrentStatus::LocalAddress), "10.0.0.1:6881");
}

// ---- A downloader on loopback, without peers -----------------------------------------------------------

class DownloaderTest : public DownloaderFixture {
protected:
    // Builds options for a torrent saved under the scratch folder. savePath is a bare pointer into
    // save_, so the string must stay a member of the fixture, and options from an earlier call
    // should not be used once save_ has been assigned again. addPaused keeps its default; a test
    // that wants the torrent to run sets it to false.
    Downloader::AddOptions Options(TorrentSink* sink, std::vector<std::string> tags = {}) {
        Downloader::AddOptions options;
        options.sink = sink;
        save_ = Path("save");
        options.savePath = save_.c_str();
        options.tags = std::move(tags);
        return options;
    }
};

TEST_F(DownloaderTest, TheThreadStartsAndDestroyReturnsAfterItStopped) {
    CreateDownloader();
    // The thread asks the owner whether to go on, so a second question proves that it looped and
    // did not end after its first pass.
    ASSERT_TRUE(sink_.WaitForRunningAsked(2));
    // Destroy takes the pointer by reference and clears it, so the fixture's TearDown can call it
    // again. The notes are compared right after it with no wait, which holds just because Destroy
    // returns after the thread has reported its stop.
    Downloader::Destroy(downloader_);
    EXPECT_EQ(downloader_, nullptr);
    EXPECT_EQ(sink_.Notes(), (std::vector<std::string>{"thread started", "thread stopped"}));
}

TEST_F(DownloaderTest, AnOwnerThatStopsRunningEndsTheThreadAfterOnePass) {
    // This must come before CreateDownloader: the thread may ask as soon as it starts, and an
    // answer of true would give it further passes.
    sink_.SetRunning(false);
    CreateDownloader();
    ASSERT_TRUE(sink_.WaitForRunningAsked(1));
    // The downloader is left alive here, so the thread has to end by itself. The sink offers no
    // wait for notes, hence the polling; on a timeout the comparison below fails and prints what
    // did arrive.
    auto deadline = std::chrono::steady_clock::now() + kEventWait;
    while (sink_.Notes().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(sink_.Notes(), (std::vector<std::string>{"thread started", "thread stopped"}));
    EXPECT_EQ(sink_.RunningAsked(), 1);
}

TEST_F(DownloaderTest, TheSessionCarriesTheFingerprintTheMaskAndThePickerSettings) {
    CreateDownloader();
    SessionSettings settings = downloader_->GetSettings();
    // The digits come from the version 2.5 in LoopbackParameters, followed by two zeros. Just the
    // first 8 characters are compared, the fixed prefix of the peer id.
    EXPECT_EQ(settings.pack.get_str(settings_pack::peer_fingerprint).substr(0, 8), "-ZT2500-");
    // The mask uses the bits of an unsigned number while the pack stores an int, so both sides are
    // cast to compare them bit for bit.
    EXPECT_EQ(static_cast<uint32_t>(settings.pack.get_int(settings_pack::alert_mask)),
              static_cast<uint32_t>(Downloader::AlertMask()));
    EXPECT_TRUE(Downloader::AlertMask() & lt::alert_category::piece_progress);
    EXPECT_EQ(settings.pack.get_int(settings_pack::initial_picker_threshold), 0);
    EXPECT_FALSE(settings.pack.get_bool(settings_pack::close_redundant_connections));
    // A peer without uTP is tried over TCP after one uTP SYN resend a second apart, and a fast
    // peer's outstanding requests stay at 3.2 MiB.
    EXPECT_EQ(settings.pack.get_int(settings_pack::utp_connect_timeout), 1000);
    EXPECT_EQ(settings.pack.get_int(settings_pack::utp_syn_resends), 1);
    EXPECT_EQ(settings.pack.get_int(settings_pack::max_out_request_queue), 200);
    // The owner's settings were applied at construction.
    EXPECT_FALSE(settings.pack.get_bool(settings_pack::enable_outgoing_utp));
    EXPECT_EQ(settings.extensions.inactivity_interval, kQuietInactivitySeconds);
    EXPECT_TRUE(downloader_->ExtraAlerts().should_post(lt_ext::progress_category));
}

TEST_F(DownloaderTest, LimitsGoToTheSessionAndLocalLimitsToItsLocalPeerClass) {
    CreateDownloader();
    // The order is download, local download, upload, local upload, connections. All five numbers
    // differ, so a swapped pair would be caught by the checks below.
    downloader_->SetLimits(100000, 50000, 20000, 10000, 33);
    SessionSettings settings = downloader_->GetSettings();
    EXPECT_EQ(settings.pack.get_int(settings_pack::download_rate_limit), 100000);
    EXPECT_EQ(settings.pack.get_int(settings_pack::upload_rate_limit), 20000);
    EXPECT_EQ(settings.pack.get_int(settings_pack::connections_limit), 33);
    lt::peer_class_info local = downloader_->Session().get_peer_class(lt::session::local_peer_class_id);
    EXPECT_EQ(local.download_limit, 50000);
    EXPECT_EQ(local.upload_limit, 10000);
    // Local peers are in the global class too: the global limits hold for them.
    lt::ip_filter filter = downloader_->Session().get_peer_class_filter();
    // The filter answers with one bit per peer class id. The global class has id 0 and the local
    // class id 2, so a loopback address gives 1 + 4 = 5, and an outside address gives 1 for the
    // global class alone.
    EXPECT_EQ(filter.access(lt::make_address("127.0.0.1")), 5u);
    EXPECT_EQ(filter.access(lt::make_address("8.8.8.8")), 1u);
    // Zero is libtorrent's word for no limit. It has to replace the earlier numbers in both
    // places, the session's settings and the local class, or an old limit would stay in force.
    downloader_->SetLimits(0, 0, 0, 0, 33);
    settings = downloader_->GetSettings();
    EXPECT_EQ(settings.pack.get_int(settings_pack::download_rate_limit), 0);
    EXPECT_EQ(downloader_->Session().get_peer_class(lt::session::local_peer_class_id).download_limit, 0);
    downloader_->SetP2PEnabled(false);
    downloader_->SetFullFileCheck(true);
    EXPECT_FALSE(downloader_->GetSettings().extensions.enable_p2p);
    EXPECT_TRUE(downloader_->GetSettings().extensions.enable_full_file_check);
}

// Peers switched off stop the DHT and local peer discovery; switched on again, by the owner's call or by
// a configuration, both run again at once. The DHT has no bootstrap nodes here and LSD stays on the
// loopback listen socket: nothing leaves the machine.
TEST_F(DownloaderTest, PeersSwitchedOnAgainRunTheDhtAndLocalDiscoveryAtOnce) {
    DownloaderParameters parameters = LoopbackParameters();
    // The overrides switch both services on for this session, since the point of the test is
    // whether the peer switch can hold them down and bring them back.
    parameters.sessionOverrides->set_bool(settings_pack::enable_dht, true);
    parameters.sessionOverrides->set_bool(settings_pack::enable_lsd, true);
    parameters.sessionOverrides->set_str(settings_pack::dht_bootstrap_nodes, "");
    // Set before creation, so the downloader starts with its peers off and the first two checks
    // see a session that has never had discovery running.
    source_.bools[kEnableP2P] = false;
    CreateDownloader(parameters);
    // Reads the session's own settings, not the downloader's record, as a pair of DHT and local
    // discovery. It goes through downloader_ at each call, so it still works after the downloader
    // has been replaced further down.
    auto discovery = [this] {
        settings_pack pack = downloader_->Session().get_settings();
        return std::make_pair(pack.get_bool(settings_pack::enable_dht), pack.get_bool(settings_pack::enable_lsd));
    };
    // The setting changes at once, but the DHT itself starts and stops on the session's thread, so
    // its state is polled. The last line asks again, which makes a timeout come back as false.
    auto dhtRunning = [this](bool running) {
        auto deadline = std::chrono::steady_clock::now() + kEventWait;
        while (downloader_->Session().is_dht_running() != running && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        return downloader_->Session().is_dht_running() == running;
    };
    EXPECT_EQ(discovery(), std::make_pair(false, false));
    EXPECT_TRUE(dhtRunning(false));

    // Each case switches the peers on in its own way. The lambdas capture nothing, which lets them
    // be plain function pointers, so whatever they need is passed in.
    struct Case {
        const char* switching;
        void (*on)(Downloader*, SettingsSource&, Config&);
    };
    const Case cases[] = {
        {"the owner's call", [](Downloader* downloader, SettingsSource&, Config&) { downloader->SetP2PEnabled(true); }},
        {"a configuration", [](Downloader* downloader, SettingsSource& source, Config& config) {
             // config_ reads through a pointer to source_, so changing the source and applying the
             // same configuration again is enough. The source still said false until here, because
             // the first case went past it.
             source.bools[kEnableP2P] = true;
             downloader->ApplyConfig(config);
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.switching);
        test.on(downloader_, source_, *config_);
        EXPECT_TRUE(downloader_->GetSettings().extensions.enable_p2p);
        EXPECT_EQ(discovery(), std::make_pair(true, true));
        EXPECT_TRUE(dhtRunning(true));
        // Switching off again checks the way down and also puts the next case back to the state
        // the first one started from.
        downloader_->SetP2PEnabled(false);
        EXPECT_EQ(discovery(), std::make_pair(false, false));
        EXPECT_TRUE(dhtRunning(false));
    }
    // A downloader made without them does not start them with its peers.
    downloader_->SetLimits(0, 0, 0, 0, 50);
    Downloader::Destroy(downloader_);
    source_.bools[kEnableP2P] = true;
    // This one uses the plain loopback parameters, without the overrides above. Going off and on
    // must restore what the session was made with, not turn on both services regardless.
    CreateDownloader();
    downloader_->SetP2PEnabled(false);
    downloader_->SetP2PEnabled(true);
    EXPECT_EQ(discovery(), std::make_pair(false, false));
}

TEST_F(DownloaderTest, AddsLogTheirTagsAndASecondAddOfATorrentReturnsNull) {
    CreateDownloader();
    // 100000 bytes in pieces of 16384 make 6 full pieces and a short one, the 7 expected below.
    TorrentFiles torrent = WriteTestTorrent(Path("t"), {{"game/a.bin", 100000}}, 16384);
    RecordingTorrentSink& first = NewSink();
    Torrent* added = downloader_->AddTorrentFile(torrent.torrentPath.c_str(), Options(&first, {"a", "b"}));
    ASSERT_NE(added, nullptr);
    // Every tag is followed by a comma and a space, the last one too. An add without tags, as the
    // second below, still logs the line with nothing after the colon and space.
    EXPECT_TRUE(sink_.HasLine("Download tags: a, b, "));
    // The downloader thread may already have sent the check's events: "added" comes first, and once.
    ASSERT_FALSE(first.Events().empty());
    EXPECT_EQ(first.Events().front(), "added");
    EXPECT_EQ(first.Count("added"), 1);
    EXPECT_EQ(first.Added(), added);
    EXPECT_EQ(added->GetStatus().GetPieceCount(), 7);
    EXPECT_EQ(added->GetPieceLength(), 16384);

    RecordingTorrentSink& second = NewSink();
    // The same torrent arrives from memory instead of from its file, so the two can be matched by
    // content alone and not by path. The refused add must leave its sink untouched and the count
    // at 1.
    EXPECT_EQ(downloader_->AddTorrentBuffer(torrent.bytes.data(), torrent.bytes.size(), Options(&second)), nullptr);
    EXPECT_TRUE(sink_.HasLine("Download tags: "));
    EXPECT_TRUE(second.Events().empty());
    EXPECT_EQ(downloader_->TorrentCount(), 1u);

    // The first wrapper stays and goes only with its own removal.
    downloader_->RemoveTorrent(added);
    ASSERT_TRUE(first.WaitFor("removed"));
    // The removed event does not promise that the wrapper has already left the downloader's list,
    // so the count is polled separately.
    auto deadline = std::chrono::steady_clock::now() + kEventWait;
    while (downloader_->TorrentCount() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(downloader_->TorrentCount(), 0u);
}

TEST_F(DownloaderTest, ATorrentAddedPausedStaysPausedUntilResumed) {
    CreateDownloader();
    TorrentFiles torrent = WriteTestTorrent(Path("t"), {{"game/a.bin", 50000}}, 16384);
    RecordingTorrentSink& events = NewSink();
    Downloader::AddOptions options = Options(&events);
    // No save path: the files go to the working folder, here the scratch folder.
    options.savePath = nullptr;
    // The working folder belongs to the whole process. It is put back right after the add, before
    // an assertion could leave the test and strand the later ones in the scratch folder.
    std::filesystem::path working = std::filesystem::current_path();
    std::filesystem::current_path(root_);
    Torrent* added = downloader_->AddTorrentBuffer(torrent.bytes.data(), torrent.bytes.size(), options);
    std::filesystem::current_path(working);
    ASSERT_NE(added, nullptr);
    std::vector<FileInfo> files;
    added->GetFiles(&files);
    ASSERT_EQ(files.size(), 1u);
    // With no save path there is nothing to put in front, so the path is the one in the torrent.
    // Compare the file list test below, where the save folder precedes it.
    EXPECT_EQ(files[0].path, "game/a.bin");
    EXPECT_EQ(added->GetState(), 4);
    // The status is updated every 200 ms, so 300 ms leaves room for at least one round that could
    // wrongly wake the torrent.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(added->GetState(), 4);
    added->Resume();
    ASSERT_TRUE(events.WaitFor("resumed"));
    // The check may or may not be over by now, so the test asks just that the state is no longer
    // paused.
    EXPECT_NE(added->GetState(), 4);
}

TEST_F(DownloaderTest, ARepairChecksTheFilesOnTheDiskBeforeTheDownloadStarts) {
    CreateDownloader();
    TorrentFiles torrent = WriteTestTorrent(Path("t"), {{"game/a.bin", 32768}, {"game/b.bin", 32768}}, 16384);
    // a.bin is whole on the disk already, b.bin is missing.
    std::filesystem::create_directories(Path("save/game"));
    Zentrova::File::Testing::WriteWhole(Path("save/game/a.bin"), torrent.data.substr(0, 32768));
    // Switched on before the add, because the torrent's check begins with the add itself.
    downloader_->SetFullFileCheck(true);
    RecordingTorrentSink& events = NewSink();
    Downloader::AddOptions options = Options(&events);
    options.addPaused = false;
    ASSERT_NE(downloader_->AddTorrentBuffer(torrent.bytes.data(), torrent.bytes.size(), options), nullptr);
    ASSERT_TRUE(events.WaitFor("started")) << ::testing::PrintToString(events.Events());
    std::vector<std::string> order = events.Events();
    // Gives an event's place in the list, or the list's length if it is missing. A missing
    // checking or sections event therefore lands at the end and fails the comparison instead of
    // passing unnoticed; started has been waited for.
    auto at = [&](const std::string& event) { return std::find(order.begin(), order.end(), event) - order.begin(); };
    EXPECT_EQ(events.Count("checking"), 1);
    EXPECT_LT(at("checking"), at("sections"));
    EXPECT_LT(at("sections"), at("started"));
    // The check found a.bin's two pieces.
    EXPECT_EQ(events.Sections().present[0], uint64_t{32768});
}

// A check that finds every byte on the disk ends in finished, not downloading: the sections come all
// the same, all present, so the owner's progress is what the disk holds.
TEST_F(DownloaderTest, ACheckThatFindsTheDownloadCompleteReportsItsSectionsPresent) {
    CreateDownloader();
    TorrentFiles torrent = WriteTestTorrent(Path("t"), {{"game/a.bin", 32768}, {"game/b.bin", 20000}}, 16384);
    // Writes both files in full where the torrent will be saved, so the check has nothing left to
    // fetch.
    WriteTorrentData(torrent, Path("save"));
    downloader_->SetFullFileCheck(true);
    RecordingTorrentSink& events = NewSink();
    Downloader::AddOptions options = Options(&events);
    options.addPaused = false;
    ASSERT_NE(downloader_->AddTorrentBuffer(torrent.bytes.data(), torrent.bytes.size(), options), nullptr);
    ASSERT_TRUE(events.WaitFor("sections")) << ::testing::PrintToString(events.Events());
    const SectionSizes sections = events.Sections();
    uint64_t total = 0;
    uint64_t present = 0;
    // The sizes are split over three sections. Their sum is compared, so the test does not depend
    // on which section a file falls in: 32768 + 20000 = 52768.
    for (int section = 0; section < 3; ++section) {
        total += sections.total[section];
        present += sections.present[section];
    }
    EXPECT_EQ(total, uint64_t{52768});
    EXPECT_EQ(present, total);
    EXPECT_EQ(events.Count("started"), 0);  // nothing is downloaded
}

TEST_F(DownloaderTest, TheFileListLeavesOutAlignmentFilesAndUnwantedTags) {
    CreateDownloader();
    // Pieces of 16 KiB: "a" ends exactly on piece 2's start, the alignment file fills to 49152.
    TorrentFiles torrent = WriteTestTorrent(
        Path("t"), {{"game/a.bin", 32768}, {"game/pad", 16384}, {"game/b.bin", 20000}, {"game/c.bin", 100}}, 16384,
        [](lt::entry& entry) {
            // The index is the file's place in the list above: 1 is the alignment file, 3 is
            // c.bin, whose deDE tag does not match the enUS asked for below. That leaves a.bin and
            // b.bin.
            lt_ext::testing::file_entry(entry, 1)["type"] = "alignment";
            lt_ext::testing::file_entry(entry, 3)["tags"] = lt_ext::testing::string_list({"deDE"});
        });
    RecordingTorrentSink& events = NewSink();
    Torrent* added = downloader_->AddTorrentBuffer(torrent.bytes.data(), torrent.bytes.size(), Options(&events, {"enUS"}));
    ASSERT_NE(added, nullptr);
    std::vector<FileInfo> files;
    added->GetFiles(&files);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].firstPiece, 0);
    // endPiece is the piece in which the offset just past the file falls. For a.bin that is 32768
    // / 16384 = 2, a piece it has no byte in.
    EXPECT_EQ(files[0].endPiece, 2);
    EXPECT_EQ(files[0].path, save_ + "/game/a.bin");
    EXPECT_EQ(files[1].firstPiece, 3);
    // b.bin runs from 49152 to 69152, and 69152 / 16384 rounds down to 4. Here piece 4 does hold
    // data of the file, its last 3616 bytes.
    EXPECT_EQ(files[1].endPiece, 4);
    EXPECT_EQ(added->GetDisplayName(), "game");
    EXPECT_EQ(added->GetInfoHashText(), HexOf(torrent.infoHash));
}

TEST_F(DownloaderTest, AnUnreadableTorrentIsRefusedWithTheLibrarysMessage) {
    CreateDownloader();
    RecordingTorrentSink& events = NewSink();
    // This is well-formed bencode whose info is the number 3 instead of a dictionary, so it gets
    // through the parser and fails on its meaning. The length passed below leaves out the
    // terminating zero of the literal.
    const char garbage[] = "d4:infoi3ee";
    EXPECT_EQ(downloader_->AddTorrentBuffer(garbage, sizeof(garbage) - 1, Options(&events)), nullptr);
    EXPECT_EQ(downloader_->AddTorrentFile(Path("missing.torrent").c_str(), Options(&events)), nullptr);
    EXPECT_TRUE(events.Events().empty());
    EXPECT_EQ(downloader_->TorrentCount(), 0u);
    // The two failures log differently: the buffer gives the library's own message, while the
    // unreadable file gives a line with its path.
    EXPECT_TRUE(sink_.HasLine("missing or invalid 'info' section in torrent file"));
    EXPECT_TRUE(sink_.HasLine("Could not read the torrent file " + Path("missing.torrent")));
}

// A statistics logger that has a report to send and answers its submissions as told.
class PendingLogger : public lt_ext::zentrova_stats_logger {
public:
    explicit PendingLogger(bool answer) : answer_(answer) {}
    void register_torrent(const std::string&, const lt::torrent_handle&) override {}
    // Notes the reason and keeps the callback alive beyond the call, so the test can end the
    // upload late. With answer_ set, the upload ends at once; submitted then runs while mutex_ is
    // held, so it must not come back into submit or log_error on the same thread.
    void submit(const std::string& reason, std::shared_ptr<submit_callback> callback) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reasons.push_back(reason);
        kept = callback;
        if (answer_) {
            callback->submitted();
        }
    }
    // Says that there is something to send, which is what makes a removal submit a report and wait
    // for it.
    bool has_upload() const override { return true; }
    void log_message(const std::string&) override {}
    void log_error(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        errors.push_back(text);
    }
    void on_alert(const lt::alert&) override {}
    void tick() override {}

    std::mutex mutex_;
    std::vector<std::string> reasons;
    std::vector<std::string> errors;
    std::shared_ptr<submit_callback> kept;

private:
    bool answer_;
};

TEST_F(DownloaderTest, ARemovalWaitsForTheLastReportButNotWithoutLimit) {
    // The order matters: sink_ belongs to the fixture and keeps its lines through both rounds. The
    // round that ends its upload must come first, or it would find the other round's give-up line
    // and fail.
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "the upload ends" : "the upload never ends");
        std::shared_ptr<PendingLogger> logger = std::make_shared<PendingLogger>(answers);
        DownloaderParameters parameters = LoopbackParameters();
        // A short limit, so the round whose upload never ends costs a fifth of a second. The
        // number also appears in the log line searched for below.
        parameters.submitWaitMs = 200;
        // The factory hands out the logger the test holds as well, so its records and the kept
        // callback can still be read after the torrent is gone.
        parameters.statsLoggerFactory = [logger](lt::session&, const lt_ext::zentrova_stats_logger::parameters&) {
            return logger;
        };
        CreateDownloader(parameters);
        TorrentFiles torrent = WriteTestTorrent(Path(answers ? "t1" : "t2"), {{"game/a.bin", 50000}}, 16384);
        RecordingTorrentSink& events = NewSink();
        Torrent* added = downloader_->AddTorrentBuffer(torrent.bytes.data(), torrent.bytes.size(), Options(&events));
        ASSERT_NE(added, nullptr);
        downloader_->RemoveTorrent(added);
        EXPECT_TRUE(events.WaitFor("removed"));
        EXPECT_EQ(logger->reasons, (std::vector<std::string>{"shutdown"}));
        std::vector<std::string> lines = sink_.Lines();
        bool gaveUp = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("did not end within 200 ms") != std::string::npos;
        });
        EXPECT_EQ(gaveUp, !answers);
        // A late end of the upload reaches a callback that still exists.
        logger->kept->submitted();
        // Each round needs a downloader with its own logger, so this one is ended before the loop
        // creates the next.
        Downloader::Destroy(downloader_);
    }
}

TEST_F(DownloaderTest, AStatisticsTorrentsRemovalUploadsItsReport) {
    int port = 0;
    // The store runs as a process of its own and reports the port it got through the last
    // argument. It and the downloader must be given the same credentials, further down.
    auto store = lt_ext::testing::start_script(
        {OBJECT_STORE_SERVER, "--key-id", "AKIDEXAMPLE0000000000", "--secret", "s3cr3t"}, Path("store.out"), &port);
    ASSERT_NE(store, nullptr);
    DownloaderParameters parameters = LoopbackParameters();
    parameters.reportHost = "127.0.0.1:" + std::to_string(port);
    parameters.reportBucket = "reports";
    parameters.statsInterval = 1;
    // Set far beyond the length of the test, so the report found in the store is the one sent by
    // the removal and not a periodic one.
    parameters.submitInterval = 100000;
    parameters.versionText = "9.8.7";
    // The report is encrypted with this public key, and decrypt_report below must hold the
    // matching private key to read it.
    parameters.reportKey = lt_ext::testing::test_keys().public_der;
    parameters.reportCredentials = {"AKIDEXAMPLE0000000000", "s3cr3t"};
    CreateDownloader(parameters);
    TorrentFiles torrent = WriteTestTorrent(Path("t"), {{"game/a.bin", 50000}}, 16384);
    RecordingTorrentSink& events = NewSink();
    Downloader::AddOptions options = Options(&events);
    options.statistics = true;
    Torrent* added = downloader_->AddTorrentBuffer(torrent.bytes.data(), torrent.bytes.size(), options);
    ASSERT_NE(added, nullptr);
    // Taken before the removal, since the wrapper must not be used once the torrent is gone.
    std::string hash = added->GetInfoHashText();
    downloader_->RemoveTorrent(added);
    EXPECT_TRUE(events.WaitFor("removed"));
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    // The store is asked with no wait of its own: removed is reported after the last upload has
    // ended, so the report is already there.
    EXPECT_EQ(lt_ext::testing::http_get(base + "/_last").substr(0, 4), "200 ");
    std::string report = lt_ext::testing::decrypt_report(lt_ext::testing::http_get(base + "/_body"));
    EXPECT_NE(report.find("<build>9.8.7</build>"), std::string::npos) << report;
    EXPECT_NE(report.find("<reason>shutdown</reason>"), std::string::npos) << report;
    EXPECT_NE(report.find(hash), std::string::npos) << hash << "\n" << report;
}

TEST_F(DownloaderTest, SnapshotsCarryTheLocalAddressAndTheManifestsWantedBytes) {
    CreateDownloader();
    // Levels apply once some file has a "priorities" list; b.bin's tag is not the download's.
    TorrentFiles torrent = WriteTestTorrent(Path("t"), {{"game/a.bin", 32768}, {"game/b.bin", 30000}}, 16384,
                                            [](lt::entry& entry) {
                                                // Index 0 is a.bin, which gets a level for the first
                                                // of the sections; index 1 is b.bin, which is kept
                                                // out by its tag.
                                                lt_ext::testing::file_entry(entry, 0)["priorities"] =
                                                    lt_ext::testing::int_list({0});
                                                lt_ext::testing::file_entry(entry, 1)["tags"] =
                                                    lt_ext::testing::string_list({"deDE"});
                                            });
    RecordingTorrentSink& events = NewSink();
    Downloader::AddOptions options = Options(&events, {"enUS"});
    options.addPaused = false;
    Torrent* added = downloader_->AddTorrentBuffer(torrent.bytes.data(), torrent.bytes.size(), options);
    ASSERT_NE(added, nullptr);
    ASSERT_TRUE(events.WaitFor("started"));
    // The started event and the snapshots are separate messages, so the last snapshot may still be
    // from the check. State 3 is downloading, and with no peers the torrent stays there while the
    // figures are read.
    ASSERT_TRUE(events.WaitForSnapshot([](const TorrentStatus& status) { return status.GetState() == 3; }));
    TorrentStatus status = events.LastStatus();
    std::string local;
    GetLocalAddressText(&local);
    // The parameters ask for port 0, so the expected text is built from the port the session
    // really got.
    EXPECT_EQ(status.GetText(TorrentStatus::LocalAddress), local + ":" + std::to_string(downloader_->ListenPort()));
    EXPECT_EQ(status.GetText(TorrentStatus::PublicAddress), "");
    // a.bin's two pieces; b.bin's are not wanted (libtorrent would count them: their priority is 0).
    EXPECT_EQ(status.GetTotalWanted(), 32768);
    EXPECT_EQ(status.GetTotalWantedDone(), 0);
    EXPECT_EQ(status.GetFlags() & TorrentStatus::ConnectionLost, 0u);
    EXPECT_EQ(events.Sections().total[0], uint64_t{32768});
}

}  // namespace
}  // namespace Shared::BitTorrent

// Pieces of the downloader's tests: sinks that record what they are told, a settings source, test
// torrents written to disk, and real peers and trackers as processes of their own on free loopback
// ports, stopped by their pid (our libtorrent test peer, Debian's aria2c and opentracker).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/extensions.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_request.hpp>

#include "Shared/Shared/BitTorrent/Config.h"
#include "Shared/Shared/BitTorrent/Downloader.h"
#include "Shared/Shared/BitTorrent/PeerProcesses.h"
#include "Shared/Shared/BitTorrent/StorageTestSupport.h"
#include "System/File/FileTestSupport.h"
#include "System/Platform/Process.h"
#include "System/Platform/Socket.h"
#include "libtorrent-extensions/test_torrents.hpp"

namespace Shared::BitTorrent::Testing {

using namespace std::chrono_literals;

// Generous bounds: a broken build fails instead of hanging; nothing waits for them when it works.
inline constexpr auto kEventWait = 60s;

// Waits for a predicate over state guarded by mutex, woken by changed.
template <class Predicate>
bool WaitUntil(std::mutex& mutex, std::condition_variable& changed, Predicate predicate,
               std::chrono::milliseconds limit = kEventWait) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, predicate);
}

// ---- Sinks -------------------------------------------------------------------------------------------

class RecordingSink : public NotificationSink {
public:
    void OnThreadStarted() override { Note("thread started"); }
    void OnThreadStopped() override { Note("thread stopped"); }
    bool IsRunning() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++runningAsked_;
        changed_.notify_all();
        return running_;
    }
    void OnSessionFlag(int32_t flag) override { Note("session flag " + std::to_string(flag)); }
    void Log(const std::string& line) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
        changed_.notify_all();
    }
    void TrackEvent(const std::string& category, const std::string& action, const std::string& label,
                    int32_t value) override {
        Note("event " + category + "/" + action + "/" + label + "/" + std::to_string(value));
    }

    void SetRunning(bool running) {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = running;
    }
    int RunningAsked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return runningAsked_;
    }
    bool WaitForRunningAsked(int count) {
        return WaitUntil(mutex_, changed_, [&] { return runningAsked_ >= count; });
    }
    std::vector<std::string> Notes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return notes_;
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool HasLine(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    bool WaitForLineContaining(const std::string& text) {
        return WaitUntil(mutex_, changed_, [&] {
            return std::any_of(lines_.begin(), lines_.end(),
                               [&](const std::string& line) { return line.find(text) != std::string::npos; });
        });
    }

private:
    void Note(const std::string& note) {
        std::lock_guard<std::mutex> lock(mutex_);
        notes_.push_back(note);
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> notes_;
    std::vector<std::string> lines_;
    bool running_ = true;
    int runningAsked_ = 0;
};

// Records every event of one torrent as a short text ("piece 3", "bucket 10", "flag 512", ...).
class RecordingTorrentSink : public TorrentSink {
public:
    void OnTorrentAdded(Torrent* torrent) override {
        std::lock_guard<std::mutex> lock(mutex_);
        added_ = torrent;
        Push("added");
    }
    void OnTorrentRemoved(Torrent*) override { Record("removed"); }
    void OnDownloadStarted(Torrent*) override { Record("started"); }
    void OnTorrentFinished(Torrent*) override { Record("finished"); }
    void OnTorrentPaused(Torrent*) override { Record("paused"); }
    void OnTorrentResumed(Torrent*) override { Record("resumed"); }
    void OnStateChanged(Torrent*, const TorrentStatus& status) override {
        std::lock_guard<std::mutex> lock(mutex_);
        last_ = status;
        ++snapshots_;
        changed_.notify_all();
    }
    void OnSectionSizes(Torrent*, std::unique_ptr<SectionSizes> sizes, std::unique_ptr<PiecePriorityMap>) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sections_ = *sizes;
        Push("sections");
    }
    void OnPieceFinished(Torrent*, int32_t piece) override { Record("piece " + std::to_string(piece)); }
    void OnBucketComplete(Torrent*, uint32_t bucket) override { Record("bucket " + std::to_string(bucket)); }
    void OnFilesReleased(Torrent*) override { Record("released"); }
    void OnHashFailed(Torrent*, int32_t piece) override { Record("hash failed " + std::to_string(piece)); }
    void OnPieceInvalid(Torrent*, int32_t piece) override { Record("invalid " + std::to_string(piece)); }
    void OnCheckingStarted(Torrent*) override { Record("checking"); }
    void OnError(int32_t code) override { Record("error " + std::to_string(code)); }
    void OnStatusFlag(uint32_t flag) override { Record("flag " + std::to_string(flag)); }

    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    bool Has(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    }
    int Count(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(std::count(events_.begin(), events_.end(), event));
    }
    // Count of events that start with prefix.
    int CountPrefix(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](const std::string& event) {
            return event.rfind(prefix, 0) == 0;
        }));
    }
    bool WaitFor(const std::string& event, std::chrono::milliseconds limit = kEventWait) {
        return WaitUntil(mutex_, changed_, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); },
                         limit);
    }
    bool WaitForCount(const std::string& prefix, int count, std::chrono::milliseconds limit = kEventWait) {
        return WaitUntil(
            mutex_, changed_,
            [&] {
                return std::count_if(events_.begin(), events_.end(),
                                     [&](const std::string& event) { return event.rfind(prefix, 0) == 0; }) >= count;
            },
            limit);
    }
    bool WaitForSnapshot(const std::function<bool(const TorrentStatus&)>& predicate) {
        return WaitUntil(mutex_, changed_, [&] { return snapshots_ > 0 && predicate(last_); });
    }
    TorrentStatus LastStatus() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }
    SectionSizes Sections() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sections_;
    }
    Torrent* Added() {
        std::lock_guard<std::mutex> lock(mutex_);
        return added_;
    }

private:
    void Record(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        Push(event);
    }
    void Push(const std::string& event) {
        events_.push_back(event);
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    TorrentStatus last_;
    int snapshots_ = 0;
    SectionSizes sections_;
    Torrent* added_ = nullptr;
};

// ---- Settings ----------------------------------------------------------------------------------------

// A settings source of the agent's shape: it knows only the numbers it was given.
class SettingsSource {
public:
    bool GetBoolSetting(int32_t number, bool& value) const { return Find(bools, number, value); }
    bool GetIntSetting(int32_t number, int32_t& value) const { return Find(ints, number, value); }
    bool GetStringSetting(int32_t number, std::string& value) const { return Find(strings, number, value); }

    std::map<int32_t, bool> bools;
    std::map<int32_t, int32_t> ints;
    std::map<int32_t, std::string> strings;

private:
    template <class T>
    static bool Find(const std::map<int32_t, T>& table, int32_t number, T& value) {
        auto found = table.find(number);
        if (found == table.end()) {
            return false;
        }
        value = found->second;
        return true;
    }
};

// A downloader of a test speaks only on the loopback, on a port of its own, and looks up nothing.
inline void RestrictToLoopbackOnAFreePort(DownloaderParameters& parameters) {
    RestrictToLoopback(parameters);
    parameters.listenPorts = {0, 0};
}

inline DownloaderParameters LoopbackParameters() {
    DownloaderParameters parameters;
    parameters.versionMajor = 2;
    parameters.versionMinor = 5;
    RestrictToLoopbackOnAFreePort(parameters);
    parameters.updatePeriodMs = 200;
    parameters.diskThreads = 2;
    return parameters;
}

// A download with no payload for this long is flagged inactive. Before its first piece a download
// has none, and on a busy machine that lasts seconds: only a test of the flag sets a short interval.
inline constexpr int32_t kQuietInactivitySeconds = 600;

inline SettingsSource LoopbackSettings() {
    SettingsSource source;
    source.bools[kEnableOutgoingUTP] = false;
    source.bools[kEnableIncomingUTP] = false;
    source.ints[kInactivityInterval] = kQuietInactivitySeconds;
    return source;
}

// ---- Torrents on disk ----------------------------------------------------------------------------------

struct TorrentFiles {
    std::string torrentPath;  // the .torrent
    std::vector<char> bytes;  // its bencode
    std::string data;         // the torrent's bytes, all files in order
    std::vector<lt_ext::testing::test_file> files;
    lt::sha1_hash infoHash;
};

// A torrent of files holding data (all files in order), with real piece hashes; edit may add the
// maker's keys and an announce URL.
inline TorrentFiles WriteTestTorrentOf(const std::string& folder, const std::vector<lt_ext::testing::test_file>& files,
                                       int pieceLength, std::string data,
                                       const std::function<void(lt::entry&)>& edit = nullptr) {
    TorrentFiles torrent;
    torrent.files = files;
    torrent.data = std::move(data);
    lt::entry entry = lt_ext::testing::make_torrent_entry(files, pieceLength, torrent.data);
    if (edit) {
        edit(entry);
    }
    torrent.bytes = lt_ext::testing::bencoded(entry);
    torrent.torrentPath = folder + "/test.torrent";
    std::filesystem::create_directories(folder);
    Zentrova::File::Testing::WriteWhole(torrent.torrentPath, std::string(torrent.bytes.begin(), torrent.bytes.end()));
    torrent.infoHash = lt::torrent_info(torrent.bytes, lt::from_span).info_hashes().get_best();
    return torrent;
}

// The same with bytes made from seed.
inline TorrentFiles WriteTestTorrent(const std::string& folder, const std::vector<lt_ext::testing::test_file>& files,
                                     int pieceLength, const std::function<void(lt::entry&)>& edit = nullptr,
                                     uint8_t seed = 17) {
    int64_t total = 0;
    for (const auto& file : files) {
        total += file.size;
    }
    return WriteTestTorrentOf(folder, files, pieceLength, Bytes(static_cast<size_t>(total), seed), edit);
}

// The torrent's files under folder, as a seeder has them.
inline void WriteTorrentData(const TorrentFiles& torrent, const std::string& folder) {
    int64_t offset = 0;
    for (const auto& file : torrent.files) {
        std::filesystem::path path = std::filesystem::path(folder) / file.path;
        std::filesystem::create_directories(path.parent_path());
        Zentrova::File::Testing::WriteWhole(
            path.string(), torrent.data.substr(static_cast<size_t>(offset), static_cast<size_t>(file.size)));
        offset += file.size;
    }
}

// The first size bytes of the file at path.
inline std::string ReadPrefix(const std::string& path, size_t size) {
    return Zentrova::File::Testing::ReadWhole(path).substr(0, size);
}

// Our libtorrent test peer over a torrent file and a folder.
class TestPeer {
public:
    bool Start(const std::string& torrentPath, const std::string& folder, std::vector<std::string> options = {}) {
        options.insert(options.begin(), {torrentPath, folder});
        if (!process_.Start(BITTORRENT_TEST_PEER, options, true)) {
            return false;
        }
        std::string line = process_.ReadLine();
        if (line.rfind("port ", 0) != 0) {
            return false;
        }
        port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
        return port_ != 0;
    }
    void Stop() { process_.Stop(); }
    uint16_t Port() const { return port_; }
    int32_t Pid() const { return process_.Pid(); }

private:
    ChildProcess process_;
    uint16_t port_ = 0;
};

// ---- Requests ------------------------------------------------------------------------------------------

// Every block request the session sends to a BitTorrent peer and every piece that passes its check,
// each with its time on the monotonic clock (the range server stamps its requests with the same clock).
class RequestRecorder {
public:
    struct Entry {
        int64_t ns = 0;
        bool passed = false;  // a piece passed; else a request
        uint16_t port = 0;    // the peer asked; 0: the web seed (a whole piece)
        int piece = 0;
        int block = 0;
    };

    std::function<std::shared_ptr<lt::torrent_plugin>(const lt::torrent_handle&, lt::client_data_t)> Factory() {
        return [this](const lt::torrent_handle&, lt::client_data_t) { return std::make_shared<TorrentHook>(this); };
    }
    std::vector<Entry> Entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    static int64_t Now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private:
    void Add(const Entry& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
    }

    class PeerHook final : public lt::peer_plugin {
    public:
        PeerHook(RequestRecorder* recorder, uint16_t port) : recorder_(recorder), port_(port) {}
        bool write_request(const lt::peer_request& request) override {
            recorder_->Add({Now(), false, port_, static_cast<int>(request.piece), request.start / lt::default_block_size});
            return false;
        }

    private:
        RequestRecorder* recorder_;
        uint16_t port_;
    };

    class TorrentHook final : public lt::torrent_plugin {
    public:
        explicit TorrentHook(RequestRecorder* recorder) : recorder_(recorder) {}
        std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& connection) override {
            return std::make_shared<PeerHook>(recorder_, connection.remote().port());
        }
        void on_piece_pass(lt::piece_index_t piece) override {
            recorder_->Add({Now(), true, 0, static_cast<int>(piece), 0});
        }

    private:
        RequestRecorder* recorder_;
    };

    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// ---- A downloader on loopback ---------------------------------------------------------------------------

// A scratch folder, the loopback settings (change source_ before CreateDownloader) and the downloader
// made from them. TearDown destroys the downloader before the sinks it calls go with the fixture.
class DownloaderFixture : public Zentrova::File::Testing::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        source_ = LoopbackSettings();
        config_ = std::make_unique<ProvidedConfig<SettingsSource>>(&source_);
    }
    void TearDown() override {
        Downloader::Destroy(downloader_);
        ScratchTest::TearDown();
    }
    void CreateDownloader(DownloaderParameters parameters = LoopbackParameters()) {
        Downloader::Create(&downloader_, *config_, sink_, parameters);
        ASSERT_NE(downloader_, nullptr);
    }
    // Sinks of a test live until the fixture is gone, after the downloader that calls them.
    RecordingTorrentSink& NewSink() { return sinks_.emplace_back(); }
    // Adds the torrent file running, saved in the scratch folder's folder (save_), telling events_.
    Torrent* AddRunning(const TorrentFiles& torrent, const char* folder = "save") {
        Downloader::AddOptions options;
        options.sink = &events_;
        save_ = Path(folder);
        options.savePath = save_.c_str();
        options.addPaused = false;
        return downloader_->AddTorrentFile(torrent.torrentPath.c_str(), options);
    }

    std::list<RecordingTorrentSink> sinks_;
    SettingsSource source_;
    std::unique_ptr<Config> config_;
    RecordingSink sink_;
    RecordingTorrentSink events_;
    Downloader* downloader_ = nullptr;
    std::string save_;
};

}  // namespace Shared::BitTorrent::Testing

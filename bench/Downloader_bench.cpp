// One torrent from one local seeder (Debian's aria2c, found through opentracker on loopback) into our
// downloader and into aria2c itself, side by side in one run. DUVAZ_BENCH_TORRENT_MIB sets the size
// (1024 by default).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Shared/Shared/BitTorrent/Config.h"
#include "Shared/Shared/BitTorrent/Downloader.h"
#include "Shared/Shared/BitTorrent/PeerProcesses.h"
#include "System/Platform/Folders.h"
#include "libtorrent-extensions/test_torrents.hpp"

namespace {

using namespace Shared::BitTorrent;
using Testing::Aria2Seeder;
using Testing::OpenTracker;

constexpr int kFiles = 4;
constexpr int kPieceLength = 1 << 20;

int64_t TorrentBytes() {
    const char* text = std::getenv("DUVAZ_BENCH_TORRENT_MIB");
    int64_t mib = text != nullptr ? std::atoll(text) : 1024;
    return (mib > 0 ? mib : 1024) << 20;
}

// The torrent with its announce at the tracker, its files in a seed folder, and aria2c seeding them.
struct Swarm {
    Swarm() {
        Zentrova::Platform::MakeTemporaryFolder("downloader-bench-", &root);
        bytes = TorrentBytes();
        int64_t fileSize = bytes / kFiles;
        std::vector<lt_ext::testing::test_file> files;
        lt::entry entry;
        {
            std::string data(static_cast<size_t>(bytes), '\0');
            uint32_t state = 12345;
            for (char& byte : data) {
                state = state * 1103515245u + 12345u;
                byte = static_cast<char>(state >> 24);
            }
            for (int i = 0; i < kFiles; ++i) {
                std::string path = "game/Data/file" + std::to_string(i) + ".kvr";
                files.push_back({path, fileSize});
                std::filesystem::create_directories(std::filesystem::path(root + "/seed/" + path).parent_path());
                std::ofstream(root + "/seed/" + path, std::ios::binary)
                    .write(data.data() + i * fileSize, static_cast<std::streamsize>(fileSize));
            }
            entry = lt_ext::testing::make_torrent_entry(files, kPieceLength, data);
        }
        std::vector<char> plain = lt_ext::testing::bencoded(entry);
        lt::sha1_hash infoHash = lt::torrent_info(plain, lt::from_span).info_hashes().get_best();
        ready = tracker.Start(root + "/tracker", {infoHash});
        entry["announce"] = tracker.AnnounceUrl();
        std::vector<char> buffer = lt_ext::testing::bencoded(entry);
        torrentPath = root + "/bench.torrent";
        std::ofstream(torrentPath, std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        ready = ready && seeder.Start(torrentPath, root + "/seed", false) && tracker.WaitForSeeder(infoHash);
    }
    ~Swarm() {
        seeder.Stop();
        tracker.Stop();
        std::filesystem::remove_all(root);
    }

    std::string root;
    std::string torrentPath;
    int64_t bytes = 0;
    OpenTracker tracker;
    Aria2Seeder seeder;
    bool ready = false;
};

Swarm& TheSwarm() {
    static Swarm swarm;
    return swarm;
}

// The owner's side of the downloader, reduced to what a download needs.
class Owner final : public NotificationSink, public TorrentSink {
public:
    void OnThreadStarted() override {}
    void OnThreadStopped() override {}
    bool IsRunning() override { return true; }
    void OnSessionFlag(int32_t) override {}
    void Log(const std::string&) override {}
    void TrackEvent(const std::string&, const std::string&, const std::string&, int32_t) override {}

    void OnTorrentAdded(Torrent*) override {}
    void OnTorrentRemoved(Torrent*) override {}
    void OnDownloadStarted(Torrent*) override {}
    void OnTorrentFinished(Torrent*) override {}
    void OnTorrentPaused(Torrent*) override {}
    void OnTorrentResumed(Torrent*) override {}
    void OnStateChanged(Torrent*, const TorrentStatus&) override {}
    void OnSectionSizes(Torrent*, std::unique_ptr<SectionSizes>, std::unique_ptr<PiecePriorityMap>) override {}
    void OnPieceFinished(Torrent*, int32_t) override {}
    void OnBucketComplete(Torrent*, uint32_t) override {}
    void OnFilesReleased(Torrent*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    void OnHashFailed(Torrent*, int32_t) override {}
    void OnPieceInvalid(Torrent*, int32_t) override {}
    void OnError(int32_t) override {}
    void OnStatusFlag(uint32_t) override {}

    bool WaitForRelease() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(10), [&] { return released_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
};

class NoSettings {
public:
    bool GetBoolSetting(int32_t, bool&) const { return false; }
    bool GetIntSetting(int32_t, int32_t&) const { return false; }
    bool GetStringSetting(int32_t, std::string&) const { return false; }
};

// Our downloader, from the add to the files released (the data is on the disk in its final files).
bool DownloadWithOurs(const std::string& folder, benchmark::State& state) {
    Owner owner;
    NoSettings none;
    ProvidedConfig<NoSettings> config(&none);
    DownloaderParameters parameters;
    parameters.listenAddress = "127.0.0.1";
    parameters.listenPorts = {0, 0};
    lt::settings_pack overrides;
    overrides.set_bool(lt::settings_pack::enable_dht, false);
    overrides.set_bool(lt::settings_pack::enable_lsd, false);
    overrides.set_bool(lt::settings_pack::enable_upnp, false);
    overrides.set_bool(lt::settings_pack::enable_natpmp, false);
    parameters.sessionOverrides = overrides;
    Downloader* downloader = nullptr;
    Downloader::Create(&downloader, config, owner, parameters);
    Downloader::AddOptions options;
    options.sink = &owner;
    options.savePath = folder.c_str();
    options.addPaused = false;
    state.ResumeTiming();
    bool released = downloader->AddTorrentFile(TheSwarm().torrentPath.c_str(), options) != nullptr &&
                    owner.WaitForRelease();
    state.PauseTiming();
    Downloader::Destroy(downloader);
    return released;
}

// aria2c, from its start to its end once the download is complete and checked.
bool DownloadWithAria2c(const std::string& folder, benchmark::State& state) {
    Zentrova::Platform::SpawnRequest request;
    request.executable = Testing::ProgramOnPath("aria2c");
    request.arguments = {request.executable,
                         "--dir=" + folder,
                         "--listen-port=" + std::to_string(Testing::FreeLoopbackPort()),
                         "--enable-dht=false",
                         "--enable-dht6=false",
                         "--bt-enable-lpd=false",
                         "--enable-peer-exchange=false",
                         "--seed-time=0",
                         "--summary-interval=0",
                         "--console-log-level=error",
                         "--disable-ipv6=true",
                         "--quiet=true",
                         TheSwarm().torrentPath};
    request.newSession = true;
    int32_t pid = 0;
    state.ResumeTiming();
    if (!Zentrova::Platform::SpawnProcess(request, &pid, nullptr)) {
        state.PauseTiming();
        return false;
    }
    int32_t code = -1;
    bool ended = Zentrova::Platform::WaitChild(pid, 10 * 60 * 1000, &code) > 0;
    state.PauseTiming();
    if (!ended) {
        Zentrova::Platform::KillProcess(pid);
        Zentrova::Platform::WaitChild(pid, 10000, &code);
    }
    return ended && code == 0;
}

void BM_DownloadFromAria2cSeeder(benchmark::State& state) {
    bool ours = state.range(0) == 0;
    state.SetLabel(ours ? "our downloader" : "aria2c");
    Swarm& swarm = TheSwarm();
    if (!swarm.ready) {
        state.SkipWithError("aria2c and opentracker are needed (scripts/install-deps)");
        return;
    }
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string folder = swarm.root + "/leech-" + std::to_string(run++);
        bool done = ours ? DownloadWithOurs(folder, state) : DownloadWithAria2c(folder, state);
        std::filesystem::remove_all(folder);
        state.ResumeTiming();
        if (!done) {
            state.SkipWithError("the download did not finish");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * swarm.bytes);
}
BENCHMARK(BM_DownloadFromAria2cSeeder)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

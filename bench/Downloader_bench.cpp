// One torrent from local seeders (Debian's aria2c, found through opentracker on loopback) into our
// downloader and into aria2c itself, in turn in one run: from one seeder, and from three seeders on
// 127.0.0.1 at different ports, each holding the whole torrent; also from one seeder into a small
// tmpfs that fills part way (as root). Each download is a process of its own from an empty folder,
// with its peak resident memory. DUVAZ_BENCH_TORRENT_MIB sets the size (1024 by default).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Shared/BitTorrent/PeerProcesses.h"
#include "System/Platform/Folders.h"
#include "bench/DownloadBench.h"
#include "bench/SideBySide.h"
#include "libtorrent-extensions/test_torrents.hpp"

namespace {

using namespace Shared::BitTorrent;
using Testing::Aria2Seeder;
using Testing::OpenTracker;

constexpr int kFiles = 4;
constexpr int kPieceLength = 1 << 20;
constexpr int kMostSeeders = 3;

int64_t TorrentBytes() {
    const char* text = std::getenv("DUVAZ_BENCH_TORRENT_MIB");
    int64_t mib = text != nullptr ? std::atoll(text) : 1024;
    return (mib > 0 ? mib : 1024) << 20;
}

// The files in one seed folder, and for each number of seeders a torrent of its own over them (the
// same files, told apart by the info's "source"), announced at one tracker; aria2c seeders seed them.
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
        std::vector<lt::sha1_hash> hashes;
        std::vector<lt::entry> entries;
        for (int seeders = 1; seeders <= kMostSeeders; seeders += kMostSeeders - 1) {
            lt::entry one = entry;
            one["info"]["source"] = std::to_string(seeders) + " seeders";
            std::vector<char> plain = lt_ext::testing::bencoded(one);
            hashes.push_back(lt::torrent_info(plain, lt::from_span).info_hashes().get_best());
            entries.push_back(one);
        }
        ready = tracker.Start(root + "/tracker", hashes);
        for (size_t i = 0; i < entries.size(); ++i) {
            entries[i]["announce"] = tracker.AnnounceUrl();
            std::vector<char> buffer = lt_ext::testing::bencoded(entries[i]);
            const int seeders = i == 0 ? 1 : kMostSeeders;
            const std::string path = root + "/bench-" + std::to_string(seeders) + ".torrent";
            std::ofstream(path, std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            torrentPaths[seeders] = path;
            for (int s = 0; s < seeders && ready; ++s) {
                seeds.push_back(std::make_unique<Aria2Seeder>());
                ready = seeds.back()->Start(path, root + "/seed", false, {"--quiet=true"});
            }
            ready = ready && WaitForSeeds(hashes[i], seeders);
        }
    }
    ~Swarm() {
        for (auto& seed : seeds) {
            seed->Stop();
        }
        tracker.Stop();
        std::filesystem::remove_all(root);
    }

    // Until the tracker counts seeders seeds of the torrent.
    bool WaitForSeeds(const lt::sha1_hash& hash, int seeders) {
        for (int attempt = 0; attempt < 600; ++attempt) {
            if (tracker.SeedCount(hash) >= seeders) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string root;
    std::string torrentPaths[kMostSeeders + 1];
    int64_t bytes = 0;
    OpenTracker tracker;
    std::vector<std::unique_ptr<Aria2Seeder>> seeds;
    bool ready = false;
};

Swarm& TheSwarm() {
    static Swarm swarm;
    return swarm;
}

// aria2c, from its start to its end once the download is complete and checked; checkIntegrity adds
// --check-integrity=true.
DownloadBench::Measured DownloadWithAria2c(const std::string& torrentPath, const std::string& folder,
                                           bool checkIntegrity, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> options;
    if (checkIntegrity) {
        options.push_back("--check-integrity=true");
    }
    options.insert(options.end(), extra.begin(), extra.end());
    return DownloadBench::DownloadWithAria2c(Testing::ProgramOnPath("aria2c"), Testing::FreeLoopbackPort(), torrentPath,
                                             folder, options);
}

// Arguments: the number of seeders (1 or 3); 1 to run aria2c with --check-integrity=true, which
// hashes every piece as ours does (like with like), 0 for its defaults.
void BM_AgainstAria2c(benchmark::State& state) {
    Swarm& swarm = TheSwarm();
    if (!swarm.ready) {
        state.SkipWithError("aria2c and opentracker are needed (scripts/install-deps)");
        return;
    }
    const int seeders = static_cast<int>(state.range(0));
    const bool checkIntegrity = state.range(1) == 1;
    const std::string& torrent = swarm.torrentPaths[seeders];
    int run = 0;
    bool failed = false;
    DownloadBench::SideFigures figures[2];
    auto side = [&](bool ours) {
        std::string folder = swarm.root + "/leech-" + std::to_string(run++);
        DownloadBench::Measured measured = ours ? DownloadBench::DownloadWithOurs(torrent, folder)
                                                : DownloadWithAria2c(torrent, folder, checkIntegrity);
        failed = failed || !measured.done;
        figures[ours ? 0 : 1].Add(measured);
        std::filesystem::remove_all(folder);
        return measured.seconds;
    };
    bench::RunSideBySide(state,
                         std::to_string(swarm.bytes >> 20) + " MiB torrent, " + std::to_string(kFiles) +
                             " files, 1 MiB pieces, " +
                             (seeders == 1 ? std::string("one aria2c seeder")
                                           : std::to_string(seeders) + " aria2c seeders on 127.0.0.1") +
                             " through opentracker on loopback, until the files are final",
                         checkIntegrity ? "aria2c --check-integrity=true" : "aria2c", bench::Rounds(3),
                         [&] { return side(true); }, [&] { return side(false); }, double(swarm.bytes));
    figures[0].Report(state, "ours", double(swarm.bytes));
    figures[1].Report(state, "theirs");
    if (failed) {
        state.SkipWithError("a download did not finish");
    }
}
BENCHMARK(BM_AgainstAria2c)
    ->ArgNames({"seeders", "check_integrity"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({kMostSeeders, 0})
    ->Apply(bench::InTurn);

int64_t FreeBytes(const std::string& path) {
    struct statvfs volume {};
    return ::statvfs(path.c_str(), &volume) == 0 ? int64_t(volume.f_bavail) * int64_t(volume.f_frsize) : 0;
}

// A tmpfs of its own for one download, with room for the torrent twice over (ours writes each file
// beside its log, then the final copy). Once the download has written 16 MiB, another program's file
// takes all but a quarter of the torrent's size; once the volume is full (less than 1 MiB free), the
// download is left waiting for a second, then that file goes.
class FillingVolume {
public:
    explicit FillingVolume(const std::string& path, int64_t torrentBytes) : path_(path), torrent_(torrentBytes) {
        std::filesystem::create_directories(path_);
        std::string options = "size=" + std::to_string(2 * torrentBytes + (int64_t{64} << 20)) + ",mode=0755";
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
        capacity_ = FreeBytes(path_);
    }
    ~FillingVolume() {
        Stop();
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
        std::filesystem::remove_all(path_);
    }
    bool Mounted() const { return mounted_; }
    std::string Folder() const { return path_ + "/leech"; }

    void Start() {
        watcher_ = std::thread([this] { Watch(); });
    }
    void Stop() {
        stop_ = true;
        if (watcher_.joinable()) {
            watcher_.join();
        }
    }
    bool Filled() const { return filled_; }
    bool RoomMade() const { return roomMade_; }

private:
    void Watch() {
        const std::string filler = path_ + "/filler";
        while (!stop_ && capacity_ - FreeBytes(path_) < (int64_t{16} << 20)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // In steps, as the download goes on writing meanwhile (one call that asks too much takes nothing).
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        constexpr int64_t kStep = int64_t{4} << 20;
        for (int64_t size = 0; fd >= 0 && !stop_ && FreeBytes(path_) > torrent_ / 4 + kStep; size += kStep) {
            if (::posix_fallocate(fd, size, kStep) != 0) {
                break;
            }
        }
        if (fd >= 0) {
            ::close(fd);
        }
        while (!stop_ && FreeBytes(path_) >= (int64_t{1} << 20)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        filled_ = !stop_;
        for (int waited = 0; !stop_ && waited < 1000; waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::filesystem::remove(filler);
        roomMade_ = filled_.load();
    }

    std::string path_;
    int64_t torrent_;
    int64_t capacity_ = 0;
    bool mounted_ = false;
    std::thread watcher_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> filled_{false};
    std::atomic<bool> roomMade_{false};
};

// The same torrent into a tmpfs that fills part way, from the start until the files are final: ours
// waits on the full volume and goes on by itself once there is room; aria2c (--check-integrity, and
// --file-allocation=none so that its files too grow as they come) stops with its error and is
// started again once there is room. As root (the tmpfs).
void BM_FillingTmpfsAgainstAria2c(benchmark::State& state) {
    Swarm& swarm = TheSwarm();
    if (!swarm.ready) {
        state.SkipWithError("aria2c and opentracker are needed (scripts/install-deps)");
        return;
    }
    if (::geteuid() != 0) {
        state.SkipWithError("needs root to mount a small tmpfs");
        return;
    }
    int run = 0;
    int aria2cStarts = 0;
    int64_t ourPeakKiB = 0;
    int64_t theirPeakKiB = 0;
    std::string failure;
    auto side = [&](bool ours) {
        FillingVolume volume(swarm.root + "/volume-" + std::to_string(run++), swarm.bytes);
        if (!volume.Mounted()) {
            failure = "no tmpfs";
            return 0.0;
        }
        volume.Start();
        double seconds = 0;
        bool done = false;
        if (ours) {
            DownloadBench::Measured measured = DownloadBench::DownloadWithOurs(swarm.torrentPaths[1], volume.Folder());
            done = measured.done;
            seconds = measured.seconds;
            ourPeakKiB = std::max(ourPeakKiB, measured.peakKiB);
        } else {
            auto start = std::chrono::steady_clock::now();
            for (int attempt = 0; attempt < 5 && !done; ++attempt) {
                ++aria2cStarts;
                DownloadBench::Measured measured =
                    DownloadWithAria2c(swarm.torrentPaths[1], volume.Folder(), true, {"--file-allocation=none"});
                done = measured.done;
                theirPeakKiB = std::max(theirPeakKiB, measured.peakKiB);
                // Stopped by the full volume: started again once there is room. The control file it
                // could not write is left empty, which a new start refuses, so it goes (the new start
                // checks what is on the disk and fetches the rest).
                for (int waited = 0; !done && !volume.RoomMade() && waited < 60000; waited += 10) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                std::error_code ignored;
                const std::string control = volume.Folder() + "/game.aria2";
                if (!done && std::filesystem::file_size(control, ignored) == 0) {
                    std::filesystem::remove(control, ignored);
                }
            }
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        if (failure.empty() && (!done || !volume.Filled())) {
            failure = std::string(ours ? "ours" : "aria2c") + (done ? " finished before its volume filled"
                                                                   : " did not finish");
        }
        volume.Stop();
        return seconds;
    };
    bench::RunSideBySide(state,
                         std::to_string(swarm.bytes >> 20) + " MiB torrent, " + std::to_string(kFiles) +
                             " files, 1 MiB pieces, one aria2c seeder on loopback, into a tmpfs filled part way "
                             "(room made 1 s after it is full), until the files are final",
                         "aria2c --check-integrity=true --file-allocation=none, started again after its error "
                         "(its empty control file removed)",
                         bench::Rounds(3), [&] { return side(true); }, [&] { return side(false); }, double(swarm.bytes));
    state.counters["aria2c_starts"] = double(aria2cStarts) / std::max(1, run / 2);
    state.counters["ours_peak_rss_MiB"] = static_cast<double>(ourPeakKiB) / 1024.0;
    state.counters["theirs_peak_rss_MiB"] = static_cast<double>(theirPeakKiB) / 1024.0;
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
    }
}
BENCHMARK(BM_FillingTmpfsAgainstAria2c)->Apply(bench::InTurn);

}  // namespace

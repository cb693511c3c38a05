// One torrent from one local seeder (Debian's aria2c, found through opentracker on loopback) into our
// downloader and into aria2c itself, side by side in one run. DUVAZ_BENCH_TORRENT_MIB sets the size
// (1024 by default).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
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

// aria2c, from its start to its end once the download is complete and checked; checkIntegrity adds
// --check-integrity=true.
DownloadBench::Measured DownloadWithAria2c(const std::string& folder, benchmark::State& state,
                                           bool checkIntegrity = false) {
    std::vector<std::string> arguments = {Testing::ProgramOnPath("aria2c"),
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
                                      "--quiet=true"};
    if (checkIntegrity) {
        arguments.push_back("--check-integrity=true");
    }
    arguments.push_back(TheSwarm().torrentPath);
    return DownloadBench::RunProgram(arguments, state);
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
    int64_t peakKiB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string folder = swarm.root + "/leech-" + std::to_string(run++);
        DownloadBench::Measured measured = ours ? DownloadBench::DownloadWithOurs(swarm.torrentPath, folder, state)
                                                : DownloadWithAria2c(folder, state);
        peakKiB = std::max(peakKiB, measured.peakKiB);
        std::filesystem::remove_all(folder);
        state.ResumeTiming();
        if (!measured.done) {
            state.SkipWithError("the download did not finish");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * swarm.bytes);
    state.counters["peak_rss_MiB"] = static_cast<double>(peakKiB) / 1024.0;
}
// Like with like, in turn in one run: ours checks every piece and ends with the files final; aria2c
// runs with --check-integrity.
void BM_AgainstAria2cCheckingIntegrity(benchmark::State& state) {
    Swarm& swarm = TheSwarm();
    if (!swarm.ready) {
        state.SkipWithError("aria2c and opentracker are needed (scripts/install-deps)");
        return;
    }
    int run = 0;
    bool failed = false;
    auto side = [&](bool ours) {
        state.PauseTiming();
        std::string folder = swarm.root + "/leech-" + std::to_string(run++);
        DownloadBench::Measured measured = ours ? DownloadBench::DownloadWithOurs(swarm.torrentPath, folder, state)
                                                : DownloadWithAria2c(folder, state, true);
        failed = failed || !measured.done;
        std::filesystem::remove_all(folder);
        state.ResumeTiming();
        return measured.seconds;
    };
    bench::RunSideBySide(state,
                         std::to_string(swarm.bytes >> 20) + " MiB torrent, " + std::to_string(kFiles) +
                             " files, 1 MiB pieces, one aria2c seeder through opentracker on loopback, until the "
                             "files are final",
                         "aria2c --check-integrity=true", bench::Rounds(3), [&] { return side(true); },
                         [&] { return side(false); }, double(swarm.bytes));
    if (failed) {
        state.SkipWithError("a download did not finish");
    }
}
BENCHMARK(BM_AgainstAria2cCheckingIntegrity)->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_DownloadFromAria2cSeeder)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

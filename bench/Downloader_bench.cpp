// One torrent from local seeders (Debian's aria2c, found through opentracker on loopback) into our
// downloader and into aria2c itself, in turn in one run: from one seeder, and from three seeders on
// 127.0.0.1 at different ports, each holding the whole torrent. Each download is a process of its
// own from an empty folder, with its peak resident memory. DUVAZ_BENCH_TORRENT_MIB sets the size
// (1024 by default).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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
                                           bool checkIntegrity) {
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
    arguments.push_back(torrentPath);
    return DownloadBench::RunProgram(arguments);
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

}  // namespace

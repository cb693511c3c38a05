// The repair's check of a game's data: our downloader with the full-file check the repair turns on,
// from the add of the torrent over complete files to the torrent found complete, against aria2c
// --check-integrity=true over the same torrent and files (it exits once it found them complete), in
// turn in one run. aria2c spends about two seconds on its start and end whatever the size: a run over
// a torrent of one piece measures that, and net_ratio sets ours against the rest. DUVAZ_BENCH_REPAIR_MIB
// sets the size (512 by default).
#include <benchmark/benchmark.h>

#include <chrono>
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

constexpr int kFiles = 4;
constexpr int kPieceLength = 1 << 20;

int64_t DataBytes() {
    const char* text = std::getenv("DUVAZ_BENCH_REPAIR_MIB");
    const int64_t mib = text != nullptr ? std::atoll(text) : 512;
    return (mib > 0 ? mib : 512) << 20;
}

// A game's files and their torrent.
struct Game {
    Game(int64_t size, int files) {
        Zentrova::Platform::MakeTemporaryFolder("repair-check-bench-", &root);
        bytes = size;
        const int64_t fileSize = bytes / files;
        std::string data(static_cast<size_t>(bytes), '\0');
        uint32_t state = 2463534242u;
        for (char& byte : data) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            byte = static_cast<char>(state);
        }
        std::vector<lt_ext::testing::test_file> entries;
        for (int i = 0; i < files; ++i) {
            const std::string path = "game/Data/data" + std::to_string(i) + ".kvr";
            entries.push_back({path, fileSize});
            std::filesystem::create_directories(std::filesystem::path(root + "/" + path).parent_path());
            std::ofstream(root + "/" + path, std::ios::binary)
                .write(data.data() + i * fileSize, static_cast<std::streamsize>(fileSize));
        }
        const std::vector<char> torrent =
            lt_ext::testing::bencoded(lt_ext::testing::make_torrent_entry(entries, kPieceLength, data));
        torrentPath = root + "/game.torrent";
        std::ofstream(torrentPath, std::ios::binary).write(torrent.data(), static_cast<std::streamsize>(torrent.size()));
        ready = !Testing::ProgramOnPath("aria2c").empty();
    }
    ~Game() { std::filesystem::remove_all(root); }

    std::string root;
    std::string torrentPath;
    int64_t bytes = 0;
    bool ready = false;
};

Game& TheGame() {
    static Game game(DataBytes(), kFiles);
    return game;
}

// One piece: what aria2c takes whatever the data.
Game& TheSmallGame() {
    static Game game(kPieceLength, 1);
    return game;
}

// Ours: the session is made before the clock starts; the clock runs from the add to the torrent
// found complete.
double CheckWithOurs(const Game& game, bool* failed) {
    DownloadBench::Owner owner;
    DownloadBench::NoSettings none;
    ProvidedConfig<DownloadBench::NoSettings> config(&none);
    DownloaderParameters parameters = DownloadBench::LoopbackParameters();
    Downloader* downloader = nullptr;
    Downloader::Create(&downloader, config, owner, parameters);
    downloader->SetFullFileCheck(true);
    Downloader::AddOptions options;
    options.sink = &owner;
    options.savePath = game.root.c_str();
    options.addPaused = false;
    bool done = false;
    const double seconds = bench::Seconds([&] {
        done = downloader->AddTorrentFile(game.torrentPath.c_str(), options) != nullptr && owner.WaitForFinish();
    });
    Downloader::Destroy(downloader);
    *failed = *failed || !done;
    return seconds;
}

double CheckWithAria2c(const Game& game, bool* failed) {
    const DownloadBench::Measured measured =
        DownloadBench::DownloadWithAria2c(Testing::ProgramOnPath("aria2c"), Testing::FreeLoopbackPort(), game.torrentPath,
                                          game.root, {"--check-integrity=true"});
    *failed = *failed || !measured.done;
    return measured.seconds;
}

void BM_RepairCheckAgainstAria2c(benchmark::State& state) {
    const Game& game = TheGame();
    if (!game.ready) {
        state.SkipWithError("aria2c is needed (scripts/install-deps)");
        return;
    }
    bool failed = false;
    bench::RunSideBySide(state,
                         std::to_string(game.bytes >> 20) + " MiB of complete game data, " + std::to_string(kFiles) +
                             " files, 1 MiB pieces, every piece read and hashed, files in the page cache",
                         "aria2c --check-integrity=true", bench::Rounds(5),
                         [&] { return CheckWithOurs(game, &failed); }, [&] { return CheckWithAria2c(game, &failed); },
                         double(game.bytes));
    std::vector<double> fixed;
    for (int round = 0; round < 3; ++round) {
        fixed.push_back(CheckWithAria2c(TheSmallGame(), &failed));
    }
    const double theirsNet = state.counters["theirs_s"] - bench::Median(fixed);
    state.counters["theirs_fixed_s"] = bench::Median(fixed);
    state.counters["net_ratio"] = theirsNet > 0 ? state.counters["ours_s"] / theirsNet : 0;
    if (failed) {
        state.SkipWithError("a check did not find the data complete");
    }
}
BENCHMARK(BM_RepairCheckAgainstAria2c)->Apply(bench::InTurn);

}  // namespace

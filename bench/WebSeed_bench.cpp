// One file from Debian's lighttpd on 127.0.0.1, side by side in one run: our downloader with the server
// as the torrent's only source (its direct web seed: no tracker, no BitTorrent peer, every piece
// checked against its hash), aria2c over HTTP with its defaults (one connection to the server) and
// with four connections (-x4 -s4), and curl in one plain GET. Every iteration starts from an empty
// folder and ends when the file is whole on the disk. DUVAZ_BENCH_WEBSEED_MIB sets the size (1024 by
// default).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>

#include "Shared/Shared/BitTorrent/PeerProcesses.h"
#include "System/Platform/Folders.h"
#include "bench/DownloadBench.h"
#include "bench/SideBySide.h"
#include "libtorrent-extensions/test_torrents.hpp"

namespace {

using namespace Shared::BitTorrent;

constexpr int kPieceLength = 1 << 20;
constexpr char kFileName[] = "bench.bin";

int64_t FileBytes() {
    const char* text = std::getenv("DUVAZ_BENCH_WEBSEED_MIB");
    int64_t mib = text != nullptr ? std::atoll(text) : 1024;
    return (mib > 0 ? mib : 1024) << 20;
}

// The served file, lighttpd over its folder, and a single-file torrent whose direct web seed is the
// server.
struct Served {
    Served() {
        Zentrova::Platform::MakeTemporaryFolder("webseed-bench-", &root);
        bytes = FileBytes();
        std::filesystem::create_directories(root + "/www");
        {
            std::ofstream out(root + "/www/" + kFileName, std::ios::binary);
            std::vector<char> chunk(4u << 20);
            uint32_t state = 12345;
            for (int64_t written = 0; written < bytes; written += static_cast<int64_t>(chunk.size())) {
                for (char& byte : chunk) {
                    state = state * 1103515245u + 12345u;
                    byte = static_cast<char>(state >> 24);
                }
                out.write(chunk.data(), static_cast<std::streamsize>(std::min<int64_t>(
                                            static_cast<int64_t>(chunk.size()), bytes - written)));
            }
        }
        ready = server.Start(root, root + "/www");
        url = server.Url() + kFileName;

        lt::file_storage storage;
        storage.add_file(kFileName, bytes);
        lt::create_torrent maker(storage, kPieceLength, lt::create_torrent::v1_only);
        lt::error_code error;
        lt::set_piece_hashes(maker, root + "/www", error);
        lt::entry entry = maker.generate();
        entry["direct download"] = server.Url();
        std::vector<char> buffer = lt_ext::testing::bencoded(entry);
        torrentPath = root + "/bench.torrent";
        std::ofstream(torrentPath, std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        ready = ready && !error;
    }
    ~Served() { std::filesystem::remove_all(root); }

    std::string root;
    std::string torrentPath;
    std::string url;
    int64_t bytes = 0;
    Testing::Lighttpd server;
    bool ready = false;
};

Served& TheServed() {
    static Served served;
    return served;
}

enum Client { kOurs, kAria2c, kAria2cFour, kCurl };

DownloadBench::Measured Download(Client client, const std::string& folder, benchmark::State& state) {
    const Served& served = TheServed();
    const std::vector<std::string> aria2c = {Testing::ProgramOnPath("aria2c"),
                                             "--no-conf=true",
                                             "--dir=" + folder,
                                             std::string("--out=") + kFileName,
                                             "--allow-overwrite=true",
                                             "--auto-file-renaming=false",
                                             "--no-proxy=127.0.0.1",
                                             "--disable-ipv6=true",
                                             "--summary-interval=0",
                                             "--console-log-level=error",
                                             "--quiet=true"};
    switch (client) {
        case kOurs:
            return DownloadBench::DownloadWithOurs(served.torrentPath, folder, state);
        case kAria2c: {
            std::vector<std::string> arguments = aria2c;
            arguments.push_back(served.url);
            return DownloadBench::RunProgram(arguments, state);
        }
        case kAria2cFour: {
            std::vector<std::string> arguments = aria2c;
            arguments.insert(arguments.end(), {"--max-connection-per-server=4", "--split=4", served.url});
            return DownloadBench::RunProgram(arguments, state);
        }
        case kCurl:
            return DownloadBench::RunProgram({Testing::ProgramOnPath("curl"), "--silent", "--show-error", "--fail",
                                              "--noproxy", "*", "--output", folder + "/" + kFileName, served.url},
                                             state);
    }
    return {};
}

void BM_WebSeedFile(benchmark::State& state) {
    const auto client = static_cast<Client>(state.range(0));
    static const char* const labels[] = {"our downloader, web seed only", "aria2c, 1 connection",
                                         "aria2c -x4 -s4", "curl, one GET"};
    state.SetLabel(labels[client]);
    Served& served = TheServed();
    if (!served.ready) {
        state.SkipWithError("lighttpd is needed (scripts/install-deps)");
        return;
    }
    int run = 0;
    int64_t peakKiB = 0;
    int64_t startKiB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string folder = served.root + "/fetch-" + std::to_string(run++);
        std::filesystem::create_directories(folder);
        DownloadBench::Measured measured = Download(client, folder, state);
        std::error_code error;
        const bool whole = std::filesystem::file_size(folder + "/" + kFileName, error) ==
                           static_cast<uintmax_t>(served.bytes);
        peakKiB = std::max(peakKiB, measured.peakKiB);
        startKiB = std::max(startKiB, measured.startKiB);
        std::filesystem::remove_all(folder);
        state.ResumeTiming();
        if (!measured.done || !whole) {
            state.SkipWithError("the download did not finish");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * served.bytes);
    state.counters["peak_rss_MiB"] = static_cast<double>(peakKiB) / 1024.0;
    if (client == kOurs) {
        state.counters["start_rss_MiB"] = static_cast<double>(startKiB) / 1024.0;
    }
}
// Like with like, in turn in one run: ours checks every piece against its hash and ends with the file
// final on the disk; curl's GET is followed by sha1sum of the file it wrote.
void BM_WebSeedAgainstCurlAndSha1sum(benchmark::State& state) {
    Served& served = TheServed();
    if (!served.ready) {
        state.SkipWithError("lighttpd is needed (scripts/install-deps)");
        return;
    }
    int run = 0;
    bool failed = false;
    auto side = [&](Client client) {
        state.PauseTiming();
        const std::string folder = served.root + "/fetch-" + std::to_string(run++);
        std::filesystem::create_directories(folder);
        DownloadBench::Measured measured = Download(client, folder, state);
        double seconds = measured.seconds;
        if (client == kCurl && measured.done) {
            DownloadBench::Measured hashed = DownloadBench::RunProgram(
                {Testing::ProgramOnPath("sha1sum"), folder + "/" + kFileName}, state, true);
            measured.done = hashed.done;
            seconds += hashed.seconds;
        }
        std::error_code error;
        failed = failed || !measured.done ||
                 std::filesystem::file_size(folder + "/" + kFileName, error) != static_cast<uintmax_t>(served.bytes);
        std::filesystem::remove_all(folder);
        state.ResumeTiming();
        return seconds;
    };
    bench::RunSideBySide(state,
                         std::to_string(served.bytes >> 20) +
                             " MiB file from lighttpd on loopback, ours its direct web seed only, every piece "
                             "checked, until the file is final",
                         "curl, one GET, then sha1sum of the file", bench::Rounds(3), [&] { return side(kOurs); },
                         [&] { return side(kCurl); }, double(served.bytes));
    if (failed) {
        state.SkipWithError("a download did not finish");
    }
}
BENCHMARK(BM_WebSeedAgainstCurlAndSha1sum)->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_WebSeedFile)
    ->Arg(kOurs)
    ->Arg(kAria2c)
    ->Arg(kAria2cFour)
    ->Arg(kCurl)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// One file from Debian's lighttpd on 127.0.0.1, in turn in one run: our downloader with the server
// as the torrent's only source (its direct web seed: no tracker, no BitTorrent peer, every piece
// checked against its hash) against aria2c over HTTP with its defaults (one connection to the server)
// and with four connections (-x4 -s4), curl in one plain GET, curl followed by sha1sum, and curl
// followed by a sync of the file (ours syncs its final file before the rename that makes it final).
// Every download is a process of its own from an empty folder and ends when the file is whole on the
// disk. A second benchmark times ours as a whole process, from its start to its exit (the session
// made and removed too), against curl -o. DUVAZ_BENCH_WEBSEED_MIB sets the size (1024 by default).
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
#include "System/Platform/File.h"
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
        // The served file goes to the disk before the first round: its writes would otherwise fall
        // into the first rounds, on the side that syncs its file.
        int served = Zentrova::Platform::OpenFile((root + "/www/" + kFileName).c_str(), Zentrova::Platform::kOpenRead, 0);
        if (served >= 0) {
            Zentrova::Platform::SyncFile(served);
            Zentrova::Platform::CloseFile(served);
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

enum Client { kOurs, kAria2c, kAria2cFour, kCurl, kCurlThenSha1sum, kCurlThenSync, kOursWholeProcess };

DownloadBench::Measured Download(Client client, const std::string& folder) {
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
            return DownloadBench::DownloadWithOurs(served.torrentPath, folder);
        case kOursWholeProcess: {
            // Its line on standard output is not read: the clock is the process's start to its end.
            return DownloadBench::RunProgram({DUVAZ_BENCH_DOWNLOAD_ONCE, served.torrentPath, folder}, true);
        }
        case kAria2c: {
            std::vector<std::string> arguments = aria2c;
            arguments.push_back(served.url);
            return DownloadBench::RunProgram(arguments);
        }
        case kAria2cFour: {
            std::vector<std::string> arguments = aria2c;
            arguments.insert(arguments.end(), {"--max-connection-per-server=4", "--split=4", served.url});
            return DownloadBench::RunProgram(arguments);
        }
        case kCurl:
        case kCurlThenSha1sum:
        case kCurlThenSync: {
            DownloadBench::Measured measured =
                DownloadBench::RunProgram({Testing::ProgramOnPath("curl"), "--silent", "--show-error", "--fail",
                                           "--noproxy", "*", "--output", folder + "/" + kFileName, served.url});
            if (client == kCurlThenSha1sum && measured.done) {
                DownloadBench::Measured hashed =
                    DownloadBench::RunProgram({Testing::ProgramOnPath("sha1sum"), folder + "/" + kFileName}, true);
                measured.done = hashed.done;
                measured.seconds += hashed.seconds;
                measured.peakKiB = std::max(measured.peakKiB, hashed.peakKiB);
            }
            if (client == kCurlThenSync && measured.done) {
                DownloadBench::Measured synced =
                    DownloadBench::RunProgram({Testing::ProgramOnPath("sync"), "--data", folder + "/" + kFileName});
                measured.done = synced.done;
                measured.seconds += synced.seconds;
            }
            return measured;
        }
    }
    return {};
}

// Ours against the counterpart of the argument, in turn in one run. Against curl then sha1sum it is
// like with like: ours checks every piece against its hash and ends with the file final on the disk.
void BM_WebSeedAgainst(benchmark::State& state) {
    const auto counterpart = static_cast<Client>(state.range(0));
    static const char* const labels[] = {"", "aria2c, its defaults (one connection)", "aria2c -x4 -s4",
                                         "curl, one GET", "curl, one GET, then sha1sum of the file",
                                         "curl, one GET, then sync --data of the file"};
    Served& served = TheServed();
    if (!served.ready) {
        state.SkipWithError("lighttpd is needed (scripts/install-deps)");
        return;
    }
    int run = 0;
    bool failed = false;
    DownloadBench::SideFigures figures[2];
    const Client ours = counterpart == kCurl && state.range(1) != 0 ? kOursWholeProcess : kOurs;
    auto side = [&](Client client) {
        const std::string folder = served.root + "/fetch-" + std::to_string(run++);
        std::filesystem::create_directories(folder);
        DownloadBench::Measured measured = Download(client, folder);
        std::error_code error;
        failed = failed || !measured.done ||
                 std::filesystem::file_size(folder + "/" + kFileName, error) != static_cast<uintmax_t>(served.bytes);
        figures[client == ours ? 0 : 1].Add(measured);
        std::filesystem::remove_all(folder);
        return measured.seconds;
    };
    bench::RunSideBySide(state,
                         std::to_string(served.bytes >> 20) +
                             " MiB file from lighttpd on loopback, ours its direct web seed only, every piece "
                             "checked, until the file is final" +
                             (ours == kOursWholeProcess ? ", each a whole process from its start to its exit" : ""),
                         ours == kOursWholeProcess ? "curl -o" : labels[counterpart], bench::Rounds(5),
                         [&] { return side(ours); },
                         [&] { return side(counterpart); }, double(served.bytes));
    figures[0].Report(state, "ours", double(served.bytes));
    figures[1].Report(state, "theirs");
    if (failed) {
        state.SkipWithError("a download did not finish");
    }
}
BENCHMARK(BM_WebSeedAgainst)
    ->ArgNames({"counterpart", "whole_process"})
    ->Args({kCurl, 0})
    ->Args({kCurl, 1})
    ->Args({kCurlThenSha1sum, 0})
    ->Args({kCurlThenSync, 0})
    ->Args({kAria2c, 0})
    ->Args({kAria2cFour, 0})
    ->Apply(bench::InTurn);

}  // namespace

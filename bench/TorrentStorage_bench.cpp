// A whole download on loopback from one libtorrent seeder, into our disk I/O (over the file stack,
// pieces checked before they are written, until the files are final) and into libtorrent's own
// disk I/O, in turn in one run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

#include "Shared/Shared/BitTorrent/ZenDiskIO.h"
#include "System/Platform/Folders.h"
#include "System/Platform/Process.h"
#include "bench/SideBySide.h"
#include "libtorrent-extensions/test_torrents.hpp"

namespace {

// 16 MiB a file and four files make 64 MiB, or 256 pieces of 256 KiB. Each file is exactly 64
// pieces, so no piece spans two files. The label in BM_LoopbackDownload spells these figures out
// and must change with them.
constexpr int64_t kFileSize = 16 << 20;
constexpr int kFiles = 4;
constexpr int kPieceLength = 256 << 10;

lt::settings_pack LoopbackSettings() {
    lt::settings_pack pack = lt_ext::testing::loopback_settings();
    // torrent_finished_alert belongs to the status category. Without it in the mask, Download
    // would never see the end and would wait until its deadline.
    pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::status | lt::alert_category::error);
    return pack;
}

// The torrent, its files in a seed folder and a seeding session with libtorrent's own disk I/O.
struct Swarm {
    Swarm() {
        Zentrova::Platform::MakeTemporaryFolder("storage-bench-", &root);
        std::vector<lt_ext::testing::test_file> files;
        std::string data(static_cast<size_t>(kFileSize * kFiles), '\0');
        // A linear congruential generator with a fixed start. Its low bits repeat quickly (the
        // lowest byte after 256 steps), so the top byte is taken.
        uint32_t state = 12345;
        for (char& byte : data) {
            state = state * 1103515245u + 12345u;
            byte = static_cast<char>(state >> 24);
        }
        for (int i = 0; i < kFiles; ++i) {
            std::string path = "game/Data/file" + std::to_string(i) + ".kvr";
            files.push_back({path, kFileSize});
            std::filesystem::create_directories(std::filesystem::path(root + "/seed/" + path).parent_path());
            // File i is the slice that starts at i * 16 MiB, in the order of `files`, so the files
            // on disk match the piece hashes made from the whole of `data`.
            std::ofstream(root + "/seed/" + path, std::ios::binary)
                .write(data.data() + i * kFileSize, static_cast<std::streamsize>(kFileSize));
        }
        std::vector<char> buffer =
            lt_ext::testing::bencoded(lt_ext::testing::make_torrent_entry(files, kPieceLength, data));
        std::string error;
        lt_ext::read_torrent_keys(buffer, keys, error);
        info = std::make_shared<lt::torrent_info>(buffer, lt::from_span);

        seeder = std::make_unique<lt::session>(lt::session_params(LoopbackSettings()));
        lt::add_torrent_params add;
        // The session gets its own copy, since `info` is const and shared by all downloads.
        add.ti = std::make_shared<lt::torrent_info>(*info);
        add.save_path = root + "/seed";
        // seed_mode takes the files as complete without hashing them first. The default flags
        // would add the torrent paused and leave its start to the queue, so both are cleared.
        add.flags = (add.flags | lt::torrent_flags::seed_mode) &
                    ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
        seeder->add_torrent(std::move(add));
    }
    ~Swarm() {
        // Destroying the session waits for its shutdown, so the files are no longer in use when
        // the folder goes.
        seeder.reset();
        std::filesystem::remove_all(root);
    }

    std::string root;
    std::shared_ptr<const lt::torrent_info> info;
    lt_ext::torrent_keys keys;
    std::unique_ptr<lt::session> seeder;
};

Swarm& TheSwarm() {
    static Swarm swarm;
    return swarm;
}


// Our downloads are done once their files are final: the storage says so when libtorrent
// releases the files of the finished torrent.
struct ReleaseWatch : Shared::BitTorrent::StorageEventSink {
    // Stays true once set; a release with nothing written does not count as the end of a download.
    // The flag is atomic because Download polls it while the session works on threads of its own.
    void OnFilesReleased(const lt::sha1_hash&, bool written) override { released = released || written; }
    void OnPieceInvalid(const lt::sha1_hash&, lt::piece_index_t) override {}
    std::atomic<bool> released{false};
};

// One download into a fresh folder; false when it did not finish.
bool Download(bool ours, int run) {
    Swarm& swarm = TheSwarm();
    std::string folder = swarm.root + "/leech-" + std::to_string(run);
    auto registry = std::make_shared<Shared::BitTorrent::TorrentStorageRegistry>();
    // Declared before the session and so destroyed after it: events raised while the session shuts
    // down still find the sink.
    ReleaseWatch watch;
    registry->SetEventSink(&watch);
    lt::session_params params(LoopbackSettings());
    lt::add_torrent_params add;
    add.ti = std::make_shared<lt::torrent_info>(*swarm.info);
    add.save_path = folder;
    add.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
    if (ours) {
        // Must be set before the session is constructed, as the session builds its disk I/O from
        // these parameters. The other side leaves the field alone and gets libtorrent's default.
        params.disk_io_constructor = registry->DiskIoConstructor(4);
        auto storage = registry->Prepare(swarm.info, swarm.keys, folder, {}, false);
        add.have_pieces = storage->PresentPieces();
    }
    lt::session session(std::move(params));
    lt::torrent_handle handle = session.add_torrent(std::move(add));
    // The leecher is given the seeder's address directly, so no time goes into finding a peer.
    handle.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), swarm.seeder->listen_port()));
    bool finished = false;
    // One deadline for both loops below: the wait for the released files gets what the download
    // left of the five minutes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        session.wait_for_alert(std::chrono::milliseconds(100));
        std::vector<lt::alert*> alerts;
        session.pop_alerts(&alerts);
        for (lt::alert* alert : alerts) {
            finished = finished || lt::alert_cast<lt::torrent_finished_alert>(alert) != nullptr;
        }
    }
    // The finished alert can come before our storage has made the files final, so our side waits
    // on. Popping the alerts matters even though they are not read: with any left in the queue,
    // wait_for_alert returns at once and the loop would spin.
    while (ours && finished && !watch.released && std::chrono::steady_clock::now() < deadline) {
        session.wait_for_alert(std::chrono::milliseconds(10));
        std::vector<lt::alert*> alerts;
        session.pop_alerts(&alerts);
    }
    return finished && (!ours || watch.released);
}

void BM_LoopbackDownload(benchmark::State& state) {
    // Builds the data and the seeder now, so that the first timed round does not pay for them.
    TheSwarm();
    int run = 0;
    bool failed = false;
    double written = 0;
    auto side = [&](bool ours) {
        int mine = run++;
        // The counter covers the whole process, including the seeder, which only reads its files
        // during a round.
        uint64_t before = Zentrova::Platform::OwnIoCounter("write_bytes");
        // Download stands before `|| failed` on purpose: the other way round, one failure would
        // skip all later downloads and time nothing. The time includes making and closing the
        // leeching session.
        double seconds = bench::Seconds([&] { failed = !Download(ours, mine) || failed; });
        if (ours) {
            written = double(Zentrova::Platform::OwnIoCounter("write_bytes") - before);
        }
        // Removed after the clock has stopped, so the deletion is not measured and the 64 MiB
        // copies do not pile up.
        std::filesystem::remove_all(TheSwarm().root + "/leech-" + std::to_string(mine));
        return seconds;
    };
    bench::RunSideBySide(state, "64 MiB torrent, 4 files, 256 KiB pieces, one libtorrent seeder on loopback",
                         "libtorrent's own disk I/O", bench::Rounds(5), [&] { return side(true); },
                         [&] { return side(false); }, double(kFileSize * kFiles));
    if (failed) {
        state.SkipWithError("a download did not finish");
    }
    // What reached the disk for our last download, in bytes of the torrent (the page cache may
    // hold some of it back).
    state.counters["ours_written_per_byte"] = written / double(kFileSize * kFiles);
}
BENCHMARK(BM_LoopbackDownload)->Apply(bench::InTurn);

}  // namespace

// The downloader against real peers on loopback: our libtorrent test peer and Debian's aria2c as
// seeders, Debian's opentracker as the tracker, each a process of its own stopped by its pid.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <list>
#include <map>
#include <thread>
#include <mutex>
#include <condition_variable>
#include <set>
#include <sstream>

#include "Shared/Shared/BitTorrent/Downloader.h"
#include "Shared/Shared/BitTorrent/DownloaderTestSupport.h"
#include "System/Kevra/KevraTestWriter.h"
#include "System/Kevra/SFile.h"
#include "libtorrent-extensions/test_servers.hpp"

namespace Shared::BitTorrent {
namespace {

using namespace Testing;

class PeersTest : public DownloaderFixture {
protected:
    void SetUp() override {
        DownloaderFixture::SetUp();
        CreateDownloader();
    }

    Torrent* Add(const TorrentFiles& torrent, const std::string& save, Downloader::AddOptions options = {}) {
        options.sink = &events_;
        save_ = save;
        options.savePath = save_.c_str();
        options.addPaused = true;
        Torrent* added = downloader_->AddTorrentFile(torrent.torrentPath.c_str(), options);
        if (added != nullptr) {
            added->Resume();
        }
        return added;
    }

    // Every file of the torrent under folder holds its bytes (the first bytes, for a streaming file
    // whose storage keeps its bitfield behind the data).
    void ExpectData(const TorrentFiles& torrent, const std::string& folder) {
        int64_t offset = 0;
        for (const auto& file : torrent.files) {
            std::string path = folder + "/" + file.path;
            EXPECT_EQ(ReadPrefix(path, static_cast<size_t>(file.size)),
                      torrent.data.substr(static_cast<size_t>(offset), static_cast<size_t>(file.size)))
                << path;
            EXPECT_FALSE(std::filesystem::exists(path + ".part")) << path;
            offset += file.size;
        }
    }

    // Once the torrent is connecting to a peer (or connected to one).
    bool WaitForPeer(Torrent* torrent) {
        for (int attempt = 0; attempt < 1500; ++attempt) {
            std::vector<lt::peer_info> peers;
            torrent->Handle().get_peer_info(peers);
            if (!peers.empty()) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // A torrent of 2 MiB added and resumed on a volume "small" of 1 MiB: once its check failed for
    // want of room, libtorrent holds it paused in error. Null when that does not come.
    Torrent* AddUntilItsCheckFailed(const TorrentFiles& torrent) {
        Torrent* added = Add(torrent, Path("small/leech"));
        if (added == nullptr || !events_.WaitFor("flag 512") || !WaitForFailedCheck(added)) {
            return nullptr;
        }
        return added;
    }

    // Once libtorrent holds the torrent paused in error after a failed check. A status read after
    // the owner's last call comes after it in libtorrent, so this is the torrent's state since then.
    bool WaitForFailedCheck(Torrent* torrent) {
        for (int attempt = 0; attempt < 3000; ++attempt) {
            lt::torrent_status status;
            if (ReadLibraryStatus(torrent->Handle(), {}, &status) && status.errc &&
                (status.flags & lt::torrent_flags::paused)) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Room made on a volume MountTmpfs mounted: the same tmpfs, bigger.
    bool GrowVolume(const std::string& name, const char* options) {
        return ::mount("tmpfs", Path(name).c_str(), "tmpfs", MS_REMOUNT, options) == 0;
    }

    // A torrent at a fresh opentracker, under the announce URL that url gives, and aria2c seeding it,
    // announced to the tracker over HTTP and listed there as a seed.
    struct Swarm {
        OpenTracker tracker;
        Aria2Seeder seeder;
        TorrentFiles torrent;
    };
    bool StartSwarm(Swarm& swarm, const std::vector<lt_ext::testing::test_file>& files, int pieceLength,
                    std::string (OpenTracker::*url)() const) {
        // The info-hash does not change with the announce URL, which needs the tracker's port.
        TorrentFiles plain = WriteTestTorrent(Path("t0"), files, pieceLength);
        if (!swarm.tracker.Start(Path("tracker"), {plain.infoHash})) {
            return false;
        }
        TorrentFiles seeded = WriteTestTorrent(Path("ts"), files, pieceLength, [&](lt::entry& entry) {
            entry["announce"] = swarm.tracker.AnnounceUrl();
        });
        swarm.torrent = WriteTestTorrent(Path("t"), files, pieceLength, [&](lt::entry& entry) {
            entry["announce"] = (swarm.tracker.*url)();
        });
        WriteTorrentData(swarm.torrent, Path("seed"));
        return swarm.torrent.infoHash == plain.infoHash &&
               swarm.seeder.Start(seeded.torrentPath, Path("seed"), true) &&
               swarm.tracker.WaitForSeeder(swarm.torrent.infoHash);
    }

    // A priority file that gives each piece of the one file data.kvr (pieces of pieceLength) its level.
    std::string WritePriorityFile(int pieces, int pieceLength, const std::function<int(int)>& levelOf) {
        std::string text = "[FileName=data.kvr]\n[FileSizeBytes=" + std::to_string(int64_t{pieces} * pieceLength) +
                           "]\n[ChunkSizeBytes=" + std::to_string(pieceLength) + "]\n[PriorityCount=" +
                           std::to_string(pieces) + "]\n";
        for (int piece = 0; piece < pieces; ++piece) {
            text += "<" + std::to_string(piece) + ";" + std::to_string(piece + 1) + ">:" +
                    std::to_string(levelOf(piece)) + ";\n";
        }
        std::string path = Path("priorities.txt");
        Zentrova::File::Testing::WriteWhole(path, text);
        return path;
    }

    // Added to leech with the priority file and the thresholds of the first two buckets.
    Torrent* AddWithManifest(const TorrentFiles& torrent, const std::string& priorityFile, int32_t first,
                             int32_t second) {
        Downloader::AddOptions options;
        options.priorityFile = priorityFile.c_str();
        options.firstThreshold = first;
        options.secondThreshold = second;
        return Add(torrent, Path("leech"), options);
    }

    // The position of the first event equal to text, or -1.
    int IndexOf(const std::vector<std::string>& events, const std::string& text) {
        auto found = std::find(events.begin(), events.end(), text);
        return found == events.end() ? -1 : static_cast<int>(found - events.begin());
    }
};

// The bytes of the archive file name read through the archive library from the archive at path, or
// "<failed>".
std::string ReadArchiveFile(const std::string& path, const std::string& name) {
    uint64_t archive = 0;
    if (!SFileOpenArchive(path.c_str(), 0, 0, &archive)) {
        return "<failed>";
    }
    std::string bytes = "<failed>";
    SFileHandle* file = nullptr;
    if (SFileOpenFileEx(archive, name.c_str(), nullptr, 0, &file, nullptr, -1) == 1) {
        std::string content(static_cast<size_t>(SFileGetFileSize(file)), '\0');
        uint32_t count = 0;
        if (SFileReadFile(file, content.data(), static_cast<uint32_t>(content.size()), &count) &&
            count == content.size()) {
            bytes = content;
        }
        SFileCloseFile(file);
    }
    SFileCloseArchive(archive);
    return bytes;
}

// A torrent of a loose file and a streamed archive from aria2c: the archive comes into its partial
// file, whose finished chunks read through the archive library while the rest still downloads.
TEST_F(PeersTest, AStreamedArchiveReadsThroughTheArchiveLibraryWhileItDownloads) {
    if (!Aria2Seeder::Available()) {
        GTEST_SKIP() << "aria2c is needed (scripts/install-deps installs it)";
    }
    namespace kt = Zentrova::Kevra::Testing;
    std::vector<kt::TestFile> members;
    for (int i = 0; i < 24; ++i) {
        members.push_back(kt::TestFile{"Data\\part" + std::to_string(i) + ".bin", Bytes(20000, static_cast<uint8_t>(i))});
    }
    kt::ArchiveMap map;
    const kt::Bytes archive = kt::BuildArchive(members, {}, &map);
    const std::string loose = Bytes(12345, 99);
    TorrentFiles torrent;
    torrent.files = {{"game/readme.txt", static_cast<int64_t>(loose.size())},
                     {"game/Data/common.kvr", static_cast<int64_t>(archive.size())}};
    torrent.data = loose + std::string(archive.begin(), archive.end());
    constexpr int kPiece = 16384;
    lt::entry entry = lt_ext::testing::make_torrent_entry(torrent.files, kPiece, torrent.data);
    lt_ext::testing::file_entry(entry, 1)["type"] = "streaming";
    lt_ext::testing::file_entry(entry, 1)["streamVersion"] = 3;
    torrent.bytes = lt_ext::testing::bencoded(entry);
    torrent.torrentPath = Path("t/test.torrent");
    std::filesystem::create_directories(Path("t"));
    Zentrova::File::Testing::WriteWhole(torrent.torrentPath, std::string(torrent.bytes.begin(), torrent.bytes.end()));
    WriteTorrentData(torrent, Path("seed"));
    Aria2Seeder seeder;
    ASSERT_TRUE(seeder.Start(torrent.torrentPath, Path("seed"), true));

    Torrent* added = Add(torrent, Path("leech"));
    ASSERT_NE(added, nullptr);
    added->Handle().set_download_limit(40000);  // over ten seconds, so that reads come while it downloads
    ASSERT_TRUE(added->ConnectPeer("127.0.0.1", seeder.Port()));

    // Whether every piece holding these bytes of the archive is there.
    auto present = [&](const lt::typed_bitfield<lt::piece_index_t>& have, uint64_t offset, uint64_t length) {
        const uint64_t first = (loose.size() + offset) / kPiece;
        const uint64_t last = (loose.size() + offset + length - 1) / kPiece;
        for (uint64_t piece = first; piece <= last; ++piece) {
            if (have.empty() || !have.get_bit(lt::piece_index_t(static_cast<int>(piece)))) {
                return false;
            }
        }
        return true;
    };
    const std::string path = Path("leech/game/Data/common.kvr");
    // A piece counts as had once its hash passed; its write to the partial file follows at once, so
    // a file whose pieces are all had reads right within a few seconds.
    std::set<size_t> readEarly;
    std::map<size_t, std::chrono::steady_clock::time_point> hadSince;
    // The pieces come in no fixed order: the tables at the archive's end may be among the last.
    bool membersLeftOnceTablesCame = false;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (events_.Count("released") == 0 && std::chrono::steady_clock::now() < deadline) {
        lt::torrent_status status;
        ASSERT_TRUE(ReadLibraryStatus(added->Handle(), lt::torrent_handle::query_pieces, &status));
        const bool tables = present(status.pieces, 0, 32) &&
                            present(status.pieces, map.hashOffset, 16ull * map.header.hashTableCount) &&
                            present(status.pieces, map.blockOffset, 16ull * map.header.blockTableCount);
        const auto now = std::chrono::steady_clock::now();
        if (tables && !status.is_finished && !membersLeftOnceTablesCame) {
            for (size_t i = 0; i < members.size() && !membersLeftOnceTablesCame; ++i) {
                membersLeftOnceTablesCame = !present(status.pieces, map.dataOffsets[i], map.storedSizes[i]);
            }
        }
        for (size_t i = 0; tables && !status.is_finished && i < members.size(); ++i) {
            if (readEarly.count(i) != 0 || !present(status.pieces, map.dataOffsets[i], map.storedSizes[i])) {
                continue;
            }
            hadSince.emplace(i, now);
            if (ReadArchiveFile(path, members[i].name) == members[i].data) {
                readEarly.insert(i);
            } else {
                ASSERT_LT(now - hadSince[i], 5s) << members[i].name << " does not read right although it came";
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(events_.WaitFor("released")) << ::testing::PrintToString(events_.Events());
    if (membersLeftOnceTablesCame) {
        EXPECT_FALSE(readEarly.empty()) << "no file of the archive was read while it downloaded";
        EXPECT_LT(readEarly.size(), members.size());
    } else {
        std::printf("The archive's tables came with its last files: nothing could be read early this time.\n");
    }
    // Both files are byte-exact: the loose one as it is, the archive as the data of its partial file,
    // whose chunk bits and trailer follow.
    ExpectData(torrent, Path("leech"));
    const std::string stored = Zentrova::File::Testing::ReadWhole(path);
    ASSERT_GT(stored.size(), archive.size() + 24);
    EXPECT_EQ(stored.substr(stored.size() - 24, 4), "ptv3");
    for (const auto& member : members) {
        EXPECT_EQ(ReadArchiveFile(path, member.name), member.data) << member.name;
    }
}

TEST_F(PeersTest, DownloadsFromALibtorrentPeerConnectedDirectly) {
    TorrentFiles torrent = WriteTestTorrent(
        Path("t"), {{"game/Data/common.kvr", 600000}, {"game/readme.txt", 1234}, {"game/Data/enUS.kvr", 300000}},
        32768);
    WriteTorrentData(torrent, Path("seed"));
    TestPeer seeder;
    ASSERT_TRUE(seeder.Start(torrent.torrentPath, Path("seed")));

    Torrent* added = Add(torrent, Path("leech"));
    ASSERT_NE(added, nullptr);
    ASSERT_TRUE(added->ConnectPeer("127.0.0.1", seeder.Port()));
    ASSERT_TRUE(events_.WaitFor("released")) << ::testing::PrintToString(events_.Events());
    ExpectData(torrent, Path("leech"));

    // The sink calls in their order: added, the sections and the start of the download (2.0 checks a
    // paused torrent too), every piece once, then finished and the files released, each once.
    std::vector<std::string> events = events_.Events();
    const int pieces = 28;
    EXPECT_EQ(events.front(), "added");
    EXPECT_LT(IndexOf(events, "sections"), IndexOf(events, "started"));
    EXPECT_EQ(events_.Count("resumed"), 1);
    EXPECT_LT(IndexOf(events, "resumed"), IndexOf(events, "piece 0"));
    EXPECT_EQ(events_.CountPrefix("piece "), pieces);
    for (int piece = 0; piece < pieces; ++piece) {
        int at = IndexOf(events, "piece " + std::to_string(piece));
        EXPECT_GT(at, IndexOf(events, "started")) << piece;
        EXPECT_LT(at, IndexOf(events, "finished")) << piece;
    }
    EXPECT_EQ(events_.Count("finished"), 1);
    EXPECT_EQ(events_.Count("released"), 1);
    EXPECT_LT(IndexOf(events, "finished"), IndexOf(events, "released"));
    EXPECT_EQ(events_.CountPrefix("flag "), 0) << ::testing::PrintToString(events);
    EXPECT_EQ(events_.CountPrefix("error "), 0);
    EXPECT_EQ(events_.CountPrefix("hash failed"), 0);

    TorrentStatus status = added->GetStatus();
    EXPECT_EQ(status.GetFlags(), 0u);
    EXPECT_EQ(status.GetTotalWanted(), static_cast<int64_t>(torrent.data.size()));
    EXPECT_EQ(status.GetTotalWantedDone(), status.GetTotalWanted());
    EXPECT_EQ(status.GetState(), 5);
    EXPECT_EQ(added->GetState(), 5);
}

TEST_F(PeersTest, DownloadsFromAria2cFoundThroughOpentracker) {
    if (!Aria2Seeder::Available() || !OpenTracker::Available()) {
        GTEST_SKIP() << "aria2c and opentracker are needed (scripts/install-deps installs them)";
    }
    Swarm swarm;
    ASSERT_TRUE(StartSwarm(swarm, {{"game/Data/common.kvr", 700000}, {"game/readme.txt", 4321}}, 65536,
                           &OpenTracker::AnnounceUrl));
    const TorrentFiles& torrent = swarm.torrent;
    Torrent* added = Add(torrent, Path("leech"));
    ASSERT_NE(added, nullptr);
    ASSERT_TRUE(events_.WaitFor("released")) << ::testing::PrintToString(events_.Events());
    ExpectData(torrent, Path("leech"));
    EXPECT_EQ(events_.Count("finished"), 1);
    EXPECT_EQ(events_.CountPrefix("piece "), 11);
    EXPECT_EQ(added->GetStatus().GetFlags(), 0u);
    EXPECT_TRUE(sink_.WaitForLineContaining("received peers"));
}

TEST_F(PeersTest, DownloadsFromAria2cFoundThroughAUdpTracker) {
    if (!Aria2Seeder::Available() || !OpenTracker::Available()) {
        GTEST_SKIP() << "aria2c and opentracker are needed (scripts/install-deps installs them)";
    }
    // The seeder announces over HTTP, the download's only tracker is the same one over UDP.
    Swarm swarm;
    ASSERT_TRUE(StartSwarm(swarm, {{"game/Data/common.kvr", 500000}, {"game/readme.txt", 999}}, 65536,
                           &OpenTracker::UdpAnnounceUrl));
    const TorrentFiles& torrent = swarm.torrent;
    OpenTracker& tracker = swarm.tracker;
    Torrent* added = Add(torrent, Path("leech"));
    ASSERT_NE(added, nullptr);
    ASSERT_TRUE(events_.WaitFor("released")) << ::testing::PrintToString(events_.Events());
    ExpectData(torrent, Path("leech"));
    // opentracker lists the announcing peer too.
    EXPECT_TRUE(sink_.WaitForLineContaining("(" + tracker.UdpAnnounceUrl() + ") received peers: 2 "))
        << ::testing::PrintToString(sink_.Lines());
    EXPECT_EQ(added->GetStatus().GetFlags(), 0u);
    // Its "started" and "completed" reached the tracker over UDP: it is listed, as a seed.
    uint16_t own = downloader_->ListenPort();
    std::vector<uint16_t> listed;
    for (int attempt = 0; attempt < 300; ++attempt) {
        listed = tracker.LoopbackPeerPorts(torrent.infoHash, 1);
        if (std::count(listed.begin(), listed.end(), own) == 1 && tracker.SeedCount(torrent.infoHash) == 2) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(std::count(listed.begin(), listed.end(), own), 1) << own;
    EXPECT_EQ(tracker.SeedCount(torrent.infoHash), 2);
}

// Seeders that share an address (a LAN, a NAT) and entries of peers long gone, all at one tracker:
// each seeder's port counts, the download completes, and the end of the downloader takes its own
// entry off the tracker's list.
TEST_F(PeersTest, SeedersBehindOneAddressAmongStaleEntriesServeAndTheEndLeavesTheTracker) {
    if (!Aria2Seeder::Available() || !OpenTracker::Available()) {
        GTEST_SKIP() << "aria2c and opentracker are needed (scripts/install-deps installs them)";
    }
    std::vector<lt_ext::testing::test_file> files = {{"game/Data/common.kvr", 1500000}, {"game/readme.txt", 777}};
    TorrentFiles plain = WriteTestTorrent(Path("t0"), files, 32768);
    OpenTracker tracker;
    ASSERT_TRUE(tracker.Start(Path("tracker"), {plain.infoHash}));
    TorrentFiles torrent = WriteTestTorrent(Path("t"), files, 32768, [&](lt::entry& entry) {
        entry["announce"] = tracker.AnnounceUrl();
    });
    std::list<Aria2Seeder> seeders;
    for (int i = 0; i < 3; ++i) {
        std::string folder = Path("seed" + std::to_string(i));
        WriteTorrentData(torrent, folder);
        // Unverified: a seeder that announced before its check ended would count as a leecher.
        ASSERT_TRUE(seeders.emplace_back().Start(torrent.torrentPath, folder, false));
    }
    // Seeds the tracker still lists although nothing listens at their ports any more, announced after
    // the live ones.
    std::set<uint16_t> stale;
    while (stale.size() < 12) {
        uint16_t port = FreeLoopbackPort();
        if (port != 0 && stale.insert(port).second) {
            std::string id = "-XX0000-stale" + std::to_string(1000000 + stale.size());
            ASSERT_NE(tracker.Announce(torrent.infoHash, id, port, 0, "started"), "");
        }
    }
    for (int attempt = 0; attempt < 600 && tracker.SeedCount(torrent.infoHash) < 15; ++attempt) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(tracker.SeedCount(torrent.infoHash), 15);

    Torrent* added = Add(torrent, Path("leech"));
    ASSERT_NE(added, nullptr);
    ASSERT_TRUE(events_.WaitFor("released")) << ::testing::PrintToString(events_.Events());
    ExpectData(torrent, Path("leech"));
    EXPECT_TRUE(sink_.WaitForLineContaining("received peers: 16 ")) << ::testing::PrintToString(sink_.Lines());

    uint16_t own = downloader_->ListenPort();
    ASSERT_NE(own, 0);
    auto listed = [&] {
        std::vector<uint16_t> ports = tracker.LoopbackPeerPorts(torrent.infoHash, 1);
        return std::count(ports.begin(), ports.end(), own) == 1;
    };
    bool present = false;
    for (int attempt = 0; attempt < 300 && !(present = listed()); ++attempt) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(present) << own;

    // The torrent is still added when the downloader ends: its "stopped" goes within the budget.
    auto start = std::chrono::steady_clock::now();
    Downloader::Destroy(downloader_);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(listed()) << own;
    EXPECT_EQ(tracker.SeedCount(torrent.infoHash), 15);
}

// A pause drops the torrent's connections, and libtorrent counts an attempt that it cut short as a
// failed one, whose peer then waits libtorrent's reconnect time (a minute). Each download here is
// paused while its first connection is under way (over uTP first, which aria2c does not speak) and
// again once pieces came; after each resume the download goes on well inside the bound, which is
// shorter than that minute.
// Names the seed to the torrent again whenever it has no peer. The tests have no tracker: once a
// few connects to the seed failed (under load, after a pause) libtorrent drops it, where a real
// torrent would hear of it again from its tracker.
class SeedNamer {
public:
    SeedNamer(lt::torrent_handle handle, uint16_t port) : handle_(std::move(handle)), port_(port) {
        thread_ = std::thread([this] { Loop(); });
    }
    ~SeedNamer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    SeedNamer(const SeedNamer&) = delete;
    SeedNamer& operator=(const SeedNamer&) = delete;

private:
    void Loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        int lonelyLooks = 0;
        while (!wake_.wait_for(lock, 1s, [this] { return stop_; })) {
            std::vector<lt::peer_info> peers;
            handle_.get_peer_info(peers);
            if (!peers.empty()) {
                lonelyLooks = 0;
                continue;
            }
            // A seed still listed after failed connects waits libtorrent's reconnect time (a minute
            // and more); a tracker would hand it over as a new peer, so the list forgets it first.
            if (++lonelyLooks >= 2) {
                handle_.clear_peers();
            }
            // As a tracker names a peer: without the uTP flag, which marks the seed as a uTP peer
            // again. After each resume the seed is new to the list and tried over uTP first; named
            // with the flag in the second between that attempt's timeout and the TCP one, it would
            // be tried over uTP again, every time, and never over TCP.
            handle_.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), port_), lt::peer_info::tracker,
                                 lt::pex_encryption);
        }
    }

    lt::torrent_handle handle_;
    uint16_t port_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

TEST_F(PeersTest, APauseWhileConnectingOrDownloadingHoldsNothingBackAfterTheResume) {
    if (!Aria2Seeder::Available()) {
        GTEST_SKIP() << "aria2c is needed (scripts/install-deps installs it)";
    }
    constexpr auto kResumeWait = 30s;
    source_.bools[kEnableOutgoingUTP] = true;
    source_.bools[kEnableIncomingUTP] = true;
    downloader_->ApplyConfig(*config_);
    lt::settings_pack quick;
    quick.set_int(lt::settings_pack::utp_connect_timeout, 500);  // aria2c has no uTP
    downloader_->Session().apply_settings(quick);
    struct Case {
        const char* pausing;
        void (*pause)(Downloader*, Torrent*);
        void (*resume)(Downloader*, Torrent*);
    };
    const Case cases[] = {
        {"the torrent", [](Downloader*, Torrent* torrent) { torrent->Pause(); },
         [](Downloader*, Torrent* torrent) { torrent->Resume(); }},
        {"the whole session (the network went away)", [](Downloader* downloader, Torrent*) { downloader->Pause(); },
         [](Downloader* downloader, Torrent*) { downloader->Resume(); }},
    };
    uint8_t seed = 40;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.pausing);
        std::string folder = Path(std::to_string(seed));
        TorrentFiles torrent = WriteTestTorrent(folder + "/t", {{"game/Data/common.kvr", 1 << 20}}, 32768, nullptr, seed++);
        WriteTorrentData(torrent, folder + "/seed");
        Aria2Seeder seeder;
        ASSERT_TRUE(seeder.Start(torrent.torrentPath, folder + "/seed", true));
        RecordingTorrentSink& events = NewSink();
        Downloader::AddOptions options;
        options.sink = &events;
        std::string save = folder + "/leech";
        options.savePath = save.c_str();
        Torrent* added = downloader_->AddTorrentFile(torrent.torrentPath.c_str(), options);
        ASSERT_NE(added, nullptr);
        // Slow enough to be paused again once pieces came.
        added->Handle().set_download_limit(150000);
        added->Resume();
        ASSERT_TRUE(added->ConnectPeer("127.0.0.1", seeder.Port()));

        auto pauseAndResume = [&] {
            int pauses = events.Count("paused");
            int resumes = events.Count("resumed");
            test.pause(downloader_, added);
            ASSERT_TRUE(events.WaitForCount("paused", pauses + 1)) << ::testing::PrintToString(events.Events());
            test.resume(downloader_, added);
            ASSERT_TRUE(events.WaitForCount("resumed", resumes + 1)) << ::testing::PrintToString(events.Events());
        };
        ASSERT_TRUE(WaitForPeer(added));
        {
            SeedNamer namer(added->Handle(), seeder.Port());
            pauseAndResume();
            ASSERT_TRUE(events.WaitForCount("piece ", 2, kResumeWait)) << ::testing::PrintToString(events.Events());
            pauseAndResume();
            added->Handle().set_download_limit(0);
            ASSERT_TRUE(events.WaitFor("released", kResumeWait)) << ::testing::PrintToString(events.Events());
        }
        ExpectData(torrent, save);
        EXPECT_EQ(events.Count("finished"), 1);
        downloader_->RemoveTorrent(added);
        ASSERT_TRUE(events.WaitFor("removed"));
    }
}

TEST_F(PeersTest, BucketsComeInOrderWithTheirBoundariesAndFinishedComesOnce) {
    // 48 pieces on 12 levels, scattered: level (5 * piece) % 12. Thresholds 1 and 9 make three
    // buckets: levels 0-1, 2-9 (eight levels, more than 2.0's six priorities) and 10-11.
    constexpr int kPieces = 48;
    constexpr int kPiece = 16384;
    auto levelOf = [](int piece) { return (piece * 5) % 12; };
    TorrentFiles torrent =
        WriteTestTorrent(Path("t"), {{"game/Data/data.kvr", kPieces * kPiece}}, kPiece, [](lt::entry& entry) {
            lt_ext::testing::file_entry(entry, 0)["type"] = "streaming";
            lt_ext::testing::file_entry(entry, 0)["priorities"] = lt_ext::testing::int_list({0});
        });
    std::string priorityFile = WritePriorityFile(kPieces, kPiece, levelOf);
    WriteTorrentData(torrent, Path("seed"));
    TestPeer seeder;
    ASSERT_TRUE(seeder.Start(torrent.torrentPath, Path("seed"), {"--request-log=" + Path("requests.log")}));

    Torrent* added = AddWithManifest(torrent, priorityFile, 1, 9);
    ASSERT_NE(added, nullptr);
    ASSERT_TRUE(added->ConnectPeer("127.0.0.1", seeder.Port()));
    ASSERT_TRUE(events_.WaitFor("released")) << ::testing::PrintToString(events_.Events());
    ExpectData(torrent, Path("leech"));

    std::vector<std::string> events = events_.Events();
    auto bucketOf = [](int level) { return level <= 1 ? 0 : level <= 9 ? 1 : 2; };
    std::vector<std::string> order;  // the finished pieces' buckets and the bucket events, as they came
    int finishedPieces = 0;
    for (const std::string& event : events) {
        if (event.rfind("piece ", 0) == 0) {
            ++finishedPieces;
            order.push_back("in " + std::to_string(bucketOf(levelOf(std::stoi(event.substr(6))))));
        } else if (event.rfind("bucket ", 0) == 0 || event == "finished") {
            order.push_back(event);
        }
    }
    ASSERT_EQ(finishedPieces, kPieces);
    // No piece of a bucket before the one ahead of it is complete; the bucket events with their
    // boundaries (threshold + 1), each right after its bucket's last piece; "finished" once, after the
    // last piece. Inside a bucket, pieces finish as their blocks happen to arrive.
    std::vector<std::string> expected;
    for (int piece = 0; piece < kPieces; ++piece) {
        expected.push_back("in " + std::to_string(piece < 8 ? 0 : piece < 40 ? 1 : 2));
        if (piece == 7) {
            expected.push_back("bucket 2");
        } else if (piece == 39) {
            expected.push_back("bucket 10");
        }
    }
    expected.push_back("finished");
    EXPECT_EQ(order, expected);

    // The seeder's side: the first request of each piece came in strict level order, inside buckets
    // too (bucket 1 has eight levels, more than 2.0's six piece priorities).
    std::ifstream log(Path("requests.log"));
    std::vector<int> requestedLevels;
    std::vector<bool> seen(kPieces, false);
    int piece = 0;
    int offset = 0;
    while (log >> piece >> offset) {
        if (piece >= 0 && piece < kPieces && !seen[static_cast<size_t>(piece)]) {
            seen[static_cast<size_t>(piece)] = true;
            requestedLevels.push_back(levelOf(piece));
        }
    }
    EXPECT_EQ(requestedLevels.size(), size_t{kPieces});
    EXPECT_TRUE(std::is_sorted(requestedLevels.begin(), requestedLevels.end()))
        << ::testing::PrintToString(requestedLevels);
}

// Three aria2c seeders that hold different parts, and a slow web seed that holds everything: 96 pieces
// of two blocks on 8 levels, in three buckets (levels 0-3, 4-5, 6-7). Seeder A holds levels 0, 1, 4
// and 6, seeder B levels 2, 3, 5 and 7, seeder C every piece of even index, so the pieces of a level
// are held by one or two peers. Each peer is asked for pieces by their level, lowest first, whatever
// the number of peers that hold them: no peer is asked for a piece while it holds a piece of a lower
// level of the same bucket that is not yet fully requested (for the web seed, which fetches whole
// pieces: not asked of anyone), and nothing beyond the current bucket before every piece of it is
// present. A peer that holds none of the lowest level is not idle meanwhile: B is asked for pieces
// before the levels of A are present.
TEST_F(PeersTest, EachPeerIsAskedForPiecesStrictlyByLevelAndNothingBeyondTheCurrentBucket) {
    if (!Aria2Seeder::Available()) {
        GTEST_SKIP() << "aria2c is needed (scripts/install-deps installs it)";
    }
    constexpr int kPieces = 96;
    constexpr int kPiece = 32768;
    constexpr int kBlocks = kPiece / 16384;
    auto levelOf = [](int piece) { return (piece * 5) % 8; };
    auto bucketOf = [](int level) { return level <= 3 ? 0 : level <= 5 ? 1 : 2; };
    const std::vector<std::function<bool(int)>> holds = {
        [&](int piece) { return std::set<int>{0, 1, 4, 6}.count(levelOf(piece)) != 0; },
        [&](int piece) { return std::set<int>{2, 3, 5, 7}.count(levelOf(piece)) != 0; },
        [](int piece) { return piece % 2 == 0; }};

    std::filesystem::create_directories(Path("www"));
    int serverPort = 0;
    auto server = lt_ext::testing::start_script({RANGE_SERVER, "--root", Path("www")}, Path("range.out"), &serverPort);
    ASSERT_NE(server, nullptr);
    const std::string url = "http://127.0.0.1:" + std::to_string(serverPort) + "/";
    TorrentFiles torrent =
        WriteTestTorrent(Path("t"), {{"game/Data/data.kvr", kPieces * kPiece}}, kPiece, [&](lt::entry& entry) {
            lt_ext::testing::file_entry(entry, 0)["type"] = "streaming";
            lt_ext::testing::file_entry(entry, 0)["priorities"] = lt_ext::testing::int_list({0});
            entry["direct download"] = url;
        });
    std::string priorityFile = WritePriorityFile(kPieces, kPiece, levelOf);
    WriteTorrentData(torrent, Path("www"));
    // Each answer of the web seed waits, so that the BitTorrent peers get their share.
    ASSERT_EQ(lt_ext::testing::http_get(url + "_control/fault?path=*&kind=slow&count=-1&delay=250"), "ok");

    // Each seeder's copy holds zeros where it lacks a piece; aria2c checks the pieces and seeds those that pass.
    std::list<Aria2Seeder> seeders;
    std::map<uint16_t, size_t> seederOfPort;
    for (size_t k = 0; k < holds.size(); ++k) {
        TorrentFiles partial = torrent;
        for (int piece = 0; piece < kPieces; ++piece) {
            if (!holds[k](piece)) {
                std::fill_n(partial.data.begin() + int64_t{piece} * kPiece, kPiece, '\0');
            }
        }
        std::string folder = Path("seed" + std::to_string(k));
        WriteTorrentData(partial, folder);
        Aria2Seeder& seeder = seeders.emplace_back();
        ASSERT_TRUE(seeder.Start(torrent.torrentPath, folder, true, {"--max-upload-limit=120K"}));
        seederOfPort[seeder.Port()] = k;
    }

    RequestRecorder recorder;
    downloader_->Session().add_extension(recorder.Factory());
    Torrent* added = AddWithManifest(torrent, priorityFile, 3, 5);
    ASSERT_NE(added, nullptr);
    for (const Aria2Seeder& seeder : seeders) {
        ASSERT_TRUE(added->ConnectPeer("127.0.0.1", seeder.Port()));
    }
    ASSERT_TRUE(events_.WaitFor("released")) << ::testing::PrintToString(events_.Events());
    ExpectData(torrent, Path("leech"));

    // Our requests and passes, and the web seed's requests, in the order of their times.
    std::vector<RequestRecorder::Entry> entries = recorder.Entries();
    std::istringstream log(lt_ext::testing::http_get(url + "_control/timed-requests"));
    int64_t ns = 0;
    std::string path;
    std::string range;
    int webRequests = 0;
    while (log >> ns >> path >> range) {
        ASSERT_EQ(range.rfind("bytes=", 0), 0u) << range;
        entries.push_back({ns, false, 0, static_cast<int>(std::stoll(range.substr(6)) / kPiece), -1});
        ++webRequests;
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.ns < b.ns; });

    std::vector<bool> passed(kPieces, false);
    std::vector<bool> web(kPieces, false);
    std::vector<std::vector<bool>> requested(kPieces, std::vector<bool>(kBlocks, false));
    auto untouched = [&](int piece) {
        return std::none_of(requested[piece].begin(), requested[piece].end(), [](bool asked) { return asked; });
    };
    auto fullyRequested = [&](int piece) {
        return std::all_of(requested[piece].begin(), requested[piece].end(), [](bool asked) { return asked; });
    };
    // A piece the engine has given to a peer is stamped only when its request goes out, and a web seed
    // request only when it reaches the server: under load either can trail the choice by a while. A
    // lower piece that someone asks for soon after was not open when the web seed's piece was chosen.
    constexpr int64_t kStampSkewNs = 2'000'000'000;
    std::vector<int64_t> firstAsked(kPieces, INT64_MAX);
    for (const auto& entry : entries) {
        if (!entry.passed && entry.piece >= 0 && entry.piece < kPieces)
            firstAsked[entry.piece] = std::min(firstAsked[entry.piece], entry.ns);
    }
    std::vector<std::string> faults;
    std::map<size_t, int> requestsOfSeeder;
    int64_t firstOfB = -1;
    int64_t levelsOfAPresent = -1;
    for (const auto& entry : entries) {
        const int piece = entry.piece;
        ASSERT_TRUE(piece >= 0 && piece < kPieces) << piece;
        if (entry.passed) {
            passed[piece] = true;
            bool allOfA = true;
            for (int other = 0; other < kPieces; ++other) {
                allOfA = allOfA && (levelOf(other) > 1 || passed[other]);
            }
            if (allOfA && levelsOfAPresent < 0) {
                levelsOfAPresent = entry.ns;
            }
            continue;
        }
        const bool fromWeb = entry.port == 0;
        const std::string asked = fromWeb ? std::string("the web seed") : "seeder " + std::to_string(seederOfPort[entry.port]);
        if (!fromWeb) {
            size_t seeder = seederOfPort.at(entry.port);
            ++requestsOfSeeder[seeder];
            if (seeder == 1 && firstOfB < 0) {
                firstOfB = entry.ns;
            }
        }
        const int level = levelOf(piece);
        for (int other = 0; other < kPieces; ++other) {
            if (passed[other]) {
                continue;
            }
            const int otherLevel = levelOf(other);
            if (bucketOf(otherLevel) < bucketOf(level)) {
                faults.push_back(asked + " asked for piece " + std::to_string(piece) + " of bucket " +
                                 std::to_string(bucketOf(level)) + " before piece " + std::to_string(other) +
                                 " was present");
                break;
            }
            bool holds_other = fromWeb || holds[seederOfPort.at(entry.port)](other);
            bool open = !web[other] && (fromWeb ? untouched(other) && firstAsked[other] > entry.ns + kStampSkewNs
                                                : !fullyRequested(other));
            if (holds_other && otherLevel < level && bucketOf(otherLevel) == bucketOf(level) && open) {
                faults.push_back(asked + " asked for piece " + std::to_string(piece) + " of level " +
                                 std::to_string(level) + " while it held piece " + std::to_string(other) +
                                 " of level " + std::to_string(otherLevel));
                break;
            }
        }
        if (fromWeb) {
            web[piece] = true;
        } else {
            requested[piece][static_cast<size_t>(entry.block)] = true;
        }
    }
    faults.resize(std::min<size_t>(faults.size(), 20));
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
    // Every peer served: the web seed and the three seeders.
    EXPECT_GT(webRequests, 0);
    for (size_t seeder = 0; seeder < holds.size(); ++seeder) {
        EXPECT_GT(requestsOfSeeder[seeder], 0) << seeder;
    }
    ASSERT_GE(firstOfB, 0);
    ASSERT_GE(levelsOfAPresent, 0);
    EXPECT_LT(firstOfB, levelsOfAPresent);
}

TEST_F(PeersTest, ASeederThatDisappearsLeavesTheDownloadInactiveUntilAnotherComes) {
    TorrentFiles torrent = WriteTestTorrent(Path("t"), {{"game/Data/common.kvr", 1 << 20}}, 32768);
    WriteTorrentData(torrent, Path("seed"));
    // The first seeder holds only the first half: under load it could otherwise send everything
    // before it is stopped.
    TorrentFiles half = torrent;
    std::fill(half.data.begin() + static_cast<std::ptrdiff_t>(half.data.size() / 2), half.data.end(), '\0');
    WriteTorrentData(half, Path("half"));
    TestPeer slow;
    ASSERT_TRUE(slow.Start(torrent.torrentPath, Path("half"), {"--upload-limit=100000"}));
    source_.ints[kInactivityInterval] = 1;
    downloader_->ApplyConfig(*config_);
    Torrent* added = Add(torrent, Path("leech"));
    ASSERT_NE(added, nullptr);
    ASSERT_TRUE(added->ConnectPeer("127.0.0.1", slow.Port()));
    ASSERT_TRUE(events_.WaitForCount("piece ", 2));
    // A busy machine may have flagged the wait for the first piece already.
    const int flaggedBefore = events_.Count("flag 8192");
    slow.Stop();

    // One second without payload (this test's inactivity interval): the inactivity flag.
    ASSERT_TRUE(events_.WaitForCount("flag 8192", flaggedBefore + 1)) << ::testing::PrintToString(events_.Events());
    EXPECT_NE(added->GetStatus().GetFlags() & TorrentStatus::DownloadInactive, 0u);
    EXPECT_FALSE(events_.Has("finished"));
    // The usage event waits for 900 seconds after the downloader's start.
    for (const std::string& note : sink_.Notes()) {
        EXPECT_EQ(note.rfind("event ", 0), std::string::npos) << note;
    }

    TestPeer another;
    ASSERT_TRUE(another.Start(torrent.torrentPath, Path("seed")));
    ASSERT_TRUE(added->ConnectPeer("127.0.0.1", another.Port()));
    ASSERT_TRUE(events_.WaitFor("released")) << ::testing::PrintToString(events_.Events());
    std::vector<std::string> events = events_.Events();
    const auto lastInactive = std::find(events.rbegin(), events.rend(), "flag 8192");
    EXPECT_NE(std::find(events.rbegin(), lastInactive, "flag 0"), lastInactive) << ::testing::PrintToString(events);
    EXPECT_EQ(added->GetStatus().GetFlags() & TorrentStatus::DownloadInactive, 0u);
    ExpectData(torrent, Path("leech"));
}

TEST_F(PeersTest, ACorruptPieceFailsItsHashAndIsFetchedAgainFromAnotherPeer) {
    if (!Aria2Seeder::Available()) {
        GTEST_SKIP() << "aria2c is needed (scripts/install-deps installs it)";
    }
    constexpr int kPiece = 32768;
    TorrentFiles torrent = WriteTestTorrent(Path("t"), {{"game/Data/common.kvr", 16 * kPiece}}, kPiece);
    WriteTorrentData(torrent, Path("good"));
    // aria2c serves what its disk holds when told not to verify: one byte of piece 5 is wrong.
    TorrentFiles broken = torrent;
    broken.data[5 * kPiece + 100] ^= 0x5A;
    WriteTorrentData(broken, Path("bad"));
    Aria2Seeder liar;
    ASSERT_TRUE(liar.Start(torrent.torrentPath, Path("bad"), false));

    Torrent* added = Add(torrent, Path("leech"));
    ASSERT_NE(added, nullptr);
    ASSERT_TRUE(added->ConnectPeer("127.0.0.1", liar.Port()));
    ASSERT_TRUE(events_.WaitFor("hash failed 5")) << ::testing::PrintToString(events_.Events());

    TestPeer honest;
    ASSERT_TRUE(honest.Start(torrent.torrentPath, Path("good")));
    ASSERT_TRUE(added->ConnectPeer("127.0.0.1", honest.Port()));
    ASSERT_TRUE(events_.WaitFor("released")) << ::testing::PrintToString(events_.Events());
    EXPECT_EQ(events_.Count("piece 5"), 1);
    ExpectData(torrent, Path("leech"));
}

TEST_F(PeersTest, AFullDiskGivesTheSpaceFlagUntilSpaceIsBack) {
    // Room for the ".part" log and the final copy it becomes (2 x 2.5 MiB), not for the filler too.
    if (!MountTmpfs("disk", "size=8m")) {
        GTEST_SKIP() << "a small tmpfs needs root";
    }
    constexpr int64_t kSize = 5 * (1 << 19);  // 2.5 MiB
    TorrentFiles torrent = WriteTestTorrent(Path("t"), {{"game/Data/common.kvr", kSize}}, 65536);
    WriteTorrentData(torrent, Path("seed"));
    TestPeer seeder;
    ASSERT_TRUE(seeder.Start(torrent.torrentPath, Path("seed"), {"--upload-limit=600000"}));
    Torrent* added = Add(torrent, Path("disk/leech"));
    ASSERT_NE(added, nullptr);
    ASSERT_TRUE(added->ConnectPeer("127.0.0.1", seeder.Port()));
    ASSERT_TRUE(events_.WaitForCount("piece ", 1));

    // Something else fills the volume.
    std::string filler = Path("disk/filler");
    {
        std::ofstream out(filler, std::ios::binary);
        std::string block(65536, 'f');
        for (int k = 0; k < 128 && out.write(block.data(), static_cast<std::streamsize>(block.size())); ++k) {
            out.flush();
        }
    }
    ASSERT_TRUE(events_.WaitFor("flag 512")) << ::testing::PrintToString(events_.Events());
    EXPECT_NE(added->GetStatus().GetFlags() & TorrentStatus::InsufficientSpace, 0u);
    // Under load the last pieces may pass before the volume is full ("finished" comes, the final copy
    // fails): either way the files are not done while there is no room.
    EXPECT_FALSE(events_.Has("released"));

    std::filesystem::remove(filler);
    ASSERT_TRUE(events_.WaitFor("released")) << ::testing::PrintToString(events_.Events());
    std::vector<std::string> events = events_.Events();
    EXPECT_GT(IndexOf(events, "flag 0"), IndexOf(events, "flag 512"));
    EXPECT_EQ(added->GetStatus().GetFlags() & TorrentStatus::InsufficientSpace, 0u);
    ExpectData(torrent, Path("disk/leech"));
}

TEST_F(PeersTest, AVolumeTooSmallFromTheStartGivesTheSpaceFlag) {
    if (!MountTmpfs("small", "size=1m")) {
        GTEST_SKIP() << "a small tmpfs needs root";
    }
    TorrentFiles torrent = WriteTestTorrent(Path("t"), {{"game/Data/common.kvr", 2 << 20}}, 65536);
    Torrent* added = Add(torrent, Path("small/leech"));
    ASSERT_NE(added, nullptr);
    ASSERT_TRUE(events_.WaitFor("flag 512")) << ::testing::PrintToString(events_.Events());
    // Resumed once more after the failed check (the first resume may come before or after it): the
    // check runs again and finds the same lack of room, and no download starts.
    added->Resume();
    ASSERT_TRUE(events_.WaitForCount("flag 512", 2)) << ::testing::PrintToString(events_.Events());
    EXPECT_FALSE(events_.Has("started")) << ::testing::PrintToString(events_.Events());
    downloader_->RemoveTorrent(added);
    EXPECT_TRUE(events_.WaitFor("removed"));
}

TEST_F(PeersTest, AVolumeTooSmallFromTheStartDownloadsByItselfOnceThereIsRoom) {
    if (!MountTmpfs("small", "size=1m")) {
        GTEST_SKIP() << "a small tmpfs needs root";
    }
    TorrentFiles torrent = WriteTestTorrent(Path("t"), {{"game/Data/common.kvr", 2 << 20}}, 65536);
    WriteTorrentData(torrent, Path("seed"));
    TestPeer seeder;
    ASSERT_TRUE(seeder.Start(torrent.torrentPath, Path("seed")));
    Torrent* added = AddUntilItsCheckFailed(torrent);
    ASSERT_NE(added, nullptr) << ::testing::PrintToString(events_.Events());
    EXPECT_FALSE(events_.Has("started")) << ::testing::PrintToString(events_.Events());

    // No one resumes it: the room alone lets the check pass and the download go on.
    ASSERT_TRUE(GrowVolume("small", "size=16m"));
    ASSERT_TRUE(events_.WaitFor("started")) << ::testing::PrintToString(events_.Events());
    ASSERT_TRUE(added->ConnectPeer("127.0.0.1", seeder.Port()));
    ASSERT_TRUE(events_.WaitFor("released")) << ::testing::PrintToString(events_.Events());
    std::vector<std::string> events = events_.Events();
    EXPECT_GT(IndexOf(events, "flag 0"), IndexOf(events, "flag 512"));
    EXPECT_EQ(added->GetStatus().GetFlags() & TorrentStatus::InsufficientSpace, 0u);
    ExpectData(torrent, Path("small/leech"));
}

TEST_F(PeersTest, ATorrentTheOwnerPausedOnAVolumeTooSmallStaysPausedOnceThereIsRoom) {
    if (!MountTmpfs("small", "size=1m")) {
        GTEST_SKIP() << "a small tmpfs needs root";
    }
    Torrent* added = AddUntilItsCheckFailed(WriteTestTorrent(Path("t"), {{"game/Data/common.kvr", 2 << 20}}, 65536));
    ASSERT_NE(added, nullptr) << ::testing::PrintToString(events_.Events());
    added->Pause();

    // The room clears the flag; the owner's pause holds.
    ASSERT_TRUE(GrowVolume("small", "size=16m"));
    ASSERT_TRUE(events_.WaitFor("flag 0")) << ::testing::PrintToString(events_.Events());
    EXPECT_EQ(added->GetState(), 4);
    EXPECT_EQ(events_.Count("resumed"), 1) << ::testing::PrintToString(events_.Events());
    EXPECT_FALSE(events_.Has("started")) << ::testing::PrintToString(events_.Events());
    EXPECT_EQ(added->GetStatus().GetFlags() & TorrentStatus::InsufficientSpace, 0u);

    // Its own resume runs the check again, now with room.
    added->Resume();
    ASSERT_TRUE(events_.WaitFor("started")) << ::testing::PrintToString(events_.Events());
}

TEST_F(PeersTest, ATrackerThatRefusesOrDoesNotAnswerGivesItsFlag) {
    if (!OpenTracker::Available()) {
        GTEST_SKIP() << "opentracker is needed (scripts/install-deps installs it)";
    }
    OpenTracker tracker;
    ASSERT_TRUE(tracker.Start(Path("tracker"), {}));
    TorrentFiles refused = WriteTestTorrent(Path("t1"), {{"game/a.bin", 40000}}, 16384, [&](lt::entry& entry) {
        entry["announce"] = tracker.AnnounceUrl();
    });
    Torrent* added = Add(refused, Path("leech1"));
    ASSERT_NE(added, nullptr);
    ASSERT_TRUE(events_.WaitFor("flag 2")) << ::testing::PrintToString(events_.Events());
    EXPECT_NE(added->GetStatus().GetFlags() & TorrentStatus::DownloadNotAuthorized, 0u);

    RecordingTorrentSink& silent = NewSink();
    uint16_t closed = FreeLoopbackPort();
    TorrentFiles unanswered = WriteTestTorrent(
        Path("t2"), {{"game/b.bin", 40000}}, 16384,
        [&](lt::entry& entry) { entry["announce"] = "http://127.0.0.1:" + std::to_string(closed) + "/announce"; }, 99);
    Downloader::AddOptions options;
    options.sink = &silent;
    std::string save = Path("leech2");
    options.savePath = save.c_str();
    options.addPaused = false;
    ASSERT_NE(downloader_->AddTorrentFile(unanswered.torrentPath.c_str(), options), nullptr);
    ASSERT_TRUE(silent.WaitFor("flag 32")) << ::testing::PrintToString(silent.Events());
}

}  // namespace
}  // namespace Shared::BitTorrent

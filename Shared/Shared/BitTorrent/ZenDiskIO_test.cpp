#include "Shared/Shared/BitTorrent/ZenDiskIO.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>

#include <boost/asio/executor_work_guard.hpp>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

#include "Shared/Shared/BitTorrent/StorageTestSupport.h"
#include "System/File/FileTestSupport.h"
#include "System/Platform/Folders.h"

namespace Shared::BitTorrent {
namespace {

using Testing::Bytes;
using Testing::MakeTorrent;
using Testing::TestTorrent;
using Zentrova::File::Testing::ReadWhole;
using Zentrova::File::Testing::WriteWhole;

// The torrent's files under folder, as the seeder has them.
void WriteTorrentFiles(const TestTorrent& torrent, const std::string& folder) {
    int64_t offset = 0;
    for (const auto& file : torrent.files) {
        std::filesystem::path path = std::filesystem::path(folder) / file.path;
        std::filesystem::create_directories(path.parent_path());
        WriteWhole(path.string(), torrent.data.substr(static_cast<size_t>(offset), static_cast<size_t>(file.size)));
        offset += file.size;
    }
}

class RecordingEvents : public StorageEventSink {
public:
    void OnFilesReleased(const lt::sha1_hash&, bool written) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++released_;
        written_.push_back(written);
        changed_.notify_all();
    }
    std::vector<bool> Written() {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }
    bool WaitForRelease(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return released_ > 0; });
    }
    void OnPieceInvalid(const lt::sha1_hash&, lt::piece_index_t piece) override {
        std::lock_guard<std::mutex> lock(mutex_);
        invalid_.push_back(static_cast<int>(piece));
    }
    int Released() {
        std::lock_guard<std::mutex> lock(mutex_);
        return released_;
    }
    std::vector<int> Invalid() {
        std::lock_guard<std::mutex> lock(mutex_);
        return invalid_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int released_ = 0;
    std::vector<bool> written_;
    std::vector<int> invalid_;
};

// Our disk I/O driven the way libtorrent's network thread drives it: calls from this thread, answers
// run by this thread's io_context.
class DiskIOTest : public Zentrova::File::Testing::ScratchTest {
protected:
    void Open(const TestTorrent& torrent, bool fullFileCheck) {
        torrent_ = &torrent;
        registry_ = std::make_shared<TorrentStorageRegistry>();
        registry_->SetEventSink(&events_);
        registry_->SetRewriteIntervalMs(0);
        save_ = Path("save");
        storage_ = registry_->Prepare(torrent.info, torrent.keys, save_, {}, fullFileCheck);
        ASSERT_NE(storage_, nullptr);
        disk_ = registry_->DiskIoConstructor(2)(ioc_, settings_, counters_);
        lt::storage_params params(torrent.info->files(), nullptr, save_, lt::storage_mode_sparse, priorities_,
                                  torrent.info->info_hashes().get_best());
        holder_ = disk_->new_torrent(params, nullptr);
    }

    void TearDown() override {
        holder_.reset();
        if (disk_ != nullptr) {
            disk_->abort(true);
            disk_.reset();
        }
        ScratchTest::TearDown();
    }

    // Runs the io_context until done is set; a generous bound keeps a broken build from hanging.
    void RunUntil(const bool& done) {
        // The last guard of the previous wait stopped the io_context.
        ioc_.restart();
        auto work = boost::asio::make_work_guard(ioc_);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            ioc_.run_one_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(done) << "no answer from the disk I/O";
    }

    lt::storage_error Write(int piece, int start, const std::string& data) {
        bool done = false;
        lt::storage_error result;
        disk_->async_write(holder_, lt::peer_request{lt::piece_index_t(piece), start, int(data.size())}, data.data(),
                           nullptr, [&](lt::storage_error const& error) {
                               result = error;
                               done = true;
                           });
        RunUntil(done);
        return result;
    }

    // Writes the piece in blocks, with its bytes from data.
    lt::storage_error WritePiece(int piece, const std::string& data) {
        lt::storage_error last;
        for (size_t start = 0; start < data.size(); start += lt::default_block_size) {
            last = Write(piece, int(start), data.substr(start, lt::default_block_size));
        }
        return last;
    }

    std::string PieceData(int piece) const {
        int length = torrent_->info->piece_length();
        return torrent_->data.substr(size_t(piece) * length, torrent_->info->piece_size(lt::piece_index_t(piece)));
    }

    void Release() {
        bool done = false;
        disk_->async_release_files(holder_, [&] { done = true; });
        RunUntil(done);
    }

    lt::sha1_hash Hash(int piece, lt::storage_error* error = nullptr) {
        bool done = false;
        lt::sha1_hash hash;
        disk_->async_hash(holder_, lt::piece_index_t(piece), {}, lt::disk_interface::v1_hash,
                          [&](lt::piece_index_t, lt::sha1_hash const& value, lt::storage_error const& result) {
                              hash = value;
                              if (error != nullptr) {
                                  *error = result;
                              }
                              done = true;
                          });
        RunUntil(done);
        return hash;
    }

    std::string Read(int piece, int start, int length, lt::storage_error* error) {
        bool done = false;
        std::string data;
        disk_->async_read(holder_, lt::peer_request{lt::piece_index_t(piece), start, length},
                          [&](lt::disk_buffer_holder buffer, lt::storage_error const& result) {
                              if (buffer) {
                                  data.assign(buffer.data(), size_t(buffer.size()));
                              }
                              *error = result;
                              done = true;
                          });
        RunUntil(done);
        return data;
    }

    lt::status_t Check(lt::storage_error* error) {
        bool done = false;
        lt::status_t status{};
        disk_->async_check_files(holder_, nullptr, {}, [&](lt::status_t value, lt::storage_error const& result) {
            status = value;
            *error = result;
            done = true;
        });
        RunUntil(done);
        return status;
    }

    void ClearPiece(int piece) {
        bool done = false;
        disk_->async_clear_piece(holder_, lt::piece_index_t(piece), [&](lt::piece_index_t) { done = true; });
        RunUntil(done);
    }

    lt::io_context ioc_;
    lt::settings_pack settings_;
    lt::counters counters_;
    lt::aux::vector<lt::download_priority_t, lt::file_index_t> priorities_;
    RecordingEvents events_;
    const TestTorrent* torrent_ = nullptr;
    std::string save_;
    std::shared_ptr<TorrentStorageRegistry> registry_;
    std::shared_ptr<TorrentStorage> storage_;
    std::unique_ptr<lt::disk_interface> disk_;
    lt::storage_holder holder_;
};

TEST_F(DiskIOTest, APieceThatFailedItsHashArrivesWholeOnTheSecondTry) {
    // Pieces of 32 KiB; piece 2 holds the end of a.bin and all of b.bin.
    TestTorrent torrent = MakeTorrent({{"pack/a.bin", 70000}, {"pack/b.bin", 20000}}, 32768);
    Open(torrent, false);
    lt::storage_error error;
    EXPECT_EQ(Check(&error), lt::status_t::no_error);
    EXPECT_FALSE(error) << error.ec.message();

    std::string bad = PieceData(2);
    bad[100] ^= 0x5a;
    EXPECT_FALSE(WritePiece(2, bad));
    EXPECT_NE(Hash(2), torrent.info->hash_for_piece(lt::piece_index_t(2)));
    // Nothing of the failed copy reached the disk.
    EXPECT_FALSE(std::filesystem::exists(Path("save/pack/b.bin")));
    EXPECT_EQ(std::filesystem::file_size(Path("save/pack/b.bin.part")), 0u);
    EXPECT_EQ(std::filesystem::file_size(Path("save/pack/a.bin.part")), 0u);
    ClearPiece(2);

    EXPECT_FALSE(WritePiece(2, PieceData(2)));
    EXPECT_EQ(Hash(2), torrent.info->hash_for_piece(lt::piece_index_t(2)));
    // b.bin lay wholly in the piece: complete, its log gone. a.bin holds one record of the piece.
    storage_->WaitForCompletions();
    EXPECT_EQ(ReadWhole(Path("save/pack/b.bin")), torrent.data.substr(70000));
    EXPECT_FALSE(std::filesystem::exists(Path("save/pack/b.bin.part")));
    EXPECT_EQ(std::filesystem::file_size(Path("save/pack/a.bin.part")), 16u + (70000 - 65536));
    EXPECT_EQ(Read(2, 1000, 5000, &error), torrent.data.substr(65536 + 1000, 5000));
    EXPECT_FALSE(error) << error.ec.message();

    // A read of a piece that is not there is a short read.
    Read(0, 0, 100, &error);
    EXPECT_EQ(error.ec, boost::asio::error::eof);

    for (int piece : {0, 1}) {
        EXPECT_FALSE(WritePiece(piece, PieceData(piece)));
        EXPECT_EQ(Hash(piece), torrent.info->hash_for_piece(lt::piece_index_t(piece)));
    }
    storage_->WaitForCompletions();
    EXPECT_EQ(ReadWhole(Path("save/pack/a.bin")), torrent.data.substr(0, 70000));
    EXPECT_FALSE(std::filesystem::exists(Path("save/pack/a.bin.part")));
}

// The memory of a checked piece does not wait for libtorrent's hash job: the data is on the disk (or
// failed its hash) and only the answer stays.
TEST_F(DiskIOTest, ACheckedPieceLeavesTheMemoryBeforeLibtorrentAsksForItsHash) {
    TestTorrent torrent = MakeTorrent({{"pack/a.bin", 4 * 65536}}, 65536);
    Open(torrent, false);
    lt::storage_error error;
    ASSERT_EQ(Check(&error), lt::status_t::no_error);
    EXPECT_FALSE(WritePiece(0, PieceData(0)));
    std::string wrong = PieceData(1);
    wrong[100] ^= 1;
    EXPECT_FALSE(WritePiece(1, wrong));
    EXPECT_EQ(registry_->HeldPieceBytes(), 0);
    EXPECT_EQ(registry_->WholeHeldPieceBytes(), 0);
    EXPECT_EQ(registry_->PeakHeldPieceBytes(), 65536);
    EXPECT_TRUE(storage_->HasPiece(lt::piece_index_t(0)));
    EXPECT_EQ(Hash(0), torrent.info->hash_for_piece(lt::piece_index_t(0)));
    EXPECT_NE(Hash(1), torrent.info->hash_for_piece(lt::piece_index_t(1)));
    EXPECT_FALSE(storage_->HasPiece(lt::piece_index_t(1)));
    // Asked again (libtorrent hashes a piece it cleared anew), a piece on the disk is read there.
    EXPECT_EQ(Hash(0), torrent.info->hash_for_piece(lt::piece_index_t(0)));
}

TEST_F(DiskIOTest, AFullCheckHashesWhatIsThereAndReportsWrongData) {
    TestTorrent torrent = MakeTorrent({{"pack/a.bin", 100000}}, 32768);
    {
        // Pieces 0 and 1 on the disk, piece 1 with wrong bytes.
        TorrentStorage storage(torrent.info, torrent.keys, Path("save"), {});
        ASSERT_TRUE(storage.TryInitialize());
        lt::storage_error error;
        std::string wrong = torrent.data.substr(32768, 32768);
        wrong[0] ^= 1;
        ASSERT_TRUE(storage.WritePiece(lt::piece_index_t(0), torrent.data.data(), 32768, &error));
        ASSERT_TRUE(storage.WritePiece(lt::piece_index_t(1), wrong.data(), 32768, &error));
    }
    Open(torrent, true);
    EXPECT_EQ(storage_->PresentPieces().count(), 2);
    lt::storage_error error;
    EXPECT_EQ(Check(&error), lt::status_t::need_full_check);
    EXPECT_EQ(Hash(0), torrent.info->hash_for_piece(lt::piece_index_t(0)));
    EXPECT_NE(Hash(1), torrent.info->hash_for_piece(lt::piece_index_t(1)));
    EXPECT_EQ(Hash(2, &error), lt::sha1_hash());  // not there: no hash matches it
    EXPECT_FALSE(error);
    EXPECT_EQ(events_.Invalid(), std::vector<int>{1});
}

TEST_F(DiskIOTest, ATorrentThatWasNeverPreparedFailsItsCheck) {
    TestTorrent torrent = MakeTorrent({{"pack/a.bin", 1000}}, 16384);
    TestTorrent other = MakeTorrent({{"pack/b.bin", 2000}}, 16384);
    Open(torrent, false);
    lt::storage_params params(other.info->files(), nullptr, save_, lt::storage_mode_sparse, priorities_,
                              other.info->info_hashes().get_best());
    holder_ = disk_->new_torrent(params, nullptr);
    lt::storage_error error;
    EXPECT_EQ(Check(&error), lt::status_t::fatal_disk_error);
    EXPECT_TRUE(error);
}

TEST_F(DiskIOTest, APiecePassedOnAFullDiskStaysInMemoryUntilItIsWritten) {
    if (!MountTmpfs("volume", "size=2m")) {
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    }
    TestTorrent torrent = MakeTorrent({{"pack/a.bin", 65536}}, 32768);
    save_ = Path("volume");
    registry_ = std::make_shared<TorrentStorageRegistry>();
    registry_->SetRewriteIntervalMs(0);
    storage_ = registry_->Prepare(torrent.info, torrent.keys, Path("volume/save"), {}, false);
    ASSERT_TRUE(storage_->InitError().ec.value() == 0) << storage_->InitErrorText();
    torrent_ = &torrent;
    disk_ = registry_->DiskIoConstructor(1)(ioc_, settings_, counters_);
    lt::storage_params params(torrent.info->files(), nullptr, save_, lt::storage_mode_sparse, priorities_,
                              torrent.info->info_hashes().get_best());
    holder_ = disk_->new_torrent(params, nullptr);
    lt::storage_error error;
    ASSERT_EQ(Check(&error), lt::status_t::no_error);

    // Fill the volume, then let piece 0 arrive: its write fails as a write, its hash passes.
    std::string filler = Path("volume/filler");
    {
        std::ofstream out(filler, std::ios::binary);
        std::string block(4096, 'f');
        while (out.write(block.data(), block.size())) {
        }
    }
    lt::storage_error written = WritePiece(0, PieceData(0));
    EXPECT_EQ(written.ec.value(), ENOSPC);
    EXPECT_EQ(written.operation, lt::operation_t::file_write);
    EXPECT_EQ(Hash(0, &error), torrent.info->hash_for_piece(lt::piece_index_t(0)));
    EXPECT_FALSE(error);
    EXPECT_EQ(Read(0, 10, 100, &error), torrent.data.substr(10, 100));
    EXPECT_FALSE(error);
    EXPECT_FALSE(storage_->HasPiece(lt::piece_index_t(0)));

    // Space again: the next job writes it.
    std::filesystem::remove(filler);
    Read(0, 0, 10, &error);
    EXPECT_TRUE(storage_->HasPiece(lt::piece_index_t(0)));
    EXPECT_EQ(Read(0, 10, 100, &error), torrent.data.substr(10, 100));
}

struct CountingObserver final : lt::disk_observer {
    void on_disk() override { ++calls; }
    int calls = 0;  // the network thread (this test's) only
};

TEST_F(DiskIOTest, AtItsBoundTheDiskIOAsksWritersToWaitAndTellsThemOnceThereIsRoom) {
    if (!MountTmpfs("volume", "size=4m")) {
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    }
    // Pieces of 64 KiB, four of which fit the bound; writers wait once half of it is taken.
    TestTorrent torrent = MakeTorrent({{"pack/a.bin", 1 << 20}}, 65536);
    const int64_t limit = 256 << 10;
    save_ = Path("volume");
    registry_ = std::make_shared<TorrentStorageRegistry>();
    registry_->SetRewriteIntervalMs(0);
    registry_->SetPieceMemoryLimit(limit);
    storage_ = registry_->Prepare(torrent.info, torrent.keys, Path("volume/save"), {}, false);
    ASSERT_TRUE(storage_->InitError().ec.value() == 0) << storage_->InitErrorText();
    torrent_ = &torrent;
    disk_ = registry_->DiskIoConstructor(1)(ioc_, settings_, counters_);
    lt::storage_params params(torrent.info->files(), nullptr, save_, lt::storage_mode_sparse, priorities_,
                              torrent.info->info_hashes().get_best());
    holder_ = disk_->new_torrent(params, nullptr);
    lt::storage_error error;
    ASSERT_EQ(Check(&error), lt::status_t::no_error);
    {
        std::ofstream out(Path("volume/filler"), std::ios::binary);
        std::string block(4096, 'f');
        while (out.write(block.data(), block.size())) {
        }
    }

    // Pieces arrive, pass their hash and stay in memory, until a write is told to wait.
    auto observer = std::make_shared<CountingObserver>();
    int piece = 0;
    bool wait = false;
    for (; piece < torrent.info->num_pieces() && !wait; ++piece) {
        std::string data = PieceData(piece);
        for (int start = 0; start < int(data.size()) && !wait; start += lt::default_block_size) {
            bool done = false;
            wait = disk_->async_write(holder_, lt::peer_request{lt::piece_index_t(piece), start, lt::default_block_size},
                                      data.data() + start, observer, [&](lt::storage_error const&) { done = true; },
                                      {});
            RunUntil(done);
            EXPECT_LE(registry_->HeldPieceBytes(), limit);
        }
        if (!wait) {
            EXPECT_EQ(Hash(piece), torrent.info->hash_for_piece(lt::piece_index_t(piece)));
        }
    }
    ASSERT_TRUE(wait) << "no write was told to wait";
    EXPECT_GE(piece, 3);
    EXPECT_LE(registry_->PeakHeldPieceBytes(), limit);
    EXPECT_EQ(observer->calls, 0);

    // Room again: the pieces held reach the disk on their own, and the writer hears it may go on.
    std::filesystem::remove(Path("volume/filler"));
    ioc_.restart();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (observer->calls == 0 && std::chrono::steady_clock::now() < deadline) {
        ioc_.run_one_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(observer->calls, 1);
    EXPECT_TRUE(storage_->HasPiece(lt::piece_index_t(0)));
    EXPECT_LT(registry_->HeldPieceBytes(), limit);
}

TEST_F(DiskIOTest, OverTheBoundAPieceAFullDiskHeldBackIsDroppedWhenLibtorrentClearsIt) {
    if (!MountTmpfs("volume", "size=4m")) {
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    }
    TestTorrent torrent = MakeTorrent({{"pack/a.bin", 1 << 20}}, 65536);
    const int64_t limit = 256 << 10;
    save_ = Path("volume");
    registry_ = std::make_shared<TorrentStorageRegistry>();
    registry_->SetRewriteIntervalMs(0);
    registry_->SetPieceMemoryLimit(limit);
    storage_ = registry_->Prepare(torrent.info, torrent.keys, Path("volume/save"), {}, false);
    ASSERT_TRUE(storage_->InitError().ec.value() == 0) << storage_->InitErrorText();
    torrent_ = &torrent;
    disk_ = registry_->DiskIoConstructor(1)(ioc_, settings_, counters_);
    lt::storage_params params(torrent.info->files(), nullptr, save_, lt::storage_mode_sparse, priorities_,
                              torrent.info->info_hashes().get_best());
    holder_ = disk_->new_torrent(params, nullptr);
    lt::storage_error error;
    ASSERT_EQ(Check(&error), lt::status_t::no_error);
    {
        std::ofstream out(Path("volume/filler"), std::ios::binary);
        std::string block(4096, 'f');
        while (out.write(block.data(), block.size())) {
        }
    }
    // Six pieces pass on the full disk (a writer that does not wait): 384 KiB held.
    for (int piece = 0; piece < 6; ++piece) {
        EXPECT_EQ(WritePiece(piece, PieceData(piece)).ec.value(), ENOSPC);
        EXPECT_EQ(Hash(piece), torrent.info->hash_for_piece(lt::piece_index_t(piece)));
    }
    EXPECT_EQ(registry_->HeldPieceBytes(), 6 * 65536);
    // libtorrent gives up on three of them to fetch them again: while the memory is over the bound
    // they go; once it is within, the third stays, to be written when there is room.
    ClearPiece(0);
    EXPECT_EQ(registry_->HeldPieceBytes(), 5 * 65536);
    ClearPiece(1);
    ClearPiece(2);
    EXPECT_EQ(registry_->HeldPieceBytes(), 4 * 65536);
    EXPECT_EQ(Read(2, 0, 100, &error), torrent.data.substr(2 * 65536, 100));
}

TEST_F(DiskIOTest, ReleasedFilesAreDoneOnlyOnceEveryByteReachedTheDisk) {
    if (!MountTmpfs("volume", "size=2m")) {
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    }
    TestTorrent torrent = MakeTorrent({{"pack/a.bin", 32768}}, 32768);
    save_ = Path("volume");
    registry_ = std::make_shared<TorrentStorageRegistry>();
    registry_->SetEventSink(&events_);
    storage_ = registry_->Prepare(torrent.info, torrent.keys, Path("volume/save"), {}, false);
    ASSERT_TRUE(storage_->InitError().ec.value() == 0) << storage_->InitErrorText();
    torrent_ = &torrent;
    disk_ = registry_->DiskIoConstructor(1)(ioc_, settings_, counters_);
    lt::storage_params params(torrent.info->files(), nullptr, save_, lt::storage_mode_sparse, priorities_,
                              torrent.info->info_hashes().get_best());
    holder_ = disk_->new_torrent(params, nullptr);
    lt::storage_error error;
    ASSERT_EQ(Check(&error), lt::status_t::no_error);

    std::string filler = Path("volume/filler");
    {
        std::ofstream out(filler, std::ios::binary);
        std::string block(4096, 'f');
        while (out.write(block.data(), block.size())) {
        }
    }
    EXPECT_EQ(WritePiece(0, PieceData(0)).ec.value(), ENOSPC);
    EXPECT_EQ(Hash(0, &error), torrent.info->hash_for_piece(lt::piece_index_t(0)));
    // The whole torrent passed, but its only piece is in memory: released, not done.
    Release();
    std::string final = Path("volume/save/pack/a.bin");
    EXPECT_FALSE(std::filesystem::exists(final));

    std::filesystem::remove(filler);
    Release();
    EXPECT_EQ(events_.Written(), (std::vector<bool>{false, true}));
    EXPECT_EQ(ReadWhole(final), torrent.data);
    EXPECT_FALSE(std::filesystem::exists(final + ".part"));
}

// ---- A whole download between two libtorrent sessions ------------------------------------------------

lt::settings_pack LoopbackSettings() {
    lt::settings_pack pack = lt_ext::testing::loopback_settings();
    pack.set_int(lt::settings_pack::alert_mask,
                 lt::alert_category::status | lt::alert_category::error | lt::alert_category::storage);
    return pack;
}

struct Peer {
    std::shared_ptr<TorrentStorageRegistry> registry = std::make_shared<TorrentStorageRegistry>();
    RecordingEvents events;
    std::unique_ptr<lt::session> session;
    lt::torrent_handle handle;

    void Start(const TestTorrent& torrent, const std::string& savePath) {
        registry->SetEventSink(&events);
        lt::session_params params(LoopbackSettings());
        params.disk_io_constructor = registry->DiskIoConstructor(2);
        session = std::make_unique<lt::session>(std::move(params));
        std::shared_ptr<TorrentStorage> storage =
            registry->Prepare(torrent.info, torrent.keys, savePath, {}, false);
        ASSERT_NE(storage, nullptr);
        ASSERT_FALSE(storage->InitError()) << storage->InitErrorText();
        lt::add_torrent_params add;
        add.ti = std::make_shared<lt::torrent_info>(*torrent.info);
        add.save_path = savePath;
        add.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
        // Pieces found on the disk count as had without being read.
        add.have_pieces = storage->PresentPieces();
        handle = session->add_torrent(std::move(add));
    }

    ~Peer() {
        if (session != nullptr) {
            session->remove_torrent(handle);
            session.reset();
        }
    }
};

// Pops the session's alerts until done answers true for one of them or the time is up.
bool WaitForAlert(lt::session& session, std::chrono::seconds limit, const std::function<bool(lt::alert*)>& done) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        session.wait_for_alert(std::chrono::milliseconds(100));
        std::vector<lt::alert*> alerts;
        session.pop_alerts(&alerts);
        for (lt::alert* alert : alerts) {
            if (done(alert)) {
                return true;
            }
        }
    }
    return false;
}

TEST_F(DiskIOTest, OnAFullDiskThePieceMemoryStaysUnderItsBoundAndTheDownloadGoesOnOnceThereIsRoom) {
    if (!MountTmpfs("volume", "size=20m")) {
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    }
    // 8 MiB in pieces of 64 KiB; the downloader may hold 1 MiB of them in memory.
    TestTorrent torrent = MakeTorrent({{"game/a.bin", 5 << 20}, {"game/b.bin", 3 << 20}}, 65536);
    const int64_t limit = 1 << 20;
    WriteTorrentFiles(torrent, Path("seed"));
    Peer seeder;
    seeder.Start(torrent, Path("seed"));
    Peer leecher;
    leecher.registry->SetPieceMemoryLimit(limit);
    leecher.registry->SetRewriteIntervalMs(50);
    leecher.Start(torrent, Path("volume/leech"));
    // The space check passed (with room for the copy of the largest file beside its log); now the
    // volume fills, about 2 MiB staying free.
    int64_t free = Zentrova::File::GetFreeSpace(Path("volume").c_str());
    WriteWhole(Path("volume/filler"), std::string(size_t(free - (2 << 20)), 'f'));
    leecher.handle.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), seeder.session->listen_port()));

    bool full = WaitForAlert(*leecher.session, std::chrono::seconds(60), [](lt::alert* alert) {
        auto* error = lt::alert_cast<lt::file_error_alert>(alert);
        return error != nullptr && error->error.value() == ENOSPC;
    });
    ASSERT_TRUE(full) << "the volume never filled";
    // The download waits: libtorrent stops asking for pieces and the blocks on their way stop at
    // the bound. It has not finished, and the memory never went past the bound.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(leecher.handle.status().flags & lt::torrent_flags::upload_mode) &&
           std::chrono::steady_clock::now() < deadline) {
        leecher.session->wait_for_alert(std::chrono::milliseconds(100));
        std::vector<lt::alert*> alerts;
        leecher.session->pop_alerts(&alerts);
    }
    lt::torrent_status waiting = leecher.handle.status();
    EXPECT_TRUE(waiting.flags & lt::torrent_flags::upload_mode);
    EXPECT_LT(waiting.num_pieces, torrent.info->num_pieces());
    EXPECT_GT(leecher.registry->HeldPieceBytes(), 0);
    // libtorrent does not stop a peer at the wait alone: what it had asked for still arrives, up
    // to its request queue.
    EXPECT_LE(leecher.registry->PeakHeldPieceBytes(), limit + limit / 2);
    std::cout << "while waiting: " << waiting.num_pieces << " of " << torrent.info->num_pieces()
              << " pieces, " << leecher.registry->HeldPieceBytes() << " bytes held, at most "
              << leecher.registry->PeakHeldPieceBytes() << std::endl;

    // Room again: the owner takes the torrent out of its wait, and the held pieces reach the disk.
    std::filesystem::remove(Path("volume/filler"));
    leecher.handle.clear_error();
    leecher.handle.unset_flags(lt::torrent_flags::upload_mode);
    leecher.handle.resume();
    // The seed may have dropped the peer while it was upload-only (neither wanted anything), and
    // libtorrent would only come back after its reconnect time; the test has no tracker, so it
    // names the seed again whenever the leecher has no peer (the drop may also come after a first
    // call, while the old connection still counted).
    const lt::tcp::endpoint seed(lt::make_address("127.0.0.1"), seeder.session->listen_port());
    bool finished = false;
    const auto finishBy = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!finished && std::chrono::steady_clock::now() < finishBy) {
        if (leecher.handle.status().num_peers == 0) {
            leecher.handle.connect_peer(seed);
        }
        finished = WaitForAlert(*leecher.session, std::chrono::seconds(2), [](lt::alert* alert) {
            return lt::alert_cast<lt::torrent_finished_alert>(alert) != nullptr;
        });
    }
    ASSERT_TRUE(finished) << "the download did not go on";
    EXPECT_TRUE(leecher.events.WaitForRelease(std::chrono::seconds(30)));
    EXPECT_EQ(leecher.events.Written(), std::vector<bool>{true});
    EXPECT_EQ(leecher.registry->HeldPieceBytes(), 0);
    int64_t offset = 0;
    for (const auto& file : torrent.files) {
        std::string path = Path("volume/leech/" + file.path);
        EXPECT_TRUE(ReadWhole(path) == torrent.data.substr(size_t(offset), size_t(file.size))) << path;
        EXPECT_FALSE(std::filesystem::exists(path + ".part")) << path;
        offset += file.size;
    }
}

TEST(LoopbackDownload, TwoSessionsThroughOurDiskIO) {
    std::string root;
    ASSERT_TRUE(Zentrova::Platform::MakeTemporaryFolder("loopback-", &root));
    TestTorrent torrent = MakeTorrent({{"game/Data/common.kvr", 700000},
                                       {"game/empty.bin", 0},
                                       {"game/readme.txt", 1234},
                                       {"game/Data/locale/enUS.kvr", 400000}},
                                      65536);
    WriteTorrentFiles(torrent, root + "/seed");
    {
        Peer seeder;
        seeder.Start(torrent, root + "/seed");
        Peer leecher;
        leecher.Start(torrent, root + "/leech");
        leecher.handle.connect_peer(
            lt::tcp::endpoint(lt::make_address("127.0.0.1"), seeder.session->listen_port()));

        bool finished = false;
        std::string failure;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!finished && failure.empty() && std::chrono::steady_clock::now() < deadline) {
            leecher.session->wait_for_alert(std::chrono::milliseconds(200));
            std::vector<lt::alert*> alerts;
            leecher.session->pop_alerts(&alerts);
            for (lt::alert* alert : alerts) {
                if (lt::alert_cast<lt::torrent_finished_alert>(alert) != nullptr) {
                    finished = true;
                } else if (lt::alert_cast<lt::file_error_alert>(alert) != nullptr ||
                           lt::alert_cast<lt::torrent_error_alert>(alert) != nullptr ||
                           lt::alert_cast<lt::hash_failed_alert>(alert) != nullptr) {
                    failure = alert->message();
                }
            }
        }
        ASSERT_TRUE(failure.empty()) << failure;
        ASSERT_TRUE(finished) << "the download did not finish";
        // libtorrent releases a finished torrent's files; that is the downloader's "files released".
        EXPECT_TRUE(leecher.events.WaitForRelease(std::chrono::seconds(30)));
        lt::torrent_status status = leecher.handle.status();
        EXPECT_EQ(status.num_pieces, torrent.info->num_pieces());
        EXPECT_TRUE(status.errc.value() == 0) << status.errc.message();
        // The seeder only read: it never wrote a record.
        EXPECT_FALSE(std::filesystem::exists(root + "/seed/game/Data/common.kvr.part"));
    }
    // Every file whole and in place, no log left behind.
    int64_t offset = 0;
    for (const auto& file : torrent.files) {
        std::string path = root + "/leech/" + file.path;
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        EXPECT_EQ(ReadWhole(path), torrent.data.substr(size_t(offset), size_t(file.size))) << path;
        EXPECT_FALSE(std::filesystem::exists(path + ".part")) << path;
        offset += file.size;
    }

    // A second start finds the whole torrent on the disk, unread.
    {
        Peer again;
        again.Start(torrent, root + "/leech");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!again.handle.status().is_seeding && std::chrono::steady_clock::now() < deadline) {
            again.session->wait_for_alert(std::chrono::milliseconds(100));
            std::vector<lt::alert*> alerts;
            again.session->pop_alerts(&alerts);
        }
        EXPECT_TRUE(again.handle.status().is_seeding);
    }
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace Shared::BitTorrent

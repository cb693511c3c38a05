/*
 * Exercises torrent storage against real files in a scratch folder, working up from the offset map
 * to whole storages. The map tests write pieces and complete the named files by hand, while the
 * storage tests leave that to the completion worker and so must call CompleteFiles or
 * WaitForCompletions before they look at final files. Between the two, tables of cases pin down
 * the path joining and the error translation. The storage tests build a torrent with known bytes,
 * and those that need a restart open a second storage on the same folder. Kill tests run the
 * storage in a forked child, so that a SIGKILL ends it without any destructor.
 */
#include "Shared/Shared/BitTorrent/TorrentStorage.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "Shared/Shared/BitTorrent/StorageTestSupport.h"
#include "System/Error/Error.h"
#include "System/File/FileTestSupport.h"
#include "System/Platform/Process.h"

namespace Shared::BitTorrent {
namespace {

using Testing::Bytes;
using Testing::MakeTorrent;
using Testing::TestTorrent;
using Testing::CountingCallback;
using Zentrova::File::Testing::ReadWhole;
using Zentrova::File::Testing::WriteWhole;

// Lets a test build a map from hand-made entries, without a torrent. The callback is a fixture
// member because the map's storage files are given a pointer to it, so it has to outlive every map
// a test body creates.
class StorageFileMapTest : public Zentrova::File::Testing::ScratchTest {
protected:
    // The position in the list passed to Build decides where a file lies in the torrent. The index
    // does not: it is the number a StorageException reports back for the file. An empty type gives
    // a loose file with a log.
    StorageFileEntry Entry(const std::string& name, int64_t size, int32_t index, const std::string& type = "") {
        StorageFileEntry entry;
        entry.path = Path(name);
        entry.size = size;
        entry.fileIndex = index;
        entry.type = type;
        return entry;
    }
    CountingCallback callback_;
};

// The total is 150 + 80 = 230 bytes, so piece 2 has 230 - 200 = 30. Piece 1 covers bytes 100 to
// 199: the last 50 of a and the first 50 of b.
TEST_F(StorageFileMapTest, AFileOfSizeZeroHoldsNoBytes) {
    // Pieces of 100 bytes over an empty file, 150 bytes and 80 bytes.
    StorageFileMap map(100, 3);
    // The empty file and a would both start at offset 0, and the map is keyed by offset. The empty
    // file is therefore created on disk but not entered, which is why two files are counted for
    // three entries.
    ASSERT_TRUE(map.Build({Entry("empty", 0, 0), Entry("a", 150, 1), Entry("b", 80, 2)}, &callback_));
    EXPECT_TRUE(std::filesystem::exists(Path("empty")));
    EXPECT_EQ(map.FileCount(), 2u);
    EXPECT_EQ(map.Total(), 230u);
    EXPECT_EQ(map.PieceSize(0), 100);
    EXPECT_EQ(map.PieceSize(2), 30);

    std::string data = Bytes(230, 7);
    for (int piece = 0; piece < 3; ++piece) {
        // The piece number times 100 is the torrent offset of its data. Piece 0 finishes nothing,
        // piece 1 brings a to its 150 bytes, and piece 2 brings b to its 80.
        EXPECT_EQ(map.WritePiece(piece, 0, map.PieceSize(piece), data.data() + piece * 100), StorageFileMap::kOk);
        // The map just names the files whose logs are full; completing them is the caller's work.
        // In a whole storage the completion worker does it.
        for (LooseStorageFile* file : map.FilesCompletedBy(piece)) {
            EXPECT_TRUE(file->Complete());
        }
    }
    // The second file's data starts at torrent offset 0, the third's right after it.
    EXPECT_EQ(ReadWhole(Path("a")), data.substr(0, 150));
    EXPECT_EQ(ReadWhole(Path("b")), data.substr(150));
    EXPECT_FALSE(std::filesystem::exists(Path("a.part")));
    std::string back(100, '\0');
    // Both files are complete by now and the log of a is gone, so this read across the file
    // boundary is served from final files.
    EXPECT_EQ(map.ReadPiece(1, 0, 100, back.data()), StorageFileMap::kOk);
    EXPECT_EQ(back, data.substr(100, 100));
    EXPECT_TRUE(map.HasPiece(1));
}

// Two files of 150 and 30 bytes make 180, so piece 1 has 80 bytes: 50 at the end of a and 30 in b.
// A range inside a piece whose data is missing gives a short read, while a range that leaves the
// piece is refused outright.
TEST_F(StorageFileMapTest, ReadsThatRunPastTheFilesOrThePiece) {
    StorageFileMap map(100, 2);
    ASSERT_TRUE(map.Build({Entry("a", 150, 0), Entry("b", 30, 1)}, &callback_));
    std::string data = Bytes(180, 1);
    // Fills bytes 0 to 99 of a. Its last 50 bytes belong to piece 1 and are still missing, as is
    // all of b.
    ASSERT_EQ(map.WritePiece(0, 0, 100, data.data()), StorageFileMap::kOk);
    // Piece 1 spans both files; b has nothing yet, so the read stops inside the piece.
    std::string back(80, '\0');
    EXPECT_EQ(map.ReadPiece(1, 0, 80, back.data()), StorageFileMap::kShortRead);
    EXPECT_FALSE(map.HasPiece(1));
    ASSERT_EQ(map.WritePiece(1, 0, 80, data.data() + 100), StorageFileMap::kOk);
    EXPECT_EQ(map.ReadPiece(1, 0, 80, back.data()), StorageFileMap::kOk);
    EXPECT_EQ(back, data.substr(100));
    // One byte beyond the last piece: refused before any file is touched, and so is such a write.
    EXPECT_EQ(map.ReadPiece(1, 1, 80, back.data()), StorageFileMap::kOutsidePiece);
    EXPECT_EQ(map.WritePiece(1, 1, 80, data.data()), StorageFileMap::kOutsidePiece);
    // The limit is the size of the piece, not the end of the torrent: byte 100 exists, but it
    // belongs to piece 1.
    EXPECT_EQ(map.WritePiece(0, 0, 101, data.data()), StorageFileMap::kOutsidePiece);
    // With two pieces the valid numbers are 0 and 1, so here the piece number itself is out of
    // range, whatever the size.
    EXPECT_EQ(map.WritePiece(2, 0, 1, data.data()), StorageFileMap::kOutsidePiece);
}

// A partial file whose reads and writes fail with the error code it is given.
class FailingPartialFile : public PartialFile {
public:
    explicit FailingPartialFile(int32_t code) : code_(code) {}
    bool Read(void*, uint64_t, uint64_t) override { return Fail(); }
    bool WriteChunk(const void*, uint64_t, uint64_t) override { return Fail(); }
    bool IsLocal(uint64_t, uint64_t) override { return false; }
    bool MarkRemote(uint64_t, uint64_t) override { return true; }
    bool Flush() override { return true; }

private:
    // The error code travels beside the return value, through the last error. Setting it even when
    // it is 0 clears an older code, so that case is a failure with no reason given.
    bool Fail() {
        Zentrova::Error::SetLastError(code_);
        return false;
    }
    int32_t code_;
};

// A failed transfer has two meanings. Without an error code it is data that is not there and comes
// back as a result value; with a code it is a real fault and is thrown with the file's path and
// index.
TEST_F(StorageFileMapTest, AFileThatFailsWithAnErrorCodeThrows) {
    for (int32_t code : {int32_t{0}, int32_t{Zentrova::Error::kBadArgument}, int32_t{Zentrova::Error::kSystemErrorBase + EIO}}) {
        // The opener has to be replaced before the map is built and used, so that the streaming
        // entry gets the failing file instead of a real partial file.
        SetPartialFileOpener([code](const std::string&, uint64_t, int32_t, Zentrova::File::PreallocateInfo*) {
            return std::unique_ptr<PartialFile>(new FailingPartialFile(code));
        });
        StorageFileMap map(100, 1);
        // The type selects a partial file rather than a log. Index 4 is deliberately not the
        // entry's position, 0, so the check further down shows that the exception carries the
        // index from the entry.
        ASSERT_TRUE(map.Build({Entry("s.kvr", 100, 4, "streaming")}, &callback_));
        std::string data(100, 'x');
        if (code == 0) {
            // No code: only a short transfer, which the library takes as data that is not there.
            EXPECT_EQ(map.ReadPiece(0, 0, 100, data.data()), StorageFileMap::kShortRead);
            EXPECT_EQ(map.WritePiece(0, 0, 100, data.data()), StorageFileMap::kShortWrite);
            continue;
        }
        try {
            map.WritePiece(0, 0, 100, data.data());
            // Reached when WritePiece returns instead of throwing; without it a missing exception
            // would go unnoticed, since the checks are in the handler.
            ADD_FAILURE() << "no exception for " << code;
        } catch (const StorageException& error) {
            EXPECT_EQ(error.Code(), code);
            EXPECT_EQ(error.File(), Path("s.kvr"));
            EXPECT_EQ(error.FileIndex(), 4);
            EXPECT_TRUE(MapStorageError(error.Code())) << code;
        }
    }
    // The opener is not part of the fixture, so it is put back here; otherwise later tests in the
    // same process would still get failing files.
    SetPartialFileOpener(nullptr);
}

// A path from a torrent must stay below the save path. Both slash and backslash separate
// components, and a component is refused when it is exactly two dots, so "..x" and "a.." are
// ordinary names. An empty save path leaves the relative path as it is, without a leading slash.
TEST(StoragePaths, OnlyRelativePathsWithoutDotDotJoinTheSavePath) {
    struct Case {
        const char* save;
        const char* relative;
        bool ok;
        const char* full;
    };
    for (const Case& c : {
             Case{"/data/game", "pack/Data/a.kvr", true, "/data/game/pack/Data/a.kvr"},
             Case{"", "pack/a", true, "pack/a"},
             Case{"/data/game", "/etc/passwd", false, ""},
             Case{"/data/game", "\\etc", false, ""},
             Case{"/data/game", "pack/../../etc", false, ""},
             Case{"/data/game", "..", false, ""},
             Case{"/data/game", "pack\\..\\x", false, ""},
             Case{"/data/game", "pack/..x/a..", true, "/data/game/pack/..x/a.."},
             Case{"/data/game", "", false, ""},
         }) {
        std::string full;
        std::string error;
        EXPECT_EQ(JoinUnderSavePath(c.save, c.relative, &full, &error), c.ok) << c.relative;
        if (c.ok) {
            EXPECT_EQ(full, c.full);
        } else {
            // A refusal has to come with a reason, because that text is what a failed storage
            // later shows as its error.
            EXPECT_FALSE(error.empty());
        }
    }
    std::string full;
    std::string error;
    // The joined length counts, not the relative part alone: 5 for the save path, 1 for the slash
    // and 1020 for the name make 1026, over the limit of 1024.
    EXPECT_FALSE(JoinUnderSavePath("/data", std::string(1020, 'a'), &full, &error));
    EXPECT_NE(error.find("1024"), std::string::npos);
}

// Small codes map to a matching errno value, with EIO for those that have none closer. From 100
// upward the code is 100 plus a system error number, which is taken out again. Exactly 100 would
// give the number 0, which an error_code reads as success, so it becomes EIO.
TEST(StorageErrors, CoreCodesBecomeLibtorrentErrors) {
    struct Case {
        int32_t core;
        int value;
    };
    for (const Case& c : {Case{1, EEXIST}, Case{2, ENOENT}, Case{3, EACCES}, Case{4, EACCES}, Case{11, ENOSPC},
                          Case{8, EIO}, Case{7, EIO}, Case{9, EIO}, Case{100 + ENOSPC, ENOSPC},
                          Case{100 + EROFS, EROFS}, Case{100, EIO}}) {
        lt::error_code code = MapStorageError(c.core);
        EXPECT_EQ(code.value(), c.value) << c.core;
        EXPECT_EQ(code.category(), lt::generic_category()) << c.core;
        // Code 8 is a failure too: libtorrent must see an error for it.
        EXPECT_TRUE(code) << c.core;
    }
}

// ---- The storage of a whole torrent ------------------------------------------------------------------

class TorrentStorageTest : public Zentrova::File::Testing::ScratchTest {
protected:
    // Writes the pieces in the order given and stops at the first failure. The result matters
    // besides the recorded failure: in a forked child a recorded failure never reaches the parent,
    // so the child turns this value into its exit code.
    static bool WritePieces(TorrentStorage& storage, const TestTorrent& torrent, std::vector<int> pieces) {
        const lt::file_storage& files = torrent.info->files();
        for (int piece : pieces) {
            lt::piece_index_t index(piece);
            lt::storage_error error;
            // The offset is computed in 64 bits from the regular piece length, while the size is
            // asked per piece because the last one is usually shorter.
            if (!storage.WritePiece(index, torrent.data.data() + int64_t{piece} * files.piece_length(),
                                    files.piece_size(index), &error)) {
                ADD_FAILURE() << "piece " << piece << ": " << error.ec.message();
                return false;
            }
        }
        return true;
    }

    static std::vector<int> AllPieces(const TestTorrent& torrent) {
        std::vector<int> pieces(static_cast<size_t>(torrent.info->num_pieces()));
        for (size_t i = 0; i < pieces.size(); ++i) {
            pieces[i] = static_cast<int>(i);
        }
        return pieces;
    }

    // The names in a folder, sorted.
    static std::vector<std::string> Names(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        // A directory iterator gives no particular order, so sorting is what allows a direct
        // comparison with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
};


// The 50000 bytes make four pieces, the last of 848 bytes. Piece 2 covers bytes 32768 to 49151 and
// a.bin ends at 40000, so 7232 bytes go into a.bin and 9152 into b.bin.
TEST_F(TorrentStorageTest, PiecesWrittenWholeArePresentAfterARestart) {
    TestTorrent torrent = MakeTorrent({{"pack/a.bin", 40000}, {"pack/b.bin", 10000}}, 16384);
    const lt::file_storage& files = torrent.info->files();
    {
        // This storage lives in its own scope so that it is destroyed, with its files closed,
        // before the second one opens the same folder. What the second one finds can then come
        // from the disk alone.
        TorrentStorage storage(torrent.info, torrent.keys, Path("save"), {});
        ASSERT_TRUE(storage.TryInitialize()) << storage.InitErrorText();
        EXPECT_EQ(storage.TotalSize(), 50000);
        EXPECT_EQ(storage.PresentPieces().count(), 0);
        for (int piece : {0, 2}) {
            lt::piece_index_t index(piece);
            lt::storage_error error;
            ASSERT_TRUE(storage.WritePiece(index, torrent.data.data() + piece * 16384, files.piece_size(index), &error))
                << error.ec.message();
        }
        EXPECT_TRUE(storage.HasPiece(lt::piece_index_t(2)));
        std::string back(100, '\0');
        lt::storage_error error;
        // Piece 1 lies wholly in a.bin, so its missing data is reported as end of file against
        // file index 0.
        EXPECT_FALSE(storage.Read(lt::piece_index_t(1), 0, 100, back.data(), &error));
        EXPECT_EQ(error.ec, boost::asio::error::eof);
        EXPECT_EQ(static_cast<int>(error.file()), 0);
    }
    TorrentStorage storage(torrent.info, torrent.keys, Path("save"), {});
    ASSERT_TRUE(storage.TryInitialize());
    lt::typed_bitfield<lt::piece_index_t> present = storage.PresentPieces();
    EXPECT_TRUE(present.get_bit(lt::piece_index_t(0)));
    EXPECT_FALSE(present.get_bit(lt::piece_index_t(1)));
    EXPECT_TRUE(present.get_bit(lt::piece_index_t(2)));  // spans both files: one record in each
    EXPECT_FALSE(present.get_bit(lt::piece_index_t(3)));
    std::string back(16384, '\0');
    lt::storage_error error;
    ASSERT_TRUE(storage.Read(lt::piece_index_t(2), 0, 16384, back.data(), &error));
    EXPECT_EQ(back, torrent.data.substr(32768, 16384));
}

// Holds the completion worker inside its hook to keep a.bin between a full log and a final file
// for as long as the checks need. If the copy ran under the storage's lock, the writes and reads
// made meanwhile would block forever.
TEST_F(TorrentStorageTest, AFileIsCompletedOffThePiecePathAndReadFromItsLogMeanwhile) {
    // Pieces of 16 KiB: a.bin is pieces 0 and 1, b.bin pieces 2 to 4.
    TestTorrent torrent = MakeTorrent({{"pack/a.bin", 32768}, {"pack/b.bin", 40000}}, 16384);
    TorrentStorage storage(torrent.info, torrent.keys, Path("save"), {});
    ASSERT_TRUE(storage.TryInitialize()) << storage.InitErrorText();
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    bool go = false;
    // Runs on the completion worker, so the counter and the flag are shared with the test thread
    // and guarded by the mutex. It must be set before the first piece is written, as the worker
    // may read it from then on.
    storage.SetBeforeCompletion([&] {
        std::unique_lock<std::mutex> lock(mutex);
        ++started;
        changed.notify_all();
        changed.wait(lock, [&] { return go; });
    });
    // Piece 0 comes last and fills the log of a.bin, which hands its completion to the worker. The
    // call returns although that worker is now stuck in the hook.
    ASSERT_TRUE(WritePieces(storage, torrent, {1, 0}));
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waiting for the hook to be entered makes sure the completion is really under way. The
        // time limit turns a completion that never starts into a failure instead of a hang.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return started == 1; }));
    }
    // The copy of a.bin is held: the storage goes on writing the other file's pieces, and a.bin is
    // read from its log.
    ASSERT_TRUE(WritePieces(storage, torrent, {3, 2}));
    std::string back(16384, '\0');
    lt::storage_error error;
    ASSERT_TRUE(storage.Read(lt::piece_index_t(1), 0, 16384, back.data(), &error)) << error.ec.message();
    EXPECT_EQ(back, torrent.data.substr(16384, 16384));
    EXPECT_TRUE(storage.HasPiece(lt::piece_index_t(0)));
    EXPECT_FALSE(std::filesystem::exists(Path("save/pack/a.bin")));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The flag stays set, so the later completion of b.bin passes through the hook without
        // waiting.
        go = true;
        changed.notify_all();
    }
    storage.WaitForCompletions();
    EXPECT_EQ(ReadWhole(Path("save/pack/a.bin")), torrent.data.substr(0, 32768));
    // b.bin has its log and the new file its pieces go into as they come.
    std::vector<std::string> names = Names(Path("save/pack"));
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "a.bin");
    // Only the start of the name is compared, because the part after the dash is not known to the
    // test.
    EXPECT_EQ(names[1].rfind("b.bin.copy-", 0), 0u) << names[1];
    EXPECT_EQ(names[2], "b.bin.part");
    ASSERT_TRUE(storage.Read(lt::piece_index_t(0), 100, 1000, back.data(), &error));
    EXPECT_EQ(back.substr(0, 1000), torrent.data.substr(100, 1000));

    ASSERT_TRUE(WritePieces(storage, torrent, {4}));
    // Waits for the worker as well, so the final file and the folder can be checked right after it
    // returns.
    EXPECT_TRUE(storage.CompleteFiles());
    EXPECT_EQ(ReadWhole(Path("save/pack/b.bin")), torrent.data.substr(32768));
    EXPECT_EQ(Names(Path("save/pack")), (std::vector<std::string>{"a.bin", "b.bin"}));
    // Every piece went into its file's new file as it came: no byte was copied after the last one.
    EXPECT_EQ(storage.CompletionBytes(), 0u);
}

// The final file may appear only once it is whole, and the log may go only after that. Whatever
// the moment of the kill, one of the two must therefore hold all the data.
TEST_F(TorrentStorageTest, AKillDuringACompletionLeavesTheLogOrTheWholeFinalFile) {
    // 8 MiB in 128 records, logged out of order; a process completes the file at its start and is
    // killed at moments spread over the copy.
    TestTorrent torrent = MakeTorrent({{"pack/big.bin", 8 << 20}}, 65536);
    const std::string final = Path("save/pack/big.bin");
    std::string log;
    // Builds the log by hand, last piece first. A record is a 16-byte header, offset then length,
    // each as 8 bytes with the lowest first, followed by the data. Piece 127 has offset 8323072,
    // or 0x7F0000, so byte 2 of its header is 0x7F and the others of the offset are 0.
    for (int piece = 127; piece >= 0; --piece) {
        std::string data = torrent.data.substr(size_t(piece) * 65536, 65536);
        std::string header(16, '\0');
        uint64_t offset = uint64_t(piece) * 65536;
        uint64_t length = data.size();
        for (int i = 0; i < 8; ++i) {
            header[i] = char(offset >> (8 * i));
            header[8 + i] = char(length >> (8 * i));
        }
        log += header + data;
    }
    // Each run starts from the full log and no final file. A negative delay lets the child finish;
    // otherwise it is killed that long after the fork. The result is the wait status, which is 0
    // just for a child that exited with code 0.
    auto startAndKill = [&](std::chrono::microseconds delay) {
        std::filesystem::remove(final);
        std::filesystem::create_directories(Path("save/pack"));
        WriteWhole(final + ".part", log);
        pid_t child = fork();
        if (child == 0) {
            TorrentStorage storage(torrent.info, torrent.keys, Path("save"), {});
            // Starting on a full log completes the file within TryInitialize, so nothing more is
            // called. _exit leaves without unwinding into the test framework, which would
            // otherwise go on running tests in the child too.
            _exit(storage.TryInitialize() ? 0 : 1);
        }
        if (delay.count() >= 0) {
            std::this_thread::sleep_for(delay);
            // The child may have exited already. It stays a zombie until waitpid, so its process
            // number cannot belong to another process yet and the signal has no effect.
            kill(child, SIGKILL);
        }
        int status = 0;
        // After this the child is gone and nothing else writes to the folder, so the checks see a
        // settled state.
        waitpid(child, &status, 0);
        return status;
    };
    auto begun = std::chrono::steady_clock::now();
    // One undisturbed run comes first, to show that the completion works and to measure how long
    // it takes; the kill delays are fractions of that time.
    ASSERT_EQ(startAndKill(std::chrono::microseconds(-1)), 0);
    auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun);
    ASSERT_EQ(ReadWhole(final), torrent.data);

    int logs = 0;
    int finals = 0;
    const int kKills = 24;
    for (int kill = 0; kill < kKills; ++kill) {
        // With 24 rounds the divisor is 22: round 0 kills at once, round 11 after half the
        // measured time, round 22 after all of it and round 23 slightly later, so the end of the
        // copy is covered too.
        startAndKill(whole * kill / (kKills - 2));
        // Never a final file that is not whole; without one, the log is there whole.
        if (std::filesystem::exists(final)) {
            ++finals;
            ASSERT_EQ(std::filesystem::file_size(final), torrent.data.size()) << kill;
            // Compares inside ASSERT_TRUE so that a mismatch does not print two strings of 8 MiB.
            ASSERT_TRUE(ReadWhole(final) == torrent.data) << kill;
        } else {
            ++logs;
            // The completion does not change the log, so its size must still be 128 times 65536 +
            // 16, which is 8390656 bytes.
            ASSERT_EQ(std::filesystem::file_size(final + ".part"), log.size()) << kill;
        }
        // The restart ends with the final file alone, byte for byte.
        TorrentStorage storage(torrent.info, torrent.keys, Path("save"), {});
        ASSERT_TRUE(storage.TryInitialize()) << storage.InitErrorText();
        ASSERT_TRUE(ReadWhole(final) == torrent.data) << kill;
        ASSERT_EQ(Names(Path("save/pack")), std::vector<std::string>{"big.bin"}) << kill;
    }
    std::cout << "kills: " << logs << " left the log, " << finals << " the final file (a whole copy took "
              << whole.count() << " us)" << std::endl;
    // Both outcomes have to occur. If every kill fell on one side of the rename, the other branch
    // would have been checked by no round.
    EXPECT_GT(logs, 0);
    EXPECT_GT(finals, 0);
}

// Unlike the kill test before it, the child starts with nothing and downloads, so a kill can also
// hit the log writes, the writes into the new files and their early disk writes.
TEST_F(TorrentStorageTest, AKillWhilePiecesGoInPlaceLeavesTheLogOrTheWholeFinalFile) {
    // 8 MiB in 128 pieces, written out of order by a process that then completes its files; it is
    // killed at moments spread over the pieces, the completion and its sync.
    TestTorrent torrent = MakeTorrent({{"pack/big.bin", 6 << 20}, {"pack/small.bin", 2 << 20}}, 65536);
    std::vector<int> order = AllPieces(torrent);
    for (size_t i = 0; i < order.size(); ++i) {
        // A fixed shuffle: swapping keeps every piece exactly once, and the timed run and the
        // killed runs share one order. For i = 1 the partner is 7919 % 128 = 111.
        std::swap(order[i], order[(i * 7919) % order.size()]);
    }
    auto downloadAndKill = [&](std::chrono::microseconds delay) {
        std::filesystem::remove_all(Path("save"));
        pid_t child = fork();
        if (child == 0) {
            TorrentStorage storage(torrent.info, torrent.keys, Path("save"), {});
            // The exit code is 0 when all three steps succeed, and the first that fails skips the
            // rest. The storage is not destroyed, as _exit runs no destructors.
            _exit(storage.TryInitialize() && WritePieces(storage, torrent, order) && storage.CompleteFiles() ? 0 : 1);
        }
        if (delay.count() >= 0) {
            std::this_thread::sleep_for(delay);
            kill(child, SIGKILL);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return status;
    };
    auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(downloadAndKill(std::chrono::microseconds(-1)), 0);
    auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun);
    ASSERT_TRUE(ReadWhole(Path("save/pack/big.bin")) == torrent.data.substr(0, 6 << 20));
    ASSERT_EQ(Names(Path("save/pack")), (std::vector<std::string>{"big.bin", "small.bin"}));

    int logs = 0;
    int finals = 0;
    const int kKills = 24;
    for (int kill = 0; kill < kKills; ++kill) {
        downloadAndKill(whole * kill / (kKills - 2));
        struct Expected {
            const char* name;
            size_t offset;
            size_t size;
        };
        for (const Expected& file : {Expected{"big.bin", 0, 6 << 20}, Expected{"small.bin", 6 << 20, 2 << 20}}) {
            // Never a final file that is not whole.
            const std::string final = Path("save/pack/") + file.name;
            if (std::filesystem::exists(final)) {
                ++finals;
                ASSERT_TRUE(ReadWhole(final) == torrent.data.substr(file.offset, file.size)) << kill;
            } else {
                // Counts any file that is not final. The log itself is not checked, since an early
                // kill can come before it exists or in the middle of a record.
                ++logs;
            }
        }
        // The restart keeps what the log holds, gets the rest and ends with the final files alone,
        // byte for byte.
        TorrentStorage storage(torrent.info, torrent.keys, Path("save"), {});
        ASSERT_TRUE(storage.TryInitialize()) << storage.InitErrorText();
        std::vector<int> missing;
        for (int piece : AllPieces(torrent)) {
            // Asks the restarted storage what it recovered and fetches the rest. After a late kill
            // the list can be empty; writing nothing succeeds, and the completion check still
            // applies.
            if (!storage.HasPiece(lt::piece_index_t(piece))) {
                missing.push_back(piece);
            }
        }
        ASSERT_TRUE(WritePieces(storage, torrent, missing));
        ASSERT_TRUE(storage.CompleteFiles()) << kill;
        ASSERT_TRUE(ReadWhole(Path("save/pack/big.bin")) == torrent.data.substr(0, 6 << 20)) << kill;
        ASSERT_TRUE(ReadWhole(Path("save/pack/small.bin")) == torrent.data.substr(6 << 20)) << kill;
        ASSERT_EQ(Names(Path("save/pack")), (std::vector<std::string>{"big.bin", "small.bin"})) << kill;
    }
    std::cout << "files after a kill: " << logs << " still a log, " << finals << " final (a whole run took "
              << whole.count() << " us)" << std::endl;
    EXPECT_GT(logs, 0);
    EXPECT_GT(finals, 0);
}

// 200000 bytes make 13 pieces, 5 written by the first run and 8 by the second. Pieces of the
// running storage go into the log and the new file together, so the copy at the end is left with
// those known from the log alone.
TEST_F(TorrentStorageTest, ARestartCopiesOnlyTheRecordsOfTheEarlierRun) {
    TestTorrent torrent = MakeTorrent({{"pack/a.bin", 200000}}, 16384);
    std::vector<int> all = AllPieces(torrent);
    std::vector<int> first(all.begin(), all.begin() + 5);
    std::vector<int> rest(all.begin() + 5, all.end());
    {
        TorrentStorage storage(torrent.info, torrent.keys, Path("save"), {});
        ASSERT_TRUE(storage.TryInitialize()) << storage.InitErrorText();
        ASSERT_TRUE(WritePieces(storage, torrent, first));
    }
    // The new file of the stopped run is gone with it; its pieces stay in the log.
    EXPECT_EQ(Names(Path("save/pack")), std::vector<std::string>{"a.bin.part"});
    TorrentStorage storage(torrent.info, torrent.keys, Path("save"), {});
    ASSERT_TRUE(storage.TryInitialize()) << storage.InitErrorText();
    ASSERT_TRUE(WritePieces(storage, torrent, rest));
    ASSERT_TRUE(storage.CompleteFiles());
    EXPECT_EQ(ReadWhole(Path("save/pack/a.bin")), torrent.data);
    EXPECT_EQ(Names(Path("save/pack")), std::vector<std::string>{"a.bin"});
    // Five pieces of 16384 bytes are 81920 copied bytes; the other 118080 were already in the new
    // file.
    EXPECT_EQ(storage.CompletionBytes(), 5u * 16384);
}

TEST_F(TorrentStorageTest, ClosedFilesOpenTheirNewFileAgain) {
    TestTorrent torrent = MakeTorrent({{"pack/a.bin", 100000}}, 16384);
    TorrentStorage storage(torrent.info, torrent.keys, Path("save"), {});
    ASSERT_TRUE(storage.TryInitialize()) << storage.InitErrorText();
    std::vector<int> all = AllPieces(torrent);
    // The last piece, of 1696 bytes, and the first go in before the files are closed, so the new
    // file already has data at both ends when it is opened again.
    ASSERT_TRUE(WritePieces(storage, torrent, {all.back(), 0}));
    storage.CloseFiles();
    ASSERT_TRUE(WritePieces(storage, torrent, std::vector<int>(all.begin() + 1, all.end() - 1)));
    ASSERT_TRUE(storage.CompleteFiles());
    EXPECT_EQ(ReadWhole(Path("save/pack/a.bin")), torrent.data);
    // A fresh new file would have needed the two earlier records copied, 16384 + 1696 = 18080
    // bytes. Zero shows that the same one was continued.
    EXPECT_EQ(storage.CompletionBytes(), 0u);
}

// Covers the leftovers of a kill at two moments: after the rename but before the log was deleted,
// and in the middle of a copy. The cleanup at the start must delete these and nothing that merely
// looks similar.
TEST_F(TorrentStorageTest, AStartAfterTheRenameDeletesTheLogAndUnfinishedCopies) {
    TestTorrent torrent = MakeTorrent({{"pack/a.bin", 20000}, {"pack/b.bin", 30000}}, 16384);
    std::filesystem::create_directories(Path("save/pack"));
    // a.bin was renamed into place, the kill came before its log went; b.bin's copy was cut short.
    WriteWhole(Path("save/pack/a.bin"), torrent.data.substr(0, 20000));
    // Has the length of a log with a single record, 16 + 20000 bytes, but junk inside. If it were
    // used instead of the final file, the content check on a.bin would fail.
    WriteWhole(Path("save/pack/a.bin.part"), std::string(20016, 'x'));
    WriteWhole(Path("save/pack/b.bin.copy-Q3x9Zk"), std::string(1000, 'y'));
    // What is not a copy of ours stays: a link of that form, another file's name, another length.
    std::filesystem::create_symlink(Path("elsewhere"), Path("save/pack/b.bin.copy-abcdef"));
    WriteWhole(Path("elsewhere"), "kept");
    WriteWhole(Path("save/pack/c.bin.copy-abcdef"), "kept");
    WriteWhole(Path("save/pack/b.bin.copy-abc"), "kept");
    TorrentStorage storage(torrent.info, torrent.keys, Path("save"), {});
    ASSERT_TRUE(storage.TryInitialize()) << storage.InitErrorText();
    // The copy that was cut short is gone, and b.bin has an empty start again with its own log,
    // while the three lookalikes remain.
    EXPECT_EQ(Names(Path("save/pack")), (std::vector<std::string>{"a.bin", "b.bin.copy-abc", "b.bin.copy-abcdef",
                                                                  "b.bin.part", "c.bin.copy-abcdef"}));
    EXPECT_EQ(ReadWhole(Path("save/pack/a.bin")), torrent.data.substr(0, 20000));
    EXPECT_EQ(ReadWhole(Path("elsewhere")), "kept");
    EXPECT_TRUE(storage.HasPiece(lt::piece_index_t(0)));
}

TEST_F(TorrentStorageTest, ACompletionThatFindsTheDiskFullKeepsTheLogAndIsTriedAgain) {
    if (!MountTmpfs("volume", "size=2m")) {
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    }
    TestTorrent torrent = MakeTorrent({{"pack/a.bin", 400000}}, 16384);
    TorrentStorage storage(torrent.info, torrent.keys, Path("volume/save"), {});
    ASSERT_TRUE(storage.TryInitialize()) << storage.InitErrorText();
    // The log fits, its copy beside it does not.
    int64_t free = Zentrova::File::GetFreeSpace(Path("volume").c_str());
    // Comes after TryInitialize, whose space check would fail with the filler in place. It leaves
    // about 601000 bytes: the log takes 400000 plus 25 headers of 16 bytes, and the remaining
    // 200000 or so cannot hold a second full copy.
    WriteWhole(Path("volume/filler"), std::string(size_t(free - 401000 - 200000), 'f'));
    ASSERT_TRUE(WritePieces(storage, torrent, AllPieces(torrent)));
    // The full disk shows up as a false result here, not as a failed piece write: every piece was
    // stored in the log, which is enough to read and share it.
    EXPECT_FALSE(storage.CompleteFiles());
    EXPECT_EQ(Names(Path("volume/save/pack")), std::vector<std::string>{"a.bin.part"});
    std::string back(16384, '\0');
    lt::storage_error error;
    ASSERT_TRUE(storage.Read(lt::piece_index_t(3), 0, 16384, back.data(), &error)) << error.ec.message();
    EXPECT_EQ(back, torrent.data.substr(3 * 16384, 16384));

    std::filesystem::remove(Path("volume/filler"));
    // The attempt that failed may have counted bytes already, so the retry is measured from this
    // point.
    uint64_t copiedBefore = storage.CompletionBytes();
    EXPECT_TRUE(storage.CompleteFiles());
    EXPECT_EQ(ReadWhole(Path("volume/save/pack/a.bin")), torrent.data);
    EXPECT_EQ(Names(Path("volume/save/pack")), std::vector<std::string>{"a.bin"});
    // The new file written in place gave its room back to the log: the retry copied every record.
    EXPECT_EQ(storage.CompletionBytes() - copiedBefore, torrent.data.size());
}

TEST_F(TorrentStorageTest, EveryByteIsWrittenTwiceAtMost) {
    // The log and the new file written in place: about twice the torrent's bytes.
    TestTorrent torrent = MakeTorrent({{"pack/a.bin", 24 << 20}, {"pack/b.bin", 8 << 20}}, 1 << 20);
    TorrentStorage storage(torrent.info, torrent.keys, Path("save"), {});
    ASSERT_TRUE(storage.TryInitialize()) << storage.InitErrorText();
    // This counter adds up the bytes the process passes to write calls, whether or not they have
    // reached the disk. Nothing but the storage writes between the two readings.
    uint64_t before = Zentrova::Platform::OwnIoCounter("wchar");
    ASSERT_TRUE(WritePieces(storage, torrent, AllPieces(torrent)));
    ASSERT_TRUE(storage.CompleteFiles());
    uint64_t written = Zentrova::Platform::OwnIoCounter("wchar") - before;
    std::cout << "bytes written: " << written << " for " << torrent.data.size() << std::endl;
    EXPECT_EQ(storage.CompletionBytes(), 0u);
    // The log and the new file make twice the data; the slack of a tenth covers the 32 record
    // headers and small writes elsewhere. The lower bound confirms that the counter sees both.
    EXPECT_LE(double(written), 2.1 * double(torrent.data.size()));
    EXPECT_GE(double(written), 2.0 * double(torrent.data.size()));
    EXPECT_TRUE(ReadWhole(Path("save/pack/a.bin")) == torrent.data.substr(0, 24 << 20));
}

// The type and tags of a file decide what kind of storage it gets. Piece 0 is s.kvr alone, and
// piece 1 is the 1000 bytes of the alignment file followed by 15384 bytes of x.kvr, whose tag the
// download does not have.
TEST_F(TorrentStorageTest, TheKindsFollowTheKeysAndTheTags) {
    Testing::FakePartialFiles partials(16384);
    TestTorrent torrent = MakeTorrent({{"pack/s.kvr", 16384}, {"pack/pad", 1000}, {"pack/x.kvr", 16384}}, 16384,
                                      [](lt::entry& entry) {
                                          lt_ext::testing::file_entry(entry, 0)["type"] = "streaming";
                                          lt_ext::testing::file_entry(entry, 1)["type"] = "alignment";
                                          lt_ext::testing::file_entry(entry, 2)["type"] = "streaming";
                                          lt_ext::testing::file_entry(entry, 2)["tags"] =
                                              lt_ext::testing::string_list({"deDE"});
                                      });
    StorageParameters parameters;
    parameters.tags = {"enUS"};
    TorrentStorage storage(torrent.info, torrent.keys, Path("save"), parameters);
    ASSERT_TRUE(storage.TryInitialize()) << storage.InitErrorText();
    EXPECT_FALSE(storage.GetTagFilter().Matches({"deDE"}));
    lt::storage_error error;
    ASSERT_TRUE(storage.WritePiece(lt::piece_index_t(0), torrent.data.data(), 16384, &error));
    EXPECT_TRUE(partials.DataOf(Path("save/pack/s.kvr")).present[0]);
    EXPECT_TRUE(storage.HasPiece(lt::piece_index_t(0)));
    // Neither the alignment file nor the excluded streaming file is on the disk.
    EXPECT_FALSE(std::filesystem::exists(Path("save/pack/pad")));
    EXPECT_FALSE(std::filesystem::exists(Path("save/pack/x.kvr")));
    EXPECT_FALSE(storage.HasPiece(lt::piece_index_t(1)));  // its dummy never has a range
    // The result says that the whole range was covered by files that accepted the call; the piece
    // must then no longer count as present.
    EXPECT_TRUE(storage.InvalidatePiece(lt::piece_index_t(0)));
    EXPECT_FALSE(storage.HasPiece(lt::piece_index_t(0)));
}

TEST_F(TorrentStorageTest, ABadSavePathJoinFailsTheStorageWithItsReason) {
    // libtorrent's own reading of a torrent never gives such a path, a storage built by hand could.
    TestTorrent torrent = MakeTorrent({{"pack/a.bin", 100}}, 16384);
    // The save path is below the limit by itself. The slash and the 10 characters of the file's
    // path bring it to 1031, so the join fails while the storage is being initialized.
    TorrentStorage storage(torrent.info, torrent.keys, std::string(1020, 'x'), {});
    EXPECT_FALSE(storage.TryInitialize());
    EXPECT_EQ(storage.InitError().ec.value(), EIO);
    EXPECT_NE(storage.InitErrorText().find("longer than 1024"), std::string::npos) << storage.InitErrorText();
}

TEST_F(TorrentStorageTest, TheSpaceCheckKeepsOneMebibyteInReserve) {
    if (!MountTmpfs("volume", "size=16m")) {
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    }
    int64_t free = Zentrova::File::GetFreeSpace(Path("volume").c_str());
    // Leaves more than one MiB for the wanted files after the reserve is taken off, so the sizes
    // below stay positive.
    ASSERT_GT(free, 2 << 20);
    const int64_t reserve = 1 << 20;
    // Tests both sides of the limit. With 0 exactly one MiB would remain, which is not more than
    // the reserve, so the check fails; one byte less needed makes it pass.
    for (int64_t extra : {int64_t{0}, int64_t{1}}) {
        // Wanted files needing exactly free - reserve - extra bytes; an alignment file and a file the
        // tags refuse count toward the total only.
        int64_t needed = free - reserve - extra;
        TestTorrent torrent = MakeTorrent({{"pack/a.bin", needed - 5000}, {"pack/ALIGNMENT", 3000},
                                           {"pack/b.bin", 5000}, {"pack/c.bin", 7000}},
                                          1 << 20, [](lt::entry& entry) {
                                              lt_ext::testing::file_entry(entry, 3)["tags"] =
                                                  lt_ext::testing::string_list({"other"});
                                          });
        TorrentStorage storage(torrent.info, torrent.keys, Path("volume/save"), {});
        // Calls the check alone, without initializing, so no file is created and the free space
        // measured at the top still holds in the second round.
        EXPECT_EQ(storage.HasEnoughSpace(), extra == 1) << extra;
        // The total includes what the space check leaves out: 3000 bytes of alignment and 7000 of
        // the refused file.
        EXPECT_EQ(storage.TotalSize(), needed + 10000);
    }
    TestTorrent huge = MakeTorrent({{"pack/a.bin", free}}, 1 << 20);
    TorrentStorage storage(huge.info, huge.keys, Path("volume/save"), {});
    EXPECT_FALSE(storage.TryInitialize());
    EXPECT_EQ(storage.InitError().ec.value(), ENOSPC);
    // The text carries the core library's own code for a full disk, 11, beside the errno value
    // that libtorrent gets.
    EXPECT_NE(storage.InitErrorText().find("Zentrova::File::Error: 11"), std::string::npos);
}

}  // namespace
}  // namespace Shared::BitTorrent

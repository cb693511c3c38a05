// libtorrent's disk I/O for this system's torrents: every torrent's data goes through its
// TorrentStorage over the core library's file stack, on disk threads of our own (DiskJobPool).
//
// A downloaded piece stays in memory until its hash passes and only then is written, one record per
// file it touches, so a piece that failed can always be fetched again and a restart finds only whole
// pieces. Once checked, a piece's data leaves the memory (its hash stays for libtorrent's hash job),
// except a piece that passed but could not be written (a full disk): that one stays in memory, is
// served from there and written again later, and its write error reaches libtorrent as a write error.
//
// The bytes of the pieces held are bounded (the registry's piece memory limit): once the limit is
// reached, mostly by pieces waiting for the disk, a write answers libtorrent that the disk is full,
// so that it stops reading from that peer until the disk I/O tells it there is room again. Each
// torrent may always hold two pieces. While writers wait, pieces that a full disk held back are
// tried again on a timer; one that libtorrent gave up on (it clears the piece to fetch it again) is
// dropped when the memory is over the limit.
//
// libtorrent 2.0 gives a storage neither the downloader's user data nor a "files released" slot, so
// the downloader prepares each torrent's storage in the registry before it adds the torrent (the
// registry finds it again by info-hash), and the disk I/O reports files released and pieces whose
// data matches no hash as events of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>

#include "Shared/Shared/BitTorrent/TorrentStorage.h"
#include "System/Lock/Lock.h"
#include "libtorrent-extensions/torrent_file_keys.hpp"

namespace Shared::BitTorrent {

// Called from the disk threads.
class StorageEventSink {
public:
    virtual ~StorageEventSink() = default;
    // The torrent's files were closed at libtorrent's request (it does so when a download finishes).
    // written is false when data the download holds could not reach the disk yet (a full disk):
    // the files are closed but not done.
    virtual void OnFilesReleased(const lt::sha1_hash& infoHash, bool written) = 0;
    // A full check found data at the piece's place that does not match the piece's hash.
    virtual void OnPieceInvalid(const lt::sha1_hash& infoHash, lt::piece_index_t piece) = 0;
};

// The storages of the torrents a downloader adds, by info-hash. Outlives the sessions that use it.
class TorrentStorageRegistry : public std::enable_shared_from_this<TorrentStorageRegistry> {
public:
    TorrentStorageRegistry();
    ~TorrentStorageRegistry();

    // Before a torrent is added: its storage, initialized (the disk space check, the storage files;
    // a failure is kept in the storage's InitError and reaches libtorrent as a disk error when the
    // torrent checks its files). fullFileCheck: the torrent's check reads and hashes every piece;
    // otherwise the pieces of PresentPieces count as had, unread, when the caller hands them to
    // libtorrent as the add parameters' have_pieces. When the torrent's storage is in use already
    // (the same torrent added twice), that storage is answered. Null for a torrent without v1 piece
    // hashes.
    std::shared_ptr<TorrentStorage> Prepare(std::shared_ptr<const lt::torrent_info> info,
                                            const lt_ext::torrent_keys& keys, const std::string& savePath,
                                            const StorageParameters& parameters, bool fullFileCheck);
    // Drops a prepared storage that libtorrent never took (its add failed).
    void Forget(const lt::sha1_hash& infoHash);
    // The storage of a torrent, prepared or in use; null when none.
    std::shared_ptr<TorrentStorage> Find(const lt::sha1_hash& infoHash) const;

    // Where the events go; null drops them. Set it before torrents are added.
    void SetEventSink(StorageEventSink* sink);
    // How often a torrent tries again to write pieces that passed but could not be written (1000 ms;
    // tests shorten it). Read by disk I/O made afterwards.
    void SetRewriteIntervalMs(uint64_t interval) { rewriteIntervalMs_ = interval; }
    uint64_t RewriteIntervalMs() const { return rewriteIntervalMs_; }
    // The bytes of pieces the disk I/O may hold in memory before it asks libtorrent to wait (32 MiB).
    void SetPieceMemoryLimit(int64_t bytes) { pieceMemoryLimit_.store(bytes); }
    int64_t PieceMemoryLimit() const { return pieceMemoryLimit_.load(); }
    // The bytes held now, the most held at once so far, and of those held now, the bytes of pieces
    // whose every block is in (waiting for their check, the disk or their hash to be taken).
    int64_t HeldPieceBytes() const { return heldPieceBytes_.load(); }
    int64_t PeakHeldPieceBytes() const { return peakHeldPieceBytes_.load(); }
    int64_t WholeHeldPieceBytes() const { return wholeHeldPieceBytes_.load(); }
    // The disk I/O's side: bytes taken into memory (positive) or given back (negative).
    void AddHeldPieceBytes(int64_t held, int64_t whole);

    // The session's disk I/O constructor (session_params::disk_io_constructor): our disk I/O over
    // this registry with threadCount disk threads.
    lt::disk_io_constructor_type DiskIoConstructor(int threadCount = 4);

    // The disk I/O's side: a storage taken into use and given back.
    bool Attach(const lt::sha1_hash& infoHash, std::shared_ptr<TorrentStorage>* storage, bool* fullFileCheck);
    void Detach(const lt::sha1_hash& infoHash, const TorrentStorage* storage);
    void FilesReleased(const lt::sha1_hash& infoHash, bool written);
    void PieceInvalid(const lt::sha1_hash& infoHash, lt::piece_index_t piece);

private:
    struct Entry {
        std::shared_ptr<TorrentStorage> storage;
        bool fullFileCheck = false;
        bool attached = false;
    };

    mutable Zentrova::Lock::Mutex mutex_;
    std::map<lt::sha1_hash, Entry> entries_;
    StorageEventSink* sink_ = nullptr;
    uint64_t rewriteIntervalMs_ = 1000;
    std::atomic<int64_t> pieceMemoryLimit_{int64_t{16} << 20};
    std::atomic<int64_t> heldPieceBytes_{0};
    std::atomic<int64_t> peakHeldPieceBytes_{0};
    std::atomic<int64_t> wholeHeldPieceBytes_{0};
};

}  // namespace Shared::BitTorrent

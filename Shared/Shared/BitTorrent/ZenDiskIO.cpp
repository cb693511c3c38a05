#include "Shared/Shared/BitTorrent/ZenDiskIO.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/aux_/vector.hpp>
#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/settings_pack.hpp>

#include "Shared/Shared/BitTorrent/DiskJobPool.h"
#include "System/Time/Time.h"
#include "libtorrent-extensions/piece_handoff.hpp"

namespace Shared::BitTorrent {

namespace {

constexpr int kBlockSize = lt::default_block_size;
// What libtorrent may have read from a peer's socket (its receive buffer) when told to wait.
constexpr int64_t kReadAhead = int64_t{2} << 20;

lt::error_code GenericError(int value) { return lt::error_code(value, lt::generic_category()); }

// Buffers handed to libtorrent by reads: plain heap blocks, freed whenever libtorrent lets go of them.
struct HeapBuffers final : lt::buffer_allocator_interface {
    void free_disk_buffer(char* buffer) override { delete[] buffer; }
};
HeapBuffers g_heapBuffers;

lt::disk_buffer_holder HeapBuffer(const char* data, int size) {
    char* buffer = new char[static_cast<size_t>(std::max(size, 1))];
    std::memcpy(buffer, data, static_cast<size_t>(size));
    return lt::disk_buffer_holder(g_heapBuffers, buffer, size);
}

void BlockHashes(const char* data, int size, lt::span<lt::sha256_hash> out) {
    for (std::ptrdiff_t k = 0; k < out.size(); ++k) {
        int start = static_cast<int>(k) * kBlockSize;
        int length = std::clamp(size - start, 0, kBlockSize);
        out[k] = length > 0 ? lt::hasher256(data + start, length).final() : lt::sha256_hash();
    }
}

// A piece's bytes: allocated whole, but left untouched (so not in memory yet) until its blocks come;
// or a whole piece the web fetcher lent, taken as it is.
struct PieceBuffer {
    void Allocate(int length) {
        bytes.reset(new char[static_cast<size_t>(std::max(length, 1))]);
        size_ = static_cast<size_t>(length);
    }
    void Adopt(lt_ext::piece_bytes lent) {
        bytes = std::move(lent.data);
        size_ = lent.size;
    }
    char* data() { return bytes.get(); }
    const char* data() const { return bytes.get(); }
    size_t size() const { return size_; }

    std::shared_ptr<char[]> bytes;
    size_t size_ = 0;
};

// A piece on its way to the disk.
struct PendingPiece {
    enum class State {
        Collecting,      // blocks arriving
        Passed,          // hash passed, written
        PassedUnwritten, // hash passed, the write failed: kept here and written again later
        Failed           // hash failed: dropped once libtorrent has the hash
    };
    PieceBuffer data;
    std::vector<bool> blocks;
    int missing = 0;
    int64_t held = 0;    // the bytes of the blocks in, counted in the registry's held bytes
    bool whole = false;  // every block in, counted in the registry's whole bytes
    State state = State::Collecting;
    lt::sha1_hash hash;
    // A checked piece's data leaves the memory at once unless a full disk held it back; what its
    // hash job answers is kept (the SHA-256 of each block only for torrents with v2 hashes).
    std::vector<lt::sha256_hash> blockHashes;
    bool hashDelivered = false;
    // The SHA-1 of a collected piece is taken by the first of two jobs: one on any free worker, posted
    // with the last block, and the piece's check on the torrent's queue, so that the queue's thread
    // mostly only writes. A job that takes it sets hashing; whoever finds it set waits for it before
    // it uses the hash or drops the piece (the hashing job reads the data without the lock).
    bool hashTaken = false;
    std::shared_future<lt::sha1_hash> hashing;
};

struct Slot {
    explicit Slot(std::shared_ptr<TorrentStorageRegistry> owner) : registry(std::move(owner)) {
        Zentrova::Lock::InitMutex(&pendingMutex);
    }
    ~Slot() {
        // The pieces of a torrent that goes leave the memory with it.
        registry->AddHeldPieceBytes(-held.load(), -heldWhole);
        Zentrova::Lock::DestroyMutex(&pendingMutex);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    lt::sha1_hash infoHash;
    std::shared_ptr<TorrentStorage> storage;  // null for a torrent that was never prepared
    bool fullFileCheck = false;
    std::shared_ptr<DiskJobPool::Queue> queue;
    // pending is changed by the network thread (writes) and by the disk jobs.
    Zentrova::Lock::Mutex pendingMutex;
    std::map<lt::piece_index_t, PendingPiece> pending;
    uint64_t lastRewriteMs = 0;  // disk jobs only
    std::shared_ptr<TorrentStorageRegistry> registry;
    int64_t pieceLength = 0;
    std::atomic<int64_t> held{0};  // the bytes of pending, changed under pendingMutex
    int64_t heldWhole = 0;         // of those, whole pieces (under pendingMutex)
};

// The back-pressure of the piece memory. A writer that comes while the memory is full is told to
// wait (libtorrent stops reading from its peer) and hears on_disk() once there is room. Runs on
// libtorrent's network thread, except Released.
class MemoryGate : public std::enable_shared_from_this<MemoryGate> {
public:
    // retry runs on the network thread, every retryMs while writers wait: it tries again what a
    // full disk held back.
    MemoryGate(lt::io_context& ioc, std::shared_ptr<TorrentStorageRegistry> registry, uint64_t retryMs,
               std::function<void()> retry)
        : ioc_(ioc), timer_(ioc), registry_(std::move(registry)), retryMs_(std::max<uint64_t>(retryMs, 20)),
          retry_(std::move(retry)) {}

    // Full: the bytes held leave less than the headroom below the limit, the torrent holds two
    // pieces' bytes already, and some of them are whole pieces, whose leaving ends the wait (pieces
    // still collecting need blocks to end: a wait on them alone would never end). The headroom, a
    // piece and up to 2 MiB, takes what libtorrent has read from a peer already when it hears it
    // is to wait.
    bool Full(const Slot& slot) const {
        int64_t limit = registry_->PieceMemoryLimit();
        int64_t headroom = std::max(slot.pieceLength, std::min(limit / 2, kReadAhead));
        return registry_->HeldPieceBytes() + headroom > limit && slot.held.load() >= 2 * slot.pieceLength &&
               registry_->WholeHeldPieceBytes() > 0;
    }

    // True when the writer must wait; it is told when it may go on.
    bool Admit(const std::shared_ptr<Slot>& slot, std::shared_ptr<lt::disk_observer> observer) {
        if (observer == nullptr || stopped_ || !Full(*slot)) {
            return false;
        }
        if (std::none_of(waiting_.begin(), waiting_.end(),
                         [&observer](const auto& waiter) { return waiter.first == observer; })) {
            waiting_.emplace_back(std::move(observer), slot);
        }
        waitingCount_.store(static_cast<int>(waiting_.size()));
        Arm();
        return true;
    }

    // Any thread: memory was given back; the waiters hear of it on the network thread.
    void Released() {
        if (waitingCount_.load() == 0 || posted_.exchange(true)) {
            return;
        }
        boost::asio::post(ioc_, [gate = weak_from_this()] {
            if (std::shared_ptr<MemoryGate> self = gate.lock()) {
                self->posted_.store(false);
                self->Notify();
            }
        });
    }

    void Stop() {
        stopped_ = true;
        timer_.cancel();
        retry_ = nullptr;
    }

private:
    void Notify() {
        std::vector<std::shared_ptr<lt::disk_observer>> ready;
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (stopped_ || !Full(*it->second)) {
                ready.push_back(std::move(it->first));
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
        waitingCount_.store(static_cast<int>(waiting_.size()));
        for (const std::shared_ptr<lt::disk_observer>& observer : ready) {
            observer->on_disk();
        }
    }

    void Arm() {
        if (armed_ || stopped_) {
            return;
        }
        armed_ = true;
        timer_.expires_after(std::chrono::milliseconds(retryMs_));
        timer_.async_wait([gate = weak_from_this()](const boost::system::error_code& error) {
            std::shared_ptr<MemoryGate> self = gate.lock();
            if (error || self == nullptr || self->stopped_) {
                return;
            }
            self->armed_ = false;
            if (self->retry_) {
                self->retry_();
            }
            self->Notify();
            if (!self->waiting_.empty()) {
                self->Arm();
            }
        });
    }

    lt::io_context& ioc_;
    boost::asio::steady_timer timer_;
    std::shared_ptr<TorrentStorageRegistry> registry_;
    uint64_t retryMs_;
    std::function<void()> retry_;
    std::vector<std::pair<std::shared_ptr<lt::disk_observer>, std::shared_ptr<Slot>>> waiting_;
    std::atomic<int> waitingCount_{0};
    std::atomic<bool> posted_{false};
    bool armed_ = false;
    bool stopped_ = false;
};

class ZenDiskIO final : public lt::disk_interface {
public:
    ZenDiskIO(lt::io_context& ioc, std::shared_ptr<TorrentStorageRegistry> registry, int threads)
        : ioc_(ioc), registry_(std::move(registry)), rewriteIntervalMs_(registry_->RewriteIntervalMs()), pool_(threads) {
        gate_ = std::make_shared<MemoryGate>(ioc_, registry_, rewriteIntervalMs_, [this] { RetryUnwritten(); });
    }
    ~ZenDiskIO() override {
        gate_->Stop();
        pool_.Stop();
    }

    lt::storage_holder new_torrent(lt::storage_params const& params, std::shared_ptr<void> const&) override {
        auto slot = std::make_shared<Slot>(registry_);
        slot->infoHash = params.info_hash;
        slot->pieceLength = params.files.piece_length();
        registry_->Attach(params.info_hash, &slot->storage, &slot->fullFileCheck);
        slot->queue = pool_.NewQueue();
        lt::storage_index_t index = slots_.end_index();
        if (!freeSlots_.empty()) {
            index = freeSlots_.back();
            freeSlots_.pop_back();
            slots_[index] = std::move(slot);
        } else {
            slots_.emplace_back(std::move(slot));
        }
        return lt::storage_holder(index, *this);
    }

    void remove_torrent(lt::storage_index_t index) override {
        std::shared_ptr<Slot>& slot = slots_[index];
        if (slot != nullptr) {
            registry_->Detach(slot->infoHash, slot->storage.get());
            slot.reset();
        }
        freeSlots_.push_back(index);
    }

    void async_read(lt::storage_index_t storage, lt::peer_request const& r,
                    std::function<void(lt::disk_buffer_holder, lt::storage_error const&)> handler,
                    lt::disk_job_flags_t) override {
        std::shared_ptr<Slot> slot = slots_[storage];
        Run(slot, [this, slot, r, handler = std::move(handler)]() mutable {
            RewritePassedPieces(*slot);
            lt::storage_error error;
            lt::disk_buffer_holder buffer;
            if (!ReadFromMemory(*slot, r, &buffer)) {
                std::vector<char> data(static_cast<size_t>(std::max(r.length, 0)));
                if (Storage(*slot, &error) && slot->storage->Read(r.piece, r.start, r.length, data.data(), &error)) {
                    buffer = HeapBuffer(data.data(), r.length);
                }
            }
            Reply([handler = std::move(handler), buffer = std::move(buffer), error]() mutable {
                handler(std::move(buffer), error);
            });
        });
    }

    bool async_write(lt::storage_index_t storage, lt::peer_request const& r, char const* buf,
                     std::shared_ptr<lt::disk_observer> observer, std::function<void(lt::storage_error const&)> handler,
                     lt::disk_job_flags_t) override {
        std::shared_ptr<Slot> slot = slots_[storage];
        lt::storage_error error;
        bool complete = Storage(*slot, &error) && Collect(*slot, r, buf, &error);
        bool wait = gate_->Admit(slot, std::move(observer));
        if (!complete) {
            Reply([handler = std::move(handler), error] { handler(error); });
            return wait;
        }
        // The piece's last block: its hash is checked and, when it passed, the piece is written before
        // libtorrent hears that this block is on the disk. The SHA-1 starts at once on a free worker.
        pool_.Post(pool_.NewQueue(), [slot, piece = r.piece] { HashAhead(*slot, piece); });
        Run(slot, [this, slot, piece = r.piece, handler = std::move(handler)]() mutable {
            lt::storage_error result = VerifyAndWrite(*slot, piece);
            Reply([handler = std::move(handler), result] { handler(result); });
        });
        return wait;
    }

    void async_hash(lt::storage_index_t storage, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
                    lt::disk_job_flags_t,
                    std::function<void(lt::piece_index_t, lt::sha1_hash const&, lt::storage_error const&)> handler)
        override {
        std::shared_ptr<Slot> slot = slots_[storage];
        Run(slot, [this, slot, piece, v2, handler = std::move(handler)]() mutable {
            RewritePassedPieces(*slot);
            lt::storage_error error;
            lt::sha1_hash hash;
            if (!HashFromMemory(*slot, piece, v2, &hash, &error)) {
                HashFromStorage(*slot, piece, v2, &hash, &error);
            }
            Reply([handler = std::move(handler), piece, hash, error] { handler(piece, hash, error); });
        });
    }

    void async_hash2(lt::storage_index_t storage, lt::piece_index_t piece, int offset, lt::disk_job_flags_t,
                     std::function<void(lt::piece_index_t, lt::sha256_hash const&, lt::storage_error const&)> handler)
        override {
        std::shared_ptr<Slot> slot = slots_[storage];
        Run(slot, [this, slot, piece, offset, handler = std::move(handler)]() mutable {
            lt::storage_error error;
            lt::sha256_hash hash;
            if (Storage(*slot, &error)) {
                int length = std::clamp(slot->storage->Files().piece_size(piece) - offset, 0, kBlockSize);
                lt::peer_request r{piece, offset, length};
                lt::disk_buffer_holder memory;
                std::vector<char> data(static_cast<size_t>(length));
                if (ReadFromMemory(*slot, r, &memory)) {
                    hash = lt::hasher256(memory.data(), length).final();
                } else if (slot->storage->Read(piece, offset, length, data.data(), &error)) {
                    hash = lt::hasher256(data.data(), length).final();
                }
            }
            Reply([handler = std::move(handler), piece, hash, error] { handler(piece, hash, error); });
        });
    }

    void async_move_storage(lt::storage_index_t, std::string path, lt::move_flags_t,
                            std::function<void(lt::status_t, std::string const&, lt::storage_error const&)> handler)
        override {
        lt::storage_error error(GenericError(EOPNOTSUPP), lt::operation_t::file_rename);
        Reply([handler = std::move(handler), path = std::move(path), error] {
            handler(lt::status_t::fatal_disk_error, path, error);
        });
    }

    void async_release_files(lt::storage_index_t storage, std::function<void()> handler) override {
        std::shared_ptr<Slot> slot = slots_[storage];
        Run(slot, [this, slot, handler = std::move(handler)]() mutable {
            // libtorrent releases the files of a finished download: whatever a full disk held back
            // (passed pieces in memory, a loose file's final copy) must reach the disk first, or the
            // files are not done.
            bool written = RewritePassedPieces(*slot, true);
            if (slot->storage != nullptr) {
                written = slot->storage->CompleteFiles() && written;
                slot->storage->CloseFiles();
                registry_->FilesReleased(slot->infoHash, written);
            }
            if (handler) {
                Reply(std::move(handler));
            }
        });
    }

    void async_check_files(lt::storage_index_t storage, lt::add_torrent_params const*,
                           lt::aux::vector<std::string, lt::file_index_t>,
                           std::function<void(lt::status_t, lt::storage_error const&)> handler) override {
        std::shared_ptr<Slot> slot = slots_[storage];
        Run(slot, [this, slot, handler = std::move(handler)]() mutable {
            lt::storage_error error;
            lt::status_t status = lt::status_t::fatal_disk_error;
            if (Storage(*slot, &error)) {
                if (!slot->storage->TryInitialize()) {
                    error = slot->storage->InitError();
                } else {
                    // Without a full check the pieces found present were handed over as have_pieces.
                    status = slot->fullFileCheck ? lt::status_t::need_full_check : lt::status_t::no_error;
                }
            }
            Reply([handler = std::move(handler), status, error] { handler(status, error); });
        });
    }

    void async_stop_torrent(lt::storage_index_t storage, std::function<void()> handler) override {
        std::shared_ptr<Slot> slot = slots_[storage];
        Run(slot, [this, slot, handler = std::move(handler)]() mutable {
            RewritePassedPieces(*slot);
            if (slot->storage != nullptr) {
                slot->storage->CloseFiles();
            }
            if (handler) {
                Reply(std::move(handler));
            }
        });
    }

    void async_rename_file(lt::storage_index_t, lt::file_index_t index, std::string name,
                           std::function<void(std::string const&, lt::file_index_t, lt::storage_error const&)> handler)
        override {
        lt::storage_error error(GenericError(EOPNOTSUPP), index, lt::operation_t::file_rename);
        Reply([handler = std::move(handler), name = std::move(name), index, error] { handler(name, index, error); });
    }

    void async_delete_files(lt::storage_index_t, lt::remove_flags_t,
                            std::function<void(lt::storage_error const&)> handler) override {
        lt::storage_error error(GenericError(EOPNOTSUPP), lt::operation_t::file_remove);
        Reply([handler = std::move(handler), error] { handler(error); });
    }

    // File priorities mean nothing to this storage: every file keeps its storage file.
    void async_set_file_priority(lt::storage_index_t, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
                                 std::function<void(lt::storage_error const&,
                                                    lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
                                     handler) override {
        Reply([handler = std::move(handler), prio = std::move(prio)]() mutable {
            handler(lt::storage_error(), std::move(prio));
        });
    }

    void async_clear_piece(lt::storage_index_t storage, lt::piece_index_t index,
                           std::function<void(lt::piece_index_t)> handler) override {
        std::shared_ptr<Slot> slot = slots_[storage];
        Run(slot, [this, slot, index, handler = std::move(handler)]() mutable {
            {
                Zentrova::Lock::ScopedLock lock(&slot->pendingMutex);
                // After a failed write libtorrent forgets the piece and downloads it again. A piece that
                // passed keeps its data here and takes in the blocks sent again, until libtorrent hashes
                // it anew: the hash it had before no longer counts, so a rewrite must not drop the piece
                // halfway through (the rest would start a piece without the first blocks, fail its hash
                // and ban the peer).
                // Over the memory limit, a piece a full disk held back goes: libtorrent fetches it again.
                auto found = slot->pending.find(index);
                if (found != slot->pending.end()) {
                    PendingPiece& piece = found->second;
                    bool keep = piece.state == PendingPiece::State::Passed ||
                                (piece.state == PendingPiece::State::PassedUnwritten &&
                                 registry_->HeldPieceBytes() <= registry_->PieceMemoryLimit());
                    if (keep) {
                        piece.hashDelivered = false;
                    } else {
                        Erase(*slot, found);
                    }
                }
            }
            Reply([handler = std::move(handler), index] { handler(index); });
        });
    }

    void update_stats_counters(lt::counters&) const override {}
    std::vector<lt::open_file_state> get_status(lt::storage_index_t) const override { return {}; }
    void abort(bool) override {
        gate_->Stop();
        pool_.Stop();
    }
    void submit_jobs() override {}
    void settings_updated() override {}

private:
    // Runs job on the torrent's queue (libtorrent names only storages it holds).
    void Run(const std::shared_ptr<Slot>& slot, std::function<void()> job) { pool_.Post(slot->queue, std::move(job)); }

    // Hands a completion back to libtorrent's network thread.
    template <class Handler>
    void Reply(Handler&& handler) {
        boost::asio::post(ioc_, std::forward<Handler>(handler));
    }

    static bool Storage(const Slot& slot, lt::storage_error* error) {
        if (slot.storage == nullptr) {
            *error = lt::storage_error(GenericError(EINVAL), lt::operation_t::check_resume);
            return false;
        }
        return true;
    }

    // Copies a block into its pending piece; true when that was the piece's last missing block.
    bool Collect(Slot& slot, lt::peer_request const& r, char const* buf, lt::storage_error* error) {
        const lt::file_storage& files = slot.storage->Files();
        if (r.piece < lt::piece_index_t(0) || r.piece >= files.end_piece()) {
            *error = lt::storage_error(GenericError(EINVAL), lt::operation_t::file_write);
            return false;
        }
        int size = files.piece_size(r.piece);
        if (r.start < 0 || r.length <= 0 || r.start % kBlockSize != 0 || r.length > size - r.start) {
            *error = lt::storage_error(GenericError(EINVAL), lt::operation_t::file_write);
            return false;
        }
        Zentrova::Lock::ScopedLock lock(&slot.pendingMutex);
        auto [it, added] = slot.pending.try_emplace(r.piece);
        PendingPiece& piece = it->second;
        if (added) {
            StartPiece(slot, r.piece, size, lt_ext::find_lent_piece(r.piece, buf, r.start), &piece);
        }
        if (piece.state != PendingPiece::State::Collecting) {
            return false;
        }
        bool completed = false;
        for (int start = r.start; start < r.start + r.length; start += kBlockSize) {
            size_t block = static_cast<size_t>(start / kBlockSize);
            if (block < piece.blocks.size() && !piece.blocks[block]) {
                int length = std::min(kBlockSize, r.start + r.length - start);
                const char* from = buf + (start - r.start);
                if (from != piece.data.data() + start) {  // not a block of the lent piece itself
                    std::memcpy(piece.data.data() + start, from, static_cast<size_t>(length));
                }
                Hold(slot, &piece, length);
                piece.blocks[block] = true;
                completed = --piece.missing == 0;
            }
        }
        if (completed) {
            MarkWhole(slot, &piece);
        }
        return completed;
    }

    // A new pending piece, with the blocks that lie wholly in pad files counted as there, as zeros
    // (libtorrent never sends their data). A lent piece of the right size becomes its buffer.
    void StartPiece(Slot& slot, lt::piece_index_t index, int size, lt_ext::piece_bytes lent, PendingPiece* piece) {
        const lt::file_storage& files = slot.storage->Files();
        if (lent.data != nullptr && lent.size == static_cast<size_t>(size)) {
            piece->data.Adopt(std::move(lent));
        } else {
            piece->data.Allocate(size);
        }
        int count = (size + kBlockSize - 1) / kBlockSize;
        piece->blocks.assign(static_cast<size_t>(count), false);
        piece->missing = count;
        int64_t pieceStart = static_cast<int64_t>(static_cast<int>(index)) * files.piece_length();
        for (int block = 0; block < count; ++block) {
            int64_t start = pieceStart + int64_t{block} * kBlockSize;
            int64_t end = start + std::min(kBlockSize, size - block * kBlockSize);
            lt::file_index_t file = files.file_index_at_offset(start);
            if (files.pad_file_at(file) && files.file_offset(file) + files.file_size(file) >= end) {
                ZeroBlock(slot, piece, block);
                --piece->missing;
            }
        }
    }

    // Sets a block that will never come to zeros and counts it as there (the pending lock held).
    void ZeroBlock(Slot& slot, PendingPiece* piece, int block) {
        int start = block * kBlockSize;
        int length = std::min(kBlockSize, static_cast<int>(piece->data.size()) - start);
        std::memset(piece->data.data() + start, 0, static_cast<size_t>(length));
        Hold(slot, piece, length);
        piece->blocks[static_cast<size_t>(block)] = true;
    }

    // Counts bytes of a piece that are in memory now (the pending lock held).
    void Hold(Slot& slot, PendingPiece* piece, int length) {
        piece->held += length;
        slot.held += length;
        if (piece->whole) {
            slot.heldWhole += length;
        }
        registry_->AddHeldPieceBytes(length, piece->whole ? length : 0);
    }

    // The SHA-1 of a piece whose last block came in, ahead of its check (any worker).
    static void HashAhead(Slot& slot, lt::piece_index_t index) {
        std::promise<lt::sha1_hash> result;
        const PendingPiece* piece = nullptr;
        {
            Zentrova::Lock::ScopedLock lock(&slot.pendingMutex);
            auto found = slot.pending.find(index);
            if (found == slot.pending.end() || found->second.state != PendingPiece::State::Collecting ||
                found->second.missing != 0 || found->second.hashTaken) {
                return;
            }
            found->second.hashTaken = true;
            found->second.hashing = result.get_future().share();
            piece = &found->second;
        }
        // The piece stays while its hashing is unfinished (Erase waits), and no block is copied into
        // a complete piece.
        result.set_value(lt::hasher(piece->data.data(), static_cast<int>(piece->data.size())).final());
    }

    // Counts a piece whose blocks are all in (the pending lock held).
    void MarkWhole(Slot& slot, PendingPiece* piece) {
        if (!piece->whole) {
            piece->whole = true;
            slot.heldWhole += piece->held;
            registry_->AddHeldPieceBytes(0, piece->held);
        }
    }

    // Drops a pending piece (the pending lock held), once a hashing job that reads it has ended.
    void Erase(Slot& slot, std::map<lt::piece_index_t, PendingPiece>::iterator found) {
        if (found->second.hashing.valid()) {
            // Set by the hashing job outside the lock: this waits for a job that runs.
            found->second.hashing.wait();
        }
        int64_t size = found->second.held;
        int64_t whole = found->second.whole ? size : 0;
        slot.pending.erase(found);
        slot.held -= size;
        slot.heldWhole -= whole;
        registry_->AddHeldPieceBytes(-size, -whole);
        gate_->Released();
    }

    // Network thread: the pieces a full disk held back are tried again (on each torrent's queue).
    void RetryUnwritten() {
        for (const std::shared_ptr<Slot>& slot : slots_) {
            if (slot != nullptr) {
                Run(slot, [this, slot] { RewritePassedPieces(*slot); });
            }
        }
    }

    // Checks a collected piece against its hash and writes it when it passed.
    lt::storage_error VerifyAndWrite(Slot& slot, lt::piece_index_t index) {
        PendingPiece* piece = nullptr;
        std::shared_future<lt::sha1_hash> hashing;
        {
            Zentrova::Lock::ScopedLock lock(&slot.pendingMutex);
            auto found = slot.pending.find(index);
            if (found == slot.pending.end() || found->second.state != PendingPiece::State::Collecting) {
                return lt::storage_error();
            }
            piece = &found->second;
            if (piece->hashTaken) {
                hashing = piece->hashing;
            }
            piece->hashTaken = true;
            // A piece hashed before every block came (the rest lies in pad files) reads zeros there.
            for (size_t block = 0; piece->missing > 0 && block < piece->blocks.size(); ++block) {
                if (!piece->blocks[block]) {
                    ZeroBlock(slot, piece, static_cast<int>(block));
                    --piece->missing;
                }
            }
        }
        // Only this torrent's queue removes pieces, and no block is copied into a complete piece, so
        // the data holds still while it is hashed and written.
        lt::sha1_hash hash = hashing.valid()
                                 ? hashing.get()
                                 : lt::hasher(piece->data.data(), static_cast<int>(piece->data.size())).final();
        lt::storage_error error;
        PendingPiece::State state = PendingPiece::State::Failed;
        if (hash == slot.storage->ExpectedHash(index)) {
            bool written =
                slot.storage->WritePiece(index, piece->data.data(), static_cast<int>(piece->data.size()), &error);
            state = written ? PendingPiece::State::Passed : PendingPiece::State::PassedUnwritten;
        }
        std::vector<lt::sha256_hash> blockHashes = V2BlockHashes(slot, *piece, state);
        Zentrova::Lock::ScopedLock lock(&slot.pendingMutex);
        piece->hash = hash;
        piece->state = state;
        MarkWhole(slot, piece);
        if (state != PendingPiece::State::PassedUnwritten) {
            piece->blockHashes = std::move(blockHashes);
            DropData(slot, piece);
        }
        return error;
    }

    // The SHA-256 of each block of a checked piece whose data goes (torrents with v2 hashes only).
    static std::vector<lt::sha256_hash> V2BlockHashes(Slot& slot, const PendingPiece& piece,
                                                      PendingPiece::State state) {
        std::vector<lt::sha256_hash> hashes;
        if (state != PendingPiece::State::PassedUnwritten && slot.storage->Files().v2()) {
            hashes.resize(piece.blocks.size());
            BlockHashes(piece.data.data(), static_cast<int>(piece.data.size()), hashes);
        }
        return hashes;
    }

    // Gives back the data of a checked piece that needs it no more (the pending lock held): only its
    // hash job's answer stays until libtorrent asks for it, so the memory does not wait for that.
    void DropData(Slot& slot, PendingPiece* piece) {
        int64_t size = piece->held;
        int64_t whole = piece->whole ? size : 0;
        piece->data = PieceBuffer();
        piece->held = 0;
        slot.held -= size;
        slot.heldWhole -= whole;
        registry_->AddHeldPieceBytes(-size, -whole);
        gate_->Released();
    }

    // Pieces that passed but could not be written: tried again, at most once a second unless forced.
    // True when none is left in memory.
    bool RewritePassedPieces(Slot& slot, bool force = false) {
        if (slot.storage == nullptr) {
            return true;
        }
        uint64_t now = Zentrova::Time::MonotonicMs();
        if (!force && slot.lastRewriteMs != 0 && now - slot.lastRewriteMs < rewriteIntervalMs_) {
            return false;
        }
        std::vector<std::pair<lt::piece_index_t, PendingPiece*>> unwritten;
        {
            Zentrova::Lock::ScopedLock lock(&slot.pendingMutex);
            for (auto& [index, piece] : slot.pending) {
                if (piece.state == PendingPiece::State::PassedUnwritten) {
                    unwritten.emplace_back(index, &piece);
                }
            }
        }
        if (unwritten.empty()) {
            return true;
        }
        slot.lastRewriteMs = now;
        for (auto& [index, piece] : unwritten) {
            lt::storage_error error;
            if (!slot.storage->WritePiece(index, piece->data.data(), static_cast<int>(piece->data.size()), &error)) {
                return false;
            }
            std::vector<lt::sha256_hash> blockHashes = V2BlockHashes(slot, *piece, PendingPiece::State::Passed);
            Zentrova::Lock::ScopedLock lock(&slot.pendingMutex);
            if (piece->hashDelivered) {
                Erase(slot, slot.pending.find(index));
            } else {
                piece->state = PendingPiece::State::Passed;
                piece->blockHashes = std::move(blockHashes);
                DropData(slot, piece);
            }
        }
        return true;
    }

    // A read of a piece that passed but is not on the disk yet.
    static bool ReadFromMemory(Slot& slot, lt::peer_request const& r, lt::disk_buffer_holder* buffer) {
        Zentrova::Lock::ScopedLock lock(&slot.pendingMutex);
        auto found = slot.pending.find(r.piece);
        if (found == slot.pending.end() || found->second.state != PendingPiece::State::PassedUnwritten ||
            r.start < 0 || r.length < 0 || static_cast<size_t>(r.start) + static_cast<size_t>(r.length) >
                                                found->second.data.size()) {
            return false;
        }
        *buffer = HeapBuffer(found->second.data.data() + r.start, r.length);
        return true;
    }

    // The hash of a piece that came through our writes; false when the piece is not pending.
    bool HashFromMemory(Slot& slot, lt::piece_index_t index, lt::span<lt::sha256_hash> v2, lt::sha1_hash* hash,
                        lt::storage_error* error) {
        bool collecting = false;
        {
            Zentrova::Lock::ScopedLock lock(&slot.pendingMutex);
            auto found = slot.pending.find(index);
            if (found == slot.pending.end()) {
                return false;
            }
            collecting = found->second.state == PendingPiece::State::Collecting;
        }
        if (collecting) {
            // libtorrent hashes a piece some of whose blocks it never wrote (they lie in pad files).
            *error = VerifyAndWrite(slot, index);
        }
        Zentrova::Lock::ScopedLock lock(&slot.pendingMutex);
        auto found = slot.pending.find(index);
        if (found == slot.pending.end()) {
            return false;
        }
        PendingPiece& piece = found->second;
        *hash = piece.hash;
        if (!v2.empty() && piece.data.size() > 0) {
            BlockHashes(piece.data.data(), static_cast<int>(piece.data.size()), v2);
        } else {
            for (std::ptrdiff_t k = 0; k < v2.size(); ++k) {
                auto at = static_cast<size_t>(k);
                v2[k] = at < piece.blockHashes.size() ? piece.blockHashes[at] : lt::sha256_hash();
            }
        }
        if (piece.state == PendingPiece::State::PassedUnwritten) {
            piece.hashDelivered = true;
        } else {
            Erase(slot, found);
        }
        return true;
    }

    // The hash of a piece read from the storage files (a check of the torrent's files). A piece that
    // is not there hashes to zeros, which no piece has; one that is there with the wrong data is
    // reported as invalid.
    void HashFromStorage(Slot& slot, lt::piece_index_t index, lt::span<lt::sha256_hash> v2, lt::sha1_hash* hash,
                         lt::storage_error* error) {
        if (!Storage(slot, error)) {
            return;
        }
        TorrentStorage& storage = *slot.storage;
        if (index < lt::piece_index_t(0) || index >= storage.Files().end_piece()) {
            *error = lt::storage_error(GenericError(EINVAL), lt::operation_t::file_read);
            return;
        }
        // A storage that could not be set up (no room on the volume) holds no piece, but that is its
        // error, not an empty download: a check that passed it would start a download with no files.
        if (!storage.IsInitialized() && !storage.TryInitialize()) {
            *error = storage.InitError();
            return;
        }
        if (!storage.HasPiece(index)) {
            *hash = lt::sha1_hash();
            for (lt::sha256_hash& block : v2) {
                block.clear();
            }
            return;
        }
        int size = storage.Files().piece_size(index);
        std::vector<char> data(static_cast<size_t>(size));
        if (!storage.Read(index, 0, size, data.data(), error)) {
            return;
        }
        *hash = lt::hasher(data.data(), size).final();
        if (!v2.empty()) {
            BlockHashes(data.data(), size, v2);
        }
        if (*hash != storage.ExpectedHash(index)) {
            registry_->PieceInvalid(slot.infoHash, index);
        }
    }

    lt::io_context& ioc_;
    std::shared_ptr<TorrentStorageRegistry> registry_;
    uint64_t rewriteIntervalMs_;
    std::shared_ptr<MemoryGate> gate_;
    DiskJobPool pool_;
    // Touched only on libtorrent's network thread.
    lt::aux::vector<std::shared_ptr<Slot>, lt::storage_index_t> slots_;
    std::vector<lt::storage_index_t> freeSlots_;
};

}  // namespace

// ---- Registry ----------------------------------------------------------------------------------

TorrentStorageRegistry::TorrentStorageRegistry() { Zentrova::Lock::InitMutex(&mutex_); }

TorrentStorageRegistry::~TorrentStorageRegistry() { Zentrova::Lock::DestroyMutex(&mutex_); }

std::shared_ptr<TorrentStorage> TorrentStorageRegistry::Prepare(std::shared_ptr<const lt::torrent_info> info,
                                                                const lt_ext::torrent_keys& keys,
                                                                const std::string& savePath,
                                                                const StorageParameters& parameters,
                                                                bool fullFileCheck) {
    if (info == nullptr || !info->info_hashes().has_v1()) {
        return nullptr;
    }
    lt::sha1_hash infoHash = info->info_hashes().get_best();
    {
        Zentrova::Lock::ScopedLock lock(&mutex_);
        auto found = entries_.find(infoHash);
        if (found != entries_.end() && found->second.attached) {
            return found->second.storage;
        }
    }
    auto storage = std::make_shared<TorrentStorage>(std::move(info), keys, savePath, parameters);
    storage->TryInitialize();
    Zentrova::Lock::ScopedLock lock(&mutex_);
    Entry& entry = entries_[infoHash];
    if (entry.attached) {
        return entry.storage;
    }
    entry.storage = storage;
    entry.fullFileCheck = fullFileCheck;
    return storage;
}

void TorrentStorageRegistry::Forget(const lt::sha1_hash& infoHash) {
    Zentrova::Lock::ScopedLock lock(&mutex_);
    auto found = entries_.find(infoHash);
    if (found != entries_.end() && !found->second.attached) {
        entries_.erase(found);
    }
}

std::shared_ptr<TorrentStorage> TorrentStorageRegistry::Find(const lt::sha1_hash& infoHash) const {
    Zentrova::Lock::ScopedLock lock(&mutex_);
    auto found = entries_.find(infoHash);
    return found == entries_.end() ? nullptr : found->second.storage;
}

void TorrentStorageRegistry::AddHeldPieceBytes(int64_t held, int64_t whole) {
    int64_t now = heldPieceBytes_.fetch_add(held) + held;
    wholeHeldPieceBytes_.fetch_add(whole);
    int64_t peak = peakHeldPieceBytes_.load();
    while (now > peak && !peakHeldPieceBytes_.compare_exchange_weak(peak, now)) {
    }
}

void TorrentStorageRegistry::SetEventSink(StorageEventSink* sink) {
    Zentrova::Lock::ScopedLock lock(&mutex_);
    sink_ = sink;
}

bool TorrentStorageRegistry::Attach(const lt::sha1_hash& infoHash, std::shared_ptr<TorrentStorage>* storage,
                                    bool* fullFileCheck) {
    Zentrova::Lock::ScopedLock lock(&mutex_);
    auto found = entries_.find(infoHash);
    if (found == entries_.end() || found->second.attached) {
        return false;
    }
    found->second.attached = true;
    *storage = found->second.storage;
    *fullFileCheck = found->second.fullFileCheck;
    return true;
}

void TorrentStorageRegistry::Detach(const lt::sha1_hash& infoHash, const TorrentStorage* storage) {
    Zentrova::Lock::ScopedLock lock(&mutex_);
    auto found = entries_.find(infoHash);
    if (found != entries_.end() && found->second.attached && found->second.storage.get() == storage) {
        entries_.erase(found);
    }
}

void TorrentStorageRegistry::FilesReleased(const lt::sha1_hash& infoHash, bool written) {
    Zentrova::Lock::ScopedLock lock(&mutex_);
    if (sink_ != nullptr) {
        sink_->OnFilesReleased(infoHash, written);
    }
}

void TorrentStorageRegistry::PieceInvalid(const lt::sha1_hash& infoHash, lt::piece_index_t piece) {
    Zentrova::Lock::ScopedLock lock(&mutex_);
    if (sink_ != nullptr) {
        sink_->OnPieceInvalid(infoHash, piece);
    }
}

lt::disk_io_constructor_type TorrentStorageRegistry::DiskIoConstructor(int threadCount) {
    std::shared_ptr<TorrentStorageRegistry> self = shared_from_this();
    return [self, threadCount](lt::io_context& ioc, lt::settings_interface const&,
                               lt::counters&) -> std::unique_ptr<lt::disk_interface> {
        return std::make_unique<ZenDiskIO>(ioc, self, threadCount);
    };
}

}  // namespace Shared::BitTorrent

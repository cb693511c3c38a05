// Downloads that follow the download manifest's order: pieces go strictly by their priority value
// (the manifest's level + 1), lowest first, through a list of priority buckets. Pieces beyond the
// current bucket wait until every piece of that bucket is present; each finished bucket is
// reported with a priority_bucket_complete_alert carrying its boundary.
//
// libtorrent 2.0 offers this from outside only through piece priorities, so the controller steers
// the torrent's priorities: pieces of later buckets get priority 0. 2.0's picker weighs every
// priority by the number of peers that hold a piece, so priorities alone would let a rare piece of a
// later level go before a common one of an earlier level, for the same peer. So, with "pick
// behavior" 0, a piece of the current bucket is open only while no peer that holds it holds a free
// piece (wanted, missing, not every block asked for) of a lower level; the lowest level is always
// open. An open piece's priority falls with its level: 7 (which the picker takes before any other)
// for the lowest, one less a level above it, 2 at least. Each peer is then asked only for pieces of the lowest level it holds free pieces
// of, whatever their availability, and a peer that holds none of the lowest level is asked for the
// next level it holds. What the peers hold and which blocks were asked for comes from the level
// gate, a torrent plugin on libtorrent's network thread (level_gate_plugin). Any other pick behaviour
// keeps piece-index order: the torrent downloads sequentially, one level at a time (priority 1).
//
// While later pieces wait at priority 0, libtorrent calls the torrent finished; wanted_complete()
// tells the downloader whether a finished torrent really has every wanted piece.
//
// The controller also knows which pieces and blocks touch alignment files (files of type
// "alignment" and libtorrent's pad files), which the web peers skip; BitTorrent peers fetch those
// pieces like any others. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <libtorrent/bitfield.hpp>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include "libtorrent-extensions/extra_alerts.hpp"
#include "libtorrent-extensions/torrent_file_keys.hpp"

namespace lt_ext {

// Where the controller's decisions go: the torrent's handle in the downloader, a recorder in tests.
class piece_priority_target {
public:
    virtual ~piece_priority_target() = default;
    virtual void prioritize_pieces(std::vector<lt::download_priority_t> const& priorities) = 0;
    virtual void set_sequential(bool sequential) = 0;
};

// The target that is the torrent itself.
std::unique_ptr<piece_priority_target> handle_target(lt::torrent_handle const& handle);

class priority_buckets;

// Between a torrent's level gate plugin and its controller, which may come later and go earlier.
class bucket_link {
public:
    void attach(priority_buckets* buckets) {
        std::lock_guard<std::mutex> lock(mutex_);
        buckets_ = buckets;
    }
    template <class Call>
    void with(Call call) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (buckets_ != nullptr) {
            call(*buckets_);
        }
    }

private:
    std::mutex mutex_;
    priority_buckets* buckets_ = nullptr;
};

// For lt::add_torrent_params::extensions: tells the controller behind link what each BitTorrent peer
// of the torrent holds, which blocks are asked of them, and which pieces pass or fail.
std::function<std::shared_ptr<lt::torrent_plugin>(lt::torrent_handle const&, lt::client_data_t)> level_gate_plugin(
    std::shared_ptr<bucket_link> link);

class priority_buckets {
public:
    // No bucket is current: every wanted piece is free.
    static constexpr int no_bucket = -1;

    // alerts may be null (no alerts are posted); the handle, info-hash and name go into them.
    priority_buckets(std::shared_ptr<lt::torrent_info const> info, torrent_keys const& keys,
                     std::unique_ptr<piece_priority_target> target, extra_alert_queue* alerts,
                     lt::torrent_handle const& handle);
    priority_buckets(priority_buckets const&) = delete;
    priority_buckets& operator=(priority_buckets const&) = delete;

    // The priority of every piece (the manifest's level + 1; 0: not wanted) and the torrent's pick
    // behaviour: the pick order is rebuilt, applied, and the bucket check runs. Posts
    // piece_priorities_changed_alert unless every piece is present (a seed), when the queue takes
    // progress alerts.
    void set_piece_priorities(std::vector<std::int32_t> const& priorities, int pick_behavior);
    // A non-empty list replaces the boundaries (compared as unsigned values) and makes bucket 0
    // current; an empty one clears them. The bucket check runs at the next piece event or
    // run_due_check, not here.
    void set_priority_buckets(std::vector<std::uint32_t> const& boundaries);
    // Every piece not present; the buckets start again at bucket 0.
    void reset_have();
    // The pieces libtorrent has after a check of the files or at an add (no piece alerts follow for
    // them); runs the check.
    void set_have(lt::typed_bitfield<lt::piece_index_t> const& have);
    // The pieces in a torrent status. A status read now is ahead of the alert queue: a piece it
    // shows new still has its piece-finished alert waiting, and the bucket's event must come after
    // that piece's event. Such a piece counts once piece_finished comes, or at the second
    // run_due_check after this call (its alert was lost). Pieces it shows gone are gone; runs the check.
    void set_status_have(lt::typed_bitfield<lt::piece_index_t> const& have);
    // A piece passed its hash check; runs the check.
    void piece_finished(lt::piece_index_t piece);
    // Runs a bucket check that set_priority_buckets left due, and applies what the level gate
    // learnt; called once at the end of every pass over the alerts.
    void run_due_check();

    int current_bucket() const;
    // The current bucket's boundary; 0 when no bucket is current.
    std::uint32_t current_boundary() const;
    std::vector<std::uint32_t> boundaries() const;
    // True when no bucket is current or the piece's priority is at most the current boundary.
    bool in_current_bucket(lt::piece_index_t piece) const;
    // Wanted, not present and in the current bucket.
    bool is_piece_free(lt::piece_index_t piece) const;
    // A free piece's priority (lower goes first), else 0.
    std::uint32_t free_priority(lt::piece_index_t piece) const;
    // Wanted pieces not present, counting only the current bucket's when one is current.
    std::int32_t pieces_left() const;
    // Every wanted piece is present (a finished torrent is really done).
    bool wanted_complete() const;
    // Bytes of the wanted pieces, and of those present.
    void wanted_bytes(std::int64_t* total, std::int64_t* done) const;
    bool has_piece(lt::piece_index_t piece) const;
    std::int32_t piece_priority(lt::piece_index_t piece) const;
    // What was last handed to the torrent.
    std::vector<lt::download_priority_t> library_priorities() const;

    // ---- The level gate (libtorrent's network thread) ----
    // What the gate learns is applied at the next run_due_check; wake is called (under the
    // controller's lock) when one is due.
    void set_wake(std::function<void()> wake);
    // A peer's pieces (its bitfield; have-all and have-none as full and empty ones), one more piece,
    // and its end. A peer is known by a key of the caller's.
    void peer_holds(std::uintptr_t peer, lt::bitfield const& pieces, bool all = false);
    void peer_has(std::uintptr_t peer, lt::piece_index_t piece);
    void peer_gone(std::uintptr_t peer);
    // A block was asked of a BitTorrent peer; a piece passed its check (from any source) or failed it.
    void block_requested(lt::piece_index_t piece, int block);
    void piece_passed(lt::piece_index_t piece);
    void piece_failed(lt::piece_index_t piece);

    bool is_alignment_piece(lt::piece_index_t piece) const;
    // Whether a block of a piece in the alignment pieces lies (partly) in an alignment file.
    bool is_alignment_block(lt::piece_index_t piece, int block) const;

private:
    bool in_bucket_locked(std::int32_t priority) const;
    void add_missing_locked(std::int32_t priority, int delta);
    void mark_have_locked(std::size_t piece, bool present);
    void check_locked();
    void apply_locked();
    bool is_free_locked(std::size_t piece) const;
    // Runs fn(changed) around a change of what a piece is: the peers' counts follow its freedom.
    template <class Change>
    void change_piece_locked(std::size_t piece, Change change);
    void count_free_locked(std::size_t piece, int delta);
    void rebuild_gate_locked();
    // The lowest level a peer holds free pieces of, 0 when none in the current bucket.
    std::uint32_t lowest_free_locked(std::map<std::uint32_t, int> const& free_levels) const;
    // Makes an apply due when some peer's lowest free level changed, or when forced.
    void gate_changed_locked(bool force = false);
    struct peer_state;
    // Whether a piece open now must close because this peer holds it and a free piece of a lower level.
    bool peer_closes_locked(peer_state const& state, std::size_t piece) const;

    mutable std::mutex mutex_;
    std::shared_ptr<lt::torrent_info const> info_;
    std::unique_ptr<piece_priority_target> target_;
    extra_alert_queue* alerts_;
    lt::torrent_handle handle_;
    lt::sha1_hash info_hash_;
    std::string name_;
    std::vector<bool> alignment_files_;

    std::vector<std::int32_t> priorities_;
    std::vector<bool> have_;
    // Wanted pieces not present, by priority.
    std::map<std::uint32_t, int> missing_;
    int have_count_ = 0;
    // Pieces a status showed present before their piece-finished alert, each with whether a pass
    // has ended since.
    std::map<std::int32_t, bool> awaiting_;
    int pick_behavior_ = 0;
    std::vector<std::uint32_t> boundaries_;
    int current_ = no_bucket;
    bool check_due_ = false;
    std::vector<std::int32_t> alignment_pieces_;
    std::vector<lt::download_priority_t> applied_;
    bool applied_sequential_ = false;
    bool applied_once_ = false;

    // The level gate's view: every block asked of a BitTorrent peer (or the piece passed), and per
    // peer what it holds and how many free pieces of each level.
    struct peer_state {
        std::vector<bool> has;
        std::map<std::uint32_t, int> free_levels;
        std::uint32_t lowest = 0;  // as lowest_free_locked gave it at the last apply
    };
    std::vector<std::vector<bool>> requested_;
    std::vector<bool> taken_;
    std::map<std::uintptr_t, peer_state> peers_;
    bool gate_due_ = false;
    std::function<void()> wake_;
};

}  // namespace lt_ext

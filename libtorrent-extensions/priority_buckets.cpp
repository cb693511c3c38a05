/*
 * Turns per-piece priorities, where a lower positive number is more urgent and 0 means unwanted,
 * into the few priorities libtorrent knows. Buckets limit which levels may load at all, and the
 * gate keeps a peer from being asked for a high level while it holds free pieces of a lower one.
 * Peer and torrent plugins report holdings and requests under the mutex but merely mark the gate
 * as due; run_due_check on the owner's thread then applies it. Changes of priorities, buckets or
 * held pieces are applied at once by apply_locked, which calls the target just when the result
 * differs or is forced.
 */
#include "libtorrent-extensions/priority_buckets.hpp"

#include <algorithm>

#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/torrent_flags.hpp>

namespace lt_ext {

namespace {

class torrent_target final : public piece_priority_target {
public:
    explicit torrent_target(lt::torrent_handle const& handle) : handle_(handle) {}
    // A torrent that is being removed takes no calls (libtorrent throws); nothing is left to steer.
    void prioritize_pieces(std::vector<lt::download_priority_t> const& priorities) override {
        try {
            handle_.prioritize_pieces(priorities);
        } catch (lt::system_error const&) {
        }
    }
    void set_sequential(bool sequential) override {
        try {
            if (sequential) {
                handle_.set_flags(lt::torrent_flags::sequential_download);
            } else {
                handle_.unset_flags(lt::torrent_flags::sequential_download);
            }
        } catch (lt::system_error const&) {
        }
    }

private:
    lt::torrent_handle handle_;
};

// The values passed here run from 1 to 7, within libtorrent's range of 0 to 7.
constexpr lt::download_priority_t library_priority(int value) {
    return lt::download_priority_t(static_cast<std::uint8_t>(value));
}

// A BitTorrent peer as the level gate sees it.
class gate_peer final : public lt::peer_plugin {
public:
    explicit gate_peer(std::shared_ptr<bucket_link> link) : link_(std::move(link)) {}
    // The plugin's address is its key and may be reused by a later plugin, so the entry has to go
    // by now. After on_disconnect this second call finds nothing to erase and does nothing.
    ~gate_peer() override { gone(); }

    bool on_bitfield(lt::bitfield const& pieces) override {
        link_->with([&](priority_buckets& buckets) { buckets.peer_holds(key(), pieces); });
        // False leaves the message to libtorrent's own handling; the gate just listens. The same
        // holds for the other callbacks here that return false.
        return false;
    }
    bool on_have_all() override {
        link_->with([&](priority_buckets& buckets) { buckets.peer_holds(key(), lt::bitfield(), true); });
        return false;
    }
    bool on_have_none() override {
        link_->with([&](priority_buckets& buckets) { buckets.peer_holds(key(), lt::bitfield()); });
        return false;
    }
    bool on_have(lt::piece_index_t piece) override {
        link_->with([&](priority_buckets& buckets) { buckets.peer_has(key(), piece); });
        return false;
    }
    void on_disconnect(lt::error_code const&) override { gone(); }
    bool write_request(lt::peer_request const& request) override {
        link_->with([&](priority_buckets& buckets) {
            // A request starting at byte 49152 is block 3.
            buckets.block_requested(request.piece, request.start / lt::default_block_size);
        });
        return false;
    }

private:
    std::uintptr_t key() const { return reinterpret_cast<std::uintptr_t>(this); }
    void gone() {
        link_->with([&](priority_buckets& buckets) { buckets.peer_gone(key()); });
    }

    std::shared_ptr<bucket_link> link_;
};

class gate_torrent final : public lt::torrent_plugin {
public:
    explicit gate_torrent(std::shared_ptr<bucket_link> link) : link_(std::move(link)) {}
    std::shared_ptr<lt::peer_plugin> new_connection(lt::peer_connection_handle const& connection) override {
        if (connection.type() != lt::connection_type::bittorrent) {
            // Web seeds get no peer plugin, so their holdings neither open nor close a piece.
            return nullptr;
        }
        return std::make_shared<gate_peer>(link_);
    }
    // Marks the piece as taken but not as held; that waits for piece_finished or a status.
    void on_piece_pass(lt::piece_index_t piece) override {
        link_->with([&](priority_buckets& buckets) { buckets.piece_passed(piece); });
    }
    void on_piece_failed(lt::piece_index_t piece) override {
        link_->with([&](priority_buckets& buckets) { buckets.piece_failed(piece); });
    }

private:
    std::shared_ptr<bucket_link> link_;
};

}  // namespace

std::function<std::shared_ptr<lt::torrent_plugin>(lt::torrent_handle const&, lt::client_data_t)> level_gate_plugin(
    std::shared_ptr<bucket_link> link) {
    return [link](lt::torrent_handle const&, lt::client_data_t) -> std::shared_ptr<lt::torrent_plugin> {
        return std::make_shared<gate_torrent>(link);
    };
}

std::unique_ptr<piece_priority_target> handle_target(lt::torrent_handle const& handle) {
    return std::make_unique<torrent_target>(handle);
}

priority_buckets::priority_buckets(std::shared_ptr<lt::torrent_info const> info, torrent_keys const& keys,
                                   std::unique_ptr<piece_priority_target> target, extra_alert_queue* alerts,
                                   lt::torrent_handle const& handle)
    : info_(std::move(info)), target_(std::move(target)), alerts_(alerts), handle_(handle) {
    lt::file_storage const& files = info_->files();
    info_hash_ = info_->info_hashes().get_best();
    name_ = info_->name();
    int const count = files.num_pieces();
    priorities_.assign(static_cast<std::size_t>(count), 0);
    have_.assign(static_cast<std::size_t>(count), false);
    taken_.assign(static_cast<std::size_t>(count), false);
    requested_.resize(static_cast<std::size_t>(count));
    for (lt::piece_index_t piece : files.piece_range()) {
        // Rounds up so that a short last block counts: a piece of 40000 bytes has 3 blocks.
        int blocks = (files.piece_size(piece) + lt::default_block_size - 1) / lt::default_block_size;
        requested_[static_cast<std::size_t>(static_cast<int>(piece))].assign(static_cast<std::size_t>(blocks), false);
    }
    alignment_files_.assign(static_cast<std::size_t>(files.num_files()), false);
    for (lt::file_index_t file : files.file_range()) {
        int index = static_cast<int>(file);
        if (files.pad_file_at(file) || keys.file(index).type == "alignment") {
            alignment_files_[static_cast<std::size_t>(index)] = true;
            // An empty file covers no piece, and the subtraction below would give it a wrong last
            // byte.
            if (files.file_size(file) > 0) {
                std::int64_t first = files.file_offset(file) / files.piece_length();
                // The last byte decides, not the end: with pieces of 65536 bytes, a file of 50000
                // bytes at offset 100000 ends at byte 149999 and covers pieces 1 and 2. Without
                // the -1, a file ending on a piece boundary would claim the next piece too.
                std::int64_t last = (files.file_offset(file) + files.file_size(file) - 1) / files.piece_length();
                for (std::int64_t piece = first; piece <= last; ++piece) {
                    alignment_pieces_.push_back(static_cast<std::int32_t>(piece));
                }
            }
        }
    }
    // Several files can share a piece, so duplicates are removed. The order is needed by the
    // binary search in is_alignment_piece, which reads the list without the lock because no later
    // method here changes it.
    std::sort(alignment_pieces_.begin(), alignment_pieces_.end());
    alignment_pieces_.erase(std::unique(alignment_pieces_.begin(), alignment_pieces_.end()), alignment_pieces_.end());
}

void priority_buckets::set_piece_priorities(std::vector<std::int32_t> const& priorities, int pick_behavior) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Pieces beyond the end of a short list become unwanted, and surplus entries of a long one are
    // ignored.
    std::fill(priorities_.begin(), priorities_.end(), 0);
    std::copy_n(priorities.begin(), std::min(priorities.size(), priorities_.size()), priorities_.begin());
    pick_behavior_ = pick_behavior;
    missing_.clear();
    for (std::size_t piece = 0; piece < priorities_.size(); ++piece) {
        if (!have_[piece]) {
            add_missing_locked(priorities_[piece], 1);
        }
    }
    check_due_ = false;
    // Buckets that the new priorities leave complete are announced here, ahead of the alert about
    // the changed priorities. An earlier bucket does not come back: current_ moves back only in
    // set_priority_buckets and reset_have.
    check_locked();
    // The peers' counts are kept by level, so new priorities make the old ones useless; they must
    // be recounted before apply_locked reads them.
    rebuild_gate_locked();
    // Forces both target calls even if the computed values are the same as before.
    applied_once_ = false;
    apply_locked();
    // A torrent that holds all its pieces posts no alert about changed priorities.
    bool seed = have_count_ == static_cast<int>(have_.size());
    if (!seed && alerts_ != nullptr && alerts_->should_post(progress_category)) {
        alerts_->post(std::make_unique<piece_priorities_changed_alert>(handle_, info_hash_, name_));
    }
}

void priority_buckets::set_priority_buckets(std::vector<std::uint32_t> const& boundaries) {
    std::lock_guard<std::mutex> lock(mutex_);
    boundaries_ = boundaries;
    current_ = boundaries_.empty() ? no_bucket : 0;
    // Buckets that are complete already are not announced in this call but at the next check,
    // usually from run_due_check. The new limit itself applies right away.
    check_due_ = !boundaries_.empty();
    apply_locked();
}

void priority_buckets::reset_have() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Pieces waiting for promotion must go too, or run_due_check would mark them as held again
    // after the reset.
    awaiting_.clear();
    std::fill(have_.begin(), have_.end(), false);
    std::fill(taken_.begin(), taken_.end(), false);
    for (auto& blocks : requested_) {
        std::fill(blocks.begin(), blocks.end(), false);
    }
    have_count_ = 0;
    missing_.clear();
    for (std::int32_t priority : priorities_) {
        add_missing_locked(priority, 1);
    }
    current_ = boundaries_.empty() ? no_bucket : 0;
    check_due_ = !boundaries_.empty();
    // The peers still hold what they held, but pieces that were held or taken are free again and
    // must be counted.
    rebuild_gate_locked();
    apply_locked();
}

void priority_buckets::set_have(lt::typed_bitfield<lt::piece_index_t> const& have) {
    std::lock_guard<std::mutex> lock(mutex_);
    // This set is taken as final, so nothing is left waiting from an earlier status.
    awaiting_.clear();
    for (std::size_t piece = 0; piece < have_.size(); ++piece) {
        lt::piece_index_t index(static_cast<int>(piece));
        // Pieces beyond the end of the bitfield count as missing.
        mark_have_locked(piece, static_cast<int>(piece) < have.size() && have.get_bit(index));
    }
    check_locked();
    apply_locked();
}

void priority_buckets::set_status_have(lt::typed_bitfield<lt::piece_index_t> const& have) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t piece = 0; piece < have_.size(); ++piece) {
        lt::piece_index_t index(static_cast<int>(piece));
        bool present = static_cast<int>(piece) < have.size() && have.get_bit(index);
        auto key = static_cast<std::int32_t>(piece);
        if (!present) {
            awaiting_.erase(key);
            mark_have_locked(piece, false);
        } else if (!have_[piece]) {
            // A piece new in the status is not counted as held yet: it waits for piece_finished,
            // or for two runs of run_due_check. A repeated status does not restart the wait,
            // because emplace leaves an existing entry alone.
            awaiting_.emplace(key, false);
        }
    }
    check_locked();
    apply_locked();
}

void priority_buckets::piece_finished(lt::piece_index_t piece) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto index = static_cast<std::size_t>(static_cast<int>(piece));
    if (index < have_.size()) {
        // The piece's own event has come, so the promotion by run_due_check is no longer needed.
        awaiting_.erase(static_cast<std::int32_t>(index));
        mark_have_locked(index, true);
    }
    check_locked();
    apply_locked();
}

void priority_buckets::run_due_check() {
    std::lock_guard<std::mutex> lock(mutex_);
    bool promoted = false;
    for (auto it = awaiting_.begin(); it != awaiting_.end();) {
        // The first run after the status sets the flag and the second one promotes the piece, so
        // one full interval between runs passes for piece_finished to arrive first.
        if (it->second) {
            mark_have_locked(static_cast<std::size_t>(it->first), true);
            it = awaiting_.erase(it);
            promoted = true;
        } else {
            it->second = true;
            ++it;
        }
    }
    // This is where a gate change noted by a peer callback reaches the torrent. A run with nothing
    // due touches neither the alerts nor the target.
    if (check_due_ || promoted || gate_due_) {
        check_locked();
        apply_locked();
    }
}

int priority_buckets::current_bucket() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
}

std::uint32_t priority_buckets::current_boundary() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a current bucket there is no limit, and 0 stands for that.
    return current_ == no_bucket ? 0 : boundaries_[static_cast<std::size_t>(current_)];
}

std::vector<std::uint32_t> priority_buckets::boundaries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return boundaries_;
}

bool priority_buckets::in_current_bucket(lt::piece_index_t piece) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A negative index turns into a huge unsigned number and fails the range test below; the other
    // methods that convert a piece like this rely on it too.
    auto index = static_cast<std::size_t>(static_cast<int>(piece));
    return index < priorities_.size() && in_bucket_locked(priorities_[index]);
}

bool priority_buckets::is_piece_free(lt::piece_index_t piece) const { return free_priority(piece) != 0; }

// Zero can mean "not free" because a wanted piece has a priority above 0. Unlike is_free_locked,
// this tests the bucket and ignores taken_, so a piece whose blocks are all requested from peers
// still counts as free here.
std::uint32_t priority_buckets::free_priority(lt::piece_index_t piece) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto index = static_cast<std::size_t>(static_cast<int>(piece));
    bool free = index < priorities_.size() && priorities_[index] > 0 && !have_[index] &&
                in_bucket_locked(priorities_[index]);
    return free ? static_cast<std::uint32_t>(priorities_[index]) : 0;
}

// ---- The level gate ------------------------------------------------------------------------------

void priority_buckets::peer_holds(std::uintptr_t peer, lt::bitfield const& pieces, bool all) {
    std::lock_guard<std::mutex> lock(mutex_);
    peer_state& state = peers_[peer];
    // A full report replaces what was known of the peer, so its levels are counted from nothing.
    // An empty bitfield without all leaves a peer that holds nothing.
    state.has.assign(priorities_.size(), false);
    state.free_levels.clear();
    for (std::size_t piece = 0; piece < priorities_.size(); ++piece) {
        bool held = all || (static_cast<int>(piece) < pieces.size() && pieces.get_bit(static_cast<int>(piece)));
        state.has[piece] = held;
        if (held && is_free_locked(piece)) {
            ++state.free_levels[static_cast<std::uint32_t>(priorities_[piece])];
        }
    }
    gate_changed_locked();
}

void priority_buckets::peer_has(std::uintptr_t peer, lt::piece_index_t piece) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto index = static_cast<std::size_t>(static_cast<int>(piece));
    peer_state& state = peers_[peer];
    // A peer may announce a piece before any bitfield has come, and its list is then still empty.
    state.has.resize(priorities_.size(), false);
    // A repeated announcement must not count the piece a second time in free_levels.
    if (index >= priorities_.size() || state.has[index]) {
        return;
    }
    state.has[index] = true;
    if (is_free_locked(index)) {
        ++state.free_levels[static_cast<std::uint32_t>(priorities_[index])];
        // The piece may have to close for this peer even though its lowest level stays.
        gate_changed_locked(peer_closes_locked(state, index));
        return;
    }
    gate_changed_locked();
}

void priority_buckets::peer_gone(std::uintptr_t peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peers_.erase(peer) != 0) {
        // Forced, because the comparison in gate_changed_locked sees just the remaining peers: the
        // one that left may have blocked a piece or been its sole holder.
        gate_changed_locked(true);
    }
}

void priority_buckets::block_requested(lt::piece_index_t piece, int block) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto index = static_cast<std::size_t>(static_cast<int>(piece));
    // Also stops at a block that was asked for before, so a repeated request changes nothing.
    if (index >= requested_.size() || block < 0 || static_cast<std::size_t>(block) >= requested_[index].size() ||
        requested_[index][static_cast<std::size_t>(block)]) {
        return;
    }
    std::vector<bool>& blocks = requested_[index];
    blocks[static_cast<std::size_t>(block)] = true;
    if (std::all_of(blocks.begin(), blocks.end(), [](bool asked) { return asked; })) {
        // With the last block asked for, the piece is no longer free and stops holding its peers
        // back from higher levels. For a piece of 3 blocks this happens once blocks 0, 1 and 2
        // have each been requested, in whatever order.
        change_piece_locked(index, [&] { taken_[index] = true; });
        gate_changed_locked();
    }
}

void priority_buckets::piece_passed(lt::piece_index_t piece) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto index = static_cast<std::size_t>(static_cast<int>(piece));
    // A piece can pass without all its blocks having been requested from peers, for example when
    // its bytes came another way.
    if (index < taken_.size() && !taken_[index]) {
        change_piece_locked(index, [&] { taken_[index] = true; });
        gate_changed_locked();
    }
}

void priority_buckets::piece_failed(lt::piece_index_t piece) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto index = static_cast<std::size_t>(static_cast<int>(piece));
    if (index < taken_.size()) {
        // All blocks must be requested again. The reset runs inside the change so that the counts
        // of the peers holding the piece go up again.
        change_piece_locked(index, [&] {
            taken_[index] = false;
            std::fill(requested_[index].begin(), requested_[index].end(), false);
        });
        gate_changed_locked();
    }
}

std::int32_t priority_buckets::pieces_left() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::int32_t left = 0;
    for (auto const& [priority, count] : missing_) {
        // The map is ordered by priority, so the first level outside the bucket ends the count.
        // With a boundary of 10 and missing counts of 2 at level 3, 1 at level 8 and 5 at level
        // 20, the result is 3.
        if (!in_bucket_locked(static_cast<std::int32_t>(priority))) {
            break;
        }
        left += count;
    }
    return left;
}

// Looks at all wanted pieces, whatever the current bucket, and is true when none is wanted.
bool priority_buckets::wanted_complete() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A piece libtorrent already has counts, even while its alert is still on the way.
    int missing = 0;
    for (auto const& [priority, count] : missing_) {
        missing += count;
    }
    for (auto const& [piece, passed] : awaiting_) {
        if (priorities_[static_cast<std::size_t>(piece)] > 0) {
            // A waiting piece is not marked in have_, so it is still part of the sum above and is
            // taken off once.
            --missing;
        }
    }
    return missing <= 0;
}

void priority_buckets::wanted_bytes(std::int64_t* total, std::int64_t* done) const {
    std::lock_guard<std::mutex> lock(mutex_);
    lt::file_storage const& files = info_->files();
    *total = 0;
    *done = 0;
    for (std::size_t piece = 0; piece < priorities_.size(); ++piece) {
        if (priorities_[piece] > 0) {
            std::int64_t size = files.piece_size(lt::piece_index_t(static_cast<int>(piece)));
            *total += size;
            // Waiting pieces do not count as done here, so done can be short of total while
            // wanted_complete is already true.
            if (have_[piece]) {
                *done += size;
            }
        }
    }
}

bool priority_buckets::has_piece(lt::piece_index_t piece) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto index = static_cast<std::size_t>(static_cast<int>(piece));
    return index < have_.size() && have_[index];
}

std::int32_t priority_buckets::piece_priority(lt::piece_index_t piece) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto index = static_cast<std::size_t>(static_cast<int>(piece));
    return index < priorities_.size() ? priorities_[index] : 0;
}

std::vector<lt::download_priority_t> priority_buckets::library_priorities() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The values last handed to the target, not ones computed afresh.
    return applied_;
}

bool priority_buckets::is_alignment_piece(lt::piece_index_t piece) const {
    return std::binary_search(alignment_pieces_.begin(), alignment_pieces_.end(), static_cast<std::int32_t>(piece));
}

bool priority_buckets::is_alignment_block(lt::piece_index_t piece, int block) const {
    if (!is_alignment_piece(piece) || block < 0) {
        return false;
    }
    lt::file_storage const& files = info_->files();
    std::int64_t start = std::int64_t{block} * lt::default_block_size;
    int size = files.piece_size(piece);
    if (start >= size) {
        return false;
    }
    // The last block may be short: block 2 of a 40000-byte piece starts at 32768 and has 7232
    // bytes. A block counts as alignment if any part of it lies in such a file.
    int length = static_cast<int>(std::min<std::int64_t>(lt::default_block_size, size - start));
    for (lt::file_slice const& slice : files.map_block(piece, start, length)) {
        if (alignment_files_[static_cast<std::size_t>(static_cast<int>(slice.file_index))]) {
            return true;
        }
    }
    return false;
}

// ---- Private ---------------------------------------------------------------------------------------

bool priority_buckets::in_bucket_locked(std::int32_t priority) const {
    // The boundary belongs to the bucket. The comparison is unsigned, so a boundary of 2147483648
    // lets every positive priority through.
    return current_ == no_bucket ||
           static_cast<std::uint32_t>(priority) <= boundaries_[static_cast<std::size_t>(current_)];
}

void priority_buckets::add_missing_locked(std::int32_t priority, int delta) {
    if (priority <= 0) {
        return;
    }
    auto key = static_cast<std::uint32_t>(priority);
    int& count = missing_[key];
    count += delta;
    // Empty levels must be removed: other methods take the first key as the lowest level that
    // still misses a piece.
    if (count <= 0) {
        missing_.erase(key);
    }
}

void priority_buckets::mark_have_locked(std::size_t piece, bool present) {
    // Acting on a real change alone keeps have_count_ and missing_ right when the same piece is
    // reported twice.
    if (present != have_[piece]) {
        change_piece_locked(piece, [&] { have_[piece] = present; });
        have_count_ += present ? 1 : -1;
        add_missing_locked(priorities_[piece], present ? -1 : 1);
    }
}

bool priority_buckets::is_free_locked(std::size_t piece) const {
    // The bucket plays no part here; lowest_free_locked applies it when reading, so a move to
    // another bucket needs no recount.
    return priorities_[piece] > 0 && !have_[piece] && !taken_[piece];
}

// Compares whether the piece is free before and after the change and corrects the peers' counts by
// the difference. The change must leave priorities_ alone, since the count is adjusted under the
// present level; new priorities go through rebuild_gate_locked.
template <class Change>
void priority_buckets::change_piece_locked(std::size_t piece, Change change) {
    bool was = is_free_locked(piece);
    change();
    bool now = is_free_locked(piece);
    if (was != now) {
        count_free_locked(piece, now ? 1 : -1);
    }
}

void priority_buckets::count_free_locked(std::size_t piece, int delta) {
    auto level = static_cast<std::uint32_t>(priorities_[piece]);
    for (auto& [key, state] : peers_) {
        if (piece < state.has.size() && state.has[piece]) {
            int& count = state.free_levels[level];
            count += delta;
            if (count <= 0) {
                // As in missing_, a level with no pieces left must not stay as the first key.
                state.free_levels.erase(level);
            }
        }
    }
}

void priority_buckets::rebuild_gate_locked() {
    // Leaves each peer's lowest as it was; apply_locked sets that.
    for (auto& [key, state] : peers_) {
        state.free_levels.clear();
        for (std::size_t piece = 0; piece < state.has.size() && piece < priorities_.size(); ++piece) {
            if (state.has[piece] && is_free_locked(piece)) {
                ++state.free_levels[static_cast<std::uint32_t>(priorities_[piece])];
            }
        }
    }
}

std::uint32_t priority_buckets::lowest_free_locked(std::map<std::uint32_t, int> const& free_levels) const {
    // Just the first level needs the test: if the lowest one is outside the bucket, so are the
    // rest. Levels start at 1, so 0 is free to mean that nothing holds the peer back.
    if (free_levels.empty() || !in_bucket_locked(static_cast<std::int32_t>(free_levels.begin()->first))) {
        return 0;
    }
    return free_levels.begin()->first;
}

// True when the piece is open in libtorrent now although this peer still has a lower free level.
// If its lowest is 2 and it announces an open piece of level 5, the piece may have to close
// although the lowest stays 2. The size test covers the time before anything has been applied.
bool priority_buckets::peer_closes_locked(peer_state const& state, std::size_t piece) const {
    std::uint32_t lowest = lowest_free_locked(state.free_levels);
    return lowest != 0 && lowest < static_cast<std::uint32_t>(priorities_[piece]) &&
           applied_.size() == priorities_.size() && applied_[piece] != lt::dont_download;
}

void priority_buckets::gate_changed_locked(bool force) {
    // Sequential mode opens pieces by level alone, so peers make no difference.
    if (pick_behavior_ != 0) {
        return;
    }
    bool changed = force || !applied_once_;
    for (auto const& [key, state] : peers_) {
        // Compares with the value noted at the last apply_locked, so a change that leaves each
        // peer's lowest level in place causes no new pass unless it is forced.
        changed = changed || lowest_free_locked(state.free_levels) != state.lowest;
    }
    // Applied on the owner's thread (run_due_check): a call into the torrent from inside libtorrent's
    // own peer callbacks would run there and then.
    if (changed && !gate_due_) {
        gate_due_ = true;
        if (wake_) {
            // Runs with the mutex held, so the function must not call back into this object; it
            // should do no more than signal the owner's thread.
            wake_();
        }
    }
}

void priority_buckets::check_locked() {
    check_due_ = false;
    // Can pass several buckets in one call, posting for each one if progress alerts are let
    // through. With boundaries 10, 20 and 30 and the lowest missing level at 25, it announces 10
    // and 20 and stops at the third. After the last bucket the limit is gone.
    while (current_ != no_bucket) {
        std::uint32_t boundary = boundaries_[static_cast<std::size_t>(current_)];
        // The first key is the lowest missing level, so this one comparison tells whether the
        // bucket still misses a piece.
        if (!missing_.empty() && missing_.begin()->first <= boundary) {
            return;
        }
        if (alerts_ != nullptr && alerts_->should_post(progress_category)) {
            alerts_->post(std::make_unique<priority_bucket_complete_alert>(handle_, info_hash_, name_, boundary));
        }
        ++current_;
        if (current_ >= static_cast<int>(boundaries_.size())) {
            current_ = no_bucket;
        }
    }
}

void priority_buckets::set_wake(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = std::move(wake);
}

void priority_buckets::apply_locked() {
    gate_due_ = false;
    // With a pick behavior other than 0, just the lowest missing level is opened and libtorrent
    // takes its pieces in order.
    bool sequential = pick_behavior_ != 0;
    // The lowest level of the current bucket that still misses pieces.
    std::uint32_t lowest = 0;
    if (!missing_.empty() && in_bucket_locked(static_cast<std::int32_t>(missing_.begin()->first))) {
        lowest = missing_.begin()->first;
    }
    // Noted before the pieces are looked at, because the test for blocked pieces below reads it,
    // and kept as the reference for gate_changed_locked.
    for (auto& [key, state] : peers_) {
        state.lowest = lowest_free_locked(state.free_levels);
    }
    std::vector<lt::download_priority_t> values(priorities_.size(), lt::dont_download);
    for (std::size_t piece = 0; piece < priorities_.size(); ++piece) {
        std::int32_t priority = priorities_[piece];
        if (priority <= 0) {
            continue;
        }
        // A held piece gets 1 whatever its level or bucket, so it is not marked dont_download;
        // libtorrent does not request a piece it has.
        if (have_[piece]) {
            values[piece] = library_priority(1);
            continue;
        }
        auto level = static_cast<std::uint32_t>(priority);
        // With no missing level inside the bucket, or a piece beyond its boundary, the value stays
        // dont_download.
        if (lowest == 0 || !in_bucket_locked(priority)) {
            continue;
        }
        if (sequential) {
            if (level == lowest) {
                values[piece] = library_priority(1);
            }
            continue;
        }
        // Open when it is of the lowest level, when every block is asked for already, or when every
        // peer that holds it holds no free piece of a lower level.
        bool open = level == lowest || taken_[piece];
        if (!open) {
            // A higher-level piece that no known peer holds stays closed. One peer with a lower
            // free level is enough to block: if A holds levels 1 and 5 and B just level 5, a level
            // 5 piece held by both is closed, while one held by B alone is open.
            bool held = false;
            bool blocked = false;
            for (auto const& [key, state] : peers_) {
                if (piece < state.has.size() && state.has[piece]) {
                    held = true;
                    blocked = blocked || (state.lowest != 0 && state.lowest < level);
                }
            }
            open = held && !blocked;
        }
        // Lower levels rank higher in libtorrent's own pick, the lowest at its top priority, which
        // it takes before any other whatever the availability: a peer whose holdings the gate has
        // not applied yet is still asked for its lowest levels first.
        if (open) {
            // With a lowest level of 3, level 3 gets 7, level 4 gets 6, and level 8 and above get
            // 2. The cap at 5 keeps an open piece from reaching 0, which would close it. The
            // subtraction cannot wrap, since a missing piece in the bucket is at the lowest level
            // or above it.
            values[piece] = library_priority(static_cast<int>(7 - std::min<std::uint32_t>(level - lowest, 5)));
        }
    }
    // The mode is set before the priorities that were computed for it, and left alone when it has
    // not changed.
    if (!applied_once_ || sequential != applied_sequential_) {
        target_->set_sequential(sequential);
        applied_sequential_ = sequential;
    }
    // Many gate changes end in the same values, and those cost no call into the torrent.
    if (!applied_once_ || values != applied_) {
        applied_ = std::move(values);
        target_->prioritize_pieces(applied_);
    }
    applied_once_ = true;
}

}  // namespace lt_ext

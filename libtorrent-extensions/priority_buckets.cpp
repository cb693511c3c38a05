#include "libtorrent-extensions/priority_buckets.hpp"

#include <algorithm>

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

constexpr lt::download_priority_t library_priority(int value) {
    return lt::download_priority_t(static_cast<std::uint8_t>(value));
}

}  // namespace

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
    alignment_files_.assign(static_cast<std::size_t>(files.num_files()), false);
    for (lt::file_index_t file : files.file_range()) {
        int index = static_cast<int>(file);
        if (files.pad_file_at(file) || keys.file(index).type == "alignment") {
            alignment_files_[static_cast<std::size_t>(index)] = true;
            if (files.file_size(file) > 0) {
                std::int64_t first = files.file_offset(file) / files.piece_length();
                std::int64_t last = (files.file_offset(file) + files.file_size(file) - 1) / files.piece_length();
                for (std::int64_t piece = first; piece <= last; ++piece) {
                    alignment_pieces_.push_back(static_cast<std::int32_t>(piece));
                }
            }
        }
    }
    std::sort(alignment_pieces_.begin(), alignment_pieces_.end());
    alignment_pieces_.erase(std::unique(alignment_pieces_.begin(), alignment_pieces_.end()), alignment_pieces_.end());
}

void priority_buckets::set_piece_priorities(std::vector<std::int32_t> const& priorities, int pick_behavior) {
    std::lock_guard<std::mutex> lock(mutex_);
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
    check_locked();
    applied_once_ = false;
    apply_locked();
    bool seed = have_count_ == static_cast<int>(have_.size());
    if (!seed && alerts_ != nullptr && alerts_->should_post(progress_category)) {
        alerts_->post(std::make_unique<piece_priorities_changed_alert>(handle_, info_hash_, name_));
    }
}

void priority_buckets::set_priority_buckets(std::vector<std::uint32_t> const& boundaries) {
    std::lock_guard<std::mutex> lock(mutex_);
    boundaries_ = boundaries;
    current_ = boundaries_.empty() ? no_bucket : 0;
    check_due_ = !boundaries_.empty();
    apply_locked();
}

void priority_buckets::reset_have() {
    std::lock_guard<std::mutex> lock(mutex_);
    awaiting_.clear();
    std::fill(have_.begin(), have_.end(), false);
    have_count_ = 0;
    missing_.clear();
    for (std::int32_t priority : priorities_) {
        add_missing_locked(priority, 1);
    }
    current_ = boundaries_.empty() ? no_bucket : 0;
    check_due_ = !boundaries_.empty();
    apply_locked();
}

void priority_buckets::set_have(lt::typed_bitfield<lt::piece_index_t> const& have) {
    std::lock_guard<std::mutex> lock(mutex_);
    awaiting_.clear();
    for (std::size_t piece = 0; piece < have_.size(); ++piece) {
        lt::piece_index_t index(static_cast<int>(piece));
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
        if (it->second) {
            mark_have_locked(static_cast<std::size_t>(it->first), true);
            it = awaiting_.erase(it);
            promoted = true;
        } else {
            it->second = true;
            ++it;
        }
    }
    if (check_due_ || promoted) {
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
    return current_ == no_bucket ? 0 : boundaries_[static_cast<std::size_t>(current_)];
}

std::vector<std::uint32_t> priority_buckets::boundaries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return boundaries_;
}

bool priority_buckets::in_current_bucket(lt::piece_index_t piece) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto index = static_cast<std::size_t>(static_cast<int>(piece));
    return index < priorities_.size() && in_bucket_locked(priorities_[index]);
}

bool priority_buckets::is_piece_free(lt::piece_index_t piece) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto index = static_cast<std::size_t>(static_cast<int>(piece));
    return index < priorities_.size() && priorities_[index] > 0 && !have_[index] &&
           in_bucket_locked(priorities_[index]);
}

std::int32_t priority_buckets::pieces_left() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::int32_t left = 0;
    for (auto const& [priority, count] : missing_) {
        if (!in_bucket_locked(static_cast<std::int32_t>(priority))) {
            break;
        }
        left += count;
    }
    return left;
}

bool priority_buckets::wanted_complete() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A piece libtorrent already has counts, even while its alert is still on the way.
    int missing = 0;
    for (auto const& [priority, count] : missing_) {
        missing += count;
    }
    for (auto const& [piece, passed] : awaiting_) {
        if (priorities_[static_cast<std::size_t>(piece)] > 0) {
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
    if (count <= 0) {
        missing_.erase(key);
    }
}

void priority_buckets::mark_have_locked(std::size_t piece, bool present) {
    if (present != have_[piece]) {
        have_[piece] = present;
        have_count_ += present ? 1 : -1;
        add_missing_locked(priorities_[piece], present ? -1 : 1);
    }
}

void priority_buckets::check_locked() {
    check_due_ = false;
    while (current_ != no_bucket) {
        std::uint32_t boundary = boundaries_[static_cast<std::size_t>(current_)];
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

void priority_buckets::apply_locked() {
    bool sequential = pick_behavior_ != 0;
    int open = sequential ? 1 : open_levels;
    // The lowest levels of the current bucket that still miss pieces, each with its library priority.
    std::map<std::uint32_t, int> opened;
    for (auto const& [priority, count] : missing_) {
        if (static_cast<int>(opened.size()) == open || !in_bucket_locked(static_cast<std::int32_t>(priority))) {
            break;
        }
        opened[priority] = sequential ? 1 : 7 - static_cast<int>(opened.size());
    }
    std::vector<lt::download_priority_t> values(priorities_.size(), lt::dont_download);
    for (std::size_t piece = 0; piece < priorities_.size(); ++piece) {
        std::int32_t priority = priorities_[piece];
        if (priority <= 0) {
            continue;
        }
        if (have_[piece]) {
            values[piece] = library_priority(1);
            continue;
        }
        auto found = opened.find(static_cast<std::uint32_t>(priority));
        if (found != opened.end()) {
            values[piece] = library_priority(found->second);
        }
    }
    if (!applied_once_ || sequential != applied_sequential_) {
        target_->set_sequential(sequential);
        applied_sequential_ = sequential;
    }
    if (!applied_once_ || values != applied_) {
        applied_ = std::move(values);
        target_->prioritize_pieces(applied_);
    }
    applied_once_ = true;
}

}  // namespace lt_ext

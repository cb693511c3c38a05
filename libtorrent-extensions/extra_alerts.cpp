/*
 * Builds the messages of the extra alerts and implements the queue that carries them from the
 * threads that post them to the loop that reads them. A poster may ask should_post first, then
 * hands its alert to post(), which stores it and calls the notify callback; the reader takes
 * everything at once with pop_alerts. One mutex guards the queue, its mask, its limit and the
 * callback.
 */
#include "libtorrent-extensions/extra_alerts.hpp"

#include <cstdarg>
#include <cstdio>
#include <utility>

namespace lt_ext {

// vsnprintf cuts what does not fit and still closes it with a zero. A torrent name of 400
// characters therefore fills the buffer, and the words after it are lost.
std::string format_alert_text(char const* format, ...) {
    char buffer[300] = {};
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof(buffer), format, arguments);
    va_end(arguments);
    return buffer;
}

// The time is that of the alert's creation, not of its queueing.
extra_alert::extra_alert(lt::torrent_handle const& h, lt::sha1_hash const& hash, std::string name)
    : handle(h), info_hash(hash), torrent_name(std::move(name)), timestamp(lt::clock_type::now()) {}

extra_alert::~extra_alert() = default;

log_alert::log_alert(lt::torrent_handle const& h, lt::sha1_hash const& hash, std::string name, std::string text)
    : extra_alert(h, hash, std::move(name)), msg(std::move(text)) {}

piece_invalid_alert::piece_invalid_alert(lt::torrent_handle const& h, lt::sha1_hash const& hash, std::string name,
                                         lt::piece_index_t piece)
    : extra_alert(h, hash, std::move(name)), piece_index(static_cast<std::int32_t>(piece)) {}

std::string piece_invalid_alert::message() const {
    return format_alert_text("%s piece invalid: %d", torrent_name.c_str(), piece_index);
}

std::string download_inactivity_alert::message() const {
    return format_alert_text("%s download inactivity.", torrent_name.c_str());
}

std::string piece_priorities_changed_alert::message() const {
    return format_alert_text("%s piece priorities changed.", torrent_name.c_str());
}

priority_bucket_complete_alert::priority_bucket_complete_alert(lt::torrent_handle const& h,
                                                               lt::sha1_hash const& hash, std::string name,
                                                               std::uint32_t boundary)
    : extra_alert(h, hash, std::move(name)), bucket(boundary) {}

// Printed as unsigned, since a boundary of 2147483648 would show as negative with %d.
std::string priority_bucket_complete_alert::message() const {
    return format_alert_text("%s priority bucket complete: %u", torrent_name.c_str(), bucket);
}

files_released_alert::files_released_alert(lt::torrent_handle const& h, lt::sha1_hash const& hash, std::string name,
                                           bool all_written)
    : extra_alert(h, hash, std::move(name)), written(all_written) {}

std::string files_released_alert::message() const {
    return written ? format_alert_text("%s files released.", torrent_name.c_str())
                   : format_alert_text("%s files released; data waits for disk space.", torrent_name.c_str());
}

// ---- Queue ---------------------------------------------------------------------------------------

extra_alert_queue::extra_alert_queue(int limit, lt::alert_category_t mask) : mask_(mask), limit_(limit) {}

void extra_alert_queue::set_alert_mask(lt::alert_category_t mask) {
    std::lock_guard<std::mutex> lock(mutex_);
    mask_ = mask;
}

lt::alert_category_t extra_alert_queue::alert_mask() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mask_;
}

// Lowering the limit drops nothing already queued; it only affects later posts.
void extra_alert_queue::set_limit(int limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = limit;
}

bool extra_alert_queue::should_post(lt::alert_category_t category) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A limit of 0 or less counts as 0. Cast directly, a negative one would become a huge size and
    // lift the limit.
    return (mask_ & category) && alerts_.size() < static_cast<std::size_t>(limit_ > 0 ? limit_ : 0);
}

// Does not look at the mask, which only should_post applies. With a limit of 2000 and 2000 alerts
// queued, a discardable one is dropped and any other becomes the 2001st.
bool extra_alert_queue::post(std::unique_ptr<extra_alert> alert) {
    if (alert == nullptr) {
        return false;
    }
    std::function<void()> notify;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (alert->discardable() && alerts_.size() >= static_cast<std::size_t>(limit_ > 0 ? limit_ : 0)) {
            return false;
        }
        alerts_.push_back(std::move(alert));
        // Copied under the lock and called after it, so that the callback may itself call
        // pop_alerts without a deadlock.
        notify = notify_;
    }
    if (notify) {
        notify();
    }
    return true;
}

void extra_alert_queue::pop_alerts(std::vector<std::unique_ptr<extra_alert>>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& alert : alerts_) {
        out.push_back(std::move(alert));
    }
    // The moves leave null pointers behind, which must not be handed out next time.
    alerts_.clear();
}

std::size_t extra_alert_queue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return alerts_.size();
}

// A post under way may still call the old callback after this returns, so what that one uses must
// live on a little longer. An empty function turns notifying off.
void extra_alert_queue::set_notify(std::function<void()> notify) {
    std::lock_guard<std::mutex> lock(mutex_);
    notify_ = std::move(notify);
}

}  // namespace lt_ext

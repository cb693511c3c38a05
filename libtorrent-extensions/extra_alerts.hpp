// The engine's own events about a torrent, beside libtorrent's alerts. libtorrent 2.0's alert queue
// takes only the library's own alert types, so these travel on a queue of the downloader's
// (extra_alert_queue), which the same loop drains that pops the session's alerts. Each carries the
// torrent's handle, its info-hash (events from the disk threads know only that) and its name, and
// answers like a torrent alert: a type number, a class name, a message and a category.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <libtorrent/alert.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/time.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/units.hpp>

namespace lt_ext {

// The categories of the extra alerts: libtorrent's status bit, and the progress bit that 2.0 no
// longer gives any alert of its own (the downloader's mask keeps it for these).
constexpr lt::alert_category_t status_category{0x40u};
constexpr lt::alert_category_t progress_category{0x80u};

// Formats into a zero-filled buffer of 300 bytes: at most 299 characters.
std::string format_alert_text(char const* format, ...) __attribute__((format(printf, 1, 2)));

struct extra_alert {
    extra_alert(lt::torrent_handle const& h, lt::sha1_hash const& hash, std::string name);
    extra_alert(extra_alert const&) = default;
    virtual ~extra_alert();

    virtual int type() const noexcept = 0;
    virtual char const* what() const noexcept = 0;
    virtual std::string message() const = 0;
    virtual lt::alert_category_t category() const noexcept = 0;
    // Discardable alerts are dropped when the queue is at its limit; the others are queued anyway.
    virtual bool discardable() const noexcept = 0;
    virtual std::unique_ptr<extra_alert> clone() const = 0;

    lt::torrent_handle handle;
    lt::sha1_hash info_hash;
    std::string torrent_name;
    lt::time_point timestamp;
};

template <class T>
T const* extra_alert_cast(extra_alert const* alert) {
    return alert != nullptr && alert->type() == T::alert_type ? static_cast<T const*>(alert) : nullptr;
}

// A line of text about a torrent (a peer about to be snubbed, for one).
struct log_alert final : extra_alert {
    static constexpr int alert_type = 1478;
    log_alert(lt::torrent_handle const& h, lt::sha1_hash const& hash, std::string name, std::string text);
    int type() const noexcept override { return alert_type; }
    char const* what() const noexcept override { return "log_alert"; }
    // The text as stored, of any length.
    std::string message() const override { return msg; }
    lt::alert_category_t category() const noexcept override { return status_category; }
    bool discardable() const noexcept override { return false; }
    std::unique_ptr<extra_alert> clone() const override { return std::make_unique<log_alert>(*this); }
    std::string msg;
};

// The data at a piece's place matches the hash of no piece.
struct piece_invalid_alert final : extra_alert {
    static constexpr int alert_type = 1456;
    piece_invalid_alert(lt::torrent_handle const& h, lt::sha1_hash const& hash, std::string name,
                        lt::piece_index_t piece);
    int type() const noexcept override { return alert_type; }
    char const* what() const noexcept override { return "piece_invalid_alert"; }
    std::string message() const override;
    lt::alert_category_t category() const noexcept override { return status_category; }
    bool discardable() const noexcept override { return false; }
    std::unique_ptr<extra_alert> clone() const override { return std::make_unique<piece_invalid_alert>(*this); }
    std::int32_t piece_index;
};

// A downloading torrent received no payload for longer than the inactivity interval.
struct download_inactivity_alert final : extra_alert {
    static constexpr int alert_type = 1386;
    using extra_alert::extra_alert;
    int type() const noexcept override { return alert_type; }
    char const* what() const noexcept override { return "download_inactivity_alert"; }
    std::string message() const override;
    lt::alert_category_t category() const noexcept override { return progress_category; }
    bool discardable() const noexcept override { return true; }
    std::unique_ptr<extra_alert> clone() const override { return std::make_unique<download_inactivity_alert>(*this); }
};

// The piece priorities of a torrent that is not a seed were set.
struct piece_priorities_changed_alert final : extra_alert {
    static constexpr int alert_type = 1403;
    using extra_alert::extra_alert;
    int type() const noexcept override { return alert_type; }
    char const* what() const noexcept override { return "piece_priorities_changed_alert"; }
    std::string message() const override;
    lt::alert_category_t category() const noexcept override { return progress_category; }
    bool discardable() const noexcept override { return true; }
    std::unique_ptr<extra_alert> clone() const override {
        return std::make_unique<piece_priorities_changed_alert>(*this);
    }
};

// Every piece of a priority bucket is present. bucket is the bucket's boundary (its threshold plus
// one, an unsigned 32-bit value: a threshold of 2147483647 gives 2147483648).
struct priority_bucket_complete_alert final : extra_alert {
    static constexpr int alert_type = 1419;
    priority_bucket_complete_alert(lt::torrent_handle const& h, lt::sha1_hash const& hash, std::string name,
                                   std::uint32_t boundary);
    int type() const noexcept override { return alert_type; }
    char const* what() const noexcept override { return "priority_bucket_complete_alert"; }
    std::string message() const override;
    lt::alert_category_t category() const noexcept override { return progress_category; }
    bool discardable() const noexcept override { return true; }
    std::unique_ptr<extra_alert> clone() const override {
        return std::make_unique<priority_bucket_complete_alert>(*this);
    }
    std::uint32_t bucket;
};

// libtorrent closed the torrent's files (it does so when a download finishes). 2.0 has no alert of
// its own for this; the disk I/O reports it. written is false when data of the download could not
// reach the disk yet (a full disk): the files are closed but not done.
struct files_released_alert final : extra_alert {
    static constexpr int alert_type = 1490;
    files_released_alert(lt::torrent_handle const& h, lt::sha1_hash const& hash, std::string name, bool all_written);
    int type() const noexcept override { return alert_type; }
    char const* what() const noexcept override { return "files_released_alert"; }
    std::string message() const override;
    lt::alert_category_t category() const noexcept override { return status_category; }
    bool discardable() const noexcept override { return false; }
    std::unique_ptr<extra_alert> clone() const override { return std::make_unique<files_released_alert>(*this); }

    bool written;
};

// The downloader's queue of extra alerts. Safe from any thread.
class extra_alert_queue {
public:
    explicit extra_alert_queue(int limit = 2000, lt::alert_category_t mask = status_category | progress_category);

    void set_alert_mask(lt::alert_category_t mask);
    lt::alert_category_t alert_mask() const;
    void set_limit(int limit);

    // Whether an alert of the category would be taken now: the mask has it and the queue is below
    // its limit.
    bool should_post(lt::alert_category_t category) const;
    // Queues the alert; a discardable alert is dropped while the queue holds its limit. False when
    // it was dropped.
    bool post(std::unique_ptr<extra_alert> alert);
    // Moves every queued alert into out (after what it holds), oldest first.
    void pop_alerts(std::vector<std::unique_ptr<extra_alert>>& out);
    std::size_t size() const;

    // Called (outside the queue's lock) whenever an alert was queued.
    void set_notify(std::function<void()> notify);

private:
    mutable std::mutex mutex_;
    std::deque<std::unique_ptr<extra_alert>> alerts_;
    std::function<void()> notify_;
    lt::alert_category_t mask_;
    int limit_;
};

}  // namespace lt_ext

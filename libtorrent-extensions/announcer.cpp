/*
 * Keeps a table of torrents and one background thread that talks to their trackers. The calls that
 * add, remove, pause or hurry a torrent only change that table, or the list of "stopped" events
 * still owed, under the mutex and wake the thread. run() picks what is due, sends it without the
 * lock from a copy of the entry, and stores the copy back with its next time. announce() walks the
 * trackers through ask(), passes on a reply's peers and direct list, and posts the alerts. At the
 * end, stop_announcing joins the thread before it sends the last stops from threads of its own.
 */
#include "libtorrent-extensions/announcer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <libtorrent/address.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/socket.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "libtorrent-extensions/tracker_extensions.hpp"
#include "libtorrent-extensions/udp_tracker.hpp"

namespace lt_ext {

announce_alert::announce_alert(lt::torrent_handle const& h, lt::sha1_hash const& hash, std::string name,
                               kind what_happened, std::string tracker_url)
    : extra_alert(h, hash, std::move(name)), outcome(what_happened), url(std::move(tracker_url)) {}

// One class answers under three names, chosen by outcome, while type() stays the same for all of
// them.
char const* announce_alert::what() const noexcept {
    switch (outcome) {
        case kind::reply:
            return "tracker_reply_alert";
        case kind::warning:
            return "tracker_warning_alert";
        // Leaves the switch for the return below it, so that every path out of the function
        // returns a name.
        case kind::error:
            break;
    }
    return "tracker_error_alert";
}

// The text of an error already names an HTTP failure, so the status shows twice: torrent "a" at
// tracker "u" with status 404 gives "a (u) error 404: HTTP status 404".
std::string announce_alert::message() const {
    std::string head = torrent_name + " (" + url + ")";
    switch (outcome) {
        case kind::reply:
            return tracker_reply_message(head, num_peers, threshold, direct_urls);
        case kind::warning:
            return head + " warning: " + text;
        case kind::error:
            break;
    }
    return head + " error " + std::to_string(status) + ": " + text;
}

namespace {

using clock = std::chrono::steady_clock;

// One torrent's announce state. It sits in state::entries while the torrent is known and moves to
// state::stops when a started torrent is removed. The announcer's thread works on a copy, so
// whatever announce() changes in it lasts only once run() has stored the copy back.
struct entry {
    lt::torrent_handle handle;
    lt::sha1_hash info_hash;
    std::string name;
    std::vector<std::string> trackers;
    // Each tracker's "tracker id", sent back with its next announces.
    std::vector<std::string> tracker_ids;
    // The tracker whose reply served last (-1: none yet).
    int serving = -1;
    // Its last "stopped" got an answer.
    bool stop_answered = false;
    // Handed, with the cookie, to apply_direct_answer at each reply that serves.
    std::vector<std::string> direct_urls;
    std::string cookie;
    std::int64_t size = 0;  // the torrent's bytes
    clock::time_point next;  // when the announcer looks at it again
    clock::time_point due;   // when its next regular announce goes
    // A "started" went through and no "stopped" has followed it; only then is a "stopped" owed at
    // a pause, a removal or the end.
    bool started = false;
    // Also set when the torrent was already complete at its "started", so that no "completed"
    // follows for it.
    bool completed = false;
    // Rounds in a row in which no tracker gave a usable reply. It sets the retry delay, and run()
    // reads 0 after an announce as success.
    int failures = 0;
    // Stopped by a pause: its "started" goes again once it runs.
    bool paused = false;
    // Asked for by pause_torrent and announce_now; requests counts them, so that an announce under
    // way when one came does not overwrite it.
    bool pause_requested = false;
    std::uint64_t requests = 0;
    // The figures of its last announce (a removed torrent's "stopped" goes with them).
    lt::torrent_status last_status;
};

// The prefix has 8 characters and the loop adds 12, for the 20 that the BitTorrent protocol asks
// of a peer id. The "- 1" keeps the string's closing zero out of the draw: 62 characters, indexes
// 0 to 61.
std::string random_peer_id() {
    static char const alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::random_device device;
    std::string id = "-ZT0000-";
    while (id.size() < 20) {
        id += alphabet[device() % (sizeof alphabet - 1)];
    }
    return id;
}

}  // namespace

// What the announcer's thread and the public calls share. mutex guards stopping, settings,
// threshold, entries and stops; it is not held during network requests, so callers do not wait for
// a slow tracker.
struct announcer::state {
    lt::session& session;
    extra_alert_queue& alerts;
    web_fetcher* fetcher;
    // Drawn once, like key, and the same for all torrents of this announcer. Neither changes
    // afterwards, so announces read them without the lock.
    std::string peer_id = random_peer_id();
    std::uint32_t key = std::random_device()();

    mutable std::mutex mutex;
    std::condition_variable wake;
    // Ends run() for good, unlike abort, which only cuts requests short and is cleared again for
    // the final stops.
    bool stopping = false;
    announcer_settings settings;
    std::int32_t threshold = 0;
    std::map<lt::torrent_handle, entry> entries;
    // Removed torrents whose "stopped" is still to be sent, each with the serving tracker and
    // tracker ids it needs for that.
    std::vector<entry> stops;
    std::thread thread;
    // Set at the end: an announce under way gives up.
    std::atomic<bool> abort{false};
    // The senders of stop_announcing use this one client side by side, so its announce has to
    // allow concurrent calls.
    udp_tracker_client udp;

    state(lt::session& s, extra_alert_queue& a, web_fetcher* f) : session(s), alerts(a), fetcher(f) {}

    void run();
    // One announce to one tracker over its protocol: false, with the HTTP status (0 when no answer
    // came) and the failure, when no reply could be read.
    bool ask(std::string const& tracker, announce_request const& request, std::string const& user_agent,
             std::chrono::milliseconds timeout, tracker_reply& reply, long& status, std::string& error);
    // Announces the entry (a copy, outside the lock) and returns when to announce it next.
    clock::time_point announce(entry& e, lt::torrent_status const& status, std::string const& event,
                               announcer_settings const& current, std::chrono::milliseconds timeout);
    // A timeout of 0 or less in the settings becomes one second.
    std::chrono::milliseconds timeout_of(announcer_settings const& current) const {
        return std::chrono::seconds(std::max(1L, current.timeout));
    }
    void post(entry const& e, announce_alert::kind kind, std::string const& url, long status, std::string text);
    void stop_thread();
};

// Reports warnings and errors; announce() builds the reply alert itself. The URL goes through
// redact_url before it enters the alert. Call it without the mutex: the queue runs its notify
// callback on this thread, and a callback that called back into the announcer would otherwise
// deadlock.
void announcer::state::post(entry const& e, announce_alert::kind kind, std::string const& url, long status,
                            std::string text) {
    auto alert = std::make_unique<announce_alert>(e.handle, e.info_hash, e.name, kind, redact_url(url));
    alert->status = status;
    alert->text = std::move(text);
    alerts.post(std::move(alert));
}

// Picks the protocol by the URL's prefix and brings both to the same terms. A UDP answer counts as
// status 200, since UDP has no HTTP status. An HTTP body that cannot be parsed returns false with
// status 200, which tells it apart from no answer (0).
bool announcer::state::ask(std::string const& tracker, announce_request const& request, std::string const& user_agent,
                           std::chrono::milliseconds timeout, tracker_reply& reply, long& status, std::string& error) {
    if (tracker.rfind("udp://", 0) == 0) {
        udp_announce_outcome outcome = udp.announce(tracker, request, timeout, &abort);
        if (!outcome.answered) {
            status = 0;
            error = outcome.error;
            return false;
        }
        status = 200;
        reply = std::move(outcome.reply);
        return true;
    }
    announce_outcome outcome = send_announce(announce_url(tracker, request), user_agent, timeout, &abort);
    status = outcome.status;
    if (outcome.status != 200) {
        error = outcome.status == 0 ? outcome.error : "HTTP status " + std::to_string(outcome.status);
        return false;
    }
    return parse_tracker_reply(lt::span<char const>(outcome.body.data(), static_cast<std::ptrdiff_t>(outcome.body.size())),
                               reply, error);
}

// Sends one event, or a regular announce when event is empty, and tries the trackers in order
// until one gives a usable reply. It changes e (serving, tracker ids, failures, stop_answered) and
// takes the mutex itself for the threshold, so the caller must not hold it. For "stopped" the
// returned time means nothing.
clock::time_point announcer::state::announce(entry& e, lt::torrent_status const& status, std::string const& event,
                                             announcer_settings const& current, std::chrono::milliseconds timeout) {
    announce_request request;
    request.info_hash = e.info_hash;
    request.peer_id = peer_id;
    request.port = session.listen_port();
    request.uploaded = status.total_payload_upload;
    request.downloaded = status.total_payload_download;
    // Held at 0 or above, so that total_done beyond the known size cannot give a negative count.
    request.left = std::max<std::int64_t>(0, e.size - status.total_done);
    request.corrupt = status.total_failed_bytes;
    request.redundant = status.total_redundant_bytes;
    // A torrent that leaves has no use for peers.
    request.num_want = event == "stopped" ? 0 : current.num_want;
    request.key = key;
    if (fetcher != nullptr) {
        std::int64_t rate = 0;
        fetcher->counters(e.handle, &rate, &request.direct);
    }
    request.xl = current.xl;
    request.event = event;
    // Uses the failures before this round: with an interval of 60 the waits are 60, 120, 240, 480,
    // 960 and then 1920 seconds, where the cap of 5 on the shift holds them.
    auto const retry = std::chrono::seconds(std::max(1, current.retry_interval) << std::min(e.failures, 5));
    // Gives each tracker a slot, empty at first, since the loop below indexes both lists alike.
    e.tracker_ids.resize(e.trackers.size());
    // "stopped" goes to the tracker that knows the torrent, as libtorrent's client sends it.
    bool const stopping_event = event == "stopped";
    std::size_t first = 0;
    std::size_t last = e.trackers.size();
    if (stopping_event) {
        // No tracker has served this torrent yet, so there is none to tell.
        if (e.serving < 0 || static_cast<std::size_t>(e.serving) >= e.trackers.size()) {
            return clock::now();
        }
        first = static_cast<std::size_t>(e.serving);
        last = first + 1;
    }
    for (std::size_t index = first; index < last; ++index) {
        std::string const& tracker = e.trackers[index];
        request.tracker_id = e.tracker_ids[index];
        tracker_reply reply;
        long http_status = 0;
        std::string error;
        bool const read = ask(tracker, request, current.user_agent, timeout, reply, http_status, error);
        if (stopping_event) {
            // Any HTTP status counts as an answer, even an error. Only silence leaves this false,
            // which makes run() queue the stop again when the end cut it short.
            e.stop_answered = read || http_status != 0;
            return clock::now();
        }
        // Checked before the result is judged: a request cut short by the end must neither be
        // reported as a tracker error nor count as a failure.
        if (abort.load()) {
            return clock::now();
        }
        if (!read) {
            post(e, announce_alert::kind::error, tracker, http_status, error);
            continue;
        }
        // The tracker answered but refused the announce, so the next one is tried, as after no
        // answer.
        if (!reply.failure_reason.empty()) {
            post(e, announce_alert::kind::error, tracker, 200, reply.failure_reason);
            continue;
        }
        // A reply without an id leaves the earlier one in place for the next announces.
        if (!reply.tracker_id.empty()) {
            e.tracker_ids[index] = reply.tracker_id;
        }
        e.serving = static_cast<int>(index);
        if (!reply.warning_message.empty()) {
            post(e, announce_alert::kind::warning, tracker, 200, reply.warning_message);
        }
        std::vector<std::string> applied;
        if (fetcher != nullptr) {
            std::int32_t threshold_now = 0;
            {
                // The lock is taken twice, for the read and for the write, and not held across the
                // call between them. No update is lost, because only the announcer's thread gets
                // here: a "stopped", which other threads send too, has returned above.
                std::lock_guard<std::mutex> lock(mutex);
                threshold_now = threshold;
            }
            applied = apply_direct_answer(*fetcher, e.handle, e.direct_urls, e.cookie, reply.direct, threshold_now);
            std::lock_guard<std::mutex> lock(mutex);
            threshold = threshold_now;
        }
        for (auto const& [address_text, port] : reply.peers) {
            lt::error_code ec;
            lt::address address = lt::make_address(address_text, ec);
            // The port is checked before the cast to 16 bits, which would otherwise turn 70000
            // into 4464. Entries that are not a literal IP address are skipped as well, since
            // make_address resolves no names.
            if (ec || port <= 0 || port > 65535) {
                continue;
            }
            try {
                // As libtorrent names a tracker's peers: without the uTP flag, which would mark a peer
                // that only answered over TCP as a uTP peer again at every announce.
                e.handle.connect_peer(lt::tcp::endpoint(address, static_cast<std::uint16_t>(port)),
                                      lt::peer_info::tracker, lt::pex_encryption);
            } catch (lt::system_error const&) {
                break;  // the torrent was removed meanwhile
            }
        }
        auto alert = std::make_unique<announce_alert>(e.handle, e.info_hash, e.name, announce_alert::kind::reply,
                                                      redact_url(tracker));
        // Counts the peers the tracker listed, including those skipped above.
        alert->num_peers = static_cast<std::uint32_t>(reply.peers.size());
        alert->direct_urls = std::move(applied);
        alert->threshold = reply.direct.threshold;
        alert->status = 200;
        alerts.post(std::move(alert));
        e.failures = 0;
        // The longest of the four wins: a reply with interval 1800 and min_interval 900 gives 1800
        // seconds, and one that names neither still waits min_interval from the settings, or at
        // least a second.
        int interval = std::max({reply.interval, reply.min_interval, current.min_interval, 1});
        return clock::now() + std::chrono::seconds(interval);
    }
    // Reached only when every tracker failed; a round counts once, however many trackers it tried.
    ++e.failures;
    return clock::now() + retry;
}

// The thread's loop. Each pass takes the owed stops and the due handles under the lock, works
// through them without it, then sleeps until the next entry is due or a call wakes it. Settings
// are copied once per pass, so a change applies from the next pass on.
void announcer::state::run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        std::vector<entry> due_stops;
        due_stops.swap(stops);
        std::vector<lt::torrent_handle> due;
        clock::time_point now = clock::now();
        // The longest sleep: a pass comes at least every second while nothing else is due.
        clock::time_point next = now + std::chrono::seconds(1);
        for (auto& [handle, e] : entries) {
            if (e.next <= now) {
                due.push_back(handle);
            } else {
                next = std::min(next, e.next);
            }
        }
        announcer_settings current = settings;
        lock.unlock();
        for (entry& e : due_stops) {
            if (!abort.load()) {
                announce(e, e.last_status, "stopped", current, timeout_of(current));
            }
            if (abort.load() && !e.stop_answered) {
                // Cut short by the end, which sends it again within its own budget.
                std::lock_guard<std::mutex> keep(mutex);
                stops.push_back(std::move(e));
            }
        }
        for (lt::torrent_handle const& handle : due) {
            entry e;
            {
                std::lock_guard<std::mutex> copy(mutex);
                auto found = entries.find(handle);
                // Once the end has begun no further announce starts; the entry stays in the table,
                // where stop_announcing finds it.
                if (found == entries.end() || stopping) {
                    continue;
                }
                e = found->second;
                // This pass takes the pause asked for: only one asked for meanwhile remains.
                found->second.pause_requested = false;
            }
            lt::torrent_status status;
            try {
                status = handle.status();
            } catch (lt::system_error const&) {
                continue;  // the torrent went
            }
            clock::time_point when;
            // A paused session holds every torrent, whose own flag stays as it was.
            bool running = !(status.flags & lt::torrent_flags::paused) && !session.is_paused();
            // The size stays 0 when the metadata was not there at add_torrent. Without the check
            // for that, 0 bytes done out of 0 would pass for complete.
            bool seeding = status.is_seeding || (e.size > 0 && status.total_done >= e.size);
            if (e.pause_requested) {
                e.pause_requested = false;
                if (e.started) {
                    announce(e, status, "stopped", current, timeout_of(current));
                    e.started = false;
                    e.failures = 0;
                }
                e.paused = true;
            }
            if (!e.started && !running) {
                // The first announce goes as soon as the torrent runs (libtorrent's client did so); a
                // torrent stopped by a pause is hurried by its resume (announce_now).
                when = clock::now() + std::chrono::milliseconds(e.paused ? 1000 : 50);
            } else if (!e.started) {
                when = e.due = announce(e, status, "started", current, timeout_of(current));
                // announce() sets failures to 0 on a usable reply and raises it when all trackers
                // fail. After a failure started stays false, so the retry sends "started" again
                // instead of a regular announce.
                e.started = e.failures == 0;
                e.completed = seeding;
            } else if (seeding && !e.completed) {
                when = e.due = announce(e, status, "completed", current, timeout_of(current));
                e.completed = e.failures == 0;
            } else if (running) {
                // A pass that a request hurried sends only the events above.
                when = e.due <= clock::now() ? (e.due = announce(e, status, "", current, timeout_of(current))) : e.due;
            } else {
                when = clock::now() + std::chrono::seconds(1);  // a paused torrent waits to run again
            }
            std::lock_guard<std::mutex> store(mutex);
            auto found = entries.find(handle);
            // A torrent removed during the announce is not put back.
            if (found != entries.end()) {
                // A pause or a resume that came meanwhile is handled in the next pass.
                bool requested = found->second.requests != e.requests;
                e.pause_requested = found->second.pause_requested;
                e.requests = found->second.requests;
                e.next = requested ? clock::now() : when;
                e.last_status = status;
                found->second = std::move(e);
            }
        }
        lock.lock();
        // Stops that came in during the pass sent their wake-up while nobody waited, so the wait
        // is skipped for them.
        if (!stopping && stops.empty()) {
            // The condition looks at the entries again because pause_torrent, announce_now and
            // add_torrent set next to the present before they notify.
            wake.wait_until(lock, next, [this] {
                if (stopping || !stops.empty()) {
                    return true;
                }
                auto now_inner = clock::now();
                for (auto const& [handle, e] : entries) {
                    if (e.next <= now_inner) {
                        return true;
                    }
                }
                return false;
            });
        }
    }
}

announcer::announcer(lt::session& session, extra_alert_queue& alerts, web_fetcher* fetcher)
    : state_(std::make_unique<state>(session, alerts, fetcher)) {
    // Started in the body, once state is complete. The raw pointer stays valid because the thread
    // is joined before state_ goes.
    state_->thread = std::thread([s = state_.get()] { s->run(); });
}

// After stop_announcing the thread is already joined and nothing is left to do. Destroying a
// std::thread that is still joinable would end the program.
announcer::~announcer() {
    if (state_->thread.joinable()) {
        state_->stop_thread();
    }
}

// stopping is set under the mutex, so that run() cannot test it and then sleep through the
// notification. abort makes a request under way give up, which keeps the join short. Once it
// returns, run() no longer touches the state.
void announcer::state::stop_thread() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    abort.store(true);
    wake.notify_all();
    thread.join();
}

void announcer::stop_announcing(std::chrono::milliseconds budget) {
    if (!state_->thread.joinable()) {
        return;
    }
    state_->stop_thread();
    std::vector<entry> last;
    announcer_settings current;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Holds the removals not yet sent and those run() put back because the end cut them short.
        last.swap(state_->stops);
        for (auto& [handle, e] : state_->entries) {
            if (e.started) {
                last.push_back(std::move(e));
            }
        }
        state_->entries.clear();
        current = state_->settings;
    }
    // The stops have a budget of their own; each tracker gets them at once, side by side.
    state_->abort.store(false);
    auto const deadline = clock::now() + budget;
    std::vector<std::thread> senders;
    senders.reserve(last.size());
    for (entry& e : last) {
        // Each sender works on its own element of last. The references hold because last no longer
        // changes and all senders are joined before it goes out of scope.
        senders.emplace_back([this, &e, &current, deadline] {
            lt::torrent_status status = e.last_status;
            try {
                status = e.handle.status();
            } catch (lt::system_error const&) {
                // removed meanwhile: the figures of its last announce serve
            }
            // The deadline is common to all: with a budget of 3000 ms, a sender that gets here
            // after 200 ms has 2800 left. With nothing left it sends nothing.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() > 0) {
                state_->announce(e, status, "stopped", current, left);
            }
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
}

void announcer::apply_settings(announcer_settings const& settings) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->settings = settings;
}

announcer_settings announcer::settings() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->settings;
}

// A torrent without trackers is not kept, so later calls for its handle do nothing. Adding a
// handle again replaces its entry, with its serving tracker and its started state.
void announcer::add_torrent(lt::torrent_handle const& handle, std::string const& name, std::vector<std::string> trackers,
                            std::vector<std::string> direct_urls, std::string cookie) {
    if (trackers.empty()) {
        return;
    }
    entry e;
    e.handle = handle;
    e.info_hash = handle.info_hashes().get_best();
    e.name = name;
    e.trackers = std::move(trackers);
    e.direct_urls = std::move(direct_urls);
    e.cookie = std::move(cookie);
    if (std::shared_ptr<lt::torrent_info const> info = handle.torrent_file()) {
        e.size = info->total_size();
    }
    // Due at once, so the next pass looks at it; run() holds the "started" back until the torrent
    // runs.
    e.next = e.due = clock::now();
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->entries[handle] = std::move(e);
    }
    state_->wake.notify_all();
}

void announcer::remove_torrent(lt::torrent_handle const& handle) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto found = state_->entries.find(handle);
        if (found == state_->entries.end()) {
            return;
        }
        // The whole entry moves to stops, since the stop needs its serving tracker, tracker id and
        // last figures. One that had not started just goes.
        if (found->second.started) {
            state_->stops.push_back(std::move(found->second));
        }
        state_->entries.erase(found);
    }
    state_->wake.notify_all();
}

// Pause the torrent in libtorrent first: a pass that still finds it running sends "stopped" and
// then "started" again straight away.
void announcer::pause_torrent(lt::torrent_handle const& handle) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto found = state_->entries.find(handle);
        if (found == state_->entries.end()) {
            return;
        }
        found->second.pause_requested = true;
        ++found->second.requests;
        found->second.next = clock::now();
    }
    state_->wake.notify_all();
}

// Leaves due alone, so a running torrent with no event to send keeps its schedule: if its regular
// announce is 1800 seconds off, the pass only sets next back to that time. A pause still waiting
// is kept and handled first.
void announcer::announce_now(lt::torrent_handle const& handle) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto found = state_->entries.find(handle);
        if (found == state_->entries.end()) {
            return;
        }
        ++found->second.requests;
        found->second.next = clock::now();
    }
    state_->wake.notify_all();
}

std::int32_t announcer::direct_download_threshold() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->threshold;
}

}  // namespace lt_ext

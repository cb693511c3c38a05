/*
 * Fetches missing pieces of torrents over HTTP from web seeds and hands them to libtorrent, which
 * checks their hashes. One thread drives curl's multi interface: about once a second it refreshes
 * what libtorrent reports and decides which seeds are connected, and on each pass it starts piece
 * jobs, moves bytes and acts on finished transfers. A job requests one file slice at a time; a
 * full piece goes through a queue to a second thread, which calls add_piece, and on_alert then
 * settles the piece or bars its seed. One mutex guards torrents, seeds, jobs and queue, and calls
 * that wait for libtorrent run outside it.
 */
#include "libtorrent-extensions/web_peer.hpp"
#include "libtorrent-extensions/piece_handoff.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>

namespace lt_ext {

namespace {

using clock_type = std::chrono::steady_clock;
using time_point = clock_type::time_point;

std::string lower(std::string text) {
    for (char& c : text) {
        // The detour through unsigned char is needed because tolower is undefined for the negative
        // values a plain char may hold.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string trim(std::string const& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return std::string();
    }
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Bytes a second over the last five seconds.
struct rate_counter {
    // Bytes since the last tick; rate() leaves them out until tick() files them as a sample.
    std::int64_t second = 0;
    std::int64_t samples[5] = {};
    int next = 0;
    // Grows with each add() at once and does not fall when samples drop out of the window.
    std::int64_t total = 0;

    void add(std::int64_t bytes) {
        second += bytes;
        total += bytes;
    }
    // Has to run once a second for rate() to mean bytes a second. The ring overwrites its oldest
    // sample: after indexes 0 to 4 are filled, the sixth tick writes index 0 again.
    void tick() {
        samples[next] = second;
        next = (next + 1) % 5;
        second = 0;
    }
    std::int64_t rate() const {
        std::int64_t sum = 0;
        for (std::int64_t sample : samples) {
            sum += sample;
        }
        // Divides by five even before five ticks have passed, so a new counter climbs slowly: 500
        // bytes in the first second and nothing before them read as 100.
        return sum / 5;
    }
};

std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now().time_since_epoch()).count();
}

struct torrent_state;

// One web seed of one torrent. Jobs and the handed map share ownership, so a seed taken off the
// torrent's list stays alive until its last piece is settled.
struct seed {
    std::string url;  // as added
    web_fetcher::headers extra_headers;
    web_seed_origin origin = web_seed_origin::torrent_file;
    // Only a flag that lets start_jobs give this seed work; no socket is opened by setting it.
    bool connected = false;
    bool removed = false;
    // Earliest time tick() may connect the seed by its place among the active ones. The default is
    // the clock's epoch, so a new seed need not wait.
    time_point retry{};
    rate_counter web;
    std::int64_t request_interval_ms = 0;
    // 0 means no request yet, so note_request takes no interval from the first one.
    std::int64_t last_request_us = 0;
    // Pieces whose data from this seed failed the hash check, with the time until which the seed
    // may not fetch them again.
    std::map<int, time_point> barred;
    // Counts pieces, not HTTP requests: a piece that spans three files makes three requests but
    // counts once.
    int in_flight = 0;

    // Drops an entry whose time is up while looking at it, which is why the method is not const; a
    // bar that ends exactly now no longer holds.
    bool is_barred(int piece, time_point now) {
        auto found = barred.find(piece);
        if (found == barred.end()) {
            return false;
        }
        if (found->second <= now) {
            barred.erase(found);
            return false;
        }
        return true;
    }
};

// The bytes of the piece buffers held: a buffer counts until its last owner lets go of it (the disk
// I/O once the piece is written) or libtorrent reports its check, whichever comes first (a piece a
// full disk keeps in memory counts no longer than before), and its release wakes the fetcher, which
// may start the next piece. Outlives the fetcher: the disk I/O may let go later.
struct held_memory;
struct held_ticket {
    std::shared_ptr<held_memory> memory;
    std::int64_t size = 0;
    // Makes release() count once, however many of the owners call it and from whichever thread.
    std::atomic<bool> counted{true};
    void release();
};

struct held_memory {
    std::atomic<std::int64_t> bytes{0};
    // Guards wake. settle() takes it while the fetcher's mutex is held, so code holding this one
    // must not go on to take the fetcher's mutex.
    std::mutex mutex;
    CURLM* wake = nullptr;  // null once the fetcher stopped

    // Counts the size first, then ties a ticket to the buffer through its deleter. The caller must
    // pass the shared pointer to this same object as self: the ticket keeps it, so the counter
    // lives as long as the last buffer. The ticket is also given out, so that settle() can end the
    // count while the buffer is still in use.
    piece_bytes allocate(std::shared_ptr<held_memory> const& self, std::size_t size,
                         std::shared_ptr<held_ticket>* ticket) {
        bytes += static_cast<std::int64_t>(size);
        *ticket = std::make_shared<held_ticket>();
        (*ticket)->memory = self;
        (*ticket)->size = static_cast<std::int64_t>(size);
        piece_bytes piece;
        piece.size = size;
        // The deleter frees the memory before it lowers the count, so a fetcher woken by the
        // release finds the bytes really gone. A size of 0 still allocates one byte, giving a
        // pointer that is not null.
        piece.data = std::shared_ptr<char[]>(new char[size == 0 ? 1 : size], [counted = *ticket](char* data) {
            delete[] data;
            counted->release();
        });
        return piece;
    }

    // The count falls before the wake-up, so the pass it triggers already sees the lower figure.
    // The lock keeps stop() from clearing wake between the test and the call.
    void release(std::int64_t size) {
        bytes -= size;
        std::lock_guard<std::mutex> lock(mutex);
        if (wake != nullptr) {
            curl_multi_wakeup(wake);
        }
    }
};

void held_ticket::release() {
    // A 4 MiB piece adds 4 MiB in allocate(); if settle() releases it first, the exchange returns
    // true and takes 4 MiB off, and the deleter's later call gets false and changes nothing.
    if (counted.exchange(false)) {
        memory->release(size);
    }
}

// Why on_body refused a response. curl reports each of these as the same write error, so finish()
// reads this value to tell them apart.
enum class job_error { none, bad_range, range_mismatch, no_content_length };

// One piece being fetched from one seed, slice after slice into a single buffer. curl holds raw
// pointers to the job, so it must keep its address while a transfer runs; the jobs vector
// therefore stores unique pointers.
struct piece_job {
    // Null once the job is done or cut loose; run() then erases it as soon as its curl handle is
    // gone too.
    torrent_state* torrent = nullptr;
    std::shared_ptr<seed> source;
    int piece = 0;
    piece_bytes data;
    std::shared_ptr<held_ticket> ticket;
    std::vector<lt::file_slice> slices;
    size_t slice = 0;
    std::int64_t slice_start = 0;  // the slice's offset inside the piece
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::string request_url;
    // The current response.
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> response_headers;
    // Set by the first body bytes of a response, so that status and range are examined once and
    // not for each chunk.
    bool body_checked = false;
    std::int64_t skip = 0;  // body bytes before the slice (a 200 answer carries the whole file)
    // Bytes of the current slice stored so far, starting again from 0 with each slice.
    std::int64_t got = 0;
    // The slice is complete. finish() tests this before the curl result, because on_body may end a
    // complete transfer with a deliberate write error.
    bool enough = false;
    job_error error = job_error::none;
};

// A fetched piece on its way to libtorrent.
struct delivery {
    lt::torrent_handle handle;
    lt::piece_index_t piece;
    piece_bytes bytes;
};

// The bytes libcurl reads from a seed at once.
constexpr long receive_buffer_bytes = 256 * 1024;

// Fewer wanted pieces than this missing: the end-game, in which a web seed also fetches pieces that
// BitTorrent peers are downloading.
constexpr int end_game_pieces = 6;

// All that the fetcher knows about one torrent. A piece moves from fetching to handed to have;
// while it is in one of these, pick() leaves it alone.
struct torrent_state {
    lt::torrent_handle handle;
    std::shared_ptr<lt::torrent_info const> info;
    std::string name;
    lt::sha1_hash info_hash;
    bool multi_file = false;
    std::vector<bool> alignment_files;
    web_fetcher::piece_filter filter;
    std::uint32_t last_rank = 0;  // of the last piece picked
    std::vector<std::shared_ptr<seed>> seeds;
    // Hosts that later added or redirected seeds may use besides the configured ones. Removing a
    // seed does not take its host out.
    std::set<std::string> own_hosts;  // of the torrent file's seeds
    std::set<int> fetching;
    // Remembers which seed delivered the piece, so that a failed hash check bars that seed and no
    // other.
    std::map<int, std::shared_ptr<seed>> handed;  // waiting for the hash check
    std::map<int, std::shared_ptr<held_ticket>> tickets;  // of the handed pieces
    std::map<int, time_point> handed_at;
    // Bits are only ever set, by refresh() and on_alert(), and not cleared again.
    std::vector<bool> have;
    std::set<int> peer_pieces;  // BitTorrent peers download these now
    // False until the first refresh(), so a new torrent starts no jobs before libtorrent has
    // reported its state.
    bool active = false;        // downloading, not paused, checked
    rate_counter web;
    time_point last_sort = clock_type::now();
    bool removed = false;
};

// Whether the multi-file form of requests applies: the info dictionary has a "files" list.
bool has_file_list(lt::torrent_info const& info) {
    lt::span<char const> section = info.info_section();
    lt::error_code ec;
    lt::bdecode_node node = lt::bdecode(section, ec);
    return !ec && node.type() == lt::bdecode_node::dict_t && node.dict_find_list("files");
}

}  // namespace

// ---- Helpers -----------------------------------------------------------------------------------------

bool parse_content_range(std::string const& value, std::int64_t* first, std::int64_t* last) {
    // "bytes first-last/total"
    std::string text = trim(value);
    // The text was trimmed, so a match on these six characters means that at least one more
    // follows.
    if (lower(text.substr(0, 6)) != "bytes ") {
        return false;
    }
    text = trim(text.substr(6));
    // The search starts at 1 so that a leading minus stays part of the first number. For
    // "0-499/1234" the dash is at 1 and the slash at 5, which gives 0 and 499.
    size_t dash = text.find('-', 1);
    size_t slash = text.find('/');
    if (dash == std::string::npos) {
        return false;
    }
    // stoll throws on text without digits and on overflow. If the second number fails, the first
    // output has been written already, so callers must not use either after false.
    try {
        *first = std::stoll(text.substr(0, dash));
        *last = std::stoll(text.substr(dash + 1, slash == std::string::npos ? std::string::npos : slash - dash - 1));
    } catch (...) {
        return false;
    }
    return true;
}

// Takes only the number-of-seconds form of the header: "120" gives 120, while a date starts with
// letters, makes stoll throw and ends in the fallback. The upper bound applies to the server's
// value, not to the fallback.
std::int64_t retry_after_seconds(std::string const& value, std::int64_t fallback) {
    std::int64_t delay = 0;
    try {
        delay = std::stoll(value);
    } catch (...) {
        delay = 0;  // no digits, or more than an int64 holds
    }
    // Zero and negative delays count as no answer, so a server cannot ask for an immediate retry.
    if (delay < 1) {
        return fallback;
    }
    return std::min(delay, max_retry_after_seconds);
}

std::string redact_url(std::string const& url) {
    url_parts parts;
    if (!split_url(url, parts) || parts.user_info.empty()) {
        return url;
    }
    size_t at = url.find('@', url.find("://") + 3);
    return url.substr(0, url.find("://") + 3) + url.substr(at + 1);
}

// True when the URL is http or https and its host equals a listed one, ignoring case. The whole
// host has to match: a subdomain of a listed host is refused, and an empty list refuses all hosts.
bool is_content_host_url(std::string const& url, std::vector<std::string> const& hosts) {
    url_parts parts;
    if (!split_url(url, parts)) {
        return false;
    }
    std::string protocol = lower(parts.protocol);
    if (protocol != "http" && protocol != "https") {
        return false;
    }
    std::string host = lower(parts.host);
    return std::any_of(hosts.begin(), hosts.end(), [&](std::string const& allowed) { return lower(allowed) == host; });
}

web_seed_alert::web_seed_alert(lt::torrent_handle const& h, lt::sha1_hash const& hash, std::string name,
                               std::string url, std::string msg)
    : extra_alert(h, hash, std::move(name)), server_url(std::move(url)), error_message(std::move(msg)) {}

std::string web_seed_alert::message() const {
    return torrent_name + " url seed (" + server_url + ") " + error_message;
}

// ---- The fetcher's state and thread --------------------------------------------------------------------


struct web_fetcher::state {
    // May be null, in which case events only reach the log.
    extra_alert_queue* alerts = nullptr;
    // This lookup, the log sink and each torrent's piece filter are called with the mutex held.
    // They must not call back into the fetcher, which would lock the same mutex again.
    proxy_lookup proxy;
    log_sink log;

    mutable std::mutex mutex;
    std::condition_variable idle;
    web_fetcher_settings settings;
    std::vector<std::unique_ptr<torrent_state>> torrents;
    std::vector<std::unique_ptr<piece_job>> jobs;
    // True while the thread runs a pass outside the lock (remove_torrent waits for it).
    bool busy = false;
    // The highest figure start_jobs has reached; it does not go down when buffers are released.
    std::int64_t held_peak = 0;
    std::shared_ptr<held_memory> memory = std::make_shared<held_memory>();
    // Finished pieces go to libtorrent on a thread of their own, so that the transfers go on while
    // libtorrent's thread takes them.
    std::vector<delivery> deliveries;  // not handed over yet
    bool handing = false;              // the hand-over thread runs add_piece calls (remove_torrent waits)
    std::condition_variable delivered;
    std::thread hand_over_thread;

    CURLM* multi = nullptr;
    std::atomic<bool> stopping{false};
    std::thread thread;
    // Read and written by the fetcher thread alone once it runs, so it needs no lock.
    time_point last_tick = clock_type::now();  // the thread's own
    // Makes the next pass tick without waiting for the second to end.
    std::atomic<bool> tick_now{false};

    state(extra_alert_queue* a, proxy_lookup p, log_sink l) : alerts(a), proxy(std::move(p)), log(std::move(l)) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi = curl_multi_init();
        memory->wake = multi;
        // The threads start last, since both use the members set up before, and the first pass
        // already needs multi.
        thread = std::thread([this] { run(); });
        hand_over_thread = std::thread([this] { hand_over(); });
    }

    ~state() {
        stop();
        curl_multi_cleanup(multi);
    }

    // Ends both threads, drops pieces not yet handed over and closes the open transfers. The
    // fetcher thread goes first, since it is the one that queues deliveries. The multi handle
    // stays until the destructor, because callers may still wake it.
    void stop() {
        // Makes a second call harmless: the destructor calls stop() again after an explicit one.
        if (!thread.joinable()) {
            return;
        }
        stopping = true;
        {
            // Disk I/O may release buffers long after this, when multi no longer exists. Clearing
            // the pointer under its lock stops those releases from waking it.
            std::lock_guard<std::mutex> lock(memory->mutex);
            memory->wake = nullptr;
        }
        curl_multi_wakeup(multi);
        thread.join();
        {
            // stopping was set without this mutex. Notifying under it means the signal cannot fall
            // between the hand-over thread's test and its sleep, where it would be lost and the
            // join would hang.
            std::lock_guard<std::mutex> lock(mutex);
            delivered.notify_all();
        }
        hand_over_thread.join();
        std::lock_guard<std::mutex> lock(mutex);
        deliveries.clear();
        for (auto& job : jobs) {
            end_transfer(*job);
        }
    }

    void write_log(std::string const& line) {
        if (log) {
            log(line);
        }
    }

    // Needs the mutex held, and the result must not be kept past it. A torrent marked removed is
    // treated as unknown even while it is still in the list.
    torrent_state* find(lt::torrent_handle const& handle) const {
        for (auto const& torrent : torrents) {
            if (torrent->handle == handle && !torrent->removed) {
                return torrent.get();
            }
        }
        return nullptr;
    }

    // The log line is written in any case, the alert only if its category is wanted. Both carry
    // the URL without its user part.
    void post_alert(torrent_state const& torrent, std::string const& url, std::string const& text) {
        write_log("Web seed " + redact_url(url) + " of " + torrent.name + ": " + text);
        if (alerts != nullptr && alerts->should_post(lt::alert_category::error)) {
            alerts->post(std::make_unique<web_seed_alert>(torrent.handle, torrent.info_hash, torrent.name,
                                                          redact_url(url), text));
        }
    }

    // ---- Seeds ----

    bool add_seed(torrent_state& torrent, std::string const& url, headers extra_headers, web_seed_origin origin) {
        url_parts parts;
        std::string protocol = split_url(url, parts) ? lower(parts.protocol) : std::string();
        if (protocol != "http" && protocol != "https") {
            write_log("Web seed ignored (not an http or https URL): " + redact_url(url));
            return false;
        }
        // Seeds of the torrent file are taken from any host and make that host acceptable for
        // others. They therefore have to be added before a seed from another source that relies on
        // their host.
        if (origin == web_seed_origin::torrent_file) {
            torrent.own_hosts.insert(lower(parts.host));
        } else {
            std::vector<std::string> allowed = settings.content_hosts;
            allowed.insert(allowed.end(), torrent.own_hosts.begin(), torrent.own_hosts.end());
            if (!is_content_host_url(url, allowed)) {
                write_log("Web seed ignored (not on a content host): " + redact_url(url));
                return false;
            }
        }
        for (auto const& existing : torrent.seeds) {
            // An exact comparison: two spellings of the same address count as two seeds.
            if (existing->url == url) {
                return false;
            }
        }
        auto entry = std::make_shared<seed>();
        entry->url = url;
        entry->extra_headers = std::move(extra_headers);
        entry->origin = origin;
        torrent.seeds.push_back(std::move(entry));
        return true;
    }

    // Cancels the seed's running transfers and frees their pieces for other seeds; what was
    // received of them is thrown away. The jobs stay in the vector without torrent or handle, so a
    // caller may be walking the jobs' results, and run() sweeps them later.
    void disconnect(torrent_state& torrent, seed& source) {
        source.connected = false;
        for (auto& job : jobs) {
            if (job->torrent == &torrent && job->source.get() == &source && job->easy != nullptr) {
                end_transfer(*job);
                torrent.fetching.erase(job->piece);
                job->torrent = nullptr;
            }
        }
        source.in_flight = 0;
    }

    // Takes a reference, so the caller must own the seed in some other way if it goes on using it:
    // in finish() and redirect() the job does.
    void remove_seed(torrent_state& torrent, seed& source) {
        disconnect(torrent, source);
        source.removed = true;
        // Compares addresses, not URLs, and changes the vector: a loop over the seeds has to end
        // after this call.
        torrent.seeds.erase(std::remove_if(torrent.seeds.begin(), torrent.seeds.end(),
                                           [&](auto const& entry) { return entry.get() == &source; }),
                            torrent.seeds.end());
    }

    // ---- Requests ----

    // The URL of one slice: the seed's URL completed as a directory of the torrent's files, or with
    // the torrent's name when the seed names a folder of a single-file torrent.
    std::string slice_url(torrent_state const& torrent, seed const& source, int file) const {
        std::string url = source.url;
        url_parts parts;
        split_url(url, parts);
        lt::file_storage const& files = torrent.info->orig_files();
        // With a single file, a URL that has a path and no trailing slash is the file itself and
        // is used as it stands; ".../dir/" gets the torrent's name appended.
        if (!torrent.multi_file) {
            if (parts.path.empty()) {
                return url + "/" + escape_url_path(torrent.name);
            }
            if (url.back() == '/') {
                return url + escape_url_path(torrent.name);
            }
            return url;
        }
        if (url.back() != '/') {
            url += '/';
        }
        // With an empty save path file_path gives the path inside the torrent, so a seed ".../dir"
        // and a file "name/a.bin" make ".../dir/name/a.bin". redirect() relies on the same escaped
        // path to undo this.
        return url + escape_url_path(files.file_path(lt::file_index_t{file}, ""));
    }

    static size_t on_header(char* buffer, size_t size, size_t count, void* user) {
        auto* job = static_cast<piece_job*>(user);
        std::string line(buffer, size * count);
        // A status line begins a new response. Clearing here keeps the headers of an interim
        // answer, or of a proxy's reply, from mixing with those of the final one.
        if (line.rfind("HTTP/", 0) == 0) {
            job->response_headers.clear();
            job->status = 0;
            size_t blank = line.find(' ');
            if (blank != std::string::npos) {
                try {
                    // In "HTTP/1.1 206 Partial Content" the first blank is at 8, the three
                    // characters after it give 206, and the text after the second blank is the
                    // reason.
                    job->status = std::stoi(line.substr(blank + 1, 3));
                } catch (...) {
                    job->status = 0;
                }
                size_t second = line.find(' ', blank + 1);
                job->reason = second == std::string::npos ? std::string() : trim(line.substr(second + 1));
            }
        } else {
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                // Names are stored in lower case, so the lookups use lower-case keys. If a header
                // repeats, the last value stays.
                job->response_headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
            }
        }
        return size * count;
    }

    // Copies the wanted part of each chunk into the piece. Returning anything but the chunk's
    // length makes curl abort the transfer, which is how a bad answer is refused and an overlong
    // one cut short. Runs inside curl_multi_perform, with the mutex held.
    static size_t on_body(char* buffer, size_t size, size_t count, void* user) {
        auto* job = static_cast<piece_job*>(user);
        size_t length = size * count;
        if (job->torrent == nullptr) {
            return 0;
        }
        lt::file_slice const& slice = job->slices[job->slice];
        if (!job->body_checked) {
            job->body_checked = true;
            if (job->status == 206) {
                std::int64_t first = -1;
                std::int64_t last = -1;
                auto found = job->response_headers.find("content-range");
                if (found == job->response_headers.end() || !parse_content_range(found->second, &first, &last) ||
                    first < 0 || last < first) {
                    job->error = job_error::bad_range;
                    return 0;
                }
                // The range must start exactly at the slice but may end later: for bytes 1000 to
                // 1499 an answer of 1000-1999 passes, and the surplus is cut off below.
                if (first != slice.offset || last < slice.offset + slice.size - 1) {
                    job->error = job_error::range_mismatch;
                    return 0;
                }
                job->skip = 0;
            } else if (job->status == 200) {
                // The server ignored the range and sends the whole file: take the slice out of it.
                auto found = job->response_headers.find("content-length");
                if (found == job->response_headers.end()) {
                    job->error = job_error::no_content_length;
                    return 0;
                }
                std::int64_t content_length = -1;
                try {
                    content_length = std::stoll(found->second);
                } catch (...) {
                    content_length = -1;
                }
                // A slice at offset 1000 of 500 bytes needs a file of at least 1500. A length that
                // could not be read is -1 and fails here as well.
                if (content_length < slice.offset + slice.size) {
                    job->error = job_error::range_mismatch;
                    return 0;
                }
                job->skip = slice.offset;
            }
        }
        // Accepted and discarded, so that the transfer ends normally and finish() can act on the
        // status.
        if (job->status != 200 && job->status != 206) {
            return length;  // the body of a refusal or a redirect
        }
        size_t at = 0;
        // Say the slice is 500 bytes at offset 1000 and a 200 answer comes in chunks of 600. The
        // first chunk is skipped whole, the second skips 400 and gives 200, the third gives the
        // last 300.
        if (job->skip > 0) {
            size_t skipped = static_cast<size_t>(std::min<std::int64_t>(job->skip, static_cast<std::int64_t>(length)));
            job->skip -= static_cast<std::int64_t>(skipped);
            at = skipped;
        }
        std::int64_t wanted = slice.size - job->got;
        // Bounded by what the slice still lacks, so a server that sends too much cannot write past
        // the slice into the rest of the piece.
        size_t take = static_cast<size_t>(std::min<std::int64_t>(wanted, static_cast<std::int64_t>(length - at)));
        if (take > 0) {
            std::memcpy(job->data.data.get() + job->slice_start + job->got, buffer + at, take);
            job->got += static_cast<std::int64_t>(take);
            job->source->web.add(static_cast<std::int64_t>(take));
            job->torrent->web.add(static_cast<std::int64_t>(take));
        }
        // If the chunk was used up exactly, the transfer may end by itself; should more arrive,
        // the next call finds nothing to take and returns 0.
        if (job->got == slice.size) {
            job->enough = true;
            // Bytes past the slice are not needed: a shorter answer ends the transfer.
            return at + take == length ? length : 0;
        }
        return length;
    }

    // May be called repeatedly, since each pointer is cleared once freed. The handle leaves the
    // multi before it is cleaned up, as curl requires.
    void end_transfer(piece_job& job) {
        if (job.easy != nullptr) {
            curl_multi_remove_handle(multi, job.easy);
            curl_easy_cleanup(job.easy);
            job.easy = nullptr;
        }
        // curl uses the header list without copying it, so it may only be freed after the handle
        // that points to it.
        if (job.header_list != nullptr) {
            curl_slist_free_all(job.header_list);
            job.header_list = nullptr;
        }
    }

    bool is_alignment(torrent_state const& torrent, int file) const {
        return file >= 0 && static_cast<size_t>(file) < torrent.alignment_files.size() &&
               torrent.alignment_files[static_cast<size_t>(file)];
    }

    // Starts the request of the job's next slice that is not an alignment file; false when none is left.
    bool start_next_slice(piece_job& job) {
        torrent_state& torrent = *job.torrent;
        while (job.slice < job.slices.size() && is_alignment(torrent, static_cast<int>(job.slices[job.slice].file_index))) {
            // Padding is zeros by definition and still part of the piece's hash. A piece of 10000
            // file bytes and 6384 of padding makes one request, then the rest is filled from
            // offset 10000.
            std::memset(job.data.data.get() + job.slice_start, 0, static_cast<size_t>(job.slices[job.slice].size));
            job.slice_start += job.slices[job.slice].size;
            ++job.slice;
        }
        if (job.slice >= job.slices.size()) {
            return false;
        }
        lt::file_slice const& slice = job.slices[job.slice];
        // Closes the previous slice's handle; the response fields are reset next, because on_body
        // would otherwise take the old slice's progress for the new one.
        end_transfer(job);
        job.status = 0;
        job.reason.clear();
        job.response_headers.clear();
        job.body_checked = false;
        job.skip = 0;
        job.got = 0;
        job.enough = false;
        job.error = job_error::none;
        job.request_url = slice_url(torrent, *job.source, static_cast<int>(slice.file_index));

        CURL* easy = curl_easy_init();
        job.easy = easy;
        curl_easy_setopt(easy, CURLOPT_URL, job.request_url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // Redirects are left to redirect(), which checks the new host and moves the seed itself,
        // so later pieces go straight to the new place.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        // HTTP ranges include their last byte, hence the minus one: offset 1000 and size 500 ask
        // for 1000-1499. curl copies string options, so this local may go out of scope.
        std::string range = std::to_string(slice.offset) + "-" + std::to_string(slice.offset + slice.size - 1);
        curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
        std::string proxy_url = proxy ? proxy(job.source->url) : std::string();
        // An empty proxy text turns curl's own environment lookup off as well.
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy_url.c_str());
        if (!settings.user_agent.empty()) {
            curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent.c_str());
        }
        for (auto const& [name, value] : job.source->extra_headers) {
            job.header_list = curl_slist_append(job.header_list, (name + ": " + value).c_str());
        }
        if (job.header_list != nullptr) {
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, job.header_list);
        }
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(std::max(1, settings.connect_timeout)));
        // Less than one byte a second for the whole inactivity time ends the transfer with the
        // timeout code that finish() names in its log line.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(1, settings.inactivity_timeout)));
        // Only a positive threshold sets a speed cap, and not one below 10 bytes a second: 5
        // becomes 10. The cap applies to a single transfer.
        if (settings.direct_download_threshold != 0) {
            curl_off_t limit = std::max<curl_off_t>(10, settings.direct_download_threshold);
            if (settings.direct_download_threshold > 0) {
                curl_easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE, limit);
            }
        }
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &state::on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &job);
        // Larger reads than libcurl's 16 KiB: fewer calls for each piece.
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(receive_buffer_bytes));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &state::on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &job);
        // Lets run() get from a finished curl handle back to its job.
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &job);
        curl_multi_add_handle(multi, easy);
        return true;
    }

    // Called once for each piece started with a request, not for the further slices of the same
    // piece.
    void note_request(seed& source) {
        std::int64_t now = now_us();
        if (source.last_request_us != 0) {
            auto sample = static_cast<std::int32_t>((now - source.last_request_us) / 1000);
            // Each new sample weighs half: an average of 400 ms and a sample of 200 ms give 300
            // ms. The first sample is taken as it is.
            source.request_interval_ms =
                source.request_interval_ms == 0 ? sample : (source.request_interval_ms + sample) / 2;
        }
        source.last_request_us = now;
    }

    // A handed piece's check reported (or given up on): its bytes count no more.
    void settle(torrent_state& torrent, int piece) {
        torrent.handed.erase(piece);
        auto found = torrent.tickets.find(piece);
        if (found != torrent.tickets.end()) {
            found->second->release();
            torrent.tickets.erase(found);
        }
    }

    // Moves a full piece from fetching to handed and queues its buffer. All of it happens under
    // the caller's lock, so neither pick() nor is_fetching() can see the piece as free in between.
    // The job gives up its buffer here but its ticket lives on for settle().
    void deliver(piece_job& job) {
        torrent_state& torrent = *job.torrent;
        torrent.fetching.erase(job.piece);
        torrent.handed[job.piece] = job.source;
        torrent.tickets[job.piece] = job.ticket;
        torrent.handed_at[job.piece] = clock_type::now();
        deliveries.push_back(delivery{torrent.handle, lt::piece_index_t{job.piece}, std::move(job.data)});
        delivered.notify_one();
    }

    // The hand-over thread: gives the finished pieces to libtorrent, outside the lock (each call waits
    // for libtorrent's thread). A piece's buffer is lent for its call, so the disk I/O takes it
    // without a copy.
    void hand_over() {
        std::vector<delivery> list;
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            delivered.wait(lock, [&] { return stopping || !deliveries.empty(); });
            if (stopping) {
                return;
            }
            list.swap(deliveries);
            // Set under the same lock as the swap; otherwise remove_torrent could find the queue
            // empty and handing false while pieces of its torrent are still about to be added.
            handing = true;
            lock.unlock();
            for (delivery& piece : list) {
                // The loan lasts for one turn of the loop, so it covers the add_piece call and
                // ends before the next piece.
                piece_loan loan(piece.piece, piece.bytes);
                try {
                    // Overwrite: blocks of a piece whose check just failed may not have been reset yet.
                    piece.handle.add_piece(piece.piece, piece.bytes.data.get(), lt::torrent_handle::overwrite_existing);
                } catch (std::exception const&) {
                    // The torrent went meanwhile.
                }
            }
            // The next swap turns this list into the queue, so it must be empty or the same pieces
            // would be delivered twice. Clearing before the lock also keeps the freeing of buffers
            // outside it.
            list.clear();
            lock.lock();
            handing = false;
            idle.notify_all();
        }
    }

    // The piece a seed fetches next: missing, wanted, not taken by another seed or by BitTorrent
    // peers, not barred for this seed; of the lowest rank, then the lowest index. Ranks taken rise as
    // the download goes on, so the first piece of the last pick's rank is taken without looking
    // further. In the end-game (nothing free, fewer than end_game_pieces wanted pieces missing) a
    // piece that BitTorrent peers download is fetched too; its alignment slices are never asked for.
    int pick(torrent_state& torrent, seed& source, time_point now) {
        int pieces = torrent.info->num_pieces();
        int best = -1;
        std::uint32_t best_rank = 0;
        int shared = -1;
        std::uint32_t shared_rank = 0;
        int left = 0;
        for (int piece = 0; piece < pieces; ++piece) {
            if (torrent.have[static_cast<size_t>(piece)]) {
                continue;
            }
            std::uint32_t rank = torrent.filter ? torrent.filter(lt::piece_index_t{piece}) : 1;
            if (rank == 0) {
                continue;
            }
            // Counts wanted pieces that are missing, including those being fetched or waiting for
            // their check.
            ++left;
            if (torrent.fetching.count(piece) != 0 || torrent.handed.count(piece) != 0 ||
                source.is_barred(piece, now)) {
                continue;
            }
            if (torrent.peer_pieces.count(piece) != 0) {
                if (shared < 0 || rank < shared_rank) {
                    shared = piece;
                    shared_rank = rank;
                }
                continue;
            }
            // A tie keeps the earlier piece, which gives the lowest index within a rank.
            if (best >= 0 && rank >= best_rank) {
                continue;
            }
            best = piece;
            best_rank = rank;
            // With ranks 3, 2, 2, 5 and a last rank of 2, piece 0 is noted, piece 1 replaces it
            // and the search stops there. At the start last_rank is 0, which no candidate has, so
            // the whole list is read.
            if (rank == torrent.last_rank) {
                break;
            }
        }
        // left is complete here: the early break above happens only with a piece found. Five
        // missing pieces allow a shared one, six do not.
        if (best < 0 && left < end_game_pieces) {
            best = shared;
            best_rank = shared_rank;
        }
        if (best >= 0) {
            torrent.last_rank = best_rank;
        }
        return best;
    }

    // The bytes of the piece buffers alive (being fetched, or handed over and not yet let go of).
    std::int64_t held() const { return memory->bytes.load(); }

    // Whether a piece of size bytes may start with held bytes held (see held_bytes_limit).
    bool may_hold(torrent_state const& torrent, std::int64_t held_now, int size) const {
        if (settings.held_bytes_limit <= 0) {
            return true;
        }
        // Room for two pieces at least, so that a small limit cannot stall large pieces: a limit
        // of 16 MiB with 16 MiB pieces becomes 32 MiB. The 64-bit cast keeps the doubling from
        // overflowing an int.
        std::int64_t limit =
            std::max<std::int64_t>(settings.held_bytes_limit, 2 * std::int64_t{torrent.info->piece_length()});
        return held_now + size <= limit;
    }

    // Gives each connected seed pieces until it has its share, in the order of the seed list, so
    // the seeds tick() sorted to the front choose first. Called on each pass, not only after a
    // tick.
    void start_jobs(torrent_state& torrent, time_point now) {
        if (!torrent.active) {
            return;
        }
        int per_seed = std::max(1, settings.pieces_per_seed);
        // Read once and then added to by hand. Buffers released by other threads meanwhile are
        // noticed on the next pass, so the figure can be too high but not too low.
        std::int64_t held_now = held();
        for (auto const& source : torrent.seeds) {
            while (source->connected && source->in_flight < per_seed) {
                int piece = pick(torrent, *source, now);
                if (piece < 0) {
                    break;  // this seed may be barred from what is left; the next may not
                }
                int size = torrent.info->piece_size(lt::piece_index_t{piece});
                if (!may_hold(torrent, held_now, size)) {
                    return;  // a settled piece wakes the loop
                }
                held_now += size;
                held_peak = std::max(held_peak, held_now);
                auto job = std::make_unique<piece_job>();
                job->torrent = &torrent;
                job->source = source;
                job->piece = piece;
                job->data = memory->allocate(memory, static_cast<size_t>(size), &job->ticket);
                job->slices = torrent.info->orig_files().map_block(lt::piece_index_t{piece}, 0, size);
                torrent.fetching.insert(piece);
                // The curl handle already points to the job here. Moving the unique pointer into
                // the vector afterwards is fine, as the job itself does not move.
                if (!start_next_slice(*job)) {
                    // Only alignment files: zeros, no request.
                    deliver(*job);
                    continue;
                }
                note_request(*source);
                ++source->in_flight;
                jobs.push_back(std::move(job));
            }
        }
    }

    // Decides what a finished transfer means for the piece and its seed. The order matters: a
    // complete slice first, whatever curl's result, then the errors found by on_body, then the
    // HTTP status, and what is left is a transport failure.
    void finish(piece_job& job, CURLcode result) {
        torrent_state* torrent_pointer = job.torrent;
        if (torrent_pointer == nullptr) {
            end_transfer(job);
            return;
        }
        torrent_state& torrent = *torrent_pointer;
        seed& source = *job.source;
        if (job.enough) {
            job.slice_start += job.slices[job.slice].size;
            ++job.slice;
            // The piece has another slice, so the job goes on with a new handle and the seed's
            // in_flight stays as it is.
            if (start_next_slice(job)) {
                return;
            }
            end_transfer(job);
            --source.in_flight;
            deliver(job);
            job.torrent = nullptr;
            return;
        }
        end_transfer(job);
        torrent.fetching.erase(job.piece);
        --source.in_flight;
        // Detached before any branch calls disconnect(), which then deals only with the seed's
        // other jobs; run() erases this one.
        job.torrent = nullptr;
        time_point now = clock_type::now();
        std::string url = job.request_url;

        if (job.error == job_error::bad_range) {
            remove_seed(torrent, source);
            post_alert(torrent, url, "Server returned invalid range values.");
            return;
        }
        if (job.error == job_error::no_content_length) {
            write_log("Web seed " + redact_url(url) + " removed: missing content-length");
            remove_seed(torrent, source);
            return;
        }
        if (job.error == job_error::range_mismatch) {
            write_log("Web seed " + redact_url(url) + " disconnected: invalid HTTP range");
            disconnect(torrent, source);
            return;
        }
        if (job.status >= 300 && job.status < 400) {
            redirect(torrent, source, job);
            return;
        }
        if (job.status != 0 && job.status != 200 && job.status != 206) {
            auto found = job.response_headers.find("retry-after");
            // A refusal such as 503 with a Retry-After of 120 keeps the seed away for two minutes;
            // without a usable header the configured wait applies.
            const std::int64_t delay = retry_after_seconds(
                found != job.response_headers.end() ? found->second : std::string(), settings.urlseed_wait_retry);
            source.retry = now + std::chrono::seconds(delay);
            post_alert(torrent, url, std::to_string(job.status) + " " + job.reason);
            disconnect(torrent, source);
            return;
        }
        // A transport failure (connection closed, reset, silent for too long): the next tick
        // connects again.
        std::string what = result == CURLE_OPERATION_TIMEDOUT ? std::string("timed out (inactivity)")
                                                              : std::string(curl_easy_strerror(result));
        // A response that ended before the slice was full arrives here too, even if curl reports
        // no error.
        write_log("Web seed " + redact_url(url) + " disconnected: " + what);
        disconnect(torrent, source);
        source.retry = now + std::chrono::seconds(1);
    }

    // Replaces the seed by one at the new location, or removes it if the location cannot serve the
    // torrent. The job must still own the old seed, which is used after its removal.
    void redirect(torrent_state& torrent, seed& source, piece_job const& job) {
        auto found = job.response_headers.find("location");
        std::string location = found == job.response_headers.end() ? std::string() : found->second;
        if (location.empty()) {
            write_log("Web seed " + redact_url(source.url) + " removed: missing location header");
            remove_seed(torrent, source);
            return;
        }
        if (location.find("://") == std::string::npos) {
            // Relative: against the request's origin.
            url_parts parts;
            split_url(job.request_url, parts);
            std::string origin = parts.protocol + "://" + parts.host + (parts.port.empty() ? "" : ":" + parts.port);
            location = origin + (location.front() == '/' ? "" : "/") + location;
        }
        if (torrent.multi_file) {
            std::string path = escape_url_path(
                torrent.info->orig_files().file_path(job.slices[job.slice].file_index, ""));
            // The location has to contain the file's own path; what stands before it is the new
            // base. From ".../mirror/name/a.bin" with the path "name/a.bin" the seed ".../mirror/"
            // remains, and a query at the end goes as well.
            size_t at = location.rfind(path);
            if (at == std::string::npos) {
                write_log("Web seed " + redact_url(source.url) + " removed: invalid redirection to " +
                          redact_url(location));
                remove_seed(torrent, source);
                return;
            }
            location.erase(at);
        }
        // Only the extra headers carry over; counters, bars and retry time start anew with the new
        // seed.
        headers kept = source.extra_headers;
        std::string from = source.url;
        remove_seed(torrent, source);
        // May refuse the new place, because its host is not accepted or the URL is already a seed.
        // The old seed stays removed in that case.
        if (add_seed(torrent, location, std::move(kept), web_seed_origin::redirect)) {
            write_log("Web seed " + redact_url(from) + " redirected to " + redact_url(location));
        }
    }

    // ---- The torrent tick ----

    void refresh(torrent_state& torrent) {
        lt::torrent_status status = torrent.handle.status(lt::torrent_handle::query_pieces);
        std::vector<lt::partial_piece_info> queue;
        torrent.handle.get_download_queue(queue);
        std::lock_guard<std::mutex> lock(mutex);
        if (torrent.removed) {
            return;
        }
        torrent.active = status.state == lt::torrent_status::downloading && !(status.flags & lt::torrent_flags::paused) &&
                         !status.is_finished;
        // The sizes can differ, for instance when the status holds no bitfield; the known pieces
        // are then left as they were.
        if (status.pieces.size() == static_cast<int>(torrent.have.size())) {
            for (int piece = 0; piece < status.pieces.size(); ++piece) {
                if (status.pieces.get_bit(lt::piece_index_t{piece})) {
                    torrent.have[static_cast<size_t>(piece)] = true;
                    // Covers a piece whose finished alert did not get here: its bytes stop
                    // counting at the next refresh at the latest.
                    settle(torrent, piece);
                }
            }
        }
        torrent.peer_pieces.clear();
        for (lt::partial_piece_info const& partial : queue) {
            int piece = static_cast<int>(partial.piece_index);
            // Only blocks asked of a peer count: a piece handed over (or restored after a failed
            // check) stays in the queue without any.
            bool requested = std::any_of(partial.blocks, partial.blocks + partial.blocks_in_piece,
                                         [](lt::block_info const& block) {
                                             return block.state == lt::block_info::requested && block.num_peers > 0;
                                         });
            // Pieces this fetcher is working on are left out, so that pick() judges them by its
            // own sets.
            if (requested && torrent.fetching.count(piece) == 0 && torrent.handed.count(piece) == 0) {
                torrent.peer_pieces.insert(piece);
            }
        }
    }

    // Runs under the lock once for each pass with a tick. Timeouts and rates are dealt with before
    // the check for activity, so rates also sink to zero while a torrent is paused.
    void tick(torrent_state& torrent, time_point now) {
        // A piece whose check never reported (libtorrent dropped the data) is fetched again.
        for (auto it = torrent.handed_at.begin(); it != torrent.handed_at.end();) {
            if (torrent.handed.count(it->first) == 0) {
                it = torrent.handed_at.erase(it);
            } else if (now - it->second > std::chrono::seconds(30)) {
                // After settling, the piece is in neither set, so pick() may choose it again, from
                // the same seed too.
                settle(torrent, it->first);
                it = torrent.handed_at.erase(it);
            } else {
                ++it;
            }
        }
        torrent.web.tick();
        for (auto const& source : torrent.seeds) {
            source->web.tick();
        }
        if (!torrent.active || torrent.seeds.empty()) {
            return;
        }
        auto& seeds = torrent.seeds;
        // Negative settings become 0; cast to size_t further down, they would otherwise turn into
        // a huge count.
        int active = std::max(0, settings.num_active_web_seeds);
        int testing = std::max(0, settings.num_testing_web_seeds);
        bool reordered = false;
        if (seeds.front()->connected &&
            now - torrent.last_sort > std::chrono::seconds(std::max(0, settings.web_seed_sort_interval))) {
            if (seeds.size() > 1) {
                std::stable_sort(seeds.begin(), seeds.end(), [](auto const& a, auto const& b) {
                    if (a->connected && b->connected) {
                        return a->web.rate() > b->web.rate();
                    }
                    return a->retry < b->retry;
                });
            }
            torrent.last_sort = now;
            reordered = true;
        }
        // The first seeds of the list are the active ones and are connected as soon as their retry
        // time has come.
        size_t visited = std::min(seeds.size(), static_cast<size_t>(active));
        for (size_t i = 0; i < visited; ++i) {
            if (!seeds[i]->connected && seeds[i]->retry <= now) {
                seeds[i]->connected = true;
            }
        }
        if (reordered && seeds.size() > visited) {
            auto snapshot = seeds;  // disconnecting does not reorder, but keep the walk stable
            for (size_t p = 0; p < snapshot.size(); ++p) {
                seed& entry = *snapshot[p];
                auto position = static_cast<std::int64_t>(p);
                if (position < active) {
                    continue;
                }
                // With two active and one testing seed, positions 0 and 1 keep their state,
                // position 2 is disconnected, position 3 is connected for a trial, and from
                // position 4 on seeds are disconnected.
                if (position < active + testing) {
                    if (entry.connected) {
                        disconnect(torrent, entry);
                        entry.retry = now;
                    }
                } else if (position < active + 2 * testing) {
                    entry.connected = true;
                } else if (entry.connected) {
                    disconnect(torrent, entry);
                }
            }
        }
    }

    // ---- The loop ----

    void run() {
        while (!stopping) {
            time_point now = clock_type::now();
            if (tick_now.exchange(false) || now - last_tick >= std::chrono::seconds(1)) {
                last_tick = now;
                std::vector<torrent_state*> list;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    // Set under the lock that also covers the list, so remove_torrent either takes
                    // its torrent out first or waits until the refresh is over.
                    busy = true;
                    for (auto const& torrent : torrents) {
                        if (!torrent->removed) {
                            list.push_back(torrent.get());
                        }
                    }
                }
                // Handle calls wait for libtorrent's thread: made outside the lock.
                for (torrent_state* torrent : list) {
                    refresh(*torrent);
                }
                std::lock_guard<std::mutex> lock(mutex);
                busy = false;
                idle.notify_all();
                for (auto const& torrent : torrents) {
                    if (!torrent->removed) {
                        tick(*torrent, now);
                    }
                }
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (auto const& torrent : torrents) {
                    if (!torrent->removed) {
                        start_jobs(*torrent, now);
                    }
                }
                int running = 0;
                // on_header and on_body run inside this call, on this thread and with the mutex
                // held; that is why they may touch seeds and torrents without locking.
                curl_multi_perform(multi, &running);
                int left = 0;
                while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                    if (message->msg != CURLMSG_DONE) {
                        continue;
                    }
                    piece_job* job = nullptr;
                    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &job);
                    if (job != nullptr) {
                        // The result is read from the message before finish() runs, since removing
                        // the handle there makes the message invalid.
                        finish(*job, message->data.result);
                    }
                }
                // Jobs go before torrents: a removed torrent is kept while a job still points to
                // it.
                jobs.erase(std::remove_if(jobs.begin(), jobs.end(),
                                          [](auto const& job) { return job->torrent == nullptr && job->easy == nullptr; }),
                           jobs.end());
                torrents.erase(std::remove_if(torrents.begin(), torrents.end(),
                                              [this](auto const& torrent) {
                                                  return torrent->removed && !references(*torrent);
                                              }),
                               torrents.end());
            }
            // Sleeps without the lock so that other threads get in. Traffic or curl_multi_wakeup
            // ends the sleep early; otherwise a new pass comes after 100 ms.
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
    }

    bool references(torrent_state const& torrent) const {
        return std::any_of(jobs.begin(), jobs.end(), [&](auto const& job) { return job->torrent == &torrent; });
    }
};

// ---- The fetcher -----------------------------------------------------------------------------------

web_fetcher::web_fetcher(extra_alert_queue* alerts, proxy_lookup proxy, log_sink log)
    : state_(std::make_unique<state>(alerts, std::move(proxy), std::move(log))) {}

web_fetcher::~web_fetcher() = default;

void web_fetcher::stop() { state_->stop(); }

void web_fetcher::apply_settings(web_fetcher_settings const& settings) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->settings = settings;
}

web_fetcher_settings web_fetcher::settings() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->settings;
}

// Needs a non-null info. Everything that parses the torrent is done before the lock is taken, so
// the transfers of other torrents are not held up. An empty filter makes all pieces equally
// wanted.
void web_fetcher::add_torrent(lt::torrent_handle const& handle, std::shared_ptr<lt::torrent_info const> info,
                              torrent_keys const& keys, piece_filter filter) {
    auto torrent = std::make_unique<torrent_state>();
    torrent->handle = handle;
    torrent->name = info->name();
    torrent->info_hash = info->info_hashes().get_best();
    torrent->multi_file = has_file_list(*info);
    lt::file_storage const& files = info->orig_files();
    torrent->alignment_files.assign(static_cast<size_t>(files.num_files()), false);
    for (lt::file_index_t file : files.file_range()) {
        int index = static_cast<int>(file);
        torrent->alignment_files[static_cast<size_t>(index)] = files.pad_file_at(file) || keys.file(index).type == "alignment";
    }
    torrent->have.assign(static_cast<size_t>(info->num_pieces()), false);
    // Moved only now, because the lines above read through it; the reference to its file storage
    // stays valid, as the object just changes owner.
    torrent->info = std::move(info);
    torrent->filter = std::move(filter);
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->torrents.push_back(std::move(torrent));
    // Its seeds start at the next pass, not a second later.
    state_->tick_now = true;
    curl_multi_wakeup(state_->multi);
}

// When it returns, no thread is using the handle and no queued piece of the torrent is left. It
// waits for calls that need libtorrent's thread, so calling it on that thread would wait for
// itself.
void web_fetcher::remove_torrent(lt::torrent_handle const& handle) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->idle.wait(lock, [&] { return !state_->busy && !state_->handing; });
    torrent_state* torrent = state_->find(handle);
    if (torrent == nullptr) {
        return;
    }
    for (auto const& source : torrent->seeds) {
        state_->disconnect(*torrent, *source);
    }
    auto& deliveries = state_->deliveries;
    deliveries.erase(std::remove_if(deliveries.begin(), deliveries.end(),
                                    [&](delivery const& piece) { return piece.handle == handle; }),
                     deliveries.end());
    // Only marked: the fetcher thread erases the entry on a later pass. Dropping the filter right
    // away releases whatever it captured.
    torrent->removed = true;
    torrent->filter = nullptr;
}

// False for an unknown torrent, a refused URL or a duplicate. A new seed joins unconnected at the
// end of the list, and tick() decides when it gets work.
bool web_fetcher::add_web_seed(lt::torrent_handle const& handle, std::string const& url, headers extra_headers,
                               web_seed_origin origin) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    torrent_state* torrent = state_->find(handle);
    if (torrent == nullptr) {
        return false;
    }
    bool added = state_->add_seed(*torrent, url, std::move(extra_headers), origin);
    curl_multi_wakeup(state_->multi);
    return added;
}

void web_fetcher::remove_web_seed(lt::torrent_handle const& handle, std::string const& url) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    torrent_state* torrent = state_->find(handle);
    if (torrent == nullptr) {
        return;
    }
    for (auto const& source : torrent->seeds) {
        if (source->url == url) {
            // Returning at once is required, since the removal changes the vector being walked.
            state_->remove_seed(*torrent, *source);
            return;
        }
    }
}

// Gives the URLs exactly as added, the form remove_web_seed compares with; seed_statuses returns
// them without the user part instead.
std::vector<std::string> web_fetcher::web_seeds(lt::torrent_handle const& handle) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::string> urls;
    if (torrent_state* torrent = state_->find(handle)) {
        for (auto const& source : torrent->seeds) {
            urls.push_back(source->url);
        }
    }
    return urls;
}

std::vector<web_fetcher::seed_status> web_fetcher::seed_statuses(lt::torrent_handle const& handle) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<seed_status> out;
    if (torrent_state* torrent = state_->find(handle)) {
        for (auto const& source : torrent->seeds) {
            seed_status status;
            status.url = redact_url(source->url);
            status.connected = source->connected;
            status.rate = source->web.rate();
            status.total = source->web.total;
            status.request_interval_ms = source->request_interval_ms;
            status.download_limit = state_->settings.direct_download_threshold;
            status.barred_pieces = static_cast<std::int32_t>(source->barred.size());
            out.push_back(status);
        }
    }
    return out;
}

// Closes the cycle that deliver() opened: a finished piece is settled, a failed one is settled and
// barred for its seed. Either may free held bytes, so the fetcher is woken to start another piece.
void web_fetcher::on_alert(lt::alert const& alert) {
    if (auto const* finished = lt::alert_cast<lt::piece_finished_alert>(&alert)) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (torrent_state* torrent = state_->find(finished->handle)) {
            int piece = static_cast<int>(finished->piece_index);
            if (piece >= 0 && static_cast<size_t>(piece) < torrent->have.size()) {
                // Marked here already, so pick() does not offer the piece again in the time before
                // the next refresh.
                torrent->have[static_cast<size_t>(piece)] = true;
            }
            state_->settle(*torrent, piece);
        }
        curl_multi_wakeup(state_->multi);
    } else if (auto const* failed = lt::alert_cast<lt::hash_failed_alert>(&alert)) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        torrent_state* torrent = state_->find(failed->handle);
        if (torrent == nullptr) {
            return;
        }
        int piece = static_cast<int>(failed->piece_index);
        auto found = torrent->handed.find(piece);
        // The piece did not come from a web seed, or was given up on before, so there is no seed
        // to bar.
        if (found == torrent->handed.end()) {
            return;
        }
        // Copied before settle(), which erases the map entry that found points to.
        std::shared_ptr<seed> source = found->second;
        state_->settle(*torrent, piece);
        if (source != nullptr) {
            // A duration of 60 keeps this seed from the piece for an hour, while other seeds may
            // fetch it at once. With 0 the bar has run out by the next look.
            source->barred[piece] =
                clock_type::now() + std::chrono::minutes(std::max(0, state_->settings.url_seed_ban_duration));
            state_->post_alert(*torrent, source->url, lt::error_code(lt::errors::peer_banned).message());
        }
        curl_multi_wakeup(state_->multi);
    }
}

// Both pointers must be valid; an unknown torrent gives zeros. The torrent has a counter of its
// own, so bytes from seeds removed since remain in the total.
void web_fetcher::counters(lt::torrent_handle const& handle, std::int64_t* rate, std::int64_t* total) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    torrent_state* torrent = state_->find(handle);
    *rate = torrent == nullptr ? 0 : torrent->web.rate();
    *total = torrent == nullptr ? 0 : torrent->web.total;
}

// Also true for a piece that is handed over but not yet checked, so there is no gap between the
// last byte and the check's result.
bool web_fetcher::is_fetching(lt::torrent_handle const& handle, lt::piece_index_t piece) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    torrent_state* torrent = state_->find(handle);
    int index = static_cast<int>(piece);
    return torrent != nullptr && (torrent->fetching.count(index) != 0 || torrent->handed.count(index) != 0);
}

// Covers all torrents together, since they share one counter and one limit.
void web_fetcher::held_bytes(std::int64_t* now, std::int64_t* peak) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    *now = state_->held();
    *peak = state_->held_peak;
}

}  // namespace lt_ext

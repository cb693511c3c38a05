#include "libtorrent-extensions/udp_tracker.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include <libtorrent/address.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/socket.hpp>

namespace lt_ext {

namespace {

using clock = std::chrono::steady_clock;

// A connection id serves for a minute after it came (the protocol's rule).
constexpr auto connection_lifetime = std::chrono::seconds(60);
// The protocol's retransmissions double the wait up to 15 * 2^8 seconds.
constexpr int max_doublings = 8;

// Appends the low bytes of value in network order, highest first: put(out, 0x1ae1, 2) adds 1a,
// then e1. Bits above the given width are dropped.
void put(std::vector<char>& out, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
}

// The inverse of put. It checks no bounds, so a caller compares the datagram's size first. The
// cast to unsigned char keeps a byte such as 0xff from sign-extending over the bytes already read.
std::uint64_t get(lt::span<char const> in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value = value << 8 | static_cast<unsigned char>(in[static_cast<std::ptrdiff_t>(at) + i]);
    }
    return value;
}

// An empty or unknown event gives 0, the code of a regular announce.
std::uint32_t event_code(std::string const& event) {
    if (event == "completed") {
        return 1;
    }
    if (event == "started") {
        return 2;
    }
    if (event == "stopped") {
        return 3;
    }
    return 0;
}

// Each thread has its own generator, seeded once on first use, so announces on several threads
// draw numbers without a lock.
std::uint32_t random_transaction() {
    static thread_local std::mt19937 generator(std::random_device{}());
    return static_cast<std::uint32_t>(generator());
}

// The tracker's address (IPv4 first, as libtorrent prefers). A name is looked up on a thread of its
// own, so that a slow name server holds the announce no longer than its time; a lookup given up
// ends by itself later.
bool resolve_within(std::string const& host, std::string const& port, clock::time_point deadline,
                    std::atomic<bool> const* abort, lt::udp::endpoint& target, std::string& error) {
    lt::error_code ec;
    // A numeric host needs neither thread nor wait. std::stoi relies on parse_udp_tracker_url
    // having let through only ports from 1 to 65535.
    lt::address numeric = lt::make_address(host, ec);
    if (!ec) {
        target = lt::udp::endpoint(numeric, static_cast<std::uint16_t>(std::stoi(port)));
        return true;
    }
    // State shared by the lookup thread and the waiting caller. The mutex guards the other fields,
    // and the shared_ptr keeps them alive until the later of the two has finished.
    struct lookup {
        std::mutex mutex;
        std::condition_variable done_changed;
        bool done = false;
        std::vector<lt::udp::endpoint> endpoints;
        std::string error;
    };
    auto shared = std::make_shared<lookup>();
    // host and port are captured by value because the detached thread can outlive this call and
    // the caller's strings.
    std::thread([shared, host, port] {
        lt::io_context ios;
        lt::udp::resolver resolver(ios);
        lt::error_code failure;
        auto results = resolver.resolve(host, port, failure);
        // Locked only after the blocking resolve, so that the caller can go on checking its
        // deadline meanwhile.
        std::lock_guard<std::mutex> lock(shared->mutex);
        for (auto const& result : results) {
            shared->endpoints.push_back(result.endpoint());
        }
        shared->error = failure ? failure.message() : std::string();
        shared->done = true;
        shared->done_changed.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(shared->mutex);
    // Waits in slices of 50 ms, since nothing notifies the condition variable when the abort flag
    // is set. done is tested first, so a finished lookup counts even if the deadline has just
    // passed.
    while (!shared->done) {
        if (clock::now() >= deadline || (abort != nullptr && abort->load())) {
            error = "the tracker's host name was not found in time";
            return false;
        }
        shared->done_changed.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (shared->endpoints.empty()) {
        error = shared->error.empty() ? "the tracker's host has no address" : shared->error;
        return false;
    }
    target = shared->endpoints.front();
    for (lt::udp::endpoint const& endpoint : shared->endpoints) {
        if (endpoint.address().is_v4()) {
            target = endpoint;
            break;
        }
    }
    return true;
}

// One socket connected to the tracker: sends a request and waits for the datagram that answers it.
class exchange {
public:
    // Connecting a UDP socket sends nothing. It fixes the peer, so that only the tracker's
    // datagrams are received and an unreachable port can be reported as an error. v6_ later
    // decides how the peer list is read.
    bool open(lt::udp::endpoint const& target, std::string& error) {
        lt::error_code ec;
        v6_ = target.address().is_v6();
        socket_.open(target.protocol(), ec);
        if (!ec) {
            socket_.connect(target, ec);
        }
        if (ec) {
            error = ec.message();
            return false;
        }
        return true;
    }
    bool v6() const { return v6_; }

    // kind other: no answer within wait (error empty) or a socket failure (error says which).
    udp_reply_kind transmit(std::vector<char> const& packet, std::uint32_t transaction, std::uint32_t action,
                            clock::duration wait, std::atomic<bool> const* abort, std::uint64_t& connection,
                            tracker_reply& reply, std::string& error) {
        lt::error_code ec;
        socket_.send(boost::asio::buffer(packet), 0, ec);
        if (ec) {
            error = ec.message();
            return udp_reply_kind::other;
        }
        // The end is fixed once, so unrelated datagrams do not prolong the wait.
        clock::time_point const end = clock::now() + wait;
        udp_reply_kind kind = udp_reply_kind::other;
        bool pending = false;
        std::optional<lt::error_code> received_error;
        std::size_t received = 0;
        // Each round lasts at most 50 ms, so that a set abort flag is noticed. A datagram read as
        // other clears nothing but the way for the next receive.
        while (kind == udp_reply_kind::other && error.empty()) {
            // One receive is outstanding at a time. A slice that ends without a datagram leaves it
            // running for the next slice.
            if (!pending) {
                pending = true;
                received_error.reset();
                socket_.async_receive(boost::asio::buffer(buffer_), [&](lt::error_code const& e, std::size_t size) {
                    pending = false;
                    received_error = e;
                    received = size;
                });
            }
            clock::time_point now = clock::now();
            if (now >= end || (abort != nullptr && abort->load())) {
                break;
            }
            // An io_context that ran out of work stays stopped and would run no handler without
            // the restart.
            ios_.restart();
            ios_.run_for(std::min<clock::duration>(end - now, std::chrono::milliseconds(50)));
            if (!received_error) {
                continue;
            }
            if (*received_error) {
                error = received_error->message();  // an unreachable tracker's port answers so on loopback
                break;
            }
            kind = read_udp_reply(lt::span<char const>(buffer_.data(), static_cast<std::ptrdiff_t>(received)),
                                  transaction, action, v6_, connection, reply);
        }
        // The outstanding receive refers to this call's locals and to buffer_. It is cancelled and
        // its handler run before the return, or it could write to them after they are gone.
        if (pending) {
            socket_.cancel(ec);
            ios_.restart();
            ios_.run();
        }
        return kind;
    }

private:
    // Declared before socket_, which is built on it and has to be destroyed first.
    lt::io_context ios_;
    lt::udp::socket socket_{ios_};
    std::array<char, 2048> buffer_{};
    bool v6_ = false;
};

}  // namespace

bool parse_udp_tracker_url(std::string const& url, std::string& host, std::string& port, std::string& request_string) {
    std::string const scheme = "udp://";
    if (url.size() <= scheme.size() || url.compare(0, scheme.size(), scheme) != 0) {
        return false;
    }
    std::size_t const authority = scheme.size();
    std::size_t const path = url.find_first_of("/?", authority);
    std::string host_port = url.substr(authority, path == std::string::npos ? std::string::npos : path - authority);
    // User information goes, up to the last @: user@host:1 becomes host:1.
    std::size_t const at = host_port.rfind('@');
    if (at != std::string::npos) {
        host_port.erase(0, at + 1);
    }
    std::size_t colon = host_port.rfind(':');
    // An IPv6 address has colons of its own, so the last colon is the port's only if it directly
    // follows the bracket. In [::1] the last colon is at 2 and the bracket at 4, so this URL
    // without a port is refused.
    if (!host_port.empty() && host_port.front() == '[') {
        std::size_t close = host_port.find(']');
        if (close == std::string::npos || close + 1 != colon) {
            return false;
        }
        host = host_port.substr(1, close - 1);
    } else if (colon != std::string::npos) {
        host = host_port.substr(0, colon);
    }
    if (colon == std::string::npos || host.empty() || colon + 1 == host_port.size()) {
        return false;
    }
    port = host_port.substr(colon + 1);
    // The order of the tests matters: digits only and at most five of them, on a port known not to
    // be empty, keep std::stoi from throwing. The range comes last and refuses 0 and 65536.
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) || port.size() > 5 ||
        std::stoi(port) == 0 || std::stoi(port) > 65535) {
        return false;
    }
    request_string = path == std::string::npos ? std::string() : url.substr(path);
    return true;
}

std::vector<char> udp_connect_packet(std::uint32_t transaction) {
    std::vector<char> packet;
    put(packet, udp_tracker_protocol_id, 8);
    put(packet, 0, 4);
    put(packet, transaction, 4);
    return packet;
}

// Builds 98 bytes of fields at fixed offsets, then the URL data option if there is a request
// string. Without send_stats the three counts go as zeros, but keep their places.
std::vector<char> udp_announce_packet(std::uint64_t connection, std::uint32_t transaction,
                                      announce_request const& request, std::string const& request_string) {
    auto counted = [&](std::int64_t value) { return static_cast<std::uint64_t>(request.send_stats ? value : 0); };
    std::vector<char> packet;
    put(packet, connection, 8);
    put(packet, 1, 4);
    put(packet, transaction, 4);
    packet.insert(packet.end(), request.info_hash.data(), request.info_hash.data() + request.info_hash.size());
    std::string peer_id = request.peer_id;
    // The field is exactly 20 bytes: a shorter peer id is padded with NULs and a longer one cut,
    // or the fields after it would shift.
    peer_id.resize(20, '\0');
    packet.insert(packet.end(), peer_id.begin(), peer_id.end());
    put(packet, counted(request.downloaded), 8);
    put(packet, counted(request.left), 8);
    put(packet, counted(request.uploaded), 8);
    put(packet, event_code(request.event), 4);
    put(packet, 0, 4);  // the address the packet came from
    put(packet, request.key, 4);
    // A negative num_want keeps its two's complement form: -1 goes out as ffffffff.
    put(packet, static_cast<std::uint32_t>(static_cast<std::int32_t>(request.num_want)), 4);
    put(packet, static_cast<std::uint16_t>(request.port), 2);
    if (!request_string.empty()) {
        // The option's length field is a single byte, so at most the first 255 bytes of the string
        // go.
        std::size_t const length = std::min<std::size_t>(request_string.size(), 255);
        put(packet, 2, 1);
        put(packet, length, 1);
        packet.insert(packet.end(), request_string.begin(), request_string.begin() + static_cast<std::ptrdiff_t>(length));
    }
    return packet;
}

// Length and transaction are checked before anything is written. connection changes only with
// connected, and reply only with announced or refused.
udp_reply_kind read_udp_reply(lt::span<char const> datagram, std::uint32_t transaction, std::uint32_t expected_action,
                              bool v6, std::uint64_t& connection, tracker_reply& reply) {
    std::size_t const size = static_cast<std::size_t>(datagram.size());
    if (size < 8 || get(datagram, 4, 4) != transaction) {
        return udp_reply_kind::other;
    }
    std::uint64_t const action = get(datagram, 0, 4);
    // An error can answer either request, so it is tested before the expected action. Its text
    // starts after the 8 bytes of action and transaction.
    if (action == 3) {
        reply = tracker_reply();
        reply.failure_reason.assign(datagram.data() + 8, size - 8);
        // Some trackers end the message with a NUL.
        while (!reply.failure_reason.empty() && reply.failure_reason.back() == '\0') {
            reply.failure_reason.pop_back();
        }
        // A refusal has a text even when the tracker sent none, or nothing but NULs.
        if (reply.failure_reason.empty()) {
            reply.failure_reason = "the tracker refused the announce";
        }
        return udp_reply_kind::refused;
    }
    if (action != expected_action) {
        return udp_reply_kind::other;
    }
    if (action == 0) {
        // Action, transaction and the 8-byte id make 16 bytes.
        if (size < 16) {
            return udp_reply_kind::other;
        }
        connection = get(datagram, 8, 8);
        return udp_reply_kind::connected;
    }
    if (size < 20) {
        // opentracker answers a torrent it does not serve with the header alone.
        reply = tracker_reply();
        reply.failure_reason = "the tracker's reply holds no announce";
        return udp_reply_kind::refused;
    }
    reply = tracker_reply();
    reply.interval = static_cast<std::int32_t>(get(datagram, 8, 4));
    reply.min_interval = 60;  // the protocol has none; libtorrent takes a minute
    reply.incomplete = static_cast<std::int32_t>(get(datagram, 12, 4));
    reply.complete = static_cast<std::int32_t>(get(datagram, 16, 4));
    // The peers fill the rest of the datagram. Nothing in it tells their form, so v6 has to come
    // from the caller: 6 bytes a peer for IPv4, 18 for IPv6.
    read_compact_peers(lt::string_view(datagram.data() + 20, size - 20), v6, reply.peers);
    return udp_reply_kind::announced;
}

// first_wait_ is set only here, so announces read it without taking mutex_.
udp_tracker_client::udp_tracker_client(std::chrono::milliseconds first_wait) : first_wait_(first_wait) {}

// Gives the time of receipt along with the id, because announce has to check the age again while
// it retransmits. An expired entry stays in the map until keep or forget replaces or removes it.
bool udp_tracker_client::cached(std::string const& key, std::uint64_t& id, clock::time_point& received) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = connections_.find(key);
    if (found == connections_.end() || clock::now() - found->second.received >= connection_lifetime) {
        return false;
    }
    id = found->second.id;
    received = found->second.received;
    return true;
}

void udp_tracker_client::keep(std::string const& key, std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_[key] = connection{id, clock::now()};
}

void udp_tracker_client::forget(std::string const& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(key);
}

// A refusal counts as answered, with the tracker's text in reply.failure_reason; error is for
// announces that got no answer.
udp_announce_outcome udp_tracker_client::announce(std::string const& url, announce_request const& request,
                                                  std::chrono::milliseconds timeout, std::atomic<bool> const* abort) {
    udp_announce_outcome outcome;
    std::string host;
    std::string port;
    std::string request_string;
    if (!parse_udp_tracker_url(url, host, port, request_string)) {
        outcome.error = "not a udp tracker URL with a port";
        return outcome;
    }
    // The deadline is set before the lookup, so resolving the name uses up part of the announce's
    // time.
    clock::time_point const deadline = clock::now() + timeout;
    lt::udp::endpoint target;
    exchange peer;
    if (!resolve_within(host, port, deadline, abort, target, outcome.error) || !peer.open(target, outcome.error)) {
        return outcome;
    }
    // The path is not part of the key: URLs that differ only in their request string share one
    // connection id.
    std::string const key = host + ":" + port;
    int doublings = 0;
    std::uint64_t id = 0;
    clock::time_point id_received;
    bool have_id = cached(key, id, id_received);
    // Tells an id obtained by this announce from one out of the cache. Only a refusal of a cached
    // id is worth a second try.
    bool id_fresh = !have_id;
    for (;;) {
        clock::time_point now = clock::now();
        if (abort != nullptr && abort->load()) {
            outcome.error = "the announce was given up";
            return outcome;
        }
        if (now >= deadline) {
            outcome.error = "the tracker did not answer in time";
            return outcome;
        }
        // The deadline check above leaves a positive rest. With a first wait of 15 s the waits are
        // 15, 30, 60 s and so on, the last one cut to what remains.
        clock::duration wait = std::min<clock::duration>(first_wait_ * (1 << doublings), deadline - now);
        // A new number for each attempt, so a late reply to an earlier attempt is read as other.
        std::uint32_t const transaction = random_transaction();
        std::string error;
        // The age is tested in each round because retransmissions can outlast the id. With an id
        // just received and 15 s as first wait, announces go at 0, 15 and 45 s; by 105 s the id
        // has expired and a connect goes instead.
        if (!have_id || now - id_received >= connection_lifetime) {
            std::uint64_t connection = 0;
            udp_reply_kind kind = peer.transmit(udp_connect_packet(transaction), transaction, 0, wait, abort, connection,
                                                outcome.reply, error);
            if (kind == udp_reply_kind::connected) {
                id = connection;
                have_id = true;
                id_fresh = true;
                id_received = clock::now();
                keep(key, id);
                continue;
            }
            if (kind == udp_reply_kind::refused) {
                outcome.answered = true;
                return outcome;
            }
        } else {
            std::uint64_t ignored = 0;
            udp_reply_kind kind = peer.transmit(udp_announce_packet(id, transaction, request, request_string),
                                                transaction, 1, wait, abort, ignored, outcome.reply, error);
            if (kind == udp_reply_kind::announced) {
                outcome.answered = true;
                return outcome;
            }
            if (kind == udp_reply_kind::refused) {
                if (!id_fresh) {
                    // The tracker may have forgotten the id it gave: once more with a new one.
                    forget(key);
                    have_id = false;
                    continue;
                }
                outcome.answered = true;
                return outcome;
            }
        }
        // A socket failure ends the announce at once; a mere timeout leaves error empty and goes
        // on to a longer wait.
        if (!error.empty()) {
            outcome.error = error;
            return outcome;
        }
        // Lost connects and lost announces count together, and a successful connect does not reset
        // the wait. The cap of 8 limits the factor to 256.
        doublings = std::min(doublings + 1, max_doublings);
    }
}

}  // namespace lt_ext

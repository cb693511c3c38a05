// Equivalent servers for one kind of data, rated by how they answered. A request sent through a list
// goes to the best-rated server first and, when that one stays silent for the time-out, on to the
// next, while the caller sees one request callback.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "System/Lock/Lock.h"
#include "System/Thread/Event.h"
#include "System/URL/URL.h"

namespace Zentrova::URL {

// The mean of the newest kCapacity samples.
template <class T>
class RingAverage_T {
public:
    static constexpr uint32_t kCapacity = 20;

    void Add(T sample) {
        samples_[count_ % kCapacity] = sample;
        ++count_;
        const uint32_t used = count_ < kCapacity ? count_ : kCapacity;
        double sum = 0;
        for (uint32_t i = 0; i < used; ++i) {
            sum += static_cast<double>(samples_[i]);
        }
        average = static_cast<T>(sum / used);
    }
    uint32_t Count() const { return count_; }

    T average = 0;

private:
    uint32_t count_ = 0;
    T samples_[kCapacity] = {};
};

using RingAverage = RingAverage_T<double>;
using RingAverageInt = RingAverage_T<int32_t>;

struct ServerEntry {
    std::string url;
    RingAverage latency;     // answer times, nanoseconds
    RingAverage throughput;  // bytes per second
    double failures = 0;
    double attempts = 0;
    double slowWaits = 0;
    double maxLatency = 0;
    double maxThroughput = 0;
    int32_t weight = 100;
    std::string host;  // the name for "Host" when url names an address, else empty
};

// The score of a fresh entry.
inline constexpr double kFreshScore = 146.41;

class ServerList : public Lock::RefCounted {
public:
    using Entries = std::vector<ServerEntry>;

    ServerList();
    ~ServerList() override;
    ServerList(const ServerList&) = delete;
    ServerList& operator=(const ServerList&) = delete;

    // The entry with exactly this url, or entries.end(). The caller holds the lock.
    Entries::iterator Find(const std::string& url);
    // The URL after the first entry's url that occurs in it; the URL itself when none does.
    std::string StripServer(const std::string& url);
    void Lock();
    void Unlock();
    // New random weights and the order by weight times score; leaves the order alone when another
    // thread holds the list.
    void RankServers();
    // The entry's score under the list's best throughput and latest time-out. The caller holds the lock.
    double Score(const ServerEntry& entry) const;
    // Sends url (a path below the servers) to the best server not in tried, moving on to the next
    // one each time a server stays silent for timeoutMs. A URL beginning with "http://" or "https://" is
    // sent as it is. The answer is that of the last server's send; for a synchronous caller, whether the
    // request succeeded.
    bool SendRequest(const char* url, const CallbackPtr& callback, std::set<std::string>* tried,
                     uint32_t timeoutMs);
    bool SendRequest(const char* url, const CallbackPtr& callback, uint32_t timeoutMs);
    void DestroyServers();

    Entries entries;
    Lock::Mutex mutex;
    double bestThroughput = 0;
    double timeoutMs = 1000.0;
};

using ServerListPtr = Lock::RefPtr<ServerList>;

// Adds an entry for each address the URL's host resolves to (the name kept for "Host") and one for
// the URL itself; URLs already there are not added again.
void ParseServerList(ServerList* list, const std::string& url);
// The IPv4 addresses of host as dotted text, appended in the resolver's order; false when it fails.
bool ResolveHost(const std::string& host, std::vector<std::string>* addresses);

// The caller's request as sent to one server of a list.
class MultiServerCallback : public HttpCallback {
public:
    MultiServerCallback(const CallbackPtr& inner, ServerList* list, const ServerEntry& entry,
                        uint32_t timeoutMs);
    ~MultiServerCallback() override;

    uint8_t GetOptionFlag() override;
    const ByteRange* GetRange() override;
    const Cookie* GetCookie() override;
    const HeaderMap* GetHeaders() override { return &headers; }
    const char* GetContentType() override;
    const char* GetBody() override;
    uint32_t GetTimeoutMs() override;
    const char* GetMethod() override;
    void Complete(int32_t code) override;
    void OnSuccessStatus() override;
    void SetContentLength(int64_t length) override;
    void SetStatusCode(int32_t status) override;
    bool OnData(const uint8_t* bytes, uint32_t length) override;
    // Its own flag, or the caller's while the caller is still served.
    bool IsCancelled() override;

    // Waits up to timeoutMs for this server to answer: 0 when it did. Otherwise it stops forwarding
    // to the caller, its server's time-out count grows by one and the answer is 1; a server that
    // answers while it is given up keeps the request (0).
    int32_t AwaitResponse(uint32_t timeoutMs);
    // Stops forwarding to the caller unless this server has answered already; false when it had.
    bool GiveUp();
    // Waits up to timeoutMs for this server to answer.
    bool WaitForAnswer(uint32_t timeoutMs);

    CallbackPtr inner;
    bool answered = false;
    Thread::Event wake;
    std::string server;
    std::string host;
    ServerListPtr list;
    uint64_t startTime;
    std::atomic<int64_t> bytesReceived{0};
    std::atomic<int32_t> forwardedCode{-1};  // the code this server completed the caller with
    Lock::Mutex mutex;

private:
    CallbackPtr Inner();
    // Marks the server answered and wakes the sender; the caller's callback when it is still wanted.
    CallbackPtr Answer();
};

// A URL split into its server part (a list of its addresses) and the path below it.
class Location {
public:
    explicit Location(const std::string& url);
    ~Location();
    // servers: server texts separated by '|'; the first that occurs in url splits it.
    static Location FromServerList(const std::string& url, const std::string& servers);

    Location(const Location&) = default;
    Location& operator=(const Location&) = default;

    std::string url;
    std::string path;
    ServerListPtr servers;

private:
    Location() = default;
    void SplitAtLastSlash();
};

}  // namespace Zentrova::URL

#include "System/URL/ServerList.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "System/File/Path.h"
#include "System/Platform/Socket.h"
#include "System/String/Text.h"
#include "System/Time/Time.h"

namespace Zentrova::URL {

namespace {

// The longest URL a server and a path are joined into.
constexpr size_t kMaxJoinedUrl = 5000;

// base and path with one '/' between them (the path's leading separators dropped); false when the
// result would be too long, since a URL cut short names another resource.
bool JoinServerPath(const std::string& base, const char* path, std::string* out) {
    char joined[kMaxJoinedUrl + 2];
    File::JoinPath(joined, sizeof(joined), base.c_str(), path);
    if (std::strlen(joined) > kMaxJoinedUrl) {
        return false;
    }
    *out = joined;
    return true;
}

// The host of a server URL: after "://" (from the start without one) up to the next '/'.
struct HostSpan {
    size_t start = 0;
    size_t end = 0;      // end of host and port
    size_t nameEnd = 0;  // end of the name, before any ":port"
};

HostSpan FindHost(const std::string& url) {
    HostSpan span;
    const size_t marker = url.find("://");
    span.start = marker == std::string::npos ? 0 : marker + 3;
    span.end = url.find('/', span.start);
    if (span.end == std::string::npos) {
        span.end = url.size();
    }
    const size_t colon = url.find(':', span.start);
    span.nameEnd = colon != std::string::npos && colon < span.end ? colon : span.end;
    return span;
}

}  // namespace

bool ResolveHost(const std::string& host, std::vector<std::string>* addresses) {
    constexpr int kMaxAddresses = 64;
    uint32_t found[kMaxAddresses];
    const int count = Platform::ResolveIpv4(host.c_str(), found, kMaxAddresses);
    for (int i = 0; i < count; ++i) {
        const uint32_t value = Platform::NetToHost32(found[i]);
        addresses->push_back(std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
                             std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF));
    }
    return count > 0;
}

void ParseServerList(ServerList* list, const std::string& url) {
    const HostSpan span = FindHost(url);
    const std::string hostAndPort = url.substr(span.start, span.end - span.start);
    const std::string name = url.substr(span.start, span.nameEnd - span.start);
    std::vector<std::string> addresses;
    if (!name.empty()) {
        ResolveHost(name, &addresses);
    }
    list->Lock();
    for (const std::string& address : addresses) {
        const std::string byAddress = url.substr(0, span.start) + address + url.substr(span.nameEnd);
        if (list->Find(byAddress) == list->entries.end()) {
            ServerEntry entry;
            entry.url = byAddress;
            entry.host = hostAndPort;
            list->entries.push_back(std::move(entry));
        }
    }
    if (list->Find(url) == list->entries.end()) {
        ServerEntry entry;
        entry.url = url;
        list->entries.push_back(std::move(entry));
    }
    list->Unlock();
}

ServerList::ServerList() {
    Lock::InitMutex(&mutex);
}

ServerList::~ServerList() {
    DestroyServers();
    Lock::DestroyMutex(&mutex);
}

void ServerList::DestroyServers() {
    Lock();
    entries.clear();
    Unlock();
}

void ServerList::Lock() {
    Lock::LockMutex(&mutex);
}

void ServerList::Unlock() {
    Lock::UnlockMutex(&mutex);
}

ServerList::Entries::iterator ServerList::Find(const std::string& url) {
    return std::find_if(entries.begin(), entries.end(), [&](const ServerEntry& e) { return e.url == url; });
}

std::string ServerList::StripServer(const std::string& url) {
    Lock::ScopedLock guard(&mutex);
    for (const ServerEntry& entry : entries) {
        const size_t at = url.find(entry.url);
        if (at != std::string::npos) {
            return url.substr(at + entry.url.size());
        }
    }
    return url;
}

double ServerList::Score(const ServerEntry& entry) const {
    if (entry.attempts == 0) {
        return kFreshScore;
    }
    const double limitNs = timeoutMs * 1000000.0;
    const double latency = entry.latency.average > limitNs ? 1.0 : entry.latency.average / limitNs;
    const double throughput = entry.throughput.average;
    const double failureRate = entry.failures / entry.attempts;
    const double slowRate = entry.slowWaits / entry.attempts;
    double quality = 1.1;
    if (throughput != 0) {
        quality = bestThroughput == 0 ? 0.1 : throughput / bestThroughput + 0.1;
    }
    return 100.0 * (1.1 - latency) * (1.1 - failureRate) * (1.1 - slowRate) * quality;
}

void ServerList::RankServers() {
    if (Lock::TryLock(&mutex) == nullptr) {
        return;
    }
    std::vector<std::pair<double, size_t>> keys;
    keys.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].weight = std::rand() % 100;
        keys.emplace_back(entries[i].weight * Score(entries[i]), i);
    }
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    Entries sorted;
    sorted.reserve(entries.size());
    for (const auto& key : keys) {
        sorted.push_back(std::move(entries[key.second]));
    }
    entries = std::move(sorted);
    Unlock();
}

bool ServerList::SendRequest(const char* url, const CallbackPtr& callback, uint32_t timeout) {
    std::set<std::string> tried;
    return SendRequest(url, callback, &tried, timeout);
}

bool ServerList::SendRequest(const char* url, const CallbackPtr& callback, std::set<std::string>* tried,
                             uint32_t timeout) {
    if (url == nullptr || !callback) {
        return false;
    }
    Lock();
    const bool empty = entries.empty();
    Unlock();
    // A full URL names its server already.
    if (empty || String::CompareNoCaseN(url, "http://", 7) == 0 ||
        String::CompareNoCaseN(url, "https://", 8) == 0) {
        return URL::SendRequest(url, callback);
    }
    const ServerListPtr self(this);
    RankServers();
    Lock();
    timeoutMs = timeout;
    size_t index = 0;
    while (index < entries.size() && tried->count(entries[index].url) != 0) {
        ++index;
    }
    if (index == entries.size()) {
        index = 0;
    }
    Unlock();

    // Sends to the entry at index; false when there is none or the send failed.
    auto sendTo = [&](size_t at, std::shared_ptr<MultiServerCallback>* wrapper) {
        Lock();
        if (at >= entries.size()) {
            Unlock();
            return false;
        }
        ServerEntry& entry = entries[at];
        entry.attempts += 1;
        *wrapper = std::make_shared<MultiServerCallback>(callback, this, entry, timeout);
        const std::string base = entry.url;
        Unlock();
        tried->insert(base);
        std::string joined;
        if (!JoinServerPath(base, url, &joined)) {
            return false;
        }
        return URL::SendRequest(joined.c_str(), *wrapper);
    };

    std::shared_ptr<MultiServerCallback> current;
    bool answer = sendTo(index, &current);
    for (;;) {
        Lock();
        const bool hasNext = index + 1 < entries.size();
        Unlock();
        if (!hasNext) {
            break;
        }
        if (answer && current->AwaitResponse(timeout) == 0) {
            break;
        }
        ++index;
        answer = sendTo(index, &current);
    }
    if (answer && callback->IsSynchronous()) {
        // A synchronous caller is told whether the request succeeded, as a direct send would.
        callback->Wait();
        answer = current->forwardedCode == kResultSuccess;
    }
    return answer;
}

MultiServerCallback::MultiServerCallback(const CallbackPtr& caller, ServerList* owner,
                                         const ServerEntry& entry, uint32_t timeout)
    : HttpCallback(timeout),
      inner(caller),
      server(entry.url),
      host(entry.host),
      list(owner),
      startTime(Time::MonotonicNs()) {
    synchronous = false;
    Lock::InitMutex(&mutex);
    Thread::CreateEvent(&wake);
    if (const HeaderMap* callerHeaders = caller->GetHeaders()) {
        headers = *callerHeaders;
    }
    if (!host.empty()) {
        headers["Host"] = host;
    }
}

MultiServerCallback::~MultiServerCallback() {
    Thread::DestroyEvent(&wake);
    Lock::DestroyMutex(&mutex);
}

CallbackPtr MultiServerCallback::Inner() {
    Lock::ScopedLock guard(&mutex);
    return inner;
}

uint8_t MultiServerCallback::GetOptionFlag() {
    const CallbackPtr caller = Inner();
    return caller ? caller->GetOptionFlag() : optionFlag;
}

const ByteRange* MultiServerCallback::GetRange() {
    const CallbackPtr caller = Inner();
    return caller ? caller->GetRange() : &range;
}

const Cookie* MultiServerCallback::GetCookie() {
    const CallbackPtr caller = Inner();
    return caller ? caller->GetCookie() : &cookie;
}

const char* MultiServerCallback::GetContentType() {
    const CallbackPtr caller = Inner();
    return caller ? caller->GetContentType() : nullptr;
}

const char* MultiServerCallback::GetBody() {
    const CallbackPtr caller = Inner();
    return caller ? caller->GetBody() : nullptr;
}

uint32_t MultiServerCallback::GetTimeoutMs() {
    const CallbackPtr caller = Inner();
    return caller ? caller->GetTimeoutMs() : timeoutMs;
}

const char* MultiServerCallback::GetMethod() {
    const CallbackPtr caller = Inner();
    return caller ? caller->GetMethod() : method.c_str();
}

bool MultiServerCallback::IsCancelled() {
    if (cancelled) {
        return true;
    }
    const CallbackPtr caller = Inner();
    return caller && caller->IsCancelled();
}

bool MultiServerCallback::GiveUp() {
    Lock::ScopedLock guard(&mutex);
    if (answered) {
        return false;
    }
    inner.reset();
    return true;
}

int32_t MultiServerCallback::AwaitResponse(uint32_t timeout) {
    if (WaitForAnswer(timeout) || !GiveUp()) {
        return 0;
    }
    list->Lock();
    auto entry = list->Find(server);
    if (entry != list->entries.end()) {
        entry->slowWaits += 1;
    }
    list->Unlock();
    return 1;
}

bool MultiServerCallback::WaitForAnswer(uint32_t timeout) {
    return Thread::WaitEventTimeout(timeout, &wake) != nullptr;
}

// The server's statistics are recorded before the caller hears of the answer, so a caller that
// looks at (or re-sorts) the list at once sees them; the list lock is never taken under ours.
void MultiServerCallback::OnSuccessStatus() {
    const double sample = static_cast<double>(Time::MonotonicNs() - startTime + 1);
    list->Lock();
    auto entry = list->Find(server);
    if (entry != list->entries.end()) {
        entry->latency.Add(sample);
        entry->maxLatency = std::max(entry->maxLatency, entry->latency.average);
    }
    list->Unlock();
    Lock::ScopedLock guard(&mutex);
    if (inner) {
        answered = true;
        Thread::SignalEvent(&wake);
        inner->OnSuccessStatus();
    }
}

void MultiServerCallback::Complete(int32_t code) {
    const uint64_t elapsed = Time::MonotonicNs() - startTime + 1;
    list->Lock();
    auto entry = list->Find(server);
    if (entry != list->entries.end() && code < 9) {
        if (code == kResultSuccess) {
            entry->throughput.Add(static_cast<double>(bytesReceived) * 1000000000.0 /
                                  static_cast<double>(elapsed));
            entry->maxThroughput = std::max(entry->maxThroughput, entry->throughput.average);
            list->bestThroughput = std::max(list->bestThroughput, entry->throughput.average);
        } else if (code != kResultNotModified && code != kResultBufferRefused) {
            entry->failures += 1;
        }
    }
    list->Unlock();
    {
        Lock::ScopedLock guard(&mutex);
        if (inner) {
            answered = true;
            Thread::SignalEvent(&wake);
            forwardedCode = code;
            inner->Complete(code);
        }
    }
    HttpCallback::Complete(code);
}

void MultiServerCallback::SetContentLength(int64_t length) {
    Lock::ScopedLock guard(&mutex);
    if (inner) {
        inner->SetContentLength(length);
    }
}

void MultiServerCallback::SetStatusCode(int32_t status) {
    Lock::ScopedLock guard(&mutex);
    if (inner) {
        inner->SetStatusCode(status);
    }
}

bool MultiServerCallback::OnData(const uint8_t* bytes, uint32_t length) {
    bytesReceived += length;
    Lock::ScopedLock guard(&mutex);
    return inner ? inner->OnData(bytes, length) : false;
}

Location::Location(const std::string& text) : url(text), servers(new ServerList()) {
    SplitAtLastSlash();
}

Location::~Location() = default;

void Location::SplitAtLastSlash() {
    const size_t query = url.find('?');
    const size_t limit = query == std::string::npos ? url.size() : query;
    const size_t slash = limit == 0 ? std::string::npos : url.rfind('/', limit - 1);
    std::string serverPart = url;
    if (slash != std::string::npos) {
        path = url.substr(slash + 1);
        serverPart = url.substr(0, slash + 1);
    } else {
        path.clear();
    }
    ParseServerList(servers.Get(), serverPart);
}

Location Location::FromServerList(const std::string& text, const std::string& serverTexts) {
    Location location;
    location.url = text;
    location.servers = new ServerList();
    std::vector<std::string> names;
    size_t start = 0;
    for (;;) {
        const size_t bar = serverTexts.find('|', start);
        names.push_back(
            serverTexts.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) {
            break;
        }
        start = bar + 1;
    }
    std::string prefix;
    bool found = false;
    for (const std::string& name : names) {
        const size_t at = name.empty() ? std::string::npos : text.find(name);
        if (at != std::string::npos) {
            prefix = text.substr(0, at);
            location.path = text.substr(at + name.size());
            found = true;
            break;
        }
    }
    if (!found || prefix.empty()) {
        location.SplitAtLastSlash();
        return location;
    }
    for (const std::string& name : names) {
        if (!name.empty()) {
            ParseServerList(location.servers.Get(), prefix + name);
        }
    }
    return location;
}

}  // namespace Zentrova::URL

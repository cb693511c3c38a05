/*
 * Finds the HTTP proxy for a URL from the environment variables. GetProxyForURL first applies the
 * bypass list, then takes the variable for the URL's scheme and either parses it or, for a PAC or
 * WPAD setting, asks an external resolver program. Both routes end in PlainProxyAddress, which
 * yields "host:port", and find_system_proxy turns that into settings, the default ones when there
 * is no proxy. The resolver's path and timeout are shared by the whole process.
 */
#include "Shared/Shared/BitTorrent/SystemProxy.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "System/Platform/HostFacts.h"
#include "System/Platform/Process.h"
#include "System/String/String.h"
#include "System/Time/Time.h"
#include "System/URL/URL.h"

namespace Shared::BitTorrent {

namespace P = Zentrova::Platform;

namespace {

constexpr uint32_t kDefaultScriptTimeoutMs = 120000;
constexpr size_t kMaxResolverOutput = 64 * 1024;

// Guards the string of ResolverProgram. Both are function statics, built on first use, so they
// work whatever the order of static initialization.
std::mutex& ResolverMutex() {
    static std::mutex mutex;
    return mutex;
}
std::string& ResolverProgram() {
    static std::string program = "/usr/bin/proxy";
    return program;
}
std::atomic<uint32_t> g_scriptTimeoutMs{kDefaultScriptTimeoutMs};

std::string Lower(std::string text) {
    Zentrova::String::ToLower(text.data());
    return text;
}

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The first variable of the two that is set and not empty.
bool FirstSet(const char* name, const char* otherName, std::string* out) {
    // An empty variable counts as unset, so an empty no_proxy still lets NO_PROXY speak.
    std::string value;
    if (P::EnvironmentValue(name, &value) && !value.empty()) {
        *out = value;
        return true;
    }
    if (P::EnvironmentValue(otherName, &value) && !value.empty()) {
        *out = value;
        return true;
    }
    return false;
}

// "host:port" of a proxy address "[http://|https://][user[:password]@]host[:port][/...]"; other
// schemes (socks and the like) give false.
bool PlainProxyAddress(const std::string& value, std::string* out) {
    std::string rest = Trim(value);
    int defaultPort = 80;
    const size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        const std::string name = Lower(rest.substr(0, scheme));
        if (name == "https") {
            defaultPort = 443;
        } else if (name != "http") {
            return false;
        }
        rest = rest.substr(scheme + 3);
    }
    rest = rest.substr(0, rest.find('/'));
    // The last "@" is the one that counts, so a password may contain another.
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        rest = rest.substr(at + 1);
    }
    // A port alone, such as ":3128", names no host.
    if (rest.empty() || rest[0] == ':') {
        return false;
    }
    if (rest.find(':') == std::string::npos) {
        rest += ":" + std::to_string(defaultPort);
    }
    *out = rest;
    return true;
}

// libproxy's answer for the URL, as the resolver program prints it (space-separated on one line).
bool RunResolver(const char* url, std::string* answer) {
    P::SpawnRequest request;
    {
        // The path is copied under the lock, so the lock is not held while the program runs.
        std::lock_guard<std::mutex> guard(ResolverMutex());
        request.executable = ResolverProgram();
    }
    request.arguments = {"proxy", url};
    request.captureOutput = true;
    int32_t pid = -1;
    int output = -1;
    if (!P::SpawnProcess(request, &pid, &output)) {
        return false;
    }
    // One deadline covers both reading the output and waiting for the exit: with 120000 ms, output
    // that ends after 100000 ms leaves 20000 ms for the exit.
    const uint64_t deadline = Zentrova::Time::MonotonicMs() + g_scriptTimeoutMs.load();
    std::string text;
    bool ended = false;
    // Output that reaches the cap leaves the loop with ended still false, so it is dropped and the
    // program is killed.
    while (text.size() < kMaxResolverOutput) {
        const uint64_t now = Zentrova::Time::MonotonicMs();
        if (now >= deadline) {
            break;
        }
        char buffer[4096];
        const long count = P::ReadAvailable(output, buffer, sizeof(buffer), static_cast<int64_t>(deadline - now));
        if (count > 0) {
            text.append(buffer, static_cast<size_t>(count));
            continue;
        }
        // Only a count of zero is the end of the output; a negative count makes the run fail.
        ended = count == 0;
        break;
    }
    P::CloseProcessDescriptor(output);
    int32_t exitCode = -1;
    const uint64_t now = Zentrova::Time::MonotonicMs();
    // Once the deadline has passed the wait is 0, because the unsigned difference would wrap to a
    // huge number.
    if (!ended || P::WaitChild(pid, now < deadline ? static_cast<int64_t>(deadline - now) : 0, &exitCode) != 1) {
        P::KillProcess(pid);
        // The killed child is still waited for, so that it does not remain as a zombie.
        P::WaitChild(pid, -1, &exitCode);
        return false;
    }
    if (exitCode != 0) {
        return false;
    }
    *answer = std::move(text);
    return true;
}

}  // namespace

// Entries are separated by commas only and compared without regard to case; "*" matches each host.
bool HostBypassesProxy(const std::string& host, const std::string& noProxyList) {
    const std::string name = Lower(host);
    std::istringstream entries(noProxyList);
    std::string entry;
    while (std::getline(entries, entry, ',')) {
        entry = Lower(Trim(entry));
        if (entry == "*") {
            return true;
        }
        // Leading dots are dropped, so ".corp" and "corp" mean the same: the host itself and the
        // names below it.
        while (!entry.empty() && entry[0] == '.') {
            entry.erase(0, 1);
        }
        // An empty entry would otherwise match a host name that ends in a dot.
        if (entry.empty()) {
            continue;
        }
        // For the entry "corp", "a.corp" matches because the character before the suffix is a dot,
        // while "xcorp" does not.
        if (name == entry ||
            (name.size() > entry.size() && name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
             name[name.size() - entry.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

bool ResolveProxyList(const std::vector<std::string>& proxies, std::string* out) {
    for (const std::string& entry : proxies) {
        const std::string scheme = Lower(entry.substr(0, entry.find("://")));
        // The separator is looked for again because a bare "http" equals its own scheme and would
        // otherwise be taken as the host "http:80". Entries that do not qualify are passed over,
        // and the first usable one wins.
        if ((scheme == "http" || scheme == "https") && entry.find("://") != std::string::npos &&
            PlainProxyAddress(entry, out)) {
            return true;
        }
    }
    return false;
}

bool ProxyFromResolverOutput(const std::string& output, std::string* out) {
    std::vector<std::string> proxies;
    // Only the first line is read; without a line break that is the whole output.
    std::istringstream words(output.substr(0, output.find('\n')));
    std::string word;
    while (words >> word) {
        proxies.push_back(word);
    }
    return ResolveProxyList(proxies, out);
}

bool GetProxyForURL(const char* url, std::string* out) {
    Zentrova::URL::ParsedUrl parsed;
    if (url == nullptr || out == nullptr || !Zentrova::URL::ParseUrl(&parsed, url) ||
        (parsed.scheme != Zentrova::URL::kSchemeHttp && parsed.scheme != Zentrova::URL::kSchemeHttps)) {
        return false;
    }
    std::string noProxy;
    // Tested before the proxy variables, so a bypassed host never starts the resolver.
    if (FirstSet("no_proxy", "NO_PROXY", &noProxy) && HostBypassesProxy(parsed.host, noProxy)) {
        return false;
    }
    std::string value;
    const bool secure = parsed.scheme == Zentrova::URL::kSchemeHttps;
    if (!(secure ? FirstSet("https_proxy", "HTTPS_PROXY", &value) : FirstSet("http_proxy", "HTTP_PROXY", &value))) {
        return false;
    }
    // The lowered copy serves only the prefix tests; the address is parsed from the value as it
    // was set.
    const std::string lowered = Lower(Trim(value));
    if (lowered.rfind("pac+", 0) == 0 || lowered.rfind("wpad:", 0) == 0) {
        std::string output;
        // The resolver is given the URL as its argument, not the value of the variable.
        return RunResolver(url, &output) && ProxyFromResolverOutput(output, out);
    }
    return PlainProxyAddress(value, out);
}

// "box:3128" gives the host "box" and port 3128. Without a colon, or with nothing before or after
// the last one, the default settings come back.
ProxySettings HttpProxySettings(const std::string& hostPort) {
    ProxySettings settings;
    const size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == hostPort.size()) {
        return settings;
    }
    settings.type = ProxyType::http;
    settings.hostname = hostPort.substr(0, colon);
    const std::string port = hostPort.substr(colon + 1);
    // At most five digits keep atoi from overflowing; a number above 65535, such as 70000, gives
    // port 0. Text that is not a number leaves the port at its default, with type and host already
    // set.
    if (port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos) {
        const int32_t number = std::atoi(port.c_str());
        settings.port = number <= 65535 ? number : 0;
    }
    return settings;
}

ProxySettings find_system_proxy(const char* url) {
    std::string answer;
    return GetProxyForURL(url, &answer) ? HttpProxySettings(answer) : ProxySettings();
}

// Counts from the next run on, since a run under way has its own copy of the path.
void SetProxyResolverProgram(const std::string& path) {
    std::lock_guard<std::mutex> guard(ResolverMutex());
    ResolverProgram() = path;
}

// Each run reads the timeout once at its start, so a change does not move a deadline already set.
void SetProxyScriptTimeoutMs(uint32_t milliseconds) { g_scriptTimeoutMs = milliseconds; }

}  // namespace Shared::BitTorrent

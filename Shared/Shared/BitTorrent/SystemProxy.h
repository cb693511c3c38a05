// The system proxy for a URL, for the HTTP requests of web seeds. The environment says which proxy
// to use, as curl and most Linux programs read it: "https_proxy" (or "HTTPS_PROXY") for https URLs,
// "http_proxy" (or "HTTP_PROXY") for http URLs, and "no_proxy" (or "NO_PROXY"), a comma-separated
// list of host names and domain suffixes ("*" for every host) that go direct. A proxy value of the
// form "pac+<URL of a proxy auto-configuration script>" or "wpad://" is resolved by libproxy's
// resolver program, run as a child process so that the script's JavaScript engine never runs inside
// this process, and killed when it has not answered within the time-out (120 s). Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Shared::BitTorrent {

// The proxy kinds, numbered as the BitTorrent library's settings number them.
enum class ProxyType : int32_t { none = 0, socks4 = 1, socks5 = 2, socks5_pw = 3, http = 4, http_pw = 5 };

// The proxy of one request, with the BitTorrent library's field names.
struct ProxySettings {
    std::string hostname;
    int32_t port = 0;
    std::string username;
    std::string password;
    ProxyType type = ProxyType::none;
    bool proxy_hostnames = true;
    bool proxy_peer_connections = true;
};

// The proxy for the URL: type none and the defaults when the URL goes direct, else type http with
// the host and port GetProxyForURL answers.
ProxySettings find_system_proxy(const char* url);
// The proxy for the URL as "host:port"; false (out untouched) when the URL is not an http or https
// URL or goes direct.
bool GetProxyForURL(const char* url, std::string* out);
// The first HTTP or HTTPS proxy of a resolver answer ("http://host:port", "direct://", "socks5://...")
// as "host:port"; entries of other kinds are skipped; false when none is left.
bool ResolveProxyList(const std::vector<std::string>& proxies, std::string* out);
// The first HTTP or HTTPS proxy of the resolver program's output (its first line, entries separated
// by blanks) as ResolveProxyList gives it; false when none is left.
bool ProxyFromResolverOutput(const std::string& output, std::string* out);
// The settings of an answer of GetProxyForURL: type http with the host before its last ':' (an IPv6
// address keeps its brackets) and the port after it (0 when that is no port number); type none when
// the answer does not split so.
ProxySettings HttpProxySettings(const std::string& hostPort);
// Whether a no_proxy list sends the host direct.
bool HostBypassesProxy(const std::string& host, const std::string& noProxyList);

// The resolver program (default "/usr/bin/proxy" of libproxy-tools) and its time-out; for tests
// and unusual installs.
void SetProxyResolverProgram(const std::string& path);
void SetProxyScriptTimeoutMs(uint32_t milliseconds);

}  // namespace Shared::BitTorrent

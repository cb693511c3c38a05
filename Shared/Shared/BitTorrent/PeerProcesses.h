// Peers, trackers and content servers of loopback tests and benchmarks, as processes of their own on
// free loopback ports, stopped and reaped by their pid: Debian's aria2c, opentracker and lighttpd.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/sha1_hash.hpp>

#include "System/Platform/Process.h"
#include "libtorrent-extensions/tracker_extensions.hpp"
#include "System/Platform/Socket.h"

namespace Shared::BitTorrent::Testing {

using namespace std::chrono_literals;
inline std::string HexOf(const lt::sha1_hash& hash) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (char byte : hash) {
        text += digits[static_cast<unsigned char>(byte) >> 4];
        text += digits[static_cast<unsigned char>(byte) & 15];
    }
    return text;
}
// ---- Processes ---------------------------------------------------------------------------------------

// A loopback TCP port that was free a moment ago.
inline uint16_t FreeLoopbackPort() {
    namespace P = Zentrova::Platform;
    int fd = P::CreateTcpSocket();
    if (fd < 0) {
        return 0;
    }
    P::Ipv4Address address = P::MakeIpv4Address(P::LoopbackAddressBe(), 0);
    P::Ipv4Address bound{};
    uint16_t port = 0;
    if (P::BindIpv4(fd, address) && P::GetLocalIpv4(fd, &bound)) {
        port = P::NetToHost16(bound.portBe);
    }
    P::CloseDescriptor(fd);
    return port;
}

// Whether something accepts connections on the loopback port.
inline bool AcceptsConnections(uint16_t port) {
    namespace P = Zentrova::Platform;
    int fd = P::CreateTcpSocket();
    if (fd < 0) {
        return false;
    }
    bool connected = P::ConnectIpv4(fd, P::MakeIpv4Address(P::LoopbackAddressBe(), port));
    P::CloseDescriptor(fd);
    return connected;
}

// A child program, killed and reaped by its pid when it goes.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { Stop(); }

    bool Start(const std::string& executable, std::vector<std::string> arguments, bool captureOutput,
               const std::string& workingDirectory = std::string()) {
        Zentrova::Platform::SpawnRequest request;
        request.executable = executable;
        arguments.insert(arguments.begin(), executable);
        request.arguments = std::move(arguments);
        request.captureOutput = captureOutput;
        request.newSession = true;
        request.workingDirectory = workingDirectory;
        return Zentrova::Platform::SpawnProcess(request, &pid_, captureOutput ? &output_ : nullptr);
    }

    // The next line of the child's output (without its end), or "" after limitMs.
    std::string ReadLine(int64_t limitMs = 30000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            size_t end = buffered_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            char chunk[512];
            long count = Zentrova::Platform::ReadAvailable(output_, chunk, sizeof(chunk), 100);
            if (count > 0) {
                buffered_.append(chunk, static_cast<size_t>(count));
            } else if (count == 0 || count == -2) {
                break;
            }
        }
        return std::string();
    }

    void Stop() {
        if (pid_ > 0) {
            Zentrova::Platform::KillProcess(pid_);
            int32_t code = 0;
            Zentrova::Platform::WaitChild(pid_, 10000, &code);
            pid_ = 0;
        }
        if (output_ >= 0) {
            Zentrova::Platform::CloseProcessDescriptor(output_);
            output_ = -1;
        }
    }
    int32_t Pid() const { return pid_; }

private:
    int32_t pid_ = 0;
    int output_ = -1;
    std::string buffered_;
};

inline std::string ProgramOnPath(const char* name) {
    std::string path;
    return Zentrova::Platform::FindOnPath(name, &path) ? path : std::string();
}
// Debian's aria2c seeding a torrent whose files are in folder.
class Aria2Seeder {
public:
    static bool Available() { return !ProgramOnPath("aria2c").empty(); }

    // extra: more of aria2c's options (an upload limit, ...).
    bool Start(const std::string& torrentPath, const std::string& folder, bool verify,
               const std::vector<std::string>& extra = {}) {
        port_ = FreeLoopbackPort();
        std::vector<std::string> arguments = {
            "--dir=" + folder, "--listen-port=" + std::to_string(port_), "--enable-dht=false", "--enable-dht6=false",
            "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--seed-ratio=0.0", "--summary-interval=0",
            "--console-log-level=error", "--bt-external-ip=127.0.0.1", "--disable-ipv6=true",
            std::string("--check-integrity=") + (verify ? "true" : "false"),
            std::string("--bt-seed-unverified=") + (verify ? "false" : "true")};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back(torrentPath);
        if (!process_.Start(ProgramOnPath("aria2c"), arguments, false)) {
            return false;
        }
        for (int attempt = 0; attempt < 300; ++attempt) {
            if (AcceptsConnections(port_)) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    void Stop() { process_.Stop(); }
    uint16_t Port() const { return port_; }

private:
    ChildProcess process_;
    uint16_t port_ = 0;
};

// A plain HTTP GET on the loopback port; the whole answer, or "".
inline std::string HttpGet(uint16_t port, const std::string& target) {
    namespace P = Zentrova::Platform;
    int fd = P::CreateTcpSocket();
    if (fd < 0 || !P::ConnectIpv4(fd, P::MakeIpv4Address(P::LoopbackAddressBe(), port))) {
        if (fd >= 0) {
            P::CloseDescriptor(fd);
        }
        return std::string();
    }
    std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::string answer;
    if (P::SendAll(fd, request.data(), request.size())) {
        char chunk[4096];
        for (;;) {
            long count = P::ReceiveSocket(fd, chunk, sizeof(chunk));
            if (count <= 0) {
                break;
            }
            answer.append(chunk, static_cast<size_t>(count));
        }
    }
    P::CloseDescriptor(fd);
    return answer;
}

inline std::string PercentEncoded(const lt::sha1_hash& hash) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (char byte : hash) {
        text += '%';
        text += digits[static_cast<unsigned char>(byte) >> 4];
        text += digits[static_cast<unsigned char>(byte) & 15];
    }
    return text;
}

// Debian's opentracker on a free loopback port (TCP for HTTP, the same number for UDP), answering the
// torrents of its whitelist.
class OpenTracker {
public:
    static bool Available() { return !ProgramOnPath("opentracker").empty(); }

    // folder: a fresh folder of the tracker's own (it changes its root to it when run as root).
    bool Start(const std::string& folder, const std::vector<lt::sha1_hash>& allowed) {
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms(0755));
        std::string list;
        for (const lt::sha1_hash& hash : allowed) {
            list += HexOf(hash) + "\n";
        }
        std::ofstream(folder + "/whitelist", std::ios::binary | std::ios::trunc) << list;
        bool root = ::geteuid() == 0;
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = FreeLoopbackPort();
            std::vector<std::string> arguments = {"-i", "127.0.0.1", "-p", std::to_string(port_), "-P",
                                                  std::to_string(port_), "-f", "/dev/null", "-d", folder, "-w",
                                                  root ? "/whitelist" : folder + "/whitelist"};
            if (!process_.Start(ProgramOnPath("opentracker"), arguments, false)) {
                return false;
            }
            for (int wait = 0; wait < 100; ++wait) {
                if (AcceptsConnections(port_)) {
                    return true;
                }
                std::this_thread::sleep_for(20ms);
            }
            process_.Stop();
        }
        return false;
    }
    std::string AnnounceUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/announce"; }
    std::string UdpAnnounceUrl() const { return "udp://127.0.0.1:" + std::to_string(port_) + "/announce"; }
    // An announce over HTTP of a peer of its own (id and port), with the bytes it lacks (0: a seed) and
    // the event; the tracker's answer, without its headers ("" when none came).
    std::string Announce(const lt::sha1_hash& hash, const std::string& peerId, uint16_t port, int64_t left,
                         const std::string& event = std::string()) {
        lt::sha1_hash id;
        std::copy_n(peerId.begin(), std::min<size_t>(peerId.size(), 20), id.begin());
        std::string answer = HttpGet(port_, "/announce?info_hash=" + PercentEncoded(hash) + "&peer_id=" +
                                                PercentEncoded(id) + "&port=" + std::to_string(port) +
                                                "&uploaded=0&downloaded=0&left=" + std::to_string(left) +
                                                "&compact=1&numwant=200" + (event.empty() ? "" : "&event=" + event));
        size_t body = answer.find("\r\n\r\n");
        return body == std::string::npos ? std::string() : answer.substr(body + 4);
    }
    // The ports of the torrent's peers on 127.0.0.1 as the tracker lists them, asked as a leecher of
    // its own at port asker (which the list then holds too).
    std::vector<uint16_t> LoopbackPeerPorts(const lt::sha1_hash& hash, uint16_t asker) {
        std::string body = Announce(hash, "-QQ0000-peerlistask", asker, 1);
        std::vector<uint16_t> ports;
        lt_ext::tracker_reply reply;
        std::string error;
        if (!lt_ext::parse_tracker_reply(body, reply, error)) {
            return ports;
        }
        for (const auto& [address, port] : reply.peers) {
            if (address == "127.0.0.1") {
                ports.push_back(static_cast<uint16_t>(port));
            }
        }
        return ports;
    }
    // The torrent's seeds as its scrape counts them (-1 when it gives none).
    int SeedCount(const lt::sha1_hash& hash) {
        std::string answer = HttpGet(port_, "/scrape?info_hash=" + PercentEncoded(hash));
        size_t at = answer.find("8:completei");
        return at == std::string::npos ? -1 : std::atoi(answer.c_str() + at + 11);
    }
    // Waits until some peer that has the whole torrent announced it.
    bool WaitForSeeder(const lt::sha1_hash& hash) {
        for (int attempt = 0; attempt < 600; ++attempt) {
            if (SeedCount(hash) > 0) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    void Stop() { process_.Stop(); }

private:
    ChildProcess process_;
    uint16_t port_ = 0;
};

// Debian's lighttpd serving a folder, its configuration and log in another.
class Lighttpd {
public:
    static std::string Program() {
        std::string program = ProgramOnPath("lighttpd");
        if (program.empty() && std::filesystem::exists("/usr/sbin/lighttpd")) {
            program = "/usr/sbin/lighttpd";
        }
        return program;
    }

    bool Start(const std::string& folder, const std::string& documentRoot) {
        std::string program = Program();
        if (program.empty()) {
            return false;
        }
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = FreeLoopbackPort();
            std::ofstream(folder + "/lighttpd.conf", std::ios::binary | std::ios::trunc)
                << "server.document-root = \"" << documentRoot << "\"\n"
                << "server.bind = \"127.0.0.1\"\nserver.port = " << port_ << "\n"
                << "server.errorlog = \"" << folder << "/lighttpd.log\"\n";
            if (!process_.Start(program, {"-D", "-f", folder + "/lighttpd.conf"}, false)) {
                return false;
            }
            for (int wait = 0; wait < 250; ++wait) {
                if (AcceptsConnections(port_)) {
                    return true;
                }
                std::this_thread::sleep_for(20ms);
            }
            process_.Stop();
        }
        return false;
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    ChildProcess process_;
    uint16_t port_ = 0;
};

}  // namespace Shared::BitTorrent::Testing

// Streamed reads of a 64 MiB file in 1 MiB ranges from Debian's lighttpd on 127.0.0.1: through the
// streaming transport (plain, and MD5-block encoded in 4 MiB piece files, every block checked), and
// through a libcurl easy handle asking for the same ranges, the baseline. BM_BlockDigests gives the
// part of the encoded reads that is the digest check itself. BM_StreamedFileFirstRead reads the same
// file through the streaming layer of the file stack, which fetches its chunks into a new partial
// storage file as it goes; BM_StreamedFileLocalRead reads it again once it is all local, beside
// BM_PosixRead, the same reads of a plain local file.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "System/Hash/Digest.h"
#include "System/Platform/Folders.h"
#include "System/Platform/Process.h"
#include "System/Platform/Socket.h"
#include "System/File/File.h"
#include "System/Streaming/Startup.h"
#include "System/Streaming/Transport.h"
#include "System/String/String.h"

namespace {

namespace fs = std::filesystem;
using Zentrova::Streaming::Transport::TransportRequest;

constexpr size_t kFileSize = 64u << 20;
constexpr uint32_t kRead = 1u << 20;
constexpr int32_t kBlock = 65536;
constexpr int32_t kSplit = 4 << 20;

std::string Hex(const std::string& data) {
    uint8_t digest[16];
    Zentrova::MD5::Hash(digest, data.data(), data.size());
    std::string hex;
    for (uint8_t byte : digest) {
        hex.push_back(Zentrova::String::HexDigit(byte >> 4));
        hex.push_back(Zentrova::String::HexDigit(byte));
    }
    return hex;
}

uint16_t FreePort() {
    const int fd = Zentrova::Platform::CreateTcpSocket();
    Zentrova::Platform::BindIpv4(fd, Zentrova::Platform::MakeIpv4Address(Zentrova::Platform::LoopbackAddressBe(), 0));
    Zentrova::Platform::Ipv4Address local{};
    Zentrova::Platform::GetLocalIpv4(fd, &local);
    Zentrova::Platform::CloseDescriptor(fd);
    return Zentrova::Platform::NetToHost16(local.portBe);
}

// The served folder and lighttpd over it, for the whole run.
struct Server {
    Server() {
        Zentrova::Platform::MakeTemporaryFolder("zstream-bench-", &root);
        std::string data(kFileSize, '\0');
        uint32_t value = 1;
        for (char& c : data) {
            value = value * 1103515245u + 12345u;
            c = static_cast<char>(value >> 16);
        }
        std::ofstream(root + "/plain.bin", std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        for (size_t piece = 0; piece * kSplit < data.size(); ++piece) {
            std::string encoded;
            for (size_t at = piece * kSplit; at < std::min(data.size(), (piece + 1) * kSplit); at += kBlock) {
                const std::string block = data.substr(at, kBlock);
                encoded += Hex(block) + block;
            }
            std::ofstream(root + "/encoded.bin." + std::to_string(piece), std::ios::binary)
                .write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
        }
        port = FreePort();
        std::ofstream(root + "/lighttpd.conf") << "server.document-root = \"" << root << "\"\n"
                                               << "server.bind = \"127.0.0.1\"\nserver.port = " << port << "\n"
                                               << "server.errorlog = \"" << root << "/error.log\"\n";
        Zentrova::Platform::SpawnRequest request;
        if (!Zentrova::Platform::FindOnPath("lighttpd", &request.executable) &&
            !fs::exists(request.executable = "/usr/sbin/lighttpd")) {
            std::fprintf(stderr, "lighttpd is not installed (scripts/install-deps installs it)\n");
            std::abort();
        }
        request.arguments = {"lighttpd", "-D", "-f", root + "/lighttpd.conf"};
        Zentrova::Platform::SpawnProcess(request, &pid, nullptr);
        for (int i = 0; i < 500; ++i) {
            const int fd = Zentrova::Platform::CreateTcpSocket();
            const bool up = Zentrova::Platform::ConnectIpv4(
                fd, Zentrova::Platform::MakeIpv4Address(Zentrova::Platform::LoopbackAddressBe(), port));
            Zentrova::Platform::CloseDescriptor(fd);
            if (up) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        base = "http://127.0.0.1:" + std::to_string(port) + "/";
    }
    ~Server() {
        int32_t code = 0;
        Zentrova::Platform::KillProcess(pid);
        Zentrova::Platform::WaitChild(pid, -1, &code);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    std::string root;
    std::string base;
    uint16_t port = 0;
    int32_t pid = -1;
};

Server& TheServer() {
    static Server server;
    return server;
}

void StreamedReads(benchmark::State& state, bool encoded) {
    Server& server = TheServer();
    TransportRequest request;
    request.encoded = encoded;
    request.transport.md5Size = kBlock;
    request.transport.splitSize = kSplit;
    request.remotePath = encoded ? "encoded.bin" : "plain.bin";
    request.url = server.base + request.remotePath;
    request.servers = new Zentrova::URL::ServerList();
    Zentrova::URL::ParseServerList(request.servers.Get(), server.base);
    std::vector<char> buffer(kRead);
    for (auto _ : state) {
        for (size_t offset = 0; offset < kFileSize; offset += kRead) {
            if (!Zentrova::Streaming::Transport::Fetch(request, buffer.data(), kFileSize, offset, kRead)) {
                state.SkipWithError("fetch failed");
                return;
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_TransportPlain(benchmark::State& state) { StreamedReads(state, false); }
void BM_TransportEncoded(benchmark::State& state) { StreamedReads(state, true); }

size_t Collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

void BM_CurlRanges(benchmark::State& state) {
    Server& server = TheServer();
    CURL* curl = curl_easy_init();
    const std::string url = server.base + "plain.bin";
    std::string body;
    body.reserve(kRead);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    for (auto _ : state) {
        for (size_t offset = 0; offset < kFileSize; offset += kRead) {
            body.clear();
            const std::string range = std::to_string(offset) + "-" + std::to_string(offset + kRead - 1);
            curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
            if (curl_easy_perform(curl) != CURLE_OK || body.size() != kRead) {
                state.SkipWithError("curl failed");
                curl_easy_cleanup(curl);
                return;
            }
        }
    }
    curl_easy_cleanup(curl);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// The share of the encoded reads spent checking digests: MD5 over the file in its 64 KiB blocks.
void BM_BlockDigests(benchmark::State& state) {
    const std::string data(kFileSize, 'x');
    uint8_t digest[16];
    for (auto _ : state) {
        for (size_t at = 0; at < data.size(); at += kBlock) {
            Zentrova::MD5::Hash(digest, data.data() + at, kBlock);
        }
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// Streaming over the served file with the install folder beside it.
struct StreamedFile {
    explicit StreamedFile(Server& server) : install(server.root + "/install") {
        fs::create_directories(install);
        std::ofstream(install + "/game.mfil")
            << "version=2\nserver=s\n\tlocation=" << server.base << "\nserverpath=p\n\tpath=\n"
            << "file=plain.bin\n\tname=plain.bin\n\tpath=p\n\tsize=" << kFileSize << "\n";
    }
    bool Start() {
        return Zentrova::Streaming::InitializeStreaming((install + "/game.mfil").c_str(), install.c_str(), nullptr,
                                                        nullptr);
    }
    // Reads the whole file in kRead pieces through the current file stack.
    static bool ReadAll(const std::string& path, std::vector<char>* buffer) {
        Zentrova::File::FileHandle* handle = nullptr;
        if (!Zentrova::File::Open(path.c_str(), Zentrova::File::kModeRead | Zentrova::File::kModeShareRead, &handle)) {
            return false;
        }
        bool ok = true;
        for (size_t offset = 0; offset < kFileSize && ok; offset += kRead) {
            ok = Zentrova::File::ReadAtExact(handle, buffer->data(), static_cast<int64_t>(offset), kRead, 0);
        }
        Zentrova::File::Close(handle);
        return ok;
    }
    std::string install;
};

void BM_StreamedFileFirstRead(benchmark::State& state) {
    StreamedFile streamed(TheServer());
    std::vector<char> buffer(kRead);
    for (auto _ : state) {
        state.PauseTiming();
        Zentrova::Streaming::ShutdownStreaming();
        std::error_code ignored;
        fs::remove(streamed.install + "/plain.bin", ignored);
        fs::remove(streamed.install + "/plain.bin.lock", ignored);
        const bool started = streamed.Start();
        state.ResumeTiming();
        if (!started || !StreamedFile::ReadAll(streamed.install + "/plain.bin", &buffer)) {
            state.SkipWithError("streamed read failed");
            break;
        }
    }
    Zentrova::Streaming::ShutdownStreaming();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_StreamedFileLocalRead(benchmark::State& state) {
    StreamedFile streamed(TheServer());
    std::vector<char> buffer(kRead);
    if (!streamed.Start() || !StreamedFile::ReadAll(streamed.install + "/plain.bin", &buffer)) {
        state.SkipWithError("streamed read failed");
        return;
    }
    for (auto _ : state) {
        if (!StreamedFile::ReadAll(streamed.install + "/plain.bin", &buffer)) {
            state.SkipWithError("local read failed");
            break;
        }
    }
    Zentrova::Streaming::ShutdownStreaming();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_PosixRead(benchmark::State& state) {
    const std::string path = TheServer().root + "/plain.bin";
    std::vector<char> buffer(kRead);
    for (auto _ : state) {
        if (!StreamedFile::ReadAll(path, &buffer)) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(BM_TransportPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TransportEncoded)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlRanges)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlockDigests)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamedFileFirstRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamedFileLocalRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PosixRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Streamed reads of a 64 MiB file in 1 MiB ranges from Debian's lighttpd on 127.0.0.1: through the
// streaming transport (plain, and MD5-block encoded in 4 MiB piece files, every block checked), and
// through a libcurl easy handle asking for the same ranges, the baseline. BM_BlockDigests gives the
// part of the encoded reads that is the digest check itself, beside libcrypto's MD5 of each block.
// BM_StreamedFileFirstRead reads the same file through the streaming layer of the file stack, which
// fetches its chunks into a new partial storage file as it goes; BM_StreamedFileLocalRead reads it again once it is all local, beside
// the same reads of a plain local file. Each and its baseline run in turn in one run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>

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
#include "System/Streaming/BlockDigests.h"
#include "System/Streaming/Startup.h"
#include "System/Streaming/Transport.h"
#include "System/String/String.h"
#include "bench/SideBySide.h"

namespace {

namespace fs = std::filesystem;
using Zentrova::Streaming::Transport::TransportRequest;

// Times reads of one generated file over several paths, each next to a baseline. Server writes the
// file plain and encoded, starts lighttpd over them on a free port, and lives from the first
// TheServer call to the end of the process. Streamed and CurlRanges each make a pass of range
// reads against it, while StreamedFile puts an install folder and a manifest beside the served
// files and reads through the file stack. The streaming layer is state of the whole process, so it
// is shut down before its storage is removed and at the end of a benchmark. Passes report failure
// through a shared flag.
constexpr size_t kFileSize = 64u << 20;
constexpr uint32_t kRead = 1u << 20;
// The sizes divide one another: a read is 16 blocks, a piece file is 4 reads or 64 blocks, and the
// file is 16 pieces. The loops below count on this, as they handle no short last read.
constexpr int32_t kBlock = 65536;
constexpr int32_t kSplit = 4 << 20;

// Gives the 32 hex characters that stand before each block in the encoded files.
std::string Hex(const std::string& data) {
    uint8_t digest[16];
    Zentrova::MD5::Hash(digest, data.data(), data.size());
    std::string hex;
    for (uint8_t byte : digest) {
        hex.push_back(Zentrova::String::HexDigit(byte >> 4));
        // The whole byte goes in, high bits included, so this counts on HexDigit looking at the
        // low four.
        hex.push_back(Zentrova::String::HexDigit(byte));
    }
    return hex;
}

// Binding to port 0 lets the system choose a free port, which is then read back and converted from
// network order. The socket is closed so that lighttpd can bind the port itself.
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
            // The low bits of such a generator repeat after a short period, so the byte is taken
            // from bits 16 to 23. The fixed start gives the same file in each run.
            c = static_cast<char>(value >> 16);
        }
        std::ofstream(root + "/plain.bin", std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        // Makes encoded.bin.0 to encoded.bin.15. Each holds 64 blocks with their digests in front:
        // 64 x (32 + 65536) = 4196352 bytes.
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
        // When the search of the path fails, the second half sets the executable to the fallback
        // and tests that. Debian installs lighttpd in /usr/sbin, which is often not on a user's
        // path.
        if (!Zentrova::Platform::FindOnPath("lighttpd", &request.executable) &&
            !fs::exists(request.executable = "/usr/sbin/lighttpd")) {
            std::fprintf(stderr, "lighttpd is not installed (scripts/install-deps installs it)\n");
            std::abort();
        }
        // The first argument is the program's own name. -D keeps lighttpd in the foreground, so
        // pid is the server itself and the destructor can end it; a daemon would have moved to
        // another process.
        request.arguments = {"lighttpd", "-D", "-f", root + "/lighttpd.conf"};
        Zentrova::Platform::SpawnProcess(request, &pid, nullptr);
        // Waits until the server takes connections, or the first pass would be refused. 500 tries
        // 10 ms apart make about five seconds, after which the setup goes on regardless.
        for (int i = 0; i < 500; ++i) {
            // A new socket for each try, since one whose connect failed can't be relied on for
            // another.
            const int fd = Zentrova::Platform::CreateTcpSocket();
            const bool up = Zentrova::Platform::ConnectIpv4(
                fd, Zentrova::Platform::MakeIpv4Address(Zentrova::Platform::LoopbackAddressBe(), port));
            Zentrova::Platform::CloseDescriptor(fd);
            if (up) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Ends in a slash because file names are appended directly.
        base = "http://127.0.0.1:" + std::to_string(port) + "/";
    }
    ~Server() {
        int32_t code = 0;
        // The child is killed and waited for before its folder goes, so that it does not write its
        // log there during the removal. The error code form keeps remove_all from throwing out of
        // a destructor.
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

// Built on first use, so a run filtered down to BM_BlockDigests starts no server.
Server& TheServer() {
    static Server server;
    return server;
}

// One pass of 1 MiB reads over the whole file through the streaming transport.
struct Streamed {
    explicit Streamed(bool encoded) {
        Server& server = TheServer();
        request.encoded = encoded;
        // Both sizes must match those Server used to write the encoded files, or the digests would
        // be looked for in the wrong places.
        request.transport.md5Size = kBlock;
        request.transport.splitSize = kSplit;
        // The encoded name carries no piece number, though the folder holds just numbered pieces
        // of it.
        request.remotePath = encoded ? "encoded.bin" : "plain.bin";
        request.url = server.base + request.remotePath;
        request.servers = new Zentrova::URL::ServerList();
        Zentrova::URL::ParseServerList(request.servers.Get(), server.base);
    }
    double Pass(bool* failed) {
        return bench::Seconds([&] {
            for (size_t offset = 0; offset < kFileSize; offset += kRead) {
                // Offsets and sizes count in the plain file for both forms: the digests and the
                // split into pieces do not show here. Each read overwrites the one before.
                if (!Zentrova::Streaming::Transport::Fetch(request, buffer.data(), kFileSize, offset, kRead)) {
                    *failed = true;
                    return;
                }
            }
        });
    }
    TransportRequest request;
    // Braces around kRead would be taken as a list of elements, not as a size.
    std::vector<char> buffer = std::vector<char>(kRead);
};

size_t Collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    // libcurl takes any other count than the one it passed in as a write error and ends the
    // transfer.
    return size * count;
}

// The baseline: a libcurl easy handle asking for the same ranges of the plain file.
struct CurlRanges {
    CurlRanges() : curl(curl_easy_init()), url(TheServer().base + "plain.bin") {
        // Room for a whole range up front, and clear keeps it, so the timed appends do not grow
        // the string.
        body.reserve(kRead);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
        // curl keeps the address of body, so the object must stay where it was built. One handle
        // serves all passes, which lets libcurl reuse its connection.
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    }
    ~CurlRanges() { curl_easy_cleanup(curl); }
    double Pass(bool* failed) {
        return bench::Seconds([&] {
            for (size_t offset = 0; offset < kFileSize; offset += kRead) {
                body.clear();
                // Both ends of an HTTP range are included, hence the -1: the first is 0-1048575.
                const std::string range = std::to_string(offset) + "-" + std::to_string(offset + kRead - 1);
                curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
                // An HTTP error status still counts as CURLE_OK here. The size catches it, as it
                // does a server that ignores the range and sends the whole file.
                if (curl_easy_perform(curl) != CURLE_OK || body.size() != kRead) {
                    *failed = true;
                    return;
                }
            }
        });
    }
    CURL* curl;
    std::string url;
    std::string body;
};

const char kCurlLabel[] = "a libcurl easy handle asking for the same ranges of the plain file";

void Transport(benchmark::State& state, bool encoded) {
    Streamed streamed(encoded);
    // The baseline reads the plain file in the encoded case too, so that ratio holds the cost of
    // the digests and of the extra bytes on the wire.
    CurlRanges curl;
    bool failed = false;
    bench::RunSideBySide(state,
                         encoded ? "64 MiB in 1 MiB range reads from lighttpd, MD5-block encoded (64 KiB blocks, "
                                   "4 MiB piece files, every block checked)"
                                 : "64 MiB in 1 MiB range reads from lighttpd through the streaming transport",
                         kCurlLabel, bench::Rounds(5), [&] { return streamed.Pass(&failed); },
                         [&] { return curl.Pass(&failed); }, double(kFileSize));
    if (failed) {
        state.SkipWithError("a fetch failed");
    }
}

void BM_TransportPlain(benchmark::State& state) { Transport(state, false); }
void BM_TransportEncoded(benchmark::State& state) { Transport(state, true); }

// The share of the encoded reads spent checking digests: MD5 over the file in its 64 KiB blocks,
// eight at once as the reads take them, beside libcrypto's MD5 of each block in turn.
void BM_BlockDigests(benchmark::State& state) {
    // One repeated byte will do: the work of MD5 depends on the length, not on the content.
    const std::string data(kFileSize, 'x');
    uint8_t digests[Zentrova::Streaming::kDigestLanes][16];
    bench::RunSideBySide(
        state,
        std::string("the share of the encoded reads that is the digests: MD5 of 64 MiB in 64 KiB blocks, ") +
            (Zentrova::Streaming::DigestsBlocksTogether() ? "eight at once" : "one at a time (no AVX2 here)"),
        "libcrypto's EVP_Digest (MD5) of each block in turn", bench::Rounds(5),
        [&] {
            return bench::Seconds([&] {
                // The file size must be a multiple of this step, as each group is filled without a
                // check for the end. With eight lanes a step is 512 KiB and the file takes 128
                // groups.
                const size_t step = Zentrova::Streaming::kDigestLanes * kBlock;
                for (size_t at = 0; at < data.size(); at += step) {
                    const char* blocks[Zentrova::Streaming::kDigestLanes];
                    for (size_t i = 0; i < Zentrova::Streaming::kDigestLanes; ++i) {
                        blocks[i] = data.data() + at + i * kBlock;
                    }
                    Zentrova::Streaming::DigestBlocks(blocks, Zentrova::Streaming::kDigestLanes, kBlock, digests);
                }
                benchmark::DoNotOptimize(digests);
            });
        },
        [&] {
            return bench::Seconds([&] {
                unsigned char digest[EVP_MAX_MD_SIZE];
                unsigned int size = 0;
                for (size_t at = 0; at < data.size(); at += kBlock) {
                    EVP_Digest(data.data() + at, kBlock, digest, &size, EVP_md5(), nullptr);
                }
                benchmark::DoNotOptimize(digest);
            });
        },
        double(kFileSize));
}

// Streaming over the served file with the install folder beside it.
struct StreamedFile {
    // The install folder lies inside the server's folder and goes away with it.
    explicit StreamedFile(Server& server) : install(server.root + "/install") {
        fs::create_directories(install);
        // The manifest names the running server as the place to fetch from and plain.bin as the
        // one file, with its true size.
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

// The whole file read through the streaming layer from a new install folder: every chunk fetched.
double FirstRead(StreamedFile& streamed, std::vector<char>& buffer, bool* failed) {
    // Streaming stops first, so that the storage file is not in use when it is removed. The first
    // round gets here with nothing started by this benchmark.
    Zentrova::Streaming::ShutdownStreaming();
    std::error_code ignored;
    // Without the removal the second round would find the chunks local and measure no fetching.
    // Files that are not there yet are no error.
    fs::remove(streamed.install + "/plain.bin", ignored);
    fs::remove(streamed.install + "/plain.bin.lock", ignored);
    if (!streamed.Start()) {
        *failed = true;
        return 0;
    }
    // The clock starts here, which leaves the shutdown, the removal and the start out of the
    // figure.
    return bench::Seconds(
        [&] { *failed = *failed || !StreamedFile::ReadAll(streamed.install + "/plain.bin", &buffer); });
}

void BM_StreamedFileFirstRead(benchmark::State& state) {
    StreamedFile streamed(TheServer());
    CurlRanges curl;
    std::vector<char> buffer(kRead);
    bool failed = false;
    bench::RunSideBySide(state,
                         "64 MiB read for the first time through the streaming layer of the file stack (1 MiB "
                         "reads, each fetching its chunks into the partial storage file)",
                         kCurlLabel, bench::Rounds(5), [&] { return FirstRead(streamed, buffer, &failed); },
                         [&] { return curl.Pass(&failed); }, double(kFileSize));
    Zentrova::Streaming::ShutdownStreaming();
    if (failed) {
        state.SkipWithError("a streamed read failed");
    }
}

void BM_StreamedFileLocalRead(benchmark::State& state) {
    StreamedFile streamed(TheServer());
    std::vector<char> buffer(kRead);
    // This untimed read makes the file local before the rounds, whether or not an earlier
    // benchmark left chunks in the install folder.
    if (!streamed.Start() || !StreamedFile::ReadAll(streamed.install + "/plain.bin", &buffer)) {
        state.SkipWithError("streamed read failed");
        return;
    }
    // The file lighttpd serves, outside the install folder but with the same bytes. It is read
    // while streaming is running.
    const std::string plain = TheServer().root + "/plain.bin";
    bool failed = false;
    auto read = [&](const std::string& path) {
        // After one failure the remaining reads are skipped and their times mean nothing; the
        // error set below covers them.
        return bench::Seconds([&] { failed = failed || !StreamedFile::ReadAll(path, &buffer); });
    };
    bench::RunSideBySide(state, "the same 64 MiB read again once local, through the streaming layer",
                         "the same reads of a plain local file through the POSIX layer", bench::Rounds(9),
                         [&] { return read(streamed.install + "/plain.bin"); }, [&] { return read(plain); },
                         double(kFileSize));
    Zentrova::Streaming::ShutdownStreaming();
    if (failed) {
        state.SkipWithError("a local read failed");
    }
}

// Each can be run alone or in another order: the server starts when first needed, the first read
// clears its storage in each round, and the local read fills it beforehand.
BENCHMARK(BM_TransportPlain)->Apply(bench::InTurn);
BENCHMARK(BM_TransportEncoded)->Apply(bench::InTurn);
BENCHMARK(BM_BlockDigests)->Apply(bench::InTurn);
BENCHMARK(BM_StreamedFileFirstRead)->Apply(bench::InTurn);
BENCHMARK(BM_StreamedFileLocalRead)->Apply(bench::InTurn);

}  // namespace

// Pieces of the download benchmarks: our downloader from the add of a torrent to its files released,
// and another program from its start to its end, each timed and with its peak resident memory, each
// a process of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef DUVAZ_BENCH_DOWNLOAD_ONCE  // the benchmarks' side
#include "bench/SideBySide.h"
#endif
#include "Shared/Shared/BitTorrent/Config.h"
#include "Shared/Shared/BitTorrent/Downloader.h"
#include "System/Platform/File.h"
#include "System/Platform/Process.h"

namespace DownloadBench {

using namespace Shared::BitTorrent;

// The owner's side of the downloader, reduced to what a download needs.
class Owner final : public NotificationSink, public TorrentSink {
public:
    void OnThreadStarted() override {}
    void OnThreadStopped() override {}
    bool IsRunning() override { return true; }
    void OnSessionFlag(int32_t) override {}
    void Log(const std::string&) override {}
    void TrackEvent(const std::string&, const std::string&, const std::string&, int32_t) override {}

    void OnTorrentAdded(Torrent*) override {}
    void OnTorrentRemoved(Torrent*) override {}
    void OnDownloadStarted(Torrent*) override {}
    void OnTorrentFinished(Torrent*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    }
    void OnTorrentPaused(Torrent*) override {}
    void OnTorrentResumed(Torrent*) override {}
    void OnStateChanged(Torrent*, const TorrentStatus&) override {}
    void OnSectionSizes(Torrent*, std::unique_ptr<SectionSizes>, std::unique_ptr<PiecePriorityMap>) override {}
    void OnPieceFinished(Torrent*, int32_t) override {}
    void OnBucketComplete(Torrent*, uint32_t) override {}
    void OnFilesReleased(Torrent*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    void OnHashFailed(Torrent*, int32_t) override {}
    void OnPieceInvalid(Torrent*, int32_t) override {}
    void OnError(int32_t) override {}
    void OnStatusFlag(uint32_t) override {}

    bool WaitForRelease() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(10), [&] { return released_; });
    }
    // Finished (a check that found every piece ends here) or released.
    bool WaitForFinish() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(10), [&] { return finished_ || released_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    bool finished_ = false;
};

class NoSettings {
public:
    bool GetBoolSetting(int32_t, bool&) const { return false; }
    bool GetIntSetting(int32_t, int32_t&) const { return false; }
    bool GetStringSetting(int32_t, std::string&) const { return false; }
};

// A figure of a process's status in KiB ("VmRSS", "VmHWM"), or 0.
inline int64_t MemoryKiB(const std::string& name, const std::string& process = "self") {
    std::ifstream status("/proc/" + process + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::atoll(line.c_str() + name.size() + 1);
        }
    }
    return 0;
}

// Starts this process's peak resident memory (VmHWM) again from its present size.
inline void ResetOwnPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Measured {
    bool done = false;
    double seconds = 0;    // from the start to the end that the benchmark's clock measured
    int64_t peakKiB = 0;   // resident memory at its peak
    int64_t startKiB = 0;  // resident memory when it began (a program begins from none)
    int64_t writtenBytes = 0;  // bytes it sent to the disk (the pages it dirtied), ours only
};

// The bytes this process has caused to be written to the disk so far ("write_bytes" of its io).
inline int64_t WrittenBytes() {
    std::ifstream io("/proc/self/io");
    std::string line;
    while (std::getline(io, line)) {
        if (line.rfind("write_bytes:", 0) == 0) {
            return std::atoll(line.c_str() + 12);
        }
    }
    return 0;
}

// A downloader on loopback at a free port, without DHT, LSD, UPnP or NAT-PMP.
inline DownloaderParameters LoopbackParameters() {
    DownloaderParameters parameters;
    parameters.listenAddress = "127.0.0.1";
    parameters.listenPorts = {0, 0};
    lt::settings_pack overrides;
    overrides.set_bool(lt::settings_pack::enable_dht, false);
    overrides.set_bool(lt::settings_pack::enable_lsd, false);
    overrides.set_bool(lt::settings_pack::enable_upnp, false);
    overrides.set_bool(lt::settings_pack::enable_natpmp, false);
    parameters.sessionOverrides = overrides;
    return parameters;
}

// Our downloader in this process, from the add to the files released (the data is on the disk in
// its final files); its session is made before the clock starts and removed after it stops. peakKiB
// is this process's peak from the downloader's creation to the release; the program
// bench_download_once runs this alone, so that its peak is the downloader's own.
inline Measured DownloadInThisProcess(const std::string& torrentPath, const std::string& folder) {
    ResetOwnPeakMemory();
    Measured measured;
    measured.startKiB = MemoryKiB("VmRSS");
    Owner owner;
    NoSettings none;
    ProvidedConfig<NoSettings> config(&none);
    DownloaderParameters parameters = LoopbackParameters();
    Downloader* downloader = nullptr;
    Downloader::Create(&downloader, config, owner, parameters);
    Downloader::AddOptions options;
    options.sink = &owner;
    options.savePath = folder.c_str();
    options.addPaused = false;
    const int64_t writtenBefore = WrittenBytes();
    auto start = std::chrono::steady_clock::now();
    measured.done = downloader->AddTorrentFile(torrentPath.c_str(), options) != nullptr && owner.WaitForRelease();
    measured.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    measured.peakKiB = MemoryKiB("VmHWM");
    measured.writtenBytes = WrittenBytes() - writtenBefore;
    Downloader::Destroy(downloader);
    return measured;
}

// The line bench_download_once prints: "<done 0|1> <seconds> <peak KiB> <start KiB> <written bytes>".
inline std::string MeasuredLine(const Measured& measured) {
    return std::to_string(measured.done ? 1 : 0) + " " + std::to_string(measured.seconds) + " " +
           std::to_string(measured.peakKiB) + " " + std::to_string(measured.startKiB) + " " +
           std::to_string(measured.writtenBytes) + "\n";
}

#ifdef DUVAZ_BENCH_DOWNLOAD_ONCE
// Our downloader in a process of its own (bench_download_once), as the other programs are measured:
// seconds from the add to the release, the process's own peak memory.
inline Measured DownloadWithOurs(const std::string& torrentPath, const std::string& folder) {
    Zentrova::Platform::SpawnRequest request;
    request.executable = DUVAZ_BENCH_DOWNLOAD_ONCE;
    request.arguments = {request.executable, torrentPath, folder};
    request.newSession = true;
    request.captureOutput = true;
    int32_t pid = 0;
    int output = -1;
    Measured measured;
    if (!Zentrova::Platform::SpawnProcess(request, &pid, &output)) {
        return measured;
    }
    std::string line;
    char chunk[256];
    long count = 0;
    while ((count = Zentrova::Platform::ReadFile(output, chunk, sizeof(chunk), -1)) > 0 ||
           (count < 0 && errno == EINTR)) {
        line.append(chunk, static_cast<size_t>(std::max(count, 0L)));
    }
    Zentrova::Platform::CloseFile(output);
    int32_t code = -1;
    if (Zentrova::Platform::WaitChild(pid, 60000, &code) != 1) {
        Zentrova::Platform::KillProcess(pid);
        Zentrova::Platform::WaitChild(pid, 10000, &code);
        return measured;
    }
    int done = 0;
    long long peak = 0;
    long long startKiB = 0;
    long long written = 0;
    if (code != 0 || std::sscanf(line.c_str(), "%d %lf %lld %lld %lld", &done, &measured.seconds, &peak, &startKiB,
                                 &written) != 5) {
        return Measured{};
    }
    measured.done = done == 1;
    measured.peakKiB = peak;
    measured.startKiB = startKiB;
    measured.writtenBytes = written;
    return measured;
}
#endif

#ifdef DUVAZ_BENCH_DOWNLOAD_ONCE
// The memory of one side over its rounds, as counters side + "_peak_rss_MiB" (the median) and
// side + "_peak_rss_max_MiB".
// With bytes, ours also reports side + "_written_per_byte": the median of the bytes it wrote to the
// disk over the download's size.
struct SideFigures {
    std::vector<double> mib;
    std::vector<double> written;
    void Add(const Measured& measured) {
        mib.push_back(static_cast<double>(measured.peakKiB) / 1024.0);
        written.push_back(static_cast<double>(measured.writtenBytes));
    }
    void Report(benchmark::State& state, const std::string& side, double bytes = 0) const {
        state.counters[side + "_peak_rss_MiB"] = bench::Median(mib);
        state.counters[side + "_peak_rss_max_MiB"] = mib.empty() ? 0 : *std::max_element(mib.begin(), mib.end());
        if (bytes > 0) {
            state.counters[side + "_written_per_byte"] = bench::Median(written) / bytes;
        }
    }
};
#endif

// A program (arguments[0] its path), from its start to its end with exit status 0, at most ten
// minutes. Its peak is the last VmHWM read while it ran: its wait4 ru_maxrss would not do, as a
// child spawned with vfork takes this process's peak into its own at its exec. quiet: its standard
// output goes to a pipe that is dropped (a program that prints, such as sha1sum).
inline Measured RunProgram(const std::vector<std::string>& arguments, bool quiet = false) {
    Zentrova::Platform::SpawnRequest request;
    request.executable = arguments.front();
    request.arguments = arguments;
    request.newSession = true;
    request.captureOutput = quiet;
    int32_t pid = 0;
    int output = -1;
    Measured measured;
    auto start = std::chrono::steady_clock::now();
    if (!Zentrova::Platform::SpawnProcess(request, &pid, quiet ? &output : nullptr)) {
        return measured;
    }
    const std::string process = std::to_string(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    int32_t code = -1;
    int ended = 0;
    while ((ended = Zentrova::Platform::WaitChild(pid, 0, &code)) == 0 && std::chrono::steady_clock::now() < deadline) {
        measured.peakKiB = std::max(measured.peakKiB, MemoryKiB("VmHWM", process));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    measured.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (output >= 0) {
        Zentrova::Platform::CloseFile(output);
    }
    if (ended == 0) {
        Zentrova::Platform::KillProcess(pid);
        Zentrova::Platform::WaitChild(pid, 10000, &code);
        return measured;
    }
    measured.done = ended > 0 && code == 0;
    return measured;
}

// aria2c (program) fetching the torrent into folder from loopback peers only, listening at port and
// ending once the download is done; extra options go before the torrent.
inline Measured DownloadWithAria2c(const std::string& program, uint16_t port, const std::string& torrentPath,
                                   const std::string& folder, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments = {program,
                                          "--dir=" + folder,
                                          "--listen-port=" + std::to_string(port),
                                          "--enable-dht=false",
                                          "--enable-dht6=false",
                                          "--bt-enable-lpd=false",
                                          "--enable-peer-exchange=false",
                                          "--seed-time=0",
                                          "--summary-interval=0",
                                          "--console-log-level=error",
                                          "--disable-ipv6=true",
                                          "--quiet=true"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(torrentPath);
    return RunProgram(arguments);
}

}  // namespace DownloadBench

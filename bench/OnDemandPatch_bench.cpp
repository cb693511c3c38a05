// One update of a game through the patcher against Debian's bspatch and xdelta3 -d, file by file.
// The game: 256 files of 256 KiB (64 MiB) in its base archive, build 100; build 101 changes about
// 5 % of every file (rewritten stretches, a few insertions and deletions). Its update archive holds
// bsdiff's deltas, which our patcher applies from the archives into the patch cache (the set, the
// catalog, a job per file with its MD5 check, the cache written and synced), timed from its start to
// its completion. bspatch gets the same bsdiff deltas and xdelta3 its own (`xdelta3 -e`), one process
// a file, from the old files on disk to new files on disk. Each side runs in turn in one run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "System/Log/Log.h"
#include "Duvaz/OnDemand/PatchFixture.h"
#include "Duvaz/OnDemand/Patcher/Patcher.h"
#include "Duvaz/Usage/AnalyticsSink.h"
#include "System/Kevra/SComp.h"
#include "System/Kevra/SFile.h"
#include "System/Platform/Process.h"
#include "System/Streaming/ManifestInfo.h"
#include "bench/SideBySide.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 256;
constexpr size_t kFileSize = 256u << 10;
constexpr int kOldBuild = 100;
constexpr int kNewBuild = 101;

std::string FileName(int i) { return "Data\\Models\\m" + std::to_string(i) + ".bin"; }

// Text-like bytes of file i at the old build.
std::string OldContent(int i) {
    std::mt19937_64 random(1000 + i);
    std::string out(kFileSize, '\0');
    for (char& c : out) {
        const uint64_t r = random();
        c = r % 9 == 0 ? ' ' : static_cast<char>('a' + r % 26);
    }
    return out;
}

// The new build: twelve stretches of about 1 KiB rewritten, two insertions and one deletion.
std::string NewContent(int i, const std::string& old) {
    std::mt19937_64 random(5000 + i);
    std::string out = old;
    for (int s = 0; s < 12; ++s) {
        const size_t at = random() % (out.size() - 2048);
        const size_t length = 512 + random() % 1024;
        for (size_t k = 0; k < length; ++k) {
            out[at + k] = static_cast<char>('A' + random() % 26);
        }
    }
    for (int s = 0; s < 2; ++s) {
        out.insert(random() % out.size(), std::string(64 + random() % 512, static_cast<char>('0' + s)));
    }
    out.erase(random() % (out.size() - 4096), 1024 + random() % 2048);
    return out;
}

bool Run(const std::string& tool, const std::vector<std::string>& arguments) {
    Zentrova::Platform::SpawnRequest request;
    if (!Zentrova::Platform::FindOnPath(tool.c_str(), &request.executable)) {
        return false;
    }
    request.arguments = {tool};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    int32_t pid = 0;
    int32_t exitCode = -1;
    return Zentrova::Platform::SpawnProcess(request, &pid, nullptr) &&
           Zentrova::Platform::WaitChild(pid, -1, &exitCode) == 1 && exitCode == 0;
}

// Waits for the end of one patcher run.
class EndListener : public Duvaz::UpdateListener {
public:
    void OnError(int32_t, int32_t code) override { End(code); }
    void OnImpediment(int32_t, int32_t) override {}
    void OnProgress(int32_t, Duvaz::ReportingStages, int64_t) override {}
    void OnInitialized(int32_t, const std::vector<int64_t>&, double) override {}
    void OnSectionComplete(int32_t, int32_t) override {}
    void OnComplete(int32_t) override { End(0); }

    // The run's error code (0: complete), or -1 when it did not end within ten minutes.
    int32_t Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return ended_.wait_for(lock, std::chrono::minutes(10), [&] { return code_ != INT_MIN; }) ? code_ : -1;
    }

private:
    void End(int32_t code) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (code_ == INT_MIN) {
            code_ = code;
        }
        ended_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable ended_;
    int32_t code_ = INT_MIN;
};

struct Fixture {
    std::string root;
    std::string error;  // set when the fixture could not be made
    std::vector<std::string> newFiles;
    Duvaz::ProductPtr product{new Duvaz::Product("zbench", false)};

    std::string Path(const std::string& relative) const { return root + "/" + relative; }
    std::string Numbered(const char* folder, int i) const { return Path(std::string(folder) + "/" + std::to_string(i)); }

    Fixture() {
        Duvaz::Test::AnalyticsSink::Instance();  // usage reports stay on the machine
        if (!Zentrova::Platform::MakeTemporaryFolder("ondemand-patch-bench-", &root)) {
            error = "no temporary folder";
            return;
        }
        for (const char* tool : {"bsdiff", "bspatch", "xdelta3", "python3"}) {
            std::string found;
            if (!Zentrova::Platform::FindOnPath(tool, &found)) {
                error = std::string(tool) + " is not installed (scripts/install-deps)";
                return;
            }
        }
        std::vector<Duvaz::Testing::FixtureFile> base(kFiles, {"", ""});
        std::vector<Duvaz::Testing::FixtureFile> update(kFiles, {"", ""});
        newFiles.resize(kFiles);
        // The deltas are made on four threads, each in a scratch folder of its own.
        for (const char* folder : {"old", "new", "bsdiff", "xdelta", "out-bspatch", "out-xdelta3"}) {
            fs::create_directories(Path(folder));
        }
        std::atomic<int> next{0};
        std::atomic<bool> failed{false};
        std::vector<std::thread> workers;
        for (int w = 0; w < 4; ++w) {
            workers.emplace_back([&, w] {
                const std::string scratch = Path("scratch" + std::to_string(w));
                fs::create_directories(scratch);
                for (int i = next++; i < kFiles; i = next++) {
                    const std::string old = OldContent(i);
                    newFiles[i] = NewContent(i, old);
                    base[i] = {"base\\" + FileName(i), old};
                    const std::string delta = Duvaz::Testing::MakeBsdiffDelta(old, newFiles[i], scratch);
                    update[i] = {FileName(i), delta, newFiles[i]};
                    // bsdiff's own patch stays beside the delta: bspatch's input.
                    std::error_code ignored;
                    fs::rename(scratch + "/delta.bsdiff", Numbered("bsdiff", i), ignored);
                    Duvaz::Testing::WriteDisk(Numbered("old", i), old);
                    Duvaz::Testing::WriteDisk(Numbered("new", i), newFiles[i]);
                    if (delta.empty() || !fs::exists(Numbered("bsdiff", i)) ||
                        !Run("xdelta3", {"-e", "-f", "-s", Numbered("old", i), Numbered("new", i),
                                         Numbered("xdelta", i)})) {
                        failed = true;
                    }
                    fs::remove(Numbered("new", i), ignored);
                }
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
        if (failed) {
            error = "a delta could not be made";
            return;
        }
        base.push_back({"(patch_metadata)", "base"});
        update.push_back({"(patch_metadata)", "enUS"});
        const std::string baseName = "game-update-" + std::to_string(kOldBuild) + ".KVR";
        const std::string updateName = "enUS/game-update-enUS-" + std::to_string(kNewBuild) + ".KVR";
        if (!Duvaz::Testing::WriteGameArchive(Path("Data/" + baseName), base) ||
            !Duvaz::Testing::WriteGameArchive(Path("Data/" + updateName), update)) {
            error = "the archives could not be written";
            return;
        }
        std::string manifest;
        for (const std::string& name : {baseName, updateName}) {
            manifest += "file=" + name + "\n\tsize=" + std::to_string(fs::file_size(Path("Data/" + name))) +
                        "\n\tflags=4\n";
        }
        auto current = Zentrova::Streaming::GetManifestInfo();
        current->baseFolder = Path("Data");
        if (!current->ReadDirectFileFromBuffer(manifest.data(), manifest.size())) {
            error = "the manifest does not read";
            return;
        }
        Zentrova::Log::SetLogDirectory(root.c_str());
        product->SetInstallDir(root);
        Duvaz::ProductFields& f = product->fields;
        f.dataDir = "Data";
        f.selectedLocale = "enUS";
        f.currentVersion = kNewBuild;
        f.updateRegex = Duvaz::Testing::PatchFixture::kUpdatePattern;
        f.updateIdentifier = "game-update";
        f.baseUpdateFilesDirGiven = true;
        f.baseUpdateFilesDir = "";
        product->SetPlayable(false);
    }
    ~Fixture() {
        Zentrova::Log::CloseAllFiles(0);
        Zentrova::Log::SetLogDirectory(nullptr);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // True when the patch cache holds every new file whole with its MD5.
    bool CacheIsNew() const {
        uint64_t cache = 0;
        const std::string path = Path("Data/Cache/enUS/patch-enUS-" + std::to_string(kNewBuild) + ".KVR");
        if (!SFileOpenArchive(path.c_str(), 0, 0, &cache)) {
            return false;
        }
        bool whole = true;
        for (int i = 0; i < kFiles && whole; ++i) {
            SFileHandle* file = nullptr;
            if (!SFileOpenFile(cache, FileName(i).c_str(), 0, &file)) {
                whole = false;
                break;
            }
            uint8_t md5[16];
            uint8_t expected[16];
            Zentrova::MD5::Hash(expected, newFiles[i].data(), newFiles[i].size());
            whole = Duvaz::Testing::ReadArchiveFile(file) == newFiles[i] && SFileGetFileMD5(file, md5) &&
                    std::memcmp(md5, expected, 16) == 0;
            SFileCloseFile(file);
        }
        SFileCloseArchive(cache);
        return whole;
    }

    bool OutputsAreNew(const char* folder) const {
        for (int i = 0; i < kFiles; ++i) {
            if (Duvaz::Testing::ReadDisk(Numbered(folder, i)) != newFiles[i]) {
                return false;
            }
        }
        return true;
    }
};

Fixture& GetFixture() {
    static Fixture fixture;
    return fixture;
}

// The archive steps print their progress on standard output, where the benchmark's report goes:
// it goes to /dev/null while ours runs.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    int saved_ = -1;
};

// One patcher run from no caches (they go before the timing) to its completion.
double OurPatcher(Fixture& f, bool* failed) {
    std::error_code ignored;
    fs::remove_all(f.Path("Data/Cache"), ignored);
    fs::remove_all(f.Path("Logs"), ignored);
    EndListener listener;
    Zentrova::Lock::RefPtr<Duvaz::Patcher> patcher(new Duvaz::Patcher(f.product));
    patcher->SetInitialPieces({0, INT_MAX});
    patcher->SetSource(Duvaz::kSourcePatching);
    patcher->AddUpdateListener(&listener);
    int32_t code = -1;
    QuietStdout quiet;
    const double seconds = bench::Seconds([&] {
        if (!patcher->Start()) {
            return;
        }
        // The whole download is present: an empty piece table leaves every piece past its end.
        patcher->OnFileList({}, 0);
        patcher->OnTorrentReady();
        patcher->OnPriorityInfo(Zentrova::Lock::RefPtr<Duvaz::PieceListHolder>(
            new Duvaz::PieceListHolder(std::make_unique<Shared::BitTorrent::PiecePriorityMap>())));
        code = listener.Wait();
        patcher->Join();
    });
    *failed = *failed || code != 0;
    return seconds;
}

double Bspatch(Fixture& f, bool* failed) {
    return bench::Seconds([&] {
        for (int i = 0; i < kFiles; ++i) {
            *failed = !Run("bspatch", {f.Numbered("old", i), f.Numbered("out-bspatch", i), f.Numbered("bsdiff", i)}) ||
                      *failed;
        }
    });
}

double Xdelta3(Fixture& f, bool* failed) {
    return bench::Seconds([&] {
        for (int i = 0; i < kFiles; ++i) {
            *failed = !Run("xdelta3", {"-d", "-f", "-s", f.Numbered("old", i), f.Numbered("xdelta", i),
                                       f.Numbered("out-xdelta3", i)}) ||
                      *failed;
        }
    });
}

// counterpart 0: bspatch, 1: xdelta3 -d.
void BM_PatcherAgainstFileByFileTools(benchmark::State& state) {
    Fixture& f = GetFixture();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    const bool bspatch = state.range(0) == 0;
    bool failed = false;
    bench::RunSideBySide(
        state,
        "one update of 256 files (64 MiB, about 5 % of each changed) by the patcher: the base and update "
        "archives opened, bsdiff's deltas applied into the patch cache (stored zlib-compressed), every MD5 checked, the cache synced",
        bspatch ? "Debian's bspatch on the same bsdiff deltas, a process a file, old files to new files on disk"
                : "xdelta3 -d on its own deltas (xdelta3 -e), a process a file, old files to new files on disk",
        bench::Rounds(5), [&] { return OurPatcher(f, &failed); },
        [&] { return bspatch ? Bspatch(f, &failed) : Xdelta3(f, &failed); });
    if (failed || !f.CacheIsNew() || !f.OutputsAreNew(bspatch ? "out-bspatch" : "out-xdelta3")) {
        state.SkipWithError("a run failed or made other files");
    }
}

// The share of ours' work that the tools have not: the cache archive stores the new files compressed
// (zlib, in sectors of a new archive's default size), which is most of ours' time.
void BM_CacheCompressionShare(benchmark::State& state) {
    Fixture& f = GetFixture();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    Zentrova::Kevra::CreateArchiveRequest request;
    SFileInitCreateArchiveParams(&request);
    const uint32_t sector = request.parameters.sectorSize;
    state.SetLabel("the share of ours' work that the tools have not: zlib compression of the 64 MiB of new "
                   "files in the cache archive's " + std::to_string(sector / 1024) + " KiB sectors");
    const System_SComp::Method zlib{System_SComp::kTypeZlib, 0};
    std::vector<uint8_t> out(sector + 1);
    for (auto _ : state) {
        for (const std::string& file : f.newFiles) {
            for (size_t at = 0; at < file.size(); at += sector) {
                uint32_t size = sector + 1;
                bool checksum = false;
                const uint32_t length = static_cast<uint32_t>(std::min<size_t>(sector, file.size() - at));
                if (!System_SComp::Compress(out.data(), &size, &checksum, file.data() + at, length, 1, &zlib)) {
                    state.SkipWithError("zlib compression failed");
                    return;
                }
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
}

BENCHMARK(BM_PatcherAgainstFileByFileTools)->ArgName("counterpart")->Arg(0)->Arg(1)->Apply(bench::InTurn);
BENCHMARK(BM_CacheCompressionShare)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// The installer's compress job on 256 MiB of mixed data (text-like, already packed and zero-filled
// stretches, as game data holds them) into an archive's stored form, against Debian's gzip -6 on
// the same bytes as a file. Ours compresses from memory into its result buffer on one thread; gzip
// reads the file and writes its .gz beside it. Both run in turn in one run; the counters also give
// both outputs' sizes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "Duvaz/AgentInstaller/Source/Jobs/ConvertJobs.h"
#include "Duvaz/AgentInstaller/Source/Jobs/InstallerJobData.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Platform/Folders.h"
#include "System/Platform/Process.h"
#include "bench/BenchInputs.h"
#include "bench/SideBySide.h"

namespace {

constexpr uint32_t kBlock = 64 * 1024;
constexpr uint32_t kSize = 256u << 20;
// The archive's compressed-file flag, as an archive target asks for it.
constexpr uint32_t kCompressed = 0x201;

std::string MixedData() {
    std::mt19937 random(58);
    return bench::MixedBytes(random, kSize, kBlock);
}

struct Fixture {
    ~Fixture() {
        SFileCloseArchive(archive);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::string folder;
    std::string data;
    std::string gzip;
    uint64_t archive = 0;
};

Fixture& GetFixture() {
    static Fixture fixture;
    if (fixture.folder.empty()) {
        Zentrova::Platform::MakeTemporaryFolder("compress-bench-", &fixture.folder);
        fixture.data = MixedData();
        std::ofstream(fixture.folder + "/data.bin", std::ios::binary)
            .write(fixture.data.data(), static_cast<std::streamsize>(fixture.data.size()));
        Zentrova::Platform::FindOnPath("gzip", &fixture.gzip);
        SFileCreateArchiveByPath((fixture.folder + "/target.kvr").c_str(), 0, 0, &fixture.archive, nullptr);
    }
    return fixture;
}

// One compress job over the whole data; its stored size, 0 on failure.
double OurCompress(Fixture& f, uint64_t* storedSize) {
    Zentrova::Jobs::RefPtr<CompressJob> job(new CompressJob(0));
    Zentrova::Jobs::RefPtr<HSFileJobData> compressor(new HSFileJobData);
    Zentrova::Jobs::RefPtr<ManagedBuffer> plain(new ManagedBuffer(kSize));
    std::memcpy(plain->data, f.data.data(), kSize);
    if (!SFileOpenKevraCompressor(f.archive, 0, kCompressed | 4, &compressor->fileHandle)) {
        *storedSize = 0;
        return 0;
    }
    job->SetInput(0, compressor.Get());
    job->SetInput(1, plain.Get());
    bool ok = false;
    const double seconds = bench::Seconds([&] { ok = job->Run(); });
    auto* result = dynamic_cast<ManagedBuffer*>(job->GetResult());
    *storedSize = ok && result != nullptr ? result->size : 0;
    return seconds;
}

double Gzip(Fixture& f, uint64_t* size) {
    Zentrova::Platform::SpawnRequest request;
    request.executable = f.gzip;
    request.arguments = {"gzip", "-6", "-k", "-f", "-n", f.folder + "/data.bin"};
    bool ok = false;
    const double seconds = bench::Seconds([&] { ok = bench::RunToEnd(request); });
    std::error_code ignored;
    *size = ok ? std::filesystem::file_size(f.folder + "/data.bin.gz", ignored) : 0;
    return seconds;
}

void BM_CompressJobAgainstGzip(benchmark::State& state) {
    Fixture& f = GetFixture();
    if (f.gzip.empty()) {
        state.SkipWithError("gzip is not installed");
        return;
    }
    uint64_t ours = 0;
    uint64_t theirs = 0;
    bench::RunSideBySide(state, "compress job, 256 MiB of mixed data into an archive's stored form (zlib, 16 KiB sectors)",
                         "Debian's gzip -6 on the same bytes, a process", bench::Rounds(3),
                         [&] { return OurCompress(f, &ours); }, [&] { return Gzip(f, &theirs); }, double(kSize));
    if (ours == 0 || theirs == 0) {
        state.SkipWithError("a side failed");
        return;
    }
    state.counters["ours_bytes"] = double(ours);
    state.counters["theirs_bytes"] = double(theirs);
}
BENCHMARK(BM_CompressJobAgainstGzip)->Apply(bench::InTurn);

}  // namespace

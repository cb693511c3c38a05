// Reading every file of an archive of about 1 GiB through the flat calls (open, one read of the whole
// file, close), from the page cache:
// - stored files (256 of 4 MiB) against `cat` of the same archive file to /dev/null;
// - zlib-compressed sectored files (256 of 4 MiB, 4 KiB sectors) against zlib's own uncompress of
//   the same stored sectors into the same output.
// The archives are written once for the run into a temporary folder. Each benchmark reports the
// process's memory peak so far (peak_rss_MiB).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "System/Kevra/KevraTestWriter.h"
#include "System/Kevra/SFile.h"
#include "System/Platform/Folders.h"
#include "System/Platform/Process.h"

namespace {

namespace fs = std::filesystem;
using namespace Zentrova::Kevra;
using namespace Zentrova::Kevra::Testing;

constexpr size_t kFileSize = 4u << 20;
constexpr int kFiles = 256;  // 1 GiB of file data in each archive

std::string FileName(int index) { return "Data\\file" + std::to_string(index) + ".bin"; }

// Text-like bytes, as game data compresses (about 3:1 with zlib).
std::string MakeData() {
    static const char* const kWords[] = {"archive", "sector", "patch", "version", "data", "game", "file",
                                         "install", "update", "player", "level", "model", "texture", "sound"};
    std::string text;
    text.reserve(kFileSize + 64);
    uint32_t value = 1234;
    while (text.size() < kFileSize) {
        value = value * 1103515245u + 12345u;
        text += kWords[(value >> 16) % 14];
        text += (value >> 8) % 7 == 0 ? ".\n" : " ";
        if ((value >> 4) % 11 == 0) {
            text += std::to_string((value >> 12) % 100000);
        }
    }
    text.resize(kFileSize);
    return text;
}

struct Archives {
    Archives() {
        if (!Zentrova::Platform::MakeTemporaryFolder("kvr-bench-", &root)) {
            std::abort();
        }
        data = MakeData();
        stored = Write("stored.kvr", 0);
        TestFile probe{FileName(0), data};
        probe.flags = kBlockExists | kBlockCompressed;
        const Layout layout;
        packed = PackFileData(probe, 512u << layout.sectorShift, 0, 0);
        compressed = Write("compressed.kvr", kBlockCompressed);
        // The stored sectors of the compressed file, for the codec alone: table[0..count] in front.
        const uint32_t sectorSize = 512u << layout.sectorShift;
        const size_t count = (kFileSize - 1) / sectorSize + 1;
        for (size_t i = 0; i < count; ++i) {
            const uint32_t begin = LoadLE32(packed.data() + 4 * i);
            const uint32_t end = LoadLE32(packed.data() + 4 * (i + 1));
            sectors.emplace_back(packed.begin() + begin, packed.begin() + end);
        }
    }
    ~Archives() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    std::string Write(const char* name, uint32_t compression) {
        const std::string path = root + "/" + name;
        FILE* out = std::fopen(path.c_str(), "wb");
        if (out == nullptr) {
            std::abort();
        }
        const Layout layout;
        ArchiveWriter writer(layout, 0, [out](const uint8_t* bytes, size_t size) { std::fwrite(bytes, 1, size, out); });
        const Bytes plain(data.begin(), data.end());
        for (int i = 0; i < kFiles; ++i) {
            TestFile file{FileName(i), data};
            file.flags = kBlockExists | compression;
            writer.Add(file, compression != 0 ? &packed : &plain);
        }
        const Bytes header = writer.Finish();
        std::fseek(out, 0, SEEK_SET);
        std::fwrite(header.data(), 1, header.size(), out);
        std::fclose(out);
        return path;
    }

    std::string root;
    std::string data;
    Bytes packed;
    std::string stored;
    std::string compressed;
    std::vector<Bytes> sectors;  // type byte first
};

Archives& TheArchives() {
    static Archives archives;
    return archives;
}

void ReportPeak(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void ReadEveryFile(benchmark::State& state, const std::string& path) {
    const Archives& archives = TheArchives();
    std::vector<char> buffer(kFileSize);
    for (auto _ : state) {
        uint64_t archive = 0;
        if (!SFileOpenArchive(path.c_str(), 0, 0, &archive)) {
            state.SkipWithError("open failed");
            return;
        }
        for (int i = 0; i < kFiles; ++i) {
            SFileHandle* file = nullptr;
            uint32_t count = 0;
            if (SFileOpenFileEx(archive, FileName(i).c_str(), nullptr, 0, &file, nullptr, -1) == 0 ||
                !SFileReadFile(file, buffer.data(), kFileSize, &count) || count != kFileSize) {
                state.SkipWithError("read failed");
                return;
            }
            SFileCloseFile(file);
        }
        SFileCloseArchive(archive);
        benchmark::DoNotOptimize(buffer.data());
    }
    if (buffer[kFileSize - 1] != archives.data[kFileSize - 1]) {
        state.SkipWithError("wrong bytes");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * int64_t{kFileSize});
    ReportPeak(state);
}

void BM_ArchiveStoredFiles(benchmark::State& state) { ReadEveryFile(state, TheArchives().stored); }

void BM_CatStoredArchive(benchmark::State& state) {
    const Archives& archives = TheArchives();
    Zentrova::Platform::SpawnRequest request;
    request.executable = "/bin/sh";
    request.arguments = {"sh", "-c", "exec cat \"$0\" > /dev/null", archives.stored};
    for (auto _ : state) {
        int32_t pid = -1;
        int32_t code = -1;
        if (!Zentrova::Platform::SpawnProcess(request, &pid, nullptr) ||
            Zentrova::Platform::WaitChild(pid, -1, &code) != 1 || code != 0) {
            state.SkipWithError("cat failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * int64_t{kFileSize});
}

void BM_ArchiveCompressedFiles(benchmark::State& state) { ReadEveryFile(state, TheArchives().compressed); }

void BM_RawZlibSameSectors(benchmark::State& state) {
    const Archives& archives = TheArchives();
    const uint32_t sectorSize = 512u << Layout{}.sectorShift;
    std::vector<uint8_t> buffer(kFileSize);
    for (auto _ : state) {
        for (int i = 0; i < kFiles; ++i) {
            uint8_t* out = buffer.data();
            size_t left = kFileSize;
            for (const Bytes& sector : archives.sectors) {
                uLongf size = std::min<size_t>(left, sectorSize);
                if (uncompress(out, &size, sector.data() + 1, sector.size() - 1) != Z_OK) {
                    state.SkipWithError("decode failed");
                    return;
                }
                out += size;
                left -= size;
            }
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * int64_t{kFileSize});
}

BENCHMARK(BM_ArchiveStoredFiles)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatStoredArchive)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveCompressedFiles)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawZlibSameSectors)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

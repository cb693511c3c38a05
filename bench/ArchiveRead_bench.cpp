// Reading every file of an archive of about 1 GiB through the flat calls (open, one read of the whole
// file, close), from the page cache:
// - stored files (256 of 4 MiB) against `cat` of the same archive file to /dev/null;
// - zlib-compressed sectored files (256 of 4 MiB, 4 KiB sectors) against zlib's own uncompress of
//   the same stored sectors into the same output.
// The archives are written once for the run into a temporary folder. Each benchmark reports the
// process's memory peak so far (ours_peak_rss_MiB). Ours and the counterpart run in turn in one run.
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
#include "bench/SideBySide.h"

namespace {

namespace fs = std::filesystem;
using namespace Zentrova::Kevra;
using namespace Zentrova::Kevra::Testing;

// Both the read buffers and the full-read check use this size, so one buffer holds any file of
// either archive.
constexpr size_t kFileSize = 4u << 20;
constexpr int kFiles = 256;  // 1 GiB of file data in each archive

// Used for writing and for opening, so the names looked up match the names stored.
std::string FileName(int index) { return "Data\\file" + std::to_string(index) + ".bin"; }

// Text-like bytes, as game data compresses (about 3:1 with zlib).
std::string MakeData() {
    static const char* const kWords[] = {"archive", "sector", "patch", "version", "data", "game", "file",
                                         "install", "update", "player", "level", "model", "texture", "sound"};
    std::string text;
    // The last pass starts below kFileSize and adds at most 14 bytes (a 7-letter word, a full stop
    // and newline, 5 digits), so the text never outgrows this reserve.
    text.reserve(kFileSize + 64);
    uint32_t value = 1234;
    while (text.size() < kFileSize) {
        // A linear congruential step with a fixed seed, wrapping at 32 bits, gives the same text
        // in every run. The picks below shift the value first because its lowest bits repeat after
        // short cycles.
        value = value * 1103515245u + 12345u;
        // The 14 must match the number of entries in kWords.
        text += kWords[(value >> 16) % 14];
        text += (value >> 8) % 7 == 0 ? ".\n" : " ";
        if ((value >> 4) % 11 == 0) {
            text += std::to_string((value >> 12) % 100000);
        }
    }
    text.resize(kFileSize);
    return text;
}

// The order of construction matters: Write takes its content from data and packed, so each must be
// filled before the archive that uses it.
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
        // Packed once; Write then stores these same bytes under every name, so no compression is
        // repeated per file.
        packed = PackFileData(probe, 512u << layout.sectorShift, 0, 0);
        compressed = Write("compressed.kvr", kBlockCompressed);
        // The stored sectors of the compressed file, for the codec alone: table[0..count] in front.
        const uint32_t sectorSize = 512u << layout.sectorShift;
        // Division rounding up: with 4096-byte sectors, 4194303 / 4096 + 1 = 1024.
        const size_t count = (kFileSize - 1) / sectorSize + 1;
        for (size_t i = 0; i < count; ++i) {
            // Entry i is where sector i begins, counted from the start of packed, and entry i + 1
            // is where it ends. The last sector therefore reads entry count, one past the number
            // of sectors.
            const uint32_t begin = LoadLE32(packed.data() + 4 * i);
            const uint32_t end = LoadLE32(packed.data() + 4 * (i + 1));
            sectors.emplace_back(packed.begin() + begin, packed.begin() + end);
        }
    }
    ~Archives() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // A nonzero compression is both added to the file's flags and used to select the packed bytes;
    // the two must agree for the archive to be readable.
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
        // The writer's output goes out at the current position, while the header comes back only
        // from Finish, so it is written last, over the start of the file.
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

// Built on the first call, which each benchmark makes before its timed rounds, and removed at
// exit.
Archives& TheArchives() {
    static Archives archives;
    return archives;
}

void ReportPeak(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, so 524288 becomes 512. The peak never falls, so it includes
    // building the archives and any earlier benchmark, but not child processes such as cat.
    state.counters["ours_peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// One pass over every file of the archive at path; false when a file does not read whole.
double ReadEveryFile(const std::string& path, std::vector<char>& buffer, bool* failed) {
    return bench::Seconds([&] {
        uint64_t archive = 0;
        if (!SFileOpenArchive(path.c_str(), 0, 0, &archive)) {
            *failed = true;
            // Leaves only the timed lambda; the caller still gets a time and learns of the failure
            // through the flag.
            return;
        }
        for (int i = 0; i < kFiles; ++i) {
            SFileHandle* file = nullptr;
            uint32_t count = 0;
            // The order matters: a failed open skips the read, and the count catches a read that
            // succeeds but comes up short.
            if (SFileOpenFileEx(archive, FileName(i).c_str(), nullptr, 0, &file, nullptr, -1) == 0 ||
                !SFileReadFile(file, buffer.data(), kFileSize, &count) || count != kFileSize) {
                *failed = true;
                break;
            }
            SFileCloseFile(file);
        }
        SFileCloseArchive(archive);
        benchmark::DoNotOptimize(buffer.data());
    });
}

double CatToNull(const std::string& path, bool* failed) {
    Zentrova::Platform::SpawnRequest request;
    request.executable = "/bin/sh";
    // The argument after the command string becomes $0, so the path needs no escaping for the
    // shell. With exec, cat replaces the shell and its exit code is the one waited for.
    request.arguments = {"sh", "-c", "exec cat \"$0\" > /dev/null", path};
    return bench::Seconds([&] {
        int32_t pid = -1;
        int32_t code = -1;
        if (!Zentrova::Platform::SpawnProcess(request, &pid, nullptr) ||
            Zentrova::Platform::WaitChild(pid, -1, &code) != 1 || code != 0) {
            *failed = true;
        }
    });
}

double RawZlibSameSectors(const Archives& archives, std::vector<char>& buffer, bool* failed) {
    const uint32_t sectorSize = 512u << Layout{}.sectorShift;
    return bench::Seconds([&] {
        for (int i = 0; i < kFiles; ++i) {
            // Each file starts again at the front of the buffer, as the archive reads do.
            auto* out = reinterpret_cast<uint8_t*>(buffer.data());
            size_t left = kFileSize;
            for (const Bytes& sector : archives.sectors) {
                // On entry size is the room for output; uncompress replaces it with the bytes
                // produced, which then advance out and reduce left.
                uLongf size = std::min<size_t>(left, sectorSize);
                // The leading type byte is not part of the zlib stream. A sector that is not a
                // zlib stream fails here and ends the pass.
                if (uncompress(out, &size, sector.data() + 1, sector.size() - 1) != Z_OK) {
                    *failed = true;
                    return;
                }
                out += size;
                left -= size;
            }
        }
        benchmark::DoNotOptimize(buffer.data());
    });
}

void BM_StoredFiles(benchmark::State& state) {
    const Archives& archives = TheArchives();
    std::vector<char> buffer(kFileSize);
    bool failed = false;
    bench::RunSideBySide(state, "every file of a 1 GiB archive (256 stored files of 4 MiB) read whole, page cache",
                         "cat of the archive to /dev/null", bench::Rounds(3),
                         [&] { return ReadEveryFile(archives.stored, buffer, &failed); },
                         [&] { return CatToNull(archives.stored, &failed); }, double(kFiles) * kFileSize);
    // cat never touches the buffer, so its last byte comes from the archive read.
    if (failed || buffer[kFileSize - 1] != archives.data[kFileSize - 1]) {
        state.SkipWithError("a read failed or gave wrong bytes");
    }
    ReportPeak(state);
}

void BM_CompressedFiles(benchmark::State& state) {
    const Archives& archives = TheArchives();
    std::vector<char> buffer(kFileSize);
    bool failed = false;
    bench::RunSideBySide(state,
                         "every file of a 1 GiB archive (256 files of 4 MiB, zlib in 4 KiB sectors) read whole, "
                         "page cache",
                         "zlib uncompress of the same sectors", bench::Rounds(3),
                         [&] { return ReadEveryFile(archives.compressed, buffer, &failed); },
                         [&] { return RawZlibSameSectors(archives, buffer, &failed); }, double(kFiles) * kFileSize);
    // Both sides fill the same buffer, so its contents would not show which one wrote them; the
    // flag covers both.
    if (failed) {
        state.SkipWithError("a read failed");
    }
    ReportPeak(state);
}

BENCHMARK(BM_StoredFiles)->Apply(bench::InTurn);
BENCHMARK(BM_CompressedFiles)->Apply(bench::InTurn);

}  // namespace

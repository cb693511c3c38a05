// Adding 10,000 files of 4 KiB to 4 MiB (about 220 MB of text-like data; half the files are 4 KiB,
// each doubling of the size has half as many) to a new archive, compressed with zlib in the archive's
// 4096-byte sectors, against writing the same bytes compressed with zlib in the same 4096-byte pieces
// into 10,000 plain files. Both sides write into a fresh temporary folder; the archive's side includes
// its closing write of the tables. Both run in turn in one run.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "System/Kevra/ArchiveTables.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/SFile.h"
#include "System/Platform/Folders.h"
#include "bench/SideBySide.h"

namespace {

constexpr int kFiles = 10000;
constexpr size_t kPiece = 4096;

std::vector<size_t> Sizes() {
    std::vector<size_t> sizes;
    size_t size = 4096;
    for (int left = kFiles; left > 0; size = std::min<size_t>(size * 2, 4 << 20)) {
        const int count = size == (4u << 20) ? left : std::max(1, left / 2);
        sizes.insert(sizes.end(), count, size);
        left -= count;
    }
    return sizes;
}

const std::string& Text() {
    static const std::string text = [] {
        static const char* const kWords[] = {"archive", "sector", "patch", "version", "data", "game", "file",
                                             "install", "update", "player", "level", "model", "texture"};
        std::mt19937 random(7);
        std::string out;
        while (out.size() < (4u << 20) + 65536) {
            out += kWords[random() % 13];
            out += random() % 7 == 0 ? ".\n" : " ";
            if (random() % 11 == 0) {
                out += std::to_string(random() % 100000);
            }
        }
        return out;
    }();
    return text;
}

std::string Folder() {
    std::string folder;
    Zentrova::Platform::MakeTemporaryFolder("zkevra-bench-", &folder);
    return folder;
}

// One pass of each side into a fresh folder; the folder's removal is not timed.
double ArchiveAdd(const std::vector<size_t>& sizes, bool* failed) {
    const std::string& text = Text();
    const std::string folder = Folder();
    const double seconds = bench::Seconds([&] {
        uint64_t archive = 0;
        if (!SFileCreateArchiveByPath((folder + "/bench.kvr").c_str(), 0, 0, &archive, nullptr)) {
            *failed = true;
            return;
        }
        for (size_t i = 0; i < sizes.size(); ++i) {
            SFileHandle* file = nullptr;
            const std::string name = "data\\file" + std::to_string(i);
            if (!SFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(sizes[i]), Zentrova::Kevra::kBlockCompressed,
                                 &file) ||
                !SFileWriteFile(file, text.data() + i % 65536, static_cast<uint32_t>(sizes[i]))) {
                *failed = true;
            }
            SFileCloseFile(file);
        }
        SFileCloseArchive(archive);
    });
    std::filesystem::remove_all(folder);
    return seconds;
}

double PlainZlibFiles(const std::vector<size_t>& sizes) {
    const std::string& text = Text();
    std::vector<Bytef> packed(compressBound(kPiece));
    const std::string folder = Folder();
    const double seconds = bench::Seconds([&] {
        std::filesystem::create_directories(folder + "/data");
        for (size_t i = 0; i < sizes.size(); ++i) {
            FILE* out = std::fopen((folder + "/data/file" + std::to_string(i)).c_str(), "wb");
            const char* data = text.data() + i % 65536;
            for (size_t at = 0; at < sizes[i]; at += kPiece) {
                uLongf length = packed.size();
                compress2(packed.data(), &length, reinterpret_cast<const Bytef*>(data + at),
                          std::min(kPiece, sizes[i] - at), Z_DEFAULT_COMPRESSION);
                std::fwrite(packed.data(), 1, length, out);
            }
            std::fclose(out);
        }
    });
    std::filesystem::remove_all(folder);
    return seconds;
}

void BM_ArchiveAdd(benchmark::State& state) {
    const std::vector<size_t> sizes = Sizes();
    Text();  // made before the clock runs
    uint64_t bytes = 0;
    for (size_t size : sizes) {
        bytes += size;
    }
    bool failed = false;
    bench::RunSideBySide(state,
                         "10,000 files of 4 KiB to 4 MiB added to a new archive, zlib in 4 KiB sectors, with the "
                         "closing write of the tables",
                         "the same bytes zlib-compressed in the same 4 KiB pieces into 10,000 plain files",
                         bench::Rounds(3), [&] { return ArchiveAdd(sizes, &failed); },
                         [&] { return PlainZlibFiles(sizes); }, double(bytes));
    if (failed) {
        state.SkipWithError("an archive write failed");
    }
}

BENCHMARK(BM_ArchiveAdd)->Apply(bench::InTurn);

}  // namespace

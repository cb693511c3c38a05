// Adding 10,000 files of 4 KiB to 4 MiB (about 220 MB of text-like data; half the files are 4 KiB,
// each doubling of the size has half as many) to a new archive, compressed with zlib in the archive's
// 4096-byte sectors, against writing the same bytes compressed with zlib in the same 4096-byte pieces
// into 10,000 plain files. Both sides write into a fresh temporary folder; the archive's side includes
// its closing write of the tables.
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

void ArchiveAdd(benchmark::State& state) {
    const std::vector<size_t> sizes = Sizes();
    const std::string& text = Text();
    uint64_t bytes = 0;
    for (auto _ : state) {
        const std::string folder = Folder();
        uint64_t archive = 0;
        if (!SFileCreateArchiveByPath((folder + "/bench.kvr").c_str(), 0, 0, &archive, nullptr)) {
            state.SkipWithError("create failed");
            break;
        }
        for (size_t i = 0; i < sizes.size(); ++i) {
            SFileHandle* file = nullptr;
            const std::string name = "data\\file" + std::to_string(i);
            if (!SFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(sizes[i]), Zentrova::Kevra::kBlockCompressed,
                                 &file) ||
                !SFileWriteFile(file, text.data() + i % 65536, static_cast<uint32_t>(sizes[i]))) {
                state.SkipWithError("write failed");
            }
            SFileCloseFile(file);
            bytes += sizes[i];
        }
        SFileCloseArchive(archive);
        std::filesystem::remove_all(folder);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void PlainZlibFiles(benchmark::State& state) {
    const std::vector<size_t> sizes = Sizes();
    const std::string& text = Text();
    std::vector<Bytef> packed(compressBound(kPiece));
    uint64_t bytes = 0;
    for (auto _ : state) {
        const std::string folder = Folder();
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
            bytes += sizes[i];
        }
        std::filesystem::remove_all(folder);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(ArchiveAdd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(PlainZlibFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

// Decompressing 256 MiB through the compression front against the same codecs called directly (zlib's
// uncompress, libbz2's buffer call, the LZMA SDK's LzmaDecode). The data is text-like, in 64 KiB
// sectors as archives store it: 256 different sectors (16 MiB) packed once, each pass decodes them 16
// times over.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <lzma/LzmaDec.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "System/Kevra/SComp.h"

namespace {

constexpr uint32_t kSectorSize = 64 * 1024;
constexpr int kSectors = 256;
constexpr int kRounds = 16;  // 256 sectors x 64 KiB x 16 = 256 MiB a pass

using Bytes = std::vector<uint8_t>;

Bytes MakeSector(std::mt19937& random) {
    static const char* const kWords[] = {"archive", "sector", "patch", "version", "data", "game", "file",
                                         "install", "update", "player", "level", "model", "texture", "sound"};
    std::string text;
    while (text.size() < kSectorSize) {
        text += kWords[random() % (sizeof(kWords) / sizeof(kWords[0]))];
        text += random() % 7 == 0 ? ".\n" : " ";
        if (random() % 11 == 0) {
            text += std::to_string(random() % 100000);
        }
    }
    return Bytes(text.begin(), text.begin() + kSectorSize);
}

struct Packed {
    std::vector<Bytes> sectors;  // with the type byte
};

const Packed& PackedWith(uint8_t type) {
    static std::vector<std::pair<uint8_t, Packed>> cache;
    for (auto& entry : cache) {
        if (entry.first == type) {
            return entry.second;
        }
    }
    std::mt19937 random(1234);
    Packed packed;
    System_SComp::Method method{type, 0};
    for (int i = 0; i < kSectors; ++i) {
        Bytes sector = MakeSector(random);
        Bytes out(kSectorSize);
        uint32_t size = kSectorSize;
        bool flag = false;
        if (!System_SComp::Compress(out.data(), &size, &flag, sector.data(), kSectorSize, 1, &method) ||
            size == kSectorSize) {
            std::abort();
        }
        out.resize(size);
        packed.sectors.push_back(std::move(out));
    }
    cache.emplace_back(type, std::move(packed));
    return cache.back().second;
}

template <class Decode>
void Run(benchmark::State& state, uint8_t type, Decode decode) {
    const Packed& packed = PackedWith(type);
    Bytes out(kSectorSize);
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            for (const Bytes& sector : packed.sectors) {
                if (!decode(sector, out.data())) {
                    state.SkipWithError("decode failed");
                    return;
                }
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t{kSectorSize} * kSectors * kRounds);
}

bool ThroughSComp(const Bytes& sector, uint8_t* out) {
    uint32_t size = kSectorSize;
    return System_SComp::Decompress(out, &size, sector.data(), static_cast<uint32_t>(sector.size())) &&
           size == kSectorSize;
}

void BM_SCompZlib(benchmark::State& state) { Run(state, System_SComp::kTypeZlib, ThroughSComp); }
void BM_RawZlib(benchmark::State& state) {
    Run(state, System_SComp::kTypeZlib, [](const Bytes& sector, uint8_t* out) {
        uLongf size = kSectorSize;
        return uncompress(out, &size, sector.data() + 1, sector.size() - 1) == Z_OK && size == kSectorSize;
    });
}

void BM_SCompBzip2(benchmark::State& state) { Run(state, System_SComp::kTypeBzip2, ThroughSComp); }
void BM_RawBzip2(benchmark::State& state) {
    Run(state, System_SComp::kTypeBzip2, [](const Bytes& sector, uint8_t* out) {
        unsigned int size = kSectorSize;
        return BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out), &size,
                                          reinterpret_cast<char*>(const_cast<uint8_t*>(sector.data() + 1)),
                                          static_cast<unsigned int>(sector.size() - 1), 0, 0) == BZ_OK &&
               size == kSectorSize;
    });
}

void* HeapAlloc(void*, size_t size) { return std::malloc(size); }
void HeapFree(void*, void* block) { std::free(block); }

void BM_SCompLzma(benchmark::State& state) { Run(state, System_SComp::kTypeLzma, ThroughSComp); }
void BM_RawLzma(benchmark::State& state) {
    Run(state, System_SComp::kTypeLzma, [](const Bytes& sector, uint8_t* out) {
        // After the type byte: a 0 byte, 5 property bytes, the 8-byte size, the stream.
        static ISzAlloc heap{HeapAlloc, HeapFree};
        SizeT size = kSectorSize;
        SizeT consumed = sector.size() - 15;
        ELzmaStatus status;
        return LzmaDecode(out, &size, sector.data() + 15, &consumed, sector.data() + 2, 5, LZMA_FINISH_END, &status,
                          &heap) == SZ_OK &&
               size == kSectorSize;
    });
}

BENCHMARK(BM_SCompZlib)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RawZlib)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SCompBzip2)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawBzip2)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SCompLzma)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawLzma)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

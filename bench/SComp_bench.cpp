// Decompressing 256 MiB through the compression front against the same codecs called directly (zlib's
// uncompress, libbz2's buffer call, the LZMA SDK's LzmaDecode). The data is text-like, in 64 KiB
// sectors as archives store it: 256 different sectors (16 MiB) packed once, each pass decodes them 16
// times over. Both sides run in turn in one run.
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
#include "bench/SideBySide.h"

namespace {

// Measures decoding of packed sectors, the front against the codec behind it. PackedWith packs the
// sectors of a type once and keeps them, Run hands them to both sides, and Pass times either
// decoder over them into one reused buffer. Packing is done before the clock starts. A decoder
// answers true just when it gives back a full sector; a failure travels through a flag that Run
// turns into an error at the end.
constexpr uint32_t kSectorSize = 64 * 1024;
constexpr int kSectors = 256;
constexpr int kRounds = 16;  // 256 sectors x 64 KiB x 16 = 256 MiB a pass

using Bytes = std::vector<uint8_t>;

// The generator belongs to the caller and goes on from sector to sector, which makes the sectors
// differ. A number gets no separator after it and runs into the next word.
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
    // The loop ends at or past the size, so the text is cut, perhaps inside a word, to exactly
    // 65536 bytes.
    return Bytes(text.begin(), text.begin() + kSectorSize);
}

struct Packed {
    std::vector<Bytes> sectors;  // with the type byte
};

// Adding another type can move the vector's entries and end references given out before; Run is
// done with its reference within one benchmark.
const Packed& PackedWith(uint8_t type) {
    static std::vector<std::pair<uint8_t, Packed>> cache;
    for (auto& entry : cache) {
        if (entry.first == type) {
            return entry.second;
        }
    }
    // The same seed for each type, so the codecs are measured on the same plain sectors.
    std::mt19937 random(1234);
    Packed packed;
    System_SComp::Method method{type, 0};
    for (int i = 0; i < kSectors; ++i) {
        Bytes sector = MakeSector(random);
        Bytes out(kSectorSize);
        // Going in, the room in out; coming back, the packed length, to which out is cut below.
        uint32_t size = kSectorSize;
        bool flag = false;
        // A sector that did not shrink stops the run too: the direct decoders skip a type byte and
        // need a packed stream behind it.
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

bool ThroughSComp(const Bytes& sector, uint8_t* out) {
    uint32_t size = kSectorSize;
    return System_SComp::Decompress(out, &size, sector.data(), static_cast<uint32_t>(sector.size())) &&
           size == kSectorSize;
}

// One pass: every sector decoded kRounds times.
template <class Decode>
double Pass(const Packed& packed, Bytes& out, bool* failed, Decode decode) {
    return bench::Seconds([&] {
        for (int round = 0; round < kRounds; ++round) {
            for (const Bytes& sector : packed.sectors) {
                if (!decode(sector, out.data())) {
                    *failed = true;
                    // Leaves the lambda, not Pass: a time is still returned, and the flag marks it
                    // as that of a pass cut short.
                    return;
                }
            }
        }
        benchmark::DoNotOptimize(out.data());
    });
}

template <class Decode>
void Run(benchmark::State& state, uint8_t type, const char* codec, const char* direct, Decode decode) {
    const Packed& packed = PackedWith(type);
    Bytes out(kSectorSize);
    bool failed = false;
    bench::RunSideBySide(state,
                         std::string("256 MiB of text-like 64 KiB sectors, ") + codec +
                             ", decompressed through System_SComp::Decompress",
                         direct, bench::Rounds(3), [&] { return Pass(packed, out, &failed, ThroughSComp); },
                         [&] { return Pass(packed, out, &failed, decode); },
                         double(int64_t{kSectorSize} * kSectors * kRounds));
    if (failed) {
        state.SkipWithError("decode failed");
    }
}

void BM_Zlib(benchmark::State& state) {
    Run(state, System_SComp::kTypeZlib, "zlib", "zlib uncompress", [](const Bytes& sector, uint8_t* out) {
        uLongf size = kSectorSize;
        return uncompress(out, &size, sector.data() + 1, sector.size() - 1) == Z_OK && size == kSectorSize;
    });
}

void BM_Bzip2(benchmark::State& state) {
    Run(state, System_SComp::kTypeBzip2, "bzip2", "BZ2_bzBuffToBuffDecompress", [](const Bytes& sector, uint8_t* out) {
        unsigned int size = kSectorSize;
        // libbz2 takes a non-const source though it does not write to it, hence the cast. The
        // first zero picks the faster decoder over the one that saves memory, the second keeps it
        // silent.
        return BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out), &size,
                                          reinterpret_cast<char*>(const_cast<uint8_t*>(sector.data() + 1)),
                                          static_cast<unsigned int>(sector.size() - 1), 0, 0) == BZ_OK &&
               size == kSectorSize;
    });
}

// The SDK hands its allocator in first, which malloc and free have no use for. LzmaDecode
// allocates its probability tables on each call, so that cost is in the time.
void* HeapAlloc(void*, size_t size) { return std::malloc(size); }
void HeapFree(void*, void* block) { std::free(block); }

void BM_Lzma(benchmark::State& state) {
    Run(state, System_SComp::kTypeLzma, "LZMA", "LzmaDecode", [](const Bytes& sector, uint8_t* out) {
        // After the type byte: a 0 byte, 5 property bytes, the 8-byte size, the stream.
        static ISzAlloc heap{HeapAlloc, HeapFree};
        SizeT size = kSectorSize;
        // 1 + 1 + 5 + 8 = 15 bytes stand before the stream, with the properties from offset 2.
        // Going in this is the input there is, coming back the input used.
        SizeT consumed = sector.size() - 15;
        ELzmaStatus status;
        return LzmaDecode(out, &size, sector.data() + 15, &consumed, sector.data() + 2, 5, LZMA_FINISH_END, &status,
                          &heap) == SZ_OK &&
               size == kSectorSize;
    });
}

BENCHMARK(BM_Zlib)->Apply(bench::InTurn);
BENCHMARK(BM_Bzip2)->Apply(bench::InTurn);
BENCHMARK(BM_Lzma)->Apply(bench::InTurn);

}  // namespace

// CompressBufferLzma on 64 MiB of mixed data against xz's .lzma compressor with the same settings
// (one thread, dictionary 64 MiB, normal mode, nice length 64), in turn. xz reads the data from a
// file in the page cache and writes to a pipe this program drains; both sides' compressed sizes are
// reported beside the times.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "System/LzmaMemory/LzmaMemory.h"
#include "System/Platform/Process.h"
#include "bench/SideBySide.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// 64u << 20 is 67108864 bytes, the same as the 64 MiB dictionary xz is given, so a match may reach
// back over the whole input.
constexpr size_t kDataSize = 64u << 20;

// Blocks of text, of fixed-layout binary records, of runs and of noise, as archive sectors mix them.
Bytes MixedData() {
    // The 14 in the pick below must stay equal to the number of words here; a larger one would
    // read past the array.
    static const char* const kWords[] = {"archive", "sector", "patch", "version", "data", "game", "install",
                                         "update", "player", "level", "model", "texture", "sound", "build"};
    // A fixed seed and plain remainders, instead of the library's distributions, give the same
    // bytes on every run.
    std::mt19937_64 random(4242);
    Bytes data;
    // The extra room is for the last block, at most 4096 + 61439 = 65535 bytes long, which may
    // start just short of kDataSize.
    data.reserve(kDataSize + 65536);
    while (data.size() < kDataSize) {
        size_t block = 4096 + random() % 61440;
        // The end is a soft limit: each fill tests it before appending, so a run of 300 bytes can
        // pass it by up to 299.
        size_t end = data.size() + block;
        switch (random() % 4) {
            case 0:
                while (data.size() < end) {
                    const char* word = kWords[random() % 14];
                    data.insert(data.end(), word, word + std::strlen(word));
                    data.push_back(random() % 9 == 0 ? '\n' : ' ');
                }
                break;
            case 1:
                // Each 16-byte record has a counter that rises by one, a field below 1000, a
                // constant and four random bytes, so its columns differ in how well they compress.
                for (uint32_t id = static_cast<uint32_t>(random()); data.size() < end; ++id) {
                    uint32_t record[4] = {id, static_cast<uint32_t>(random() % 1000), 0x3F800000u,
                                          static_cast<uint32_t>(random())};
                    auto* bytes = reinterpret_cast<const uint8_t*>(record);
                    data.insert(data.end(), bytes, bytes + sizeof(record));
                }
                break;
            case 2:
                while (data.size() < end) {
                    data.insert(data.end(), 1 + random() % 300, static_cast<uint8_t>(random() % 4));
                }
                break;
            default:
                while (data.size() < end) {
                    data.push_back(static_cast<uint8_t>(random()));
                }
        }
    }
    // Cuts off what the last block added beyond the target.
    data.resize(kDataSize);
    return data;
}

struct Fixture {
    Bytes data;
    fs::path folder;
    fs::path file;
    std::string xz;

    Fixture() : data(MixedData()) {
        // mkdtemp replaces the X's in this string in place, so the folder is taken from it only
        // afterwards.
        std::string pattern = (fs::temp_directory_path() / "lzma-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr || !Zentrova::Platform::FindOnPath("xz", &xz)) {
            std::abort();
        }
        folder = pattern;
        file = folder / "mixed.bin";
        FILE* out = std::fopen(file.c_str(), "wb");
        // fclose is checked too, since buffered bytes may fail to reach the file only then.
        if (out == nullptr || std::fwrite(data.data(), 1, data.size(), out) != data.size() || std::fclose(out) != 0) {
            std::abort();
        }
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

// Built on the first call, so the data and the file are made once, outside the timed sections.
const Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

void* HeapAllocate(size_t size) { return std::malloc(size); }
void HeapFree(void* block) { std::free(block); }
void HeapCopy(void* destination, const void* source, size_t size) { std::memmove(destination, source, size); }

// xz over the file; answers the bytes it wrote, or 0 when it failed.
uint64_t RunXz(const Fixture& fixture) {
    Zentrova::Platform::SpawnRequest request;
    request.executable = fixture.xz;
    // The first argument is the program's own name, as the executable is set separately.
    request.arguments = {"xz", "--format=lzma", "-T1", "--lzma1=preset=6,dict=64MiB,nice=64,mode=normal",
                         "--stdout", "--", fixture.file.string()};
    request.captureOutput = true;
    int32_t pid = -1;
    int pipe = -1;
    if (!Zentrova::Platform::SpawnProcess(request, &pid, &pipe)) {
        return 0;
    }
    static uint8_t buffer[1 << 16];
    uint64_t total = 0;
    long got = 0;
    // The bytes are only counted, then overwritten. 0 ends the loop and so does -2; another
    // negative result tries again. Draining must come before the wait, or xz would block on a full
    // pipe and never exit.
    while ((got = Zentrova::Platform::ReadAvailable(pipe, buffer, sizeof(buffer), -1)) != 0) {
        if (got > 0) {
            total += static_cast<uint64_t>(got);
        } else if (got == -2) {
            break;
        }
    }
    Zentrova::Platform::CloseProcessDescriptor(pipe);
    int32_t code = -1;
    return Zentrova::Platform::WaitChild(pid, -1, &code) == 1 && code == 0 ? total : 0;
}

void BM_CompressBufferLzmaVsXz(benchmark::State& state) {
    const Fixture& fixture = TheFixture();
    Bytes out(fixture.data.size());
    uint32_t ourSize = 0;
    uint64_t theirSize = 0;
    bool failed = false;
    bench::RunSideBySide(
        state, "LZMA of 64 MiB of mixed data, dictionary 64 MiB, normal, 64 fast bytes",
        "xz --format=lzma -T1 (dict=64MiB,nice=64,mode=normal)", bench::Rounds(3),
        [&] {
            return bench::Seconds([&] {
                // Failures accumulate with |=, so a later good round can't hide an earlier bad
                // one.
                failed |= CompressBufferLzma(fixture.data.data(), fixture.data.size(), out.data(), out.size(), &ourSize,
                                             HeapAllocate, HeapFree, HeapCopy) != 0;
            });
        },
        [&] {
            return bench::Seconds([&] {
                theirSize = RunXz(fixture);
                failed |= theirSize == 0;
            });
        },
        static_cast<double>(fixture.data.size()));
    // Leaving here also keeps a zero theirSize out of the division below.
    if (failed) {
        state.SkipWithError("a compressor failed");
        return;
    }
    // Ours carries a 0 byte before the .lzma head that xz writes.
    state.counters["ours_bytes"] = ourSize;
    state.counters["theirs_bytes"] = static_cast<double>(theirSize);
    // Above 1 means our output is the larger; both sizes are those of the last round.
    state.counters["size_ratio"] = static_cast<double>(ourSize) / static_cast<double>(theirSize);
}

BENCHMARK(BM_CompressBufferLzmaVsXz)->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Applying a BSDP patch between two 64 MiB files against Debian's bspatch on the same difference.
// The difference is made here: the new file is the old one with changed bytes, inserted stretches and
// moved blocks, and its control triples are known as it is built. bspatch gets it in bsdiff's own form
// (three bzip2 blocks), ours as a chunked "BSDP" patch (uncompressed blocks). bspatch's time includes
// decoding the three blocks, which ours has not; BM_BspatchBlockDecoding measures that share alone.
// Ours and bspatch run in turn in one run.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "System/Patch/Patch.h"
#include "System/Patch/PatchTestSupport.h"
#include "System/Platform/Process.h"
#include "bench/SideBySide.h"

namespace {

namespace fs = std::filesystem;
using Zentrova::Patch::Testing::Bytes;

constexpr size_t kFileSize = 64u << 20;

void Put64(Bytes& bytes, int64_t value) {
    uint64_t magnitude = value < 0 ? static_cast<uint64_t>(-value) : static_cast<uint64_t>(value);
    if (value < 0) {
        magnitude |= uint64_t{1} << 63;
    }
    for (int i = 0; i < 8; ++i) {
        bytes.push_back(static_cast<uint8_t>(magnitude >> (8 * i)));
    }
}

Bytes Bzip2(const Bytes& data) {
    unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
    Bytes out(size);
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                 reinterpret_cast<char*>(const_cast<uint8_t*>(data.data())),
                                 static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK) {
        std::abort();
    }
    out.resize(size);
    return out;
}

void WriteFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes bytes(fs::file_size(path));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

struct Fixture {
    fs::path folder;
    Bytes oldFile;
    Bytes newFile;
    Bytes ourPatch;
    Bytes controlBlock;  // bsdiff's blocks, uncompressed
    Bytes diffBlock;
    Bytes extraBlock;
    Bytes packedControl;  // and compressed
    Bytes packedDiff;
    Bytes packedExtra;
    std::string bspatch;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "patch-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        folder = pattern;
        Zentrova::Platform::FindOnPath("bspatch", &bspatch);

        std::mt19937_64 random(77);
        oldFile.resize(kFileSize);
        for (size_t i = 0; i < kFileSize; i += 8) {
            uint64_t word = random() & 0x3F3F3F3F3F3F3F3Full;  // text-like bytes
            std::memcpy(oldFile.data() + i, &word, 8);
        }
        // Segments of an add run (the old bytes with a few changed), an extra run of new bytes and a
        // seek that moves back or forth in the old file.
        std::vector<Zentrova::Patch::Testing::Triple> triples;
        int64_t oldPosition = 0;
        while (newFile.size() < kFileSize) {
            int64_t add = 16384 + static_cast<int64_t>(random() % 65536);
            add = std::min<int64_t>(add, static_cast<int64_t>(kFileSize - newFile.size()));
            add = std::min<int64_t>(add, static_cast<int64_t>(kFileSize) - oldPosition);
            for (int64_t i = 0; i < add; ++i) {
                uint8_t delta = random() % 500 == 0 ? static_cast<uint8_t>(1 + random() % 200) : 0;
                newFile.push_back(static_cast<uint8_t>(oldFile[oldPosition + i] + delta));
                diffBlock.push_back(delta);
            }
            oldPosition += add;
            int64_t copy = std::min<int64_t>(static_cast<int64_t>(random() % 256),
                                             static_cast<int64_t>(kFileSize - newFile.size()));
            for (int64_t i = 0; i < copy; ++i) {
                uint8_t byte = static_cast<uint8_t>(random());
                newFile.push_back(byte);
                extraBlock.push_back(byte);
            }
            int64_t target = static_cast<int64_t>(random() % (kFileSize - 100000));
            int64_t seek = random() % 8 == 0 ? target - oldPosition : static_cast<int64_t>(random() % 512);
            if (oldPosition + seek >= static_cast<int64_t>(kFileSize) - 100000) {
                seek = -oldPosition;
            }
            triples.push_back({add, copy, seek});
            oldPosition += seek;
        }
        for (const auto& t : triples) {
            Put64(controlBlock, t.add);
            Put64(controlBlock, t.copy);
            Put64(controlBlock, t.seek);
        }

        // Ours: the uncompressed variant in a chunked patch.
        Bytes difference =
            Zentrova::Patch::Testing::MakeDifference(triples, diffBlock, extraBlock, static_cast<int64_t>(kFileSize));
        ourPatch = Zentrova::Patch::Testing::MakeChunkedPatch(Zentrova::Patch::kTransformBsdp, difference, oldFile,
                                                              newFile);

        // bsdiff's form: the header with compressed block lengths, then the three bzip2 blocks.
        packedControl = Bzip2(controlBlock);
        packedDiff = Bzip2(diffBlock);
        packedExtra = Bzip2(extraBlock);
        Bytes theirs = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
        Put64(theirs, static_cast<int64_t>(packedControl.size()));
        Put64(theirs, static_cast<int64_t>(packedDiff.size()));
        Put64(theirs, static_cast<int64_t>(kFileSize));
        theirs.insert(theirs.end(), packedControl.begin(), packedControl.end());
        theirs.insert(theirs.end(), packedDiff.begin(), packedDiff.end());
        theirs.insert(theirs.end(), packedExtra.begin(), packedExtra.end());

        WriteFile(folder / "old", oldFile);
        WriteFile(folder / "bsdiff.patch", theirs);
        WriteFile(folder / "our.patch", ourPatch);
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

Fixture& GetFixture() {
    static Fixture fixture;
    return fixture;
}

// One apply of each kind; *failed is set when it fails or makes another file.
double OurApplyInMemory(Fixture& f, Bytes& target, bool* failed) {
    const double seconds = bench::Seconds([&] {
        *failed = *failed || !Zentrova::Patch::ApplyPatchData(f.ourPatch.data(), static_cast<uint32_t>(f.ourPatch.size()),
                                                               f.oldFile.data(), static_cast<uint32_t>(kFileSize),
                                                               target.data(), static_cast<uint32_t>(kFileSize));
        benchmark::DoNotOptimize(target.data());
    });
    *failed = *failed || target != f.newFile;
    return seconds;
}

// As bspatch works: read the old file and the patch, apply, write the new file.
double OurApplyWithFiles(Fixture& f, bool* failed) {
    return bench::Seconds([&] {
        Bytes oldFile = ReadFile(f.folder / "old");
        Bytes patch = ReadFile(f.folder / "our.patch");
        Bytes target(kFileSize);
        *failed = *failed || !Zentrova::Patch::ApplyPatchData(patch.data(), static_cast<uint32_t>(patch.size()),
                                                               oldFile.data(), static_cast<uint32_t>(oldFile.size()),
                                                               target.data(), static_cast<uint32_t>(kFileSize));
        WriteFile(f.folder / "our.new", target);
    });
}

double Bspatch(Fixture& f, bool* failed) {
    Zentrova::Platform::SpawnRequest request;
    request.executable = f.bspatch;
    request.arguments = {"bspatch", (f.folder / "old").string(), (f.folder / "bspatch.new").string(),
                         (f.folder / "bsdiff.patch").string()};
    return bench::Seconds([&] {
        int32_t pid = 0;
        int32_t exitCode = -1;
        *failed = *failed || !Zentrova::Platform::SpawnProcess(request, &pid, nullptr) ||
                  Zentrova::Platform::WaitChild(pid, -1, &exitCode) != 1 || exitCode != 0;
    });
}

// inMemory: ours applies from memory into memory; else it reads and writes the files as bspatch does.
void BM_ApplyAgainstBspatch(benchmark::State& state) {
    Fixture& f = GetFixture();
    if (f.bspatch.empty()) {
        state.SkipWithError("bspatch is not installed (scripts/install-deps)");
        return;
    }
    const bool inMemory = state.range(0) == 1;
    Bytes target(kFileSize);
    bool failed = false;
    bench::RunSideBySide(
        state,
        std::string("BSDP apply of a 64 MiB difference") +
            (inMemory ? " in memory" : ", the old file and the patch read and the new file written"),
        "Debian's bspatch on the same difference (bzip2 blocks), a process", bench::Rounds(5),
        [&] { return inMemory ? OurApplyInMemory(f, target, &failed) : OurApplyWithFiles(f, &failed); },
        [&] { return Bspatch(f, &failed); });
    if (failed || ReadFile(f.folder / "bspatch.new") != f.newFile ||
        (!inMemory && ReadFile(f.folder / "our.new") != f.newFile)) {
        state.SkipWithError("an apply failed or made another file");
    }
}

// The part of bspatch's work that ours has not: decoding its three bzip2 blocks.
void BM_BspatchBlockDecoding(benchmark::State& state) {
    Fixture& f = GetFixture();
    state.SetLabel("the share of bspatch's work that ours has not: bzip2 decoding of its three blocks");
    Bytes out(kFileSize + 1);
    for (auto _ : state) {
        const std::pair<const Bytes*, size_t> blocks[] = {{&f.packedControl, f.controlBlock.size()},
                                                          {&f.packedDiff, f.diffBlock.size()},
                                                          {&f.packedExtra, f.extraBlock.size()}};
        for (const auto& [packed, size] : blocks) {
            unsigned int produced = static_cast<unsigned int>(out.size());
            if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &produced,
                                           reinterpret_cast<char*>(const_cast<uint8_t*>(packed->data())),
                                           static_cast<unsigned int>(packed->size()), 0, 0) != BZ_OK ||
                produced != size) {
                state.SkipWithError("bzip2 decoding failed");
                return;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
}

BENCHMARK(BM_ApplyAgainstBspatch)
    ->ArgName("in_memory")
    ->Arg(1)
    ->Arg(0)
    ->Apply(bench::InTurn);
BENCHMARK(BM_BspatchBlockDecoding)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

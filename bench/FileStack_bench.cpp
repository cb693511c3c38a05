// Sequential read and write of a 256 MiB file through the file stack against plain read()/write()
// on the same file, in 1 MiB and 64 KiB steps, in turn in one run. The file lives in the temporary folder and stays
// cached after the first pass, so the numbers compare the stack's cost per call, not the disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "System/File/File.h"
#include "System/Platform/Folders.h"
#include "bench/SideBySide.h"

namespace {

constexpr uint64_t kFileSize = 256ull << 20;

const std::string& BenchFile() {
    static std::string path = [] {
        std::string folder;
        if (!Zentrova::Platform::MakeTemporaryFolder("filestack-bench-", &folder)) {
            std::abort();
        }
        std::string file = folder + "/data.bin";
        std::atexit([] {
            ::unlink(BenchFile().c_str());
            ::rmdir(BenchFile().substr(0, BenchFile().rfind('/')).c_str());
        });
        return file;
    }();
    return path;
}

std::vector<char> Block(size_t size) { return std::vector<char>(size, 'x'); }

// The file the read benchmarks read, written with plain write() unless it is already whole, so that a
// read benchmark run alone finds it too.
bool MakeReadFile() {
    struct stat status {};
    if (::stat(BenchFile().c_str(), &status) == 0 && static_cast<uint64_t>(status.st_size) == kFileSize) {
        return true;
    }
    int fd = ::open(BenchFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> block = Block(1 << 20);
    bool ok = fd >= 0;
    for (uint64_t done = 0; ok && done < kFileSize; done += block.size()) {
        ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

// One pass of each side, timed alone.
double WriteThroughStack(const std::vector<char>& block, bool* failed) {
    return bench::Seconds([&] {
        Zentrova::File::FileHandle* handle = nullptr;
        if (!Zentrova::File::Open(BenchFile().c_str(), Zentrova::File::kModeCreateTruncate | Zentrova::File::kModeWrite,
                                  &handle)) {
            *failed = true;
            return;
        }
        for (uint64_t done = 0; done < kFileSize; done += block.size()) {
            Zentrova::File::WriteBuffer(handle, block.data(), static_cast<uint32_t>(block.size()));
        }
        Zentrova::File::Close(handle);
    });
}

double WritePlain(const std::vector<char>& block, bool* failed) {
    return bench::Seconds([&] {
        int fd = ::open(BenchFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (uint64_t done = 0; done < kFileSize; done += block.size()) {
            if (::write(fd, block.data(), block.size()) < 0) {
                *failed = true;
            }
        }
        ::close(fd);
    });
}

double ReadThroughStack(std::vector<char>& block, bool* failed) {
    return bench::Seconds([&] {
        Zentrova::File::FileHandle* handle = nullptr;
        if (!Zentrova::File::Open(BenchFile().c_str(), Zentrova::File::kModeExisting | Zentrova::File::kModeRead,
                                  &handle)) {
            *failed = true;
            return;
        }
        for (uint64_t done = 0; done < kFileSize; done += block.size()) {
            Zentrova::File::ReadExact(handle, block.data(), static_cast<uint32_t>(block.size()));
        }
        Zentrova::File::Close(handle);
        benchmark::DoNotOptimize(block.data());
    });
}

double ReadPlain(std::vector<char>& block, bool* failed) {
    return bench::Seconds([&] {
        int fd = ::open(BenchFile().c_str(), O_RDONLY);
        for (uint64_t done = 0; done < kFileSize; done += block.size()) {
            if (::read(fd, block.data(), block.size()) < 0) {
                *failed = true;
            }
        }
        ::close(fd);
        benchmark::DoNotOptimize(block.data());
    });
}

std::string StepText(int64_t step) {
    return step >= (1 << 20) ? std::to_string(step >> 20) + " MiB" : std::to_string(step >> 10) + " KiB";
}

void BM_SequentialWrite(benchmark::State& state) {
    std::vector<char> block = Block(static_cast<size_t>(state.range(0)));
    bool failed = false;
    bench::RunSideBySide(state, "256 MiB sequential write, " + StepText(state.range(0)) + " steps",
                         "plain write()", bench::Rounds(9), [&] { return WriteThroughStack(block, &failed); },
                         [&] { return WritePlain(block, &failed); }, double(kFileSize));
    if (failed) {
        state.SkipWithError("a write failed");
    }
}

void BM_SequentialRead(benchmark::State& state) {
    std::vector<char> block = Block(static_cast<size_t>(state.range(0)));
    if (!MakeReadFile()) {
        state.SkipWithError("cannot write the file to read");
        return;
    }
    bool failed = false;
    bench::RunSideBySide(state, "256 MiB sequential read (cached), " + StepText(state.range(0)) + " steps",
                         "plain read()", bench::Rounds(9), [&] { return ReadThroughStack(block, &failed); },
                         [&] { return ReadPlain(block, &failed); }, double(kFileSize));
    if (failed) {
        state.SkipWithError("a read failed");
    }
}

BENCHMARK(BM_SequentialWrite)
    ->Arg(1 << 20)
    ->Arg(64 << 10)
    ->Apply(bench::InTurn);
BENCHMARK(BM_SequentialRead)
    ->Arg(1 << 20)
    ->Arg(64 << 10)
    ->Apply(bench::InTurn);

}  // namespace

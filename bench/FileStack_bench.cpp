// Sequential read and write of a 256 MiB file through the file stack against plain read()/write()
// on the same file, in 1 MiB and 64 KiB steps. The file lives in the temporary folder and stays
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

void WriteThroughStack(benchmark::State& state) {
    std::vector<char> block = Block(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        Zentrova::File::FileHandle* handle = nullptr;
        if (!Zentrova::File::Open(BenchFile().c_str(), Zentrova::File::kModeCreateTruncate | Zentrova::File::kModeWrite,
                                  &handle)) {
            state.SkipWithError("open failed");
            return;
        }
        for (uint64_t done = 0; done < kFileSize; done += block.size()) {
            Zentrova::File::WriteBuffer(handle, block.data(), static_cast<uint32_t>(block.size()));
        }
        Zentrova::File::Close(handle);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void WritePlain(benchmark::State& state) {
    std::vector<char> block = Block(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        int fd = ::open(BenchFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (uint64_t done = 0; done < kFileSize; done += block.size()) {
            if (::write(fd, block.data(), block.size()) < 0) {
                state.SkipWithError("write failed");
            }
        }
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void ReadThroughStack(benchmark::State& state) {
    std::vector<char> block = Block(static_cast<size_t>(state.range(0)));
    if (!MakeReadFile()) {
        state.SkipWithError("cannot write the file to read");
        return;
    }
    for (auto _ : state) {
        Zentrova::File::FileHandle* handle = nullptr;
        if (!Zentrova::File::Open(BenchFile().c_str(), Zentrova::File::kModeExisting | Zentrova::File::kModeRead,
                                  &handle)) {
            state.SkipWithError("open failed");
            return;
        }
        for (uint64_t done = 0; done < kFileSize; done += block.size()) {
            Zentrova::File::ReadExact(handle, block.data(), static_cast<uint32_t>(block.size()));
        }
        Zentrova::File::Close(handle);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void ReadPlain(benchmark::State& state) {
    std::vector<char> block = Block(static_cast<size_t>(state.range(0)));
    if (!MakeReadFile()) {
        state.SkipWithError("cannot write the file to read");
        return;
    }
    for (auto _ : state) {
        int fd = ::open(BenchFile().c_str(), O_RDONLY);
        for (uint64_t done = 0; done < kFileSize; done += block.size()) {
            if (::read(fd, block.data(), block.size()) < 0) {
                state.SkipWithError("read failed");
            }
        }
        ::close(fd);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(WritePlain)->Arg(1 << 20)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(WriteThroughStack)->Arg(1 << 20)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadPlain)->Arg(1 << 20)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadThroughStack)->Arg(1 << 20)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

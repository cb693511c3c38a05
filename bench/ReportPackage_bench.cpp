// The report package against the deflate it is made of: one attachment of text-like bytes packed by
// ReportPackage (read from its file through the 1 MiB copy buffer, deflated into an archive in memory,
// with the three generated parts), and the same bytes deflated by zlib at the same level from memory,
// in turn in one run.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "report-dialog/Core/Report.h"
#include "report-dialog/Package/ReportPackage.h"
#include "bench/SideBySide.h"

namespace {

namespace fs = std::filesystem;

// Log-like text: words from a small vocabulary, lines of varying length.
std::string LogText(size_t bytes) {
    static const char* const kWords[] = {"Duvaz", "[4242]:", "download", "piece", "verified", "0x7f3a12",
                                         "error", "retry", "ok", "install", "patch", "archive"};
    std::mt19937 random(7);
    std::string text;
    text.reserve(bytes + 64);
    while (text.size() < bytes) {
        text += kWords[random() % 12];
        text += random() % 9 == 0 ? '\n' : ' ';
    }
    text.resize(bytes);
    return text;
}

struct Fixture {
    explicit Fixture(size_t bytes) : text(LogText(bytes)) {
        std::string pattern = (fs::temp_directory_path() / "package-bench-XXXXXX").string();
        folder = mkdtemp(pattern.data());
        path = folder + "/trace.log";
        std::ofstream(path, std::ios::binary) << text;
        report.AddFile(path.c_str(), true);
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    std::string text;
    std::string folder;
    std::string path;
    CReport report;
};

double OurPackage(Fixture& fixture, bool* failed) {
    return bench::Seconds([&] {
        std::string archive;
        *failed = *failed || !BuildReportPackage(fixture.report, &archive);
        benchmark::DoNotOptimize(archive.data());
    });
}

double RawDeflate(Fixture& fixture, std::string& out) {
    return bench::Seconds([&] {
        z_stream stream = {};
        deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        stream.next_in = reinterpret_cast<Bytef*>(fixture.text.data());
        stream.avail_in = static_cast<uInt>(fixture.text.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, Z_FINISH);
        benchmark::DoNotOptimize(stream.total_out);
        deflateEnd(&stream);
    });
}

void BM_ReportPackage(benchmark::State& state) {
    Fixture fixture(static_cast<size_t>(state.range(0)) << 20);
    std::string out(compressBound(fixture.text.size()) + 64, '\0');
    bool failed = false;
    bench::RunSideBySide(state,
                         "report package, one log-like attachment of " + std::to_string(state.range(0)) +
                             " MiB read through the 1 MiB copy buffer",
                         "zlib raw deflate of the same bytes from memory, same level", bench::Rounds(5),
                         [&] { return OurPackage(fixture, &failed); }, [&] { return RawDeflate(fixture, out); },
                         double(fixture.text.size()));
    if (failed) {
        state.SkipWithError("no package");
    }
}

BENCHMARK(BM_ReportPackage)
    ->Arg(1)
    ->Arg(32)
    ->Apply(bench::InTurn);

}  // namespace

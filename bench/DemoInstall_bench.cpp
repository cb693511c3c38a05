// The demo product's install (the card game of tests/installer_fixture.py --demo with 1 GiB of
// extra data) through the installer driver, that is RunInstaller with the agent's arguments 25 and
// 17, against Debian's tar extracting the same installed files: the data stored in the archive
// against `tar -xf` of a tar, the data zlib-compressed against `tar -xzf` of a gzip tar. Both sides
// run as processes of their own (started through sh) into an empty folder, in turn in one run; the
// folders are removed between rounds, outside the timing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "System/Platform/Folders.h"
#include "System/Platform/Process.h"
#include "bench/BenchInputs.h"
#include "bench/SideBySide.h"

namespace {

constexpr double kExtraBytes = double(1u << 30);

struct Demo {
    ~Demo() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string Path(const std::string& name) const { return folder + "/" + name; }

    std::string folder;
    std::string tar;
    std::string tarball;  // the tar of the installed files
    std::string problem;  // why the demo could not be made
};

// Runs the program to its end, its output dropped (the driver and the fixture script print a line a
// file): through sh, whose start the timing then holds on both sides.
bool Run(const std::string& executable, std::vector<std::string> arguments) {
    Zentrova::Platform::SpawnRequest request;
    request.executable = "/bin/sh";
    request.arguments = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/null 2>&1", executable};
    request.arguments.insert(request.arguments.end(), arguments.begin() + 1, arguments.end());
    return bench::RunToEnd(request);
}

bool Install(const Demo& demo, const std::string& game) {
    return Run(DUVAZ_BENCH_DRIVER, {"DuvazInstallerDriver", "--type", "cdh_patch", "--arg",
                                    "25=" + demo.Path("demo/download"), "--arg", "17=" + game});
}

// The demo with its extra data stored or zlib-compressed, installed once and tarred (gzip for zlib).
Demo& GetDemo(const std::string& compression) {
    static Demo demos[2];
    Demo& demo = demos[compression == "zlib" ? 1 : 0];
    if (!demo.folder.empty()) {
        return demo;
    }
    Zentrova::Platform::MakeTemporaryFolder("demo-install-bench-", &demo.folder);
    // The driver's caches and temporary data go below the bench's own folder.
    for (const char* name : {"home/tmp", "home/.cache"}) {
        std::filesystem::create_directories(demo.Path(name));
    }
    setenv("HOME", demo.Path("home").c_str(), 1);
    setenv("TMPDIR", demo.Path("home/tmp").c_str(), 1);
    setenv("XDG_CACHE_HOME", demo.Path("home/.cache").c_str(), 1);
    std::string python;
    if (!Zentrova::Platform::FindOnPath("tar", &demo.tar) || !Zentrova::Platform::FindOnPath("python3", &python)) {
        demo.problem = "tar or python3 is not installed";
        return demo;
    }
    if (!Run(python, {"python3", DUVAZ_SOURCE_DIR "/tests/installer_fixture.py", "--demo", "--tool",
                      DUVAZ_BENCH_ARCHIVE_TOOL, "--out", demo.Path("demo"), "--size", "1G", "--extra-compression",
                      compression})) {
        demo.problem = "the demo could not be made";
        return demo;
    }
    const bool gzip = compression == "zlib";
    demo.tarball = demo.Path(gzip ? "installed.tar.gz" : "installed.tar");
    if (!Install(demo, demo.Path("reference/Cardhollow")) ||
        !Run(demo.tar, {"tar", gzip ? "-czf" : "-cf", demo.tarball, "-C", demo.Path("reference"), "Cardhollow"})) {
        demo.problem = "the reference install or its tar failed";
    }
    std::error_code ignored;
    std::filesystem::remove_all(demo.Path("reference"), ignored);
    return demo;
}

double Timed(const Demo& demo, const std::string& target, bool ours, bool gzip, bool* failed) {
    std::error_code ignored;
    std::filesystem::remove_all(demo.Path(target), ignored);
    std::filesystem::create_directories(demo.Path(target));
    bool ok = false;
    const double seconds = bench::Seconds([&] {
        ok = ours ? Install(demo, demo.Path(target + "/Cardhollow"))
                  : Run(demo.tar, {"tar", gzip ? "-xzf" : "-xf", demo.tarball, "-C", demo.Path(target)});
    });
    *failed = *failed || !ok || !std::filesystem::exists(demo.Path(target + "/Cardhollow/Data/Bulk.bin"));
    std::filesystem::remove_all(demo.Path(target), ignored);
    return seconds;
}

void Compare(benchmark::State& state, const std::string& compression) {
    Demo& demo = GetDemo(compression);
    if (!demo.problem.empty()) {
        state.SkipWithError(demo.problem.c_str());
        return;
    }
    bool failed = false;
    const bool gzip = compression == "zlib";
    bench::RunSideBySide(
        state,
        std::string("the demo's install with 1 GiB of extra data ") + (gzip ? "zlib-compressed" : "stored") +
            " in its data archive, through the installer driver (RunInstaller)",
        gzip ? "Debian's tar -xzf of a gzip tar of the installed files" : "Debian's tar -xf of a tar of the installed files",
        bench::Rounds(3), [&] { return Timed(demo, "ours", true, gzip, &failed); },
        [&] { return Timed(demo, "theirs", false, gzip, &failed); }, kExtraBytes);
    if (failed) {
        state.SkipWithError("a side failed");
    }
}

void BM_DemoInstallStoredAgainstTarXf(benchmark::State& state) { Compare(state, "stored"); }
void BM_DemoInstallZlibAgainstTarXzf(benchmark::State& state) { Compare(state, "zlib"); }
BENCHMARK(BM_DemoInstallStoredAgainstTarXf)->Apply(bench::InTurn);
BENCHMARK(BM_DemoInstallZlibAgainstTarXzf)->Apply(bench::InTurn);

}  // namespace

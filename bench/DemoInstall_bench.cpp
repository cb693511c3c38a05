// The demo product's install (the card game of tests/installer_fixture.py --demo with 1 GiB of
// extra data) through the installer driver, that is RunInstaller with the agent's arguments 25 and
// 17, against Debian's tar extracting the same installed files: the data stored in the archive
// against `tar -xf` of a tar, the data zlib-compressed against `tar -xzf` of a gzip tar. Both sides
// run as processes of their own (started through sh) into an empty folder, in turn in one run; the
// folders are removed between rounds, outside the timing. The stored demo is also installed through
// the agent's "/install" with the tome's folder as its path (installer_fixture.py --agent-install,
// polling every 0.5 s): a fresh agent database each round, the agent started and stopped outside the
// timing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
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
        if (service > 0) {
            int32_t exitCode = 0;
            Zentrova::Platform::KillProcess(service);
            Zentrova::Platform::WaitChild(service, -1, &exitCode);
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string Path(const std::string& name) const { return folder + "/" + name; }

    std::string folder;
    std::string tar;
    std::string tarball;  // the tar of the installed files
    std::string python;
    uint16_t servicePort = 0;  // the local patch service's (tests/patch_service.py), which the agent asks
    int32_t service = -1;      // its process, once started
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
    demo.servicePort = bench::FreePort();
    if (!Zentrova::Platform::FindOnPath("tar", &demo.tar) || !Zentrova::Platform::FindOnPath("python3", &demo.python)) {
        demo.problem = "tar or python3 is not installed";
        return demo;
    }
    if (!Run(demo.python, {"python3", DUVAZ_SOURCE_DIR "/tests/installer_fixture.py", "--demo", "--tool",
                      DUVAZ_BENCH_ARCHIVE_TOOL, "--out", demo.Path("demo"), "--size", "1G", "--extra-compression",
                      compression, "--service-url", "http://127.0.0.1:" + std::to_string(demo.servicePort)})) {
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

// The agent of the bench's own folder on a free port, its database fresh, asking the demo's patch
// service (started with the first agent); false when it does not answer.
bool StartAgent(Demo& demo, int32_t* pid, uint16_t* port) {
    std::error_code ignored;
    if (demo.service < 0) {
        Zentrova::Platform::SpawnRequest service;
        service.executable = "/bin/sh";
        service.arguments = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/null 2>&1", demo.python,
                             DUVAZ_SOURCE_DIR "/tests/patch_service.py", "--port", std::to_string(demo.servicePort),
                             "--script", demo.Path("demo/service.json")};
        if (!Zentrova::Platform::SpawnProcess(service, &demo.service, nullptr)) {
            return false;
        }
    }
    if (!std::filesystem::exists(demo.Path("agent/b/Duvaz.app"))) {
        std::filesystem::create_directories(demo.Path("agent/b"));
        std::filesystem::copy(DUVAZ_BENCH_BUNDLE, demo.Path("agent/b/Duvaz.app"),
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
        std::ofstream(demo.Path("agent/Settings.xml"))
            << "<settings>\n<setting name=\"patch_host\" value=\"localhost\"/>\n<setting name=\"patch_port\" value=\""
            << demo.servicePort << "\"/>\n<setting name=\"analytics_url\" value=\"http://127.0.0.1:9\"/>\n"
               "<setting name=\"tracker_report_modifier\" value=\"0\"/>\n"
               "<setting name=\"network_check_url\" value=\"http://127.0.0.1:9/\"/>\n"
               "<setting name=\"bt_loopback_only\" value=\"1\"/>\n</settings>\n";
    }
    std::filesystem::remove(demo.Path("agent/agent.db"), ignored);
    *port = bench::FreePort();
    Zentrova::Platform::SpawnRequest request;
    request.executable = "/bin/sh";
    request.arguments = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/null 2>&1", demo.Path("agent/b/Duvaz.app/Contents/MacOS/Duvaz"),
                         "--port=" + std::to_string(*port), "--db_path=" + demo.Path("agent/agent.db")};
    request.workingDirectory = demo.Path("agent");
    std::string curl;
    return Zentrova::Platform::SpawnProcess(request, pid, nullptr) && Zentrova::Platform::FindOnPath("curl", &curl) &&
           Run(curl, {"curl", "-s", "-o", "/dev/null", "--retry-connrefused", "--retry", "60", "--retry-delay", "1",
                      "http://127.0.0.1:" + std::to_string(*port) + "/agent"});
}

bool AgentInstall(const Demo& demo, uint16_t port, const std::string& game) {
    return Run(demo.python, {"python3", DUVAZ_SOURCE_DIR "/tests/installer_fixture.py", "--agent-install", game,
                             "--out", demo.Path("demo"), "--agent-port", std::to_string(port)});
}

enum class Side { kDriver, kAgent, kTar };

double Timed(Demo& demo, const std::string& target, Side side, bool gzip, bool* failed) {
    std::error_code ignored;
    std::filesystem::remove_all(demo.Path(target), ignored);
    std::filesystem::create_directories(demo.Path(target));
    int32_t agent = -1;
    uint16_t port = 0;
    bool ok = side != Side::kAgent || StartAgent(demo, &agent, &port);
    const std::string game = demo.Path(target + "/Cardhollow");
    const double seconds = bench::Seconds([&] {
        if (!ok) {
            return;
        }
        switch (side) {
        case Side::kDriver: ok = Install(demo, game); break;
        case Side::kAgent: ok = AgentInstall(demo, port, game); break;
        case Side::kTar: ok = Run(demo.tar, {"tar", gzip ? "-xzf" : "-xf", demo.tarball, "-C", demo.Path(target)}); break;
        }
    });
    if (agent > 0) {
        int32_t exitCode = 0;
        Zentrova::Platform::KillProcess(agent);
        Zentrova::Platform::WaitChild(agent, -1, &exitCode);
    }
    *failed = *failed || !ok || !std::filesystem::exists(game + "/Data/Bulk.bin");
    std::filesystem::remove_all(demo.Path(target), ignored);
    return seconds;
}

void Compare(benchmark::State& state, const std::string& compression, Side ours = Side::kDriver) {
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
            " in its data archive, " +
            (ours == Side::kAgent ? "through the agent's /install from the local tome" : "through the installer driver (RunInstaller)"),
        gzip ? "Debian's tar -xzf of a gzip tar of the installed files" : "Debian's tar -xf of a tar of the installed files",
        bench::Rounds(3), [&] { return Timed(demo, "ours", ours, gzip, &failed); },
        [&] { return Timed(demo, "theirs", Side::kTar, gzip, &failed); }, kExtraBytes);
    if (failed) {
        state.SkipWithError("a side failed");
    }
}

void BM_DemoInstallStoredAgainstTarXf(benchmark::State& state) { Compare(state, "stored"); }
void BM_DemoInstallZlibAgainstTarXzf(benchmark::State& state) { Compare(state, "zlib"); }
void BM_DemoAgentInstallStoredAgainstTarXf(benchmark::State& state) { Compare(state, "stored", Side::kAgent); }
BENCHMARK(BM_DemoInstallStoredAgainstTarXf)->Apply(bench::InTurn);
BENCHMARK(BM_DemoAgentInstallStoredAgainstTarXf)->Apply(bench::InTurn);
BENCHMARK(BM_DemoInstallZlibAgainstTarXzf)->Apply(bench::InTurn);

}  // namespace

// Raw and kvrcopy work orders moving 1 GiB of stored files (16 of 64 MiB) from an archive into loose
// files, against Debian's cp of the same files already loose. Ours reads each file's stored bytes,
// writes them through the loose-file target and runs the jobs on the installer's three pools; cp
// copies file to file. A kvrcopy into loose files takes the raw chain, so both orders do the same
// work: the second figure shows what the fallback costs. Sides run in turn in one run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Targets/FileTargets.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/UninstallInfo.h"
#include "Duvaz/AgentInstaller/Source/Jobs/WorkOrders.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Platform/Folders.h"
#include "System/Platform/Process.h"
#include "bench/BenchInputs.h"
#include "bench/SideBySide.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 16;
constexpr uint32_t kFileSize = 64u << 20;

std::string FileName(int i) { return "file" + std::to_string(i) + ".bin"; }

struct Fixture {
    ~Fixture() {
        SFileCloseArchive(archive);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    std::string folder;
    std::string cp;
    uint64_t archive = 0;
};

Fixture& GetFixture() {
    static Fixture fixture;
    if (!fixture.folder.empty()) {
        return fixture;
    }
    Zentrova::Platform::MakeTemporaryFolder("workorder-bench-", &fixture.folder);
    Zentrova::Platform::FindOnPath("cp", &fixture.cp);
    fs::create_directories(fixture.folder + "/loose");
    uint64_t archive = 0;
    SFileCreateArchiveByPath((fixture.folder + "/source.kvr").c_str(), 0, 0, &archive, nullptr);
    std::string data(kFileSize, '\0');
    for (int i = 0; i < kFiles; ++i) {
        for (size_t at = 0; at < data.size(); at += 4096) {
            data[at] = static_cast<char>(i + at / 4096);
        }
        SFileHandle* file = nullptr;
        SFileCreateFile(archive, ("Data\\" + FileName(i)).c_str(), kFileSize, 0, &file);
        SFileWriteFile(file, data.data(), kFileSize);
        SFileCloseFile(file);
        std::ofstream(fixture.folder + "/loose/" + FileName(i), std::ios::binary)
            .write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    SFileCloseArchive(archive);
    SFileOpenArchive((fixture.folder + "/source.kvr").c_str(), 0, 0, &fixture.archive);
    return fixture;
}

// Every file through one work order each into a fresh output folder; the seconds, negative on failure.
double OurOrders(Fixture& f, WorkOrderBuilder builder) {
    const std::string out = f.folder + "/out";
    fs::remove_all(out);
    fs::create_directories(out);
    for (int i = 0; i < kFiles; ++i) {
        std::ofstream(out + "/" + FileName(i));  // the conflict check's create step
    }
    static const UninstallInfo uninstall;
    InstallerState& state = InstallerState::Instance();
    state.targetPath = ConvertToInstallerPath(out) + "\\";
    state.userPath = state.targetPath;
    state.passCounter = 1;
    auto target = std::make_shared<FileTarget>(ConflictResolution::Replace(), uninstall);
    state.SetCurrentRepackTarget(target);
    InstallerJobController& controller = state.jobController;
    if (!controller.PoolsCreated()) {
        controller.CreatePools();
    }
    bool ok = true;
    const double seconds = bench::Seconds([&] {
        for (int i = 0; i < kFiles; ++i) {
            RepackInputs inputs;
            inputs.names[0] = "Data\\" + FileName(i);
            RepackOutput output;
            output.target = target.get();
            output.destName = FileName(i);
            InstallerStatus status;
            builder(status, f.archive, target->ShouldCompress(output.destName, 1), controller, inputs, output,
                    RepackJobContext());
            ok = ok && status.code < kInstallerError;
        }
        ok = RunInstallerJobs(false).code < kInstallerError && ok;
    });
    state.SetCurrentRepackTarget(nullptr);
    ok = ok && fs::file_size(out + "/" + FileName(kFiles - 1)) == kFileSize;
    return ok ? seconds : -1;
}

double Cp(Fixture& f) {
    const std::string out = f.folder + "/out-cp";
    fs::remove_all(out);
    fs::create_directories(out);
    Zentrova::Platform::SpawnRequest request;
    request.executable = f.cp;
    request.arguments = {"cp"};
    for (int i = 0; i < kFiles; ++i) {
        request.arguments.push_back(f.folder + "/loose/" + FileName(i));
    }
    request.arguments.push_back(out + "/");
    bool ok = false;
    const double seconds = bench::Seconds([&] { ok = bench::RunToEnd(request); });
    return ok ? seconds : -1;
}

void Orders(benchmark::State& state, WorkOrderBuilder builder, const char* kind) {
    Fixture& f = GetFixture();
    if (f.cp.empty()) {
        state.SkipWithError("cp is not installed");
        return;
    }
    bool failed = false;
    bench::RunSideBySide(
        state, std::string(kind) + " work orders, 16 stored files of 64 MiB from an archive into loose files",
        "Debian's cp of the same 16 loose files, a process", bench::Rounds(3),
        [&] {
            const double s = OurOrders(f, builder);
            failed = failed || s < 0;
            return s;
        },
        [&] {
            const double s = Cp(f);
            failed = failed || s < 0;
            return s;
        },
        double(kFiles) * kFileSize);
    if (failed) {
        state.SkipWithError("a side failed");
    }
}

void BM_RawWorkOrdersAgainstCp(benchmark::State& state) { Orders(state, BuildRawWorkOrder, "raw"); }
void BM_KVRCopyWorkOrdersAgainstCp(benchmark::State& state) { Orders(state, BuildKVRCopyWorkOrder, "kvrcopy"); }
BENCHMARK(BM_RawWorkOrdersAgainstCp)->Apply(bench::InTurn);
BENCHMARK(BM_KVRCopyWorkOrdersAgainstCp)->Apply(bench::InTurn);

}  // namespace

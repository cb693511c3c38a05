// A file list that repacks 1 GiB of mixed loose files (256 files of 4 MiB: text-like, already
// packed and zero-filled stretches) into a new archive through the script engine, every phase and
// the conflict manager's creation and resolution included, against Debian's tar cf and tar czf of
// the same files. Ours compresses each file into the archive's stored form on the job pools; tar
// cf only copies, tar czf compresses on one thread. Each pair runs in turn in one run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/ConflictManagerTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Engine/FileListParser.h"
#include "Duvaz/AgentInstaller/Source/Script/FileOperationList.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "System/Platform/Folders.h"
#include "System/Platform/Process.h"
#include "bench/BenchInputs.h"
#include "bench/SideBySide.h"

namespace {

// The fixture writes the input files and one file list naming them all, once per process, and both
// benchmarks use it through Compare, differing only in tar's mode. Each of our rounds removes the
// last archive, resets the installer's global state and opens a conflict manager run, then takes
// the list through its phases inside the clock. tar packs the same input folder as a spawned
// process. Either side's failure sets a shared flag that is reported after the last round.
constexpr int kFiles = 256;
constexpr uint32_t kFileSize = 4u << 20;
constexpr uint32_t kBlock = 64 * 1024;

struct Fixture {
    ~Fixture() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string Path(const std::string& name) const { return folder + "/" + name; }

    std::string folder;
    std::string tar;
    bool ready = false;
};

Fixture& GetFixture() {
    static Fixture f;
    // A folder name means the files are already written, so the second benchmark starts without
    // making the 1 GiB again.
    if (!f.folder.empty()) {
        return f;
    }
    Zentrova::Platform::MakeTemporaryFolder("repack-bench-", &f.folder);
    for (const char* sub : {"game/in", "journals"}) {
        std::filesystem::create_directories(f.Path(sub));
    }
    std::mt19937 random(59);
    std::string body;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i) + ".dat";
        // One generator runs on through all files, so they do not repeat each other, and its fixed
        // seed keeps them the same between runs. Only one file's 4 MiB is held in memory at a
        // time.
        const std::string data = bench::MixedBytes(random, kFileSize, kBlock);
        std::ofstream(f.Path("game/in/" + name), std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        // Each file adds one entry to the single container below; its input is a full installer
        // path, its target just the name, such as f0.dat.
        body += "<repack input0=\"" + ConvertToInstallerPath(f.Path("game/in/" + name)) + "\" to=\"" + name + "\" size=\"" +
                std::to_string(kFileSize) + "\"/>";
    }
    std::ofstream(f.Path("list.xml"))
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<install><target location=\"root\"><repack_into type=\"kvr\" "
           "container=\"" + ConvertToInstallerPath(f.Path("game/out.kvr")) + "\">" + body +
               "</repack_into></target></install>\n";
    // Only tar can be missing here, as our side needs no outside tool.
    f.ready = Zentrova::Platform::FindOnPath("tar", &f.tar);
    return f;
}

double OurRepack(Fixture& f, bool* failed) {
    // Without this, an archive left by an earlier round would satisfy the exists check below even
    // if this round wrote none.
    std::error_code ignored;
    std::filesystem::remove(f.Path("game/out.kvr"), ignored);
    InstallerState::Instance().Reset();
    // Set after Reset, so the marks hold for this round whatever Reset clears.
    InstallerState::Instance().jobController.SetThrottleMarks(25, 100);
    InstallerTesting::BeginConflictManagerRun(ConvertToInstallerPath(f.Path("game")) + "\\", f.Path("journals"));
    bool done = false;
    const double seconds = bench::Seconds([&] {
        FileOperationList list;
        std::vector<InstallerStatus> statuses;
        std::vector<InstallerStatus> results;
        ConflictManager& manager = ConflictManager::Instance();
        // The order matters: the manager's objects are created after the conflict check and before
        // Preflight, and conflicts are resolved only after Postflight. The first step that fails
        // skips the rest and leaves done false. Parsing the list is part of the time.
        done = FileListParser::LoadFromPath(f.Path("list.xml"), list).code == kInstallerSuccess &&
               list.Validate(statuses) && list.CalculateDiskSpaceAndInstallDuration(statuses) &&
               list.ConflictCheck(statuses) && manager.CreateAllObjects(results) && list.Preflight(statuses) &&
               list.Execute(statuses) && list.Postflight(statuses) && manager.ResolveConflicts(results);
    });
    // Stands outside the chain, so the run that was begun above is also closed when a phase
    // failed.
    InstallerTesting::EndConflictManagerRun();
    *failed = *failed || !done || !std::filesystem::exists(f.Path("game/out.kvr"));
    return seconds;
}

// With -C the stored names start at in/, such as in/f0.dat. Our archive lies beside that folder in
// game and tar's own output lies outside game, so neither gets packed.
double Tar(Fixture& f, bool compress, bool* failed) {
    Zentrova::Platform::SpawnRequest request;
    request.executable = f.tar;
    request.arguments = {"tar", compress ? "czf" : "cf", f.Path(compress ? "out.tar.gz" : "out.tar"), "-C",
                         f.Path("game"), "in"};
    bool ok = false;
    const double seconds = bench::Seconds([&] { ok = bench::RunToEnd(request); });
    *failed = *failed || !ok;
    return seconds;
}

void Compare(benchmark::State& state, bool compress) {
    Fixture& f = GetFixture();
    if (!f.ready) {
        state.SkipWithError("tar is not installed");
        return;
    }
    // Our side is measured anew for each tar mode, so each comparison has its own times and its
    // own flag.
    bool failed = false;
    // The last argument is the input of one round in bytes, 256 * 4194304 = 1073741824, and not
    // the size of either archive.
    bench::RunSideBySide(state, "file list repacking 1 GiB of 256 mixed loose files into a new archive (compressed)",
                         compress ? "Debian's tar czf of the same files" : "Debian's tar cf of the same files",
                         bench::Rounds(3), [&] { return OurRepack(f, &failed); },
                         [&] { return Tar(f, compress, &failed); }, double(kFiles) * kFileSize);
    if (failed) {
        state.SkipWithError("a side failed");
    }
}

void BM_RepackAgainstTarCf(benchmark::State& state) { Compare(state, false); }
void BM_RepackAgainstTarCzf(benchmark::State& state) { Compare(state, true); }
BENCHMARK(BM_RepackAgainstTarCf)->Apply(bench::InTurn);
BENCHMARK(BM_RepackAgainstTarCzf)->Apply(bench::InTurn);

}  // namespace

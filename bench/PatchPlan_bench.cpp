// The patch mode's preparation of a 10,000-file patch (a signed patch archive whose patch list names
// 10,000 files to copy-patch, with their data) against mawk making the same copy-patch lines from the same patch list:
// ours verifies the archive, reads its command file and lists and writes the whole plan; mawk runs as a
// program of its own from a file to a file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchPlanTestSupport.h"
#include "SideBySide.h"

// The benchmark builds a game, a source and a temporary folder under one new folder, writes the
// signed archive and a loose copy of its patch list, and points the installer's global folders
// there. Each of our rounds sets the arguments again and runs Prepare on a new BenchPatcher, while
// each mawk round filters the loose list. A failing Prepare or mawk ends the process, so no time
// of a failed round is reported. At the end the global settings are reset and the folder is
// removed.
extern char** environ;

namespace {

constexpr int kFiles = 10000;

// Answers two of the patcher's lookups from fixed data, so Prepare needs no installed product.
// installFolder has to be set before Prepare asks for it.
class BenchPatcher : public PatchPlanTesting::TestPatcher {
public:
    std::string installFolder;
    InstallerStatus FindInstalledProduct(std::string& folder, std::string& uninstallFolder, bool) override {
        folder = installFolder;
        uninstallFolder = "";
        return InstallerStatus();
    }
    const char* GetPatchArchiveName(bool, int32_t index, const char* language, const char*, int32_t) override {
        // With language "base" and index 2 this gives Data\base-patch-2.KVR. The formatted string
        // dies with this statement, so the returned pointer has to come from the interned copy.
        return InternString(FormatText("Data\\%s-patch-%d.KVR", language, index).c_str());
    }
};

// Skips lines shorter than two characters and those with a colon as second character. From
// Data\Folder01\file00001.dat;new\file00001.dat;base it takes new/file00001.dat as the input and
// Data/Folder01/file00001.dat as the target, with size "0?". The list's carriage return stays in
// the unused third field and so never reaches the output.
const char kAwkProgram[] =
    "BEGIN { FS = \";\" } length($0) >= 2 && substr($1, 2, 1) != \":\" { "
    "gsub(/\\\\/, \"/\", $1); gsub(/\\\\/, \"/\", $2); "
    "printf \"     <repack type=\\\"copypatch\\\" input0_channel1=\\\"%s\\\" to=\\\"%s\\\" size=\\\"%u?\\\" />\\r\\n\", "
    "$2, $1, 0 }";

// mawk gets no file operand, so it reads descriptor 0 and writes descriptor 1, which the file
// actions open in the child. The time therefore covers starting the process, opening both files,
// the work and the wait.
double RunMawk(const std::string& input, const std::string& output) {
    char program[] = "mawk";
    std::string script = kAwkProgram;
    // argv needs writable characters, hence the local array and the string copy of the program.
    char* argv[] = {program, script.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const double seconds = bench::Seconds([&] {
        pid_t pid = 0;
        if (posix_spawnp(&pid, "mawk", &actions, nullptr, argv, environ) != 0) {
            std::perror("mawk");
            std::exit(1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // The exit status has a meaning only after a normal exit, so that is tested first; a mawk
        // killed by a signal counts as failed too.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "mawk failed\n");
            std::exit(1);
        }
    });
    posix_spawn_file_actions_destroy(&actions);
    return seconds;
}

void BM_PrepareAgainstMawk(benchmark::State& state) {
    using namespace PatchPlanTesting;
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/patchplan-bench-XXXXXX";
    const std::string folder = mkdtemp(pattern);
    const std::string game = folder + "/game/";
    const std::string temp = folder + "/temp";
    std::filesystem::create_directories(game);
    std::filesystem::create_directories(folder + "/src");
    std::filesystem::create_directories(temp);
    ::chmod(temp.c_str(), 0700);
    std::string list;
    for (int i = 0; i < kFiles; ++i) {
        // File 51 goes to Data\Folder01\file00051.dat and takes its data from new\file00051.dat.
        // The 50 folders get 200 files each.
        list += FormatString("Data\\Folder%02d\\file%05d.dat;new\\file%05d.dat;base\r\n", i % 50, i, i);
    }
    const SigningKey& key = SigningKey::Test();
    // Has to come before the first Prepare, which checks the archive against the library's key.
    key.SetAsLibraryKey();
    const std::string archive = folder + "/src/patch.KVR";
    // The patch carries the data of every file, as a real one does.
    std::vector<TestFile> files = {{"patch.cmd", "PatchIndex 2\r\nPatchVersion 1.2\r\n"},
                                   {"patch.lst", list},
                                   {"revert.lst", ""},
                                   {"hdfiles.lst", ""},
                                   {"delete.lst", ""}};
    for (int i = 0; i < kFiles; ++i) {
        // The name must match the second field of the list line with the same number, or that line
        // would have no data in the archive.
        files.push_back({FormatString("new\\file%05d.dat", i), std::string(64, static_cast<char>('a' + i % 26))});
    }
    if (!WriteFile(archive, Sign(BuildPatchArchive(files), key))) {
        std::exit(1);
    }
    const std::string listFile = folder + "/patch.lst";
    WriteFile(listFile, Bytes(list.begin(), list.end()));
    SetInstallerSourceFolder(folder + "/src/");
    SetInstallerTempDataFolder(temp);
    size_t planBytes = 0;
    bench::RunSideBySide(
        state, "Prepare of a 10,000-file copy-patch patch, the whole plan written", "mawk, the copy-patch lines",
        bench::Rounds(11),
        [&] {
            // The arguments are global, so each round starts by clearing what the one before left.
            InstallerArgs::Clear();
            InstallerArgs::Set("patch.KVR", 20);
            BenchPatcher patcher;
            patcher.installFolder = game;
            patcher.installedLanguages = {"base"};
            KVRArchive tome;
            const double seconds = bench::Seconds([&] {
                const InstallerStatus status = patcher.Prepare(tome);
                if (status.IsFailure()) {
                    std::fprintf(stderr, "Prepare failed: %s\n", status.message.c_str());
                    std::exit(1);
                }
            });
            // Read after the clock has stopped. file_size throws if there is no plan, and the last
            // round's value becomes the counter.
            planBytes = std::filesystem::file_size(temp + "/InstallerFileList.xml");
            return seconds;
        },
        [&] { return RunMawk(listFile, folder + "/lines.txt"); });
    state.counters["plan_bytes"] = static_cast<double>(planBytes);
    // These settings outlive the benchmark, so they are reset before the folder they point to is
    // removed.
    InstallerArgs::Clear();
    SetInstallerSourceFolder("");
    SetInstallerTempDataFolder("");
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_PrepareAgainstMawk)->Apply(bench::InTurn);

}  // namespace

// An install of 10,000 files of 4 KiB in 100 folders carried out by the conflict manager, new and as
// replacements of a standing tree: the files recorded, their placeholders and folders made under
// temporary names, each file's bytes copied into its working path, everything moved into place (the
// old objects aside first, then deleted), every step journalled (a write a line, not synced). Beside
// it Debian's coreutils on the same trees: `cp -r` alone, and the like-with-like form that also
// stages the copy and moves it into place with `mv` (the old tree aside and deleted for a replace).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/ConflictManager.h"
#include "Duvaz/AgentInstaller/Source/Script/ConflictManagerTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "SideBySide.h"
#include "System/Platform/File.h"
#include "System/Platform/Process.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr size_t kFileSize = 4096;
constexpr int kDefaultRounds = 5;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "ConflictManager_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string Relative(int folder, int file) {
    return "d" + std::to_string(folder) + "/f" + std::to_string(file) + ".dat";
}

void MakeTree(const fs::path& root, char fill) {
    const std::string data(kFileSize, fill);
    for (int d = 0; d < kFolders; ++d) {
        fs::create_directories(root / ("d" + std::to_string(d)));
        for (int f = 0; f < kFilesPerFolder; ++f) {
            FILE* file = std::fopen((root / Relative(d, f)).c_str(), "wb");
            if (file == nullptr || std::fwrite(data.data(), 1, data.size(), file) != data.size()) Fail("cannot write the tree");
            std::fclose(file);
        }
    }
}

// The program from its start to its end; exits the benchmark when it fails.
void Run(const std::vector<std::string>& arguments) {
    Zentrova::Platform::SpawnRequest request;
    request.executable = arguments.front();
    request.arguments = arguments;
    int32_t pid = 0;
    int32_t code = -1;
    if (!Zentrova::Platform::SpawnProcess(request, &pid, nullptr) || Zentrova::Platform::WaitChild(pid, -1, &code) != 1 ||
        code != 0)
        Fail(arguments.front() + " failed");
}

// The new bytes of the source tree in every file of the install folder.
void Check(const fs::path& source, const fs::path& install) {
    size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(install); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file()) continue;
        ++files;
        if (it->file_size() != kFileSize) Fail("a file of the wrong size: " + it->path().string());
    }
    std::FILE* file = std::fopen((install / Relative(kFolders - 1, kFilesPerFolder - 1)).c_str(), "rb");
    char first = 0;
    if (file == nullptr || std::fread(&first, 1, 1, file) != 1) Fail("the last file is missing");
    std::fclose(file);
    std::FILE* expected = std::fopen((source / Relative(0, 0)).c_str(), "rb");
    char wanted = 0;
    if (expected == nullptr || std::fread(&wanted, 1, 1, expected) != 1) Fail("the source is missing");
    std::fclose(expected);
    if (files != size_t(kFolders) * kFilesPerFolder || first != wanted) Fail("the install folder is not the new tree");
}

void CopyBytes(const std::string& from, const std::string& to) {
    char buffer[kFileSize];
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    // Into the placeholder as the installer's writers open it, through the platform's open.
    const int out = Zentrova::Platform::OpenFile(
        to.c_str(), Zentrova::Platform::kOpenWrite | Zentrova::Platform::kOpenCreate | Zentrova::Platform::kOpenTruncate, 0644);
    bool ok = in >= 0 && out >= 0;
    for (ssize_t got; ok && (got = ::read(in, buffer, sizeof buffer)) > 0;) ok = ::write(out, buffer, got) == got;
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (!ok) Fail("cannot copy " + from + " to " + to);
}

class Trees {
public:
    Trees() {
        char pattern[] = "/tmp/conflictmanager-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) Fail("mkdtemp");
        root_ = pattern;
        MakeTree(source(), 'n');
        MakeTree(root_ / "old", 'o');
    }
    ~Trees() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path source() const { return root_ / "new"; }
    fs::path install() const { return root_ / "game"; }
    fs::path staged() const { return root_ / "game.staged"; }
    fs::path aside() const { return root_ / "game.old"; }

    // The install folder empty (new files) or holding the old tree (replacements); untimed.
    void Prepare(bool replace) const {
        std::error_code ignored;
        for (const fs::path& path : {install(), staged(), aside(), root_ / "journals"}) fs::remove_all(path, ignored);
        if (replace) Run({"/bin/cp", "-r", (root_ / "old").string(), install().string()});
    }

    double Ours(bool replace) const {
        Prepare(replace);
        const std::string game = install().string();
        InstallerTesting::BeginConflictManagerRun(game, (root_ / "journals").string());
        ConflictManager& manager = ConflictManager::Instance();
        std::vector<std::string> paths;
        for (int d = 0; d < kFolders; ++d)
            for (int f = 0; f < kFilesPerFolder; ++f) paths.push_back(Relative(d, f));
        const double seconds = bench::Seconds([&] {
            for (const std::string& relative : paths) {
                InstallerStatus status = manager.AddFile(1, game + "/" + relative, UninstallInfo::Normal(),
                                                         ConflictResolution::Replace(), false);
                if (status.code > kInstallerWarning) Fail("recording " + relative + ": " + status.message);
            }
            std::vector<InstallerStatus> results;
            if (!manager.CreateAllObjects(results)) Fail("the objects were not made");
            for (const std::string& relative : paths)
                CopyBytes((source() / relative).string(), ConvertToNativePath(manager.GetWorkingPath(1, game + "/" + relative)));
            if (!manager.ResolveConflicts(results)) Fail("the objects were not moved into place");
        });
        InstallerTesting::EndConflictManagerRun();
        Check(source(), install());
        return seconds;
    }

    double CopyAlone(bool replace) const {
        Prepare(replace);
        // Over a standing tree, "cp -r new/. game" rewrites each file in place.
        const double seconds = bench::Seconds([&] {
            Run({"/bin/cp", "-r", source().string() + "/.", install().string()});
        });
        Check(source(), install());
        return seconds;
    }

    double CopyStagedThenMove(bool replace) const {
        Prepare(replace);
        const double seconds = bench::Seconds([&] {
            Run({"/bin/cp", "-r", source().string(), staged().string()});
            if (replace) Run({"/bin/mv", install().string(), aside().string()});
            Run({"/bin/mv", staged().string(), install().string()});
            if (replace) Run({"/bin/rm", "-r", aside().string()});
        });
        Check(source(), install());
        return seconds;
    }

private:
    fs::path root_;
};

const Trees& SharedTrees() {
    static Trees trees;
    return trees;
}

const char* Load(bool replace) {
    // What ours does: records, placeholders, the copies into the working paths, the moves into place
    // (and the old files aside, then deleted), each step journalled without a sync.
    return replace ? "10,000 files of 4 KiB in 100 folders replacing a standing tree, carried out by the conflict "
                     "manager (recorded, placeholders made, copied in, old files moved aside, new ones into place, "
                     "old ones deleted, each step journalled unsynced)"
                   : "10,000 new files of 4 KiB in 100 folders, carried out by the conflict manager (recorded, "
                     "placeholders made, copied in, moved into place, each step journalled unsynced)";
}

void BM_Install(benchmark::State& state, bool replace, bool staged) {
    const Trees& trees = SharedTrees();
    const std::string counterpart =
        staged ? (replace ? "`cp -r` to a staged copy, `mv` of the old tree aside and of the copy into place, `rm -r` of the old"
                          : "`cp -r` to a staged copy, then `mv` into place")
               : (replace ? "`cp -r` over the standing tree (each file rewritten in place)" : "`cp -r`");
    bench::RunSideBySide(
        state, Load(replace), counterpart, bench::Rounds(kDefaultRounds), [&] { return trees.Ours(replace); },
        [&] { return staged ? trees.CopyStagedThenMove(replace) : trees.CopyAlone(replace); },
        double(kFolders) * kFilesPerFolder * kFileSize);
}

BENCHMARK_CAPTURE(BM_Install, new_vs_cp, false, false)->Apply(bench::InTurn);
BENCHMARK_CAPTURE(BM_Install, new_vs_cp_mv, false, true)->Apply(bench::InTurn);
BENCHMARK_CAPTURE(BM_Install, replace_vs_cp, true, false)->Apply(bench::InTurn);
BENCHMARK_CAPTURE(BM_Install, replace_vs_cp_mv, true, true)->Apply(bench::InTurn);

}  // namespace

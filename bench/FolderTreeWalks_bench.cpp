// The installer's leftover deletion over a tree of 100,000 entries (100 folders of 1,000 files, one
// file in ten a ".temp" leftover) beside find -name '*.temp' -delete over the same tree. Each side
// times only its deletion; the tree is made afresh before every run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Operations/FolderTreeWalks.h"
#include "System/Platform/Folders.h"
#include "System/Platform/Process.h"
#include "bench/SideBySide.h"

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 999;  // with its folder, 1,000 entries a folder

void MakeTree(const std::string& root) {
    std::filesystem::remove_all(root);
    for (int folder = 0; folder < kFolders; ++folder) {
        const std::string path = root + "/Data" + std::to_string(folder);
        std::filesystem::create_directories(path);
        for (int file = 0; file < kFilesPerFolder; ++file) {
            std::ofstream(path + "/f" + std::to_string(file) + (file % 10 == 0 ? ".temp" : ".kvr"));
        }
    }
}

void BM_DeleteLeftovers(benchmark::State& state) {
    std::string scratch;
    if (!Zentrova::Platform::MakeTemporaryFolder("treewalk-bench-", &scratch)) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const std::string root = scratch + "/game";
    bool failed = false;
    const bench::Side ours = [&] {
        MakeTree(root);
        return bench::Seconds([&] { DeleteItemsWithExtension(ConvertToInstallerPath(root), "temp", 6); });
    };
    const bench::Side theirs = [&] {
        MakeTree(root);
        Zentrova::Platform::SpawnRequest request;
        request.executable = "/usr/bin/find";
        request.arguments = {"find", root, "-name", "*.temp", "-delete"};
        return bench::Seconds([&] {
            int32_t pid = -1;
            int32_t code = -1;
            if (!Zentrova::Platform::SpawnProcess(request, &pid, nullptr) ||
                Zentrova::Platform::WaitChild(pid, -1, &code) != 1 || code != 0) {
                failed = true;
            }
        });
    };
    bench::RunSideBySide(state, "100,000 entries, 9,900 .temp files deleted", "find -name '*.temp' -delete", 6,
                         ours, theirs);
    std::filesystem::remove_all(scratch);
    if (failed) {
        state.SkipWithError("find failed");
    }
}

}  // namespace

BENCHMARK(BM_DeleteLeftovers)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

// Token expansion of the installer's symbol tables against envsubst (gettext-base) on the same text:
// 10,000 lines with three tokens each, "{NAME}" for ours and "${NAME}" for envsubst, which runs as
// a program of its own reading the text from a file and writing to /dev/null.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "SideBySide.h"

extern char** environ;

namespace {

constexpr int kLines = 10000;
constexpr int kNames = 30;

std::string Name(int i) { return "INSTALL_TOKEN_" + std::to_string(i); }
std::string Value(int i) { return "/Applications/Game " + std::to_string(i) + "/Contents/Data"; }

// Line i names tokens i, i + 7 and i + 13 (mod kNames) in the given brace form.
std::vector<std::string> MakeLines(const char* open, const char* close) {
    std::vector<std::string> lines;
    lines.reserve(kLines);
    for (int i = 0; i < kLines; ++i) {
        auto token = [&](int n) { return open + Name(n % kNames) + close; };
        lines.push_back("copy " + token(i) + "/file" + std::to_string(i) + ".dat to " + token(i + 7) + "/" +
                        token(i + 13) + "/file" + std::to_string(i) + ".dat");
    }
    return lines;
}

std::string Folder() {
    char pattern[] = "/tmp/expand-bench-XXXXXX";
    const char* folder = mkdtemp(pattern);
    if (folder == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return folder;
}

// envsubst < input > /dev/null with the names in its environment; the seconds from start to exit.
double RunEnvsubst(const std::string& input, const std::vector<std::string>& environment) {
    std::vector<char*> envp;
    for (const std::string& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    char program[] = "envsubst";
    char* argv[] = {program, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    return bench::Seconds([&] {
        pid_t pid = 0;
        if (posix_spawnp(&pid, "envsubst", &actions, nullptr, argv, envp.data()) != 0) {
            std::perror("envsubst");
            std::exit(1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "envsubst failed\n");
            std::exit(1);
        }
    });
}

void BM_ExpandAgainstEnvsubst(benchmark::State& state) {
    SymbolTable table;
    std::vector<std::string> environment;
    for (int i = 0; i < kNames; ++i) {
        table.SetBaseValue(Name(i), Value(i));
        environment.push_back(Name(i) + "=" + Value(i));
    }
    environment.push_back("PATH=/usr/bin:/bin");
    const std::vector<std::string> ours = MakeLines("{", "}");
    const std::vector<std::string> theirs = MakeLines("${", "}");

    std::string folder = Folder();
    std::string input = folder + "/lines.txt";
    size_t bytes = 0;
    {
        std::ofstream out(input, std::ios::binary);
        for (const std::string& line : theirs) {
            out << line << '\n';
            bytes += line.size() + 1;
        }
    }
    size_t produced = 0;
    bench::RunSideBySide(
        state, "10,000 lines of three tokens expanded", "envsubst (gettext-base)", bench::Rounds(15),
        [&] {
            return bench::Seconds([&] {
                for (const std::string& line : ours) {
                    produced += table.Expand(line).size();
                }
            });
        },
        [&] { return RunEnvsubst(input, environment); }, static_cast<double>(bytes));
    benchmark::DoNotOptimize(produced);
    std::remove(input.c_str());
    rmdir(folder.c_str());
}
BENCHMARK(BM_ExpandAgainstEnvsubst)->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

}  // namespace

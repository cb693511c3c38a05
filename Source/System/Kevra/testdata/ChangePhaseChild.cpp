// A child of the crash tests: runs one change phase on an archive (deletes, replacements, new files)
// and, when given a delay, kills itself with SIGKILL that many microseconds after the start.
// Arguments: archive path, delay (0: no kill), and "hold" to stop after the phase's first new file:
// the child then makes "<archive>.held" and goes on once "<archive>.go" exists. Prints the phase's
// duration in microseconds.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <string>
#include <thread>

#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/ChangePhaseScript.h"
#include "System/Kevra/SFile.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    const long delay = std::strtol(argv[2], nullptr, 10);
    if (delay > 0) {
        std::thread([delay] {
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            ::kill(::getpid(), SIGKILL);
        }).detach();
    }
    const std::string path = argv[1];
    std::function<void()> hold;
    if (argc > 3 && std::strcmp(argv[3], "hold") == 0) {
        hold = [&path] {
            std::ofstream(path + ".held").put('1');
            const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (!std::filesystem::exists(path + ".go") && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
    }
    const auto start = std::chrono::steady_clock::now();
    const bool ok = Zentrova::Kevra::Testing::RunChangePhase(path.c_str(), hold);
    const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    std::printf("%lld\n", static_cast<long long>(spent.count()));
    return ok ? 0 : 1;
}

// libFuzzer target: "delete.lst" bytes through the delete section, over an install folder that holds
// a file, a folder, an ".app" folder and links that lead out of it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "Duvaz/AgentInstaller/Source/PatchPlan/PlanListFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace PatchPlanTesting;
    static const std::string folder = Zentrova::Kevra::Fuzzing::ScratchFolder("duvaz-deletelist-fuzz-");
    static const std::string game = [] {
        const std::string root = folder + "/game/";
        std::filesystem::create_directories(root + "Data");
        std::filesystem::create_directories(root + "Game.app/Contents");
        std::filesystem::create_directories(folder + "/outside");
        std::ofstream(root + "Data/file.txt") << "x";
        std::ofstream(folder + "/outside/kept") << "x";
        ::symlink((folder + "/outside").c_str(), (root + "out").c_str());
        ::symlink((folder + "/outside/kept").c_str(), (root + "kept").c_str());
        return root;
    }();
    FuzzListArchive archive(folder, "delete.lst", std::string(reinterpret_cast<const char*>(data), size));
    TestPatcher patcher;
    BufferedTextFile plan;
    BeginFuzzPlan(plan, folder);
    patcher.WriteDeleteListSection(plan, game);
    patcher.WriteClosingSection(plan, 0);
    return 0;
}

// libFuzzer target: patch command file bytes, read from a signed patch archive made in memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchPlanTestSupport.h"
#include "System/Kevra/KevraFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace PatchPlanTesting;
    static const std::string folder = Zentrova::Kevra::Fuzzing::ScratchFolder("duvaz-patchcmd-fuzz-");
    static const bool keySet = (SigningKey::Short().SetAsLibraryKey(), true);
    (void)keySet;
    const std::string path = folder + "/patch.KVR";
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!WriteFile(path, Sign(BuildPatchArchive({{"patch.cmd", text}}), SigningKey::Short()))) {
        return 0;
    }
    std::unique_ptr<PatchArchive> archive;
    if (OpenVerifiedPatchArchive(path, &archive).IsFailure()) {
        std::abort();  // the archive was signed with the key set: it must open
    }
    TestPatcher patcher;
    PatchCommandInfo info;
    patcher.ReadPatchCommandFile(folder + "/game\\", *archive, info, "patch.cmd");
    patcher.GetWindowTitle();
    return 0;
}

// libFuzzer target: "preallocate.lst" bytes through the preallocation section.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Duvaz/AgentInstaller/Source/PatchPlan/PlanListFuzzSupport.h"

// Takes the whole input as the text of preallocate.lst and writes the section for base and enUS
// into a fresh plan. Returned statuses are not looked at, so malformed lists may be refused but
// must not crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace PatchPlanTesting;
    static const std::string folder = Zentrova::Kevra::Fuzzing::ScratchFolder("duvaz-preallocatelist-fuzz-");
    FuzzListArchive archive(folder, "preallocate.lst", std::string(reinterpret_cast<const char*>(data), size));
    PatchLanguageList languages{};
    languages[0] = {'b', 'a', 's', 'e', '\0'};
    languages[1] = {'e', 'n', 'U', 'S', '\0'};
    TestPatcher patcher;
    BufferedTextFile plan;
    BeginFuzzPlan(plan, folder);
    WritePreallocationSection(plan, languages);
    patcher.WriteClosingSection(plan, 0);
    return 0;
}

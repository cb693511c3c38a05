// libFuzzer target: "installerpatch.lst" bytes through the installer's patch list reader, twice, so
// that records replace records.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/InstallerPatchList.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PlanListFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace PatchPlanTesting;
    static const std::string folder = Zentrova::Kevra::Fuzzing::ScratchFolder("duvaz-installerpatchlist-fuzz-");
    FuzzListArchive archive(folder, "installerpatch.lst", std::string(reinterpret_cast<const char*>(data), size));
    InstallerPatchRecords records;
    ReadInstallerPatchList(records, archive.Handle());
    ReadInstallerPatchList(records, archive.Handle());
    return 0;
}

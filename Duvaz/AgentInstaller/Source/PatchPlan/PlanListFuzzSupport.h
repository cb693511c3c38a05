// The fuzz targets' way to put list bytes in an archive of this thread's run, and a plan file to
// write sections into.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/BufferedTextFile.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchPlanTestSupport.h"
#include "System/Kevra/KevraFuzzSupport.h"

namespace PatchPlanTesting {

// An open archive holding one file, in the run while it lives.
class FuzzListArchive {
public:
    FuzzListArchive(const std::string& folder, const char* name, const std::string& bytes) {
        const std::string path = folder + "/list.KVR";
        if (WriteFile(path, BuildPatchArchive({{name, bytes}})) && SFileOpenArchive(path.c_str(), 1000, 0x8000, &handle_)) {
            scope_ = std::make_unique<RunArchiveScope>(handle_);
        }
    }
    ~FuzzListArchive() {
        scope_.reset();
        if (handle_ != 0) {
            SFileCloseArchive(handle_);
        }
    }
    uint64_t Handle() const { return handle_; }

private:
    uint64_t handle_ = 0;
    std::unique_ptr<RunArchiveScope> scope_;
};

// A plan file in folder, begun with "<install>".
inline void BeginFuzzPlan(BufferedTextFile& plan, const std::string& folder) {
    if (!plan.Create(folder + "/plan.xml").IsFailure()) {
        plan.WriteLine("<install>");
    }
}

}  // namespace PatchPlanTesting

// The job that writes one rebuilt game file into its patch cache archive: it reads the file whole
// through the archives (patches applied), writes it into the cache and checks the written file's MD5
// against the stored one; a file that misses it is removed again.
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/OnDemand/AgentJobs.h"

namespace Duvaz {

class PatchJob : public ArchiveJob {
public:
    // name: the file's name in the target archive, also the job's label.
    PatchJob(Zentrova::Lock::RefPtr<AutocloseFile> source, const std::string& name, uint64_t targetArchive)
        : ArchiveJob(std::move(source), name, name), targetArchive_(targetArchive) {}

    uint32_t GetKey() override { return kPatchJobKey; }
    // A failure is reported as a usage event and through the error callback (2111 source, 2112 output).
    bool Execute() override;

    static constexpr uint32_t kCreateFlags = 512;
    static constexpr size_t kStackBufferSize = 2048;

private:
    // The steps; the failure's code, 0 on success.
    int32_t Write();

    uint64_t targetArchive_;
};

}  // namespace Duvaz

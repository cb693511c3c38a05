// The job that converts one Ogg Vorbis file of a game archive into a 16-bit PCM WAV file of a sound
// cache archive. Its failure reaches its owner through its result only (no error callback).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "Duvaz/OnDemand/AgentJobs.h"

namespace Duvaz {

class OggJob : public ArchiveJob {
public:
    // wavName: the file's name in the target archive, also the job's label.
    OggJob(Zentrova::Lock::RefPtr<AutocloseFile> source, const std::string& wavName, uint64_t targetArchive)
        : ArchiveJob(std::move(source), wavName, wavName), targetArchive_(targetArchive) {}

    uint32_t GetKey() override { return kOggJobKey; }
    // Decodes the source, when an archive holds it, into the target archive.
    bool Execute() override;

    static constexpr size_t kBufferSize = 16384;

private:
    uint64_t targetArchive_;
};

}  // namespace Duvaz

// The jobs at the end of a chain: WriteJob puts a buffer into the current repack target (with the
// file's interleaved digests and trailing zeros behind it), ZeroWriteJob fills a stretch of a file
// with zeros, and RedMipExtractorJob cuts a texture down to its smallest mip levels before the write.
// Writes run on the single write thread, one at a time.
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/InstallerJobs.h"

// What a write job writes where.
struct WriteJobParams {
    std::string destName;
    std::string inputName;  // the source's name, for messages and the target's Open
    std::string options;
    float progressWeight = 0;
    int64_t writePosition = -1;  // negative: the whole file
    int32_t expectedSize = -1;   // -1: no check
    int32_t trailingZeroCount = 0;
};

// Input 0: RepackTargetData; input 1: a ManagedBuffer of the data (its source file, when set, gives
// the new file its stored entry). No result.
class WriteJob : public InstallerJob {
public:
    WriteJob(std::string destName, std::string inputName, std::string options, uint32_t line, float progressWeight,
             int64_t writePosition, int32_t expectedSize, int32_t trailingZeroCount);
    bool Run() override;
    uint32_t GetKey() override { return InstallerJobTags::kWrite; }
    const WriteJobParams& Params() const { return params_; }

private:
    WriteJobParams params_;
};

// Input 0: RepackTargetData. Writes byteCount zeros at writePosition, 5 MiB at a time.
class ZeroWriteJob : public InstallerJob {
public:
    static constexpr uint32_t kZeroBlockSize = 5242880;

    ZeroWriteJob(std::string destName, int64_t writePosition, uint32_t byteCount, uint32_t line, float progressWeight);
    bool Run() override;
    uint32_t GetKey() override { return InstallerJobTags::kZeroWrite; }

private:
    std::string destName_;
    int64_t writePosition_;
    uint32_t byteCount_;
    float progressWeight_;
};

// The zero block the zero writes share; the next zero write makes it again. Write thread only, or
// while no zero write can run.
void ReleaseZeroBlock();

// Input 0: a ManagedBuffer of a DDS texture. Result: the reduced texture of outputSize bytes.
class RedMipExtractorJob : public InstallerJob {
public:
    RedMipExtractorJob(uint32_t outputSize, uint32_t line) : InstallerJob(1, line), outputSize_(outputSize) {}
    bool Run() override;
    uint32_t GetKey() override { return InstallerJobTags::kRedMip; }

private:
    uint32_t outputSize_;
};

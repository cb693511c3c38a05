// The jobs in the middle of a chain that change the form of the bytes: CompressJob turns plain bytes
// into the stored form an archive target keeps (sectors, compression, sector table), so that the
// write puts them into the archive as they are; OggVorbisToWavJob decodes Ogg Vorbis audio into a
// WAV file. Both are processor-bound and run on the compute pool.
#pragma once

#include <cstdint>

#include "Duvaz/AgentInstaller/Source/Script/InstallerJobs.h"

// Input 0: HSFileJobData with a compressor from the target's OpenCompressor; input 1: a
// ManagedBuffer of plain bytes. Result: a ManagedBuffer of the stored bytes, exactly the stored
// size long, referring to the compressor (whose entry describes them).
class CompressJob : public InstallerJob {
public:
    explicit CompressJob(uint32_t line) : InstallerJob(2, line) {}
    bool Run() override;
    uint32_t GetKey() override { return InstallerJobTags::kCompress; }
};

// Input 0: a ManagedBuffer of Ogg Vorbis bytes. Result: a ManagedBuffer of the WAV file.
class OggVorbisToWavJob : public InstallerJob {
public:
    explicit OggVorbisToWavJob(uint32_t line) : InstallerJob(1, line) {}
    bool Run() override;
    uint32_t GetKey() override { return InstallerJobTags::kOggToWav; }
};

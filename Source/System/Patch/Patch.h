// Binary patches: a patch turns one version of a file (the source) into the next (the target). Two
// containers carry one transform each: the chunked one ("PTCH", "MD5_", "XFRM" chunks, Chunk.h) and
// the legacy one (a 24-byte header, then the transform data). The transform types are "BSDP" (a
// BSDIFF40 difference with uncompressed blocks and 32-bit sign-magnitude numbers), "BSD0" (the same,
// run-length packed), "COPY" and "CPOG" (the target carried whole, as is or as Ogg audio) and "COUP"
// (never applies). Patches are applied wholly in memory; nothing is written outside the target.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "System/Patch/Chunk.h"
#include "System/Patch/PatchReader.h"

namespace Zentrova::Patch {

inline constexpr uint32_t kTransformBsd0 = MakeChunkId("BSD0");
inline constexpr uint32_t kTransformBsdp = MakeChunkId("BSDP");
inline constexpr uint32_t kTransformCopy = MakeChunkId("COPY");
inline constexpr uint32_t kTransformCpog = MakeChunkId("CPOG");
inline constexpr uint32_t kTransformCoup = MakeChunkId("COUP");

inline constexpr uint32_t kLegacyHeaderSize = 24;
inline constexpr uint8_t kLegacyVersion = 4;

// A parsed patch over the reader it owns.
class Patch {
public:
    virtual ~Patch() = default;

    virtual uint32_t GetSourceSize() const = 0;
    virtual uint32_t GetTargetSize() const = 0;
    // The transform's four letters as a chunk id (kTransformBsdp, ...).
    virtual uint32_t GetTransformType() const = 0;
    // "legacy" or "v2patch".
    virtual const char* GetFormatName() const = 0;
    // The transform data and its length; null when the reader cannot supply it.
    virtual const uint8_t* GetTransformData(uint32_t* length) = 0;
    // Where the transform data starts in the patch.
    virtual uint32_t GetHeaderSize() const = 0;
    // Turns source into the target; false when the transform fails or does not fit.
    virtual bool Apply(const void* source, uint32_t sourceSize, void* target, uint32_t targetSize) = 0;
    // Whether data is the patch's source (CRC-32 or MD5); on a mismatch *text says both values.
    virtual bool Verify(const void* data, uint32_t size, std::string* text) = 0;

    // Parses a patch over size bytes of memory that outlive the object; null when it is not one.
    static std::unique_ptr<Patch> Create(const void* buffer, uint32_t size);
};

// Parses the patch in reader, which the patch object takes over; null (the reader freed) and the
// reason in *error when the bytes are not a patch.
std::unique_ptr<Patch> ParsePatch(std::unique_ptr<PatchReader> reader, std::string* error);

class LegacyPatch final : public Patch {
public:
    LegacyPatch(std::unique_ptr<PatchReader> reader, uint32_t transformType, uint32_t crc, uint32_t sourceSize,
                uint32_t targetSize);

    uint32_t GetSourceSize() const override { return sourceSize_; }
    uint32_t GetTargetSize() const override { return targetSize_; }
    uint32_t GetTransformType() const override { return transformType_; }
    const char* GetFormatName() const override { return "legacy"; }
    const uint8_t* GetTransformData(uint32_t* length) override;
    uint32_t GetHeaderSize() const override { return kLegacyHeaderSize; }
    bool Apply(const void* source, uint32_t sourceSize, void* target, uint32_t targetSize) override;
    bool Verify(const void* data, uint32_t size, std::string* text) override;

private:
    uint32_t transformType_;
    uint32_t crc_;
    uint32_t sourceSize_;
    uint32_t targetSize_;
    std::unique_ptr<PatchReader> reader_;
};

class V2Patch final : public Patch {
public:
    // The chunks at their offsets in the reader's bytes, their headers available.
    V2Patch(std::unique_ptr<PatchReader> reader, uint32_t ptchOffset, uint32_t md5Offset, uint32_t xfrmOffset);

    uint32_t GetSourceSize() const override { return ptch_.sourceSize; }
    uint32_t GetTargetSize() const override { return ptch_.targetSize; }
    uint32_t GetTransformType() const override { return transformType_; }
    const char* GetFormatName() const override { return "v2patch"; }
    const uint8_t* GetTransformData(uint32_t* length) override;
    uint32_t GetHeaderSize() const override { return xfrmOffset_ + kXfrmHeaderSize; }
    bool Apply(const void* source, uint32_t sourceSize, void* target, uint32_t targetSize) override;
    bool Verify(const void* data, uint32_t size, std::string* text) override;

    // The MD5 digests of the source and the target from "MD5_".
    const uint8_t* SourceDigest() const { return md5_.sourceMd5; }
    const uint8_t* TargetDigest() const { return md5_.targetMd5; }

private:
    PtchChunk ptch_;
    Md5Chunk md5_;
    uint32_t xfrmOffset_;
    uint32_t transformType_;
    uint32_t dataLength_;
    std::unique_ptr<PatchReader> reader_;
};

// The one-step applier that archive delta chains hook in: parses the patch in memory and applies it
// to source into target. False when the bytes are not a patch or the apply fails.
bool ApplyPatchData(const void* patch, uint32_t patchSize, const void* source, uint32_t sourceSize, void* target,
                    uint32_t targetSize);
using PatchApplier = bool (*)(const void* patch, uint32_t patchSize, const void* source, uint32_t sourceSize,
                              void* target, uint32_t targetSize);

}  // namespace Zentrova::Patch

/*
 * Parses a patch buffer into one of two Patch kinds, then verifies a source against it and applies
 * it. The presence of a "PTCH" chunk picks the chunked parser, otherwise the legacy one runs; a
 * failed parse is not retried as the other kind. The parsed patch owns the reader and fetches its
 * transform data from it on demand. LegacyPatch::Apply checks size and CRC itself, while
 * V2Patch::Apply does not compare the MD5, so callers that need that check call Verify first.
 */
#include "System/Patch/Patch.h"

#include <cstdio>
#include <cstring>

#include "System/Hash/Digest.h"
#include "System/Hash/Hash.h"
#include "System/Kevra/DeltaFile.h"
#include "System/String/String.h"
#include "System/Patch/Appliers.h"

namespace Zentrova::Patch {

namespace {

// The transform of each legacy flag.
bool TransformOfFlag(uint8_t flag, uint32_t* type) {
    switch (flag) {
    case 1:
        *type = kTransformCopy;
        return true;
    case 2:
        *type = kTransformBsdp;
        return true;
    case 4:
        *type = kTransformBsd0;
        return true;
    case 16:
        *type = kTransformCpog;
        return true;
    case 32:
        *type = kTransformCoup;
        return true;
    default:
        return false;
    }
}

// The high half of each byte comes first, so 16 bytes give 32 digits in the usual digest notation.
std::string HexDigest(const uint8_t digest[16]) {
    std::string text;
    for (int i = 0; i < 16; ++i) {
        text += Zentrova::String::kHexDigits[digest[i] >> 4];
        text += Zentrova::String::kHexDigits[digest[i] & 15];
    }
    return text;
}

// Each search starts at the offset of the chunk found before it. The reader is taken by reference
// and moved from only on success, so after a failure the caller still owns it.
std::unique_ptr<Patch> ParseChunked(std::unique_ptr<PatchReader>& reader, uint32_t ptchOffset, std::string* error) {
    ChunkHeader header{};
    uint32_t md5Offset = ptchOffset;
    // FindChunk yields the chunk's place, and MakeAvailable then asks for its full extent. The sum
    // is made in 64 bits because an offset near 4 GiB would wrap in 32.
    if (!FindChunk(*reader, kMd5ChunkId, &md5Offset, &header) || !reader->MakeAvailable(uint64_t{md5Offset} + kMd5ChunkSize)) {
        *error = "New style patch - couldn't find MD5 chunk";
        return nullptr;
    }
    uint32_t xfrmOffset = md5Offset;
    // Refusing a size below kXfrmHeaderSize keeps the subtraction in the V2Patch constructor from
    // wrapping to a huge data length.
    if (!FindChunk(*reader, kXfrmChunkId, &xfrmOffset, &header) || header.size < kXfrmHeaderSize ||
        !reader->MakeAvailable(uint64_t{xfrmOffset} + kXfrmHeaderSize)) {
        *error = "New style patch - couldn't find transform chunk";
        return nullptr;
    }
    return std::make_unique<V2Patch>(std::move(reader), ptchOffset, md5Offset, xfrmOffset);
}

std::unique_ptr<Patch> ParseLegacy(std::unique_ptr<PatchReader>& reader, std::string* error) {
    const uint8_t* header = reader->Span(0, kLegacyHeaderSize);
    if (header == nullptr) {
        *error = "Failed to read old-style header - too short?";
        return nullptr;
    }
    uint32_t type = 0;
    // The first two bytes are a little-endian header size and act as the format's signature: text
    // starting with "AA" reads as 0x4141 and is turned away here.
    if ((header[0] | header[1] << 8) != kLegacyHeaderSize) {
        *error = "Old style patch - header size mismatch";
    } else if (header[2] != kLegacyVersion) {
        *error = "Old style patch - version mismatch";
    } else if (!TransformOfFlag(header[3], &type)) {
        *error = "Old style patch - Invalid flag for transform type";
    } else {
        return std::make_unique<LegacyPatch>(std::move(reader), type, ReadLe32(header + 4), ReadLe32(header + 8),
                                             ReadLe32(header + 12));
    }
    return nullptr;
}

}  // namespace

// The reason for a failure is dropped; callers that want it use ParsePatch.
std::unique_ptr<Patch> Patch::Create(const void* buffer, uint32_t size) {
    std::string error;
    return ParsePatch(std::make_unique<PatchReader>(buffer, size), &error);
}

// The reader is consumed in either case: it moves into the patch on success and is destroyed with
// the parameter on failure.
std::unique_ptr<Patch> ParsePatch(std::unique_ptr<PatchReader> reader, std::string* error) {
    error->clear();
    ChunkHeader header{};
    uint32_t ptchOffset = 0;
    std::unique_ptr<Patch> patch;
    if (FindChunk(*reader, kPtchChunkId, &ptchOffset, &header)) {
        // "MD5_" lies behind the 16 bytes of "PTCH", so finding it makes them available too.
        patch = ParseChunked(reader, ptchOffset, error);
    } else {
        patch = ParseLegacy(reader, error);
    }
    if (patch == nullptr && error->empty()) {
        *error = "Unknown patch type!";
    }
    return patch;
}

// False covers both a buffer that does not parse and a patch that cannot be applied.
bool ApplyPatchData(const void* patch, uint32_t patchSize, const void* source, uint32_t sourceSize, void* target,
                    uint32_t targetSize) {
    std::unique_ptr<Patch> parsed = Patch::Create(patch, patchSize);
    return parsed != nullptr && parsed->Apply(source, sourceSize, target, targetSize);
}

// ---- legacy ----------------------------------------------------------------------------------

LegacyPatch::LegacyPatch(std::unique_ptr<PatchReader> reader, uint32_t transformType, uint32_t crc,
                         uint32_t sourceSize, uint32_t targetSize)
    : transformType_(transformType), crc_(crc), sourceSize_(sourceSize), targetSize_(targetSize),
      reader_(std::move(reader)) {}

const uint8_t* LegacyPatch::GetTransformData(uint32_t* length) {
    uint32_t size = reader_->Size();
    *length = size - kLegacyHeaderSize;
    return reader_->Span(kLegacyHeaderSize, *length);
}

bool LegacyPatch::Apply(const void* source, uint32_t sourceSize, void* target, uint32_t targetSize) {
    // The target buffer may be larger than the stated target but not smaller. The sizes are
    // compared first, so the CRC is computed only over a source of the right length.
    if (targetSize < targetSize_ || sourceSize != sourceSize_ ||
        Zentrova::Hash::CRC32(source, sourceSize, 0) != crc_) {
        return false;
    }
    auto* to = static_cast<uint8_t*>(target);
    const auto* from = static_cast<const uint8_t*>(source);
    uint32_t length = 0;
    const uint8_t* data = GetTransformData(&length);
    if (data == nullptr) {
        return false;
    }
    switch (transformType_) {
    case kTransformBsdp:
    case kTransformBsd0: {
        if (reader_->Size() < kBsdiffHeaderSize) {
            return false;
        }
        if (transformType_ == kTransformBsdp) {
            // The stated targetSize_ is passed on, not the size of the caller's buffer, which may
            // be larger.
            return ApplyBsdiff40(data, length, to, targetSize_, from, sourceSize);
        }
        // Goes in as the packed length and is used afterwards as the unpacked one, so length
        // itself keeps its value.
        uint32_t unpackedLength = length;
        std::unique_ptr<uint8_t[]> unpacked = UnpackRle(data, &unpackedLength, kLegacyHeaderSize);
        return unpacked != nullptr &&
               ApplyBsdiff40(unpacked.get(), unpackedLength, to, targetSize_, from, sourceSize);
    }
    case kTransformCopy:
    case kTransformCpog:
        // A copy must fill the target it states; Ogg data decodes to more bytes than it has.
        if (length > targetSize || (transformType_ == kTransformCopy && length < targetSize_)) {
            return false;
        }
        if (length > 0) {
            // memmove also allows the target to overlap the patch's own memory.
            std::memmove(to, data, length);
        }
        return true;
    // COUP ends here: it parses as a legacy type but has no way to be applied.
    default:
        return false;
    }
}

// Compares the CRC alone; the source size is checked in Apply. The text is written only on a
// mismatch.
bool LegacyPatch::Verify(const void* data, uint32_t size, std::string* text) {
    uint32_t actual = Zentrova::Hash::CRC32(data, size, 0);
    if (actual == crc_) {
        return true;
    }
    // The longest message has 55 characters, since both numbers take exactly eight digits, so it
    // is not cut.
    char message[80];
    std::snprintf(message, sizeof(message), "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", crc_, actual);
    *text = message;
    return false;
}

// ---- chunked ---------------------------------------------------------------------------------

V2Patch::V2Patch(std::unique_ptr<PatchReader> reader, uint32_t ptchOffset, uint32_t md5Offset, uint32_t xfrmOffset)
    : xfrmOffset_(xfrmOffset), reader_(std::move(reader)) {
    // These spans are used without a null check, so the constructor relies on ParseChunked having
    // made all three ranges available.
    const uint8_t* ptch = reader_->Span(ptchOffset, kPtchChunkSize);
    const uint8_t* md5 = reader_->Span(md5Offset, kMd5ChunkSize);
    const uint8_t* xfrm = reader_->Span(xfrmOffset, kXfrmHeaderSize);
    ptch_ = {{ReadLe32(ptch), ReadLe32(ptch + 4)}, ReadLe32(ptch + 8), ReadLe32(ptch + 12)};
    md5_.header = {ReadLe32(md5), ReadLe32(md5 + 4)};
    std::memcpy(md5_.sourceMd5, md5 + 8, 16);
    // The target digest follows the 8-byte chunk header and the 16-byte source digest, hence
    // offset 24.
    std::memcpy(md5_.targetMd5, md5 + 24, 16);
    transformType_ = ReadLe32(xfrm + 8);
    // The chunk's size field includes the transform header, so that part is taken off to get the
    // data alone.
    dataLength_ = ReadLe32(xfrm + 4) - kXfrmHeaderSize;
}

const uint8_t* V2Patch::GetTransformData(uint32_t* length) {
    *length = dataLength_;
    return reader_->Span(GetHeaderSize(), dataLength_);
}

bool V2Patch::Apply(const void* source, uint32_t sourceSize, void* target, uint32_t targetSize) {
    Transform transform{transformType_, nullptr, 0};
    transform.data = GetTransformData(&transform.length);
    // The data can still be null here, as parsing asked only for the transform's header and not
    // for the data behind it.
    return transform.data != nullptr && ApplyTransform(transform, target, targetSize, source, sourceSize);
}

bool V2Patch::Verify(const void* data, uint32_t size, std::string* text) {
    uint8_t actual[16];
    Zentrova::MD5::Hash(actual, data, size);
    if (std::memcmp(actual, md5_.sourceMd5, 16) == 0) {
        return true;
    }
    *text = "(MD5 mismatch: expected 0x" + HexDigest(md5_.sourceMd5) + ", actual 0x" + HexDigest(actual) + ".)";
    return false;
}

// Archive delta chains apply their patches with this applier once the patch formats are linked in.
namespace {
// The comma expression makes the call during static initialisation and yields true; the constant
// exists only to trigger it.
const bool g_deltaApplierInstalled = (Zentrova::Kevra::SetDeltaApplier(&ApplyPatchData), true);
}  // namespace

}  // namespace Zentrova::Patch

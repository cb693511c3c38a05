// The bytes of one patch. A reader over memory has every byte at hand and owns none; a reader over a
// stream keeps a buffer of its own and reads into it, front to back, only as far as a caller asks.
// Reads are bounded: a range that passes the patch's size fails.
#pragma once

#include <cstdint>

namespace Zentrova::Patch {

// A source of patch bytes.
class IStream {
public:
    virtual ~IStream() = default;
    // The stream's byte count.
    virtual uint32_t Size() = 0;
    // count bytes at offset into destination; false when they cannot all be read.
    virtual bool Read(uint32_t offset, void* destination, uint32_t count) = 0;
};

// The stream of readers over memory: no bytes, every read fails. One instance serves them all.
class NullStream final : public IStream {
public:
    uint32_t Size() override { return 0; }
    bool Read(uint32_t, void*, uint32_t) override { return false; }
    static NullStream& Instance();
};

class PatchReader {
public:
    // Over size bytes of memory that outlive the reader.
    PatchReader(const void* data, uint32_t size);
    // Over a stream that outlives the reader; its bytes are read on demand.
    explicit PatchReader(IStream* stream);
    ~PatchReader();
    PatchReader(const PatchReader&) = delete;
    PatchReader& operator=(const PatchReader&) = delete;

    // Makes the bytes before end available; false when end passes the size or the stream fails.
    bool MakeAvailable(uint64_t end);
    // The count bytes at position, made available; null when they pass the end.
    const uint8_t* Span(uint64_t position, uint32_t count);
    // Copies count bytes at position into out; false when they pass the end.
    bool Read(uint64_t position, uint32_t count, void* out);
    uint32_t Size() const { return size_; }
    // The bytes read so far (all of them over memory).
    uint32_t Available() const { return available_; }

private:
    uint32_t available_;
    uint8_t* bytes_;
    uint32_t size_;
    bool owned_;
    IStream* stream_;
};

}  // namespace Zentrova::Patch

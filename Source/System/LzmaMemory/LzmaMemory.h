// LZMA compression of one memory buffer into another, the archive library's 0x12 coder. The result
// is a 14-byte head (a 0 byte, the encoder's 5 property bytes, the uncompressed size as a 64-bit
// little-endian number) and the raw stream, without end mark. The encoder is the LZMA SDK's C coder;
// it reads and writes through the two memory streams below and takes its memory from process-wide
// hooks that the first caller sets.
#pragma once

#include <cstddef>
#include <cstdint>

// The compressed head, shared by the compressor and the archive library's decoder. A size of all
// ones (as `xz --format=lzma` writes it) means unknown: the stream then ends with its end mark.
inline constexpr uint32_t kLzmaHeadBytes = 14;
inline constexpr uint32_t kLzmaPropertyOffset = 1;
inline constexpr uint32_t kLzmaPropertyBytes = 5;
inline constexpr uint32_t kLzmaSizeOffset = kLzmaPropertyOffset + kLzmaPropertyBytes;
inline constexpr uint64_t kLzmaUnknownSize = ~uint64_t{0};

// Memory hooks of the encoder. Copy takes overlapping ranges.
using LzmaAllocateHook = void* (*)(size_t size);
using LzmaFreeHook = void (*)(void* block);
using LzmaCopyHook = void (*)(void* destination, const void* source, size_t size);

// Compresses input into output (at most outputCapacity bytes). Answers 0 on success, 1 when the
// output does not hold the result (nor perhaps the head), -1 when the encoder refused its settings or
// failed otherwise. *bytesWritten gets the output position after the stream (0xFFFFFFFF when that
// needs more than 32 bits) and stays 0 when the head did not fit. The hooks fill the process-wide
// table's empty entries and are never changed afterwards, so every caller passes the same three;
// they are called from the compressing thread. Safe to call from any thread at once.
int CompressBufferLzma(const void* input, uint64_t inputSize, void* output, uint64_t outputCapacity,
                       uint32_t* bytesWritten, LzmaAllocateHook allocate, LzmaFreeHook free, LzmaCopyHook copy);

// The dictionary CompressBufferLzma uses: the smallest power of two above inputSize, at most 64 MiB;
// 1 for an empty input.
uint32_t LzmaDictionarySize(uint64_t inputSize);

// The answers of the stream interfaces, in the COM form the SDK's streams use.
using LzmaStreamResult = uint32_t;
inline constexpr LzmaStreamResult kLzmaStreamOk = 0;
inline constexpr LzmaStreamResult kLzmaNoSuchInterface = 0x80004002;
inline constexpr LzmaStreamResult kLzmaStreamFailed = 0x80004005;

// A 16-byte interface identifier; the streams answer only the all-zero one.
struct LzmaInterfaceId {
    uint8_t bytes[16];
};

// Reference-counted sequential streams. Counts are not atomic: a stream belongs to one call.
class ISequentialInStream {
public:
    virtual LzmaStreamResult QueryInterface(const LzmaInterfaceId& id, void** object) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    virtual ~ISequentialInStream() = default;
    virtual LzmaStreamResult Read(void* data, uint32_t size, uint32_t* processed) = 0;
};

class ISequentialOutStream {
public:
    virtual LzmaStreamResult QueryInterface(const LzmaInterfaceId& id, void** object) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    virtual ~ISequentialOutStream() = default;
    virtual LzmaStreamResult Write(const void* data, uint32_t size, uint32_t* processed) = 0;
    virtual LzmaStreamResult WriteRepeated(uint8_t byte, uint64_t count) = 0;
};

// The reference counting and interface query both memory streams share. Made on the heap with a
// count of 1; the last Release deletes the stream.
template <class Interface>
class LzmaCountedStream : public Interface {
public:
    // Answers the stream itself, with a reference added, for the all-zero identifier only.
    LzmaStreamResult QueryInterface(const LzmaInterfaceId& id, void** object) override {
        for (uint8_t byte : id.bytes) {
            if (byte != 0) {
                return kLzmaNoSuchInterface;
            }
        }
        *object = this;
        AddRef();
        return kLzmaStreamOk;
    }
    uint32_t AddRef() override { return ++references_; }
    uint32_t Release() override {
        if (--references_ != 0) {
            return references_;
        }
        delete this;
        return 0;
    }

protected:
    ~LzmaCountedStream() override = default;

private:
    uint32_t references_ = 1;
};

// Reads a memory buffer from its start.
class CInStreamMemory final : public LzmaCountedStream<ISequentialInStream> {
public:
    CInStreamMemory(const void* data, uint64_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
    // Copies the smaller of size and what is left; always answers kLzmaStreamOk.
    LzmaStreamResult Read(void* data, uint32_t size, uint32_t* processed) override;

private:
    ~CInStreamMemory() override = default;

    const uint8_t* data_;
    uint64_t size_;
    uint64_t position_ = 0;
};

// Writes into a memory buffer of a fixed capacity. A write that does not fit writes nothing, sets the
// overflow flag and answers kLzmaStreamFailed.
class COutStreamMemory final : public LzmaCountedStream<ISequentialOutStream> {
public:
    COutStreamMemory(void* buffer, uint64_t capacity) : buffer_(static_cast<uint8_t*>(buffer)), capacity_(capacity) {}
    LzmaStreamResult Write(const void* data, uint32_t size, uint32_t* processed) override;
    LzmaStreamResult WriteRepeated(uint8_t byte, uint64_t count) override;

    uint64_t Position() const { return position_; }
    bool Overflowed() const { return overflow_; }

private:
    ~COutStreamMemory() override = default;

    uint8_t* buffer_;
    uint64_t capacity_;
    uint64_t position_ = 0;
    bool overflow_ = false;
};

/*
 * Compresses one memory buffer into another with the LZMA SDK's C encoder. CompressBufferLzma
 * fills the hook table, creates and configures the encoder, writes the head through the output
 * stream and then lets the encoder pull input and push output through two bridges. The hooks have
 * to be in place before the encoder is created, because its allocator looks them up on each call.
 * A status other than 0 skips the remaining steps, while the release of streams and encoder at the
 * end runs in either case.
 */
#include "System/LzmaMemory/LzmaMemory.h"

#include <lzma/LzmaEnc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <new>

namespace {

// Each entry is set once, by the first call that finds it empty; the encoder may run on several
// threads while a late caller fills an entry, hence atomics rather than a lock around every call.
struct HookTable {
    std::atomic<LzmaAllocateHook> allocate{nullptr};
    std::atomic<LzmaFreeHook> free{nullptr};
    std::atomic<LzmaCopyHook> copy{nullptr};
};

HookTable& Hooks() {
    static HookTable* table = new HookTable();  // never freed: encoders may run while the process ends
    return *table;
}

// The exchange succeeds only while the entry is null, so of several threads arriving together one
// wins and the others' hooks are dropped. A null hook leaves the entry open for a later caller.
template <class Hook>
void FillOnce(std::atomic<Hook>& entry, Hook hook) {
    // Has to be a variable: a failed exchange stores the entry's current value in it.
    Hook empty = nullptr;
    if (hook != nullptr) {
        entry.compare_exchange_strong(empty, hook, std::memory_order_acq_rel);
    }
}

// The unnamed first argument is the allocator object the SDK passes back. With no hook set the
// answer is null, which the encoder treats as lack of memory.
void* HookAllocate(void*, size_t size) {
    LzmaAllocateHook hook = Hooks().allocate.load(std::memory_order_acquire);
    return hook != nullptr ? hook(size) : nullptr;
}

// The SDK may pass a null block to its free routine, and it goes on to the hook unchanged.
void HookFree(void*, void* block) {
    LzmaFreeHook hook = Hooks().free.load(std::memory_order_acquire);
    if (hook != nullptr) {
        hook(block);
    }
}

// Without a copy hook the streams still move their bytes: dropping a copy would pass off an
// uncopied buffer as compressed data.
void HookCopy(void* destination, const void* source, size_t size) {
    LzmaCopyHook hook = Hooks().copy.load(std::memory_order_acquire);
    if (hook != nullptr) {
        hook(destination, source, size);
    } else {
        std::memmove(destination, source, size);
    }
}

// Holds no state of its own, so all compressions can share it, whichever thread they run on.
ISzAlloc hookAllocator{HookAllocate, HookFree};

// The coder properties the compressor sets, applied to the SDK's C encoder as its C++ coder would
// take them: one 32-bit value each.
constexpr uint32_t kPropertyDictionarySize = 0x400;
constexpr uint32_t kPropertyFastBytes = 0x450;
constexpr uint32_t kPropertyAlgorithm = 0x470;
constexpr uint32_t kAlgorithmNormal = 2;  // the C encoder reads any value but 0 as normal
constexpr uint32_t kFastBytes = 64;

struct CoderProperty {
    uint32_t id;
    uint32_t value;
};

// Starts from the SDK's defaults and overrides the listed properties. An unknown identifier
// answers false before the encoder has been changed.
bool SetCoderProperties(CLzmaEncHandle encoder, const CoderProperty* properties, size_t count) {
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    // Keeps the encoder from starting a match finder thread, so hooks and streams are used from
    // the calling thread alone. The streams' positions and reference counts are plain integers and
    // rely on that.
    props.numThreads = 1;
    for (size_t i = 0; i < count; ++i) {
        switch (properties[i].id) {
            case kPropertyAlgorithm:
                props.algo = static_cast<int>(properties[i].value);
                break;
            case kPropertyDictionarySize:
                props.dictSize = properties[i].value;
                break;
            case kPropertyFastBytes:
                props.fb = static_cast<int>(properties[i].value);
                break;
            default:
                return false;
        }
    }
    return LzmaEnc_SetProps(encoder, &props) == SZ_OK;
}

// The C encoder's stream forms over ours.
struct InBridge {
    // Must stay the first member: the SDK hands back the address of the table, and BridgeRead
    // casts it to the whole bridge. The same holds for OutBridge.
    ISeqInStream table;
    ISequentialInStream* stream;
};

// The size carries the request in and the count out. A short count is allowed when reading, so
// capping a request at 32 bits loses nothing; a count of 0 with SZ_OK tells the encoder that the
// input has ended.
SRes BridgeRead(void* self, void* data, size_t* size) {
    auto* bridge = static_cast<InBridge*>(self);
    uint32_t asked = static_cast<uint32_t>(std::min<size_t>(*size, UINT32_MAX));
    uint32_t processed = 0;
    LzmaStreamResult result = bridge->stream->Read(data, asked, &processed);
    *size = processed;
    return result == kLzmaStreamOk ? SZ_OK : SZ_ERROR_READ;
}

struct OutBridge {
    ISeqOutStream table;
    ISequentialOutStream* stream;
};

// The C encoder takes a short count as a failed write.
size_t BridgeWrite(void* self, const void* data, size_t size) {
    auto* bridge = static_cast<OutBridge*>(self);
    // Refused rather than cast, since a size of 0x100000001 would shrink to 1.
    if (size > UINT32_MAX) {
        return 0;
    }
    uint32_t processed = 0;
    LzmaStreamResult result = bridge->stream->Write(data, static_cast<uint32_t>(size), &processed);
    return result == kLzmaStreamOk ? processed : 0;
}

}  // namespace

LzmaStreamResult CInStreamMemory::Read(void* data, uint32_t size, uint32_t* processed) {
    // The position never passes the size, so this can't wrap. At the end it is 0, and the read
    // succeeds with a count of 0.
    uint64_t left = size_ - position_;
    uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(size, left));
    if (count != 0) {
        HookCopy(data, data_ + position_, count);
    }
    position_ += count;
    if (processed != nullptr) {
        *processed = count;
    }
    return kLzmaStreamOk;
}

LzmaStreamResult COutStreamMemory::Write(const void* data, uint32_t size, uint32_t* processed) {
    // Compares with the room left, because a sum of position and size could wrap. With capacity 14
    // and position 13, one byte fits and two are refused. The flag is not cleared again, so a
    // later check still sees the failure.
    if (size > capacity_ - position_) {
        overflow_ = true;
        return kLzmaStreamFailed;
    }
    if (size != 0) {
        HookCopy(buffer_ + position_, data, size);
    }
    position_ += size;
    if (processed != nullptr) {
        *processed = size;
    }
    return kLzmaStreamOk;
}

LzmaStreamResult COutStreamMemory::WriteRepeated(uint8_t byte, uint64_t count) {
    if (count > capacity_ - position_) {
        overflow_ = true;
        return kLzmaStreamFailed;
    }
    std::memset(buffer_ + position_, byte, count);
    position_ += count;
    return kLzmaStreamOk;
}

// Doubles once for each significant bit of the size. Both 4 and 5 have three bits and give 8,
// always more than the input itself. At 0x2000000 one more doubling is allowed, which gives
// 0x4000000, and after that the value stays.
uint32_t LzmaDictionarySize(uint64_t inputSize) {
    constexpr uint32_t kStopAbove = 0x2000001;  // doubling stops at 64 MiB
    uint32_t dictionary = 1;
    for (uint64_t rest = inputSize; rest != 0; rest >>= 1) {
        if (dictionary < kStopAbove) {
            dictionary <<= 1;
        }
    }
    return dictionary;
}

int CompressBufferLzma(const void* input, uint64_t inputSize, void* output, uint64_t outputCapacity,
                       uint32_t* bytesWritten, LzmaAllocateHook allocate, LzmaFreeHook free, LzmaCopyHook copy) {
    HookTable& hooks = Hooks();
    FillOnce(hooks.allocate, allocate);
    FillOnce(hooks.free, free);
    FillOnce(hooks.copy, copy);
    *bytesWritten = 0;

    int status = 0;
    CLzmaEncHandle encoder = LzmaEnc_Create(&hookAllocator);
    const CoderProperty properties[] = {
        {kPropertyAlgorithm, kAlgorithmNormal},
        {kPropertyDictionarySize, LzmaDictionarySize(inputSize)},
        {kPropertyFastBytes, kFastBytes},
    };
    if (encoder == nullptr || !SetCoderProperties(encoder, properties, std::size(properties))) {
        status = -1;
    }

    // Created even when the encoder has failed; the null checks at the end cover each combination.
    auto* in = new (std::nothrow) CInStreamMemory(input, inputSize);
    auto* out = new (std::nothrow) COutStreamMemory(output, outputCapacity);
    if (status == 0 && (in == nullptr || out == nullptr)) {
        status = -1;
    }
    // The head's first byte; an output of no bytes overflows here.
    if (status == 0 && out->WriteRepeated(0, 1) != kLzmaStreamOk) {
        status = 1;
    }

    if (status == 0) {
        Byte block[LZMA_PROPS_SIZE];
        SizeT blockSize = sizeof(block);
        uint32_t processed = 0;
        // Comes after the settings, because the property bytes record the dictionary size that the
        // decoder needs.
        if (LzmaEnc_WriteProperties(encoder, block, &blockSize) != SZ_OK ||
            out->Write(block, static_cast<uint32_t>(blockSize), &processed) != kLzmaStreamOk) {
            status = 1;
        }
    }
    // Lowest byte first: a size of 0x1234 is stored as 34 12 and six zero bytes. With the leading
    // byte and the 5 property bytes this makes 14.
    for (int i = 0; status == 0 && i < 8; ++i) {
        if (out->WriteRepeated(static_cast<uint8_t>(inputSize >> (8 * i)), 1) != kLzmaStreamOk) {
            status = 1;
        }
    }

    if (status == 0) {
        InBridge inBridge{{BridgeRead}, in};
        OutBridge outBridge{{BridgeWrite}, out};
        SRes result = LzmaEnc_Encode(encoder, &outBridge.table, &inBridge.table, nullptr, &hookAllocator,
                                     &hookAllocator);
        // Includes the 14 bytes of the head. After an overflow it counts only the writes that
        // fitted completely.
        uint64_t position = out->Position();
        *bytesWritten = position > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(position);
        // Overflow is tested first, because a refused write also makes the encoder return an
        // error, and that would turn a full output into -1.
        status = out->Overflowed() ? 1 : result != SZ_OK ? -1 : 0;
    }

    // Each stream was created with a count of 1 and the bridges add none, so this Release deletes
    // it.
    if (in != nullptr) {
        in->Release();
    }
    if (out != nullptr) {
        out->Release();
    }
    if (encoder != nullptr) {
        LzmaEnc_Destroy(encoder, &hookAllocator, &hookAllocator);
    }
    return status;
}

// Compression of any bytes into any capacity: the first two bytes give the capacity (0 to 65535),
// the rest is the input. The output buffer has exactly that capacity, so a write past it is caught;
// a result that fits must decode to the input.
#include <lzma/LzmaDec.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "System/LzmaMemory/LzmaMemory.h"

namespace {

void* Allocate(size_t size) { return std::malloc(size); }
void Free(void* block) { std::free(block); }
void Copy(void* destination, const void* source, size_t size) { std::memmove(destination, source, size); }

void* SdkAllocate(void*, size_t size) { return std::malloc(size); }
void SdkFree(void*, void* block) { std::free(block); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    size_t capacity = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
    const uint8_t* input = data + 2;
    size_t inputSize = size - 2;
    std::vector<uint8_t> out(capacity);
    uint32_t written = 0;
    int status = CompressBufferLzma(input, inputSize, out.data(), capacity, &written, Allocate, Free, Copy);
    if (status != 0) {
        if (status == 1 && written > capacity) {
            std::abort();
        }
        return 0;
    }
    if (written < kLzmaHeadBytes || written > capacity || out[0] != 0) {
        std::abort();
    }
    std::vector<uint8_t> restored(inputSize);
    SizeT produced = inputSize;
    SizeT consumed = written - kLzmaHeadBytes;
    ELzmaStatus state = LZMA_STATUS_NOT_SPECIFIED;
    ISzAlloc heap{SdkAllocate, SdkFree};
    if (LzmaDecode(restored.data(), &produced, out.data() + kLzmaHeadBytes, &consumed, out.data() + kLzmaPropertyOffset,
                   kLzmaPropertyBytes, LZMA_FINISH_END, &state, &heap) != SZ_OK ||
        produced != inputSize || (inputSize != 0 && std::memcmp(restored.data(), input, inputSize) != 0)) {
        std::abort();
    }
    return 0;
}

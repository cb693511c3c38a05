/*
 * Serves bounded ranges of a patch's bytes through one path: Read calls Span, and Span calls
 * MakeAvailable. That checks the end against size_, then fetches just the gap between available_
 * and the end. Over memory available_ starts equal to size_, so no fetch happens.
 */
#include "System/Patch/PatchReader.h"

#include <cstring>
#include <new>

namespace Zentrova::Patch {

NullStream& NullStream::Instance() {
    static NullStream instance;
    return instance;
}

PatchReader::PatchReader(const void* data, uint32_t size)
    : available_(size),
      bytes_(static_cast<uint8_t*>(const_cast<void*>(data))),
      size_(size),
      owned_(false),
      stream_(&NullStream::Instance()) {}

PatchReader::PatchReader(IStream* stream) : available_(0), bytes_(nullptr), size_(0), owned_(true), stream_(stream) {
    uint32_t size = stream->Size();
    // If the allocation fails, size_ stays 0, so later requests for bytes are refused before
    // anything is written through the null pointer.
    bytes_ = new (std::nothrow) uint8_t[size == 0 ? 1 : size];
    size_ = bytes_ != nullptr ? size : 0;
}

PatchReader::~PatchReader() {
    if (owned_) {
        delete[] bytes_;
    }
}

bool PatchReader::MakeAvailable(uint64_t end) {
    if (end > size_) {
        return false;
    }
    if (end > available_) {
        if (!stream_->Read(available_, bytes_ + available_, static_cast<uint32_t>(end - available_))) {
            return false;
        }
        available_ = static_cast<uint32_t>(end);
    }
    return true;
}

const uint8_t* PatchReader::Span(uint64_t position, uint32_t count) {
    // Testing position first keeps the 64-bit sum from wrapping round to a small, acceptable end.
    if (position > size_ || !MakeAvailable(position + count)) {
        return nullptr;
    }
    return bytes_ + position;
}

bool PatchReader::Read(uint64_t position, uint32_t count, void* out) {
    const uint8_t* span = Span(position, count);
    if (span == nullptr) {
        return false;
    }
    std::memcpy(out, span, count);
    return true;
}

}  // namespace Zentrova::Patch

#include "System/URL/DownloadBuffer.h"

#include <cstring>
#include <limits>

#include "System/File/File.h"

namespace Zentrova::URL {

bool RawBuffer::Grow(uint64_t size) {
    if (size <= array_->size) {
        return true;
    }
    if (size > std::numeric_limits<uint32_t>::max()) {
        return false;
    }
    // Doubling keeps a body of unknown length from being copied once per block.
    uint64_t target = static_cast<uint64_t>(array_->size) * 2;
    if (target < size) {
        target = size;
    }
    if (target > std::numeric_limits<uint32_t>::max()) {
        target = std::numeric_limits<uint32_t>::max();
    }
    return Memory::ResizeByteArray(*array_, static_cast<uint32_t>(target)) ||
           Memory::ResizeByteArray(*array_, static_cast<uint32_t>(size));
}

void RawBuffer::Reserve(int64_t size) {
    if (size > 0 && size <= kMaxReserve && static_cast<uint64_t>(size) > array_->size) {
        Memory::ResizeByteArray(*array_, static_cast<uint32_t>(size));
    }
}

bool RawBuffer::Write(const uint8_t* bytes, uint32_t length) {
    const uint64_t end = static_cast<uint64_t>(offset_) + length;
    if (!Grow(end)) {
        return false;
    }
    if (length != 0) {
        std::memcpy(array_->bytes + offset_, bytes, length);
    }
    offset_ = static_cast<uint32_t>(end);
    return true;
}

void RawBuffer::Reset() {
    Memory::ResizeByteArray(*array_, 0);
    offset_ = 0;
}

bool FileBuffer::Open() {
    Finish();
    position_ = 0;
    if (!File::CreateParentDirectory(path_.c_str())) {
        return false;
    }
    return File::Open(path_.c_str(), File::kModeCreateTruncate | File::kModeWrite, &file_);
}

bool FileBuffer::Write(const uint8_t* bytes, uint32_t length) {
    if (file_ == nullptr || !File::WriteAtOffset(file_, bytes, position_, length, 0)) {
        return false;
    }
    position_ += length;
    return true;
}

void FileBuffer::Finish() {
    if (file_ != nullptr) {
        File::Close(file_);
        file_ = nullptr;
    }
}

void FileBuffer::Reset() {
    position_ = 0;
    if (file_ != nullptr) {
        File::SetPosition(file_, 0, 0);
    }
}

}  // namespace Zentrova::URL

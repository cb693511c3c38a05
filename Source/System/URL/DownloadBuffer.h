// Where response bytes go: memory, a string or a file. A buffer belongs to one request at a time and
// is called from that request's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "System/Util/Buffers.h"

namespace Zentrova::File {
struct FileHandle;
}

namespace Zentrova::URL {

// Reserve never asks for more than this at once: the expected size comes from the server, and a
// larger body still grows the buffer as it arrives.
inline constexpr int64_t kMaxReserve = 64 * 1024 * 1024;

class IDownloadBuffer {
public:
    virtual ~IDownloadBuffer() = default;
    // Bytes held.
    virtual int64_t GetSize() = 0;
    virtual void Reserve(int64_t size) = 0;
    // False refuses the bytes.
    virtual bool Write(const uint8_t* bytes, uint32_t length) = 0;
    virtual void Finish() = 0;
    virtual void Reset() = 0;
};

using BufferPtr = std::shared_ptr<IDownloadBuffer>;

// A byte array of its own or the caller's; the bytes held are the first GetSize() of the array.
class RawBuffer : public IDownloadBuffer {
public:
    RawBuffer() : array_(&own_) {}
    explicit RawBuffer(Memory::ByteArray* array) : array_(array != nullptr ? array : &own_) {}

    int64_t GetSize() override { return static_cast<int64_t>(offset_); }
    void Reserve(int64_t size) override;
    // Refuses only when the array cannot grow (out of memory, past 4 GiB).
    bool Write(const uint8_t* bytes, uint32_t length) override;
    void Finish() override {}
    void Reset() override;

    const uint8_t* Data() const { return array_->bytes; }
    Memory::ByteArray* Array() const { return array_; }

private:
    bool Grow(uint64_t size);

    Memory::ByteArray own_;
    Memory::ByteArray* array_;
    uint32_t offset_ = 0;
};

// Appends to a string of its own or the caller's.
template <class StringT>
class StringBuffer_T : public IDownloadBuffer {
public:
    StringBuffer_T() : text_(&own_) {}
    explicit StringBuffer_T(StringT* text) : text_(text != nullptr ? text : &own_) {}

    int64_t GetSize() override { return static_cast<int64_t>(text_->size()); }
    void Reserve(int64_t size) override {
        if (size > 0 && size <= kMaxReserve) {
            text_->reserve(static_cast<size_t>(size));
        }
    }
    bool Write(const uint8_t* bytes, uint32_t length) override {
        text_->append(reinterpret_cast<const char*>(bytes), length);
        return true;
    }
    void Finish() override {}
    void Reset() override { text_->clear(); }

    const StringT& Text() const { return *text_; }

private:
    StringT own_;
    StringT* text_;
};

using StringBuffer = StringBuffer_T<std::string>;

// Writes to a file through the File API, created (with its parent folders) and truncated by Open.
class FileBuffer : public IDownloadBuffer {
public:
    explicit FileBuffer(std::string path) : path_(std::move(path)) {}
    ~FileBuffer() override { Finish(); }
    FileBuffer(const FileBuffer&) = delete;
    FileBuffer& operator=(const FileBuffer&) = delete;

    // Closes a file still open first.
    bool Open();
    int64_t GetSize() override { return position_; }
    void Reserve(int64_t) override {}
    // False without an open file or when the write fails.
    bool Write(const uint8_t* bytes, uint32_t length) override;
    // Closes the file.
    void Finish() override;
    void Reset() override;

    const std::string& Path() const { return path_; }

private:
    std::string path_;
    File::FileHandle* file_ = nullptr;
    int64_t position_ = 0;
};

}  // namespace Zentrova::URL

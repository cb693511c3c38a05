// Whole files and byte ranges as the version readers take them: through the file stack, so a path
// resolves without regard to letter case as every other file of the agent does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Zentrova::File {
struct FileHandle;
}

namespace Version {

// The most a small file of a game folder (its ".agent.db", version files, property lists, component
// lists, "metadata.blob") may hold: a larger one is refused, not read.
inline constexpr uint64_t kMaxSmallFileBytes = 1u << 20;

// Whether a small file of size bytes may be read; a larger one is refused with a line in
// "Logs/AgentErrors.log" naming path.
bool IsSmallFileSize(const char* path, uint64_t size);

// The whole regular file at path into out. False when it is missing, not a regular file, empty,
// larger than kMaxSmallFileBytes (logged), or cannot be read whole.
bool ReadWholeFile(const char* path, std::string* out);

// Bytes that a reader asks for at offsets, such as a Mach-O file. Used by one thread at a time.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Exactly count bytes at offset into buffer; false for a short read.
    virtual bool ReadAt(uint64_t offset, void* buffer, size_t count) = 0;
    virtual uint64_t Size() const = 0;
};

class MemoryByteSource : public ByteSource {
public:
    MemoryByteSource(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
    bool ReadAt(uint64_t offset, void* buffer, size_t count) override;
    uint64_t Size() const override { return size_; }

private:
    const uint8_t* data_;
    size_t size_;
};

// A file opened for reading through the file stack; IsOpen says whether that worked.
class FileByteSource : public ByteSource {
public:
    explicit FileByteSource(const char* path);
    ~FileByteSource() override;
    FileByteSource(const FileByteSource&) = delete;
    FileByteSource& operator=(const FileByteSource&) = delete;

    bool IsOpen() const { return handle_ != nullptr; }
    bool ReadAt(uint64_t offset, void* buffer, size_t count) override;
    uint64_t Size() const override { return size_; }

private:
    Zentrova::File::FileHandle* handle_ = nullptr;
    uint64_t size_ = 0;
};

}  // namespace Version

/*
 * Reads files through Zentrova::File in two ways. ReadWholeFile takes a small file in one piece,
 * while the ByteSource classes serve ranges to a parser that jumps about, checking them against a
 * size fixed at construction. Failures come back as false, and a failed ReadWholeFile leaves the
 * output string as it was.
 */
#include "Duvaz/Version/FileBytes.h"

#include <cstring>
#include <new>

#include "Duvaz/Log/Log.h"
#include "System/File/File.h"

namespace Version {

namespace {

// Read access that lets others read and write: an installed game may be read-only to the agent.
constexpr uint32_t kReadMode = Zentrova::File::kModeExisting | Zentrova::File::kModeRead | Zentrova::File::kModeShareRead;

}  // namespace

bool IsSmallFileSize(const char* path, uint64_t size) {
    if (size <= kMaxSmallFileBytes) {
        return true;
    }
    LogPrintf(Duvaz::kAgentErrorsLog, 0, "The file \"%s\" is not read: it holds %llu bytes, more than %llu.\n",
              path, static_cast<unsigned long long>(size), static_cast<unsigned long long>(kMaxSmallFileBytes));
    return false;
}

bool ReadWholeFile(const char* path, std::string* out) {
    Zentrova::File::FileInfo facts{};
    // IsSmallFileSize comes last because it logs: a missing or empty file ends the chain before
    // it.
    if (path == nullptr || !Zentrova::File::GetFileTimes(path, &facts) || facts.kind != Zentrova::File::kKindFile ||
        facts.size == 0 || !IsSmallFileSize(path, facts.size)) {
        return false;
    }
    Zentrova::File::FileHandle* handle = nullptr;
    if (!Zentrova::File::Open(path, kReadMode, &handle)) {
        return false;
    }
    bool read = false;
    // An allocation failure is caught here so that control still reaches Close below.
    try {
        std::string bytes(static_cast<size_t>(facts.size), '\0');
        read = Zentrova::File::ReadExact(handle, bytes.data(), static_cast<uint32_t>(facts.size));
        if (read) {
            *out = std::move(bytes);
        }
    } catch (const std::bad_alloc&) {
        read = false;
    }
    Zentrova::File::Close(handle);
    return read;
}

bool MemoryByteSource::ReadAt(uint64_t offset, void* buffer, size_t count) {
    // Subtracting keeps the test from wrapping as offset + count could. With 10 bytes, offset 8
    // and count 2 pass; count 3 fails.
    if (offset > size_ || count > size_ - offset) {
        return false;
    }
    // An empty source may hold a null pointer, which memcpy must not get even for zero bytes.
    if (count > 0) {
        std::memcpy(buffer, data_ + offset, count);
    }
    return true;
}

FileByteSource::FileByteSource(const char* path) {
    Zentrova::File::FileHandle* handle = nullptr;
    if (path == nullptr || !Zentrova::File::Open(path, kReadMode, &handle)) {
        return;
    }
    Zentrova::File::FileInfo info{};
    if (!Zentrova::File::GetFileInfo(handle, &info)) {
        // handle_ is still null here, so the destructor would not close this handle.
        Zentrova::File::Close(handle);
        return;
    }
    handle_ = handle;
    size_ = info.size;
}

FileByteSource::~FileByteSource() {
    if (handle_ != nullptr) {
        Zentrova::File::Close(handle_);
    }
}

bool FileByteSource::ReadAt(uint64_t offset, void* buffer, size_t count) {
    // The file call takes a 32-bit count, and a larger one would be cut by the cast.
    if (handle_ == nullptr || offset > size_ || count > size_ - offset || count > UINT32_MAX) {
        return false;
    }
    return count == 0 || Zentrova::File::ReadAtExact(handle_, buffer, static_cast<int64_t>(offset),
                                                     static_cast<uint32_t>(count), 0);
}

}  // namespace Version

// Named shared-memory segments over the platform's POSIX shared memory.
#include "System/Memory/SharedMemory.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "System/Hash/Digest.h"
#include "System/Memory/Memory.h"
#include "System/Platform/File.h"
#include "System/Platform/Memory.h"
#include "System/Platform/Process.h"
#include "System/Platform/Socket.h"
#include "System/String/String.h"
#include "System/String/Text.h"

namespace Zentrova::Memory {

namespace {

constexpr size_t kNameText = 1024;

size_t RoundUpToPages(size_t bytes) {
    size_t page = Platform::PageSize();
    return (bytes + page - 1) / page * page;
}

}  // namespace

size_t SharedHeaderSize() { return RoundUpToPages(kSharedHeaderBytes); }

void SharedMemoryCreateName(const char* base, int32_t number, char out[33]) {
    char lowered[kNameText];
    String::Copy(lowered, base, sizeof lowered);
    String::ToLower(lowered);
    char path[kNameText];
    NormalizeSeparators(lowered, path, sizeof path);
    String::ToPosixSeparators(path);
    char text[kNameText];
    int length = std::snprintf(text, sizeof text, "%s%d", path, number);
    size_t used = length < 0 ? 0 : (size_t(length) < sizeof text ? size_t(length) : sizeof text - 1);

    uint8_t digest[MD5::kDigestSize];
    MD5::Hash(digest, text, used);
    for (size_t k = 0; k < MD5::kDigestSize; ++k) {
        out[2 * k] = String::HexDigit(uint8_t(digest[k] >> 4));
        out[2 * k + 1] = String::HexDigit(digest[k]);
    }
    out[32] = '\0';
}

namespace {

enum class Ownership { kAny, kPrivate };

SharedMemory* OpenSegment(const char* name, size_t size, Ownership ownership) {
    if (size == 0)
        return nullptr;
    const size_t header = SharedHeaderSize();
    const size_t dataLength = RoundUpToPages(size);
    if (dataLength < size)
        return nullptr;

    auto* record = new (std::nothrow) SharedMemory;
    if (!record)
        return nullptr;
    record->fd = Platform::SharedMemoryOpen(name);
    if (record->fd < 0) {
        delete record;
        return nullptr;
    }
    bool ok = true;
    // Never shrink: another process may map the longer segment and would fault on the lost pages.
    int64_t current = Platform::DescriptorSize(record->fd);
    uint64_t wanted = uint64_t(header) + uint64_t(size);
    if (ownership == Ownership::kPrivate) {
        Platform::FileStatus status;
        ok = Platform::StatusOfDescriptor(record->fd, &status) && status.ownerId == Platform::EffectiveUserId() &&
             (status.permissions & 077) == 0 && (status.size == 0 || status.size == wanted);
    }
    if (ok && current < 0)
        ok = false;
    else if (ok && uint64_t(current) < wanted)
        ok = Platform::SetDescriptorSize(record->fd, wanted);
    if (ok) {
        record->data = Platform::MapSharedMemory(record->fd, header, dataLength);
        record->dataSize = record->data ? dataLength : 0;
        record->header = record->data ? Platform::MapSharedMemory(record->fd, 0, header) : nullptr;
        ok = record->header != nullptr;
    }
    if (!ok) {
        SharedMemoryClose(record);
        return nullptr;
    }
    return record;
}

}  // namespace

SharedMemory* SharedMemoryOpen(const char* name, size_t size) { return OpenSegment(name, size, Ownership::kAny); }

SharedMemory* SharedMemoryOpenPrivate(const char* name, size_t size) {
    return OpenSegment(name, size, Ownership::kPrivate);
}

void SharedMemoryClose(SharedMemory* record) {
    if (!record)
        return;
    Platform::UnmapMemory(record->data, record->dataSize);
    Platform::UnmapMemory(record->header, SharedHeaderSize());
    if (record->fd >= 0)
        Platform::CloseDescriptor(record->fd);
    delete record;
}

bool SharedMemoryUnlink(const char* name) { return Platform::SharedMemoryUnlink(name); }

}  // namespace Zentrova::Memory

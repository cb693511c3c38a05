// Platform services: memory. See Platform.h.
//
// Page size, physical memory and named POSIX shared memory. Descriptors are plain ints (-1 = none)
// owned by the caller. Every call is thread-safe and never raises; on failure it answers -1, null or
// false with the system error number in errno.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zentrova::Platform {

// The size of a memory page (4096 when the system does not say).
size_t PageSize();
// Bytes of physical memory; 0 when the system gives no value.
uint64_t PhysicalMemoryBytes();

// Opens the shared-memory object of that name read-write, creating it (mode 0600, owner only) when
// missing; close-on-exec. A leading '/' is optional. A name that is empty, longer than 250
// characters, "." or "..", or holds a '/' after the first character is refused (EINVAL).
int SharedMemoryOpen(const char* name);
// Removes the name; processes that have it open keep their mappings.
bool SharedMemoryUnlink(const char* name);
// Current size of the object behind fd, or -1.
int64_t DescriptorSize(int fd);
// Makes the object behind fd exactly size bytes long.
bool SetDescriptorSize(int fd, uint64_t size);
// Maps length bytes of fd at offset (a multiple of the page size) read-write and shared; null on
// failure. Unmap with UnmapMemory and the same length.
void* MapSharedMemory(int fd, uint64_t offset, size_t length);
void UnmapMemory(void* address, size_t length);

}  // namespace Zentrova::Platform

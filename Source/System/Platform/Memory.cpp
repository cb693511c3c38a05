// Platform services: memory, over sysconf, shm_open and mmap.
#include "System/Platform/Memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Zentrova::Platform {

namespace {

constexpr size_t kMaxSharedName = 250;

// The system form of a segment name ("/name"), or false for a name that could reach outside the
// shared-memory folder or is not a valid name.
bool SystemSharedName(const char* name, char (&out)[kMaxSharedName + 2]) {
    if (!name) {
        errno = EINVAL;
        return false;
    }
    if (*name == '/')
        ++name;
    size_t length = std::strlen(name);
    if (length == 0 || length > kMaxSharedName || std::strchr(name, '/') || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0) {
        errno = EINVAL;
        return false;
    }
    out[0] = '/';
    std::memcpy(out + 1, name, length + 1);
    return true;
}

}  // namespace

size_t PageSize() {
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? size_t(size) : 4096;
}

uint64_t PhysicalMemoryBytes() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0)
        return 0;
    return uint64_t(pages) * uint64_t(size);
}

int SharedMemoryOpen(const char* name) {
    char systemName[kMaxSharedName + 2];
    if (!SystemSharedName(name, systemName))
        return -1;
    int fd;
    do {
        fd = shm_open(systemName, O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool SharedMemoryUnlink(const char* name) {
    char systemName[kMaxSharedName + 2];
    if (!SystemSharedName(name, systemName))
        return false;
    return shm_unlink(systemName) == 0;
}

int64_t DescriptorSize(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0)
        return -1;
    return int64_t(info.st_size);
}

bool SetDescriptorSize(int fd, uint64_t size) {
    int result;
    do {
        result = ftruncate(fd, off_t(size));
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

void* MapSharedMemory(int fd, uint64_t offset, size_t length) {
    void* address = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(offset));
    return address == MAP_FAILED ? nullptr : address;
}

void UnmapMemory(void* address, size_t length) {
    if (address && length)
        munmap(address, length);
}

}  // namespace Zentrova::Platform

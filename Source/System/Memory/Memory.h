// The memory module "Zentrova::Memory": the heap routines every module allocates through, the
// machine's physical memory, separator normalisation of paths, and a message to standard error.
// Named shared memory is in SharedMemory.h. No state; every function is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zentrova::Memory {

// ---- Heap --------------------------------------------------------------------------------------
inline constexpr uint32_t kZeroFill = 1;  // flags bit 0: zero-filled memory

// A heap block of size bytes, or null.
void* Alloc(size_t size);
// Zero-filled when flags has kZeroFill, else uninitialised; null on failure. The context form
// ignores its context.
void* Allocate(size_t size, uint32_t flags);
void* Allocate(void* context, size_t size, uint32_t flags);
// The system reallocation (null keeps the old block on failure).
void* Realloc(void* block, size_t size);
void* Realloc(void* context, void* block, size_t size);
// Frees a block; null is ignored. The default deallocator of records.
void Free(void* block);
void Free(void* context, void* block);

// Allocate under the names the string helpers use.
void* AllocateBlock(size_t size, uint32_t flags);
void FreeBlock(void* block);
// Frees unless null; always true.
bool FreeBlockChecked(void* block);
// Copies count bytes, also for overlapping ranges; answers dest.
void* Copy(void* dest, const void* src, size_t count);
// Sets count bytes to byte (count before the byte).
void* Fill(void* dest, size_t count, int byte);

// ---- System information ------------------------------------------------------------------------
// Bytes of physical memory; 0 when the system gives no value.
uint64_t GetPhysicalMemory();
// The physical memory rounded up to a multiple of unit (0 or 1 leave it as is).
uint64_t GetPhysicalMemoryRounded(uint64_t unit);

// ---- Paths -------------------------------------------------------------------------------------
// Copies src into out (size bytes, always terminated); the first separator decides the style: after a
// '/' every later '\\' becomes '/', after a '\\' every later '/' becomes '\\'. Null for a null out or
// size 0; "" for a null src.
char* NormalizeSeparators(const char* src, char* out, size_t size);

// ---- Other -------------------------------------------------------------------------------------
// Formats into 4096 bytes and writes the text to standard error.
void PrintError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A scope for code that calls system object frameworks from plain threads. Linux has no autorelease
// pools, so it holds nothing; it is kept so that such scopes read the same everywhere.
class AutoreleasePool {
public:
    AutoreleasePool() = default;
    ~AutoreleasePool() = default;
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;
};

}  // namespace Zentrova::Memory

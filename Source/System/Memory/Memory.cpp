// Heap wrappers, system values and the module's registration.
#include "System/Memory/Memory.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "System/Module/Module.h"
#include "System/Platform/Memory.h"
#include "System/String/String.h"

namespace Zentrova::Memory {

namespace {

// Registered like every core module; its shutdown has nothing to release.
struct ModuleRegistration {
    Using::Registration registration{"Zentrova::Memory"};
    ModuleRegistration() { Using::SetShutdown("Zentrova::Memory", Using::ShutdownNothing); }
};
ModuleRegistration gRegistration;

}  // namespace

void* Alloc(size_t size) { return std::malloc(size); }

void* Allocate(size_t size, uint32_t flags) {
    return (flags & kZeroFill) ? std::calloc(1, size) : std::malloc(size);
}
void* Allocate(void*, size_t size, uint32_t flags) { return Allocate(size, flags); }

void* Realloc(void* block, size_t size) { return std::realloc(block, size); }
void* Realloc(void*, void* block, size_t size) { return std::realloc(block, size); }

void Free(void* block) { std::free(block); }
void Free(void*, void* block) { std::free(block); }

void* AllocateBlock(size_t size, uint32_t flags) { return Allocate(size, flags); }
void FreeBlock(void* block) { std::free(block); }
bool FreeBlockChecked(void* block) {
    std::free(block);
    return true;
}

void* Copy(void* dest, const void* src, size_t count) {
    if (count)
        std::memmove(dest, src, count);
    return dest;
}

void* Fill(void* dest, size_t count, int byte) {
    if (count)
        std::memset(dest, byte, count);
    return dest;
}

uint64_t GetPhysicalMemory() { return Platform::PhysicalMemoryBytes(); }

uint64_t GetPhysicalMemoryRounded(uint64_t unit) {
    uint64_t memory = GetPhysicalMemory();
    if (unit <= 1)
        return memory;
    return (memory + unit - 1) / unit * unit;
}

char* NormalizeSeparators(const char* src, char* out, size_t size) {
    if (!out || size < 1)
        return nullptr;
    if (!src) {
        out[0] = '\0';
        return out;
    }
    char style = 0;
    size_t n = 0;
    for (; n + 1 < size && src[n]; ++n) {
        char c = src[n];
        if (c == '/' || c == '\\') {
            if (!style)
                style = c;
            c = style;
        }
        out[n] = c;
    }
    out[n] = '\0';
    return out;
}

void PrintError(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    String::VFormat(text, sizeof text, format, args);
    va_end(args);
    std::fputs(text, stderr);
}

}  // namespace Zentrova::Memory

// The low-level pieces the diagnostics build their stack walks on: the current frame, reads of a
// process's memory, one frame step and the recognition of return addresses, for x86_64 targets (and
// 32-bit ones through a reader that says so). Nothing here locks or allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zentrova::Debug {

inline constexpr int kReadFailed = 5;  // not every byte could be read

// The calling function's current instruction, frame and stack addresses, read inside this routine
// from its own frame: where the caller resumes, the caller's frame address and the caller's stack
// pointer. The frame is a walk's start only where the caller keeps a frame pointer.
void CaptureFrame(uint64_t* pc, uint64_t* frame, uint64_t* stack);

// Reads size bytes at address of process task (a process id) into out; out is written only when every
// byte was read. 0, or kReadFailed.
int ReadTaskMemory(int task, uint64_t address, void* out, size_t size);

// How a walk reads its target's memory.
struct MemoryReader {
    // Reads size bytes at address into out: 0 or an error code.
    int (*read)(const MemoryReader* reader, uint64_t address, void* out, size_t size) = nullptr;
    void* context = nullptr;
    int task = 0;             // for TaskReader
    bool is64Bit = true;      // 8-byte frame words, else 4
    bool swapBytes = false;   // the target's byte order differs from ours
};

// A reader over ReadTaskMemory of a process (the calling one by default).
MemoryReader TaskReader(int task);
MemoryReader SelfReader();

struct FrameStep {
    uint64_t frame = 0;          // the caller's frame address saved at this frame
    uint64_t returnAddress = 0;  // the return address saved beside it
};

// Reads the saved frame address and return address at frame through the reader: the reader's error,
// or 0.
int WalkFrame(const MemoryReader* reader, uint64_t frame, FrameStep* out);

// True when the five bytes before address end in a syscall instruction (0x0F 0x05), or are a near
// call (0xE8) whose target begins with the system-call stub "mov %rcx,%r10; syscall"; false otherwise
// or when a read fails.
bool IsReturnAddress(const MemoryReader* reader, uint64_t address);

struct FrameEntry {
    uint64_t returnAddress = 0;
    uint64_t frameAddress = 0;
    uint32_t reserved[2] = {0, 0};
    uint32_t flag = 0;
};

struct FrameList {
    FrameEntry* entries = nullptr;
    uint32_t capacity = 0;
    uint32_t count = 0;  // frames seen, also those that did not fit
};

// Appends the pair when the list has room; the count grows in any case.
void AddFrame(FrameList* list, uint64_t address, uint64_t frame);

// The two entries of the debug interface without a meaning here; each answers 0 on this platform.
int ReservedDebugOperation1();
int ReservedDebugOperation2();

}  // namespace Zentrova::Debug

#include "System/System/Debug.h"

#include <cstring>
#include <vector>

#include "System/Platform/Process.h"
#include "System/Platform/System.h"

namespace Zentrova::Debug {

namespace {

constexpr uint8_t kSyscall[2] = {0x0F, 0x05};
constexpr uint8_t kSyscallStub[5] = {0x49, 0x89, 0xCA, 0x0F, 0x05};  // mov %rcx,%r10; syscall
constexpr uint8_t kNearCall = 0xE8;

int ReadThroughTask(const MemoryReader* reader, uint64_t address, void* out, size_t size) {
    return ReadTaskMemory(reader->task, address, out, size);
}

uint64_t FrameWord(const MemoryReader* reader, const uint8_t* bytes) {
    const size_t width = reader->is64Bit ? 8 : 4;
    uint8_t ordered[8] = {};
    for (size_t i = 0; i < width; ++i)
        ordered[i] = reader->swapBytes ? bytes[width - 1 - i] : bytes[i];
    uint64_t value = 0;
    for (size_t i = width; i-- > 0;)
        value = (value << 8) | ordered[i];
    return value;
}

}  // namespace

__attribute__((noinline)) void CaptureFrame(uint64_t* pc, uint64_t* frame, uint64_t* stack) {
    // This routine's own frame is gone once it returns, and the next call overwrites it; so the walk
    // starts from the caller's state as this frame recorded it: the return address, the caller's
    // frame address and the stack pointer the caller had at the call.
    auto* const own = static_cast<uint64_t* const*>(__builtin_frame_address(0));
    *pc = uint64_t(reinterpret_cast<uintptr_t>(__builtin_extract_return_addr(__builtin_return_address(0))));
    *frame = uint64_t(reinterpret_cast<uintptr_t>(own[0]));
    *stack = uint64_t(reinterpret_cast<uintptr_t>(own + 2));
}

int ReadTaskMemory(int task, uint64_t address, void* out, size_t size) {
    if (size == 0)
        return 0;
    // Read into a copy of our own first, so that out never holds part of a failed read.
    std::vector<uint8_t> copy(size);
    if (Platform::ReadProcessMemory(task, address, copy.data(), size) != int64_t(size))
        return kReadFailed;
    std::memcpy(out, copy.data(), size);
    return 0;
}

MemoryReader TaskReader(int task) {
    MemoryReader reader;
    reader.read = &ReadThroughTask;
    reader.task = task;
    return reader;
}

MemoryReader SelfReader() { return TaskReader(Platform::CurrentProcessId()); }

int WalkFrame(const MemoryReader* reader, uint64_t frame, FrameStep* out) {
    const size_t width = reader->is64Bit ? 8 : 4;
    uint8_t bytes[16];
    if (const int error = reader->read(reader, frame, bytes, 2 * width))
        return error;
    out->frame = FrameWord(reader, bytes);
    out->returnAddress = FrameWord(reader, bytes + width);
    return 0;
}

bool IsReturnAddress(const MemoryReader* reader, uint64_t address) {
    if (address < 5)
        return false;
    uint8_t before[5];
    if (reader->read(reader, address - 5, before, sizeof before) != 0)
        return false;
    if (before[3] == kSyscall[0] && before[4] == kSyscall[1])
        return true;
    if (before[0] != kNearCall)
        return false;
    int32_t displacement;
    std::memcpy(&displacement, before + 1, sizeof displacement);
    const uint64_t target = address + uint64_t(int64_t(displacement));
    uint8_t stub[5];
    if (reader->read(reader, target, stub, sizeof stub) != 0)
        return false;
    return std::memcmp(stub, kSyscallStub, sizeof stub) == 0;
}

void AddFrame(FrameList* list, uint64_t address, uint64_t frame) {
    if (list->count < list->capacity && list->entries) {
        FrameEntry& entry = list->entries[list->count];
        entry.returnAddress = address;
        entry.frameAddress = frame;
        entry.reserved[0] = entry.reserved[1] = 0;
        entry.flag = 1;
    }
    ++list->count;
}

int ReservedDebugOperation1() { return 0; }
int ReservedDebugOperation2() { return 0; }

}  // namespace Zentrova::Debug

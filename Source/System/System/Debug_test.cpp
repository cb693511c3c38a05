#include "System/System/Debug.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "System/Platform/Process.h"

namespace Zentrova::Debug {
namespace {

// Addresses of our own buffers, as a reader of this process sees them.
uint64_t Address(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

TEST(DebugMemory, ReadsOwnMemoryAndRefusesBadAddresses) {
    const char text[] = "frame walk";
    char out[sizeof text] = {};
    EXPECT_EQ(ReadTaskMemory(Platform::CurrentProcessId(), Address(text), out, sizeof text), 0);
    EXPECT_STREQ(out, text);

    char untouched[4] = {'a', 'b', 'c', 0};
    EXPECT_EQ(ReadTaskMemory(Platform::CurrentProcessId(), 8, untouched, 3), kReadFailed);
    EXPECT_STREQ(untouched, "abc");
}

TEST(DebugWalk, ReadsBothWordsInEitherWidthAndOrder) {
    const uint8_t frame64[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    MemoryReader reader = SelfReader();
    FrameStep step;
    ASSERT_EQ(WalkFrame(&reader, Address(frame64), &step), 0);
    EXPECT_EQ(step.frame, 0xFEDCBA9876543210ull);
    EXPECT_EQ(step.returnAddress, 0x0807060504030201ull);

    reader.is64Bit = false;
    ASSERT_EQ(WalkFrame(&reader, Address(frame64), &step), 0);
    EXPECT_EQ(step.frame, 0x76543210ull);
    EXPECT_EQ(step.returnAddress, 0xFEDCBA98ull);

    reader.swapBytes = true;
    ASSERT_EQ(WalkFrame(&reader, Address(frame64), &step), 0);
    EXPECT_EQ(step.frame, 0x10325476ull);
    EXPECT_EQ(step.returnAddress, 0x98BADCFEull);

    MemoryReader failing;
    failing.read = [](const MemoryReader*, uint64_t, void*, size_t) { return 42; };
    EXPECT_EQ(WalkFrame(&failing, 0x1000, &step), 42);
}

struct Captured {
    uint64_t pc, frame, stack;
    uint64_t ownFrame, ownReturn, local;
    FrameStep step;
    int walk;
};

// Asking for its own frame address makes this function keep a frame pointer. Its locals stay on the
// thread's stack even where AddressSanitizer moves other frames' locals to the heap.
__attribute__((noinline, no_sanitize_address)) void CaptureHere(Captured* c) {
    c->ownFrame = Address(__builtin_frame_address(0));
    c->ownReturn = Address(__builtin_extract_return_addr(__builtin_return_address(0)));
    volatile int local = 0;
    c->local = Address(const_cast<int*>(&local));
    CaptureFrame(&c->pc, &c->frame, &c->stack);
    const MemoryReader reader = SelfReader();
    c->walk = WalkFrame(&reader, c->frame, &c->step);
    asm volatile("" ::: "memory");  // keeps the last call from becoming a jump
}

TEST(DebugWalk, CaptureGivesTheCallersFrameAndStepsBackIntoItsCaller) {
    Captured c{};
    CaptureHere(&c);
    const uint64_t helper = Address(reinterpret_cast<const void*>(&CaptureHere));
    EXPECT_GT(c.pc, helper);
    // Inside the helper: unoptimised sanitizer builds make it about a kilobyte long.
    EXPECT_LT(c.pc, helper + 4096);
    // Exactly where the helper resumes: its near call of CaptureFrame ends there.
    uint8_t call[5];
    std::memcpy(call, reinterpret_cast<const void*>(c.pc - sizeof call), sizeof call);
    ASSERT_EQ(call[0], 0xE8);
    int32_t displacement;
    std::memcpy(&displacement, call + 1, sizeof displacement);
    EXPECT_EQ(c.pc + uint64_t(int64_t(displacement)), Address(reinterpret_cast<const void*>(&CaptureFrame)));
    EXPECT_EQ(c.frame, c.ownFrame);
    EXPECT_LE(c.stack, c.local);  // the stack grows down: the caller's pointer is below its locals
    EXPECT_LT(c.stack, c.frame + 16);
    ASSERT_EQ(c.walk, 0);
    EXPECT_EQ(c.step.returnAddress, c.ownReturn);
    const MemoryReader reader = SelfReader();
    EXPECT_FALSE(IsReturnAddress(&reader, c.step.returnAddress));
}

// A code fixture laid out in a buffer: five bytes before a return address, and call targets.
struct CodeFixture {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(64, 0x90);
    uint64_t At(size_t offset) const { return Address(bytes.data() + offset); }
    void NearCallTo(size_t callOffset, size_t target) {
        bytes[callOffset] = 0xE8;
        const int32_t displacement = int32_t(int64_t(target) - int64_t(callOffset + 5));
        std::memcpy(&bytes[callOffset + 1], &displacement, 4);
    }
};

TEST(DebugReturnAddress, RecognisesSystemCallSitesOnly) {
    const MemoryReader reader = SelfReader();
    {
        CodeFixture code;  // a call to an ordinary function (push %rbp; mov %rsp,%rbp)
        const uint8_t prologue[] = {0x55, 0x48, 0x89, 0xE5, 0x90};
        std::memcpy(&code.bytes[40], prologue, sizeof prologue);
        code.NearCallTo(10, 40);
        EXPECT_FALSE(IsReturnAddress(&reader, code.At(15)));
    }
    {
        CodeFixture code;  // a call to the system-call stub
        const uint8_t stub[] = {0x49, 0x89, 0xCA, 0x0F, 0x05};
        std::memcpy(&code.bytes[40], stub, sizeof stub);
        code.NearCallTo(10, 40);
        EXPECT_TRUE(IsReturnAddress(&reader, code.At(15)));
        code.NearCallTo(30, 40);  // backwards displacement too
        code.NearCallTo(50, 40);
        EXPECT_TRUE(IsReturnAddress(&reader, code.At(55)));
    }
    {
        CodeFixture code;  // right after a syscall instruction
        code.bytes[20] = 0x0F;
        code.bytes[21] = 0x05;
        EXPECT_TRUE(IsReturnAddress(&reader, code.At(22)));
        EXPECT_FALSE(IsReturnAddress(&reader, code.At(23)));
    }
    EXPECT_FALSE(IsReturnAddress(&reader, 3));
    EXPECT_FALSE(IsReturnAddress(&reader, 0x10));  // unreadable
}

__attribute__((noinline)) uint64_t ReturnAddressOfThisCall() {
    return Address(__builtin_extract_return_addr(__builtin_return_address(0)));
}

TEST(DebugReturnAddress, AfterACallToAnOrdinaryFunctionIsFalse) {
    const MemoryReader reader = SelfReader();
    EXPECT_FALSE(IsReturnAddress(&reader, ReturnAddressOfThisCall()));
}

TEST(DebugFrames, AddFrameFillsThenOnlyCounts) {
    FrameEntry entries[2];
    entries[1].flag = 7;
    FrameList list{entries, 2, 0};
    AddFrame(&list, 0x1111, 0x2222);
    AddFrame(&list, 0x3333, 0x4444);
    EXPECT_EQ(list.count, 2u);
    EXPECT_EQ(entries[0].returnAddress, 0x1111u);
    EXPECT_EQ(entries[0].frameAddress, 0x2222u);
    EXPECT_EQ(entries[0].flag, 1u);
    EXPECT_EQ(entries[1].flag, 1u);
    EXPECT_EQ(entries[1].reserved[0], 0u);
    AddFrame(&list, 0x5555, 0x6666);
    EXPECT_EQ(list.count, 3u);
    EXPECT_EQ(entries[1].returnAddress, 0x3333u);

    FrameList empty;
    AddFrame(&empty, 1, 2);
    EXPECT_EQ(empty.count, 1u);
}

TEST(DebugReserved, EntriesWithoutMeaningAnswerZero) {
    EXPECT_EQ(ReservedDebugOperation1(), 0);
    EXPECT_EQ(ReservedDebugOperation2(), 0);
}

}  // namespace
}  // namespace Zentrova::Debug

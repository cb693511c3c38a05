#include "System/Diagnostics/ThreadDescription.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "System/Debug/StackCrawl.h"
#include "System/Diagnostics/CrashHandler.h"
#include "System/Platform/Crash.h"

// Built with frame pointers and without sibling calls (see CMakeLists.txt): the caller's walk starts
// one frame out of DescribeThreads.

namespace System_StackCrawl {

namespace {

namespace Diagnostics = Zentrova::Diagnostics;

// One description at a time: the stopped threads' snapshots are process-wide.
std::mutex g_describing;

void AppendHeader(std::string* text, size_t position, int32_t tid, bool current) {
    char label[32];
    snprintf(label, sizeof(label), "0x%08x%s", static_cast<unsigned>(tid), current ? " (Current)" : "");
    char header[kHeaderBytes];
    FormatHeader(header, "Thread %d %s\n", static_cast<int>(position), label);
    text->append(header);
}

// The calling thread's return addresses (or, with a context, its interrupted instruction first).
struct OwnFrames {
    uint64_t addresses[kMaxDescribedFrames];
    uint32_t count = 0;
    bool firstIsInstruction = false;
};

__attribute__((noinline)) void CaptureOwn(uint32_t flags, uint32_t limit, const void* signalContext,
                                          OwnFrames* out) {
    out->count = limit;
    uint32_t captureFlags = flags & kDescribeIgnoreFaultAddress ? kIgnoreFaultAddress : 0;
    if (signalContext != nullptr) {
        Zentrova::Platform::MachineRegisters registers{};
        Zentrova::Platform::ReadMachineContext(signalContext, &registers);
        Zentrova::Debug::ThreadContext context;
        context.thread = static_cast<uint64_t>(Zentrova::Platform::CurrentThreadKernelId());
        context.stack = registers.rsp;
        context.frame = registers.rbp;
        context.instruction = registers.rip;
        CaptureStack(captureFlags, out->addresses, &out->count, &context, 0);
        out->firstIsInstruction = true;
    } else {
        // This function's frame and DescribeThreads' own.
        CaptureStack(captureFlags, out->addresses, &out->count, nullptr, 2);
    }
    while (out->count > 0 && out->addresses[out->count - 1] == 0) {
        --out->count;  // frames the walk could not read
    }
    asm volatile("" ::: "memory");
}

void AppendOwn(std::string* text, const OwnFrames& own) {
    for (uint32_t i = 0; i < own.count; ++i) {
        FormatFrameLine(text, static_cast<int>(i), own.addresses[i], !(i == 0 && own.firstIsInstruction));
    }
}

void AppendSnapshot(std::string* text, const Diagnostics::ThreadSnapshot& thread, uint32_t limit) {
    if (!thread.captured) {
        return;
    }
    const Diagnostics::FrameRecord* frames = thread.deepCount > 0 ? thread.deep : thread.frames;
    const uint32_t count = thread.deepCount > 0 ? thread.deepCount : thread.count;
    for (uint32_t i = 0; i < count && frames[i].index < limit; ++i) {
        FormatFrameLine(text, static_cast<int>(frames[i].index), frames[i].pc,
                        (frames[i].flags & Diagnostics::kFrameExact) == 0);
    }
}

char* CopyOut(const std::string& text) {
    char* copy = static_cast<char*>(malloc(text.size() + 1));
    if (copy != nullptr) {
        memcpy(copy, text.c_str(), text.size() + 1);
    }
    return copy;
}

}  // namespace

__attribute__((noinline)) char* DescribeThreads(uint32_t flags, uint32_t frameLimit, const void* signalContext) {
    const uint32_t limit = frameLimit == 0 || frameLimit > kMaxDescribedFrames ? kMaxDescribedFrames : frameLimit;
    const int32_t self = Zentrova::Platform::CurrentThreadKernelId();
    std::unique_ptr<OwnFrames> own(new (std::nothrow) OwnFrames);
    if (own == nullptr) {
        return nullptr;
    }
    CaptureOwn(flags, limit, signalContext, own.get());
    std::string text;
    try {
        if ((flags & kDescribeAllThreads) == 0) {
            AppendHeader(&text, 0, self, true);
            AppendOwn(&text, *own);
            text.append("\n\n\n");
        } else {
            std::lock_guard<std::mutex> guard(g_describing);
            // Nothing is allocated or looked up while the others are stopped: one of them may hold
            // the heap's or the loader's lock.
            std::unique_ptr<Diagnostics::ThreadSnapshot[]> copies(
                new Diagnostics::ThreadSnapshot[Diagnostics::kMaxThreadSnapshots]);
            Diagnostics::ThreadList list;
            Diagnostics::SuspendOtherThreads(&list, nullptr);
            const size_t count = list.count < Diagnostics::kMaxThreadSnapshots ? list.count
                                                                                : Diagnostics::kMaxThreadSnapshots;
            memcpy(static_cast<void*>(copies.get()), list.threads, count * sizeof(Diagnostics::ThreadSnapshot));
            Diagnostics::ResumeThreads(&list);
            Diagnostics::ClearThreadSnapshots();
            for (size_t i = 0; i < count; ++i) {
                const bool current = copies[i].tid == self;
                AppendHeader(&text, i, copies[i].tid, current);
                if (current) {
                    AppendOwn(&text, *own);
                } else {
                    AppendSnapshot(&text, copies[i], limit);
                }
                text.append("\n\n\n");
            }
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    char* result = CopyOut(text);
    asm volatile("" ::: "memory");
    return result;
}

}  // namespace System_StackCrawl

// The stack crawler's description of the process's threads as text: a header per thread, a line per
// frame with the function that holds it, three line feeds after each thread.
#pragma once

#include <cstdint>

namespace System_StackCrawl {

// Flag bit 0: describe every thread of the process (the others are stopped meanwhile), else only the
// calling thread. Flag bit 1: leave the frame a signal interrupted as the walk found it (no fault
// address put in).
inline constexpr uint32_t kDescribeAllThreads = 1;
inline constexpr uint32_t kDescribeIgnoreFaultAddress = 2;
inline constexpr uint32_t kMaxDescribedFrames = 256;

// For each thread, in the order the system lists them: "Thread %d %s\n" (its position, counted from 0,
// and "0x%08x" of its kernel id with " (Current)" for the caller), then per frame
// "%3d 0x%016llx %s+%u\n" (index, address, function, offset) or "%3d 0x%016llx\n" when no function
// holds it, then "\n\n\n". At most frameLimit frames a thread (0: kMaxDescribedFrames). The calling
// thread starts at the caller of DescribeThreads, or at the interrupted instruction of signalContext
// (a ucontext_t) when given; a stopped thread starts where it was interrupted and shows at most the
// frames its stop took (the innermost 25 and the outermost 75 of a deeper stack, the indices telling
// the gap). Answers a text from malloc that the caller frees; null only when no memory could be had.
// Not for signal handlers.
char* DescribeThreads(uint32_t flags, uint32_t frameLimit, const void* signalContext);

}  // namespace System_StackCrawl

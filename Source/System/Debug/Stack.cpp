/*
 * Turns a thread's stack into frame records, then into what callers ask for: plain frames, bare
 * addresses, frames with symbol names, or printed text. The walks all run through VisitRaw, which
 * hands one record at a time to a visitor; VisitFrames passes that stream straight on, while the
 * other captures collect it in a fixed array on the stack, then drop the skipped records and copy
 * the rest. Marks carried with each record say how far its instruction address can be relied on,
 * and they steer both the symbol lookup and the repair from the fault address. Names come from the
 * System_StackCrawl lookups, whose table and string store have their own lock.
 */
#include <unwind.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "System/Debug/StackCrawl.h"
#include "System/Lock/Lock.h"
#include "System/String/String.h"

// The calling thread is walked with the unwinder (call-frame information, so frames of code built
// without frame pointers and the system's signal frame are crossed); a context, whose thread is not
// the caller, by its saved frame pointers. Every entry point starts from its own frame, so this
// file is built with frame pointers and without sibling calls (see CMakeLists.txt).

namespace Zentrova::Debug {

namespace {

// One record of a walk. A pc of 0 stands for an instruction the walk could not tell, and marks
// says whether pc is exact, a signal return or unknown.
struct RawFrame {
    uint64_t pc;
    uint64_t frame;
    uint64_t stack;
    uint32_t marks;
};

inline uint64_t OwnFrame(void* address) {
    return reinterpret_cast<uint64_t>(address);
}

// A context without a frame pointer counts as no context: the calling thread is walked instead and
// the context's instruction is not reported.
bool HasFrame(const ThreadContext* context) {
    return context != nullptr && context->frame != 0;
}

constexpr uint32_t kExact = kFrameExact;

struct UnwindWalk {
    FrameVisitor visit;
    void* context;
    uint64_t own;  // the entry point's frame; records start at its caller
    bool started;
    size_t steps;
};

_Unwind_Reason_Code UnwindStep(struct _Unwind_Context* context, void* argument) {
    UnwindWalk* walk = static_cast<UnwindWalk*>(argument);
    // The unwinder's "CFA" here is the stack pointer of the frame the record resumes.
    const uint64_t cfa = _Unwind_GetCFA(context);
    // Tested only until the first frame is accepted. Frames after a signal may lie on another
    // stack at lower addresses, and comparing them with own would drop them.
    if (!walk->started) {
        // The walker's frames and the entry point's own run at or below the entry point's frame.
        if (cfa <= walk->own) {
            return _URC_NO_REASON;
        }
        walk->started = true;
    }
    // Set by the unwinder when pc is the interrupted instruction itself and not the one after a
    // call. Such a pc must be looked up as it stands, hence the exact mark.
    int beforeInstruction = 0;
    const uint64_t pc = _Unwind_GetIPInfo(context, &beforeInstruction);
    // The step limit ends a walk over damaged or circular unwind data; the check precedes the
    // count, so at most kMaxVisitFrames frames reach the visitor.
    if (pc == 0 || walk->steps >= kMaxVisitFrames) {
        return _URC_END_OF_STACK;
    }
    ++walk->steps;
    uint32_t marks = beforeInstruction != 0 ? kExact : 0;
    if (Platform::IsSignalReturnAddress(pc)) {
        marks |= kFrameSignal;
    }
    // Register 6 is rbp in the x86-64 DWARF numbering; another architecture needs another number
    // here.
    const WalkFrame frame{pc, _Unwind_GetGR(context, 6), cfa, marks};
    return walk->visit(frame, walk->context) ? _URC_NO_REASON : _URC_END_OF_STACK;
}

// Walks the calling thread from frame own's caller (the unwinder), or the context from its
// instruction address by its saved frame pointers, handing each frame to visit.
void VisitRaw(uint64_t own, const ThreadContext* context, FrameVisitor visit, void* visitContext) {
    if (!HasFrame(context)) {
        UnwindWalk walk{visit, visitContext, own, false, 0};
        _Unwind_Backtrace(&UnwindStep, &walk);
        return;
    }
    // The context's own instruction is where the thread stood, not a return address, so it is
    // marked exact. It is in no return slot and must be handed over before the chain is followed.
    if (!visit(WalkFrame{context->instruction, context->frame, context->stack, kExact}, visitContext)) {
        return;
    }
    uint64_t fp = context->frame;
    for (size_t steps = 0; steps < kMaxVisitFrames; ++steps) {
        // Frame pointers are 8-byte aligned; zero ends the chain, and other values mean the
        // register held ordinary data.
        if (fp == 0 || (fp & 7) != 0) {
            break;
        }
        uint64_t pair[2];  // saved frame pointer, return address
        if (!Platform::ReadOwnMemory(fp, pair, sizeof(pair)) || pair[1] == 0) {
            break;
        }
        const bool signal = Platform::IsSignalReturnAddress(pair[1]);
        // Once the saved pair is popped, the stack pointer is 16 bytes above the frame pointer: fp
        // 0x7fe0 gives stack 0x7ff0.
        if (!visit(WalkFrame{pair[1], fp, fp + 16, signal ? kFrameSignal : 0u}, visitContext)) {
            return;
        }
        if (signal) {
            // The interrupted function's instruction is in no frame's return slot; the capture
            // repairs it from the fault address.
            if (!visit(WalkFrame{0, pair[0], 0, kFrameUnknownInstruction}, visitContext)) {
                return;
            }
        } else if (pair[0] <= fp) {
            break;  // stacks grow down, so callers' frames lie above; only a signal frame may jump
        }
        fp = pair[0];
    }
}

struct ArrayFill {
    RawFrame* out;
    size_t max;
    size_t n;
};

// Answers false as soon as the last slot is taken, so the walker does not unwind a frame nobody
// will store: with max 3, the third record is kept and ends the walk.
bool FillArray(const WalkFrame& frame, void* context) {
    ArrayFill* fill = static_cast<ArrayFill*>(context);
    if (fill->n >= fill->max) {
        return false;
    }
    fill->out[fill->n++] = RawFrame{frame.pc, frame.frame, frame.stack, frame.marks};
    return fill->n < fill->max;
}

// VisitRaw into at most max records.
size_t WalkRaw(RawFrame* out, size_t max, uint64_t own, const ThreadContext* context) {
    ArrayFill fill{out, std::min<size_t>(max, kMaxWalkFrames), 0};
    if (fill.max == 0) {
        return 0;
    }
    VisitRaw(own, context, &FillArray, &fill);
    return fill.n;
}

// A walk of at most maximum frames after skip, from the context or from frame own.
template <class Store>
size_t WalkInto(uint64_t own, size_t maximum, const ThreadContext* context, uint32_t skip, Store store) {
    // Skipped records are walked and stored here too, so they count against kMaxWalkFrames. With
    // maximum 4 and skip 2, six records are walked and raw[2] to raw[5] go to store as indices 0
    // to 3. A skip past the end of the stack stores nothing and gives 0.
    RawFrame raw[kMaxWalkFrames];
    const size_t want = std::min<size_t>(kMaxWalkFrames, maximum + skip);
    const size_t got = WalkRaw(raw, want, own, context);
    size_t stored = 0;
    for (size_t i = skip; i < got && stored < maximum; ++i) {
        store(stored++, raw[i]);
    }
    return stored;
}

// The entry points' own frame counts only when they walk the calling thread.
uint32_t OwnSkip(const ThreadContext* context, uint32_t skip) {
    // Each capture function that calls another entry point adds itself once. For the calling
    // thread, CaptureCallStack turns skip 0 into 1 and CaptureFrames turns that into 2, which
    // drops the records of both. A context's walk holds no such frames, so skip stays as given.
    return HasFrame(context) ? skip : skip + 1;
}

uint64_t ThreadOf(const ThreadContext* context) {
    return context != nullptr ? context->thread : Platform::CurrentKernelThreadId();
}

}  // namespace

// Must stay out of line: inlined, the frame address would be the caller's, and the walk would
// begin one function too late. The same holds for the other functions that take their own frame
// address or count themselves in the skip.
__attribute__((noinline)) void VisitFrames(const ThreadContext* context, FrameVisitor visit, void* visitContext) {
    if (visit == nullptr) {
        return;
    }
    VisitRaw(OwnFrame(__builtin_frame_address(0)), context, visit, visitContext);
    asm volatile("" ::: "memory");  // keeps this frame on the stack while the walk runs
}

__attribute__((noinline)) size_t WalkFrames(StackFrame* frames, size_t maximum, const ThreadContext* context,
                                            uint32_t skip) {
    if (frames == nullptr) {
        return 0;
    }
    return WalkInto(OwnFrame(__builtin_frame_address(0)), maximum, context, skip,
                    [frames](size_t i, const RawFrame& f) { frames[i] = StackFrame{f.pc, f.frame, f.stack}; });
}

__attribute__((noinline)) size_t WalkAddresses(uint64_t* addresses, size_t maximum, const ThreadContext* context,
                                               uint32_t skip) {
    if (addresses == nullptr) {
        return 0;
    }
    return WalkInto(OwnFrame(__builtin_frame_address(0)), maximum, context, skip,
                    [addresses](size_t i, const RawFrame& f) { addresses[i] = f.pc; });
}

__attribute__((noinline)) size_t WalkSymbolFrames(SymbolFrame* frames, size_t maximum, const ThreadContext* context,
                                                  uint32_t skip, uint32_t option) {
    if (frames == nullptr) {
        return 0;
    }
    return WalkInto(OwnFrame(__builtin_frame_address(0)), maximum, context, skip,
                    [frames, option](size_t i, const RawFrame& f) {
                        // An address outside the loaded images keeps the defaults for symbol and
                        // module; one inside an image gets its module even when no symbol is
                        // found.
                        SymbolFrame out;
                        out.address = f.pc;
                        out.frame = f.frame;
                        out.stack = f.stack;
                        // A return address may follow a call that ends its function; look up the call.
                        const uint64_t lookup = (f.marks & kExact) != 0 || f.pc == 0 ? f.pc : f.pc - 1;
                        System_StackCrawl::ImageSegment image;
                        if (f.pc != 0 && System_StackCrawl::FindImageForAddress(lookup, &image)) {
                            char name[1024];
                            uint32_t offset = 0;
                            // LookupSymbol returns nothing, so the comma expression takes a
                            // non-empty name as success. That works because the lookup clears the
                            // buffer first.
                            const bool named =
                                (option & kSymbolDemangle) != 0
                                    ? (System_StackCrawl::LookupSymbol(lookup, name, sizeof(name), &offset, nullptr, 0,
                                                                       nullptr),
                                       name[0] != '\0')
                                    : System_StackCrawl::LookupRawSymbol(lookup, name, sizeof(name), &offset);
                            if (named) {
                                // The name buffer ends with this call, so the frame points at a
                                // copy in the string store. That copy lasts until the store is
                                // freed; frames must not be read for names after that.
                                out.symbol = System_StackCrawl::StoreString(name);
                                // Adds back the byte taken off for the lookup. For return address
                                // 0x401005 in a function at 0x401000, the lookup at 0x401004 gives
                                // offset 4, and the result is 5.
                                out.offset = offset + static_cast<uint32_t>(f.pc - lookup);
                            }
                            out.module = System_StackCrawl::StoreString(image.path);
                        }
                        frames[i] = out;
                    });
}

__attribute__((noinline)) size_t CaptureFrames(uint64_t* threadId, StackFrame* frames, size_t maximum,
                                               const ThreadContext* context, uint32_t skip) {
    // Written before the walk, so the caller gets the thread even when frames is null and the
    // result is 0.
    if (threadId != nullptr) {
        *threadId = ThreadOf(context);
    }
    const size_t n = WalkFrames(frames, maximum, context, OwnSkip(context, skip));
    asm volatile("" ::: "memory");  // keeps this frame on the stack while the walk runs
    return n;
}

__attribute__((noinline)) size_t CaptureCallStack(uint64_t* threadId, StackFrame* frames,
                                                  const ThreadContext* context, uint32_t skip) {
    const size_t n = CaptureFrames(threadId, frames, kCallStackFrames, context, OwnSkip(context, skip));
    asm volatile("" ::: "memory");
    return n;
}

__attribute__((noinline)) size_t CaptureAddresses(uint64_t* threadId, uint64_t* addresses, size_t maximum,
                                                  const ThreadContext* context, uint32_t skip) {
    if (threadId != nullptr) {
        *threadId = ThreadOf(context);
    }
    const size_t n = WalkAddresses(addresses, maximum, context, OwnSkip(context, skip));
    asm volatile("" ::: "memory");
    return n;
}

__attribute__((noinline)) size_t CaptureSymbolFrames(uint64_t* threadId, SymbolFrame* frames, size_t maximum,
                                                     const ThreadContext* context, uint32_t skip,
                                                     uint32_t option) {
    if (threadId != nullptr) {
        *threadId = ThreadOf(context);
    }
    const size_t n = WalkSymbolFrames(frames, maximum, context, OwnSkip(context, skip), option);
    asm volatile("" ::: "memory");
    return n;
}

}  // namespace Zentrova::Debug

namespace System_StackCrawl {

using Zentrova::Debug::RawFrame;
using Zentrova::Debug::ThreadContext;

namespace {

// count is the room in addresses on entry and the number written on return; a null pointer gives
// false and leaves both untouched. No record is added to skip for the entry points here, because
// they pass their own frame address directly and records start at their caller.
bool CaptureFrom(uint64_t own, uint32_t flags, uint64_t* addresses, uint32_t* count, const ThreadContext* thread,
                 uint32_t skip) {
    if (addresses == nullptr || count == nullptr) {
        return false;
    }
    RawFrame raw[Zentrova::Debug::kMaxWalkFrames];
    // The 8 extra records leave room for skipped ones, within the array's limit: a count of 10
    // walks up to 18.
    const size_t want = std::min<size_t>(Zentrova::Debug::kMaxWalkFrames, static_cast<size_t>(*count) + 8);
    const size_t got = Zentrova::Debug::WalkRaw(raw, want, own, thread);
    const uint64_t fault = Zentrova::Debug::GetFaultAddress();
    if (fault != 0 && (flags & kIgnoreFaultAddress) == 0) {
        for (size_t i = 1; i < got; ++i) {
            // VisitRaw emits the record with the unknown instruction right after the signal frame,
            // so the pair is recognised by its order. The marks were set there under the kFrame
            // names, and these constants must denote the same bits. Only the first such pair takes
            // the fault address; a later one keeps pc 0.
            if ((raw[i].marks & kBadInstruction) != 0 && (raw[i - 1].marks & kSignalFrame) != 0) {
                raw[i].pc = fault;
                raw[i].marks &= ~kBadInstruction;
                break;
            }
        }
    }
    uint32_t copied = 0;
    for (size_t i = skip; i < got && copied < *count; ++i) {
        addresses[copied++] = raw[i].pc;
    }
    *count = copied;
    return true;
}

uint32_t Read32(const uint8_t* p, bool bigEndian) {
    if (bigEndian) {
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    uint32_t value;
    // Copied because p may be unaligned; the value comes out in the host's byte order.
    memcpy(&value, p, sizeof(value));
    return value;
}

// Reads a count at byte 4, then 20-byte records from byte 8 holding type, subtype and, at byte 8
// of the record, the slice's offset. The first record that matches decides: if its offset lies
// outside size the answer is null, and later records are not tried.
const uint8_t* FindSlice(const uint8_t* header, size_t size, uint32_t type, uint32_t subtype, bool bigEndian) {
    if (header == nullptr || size < 8) {
        return nullptr;
    }
    const uint32_t entries = Read32(header + 4, bigEndian);
    for (uint64_t i = 0; i < entries; ++i) {
        // Computed in 64 bits, so a huge count in the header cannot wrap the position. With size
        // 48, records at 8 and 28 fit; a third at 48 ends the search.
        const uint64_t at = 8 + 20 * i;
        if (at + 20 > size) {
            break;
        }
        if (Read32(header + at, bigEndian) == type && Read32(header + at + 4, bigEndian) == subtype) {
            const uint32_t offset = Read32(header + at + 8, bigEndian);
            return offset < size ? header + offset : nullptr;
        }
    }
    return nullptr;
}

int FormatInto(char* buffer, size_t size, const char* format, va_list args) {
    return Zentrova::String::VFormat(buffer, size, format, args);
}

}  // namespace

__attribute__((noinline)) bool CaptureStack(uint32_t flags, uint64_t* addresses, uint32_t* count,
                                            const ThreadContext* thread, uint32_t skip) {
    const bool ok = CaptureFrom(Zentrova::Debug::OwnFrame(__builtin_frame_address(0)), flags, addresses, count,
                                thread, skip);
    asm volatile("" ::: "memory");
    return ok;
}

__attribute__((noinline)) bool CaptureCurrentThread(uint32_t flags, uint64_t* addresses, uint32_t* count,
                                                    uint32_t skip) {
    const bool ok = CaptureFrom(Zentrova::Debug::OwnFrame(__builtin_frame_address(0)), flags, addresses, count,
                                nullptr, skip);
    asm volatile("" ::: "memory");
    return ok;
}

// word is both input and output: it holds the address to read and receives the value found there.
// A failed read leaves it unchanged.
bool ReadWord(uint64_t* word) {
    if (word == nullptr) {
        return false;
    }
    uint64_t value;
    if (!Zentrova::Platform::ReadOwnMemory(*word, &value, sizeof(value))) {
        return false;
    }
    *word = value;
    return true;
}

const uint8_t* FindFatSlice(const uint8_t* header, size_t size, uint32_t type, uint32_t subtype) {
    return FindSlice(header, size, type, subtype, true);
}

const uint8_t* FindArchitecture(const uint8_t* header, size_t size, uint32_t type, uint32_t subtype) {
    if (header == nullptr || size < 4) {
        return nullptr;
    }
    const uint32_t magic = Read32(header, false);
    // Read in host order, so on a little-endian machine the bytes CA FE BA BE arrive as 0xBEBAFECA
    // and the remaining fields are big-endian. The other value means that the fields are already
    // in host order.
    if (magic == 0xBEBAFECAu) {
        return FindFatSlice(header, size, type, subtype);
    }
    if (magic == 0xCAFEBABEu) {
        return FindSlice(header, size, type, subtype, false);
    }
    return nullptr;
}

// The size is not passed: buffer must hold kHeaderBytes, and for FormatLine kLineBytes.
int FormatHeader(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = FormatInto(buffer, kHeaderBytes, format, args);
    va_end(args);
    return n;
}

int FormatLine(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = FormatInto(buffer, kLineBytes, format, args);
    va_end(args);
    return n;
}

void FormatFrameLine(std::string* out, int index, uint64_t address, bool isReturnAddress) {
    char line[kLineBytes];
    // The 64 bytes held back cover the index, address, offset and newline, at most 43 characters,
    // so even the longest name leaves the line its newline.
    char name[kLineBytes - 64];
    uint32_t offset = 0;
    // Looks up the call and not the instruction after it, which may already belong to the next
    // function. The printed offset adds the byte back, and address 0 is left alone so it does not
    // wrap.
    const uint64_t lookup = isReturnAddress && address != 0 ? address - 1 : address;
    LookupSymbol(lookup, name, sizeof(name), &offset, nullptr, 0, nullptr);
    if (address != 0 && name[0] != '\0') {
        FormatLine(line, "%3d 0x%016llx %s+%u\n", index, static_cast<unsigned long long>(address), name,
                   offset + static_cast<unsigned>(address - lookup));
    } else {
        FormatLine(line, "%3d 0x%016llx\n", index, static_cast<unsigned long long>(address));
    }
    out->append(line);
}

// Appends to out without clearing it, so several threads can be written in turn, each closed by a
// blank line. Null addresses leave just the header and that blank line.
void FormatThreadStack(std::string* out, const uint64_t* addresses, size_t count, int thread, const char* name) {
    if (out == nullptr) {
        return;
    }
    char header[kHeaderBytes];
    FormatHeader(header, "Thread %d %s\n", thread, name != nullptr ? name : "");
    out->append(header);
    for (size_t i = 0; i < count && addresses != nullptr; ++i) {
        FormatFrameLine(out, static_cast<int>(i), addresses[i], true);
    }
    out->append("\n");
}

}  // namespace System_StackCrawl

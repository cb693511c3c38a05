// The stack crawler: captures of return addresses with the repair of the frame a signal
// interrupted, the stack text formatters, a guarded word read, universal-binary slices and the
// crawler's string store (the texts of symbolised frames).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "System/Debug/Debug.h"

namespace System_StackCrawl {

// Marks of a captured frame.
inline constexpr uint32_t kBadFrame = 1;
inline constexpr uint32_t kBadInstruction = Zentrova::Debug::kFrameUnknownInstruction;
inline constexpr uint32_t kSignalFrame = Zentrova::Debug::kFrameSignal;  // the frame of a signal handler
// CaptureStack flag: leave the frame a signal interrupted unrepaired.
inline constexpr uint32_t kIgnoreFaultAddress = 2;

// Walks thread (null: the calling thread, from CaptureStack's caller) for at most *count + 8
// frames, never more than 256. The frame that follows a signal handler's frame is the interrupted
// one: unless flags has kIgnoreFaultAddress, it takes the fault address (when set) as its
// instruction address. Then copies at most *count instruction addresses after skip frames into
// addresses and stores the number copied in *count. False for null arguments.
bool CaptureStack(uint32_t flags, uint64_t* addresses, uint32_t* count, const Zentrova::Debug::ThreadContext* thread,
                  uint32_t skip);
// CaptureStack of the calling thread, starting at CaptureCurrentThread's caller.
bool CaptureCurrentThread(uint32_t flags, uint64_t* addresses, uint32_t* count, uint32_t skip);

// Replaces *word (an address) with the 8 bytes stored there; false, and *word unchanged, when the
// address cannot be read. Never faults.
bool ReadWord(uint64_t* word);

// Copies of texts for symbolised frames, kept until released. Thread-safe; not for signal handlers.
const char* StoreSymbolText(const char* text);
const char* StoreModuleText(const char* text);
void FreeStringStore();
void ReleaseStringStore();

// The slice of a universal binary for a processor type and subtype: header + the offset of the
// first entry whose type and subtype (big-endian) both match; null when none matches. size is the
// number of bytes at header; entries and offsets beyond it are not used.
const uint8_t* FindFatSlice(const uint8_t* header, size_t size, uint32_t type, uint32_t subtype);
// A universal header (magic 0xCAFEBABE big-endian) goes to FindFatSlice; a header whose magic is
// 0xCAFEBABE in native order is searched the same way without byte swapping; anything else: null.
const uint8_t* FindArchitecture(const uint8_t* header, size_t size, uint32_t type, uint32_t subtype);

inline constexpr size_t kHeaderBytes = 64;
inline constexpr size_t kLineBytes = 1088;
// Zentrova::String::VFormat into a buffer of kHeaderBytes (FormatHeader) or kLineBytes (FormatLine);
// always terminated; VFormat's answer.
int FormatHeader(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
int FormatLine(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends "Thread %d %s\n", then per address "%3d 0x%016llx %s+%u\n" (symbolised) or
// "%3d 0x%016llx\n", then an empty line.
void FormatThreadStack(std::string* out, const uint64_t* addresses, size_t count, int thread, const char* name);

}  // namespace System_StackCrawl

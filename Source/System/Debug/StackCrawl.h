// The stack crawler: captures of return addresses with the repair of the frame a signal
// interrupted, the names of code addresses from the symbol tables of the loaded images' files (kept
// in a process-wide table whose texts live in the crawler's string store), the stack text
// formatters, a guarded word read and universal-binary slices.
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

// ---- The crawler's string store ----------------------------------------------------------------
// Texts copied into 64 KiB blocks (a longer text gets a block of its own) and never freed one by
// one: the names of the symbol table below and the texts of symbolised frames live here until
// FreeStringStore. Thread-safe (the crawler's mutex); not for signal handlers.
inline constexpr size_t kStringBlockBytes = 65536;
void InitStringStore();
// The stable copy of text (a null text is stored as ""); null only when no memory could be had.
const char* StoreString(const char* text);
// Frees every block, the block list and the symbol table (whose names live in the blocks); every
// text handed out before is gone.
void FreeStringStore();
void ReleaseStringStore();

// ---- Symbols -----------------------------------------------------------------------------------
// The executable range of a loaded image, as the dynamic linker lists it.
struct ImageSegment {
    uint64_t header = 0;  // where the image's first loaded segment (with its ELF header) lies
    uint64_t start = 0;   // the range [start, end) that its symbols may name
    uint64_t end = 0;
    uint64_t bias = 0;    // added to the file's addresses
    char path[1024] = {};
};
// The loaded image whose executable range holds address; false (out cleared) when none does, or
// when its file is not known.
bool FindImageForAddress(uint64_t address, ImageSegment* out);
// Adds the function symbols of the image's file that lie in its range, and an entry without a name
// at its end, to the process's symbol table (kept sorted by address). False when the file cannot be
// read, is smaller than 4096 bytes or holds no symbol table.
bool LoadImageSymbols(const ImageSegment& segment);
// "%s + %d" (the name, the address's distance from it) when the table's nearest entry at or below
// address has a name; false otherwise (buffer "").
bool FindSymbol(uint64_t address, char* buffer, size_t size);
// The demangled name of the function that holds address (an instruction address: look a return
// address up one byte back) and, when asked, the address's offset into it. An image's symbols are
// read at its first miss and kept. The image name buffer and further are only cleared. Nothing
// happens for a null name buffer or size 0; name "" when nothing holds the address. Thread-safe.
void LookupSymbol(uint64_t address, char* name, size_t nameSize, uint32_t* offset, char* imageName,
                  size_t imageNameSize, uint64_t* further);
// The number of entries of the symbol table (names and range ends).
size_t SymbolTableSize();
// LookupSymbol without demangling, answering whether a name was found.
bool LookupRawSymbol(uint64_t address, char* name, size_t nameSize, uint32_t* offset);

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
// "%3d 0x%016llx\n", then an empty line. The addresses are return addresses (looked up one byte back).
void FormatThreadStack(std::string* out, const uint64_t* addresses, size_t count, int thread, const char* name);
// One frame line of FormatThreadStack: index, address, and the function of lookup (the address
// itself for an instruction address, one byte back for a return address) with its offset.
void FormatFrameLine(std::string* out, int index, uint64_t address, bool isReturnAddress);

}  // namespace System_StackCrawl

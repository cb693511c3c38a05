// Stack capture and symbols while the process is in trouble: frame records kept a quarter inner and
// three quarters outer, the loaded images with their versions and build ids, the nearest symbol of an
// address from the image's own ELF symbol table (demangled without the heap), the names of threads,
// and the texts of traces, image lists and register dumps that crash reports are made of.
//
// Nothing here allocates from the heap or takes a lock of the C library once the image list has been
// taken (CaptureImages), so the symbol lookups and texts may run while every other thread is stopped.
// The captures and the image list are not thread-safe: one crash is handled at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "System/Platform/Fault.h"

namespace Zentrova::Diagnostics {

// One captured frame. index: the frame's position in the walk after the skipped frames (0 for the
// first kept one); it keeps counting over frames dropped from the middle of a deep stack.
inline constexpr uint32_t kFrameExact = 1;  // pc is the interrupted instruction, not a return address
struct FrameRecord {
    uint64_t pc = 0;
    uint64_t frame = 0;
    uint64_t stack = 0;
    uint32_t index = 0;
    uint32_t flags = 0;
};

inline constexpr uint32_t kTraceFrames = 50;   // the ordinary capacity of a trace
inline constexpr uint32_t kDeepFrames = 100;   // the crashed thread's trace in the report's blocks

// Keeps the frames of a walk of any depth in capacity places: the first capacity - tail and the
// last tail, tail = capacity * 0.75 (37 of 50, 75 of 100).
class FrameSelector {
public:
    FrameSelector(FrameRecord* frames, uint32_t capacity);
    void Add(uint64_t pc, uint64_t frame, uint64_t stack, uint32_t flags);
    uint32_t Count() const { return stored_; }

private:
    FrameRecord* frames_;
    uint32_t capacity_;
    uint32_t tail_;
    uint32_t stored_ = 0;
    uint32_t seen_ = 0;
};

// Where a capture of the calling thread starts.
struct CaptureStart {
    uint32_t skip = 0;              // frames left out after the start
    bool afterSignalFrame = false;  // start at the function the signal being handled interrupted
    uint64_t interruptedPc = 0;     // its exact instruction address, when known
};
// Captures the calling thread from the caller of CaptureBacktrace (the capture's own frame is not
// shown) into up to two selections at once (the second may be null). Answers the first's count.
uint32_t CaptureBacktrace(const CaptureStart& start, FrameRecord* frames, uint32_t capacity,
                          FrameRecord* deepFrames, uint32_t deepCapacity, uint32_t* deepCount);

// One loaded image.
struct ImageRecord {
    uint64_t loadAddress = 0;  // its ELF header
    uint64_t textSize = 0;     // from the header to the end of its last executable segment
    uint64_t bias = 0;         // added to the file's addresses
    char version[32] = {};
    char identifier[64] = {};
    char path[256] = {};
    uint8_t uuid[16] = {};     // the first 16 bytes of its GNU build id, zero when none
};

// Takes the list of loaded images (ascending load address) and the real paths of their files. Takes
// the dynamic linker's lock: call it before other threads are stopped. Answers the number of images.
size_t CaptureImages();
// Unmaps the image files opened for symbols since the last CaptureImages.
void ReleaseImages();
size_t ImageCount();
const ImageRecord* ImageAt(size_t index);
// The image that holds address, or -1.
int FindImage(uint64_t address);
// Calls callback with each image of the list (or of the given indices) in order.
void ForEachImage(void (*callback)(const ImageRecord& image, void* context), void* context, const int* indices,
                  size_t count);

// The version text shown for images whose file is at path (the program's bundle version, say); up to
// 8 paths. Other images show the version in their file name ("libc.so.6" gives "6.0.0"), else 0.0.0.
void SetImageVersion(const char* path, const char* version);
// The identifier of an image: the part of the path after its last '/' (the whole path when it has
// none or ends with one).
void GetImageIdentifier(const char* path, char* buffer, size_t size);
void GetImageVersion(const char* path, char* buffer, size_t size);

// One symbolised address.
struct FrameSymbol {
    char symbol[512] = {};      // demangled
    uint32_t offset = 0;        // address - the symbol's start
    char identifier[64] = {};
    int32_t imageIndex = -1;
    uint64_t imageOffset = 0;   // the looked-up address less the image's bias, as addr2line takes it
    uint64_t symbolStart = 0;
};
// The image and nearest function symbol of an address. exact: the address is an instruction, not a
// return address (which is looked up one byte back, inside its call). Uses the last CaptureImages.
void SymbolizeAddress(uint64_t address, bool exact, FrameSymbol* out);
// Demangles a C++ symbol into buffer without the heap (a name beginning "__" loses its first '_'
// first); otherwise copies the name. Answers whether it demangled. Size 0 does nothing.
bool DemangleSymbol(const char* name, char* buffer, size_t size);
// The same for a type's name as type_info gives it ("St13runtime_error" gives "std::runtime_error").
bool DemangleTypeName(const char* name, char* buffer, size_t size);

// The name of the function holding an instruction address, demangled or as the image stores it;
// false (buffer "") when none.
bool GetSymbolName(uint64_t address, char* buffer, size_t size, bool demangle);
// The address's offset into its function; 0 when none holds it.
uint32_t AddressOffsetInSymbol(uint64_t address);
// Names the calling thread after the function holding the address (the system keeps 15 bytes).
void NameThreadAfterFunction(uint64_t address);
// The address of a symbol of a loaded image (by its path), from the image's own symbol table; 0 when
// the image is not loaded or has no such symbol.
uint64_t FindSymbolInImage(const char* imagePath, const char* name);
// The MD5 digest, frame by frame, of each of up to 50 frames' address less its image's load address
// (0 for a frame in no image), each as 8 little-endian bytes: the same for the same stack in every run.
void StackSignature(const FrameRecord* frames, uint32_t count, uint8_t out[16]);

// A bounded text that drops what does not fit.
class TextSink {
public:
    TextSink(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) { Clear(); }
    void Clear();
    void Add(const char* text);
    void AddBytes(const char* text, size_t length);
    void AddChar(char c, size_t times = 1);
    void AddHex(uint64_t value, int minimumDigits, bool lowerCase = false);  // no prefix
    void AddDecimal(int64_t value);
    void AddUnsigned(uint64_t value, int width = 0);  // right-aligned in width columns
    void AddRightAligned(const char* text, size_t width);
    const char* Text() const { return buffer_; }
    size_t Length() const { return length_; }
    bool Full() const { return full_; }

private:
    char* buffer_;
    size_t capacity_;
    size_t length_ = 0;
    bool full_ = false;
};

// A thread as the crash handler found it.
struct ThreadSnapshot {
    int32_t tid = 0;
    bool captured = false;      // its frames and registers were taken
    char name[64] = {};
    bool hasRegisters = false;
    Platform::MachineRegisters registers{};
    uint32_t count = 0;
    FrameRecord frames[kTraceFrames];
    uint32_t deepCount = 0;
    FrameRecord deep[kDeepFrames];
};

// The thread's name as traces show it: its pthread (kernel) name.
void GetThreadName(int32_t tid, char* buffer, size_t size);

// "Thread 0x%08X" [ "\"name\""] LF, then per frame (with "...<skipped N frames>..." lines over gaps)
// "%3u 0x%016lX" [ "\"identifier\""] blanks to 36 [ " symbol"[ " + offset"]] [ " [+0x<image offset>]"] LF.
void AppendThreadTrace(int32_t tid, const char* name, const FrameRecord* frames, uint32_t count, TextSink* out);
// One image line: "0x%016lX - 0x%016lX \"identifier\"<pad 36> (version)<pad 11> <UUID> \"path\"" LF.
void AppendImageLine(const ImageRecord& image, TextSink* out);
void AppendImageList(TextSink* out);
// The general registers (x86_64, 64-bit) then the SSE state, each group left out when not known.
void AppendRegisters(const Platform::MachineRegisters& registers, bool known, TextSink* out);

}  // namespace Zentrova::Diagnostics

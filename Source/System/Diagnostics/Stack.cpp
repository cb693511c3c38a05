/*
 * Turns raw stack walks into readable crash text. CaptureBacktrace walks the frames through
 * CaptureStep into one or two FrameSelector buffers, and CaptureImages records which files are
 * loaded where. SymbolizeAddress joins the two: it finds the image of an address and searches that
 * file's symbol table, mapped on first use. The Append functions print threads, images and
 * registers into a TextSink. Lookups see only the images of the last CaptureImages, so that call
 * must come first. Images, maps and versions sit in fixed global arrays without a lock, so a
 * capture must not overlap with a lookup.
 */
#include "System/Diagnostics/Stack.h"

// The C library declares basename already (libiberty would declare it again otherwise).
#define HAVE_DECL_BASENAME 1
#include <libiberty/demangle.h>

#include <cstring>

#include "System/Debug/Debug.h"
#include "System/Debug/ElfSymbols.h"
#include "System/Hash/Digest.h"
#include "System/Platform/Crash.h"
#include "System/Platform/Thread.h"

// Built with frame pointers and without sibling calls (see CMakeLists.txt): captures count their
// own frames.

namespace Zentrova::Diagnostics {

namespace {

// Null text gives an empty string and longer text is cut to leave room for the terminator:
// "abcdef" into 4 bytes becomes "abc".
void CopyText(char* buffer, size_t size, const char* text) {
    if (size == 0) {
        return;
    }
    size_t n = 0;
    while (text != nullptr && text[n] != '\0' && n + 1 < size) {
        buffer[n] = text[n];
        ++n;
    }
    buffer[n] = '\0';
}

// ---- Capture -----------------------------------------------------------------------------------

struct CaptureWalk {
    CaptureStart start;
    // Frames still to drop, counted down only once started is set.
    uint32_t skip;
    bool started;
    // Set on the signal frame: the frame after it is the interrupted code.
    bool nextIsInterrupted;
    FrameSelector* first;
    FrameSelector* second;
};

// Returns true in each case, so the walk goes on even when the buffers are full: FrameSelector
// keeps the outermost frames and has to see them.
bool CaptureStep(const Debug::WalkFrame& frame, void* context) {
    CaptureWalk* walk = static_cast<CaptureWalk*>(context);
    uint64_t pc = frame.pc;
    uint32_t flags = (frame.marks & Debug::kFrameExact) != 0 ? kFrameExact : 0;
    if (!walk->started) {
        // With the frames handler, signal frame, f, g, the first two are dropped, f starts the
        // trace and g follows. When no signal frame turns up, nothing is recorded.
        if (!walk->start.afterSignalFrame) {
            walk->started = true;
        } else if ((frame.marks & Debug::kFrameSignal) != 0) {
            walk->nextIsInterrupted = true;
            return true;
        } else if (!walk->nextIsInterrupted) {
            return true;
        } else {
            walk->started = true;
            // A known interrupted address wins over the walker's. It is the instruction itself and
            // not a return address, hence the exact flag, which stops SymbolizeAddress from
            // stepping back by one.
            if (walk->start.interruptedPc != 0) {
                pc = walk->start.interruptedPc;
            }
            flags |= kFrameExact;
        }
    }
    if (walk->skip > 0) {
        --walk->skip;
        return true;
    }
    // A frame without an address gets no index either, as FrameSelector numbers only what it is
    // given.
    if (pc == 0) {
        return true;
    }
    walk->first->Add(pc, frame.frame, frame.stack, flags);
    if (walk->second != nullptr) {
        walk->second->Add(pc, frame.frame, frame.stack, flags);
    }
    return true;
}

// ---- Images ------------------------------------------------------------------------------------

constexpr size_t kMaxImages = 512;

struct ImageFile {
    bool tried = false;
    const void* map = nullptr;
    size_t size = 0;
    Debug::ElfSymbolTable table;
};

ImageRecord g_images[kMaxImages];
// g_files[i] caches the file of g_images[i], so the records may be reordered only while no file is
// cached.
ImageFile g_files[kMaxImages];
size_t g_imageCount = 0;

struct VersionEntry {
    char path[256];
    char version[32];
};
// Versions set by hand, found by exact path; once all 8 slots are taken, a new path is ignored.
VersionEntry g_versions[8];
size_t g_versionCount = 0;

bool CollectImage(const Platform::LoadedImage& image, void*) {
    if (g_imageCount >= kMaxImages) {
        return false;
    }
    // Filled in place but counted only at the end: an image whose path cannot be read leaves its
    // slot to the next one, which resets it.
    ImageRecord& record = g_images[g_imageCount];
    record = ImageRecord();
    record.loadAddress = image.header;
    record.textSize = image.textEnd - image.header;
    record.bias = image.bias;
    // At most 16 bytes are kept, so a 20-byte SHA-1 build id is cut to its first 16.
    memcpy(record.uuid, image.buildId, image.buildIdSize < 16 ? image.buildIdSize : 16);
    if (image.name[0] == '\0') {
        // The program itself; the linker gives no name (the vDSO has no file either).
        if (!Platform::ReadLinkTarget("/proc/self/exe", record.path, sizeof(record.path))) {
            return true;
        }
    } else if (!Platform::MappedFileOf(image.header, record.path, sizeof(record.path))) {
        CopyText(record.path, sizeof(record.path), image.name);
    }
    ++g_imageCount;
    return true;
}

// The index must be that of a recorded image. tried is set before the attempt, so a file that
// cannot be mapped is not tried again for each frame. The result is never null; callers test
// table.count to see whether there are symbols. The map stays until ReleaseImages, because lookups
// through the table still read its bytes.
ImageFile* FileOf(int index) {
    ImageFile& file = g_files[index];
    if (!file.tried) {
        file.tried = true;
        file.map = Platform::MapWholeFile(g_images[index].path, &file.size);
        if (file.map != nullptr &&
            !Debug::LocateElfSymbolTable(static_cast<const uint8_t*>(file.map), file.size, &file.table)) {
            file.table = Debug::ElfSymbolTable();
        }
    }
    return &file;
}

// "/usr/lib/libc.so.6" gives "libc.so.6"; a path that ends in a slash, such as "/opt/app/", comes
// back whole.
const char* LastComponent(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash == nullptr || slash[1] == '\0' ? path : slash + 1;
}

// "name.so.6.0.30" gives "6.0.30", "libc.so.6" "6.0.0": three numbers, missing ones 0.
bool VersionFromFileName(const char* name, char* buffer, size_t size) {
    const char* at = strstr(name, ".so.");
    if (at == nullptr) {
        return false;
    }
    TextSink out(buffer, size);
    const char* p = at + 4;
    int numbers = 0;
    while (numbers < 3) {
        uint64_t value = 0;
        bool any = false;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<uint64_t>(*p++ - '0');
            any = true;
        }
        if (!any) {
            break;
        }
        // The dot waits until another number is there, so "libx.so.1." gives "1.0.0" and not
        // "1..0.0". A fourth number is never reached: "libx.so.1.2.3.4" gives "1.2.3".
        if (numbers > 0) {
            out.AddChar('.');
        }
        out.AddUnsigned(value);
        ++numbers;
        if (*p != '.') {
            break;
        }
        ++p;
    }
    // No digit after ".so.", as in "libx.so.old", means no version, and the caller uses its
    // default.
    if (numbers == 0) {
        return false;
    }
    for (; numbers < 3; ++numbers) {
        out.Add(".0");
    }
    return true;
}

struct DemangleOut {
    char* buffer;
    size_t size;
    size_t length;
};

// The demangler hands its text over in pieces, so the buffer is terminated after each one. What
// does not fit is dropped without an error. The size must not be 0; both users test that first.
void DemangleAppend(const char* text, size_t length, void* context) {
    DemangleOut* out = static_cast<DemangleOut*>(context);
    for (size_t i = 0; i < length && out->length + 1 < out->size; ++i) {
        out->buffer[out->length++] = text[i];
    }
    out->buffer[out->length] = '\0';
}

const char kHex[] = "0123456789ABCDEF";

void AddQuoted(TextSink* out, const char* text) {
    out->AddChar('"');
    out->Add(text);
    out->AddChar('"');
}

// Blanks so that a field of length shown fills width columns (none when it already does).
void Pad(TextSink* out, size_t shown, size_t width) {
    if (shown < width) {
        out->AddChar(' ', width - shown);
    }
}

void AddRegister(TextSink* out, const char* name, uint64_t value, int digits) {
    out->AddRightAligned(name, 10);
    out->Add(" : 0x");
    out->AddHex(value, digits);
}

}  // namespace

// A null buffer counts as capacity 0. tail_ is computed from capacity_, so capacity_ must be
// declared before it in the class. Capacity 8 gives a tail of 6, which leaves the 2 innermost
// frames fixed.
FrameSelector::FrameSelector(FrameRecord* frames, uint32_t capacity)
    : frames_(frames), capacity_(frames == nullptr ? 0 : capacity), tail_(capacity_ * 3 / 4) {}

// seen_ grows for dropped frames too and is stored as the index, so a gap between two records
// tells how many are missing. Ten frames into capacity 8 leave 0, 1, 4, 5, 6, 7, 8 and 9.
void FrameSelector::Add(uint64_t pc, uint64_t frame, uint64_t stack, uint32_t flags) {
    const FrameRecord record{pc, frame, stack, seen_++, flags};
    if (capacity_ == 0) {
        return;
    }
    if (stored_ < capacity_) {
        frames_[stored_++] = record;
        return;
    }
    // Full: the inner capacity - tail stay; the outer tail slide down by one for the new record.
    if (tail_ > 1) {
        memmove(frames_ + capacity_ - tail_, frames_ + capacity_ - tail_ + 1, (tail_ - 1) * sizeof(FrameRecord));
    }
    frames_[capacity_ - 1] = record;
}

// noinline keeps this function as a frame of its own in the walk; inlined, the extra skip of one
// would drop a caller's frame instead. One walk fills both buffers, so the short and the deep
// trace describe the same stack.
__attribute__((noinline)) uint32_t CaptureBacktrace(const CaptureStart& start, FrameRecord* frames,
                                                    uint32_t capacity, FrameRecord* deepFrames,
                                                    uint32_t deepCapacity, uint32_t* deepCount) {
    FrameSelector first(frames, capacity);
    FrameSelector second(deepFrames, deepCapacity);
    // The walk starts at this function's caller... of VisitFrames: this capture's own frame is skipped.
    CaptureWalk walk{start, start.skip + 1, false, false, &first, deepFrames != nullptr ? &second : nullptr};
    if (start.afterSignalFrame) {
        // Here skip counts from the interrupted function: 0 keeps it, 1 starts at its caller.
        walk.skip = start.skip;  // the frames before the signal frame are left out anyway
    }
    Debug::VisitFrames(nullptr, &CaptureStep, &walk);
    if (deepCount != nullptr) {
        *deepCount = second.Count();
    }
    asm volatile("" ::: "memory");
    return first.Count();
}

size_t CaptureImages() {
    // Must come before the new collection: the maps are cached by index, and afterwards the same
    // index may name another file.
    ReleaseImages();
    g_imageCount = 0;
    Platform::ForEachLoadedImage(&CollectImage, nullptr);
    // Ascending load address (insertion sort: no heap, few images).
    for (size_t i = 1; i < g_imageCount; ++i) {
        for (size_t j = i; j > 0 && g_images[j - 1].loadAddress > g_images[j].loadAddress; --j) {
            ImageRecord swap = g_images[j];
            g_images[j] = g_images[j - 1];
            g_images[j - 1] = swap;
        }
    }
    // A version given to SetImageVersion is copied into the record here, so it must be set before
    // the capture to show in the image list.
    for (size_t i = 0; i < g_imageCount; ++i) {
        GetImageIdentifier(g_images[i].path, g_images[i].identifier, sizeof(g_images[i].identifier));
        GetImageVersion(g_images[i].path, g_images[i].version, sizeof(g_images[i].version));
    }
    return g_imageCount;
}

// Resetting the slots also clears tried, while the image records stay, so a later lookup maps its
// file again. Symbol names still in use must be copied out before.
void ReleaseImages() {
    for (size_t i = 0; i < kMaxImages; ++i) {
        if (g_files[i].map != nullptr) {
            Platform::UnmapPages(const_cast<void*>(g_files[i].map), g_files[i].size);
        }
        g_files[i] = ImageFile();
    }
}

size_t ImageCount() {
    return g_imageCount;
}

const ImageRecord* ImageAt(size_t index) {
    return index < g_imageCount ? &g_images[index] : nullptr;
}

// Comparing the difference avoids the overflow that loadAddress + textSize could have. The end is
// exclusive: an image at 0x400000 of size 0x1000 holds 0x400fff but not 0x401000.
int FindImage(uint64_t address) {
    for (size_t i = 0; i < g_imageCount; ++i) {
        if (address >= g_images[i].loadAddress && address - g_images[i].loadAddress < g_images[i].textSize) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Null indices means all images, and count is ignored. Otherwise the order and duplicates of the
// list are kept, and entries out of range, such as the -1 of FindImage, are passed over.
void ForEachImage(void (*callback)(const ImageRecord& image, void* context), void* context, const int* indices,
                  size_t count) {
    if (indices == nullptr) {
        for (size_t i = 0; i < g_imageCount; ++i) {
            callback(g_images[i], context);
        }
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        if (indices[i] >= 0 && static_cast<size_t>(indices[i]) < g_imageCount) {
            callback(g_images[indices[i]], context);
        }
    }
}

void SetImageVersion(const char* path, const char* version) {
    if (path == nullptr || version == nullptr) {
        return;
    }
    // A path already listed gets its version replaced, so setting it twice takes one slot.
    for (size_t i = 0; i < g_versionCount; ++i) {
        if (strcmp(g_versions[i].path, path) == 0) {
            CopyText(g_versions[i].version, sizeof(g_versions[i].version), version);
            return;
        }
    }
    if (g_versionCount < sizeof(g_versions) / sizeof(g_versions[0])) {
        CopyText(g_versions[g_versionCount].path, sizeof(g_versions[0].path), path);
        CopyText(g_versions[g_versionCount].version, sizeof(g_versions[0].version), version);
        ++g_versionCount;
    }
}

void GetImageIdentifier(const char* path, char* buffer, size_t size) {
    CopyText(buffer, size, path == nullptr ? "" : LastComponent(path));
}

// A version set for this path comes first, then the number in the file name, then "0.0.0"; a
// buffer with room is thus always filled.
void GetImageVersion(const char* path, char* buffer, size_t size) {
    if (size == 0) {
        return;
    }
    for (size_t i = 0; path != nullptr && i < g_versionCount; ++i) {
        if (strcmp(g_versions[i].path, path) == 0) {
            CopyText(buffer, size, g_versions[i].version);
            return;
        }
    }
    if (path == nullptr || !VersionFromFileName(LastComponent(path), buffer, size)) {
        CopyText(buffer, size, "0.0.0");
    }
}

void SymbolizeAddress(uint64_t address, bool exact, FrameSymbol* out) {
    *out = FrameSymbol();
    // A return address lies behind its call. When the call is the last instruction of a function,
    // that is already the next function, so the byte before is looked up: a 5-byte call at
    // 0x401ffb returns to 0x402000 and is searched as 0x401fff.
    const uint64_t lookup = exact || address == 0 ? address : address - 1;
    const int index = FindImage(lookup);
    if (index < 0) {
        return;
    }
    const ImageRecord& image = g_images[index];
    CopyText(out->identifier, sizeof(out->identifier), image.identifier);
    out->imageIndex = index;
    // Relative to the bias, this is the address as the ELF file numbers it, not the distance from
    // loadAddress. It is set before the symbol search, so a frame without a symbol still has it.
    out->imageOffset = lookup - image.bias;
    const ImageFile* file = FileOf(index);
    Debug::ElfSymbolMatch match;
    if (file->table.count == 0 || !Debug::LookupElfSymbol(file->table, lookup - image.bias, &match)) {
        return;
    }
    DemangleSymbol(match.name, out->symbol, sizeof(out->symbol));
    out->symbolStart = match.start + image.bias;
    // Counted from address and not from lookup, so a return address shows the place where
    // execution would go on.
    out->offset = static_cast<uint32_t>(address - out->symbolStart);
}

// Unlike SymbolizeAddress it never steps back by one, so it suits the address of a function or
// instruction rather than a return address. On failure a buffer with room holds an empty string.
bool GetSymbolName(uint64_t address, char* buffer, size_t size, bool demangle) {
    if (size == 0) {
        return false;
    }
    buffer[0] = '\0';
    const int index = FindImage(address);
    if (index < 0) {
        return false;
    }
    const ImageFile* file = FileOf(index);
    Debug::ElfSymbolMatch match;
    if (file->table.count == 0 || !Debug::LookupElfSymbol(file->table, address - g_images[index].bias, &match)) {
        return false;
    }
    if (demangle) {
        DemangleSymbol(match.name, buffer, size);
    } else {
        CopyText(buffer, size, match.name);
    }
    return true;
}

// 0 stands for the start of a symbol as well as for no symbol found.
uint32_t AddressOffsetInSymbol(uint64_t address) {
    FrameSymbol symbol;
    SymbolizeAddress(address, true, &symbol);
    return symbol.symbolStart != 0 ? symbol.offset : 0;
}

void NameThreadAfterFunction(uint64_t address) {
    char name[512];
    if (GetSymbolName(address, name, sizeof(name), true)) {
        Platform::SetCurrentThreadName(name);
    }
}

// The path must equal the recorded one exactly, and the first image that matches decides, whether
// it has the name or not. Adding the bias turns the file's address into one of this process; 0
// means not found.
uint64_t FindSymbolInImage(const char* imagePath, const char* name) {
    for (size_t i = 0; imagePath != nullptr && i < g_imageCount; ++i) {
        if (strcmp(g_images[i].path, imagePath) != 0) {
            continue;
        }
        const ImageFile* file = FileOf(static_cast<int>(i));
        Debug::ElfSymbolMatch match;
        return file->table.count != 0 && Debug::FindElfSymbolByName(file->table, name, &match) ? match.start + g_images[i].bias
                                                                                         : 0;
    }
    return 0;
}

// Hashes distances from the load address, so the same stack gives the same digest when the images
// are loaded elsewhere: with an image at 0x7f0000400000, pc 0x7f0000401234 adds 0x1234. A frame
// outside the images adds 0, which keeps its place in the sequence. Frames from kTraceFrames on do
// not count.
void StackSignature(const FrameRecord* frames, uint32_t count, uint8_t out[16]) {
    MD5 digest;
    MD5::Init(&digest);
    for (uint32_t i = 0; i < count && i < kTraceFrames; ++i) {
        const int index = FindImage(frames[i].pc);
        const uint64_t relative = index < 0 ? 0 : frames[i].pc - g_images[index].loadAddress;
        uint8_t bytes[8];
        for (int b = 0; b < 8; ++b) {
            // Lowest byte first whatever the machine's byte order: 0x1234 goes in as 34 12 and six
            // zero bytes.
            bytes[b] = static_cast<uint8_t>(relative >> (8 * b));
        }
        MD5::Update(&digest, bytes, sizeof(bytes));
    }
    MD5::Final(&digest, out);
}

bool DemangleSymbol(const char* name, char* buffer, size_t size) {
    if (size == 0) {
        return false;
    }
    buffer[0] = '\0';
    if (name == nullptr || *name == '\0') {
        return false;
    }
    // One of two leading underscores is dropped, so "__Z3foov" is read as "_Z3foov" and gives
    // "foo()". A C name such as "__libc_start_main" does not demangle and is copied below from
    // name, with both underscores.
    const char* mangled = name[0] == '_' && name[1] == '_' ? name + 1 : name;
    DemangleOut out{buffer, size, 0};
    if (cplus_demangle_v3_callback(mangled, DMGL_PARAMS | DMGL_ANSI, &DemangleAppend, &out) != 0 && out.length > 0) {
        return true;
    }
    // Replaces any partial output of the demangler, so false with a non-empty name still leaves
    // that name to print.
    CopyText(buffer, size, name);
    return false;
}

bool DemangleTypeName(const char* name, char* buffer, size_t size) {
    if (size == 0) {
        return false;
    }
    buffer[0] = '\0';
    if (name == nullptr || *name == '\0') {
        return false;
    }
    DemangleOut out{buffer, size, 0};
    // DMGL_TYPES accepts bare type names as typeid gives them, without the _Z prefix:
    // "St9exception" becomes "std::exception".
    if (cplus_demangle_v3_callback(name, DMGL_PARAMS | DMGL_ANSI | DMGL_TYPES, &DemangleAppend, &out) != 0 &&
        out.length > 0) {
        return true;
    }
    CopyText(buffer, size, name);
    return false;
}

void TextSink::Clear() {
    length_ = 0;
    full_ = false;
    if (capacity_ > 0) {
        buffer_[0] = '\0';
    }
}

// One byte stays free for the terminator, so capacity 8 holds 7 characters. Text that does not fit
// is cut, and full_ stays set until Clear.
void TextSink::AddBytes(const char* text, size_t length) {
    if (capacity_ == 0) {
        return;
    }
    for (size_t i = 0; i < length; ++i) {
        if (length_ + 1 >= capacity_) {
            full_ = true;
            break;
        }
        buffer_[length_++] = text[i];
    }
    buffer_[length_] = '\0';
}

void TextSink::Add(const char* text) {
    if (text != nullptr) {
        AddBytes(text, strlen(text));
    }
}

void TextSink::AddChar(char c, size_t times) {
    for (size_t i = 0; i < times; ++i) {
        AddBytes(&c, 1);
    }
}

// The digits are found lowest first and printed backwards; 16 are enough for 64 bits, and 0 still
// gives one. minimumDigits pads but never cuts: 0x1A3 gives "1A3" for 2 and "000001A3" for 8.
void TextSink::AddHex(uint64_t value, int minimumDigits, bool lowerCase) {
    static const char kLowerHex[] = "0123456789abcdef";
    const char* alphabet = lowerCase ? kLowerHex : kHex;
    char digits[16];
    int n = 0;
    do {
        digits[n++] = alphabet[value & 0xF];
        value >>= 4;
    } while (value != 0);
    for (int i = n; i < minimumDigits; ++i) {
        AddChar('0');
    }
    while (n > 0) {
        AddChar(digits[--n]);
    }
}

void TextSink::AddUnsigned(uint64_t value, int width) {
    // The largest 64-bit value has 20 decimal digits, so 24 are enough.
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = n; i < width; ++i) {
        AddChar(' ');
    }
    while (n > 0) {
        AddChar(digits[--n]);
    }
}

void TextSink::AddDecimal(int64_t value) {
    if (value < 0) {
        AddChar('-');
        // Negated as unsigned, because -value would overflow for the smallest int64_t, which
        // prints correctly as -9223372036854775808 this way.
        AddUnsigned(static_cast<uint64_t>(0) - static_cast<uint64_t>(value));
        return;
    }
    AddUnsigned(static_cast<uint64_t>(value));
}

// Longer text is not cut. Unlike in Add, text must not be null, as strlen reads it.
void TextSink::AddRightAligned(const char* text, size_t width) {
    Pad(this, strlen(text), width);
    Add(text);
}

void GetThreadName(int32_t tid, char* buffer, size_t size) {
    Platform::ReadThreadName(tid, buffer, size);
}

void AppendThreadTrace(int32_t tid, const char* name, const FrameRecord* frames, uint32_t count, TextSink* out) {
    out->Add("Thread 0x");
    // The cast keeps a negative tid at 8 digits; widened directly to 64 bits it would print 16.
    out->AddHex(static_cast<uint32_t>(tid), 8);
    if (name != nullptr && name[0] != '\0') {
        out->AddChar(' ');
        AddQuoted(out, name);
    }
    out->AddChar('\n');
    uint32_t previous = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const FrameRecord& frame = frames[i];
        // Indexes come from FrameSelector, so a jump marks frames it dropped: 4 after 1 prints
        // "...<skipped 2 frames>...".
        if (frame.index > previous + 1) {
            out->Add("...<skipped ");
            out->AddUnsigned(frame.index - previous - 1);
            out->Add(" frames>...\n");
        }
        previous = frame.index;
        FrameSymbol symbol;
        SymbolizeAddress(frame.pc, (frame.flags & kFrameExact) != 0, &symbol);
        out->AddUnsigned(frame.index, 3);
        out->Add(" 0x");
        out->AddHex(frame.pc, 16);
        const size_t identifierLength = strlen(symbol.identifier);
        if (identifierLength != 0) {
            out->AddChar(' ');
            AddQuoted(out, symbol.identifier);
        }
        Pad(out, identifierLength, 36);
        if (symbol.symbol[0] != '\0') {
            out->AddChar(' ');
            out->Add(symbol.symbol);
            if (symbol.offset != 0) {
                out->Add(" + ");
                out->AddUnsigned(symbol.offset);
            }
        }
        if (symbol.imageIndex >= 0) {
            out->Add(" [+0x");
            out->AddHex(symbol.imageOffset, 1);
            out->AddChar(']');
        }
        out->AddChar('\n');
    }
}

void AppendImageLine(const ImageRecord& image, TextSink* out) {
    out->Add("0x");
    out->AddHex(image.loadAddress, 16);
    out->Add(" - 0x");
    // Shows the last byte inside the image: 0x400000 with size 0x1000 ends at 0x400FFF. Size 0 is
    // handled apart, or the end would lie before the start.
    out->AddHex(image.loadAddress + (image.textSize != 0 ? image.textSize - 1 : 0), 16);
    out->AddChar(' ');
    AddQuoted(out, image.identifier);
    Pad(out, strlen(image.identifier), 36);
    out->Add(" (");
    out->Add(image.version);
    out->AddChar(')');
    Pad(out, strlen(image.version), 11);
    out->Add(" <");
    // Bytes in each group, 16 in all, which at walks through without a restart; in hex digits this
    // is the 8-4-4-4-12 form of a UUID.
    static const int kGroups[] = {4, 2, 2, 2, 6};
    int at = 0;
    for (int group = 0; group < 5; ++group) {
        if (group > 0) {
            out->AddChar('-');
        }
        for (int i = 0; i < kGroups[group]; ++i, ++at) {
            out->AddHex(image.uuid[at], 2);
        }
    }
    out->Add("> ");
    AddQuoted(out, image.path);
    out->AddChar('\n');
}

void AppendImageList(TextSink* out) {
    // ForEachImage takes a plain function pointer, so the lambda cannot capture and the sink
    // travels as its context.
    ForEachImage([](const ImageRecord& image, void* context) { AppendImageLine(image, static_cast<TextSink*>(context)); },
                 out, nullptr, 0);
}

void AppendRegisters(const Platform::MachineRegisters& r, bool known, TextSink* out) {
    if (!known) {
        return;
    }
    const struct {
        const char* name;
        uint64_t value;
    } general[] = {
        {"rax", r.rax}, {"rbx", r.rbx}, {"rcx", r.rcx}, {"rdx", r.rdx}, {"rdi", r.rdi},
        {"rsi", r.rsi}, {"rbp", r.rbp}, {"rsp", r.rsp}, {"r8", r.r8},   {"r9", r.r9},
        {"r10", r.r10}, {"r11", r.r11}, {"r12", r.r12}, {"r13", r.r13}, {"r14", r.r14},
        {"r15", r.r15}, {"rip", r.rip}, {"rflags", r.eflags},
    };
    // Gives lines of 5, 5, 5 and 3 registers. The last entry must stay the last index of general:
    // after it line is 4, and one more round would read behind this table.
    static const size_t kLineEnds[] = {4, 9, 14, 17};  // the last register of each line
    size_t line = 0;
    for (size_t i = 0; i < sizeof(general) / sizeof(general[0]); ++i) {
        AddRegister(out, general[i].name, general[i].value, 16);
        if (i == kLineEnds[line]) {
            out->AddChar('\n');
            ++line;
        }
    }
    out->AddChar('\n');
    if (!r.hasFloatingPoint) {
        return;
    }
    AddRegister(out, "mxcsr", r.mxcsr, 8);
    AddRegister(out, "mxcsrmask", r.mxcsrMask, 8);
    out->Add("\n\n");
    for (int i = 0; i < 16; ++i) {
        // The rest of the array is zero, so the name is terminated with one digit or two: 12 gives
        // "xmm12".
        char name[8] = {'x', 'm', 'm', 0, 0, 0};
        if (i < 10) {
            name[3] = static_cast<char>('0' + i);
        } else {
            name[3] = '1';
            name[4] = static_cast<char>('0' + i - 10);
        }
        out->AddRightAligned(name, 10);
        out->Add(" :");
        for (int word = 0; word < 4; ++word) {
            uint32_t value;
            // Each register is shown as four 32-bit words from its lowest bytes up: word 2 is
            // bytes 8 to 11. memcpy reads them without asking for alignment.
            memcpy(&value, r.xmm[i] + word * 4, sizeof(value));
            out->Add(" 0x");
            out->AddHex(value, 8);
        }
        if (i % 2 == 1) {
            out->AddChar('\n');
        }
    }
}

}  // namespace Zentrova::Diagnostics

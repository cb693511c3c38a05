// The layer chain through which every archive file is read and written. A stack is a head layer
// whose `next` chain holds heap copies of the earlier heads; each layer either does the work of a
// request or passes it to `next`. After every push each operation column is one unbroken run from
// the head down to the default layer, so an operation that passes a request down always finds a
// non-null operation below it. Stacks are built once per configuration mask and then only read.
#pragma once

#include <cstdint>

namespace System_Kevra {
struct FileRecord;
}

namespace System_Kevra {

struct IOLayer;
struct IORequest;

// Request codes. A code is the byte offset of its operation in a layer table of 32-bit words (two
// leading words, then one word per operation), the convention of the file stack's request codes.
// Tables here are indexed through OperationIndex, so the same codes serve 64-bit pointers.
enum IORequestCode : uint32_t {
    kIOOpen = 8,
    kIOClose = 12,
    kIORead = 16,           // buffer, position, count (in/out)
    kIOWrite = 20,          // buffer, position, count (in/out)
    kIOFlush = 24,
    kIOGetSize = 28,        // answer in value
    kIOSetEndOfFile = 32,   // value
    kIOSetPosition = 36,    // value
    kIOCacheFlush = 40,     // the plain-file layer closes its file and opens it again
    kIOReleaseCache = 44,   // drop cached data, dirty data included, without writing it
    kIOPhysicalSpan = 48,   // position and count in/out, check
};

inline constexpr uint32_t kIOOperationCount = 11;
inline constexpr uint32_t kIORequestCodes[kIOOperationCount] = {
    kIOOpen,         kIOClose,        kIORead,        kIOWrite,        kIOFlush,       kIOGetSize,
    kIOSetEndOfFile, kIOSetPosition,  kIOCacheFlush,  kIOReleaseCache, kIOPhysicalSpan};

constexpr bool IsRequestCode(uint32_t code) { return code >= kIOOpen && code <= kIOPhysicalSpan && code % 4 == 0; }
// The entry of a code in a layer's operation table.
constexpr uint32_t OperationIndex(uint32_t code) { return (code - kIOOpen) / 4; }

// Called with the layer it was reached through; true on success.
using IOOperation = bool (*)(IOLayer* layer, IORequest* request);

// The operations of a layer, indexed by request code.
struct IOOperations {
    IOOperation entries[kIOOperationCount];

    IOOperation& operator[](uint32_t code) { return entries[OperationIndex(code)]; }
    const IOOperation& operator[](uint32_t code) const { return entries[OperationIndex(code)]; }
};

struct IOLayer {
    uint32_t flags;  // the configuration bits of this layer and of every layer below it
    IOLayer* next;   // the layer below, null at the bottom
    IOOperations operations;
};

// One request down a stack. Requesters zero the whole record before filling it; each operation
// reads the fields its code names.
struct IORequest {
    uint32_t opcode;  // the request code
    FileRecord* file;
    // Open:
    const char* name;        // the name the record stands for
    const char* path;        // plain files: the path to open (null: the name)
    uint32_t mode;           // plain files: the file open mode bits
    uint32_t flags;          // plain files: bit 0 opens on the local stack below the streaming layer;
                             // archive files: kRequestRecordFilled
    uint32_t openFlags;      // the file's open flags
    const void* entry;       // archive files: the block entry (a Zentrova::Kevra::FileEntry)
    uint32_t blockIndex;
    const uint8_t* key;      // cipher layer: key bytes, none for a plain pass
    uint32_t keyLength;
    FileRecord* source;      // MD5-block files: the record whose stored data they check
    int32_t blockSize;       // MD5-block files
    void* memoryBuffer;      // memory files: the caller's buffer, or null
    // Read, write, span:
    void* buffer;
    uint64_t position;
    uint32_t count;          // asked for on the way in, done on the way out
    uint8_t check;           // span: check that the bytes are local
    // Get size, set end of file, set position:
    uint64_t value;
};

// A zeroed request of code for file.
inline IORequest MakeIORequest(uint32_t code, FileRecord* file) {
    IORequest request{};
    request.opcode = code;
    request.file = file;
    return request;
}

// Archive-file open: the record already holds its entry, index, position and name.
inline constexpr uint32_t kRequestRecordFilled = 0x10000;

// The bottom of every stack: every request answers false except the span, which answers true.
extern const IOLayer DefaultIOLayer;

// Calls the layer's operation for the request's code; false for a code that names no operation.
inline bool CallIOLayer(IOLayer* layer, IORequest* request) {
    if (layer == nullptr || !IsRequestCode(request->opcode)) {
        return false;
    }
    return layer->operations[request->opcode](layer, request);
}

// Hands the request to the layer below the one an operation was reached through. An operation that
// sends a request of another code, one its layer has no operation for, calls its own record instead
// (CallIOLayer(layer, ...)): after compaction that record's entry for the code is already the next
// operation below.
inline bool PassIODown(IOLayer* layer, IORequest* request) { return CallIOLayer(layer->next, request); }

// Puts table on top of head: the old head moves into a heap copy that becomes head->next, the
// table's record is copied into head, the flags are joined and the columns compacted. False (head
// unchanged) when the copy cannot be allocated.
bool PushIOLayer(IOLayer* head, const IOLayer* table);
// CompactIOLayerSlot for every request code in order.
void CompactIOLayers(IOLayer* head);
// When the head's operation for code is null, moves the column up by one record: each record takes
// its next's operation and the last record gets null.
void CompactIOLayerSlot(IOLayer* head, uint32_t code);
// Frees the heap copies below head (not head itself) and clears head->next.
void FreeIOLayerChain(IOLayer* head);

// Configuration bits that select layers.
enum IOStackBits : uint32_t {
    kStackPlainFile = 0x1,
    kStackArchive = 0x2,
    kStackMemoryFile = 0x4,
    kStackDigest = 0x8,
    kStackMutex = 0x10,
    kStackCipher = 0x20,
    kStackStreaming = 0x40,
    kStackAlignedUnit = 0x80,
    kStackUnitChecksum = 0x100,
    kStackDeltaMetadata = 0x200,
    kStackDelta = 0x400,
    kStackMd5Block = 0x4000,
    kStackNoOffset = 0x8000  // the offset layer is pushed when this bit is clear
};

// The tables a stack is built from, one per layer (null: nothing is pushed for it).
struct IOLayerSet {
    const IOLayer* archive;
    const IOLayer* memoryFile;
    const IOLayer* plainFile;
    const IOLayer* offset;
    const IOLayer* delta;
    const IOLayer* digest;
    const IOLayer* streaming;
    const IOLayer* cipher;
    const IOLayer* unitChecksum;
    const IOLayer* alignUnit;
    const IOLayer* deltaMetadata;
    const IOLayer* md5Block;
    const IOLayer* mutex;
};

// The library's own set (IOLayers.h), with the tables registered for the bits 0x20 and 0x40 in
// place of the library's own at the moment of the call.
IOLayerSet LibraryLayers();

// Pushes onto head (a copy of the default layer) the layers of mask, bottom to top: one base layer
// (archive 0x2, else memory file 0x4, else plain file 0x1, else none), the offset layer (unless
// 0x8000), delta 0x400, whole-file digest 0x8, streaming 0x40, cipher 0x20, the unit-checksum layer
// and above it the aligned-unit layer for 0x100, delta metadata 0x200, MD5 blocks 0x4000 and the
// mutex layer 0x10. False when memory runs out (head then holds a partial chain to free).
bool BuildIOStack(uint32_t mask, const IOLayerSet& layers, IOLayer* head);

// The process's shared stacks, one per configuration mask, freed at exit. Thread-safe.
class IOStackManager {
public:
    // The head of the stack for mask (BuildIOStack over LibraryLayers), built on first use; null
    // when it cannot be built.
    static IOLayer* GetStack(uint32_t mask);

    // Names the table of a bit whose operations belong to the streaming storage, a module above this
    // library: 0x40 (its streaming layer) and 0x20 (the Salsa20 layer: this library's open with the
    // storage's read, write and close). Stacks built later push it in place of the library's own
    // table, which passes requests through; built stacks do not change. False for another bit, a
    // null table, or a bit that has one already.
    static bool RegisterLayer(uint32_t bit, const IOLayer* table);
};

// The shared stack of configuration mask 1, whose lowest pushed layer serves plain files.
IOLayer* GetBaseFileStack();

}  // namespace System_Kevra

namespace Zentrova::Kevra {

using FileObject = System_Kevra::FileRecord;

// An archive file and the head of its stack.
struct IOStream {
    FileObject* file;
    System_Kevra::IOLayer* stack;
};

// Reads count bytes at position through the stream's stack; false when the stack is missing or the
// read fails. countRead, when given, receives the count the layers report.
bool IOReadAt(const IOStream* stream, uint64_t position, void* buffer, uint32_t count,
              uint32_t* countRead = nullptr);

}  // namespace Zentrova::Kevra

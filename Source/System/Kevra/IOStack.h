// The layer chain through which every archive file is read and written. A stack is a head layer
// whose `next` chain holds heap copies of the earlier heads; each layer either does the work of a
// request or passes it to `next`. After every push each operation column is one unbroken run from
// the head down to the default layer, so an operation that passes a request down always finds a
// non-null operation below it. Stacks are built once per configuration mask and then only read.
#pragma once

#include <cstdint>

namespace Zentrova::Kevra {
struct FileObject;
}

namespace System_Kevra {

struct IOLayer;
struct IORequest;

// Operation codes: the index of the operation in a layer's table.
enum IOOpcode : uint32_t {
    kIOOpen = 0,
    kIOClose,
    kIORead,                  // position, count (in/out), buffer
    kIOWrite,                 // position, count (in/out), buffer
    kIOFlush,
    kIOGetSize,               // answer in value
    kIOSetSize,               // value
    kIOSetPosition,           // value
    kIOReopen,
    kIOFlushCache,            // drop what a layer caches for the file
    kIOPhysicalAddressSpan,   // position and count in/out, flags bit 0: check
    kIOOpcodeCount
};

// Called with the layer it was reached through; true on success.
using IOOperation = bool (*)(IOLayer* layer, IORequest* request);

struct IOLayer {
    uint32_t flags;  // the configuration bits of this layer and of every layer below it
    IOLayer* next;   // the layer below, null at the bottom
    IOOperation operations[kIOOpcodeCount];
};

// One request down a stack. Requesters zero the whole record before filling it.
struct IORequest {
    uint32_t opcode;
    Zentrova::Kevra::FileObject* file;
    const char* name;   // open: the name to open, null for the archive's own name
    uint32_t mode;      // open: the file open mode bits
    uint32_t flags;     // open: bit 0 asks for the local stack below the streaming layer
    void* buffer;       // read, write
    uint64_t position;  // read, write, span
    uint32_t count;     // read, write, span: asked for on the way in, done on the way out
    uint64_t value;     // set size, set position; get size answers here
};

// The bottom of every stack: opcodes up to the cache flush answer false, the span answers true.
extern const IOLayer DefaultIOLayer;

// Calls the layer's operation for the request's opcode; false for an opcode out of range.
inline bool CallIOLayer(IOLayer* layer, IORequest* request) {
    if (layer == nullptr || request->opcode >= kIOOpcodeCount) {
        return false;
    }
    return layer->operations[request->opcode](layer, request);
}

// Hands the request to the layer below the one an operation was reached through.
inline bool PassIODown(IOLayer* layer, IORequest* request) { return CallIOLayer(layer->next, request); }

// Puts table on top of head: the old head moves into a heap copy that becomes head->next, the
// table's record is copied into head, the flags are joined and the columns compacted. False (head
// unchanged) when the copy cannot be allocated.
bool PushIOLayer(IOLayer* head, const IOLayer* table);
// CompactIOLayerSlot for every opcode in order.
void CompactIOLayers(IOLayer* head);
// When the head's operation for opcode is null, moves the column up by one record: each record takes
// its next's operation and the last record gets null.
void CompactIOLayerSlot(IOLayer* head, uint32_t opcode);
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

// The process's shared stacks, one per configuration mask, freed at exit. Thread-safe.
class IOStackManager {
public:
    // The head of the stack for mask, built on first use; null when it cannot be built.
    static IOLayer* GetStack(uint32_t mask);

    // Names the table that a layer bit pushes (bit 0x100 takes two, pushed in the order given; bit
    // 0x8000 is pushed when the mask lacks it). Call before the first stack that uses the bit is built:
    // built stacks do not change. False for a bit that selects no layer or when its slots are full.
    static bool RegisterLayer(uint32_t bit, const IOLayer* table);
};

// The shared stack of configuration mask 1, whose lowest pushed layer serves plain files.
IOLayer* GetBaseFileStack();

}  // namespace System_Kevra

namespace Zentrova::Kevra {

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

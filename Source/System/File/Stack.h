// The file stack: every file operation of the process is a Request handed to the top layer of one
// process-wide chain of layers. A layer is built from a 32-slot operation table; an operation either
// does the work or passes the request to the layer below, and an empty slot passes it at once. From
// the top the chain normally holds the streaming layer (while streaming storage runs), the POSIX
// layer and a default layer that answers false. The first request meets a bootstrap layer, which
// builds the POSIX-over-default stack and runs the request on it.
//
// Layers are reference counted (atomic); pushing, popping and swapping layers is done while no other
// thread starts file operations. Operations themselves run on many threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Zentrova::File {

// ---- Records -----------------------------------------------------------------------------------

// Attribute bits of FileInfo.
enum : uint32_t { kAttributeReadOnly = 1, kAttributeFile = 32, kAttributeDirectory = 64 };
// Kinds of a path.
enum : uint32_t { kKindMissing = 0, kKindFile = 1, kKindDirectory = 2 };

struct FileInfo {
    const char* name;           // null for a path; the handle's name for an open file
    uint64_t size;
    uint64_t storedSize;        // the size again, or 0 for a file the streaming layer serves
    uint32_t attributes;
    int64_t time;               // nanoseconds since 2000-01-01 00:00:00 UTC (the modification time)
    int64_t modificationTime;   // the same clock; what SetFileInfo applies
    int64_t reservedTime;       // always 0
    uint32_t kind;
    uint8_t regular;            // 1 for a regular file
};

struct FileHandle {
    int32_t descriptor;
    uint32_t mode;              // the open-mode bits it was opened with
    uint8_t infoValid;          // 1 while info reflects the file; every write clears it
    FileInfo info;              // info.name points at name
    void* layerData;            // owned by an upper layer; while it points at a nonzero word the
                                // sizes in info are not refreshed from the system
    char* namePointer;          // points at name
    uint32_t nameCapacity;      // bytes of name, terminator included
    char name[];                // the path as opened, allocated with the record
};

struct DirEntry {
    const char* directory;      // the directory's path exactly as the walk received it
    const char* name;
    void* context;
    uint8_t isDirectory;
};
using DirCallback = bool (*)(const DirEntry* entry);

// Results of a preallocation.
enum : uint32_t {
    kPreallocateNone = 1,
    kPreallocateZeroFilled = 3,
    kPreallocateFileSystem = 4,
    kPreallocateCancelled = 5
};
using PreallocateProgress = bool (*)(uint64_t bytesWritten, void* context);

struct PreallocateInfo {
    uint64_t size = 0;
    uint32_t result = kPreallocateNone;
    PreallocateProgress progress = nullptr;
    void* progressContext = nullptr;
    uint32_t chunkSize = 1000000;
};

struct Request {
    uint32_t opcode;            // slot x 4
    const char* path;
    const char* path2;          // the target of Move and Copy
    FileHandle* file;           // input for an open file, output of Open
    FileInfo* info;             // infoStore for path queries; the handle's record for open files
    FileInfo infoStore;
    uint32_t setMask;           // SetFileInfo: 4 attributes, 16 modification time; cleared as applied
    uint32_t mode;              // Open: open mode; ProcessDirFast: links as files; SetCacheMode: 64
    void* buffer;
    uint32_t count;             // in: bytes to transfer; out: bytes transferred
    int64_t value;
    int64_t value2;
    uint32_t whence;            // 0 start, 1 current, 2 end
    char* outBuffer;
    uint32_t outSize;
    uint8_t createFlags;        // bit 0: CreateDirectory creates the missing parents
    uint8_t resolveLinks;       // bit 0: MakeAbsolutePath resolves symbolic links
    void* context;
    DirCallback callback;
    PreallocateInfo* prealloc;
    uint8_t overwrite;          // bit 0: Copy may replace the target
    uint8_t openUmask;          // bit 0: CreateDirectory gives the full folder permissions
    uint8_t fileFlag;
    uint32_t ioFlags;           // passed by the read and write fronts; no layer reads it
};

// Set-mask bits of SetFileInfo.
enum : uint32_t { kSetAttributes = 4, kSetModificationTime = 16 };

// Slots of the operation table; the opcode of a request is the slot times 4.
enum Slot : uint32_t {
    kSlotReserved0 = 0,
    kSlotSetWorkingDirectory = 1,
    kSlotClose = 2,
    kSlotReserved3 = 3,
    kSlotGetWorkingDirectory = 4,
    kSlotProcessDirFast = 5,
    kSlotExists = 6,
    kSlotFlush = 7,
    kSlotGetFileInfo = 8,
    kSlotGetFreeSpace = 9,
    kSlotGetPosition = 10,
    kSlotGetRootLength = 11,
    kSlotIsAbsolutePath = 12,
    kSlotIsFileLocked = 13,
    kSlotMakeAbsolutePath = 14,
    kSlotCreateDirectory = 15,
    kSlotMove = 16,
    kSlotCopy = 17,
    kSlotOpen = 18,
    kSlotRead = 19,
    kSlotReadAt = 20,
    kSlotRemoveDirectory = 21,
    kSlotSetCacheMode = 22,
    kSlotSetEndOfFile = 23,
    kSlotSetFileInfo = 24,
    kSlotSetPosition = 25,
    kSlotFileFlag = 26,
    kSlotRange = 27,
    kSlotDelete = 28,
    kSlotWrite = 29,
    kSlotWriteAt = 30,
    kSlotShutdown = 31,
    kSlotCount = 32
};
constexpr uint32_t OpcodeOf(Slot slot) { return static_cast<uint32_t>(slot) * 4; }

// ---- Layers ------------------------------------------------------------------------------------

struct StackLayer;

// A counted pointer to a layer. Assigning takes the new reference before dropping the old one; the
// last release of a layer first releases the layer below, then frees the layer.
class StackRef {
public:
    // A reference to the current stack's top layer (null when there is none).
    StackRef();
    // A reference to layer (null allowed).
    explicit StackRef(StackLayer* layer);
    StackRef(const StackRef& other);
    StackRef(StackRef&& other) noexcept;
    StackRef& operator=(const StackRef& other);
    StackRef& operator=(StackRef&& other) noexcept;
    ~StackRef();

    void Assign(StackLayer* layer);
    void Reset() { Assign(nullptr); }
    StackLayer* Get() const { return layer_; }
    StackLayer* operator->() const { return layer_; }
    explicit operator bool() const { return layer_ != nullptr; }

private:
    StackLayer* layer_ = nullptr;
};

// An operation gets a reference to the layer that owns it and the request; true on success.
using StackOperation = bool (*)(StackRef& self, Request* request);

struct StackOps {
    StackOperation ops[kSlotCount];
};

struct StackLayer {
    StackRef next{nullptr};         // the layer below, null at the bottom
    StackOperation ops[kSlotCount];
    const StackOps* identity;       // the table the layer was built from
    std::atomic<uint32_t> refCount;
};

// A holder of a stack: the reference to its top layer.
struct StackHolder {
    StackRef top{nullptr};
};

// Drops one reference of a layer (null is ignored).
void ReleaseLayer(StackLayer* layer);
// A new layer from table with one reference, owned by the caller; null for a null table.
StackLayer* NewLayer(const StackOps* table);

// Runs a request on the stack that stackRef refers to: the first layer from there down whose slot
// for the opcode is filled handles it. False, with the thread's error state untouched, when none
// does or the opcode is outside the table.
bool Dispatch(const StackRef& stackRef, Request* request);
// Hands a request to the layer below self; the way an operation passes on what it does not serve.
bool PassDown(const StackRef& self, Request* request);

// The holder of the current stack, created with a bootstrap layer on first use.
StackHolder* GetCurrentStack();
// The part of the current stack below the streaming layer: the layer under the streaming layer when
// that is on the stack and has one below it, else the top.
StackRef LocalStackRef();
void LocalStackRef(StackRef* ref);
// The table whose identity LocalStackRef looks for (the streaming layer names it at start-up).
void SetStreamingTable(const StackOps* table);

// Puts a new layer built from table on top of the holder's stack.
void PushLayer(StackHolder* holder, const StackOps* table);
// Removes the top layer when its identity is table; false (nothing changed) otherwise.
bool PopLayer(StackHolder* holder, const StackOps* table);
// The first layer from the top whose identity is table, or null.
void FindLayer(StackRef* result, StackHolder* holder, const StackOps* table);
void FindLayer(StackRef* result, const StackOps* table);
// A new chain of fresh layers, one for each layer of the holder's stack, in the same order.
void CloneStack(StackHolder* holder, StackRef* result);
// Makes the holder's stack current (a fresh bootstrap layer when it is empty); the previous current
// stack is left in the holder.
void SwapCurrentStack(StackHolder* holder);
// In every layer of the current stack, a slot that holds oldTable's operation for that slot gets
// newTable's, and an identity of oldTable becomes newTable.
void ReplaceLayerTable(const StackOps* oldTable, const StackOps* newTable);
// Dispatches Shutdown on the current stack, then releases it; the next file operation starts again
// from a bootstrap layer.
void ShutdownFileStack();

// The tables of this module: bootstrap (every slot installs the default stack), default (every slot
// answers false except Shutdown, which answers true) and POSIX (Posix.h).
extern const StackOps kBootstrapOps;
extern const StackOps kDefaultOps;
extern const StackOps PosixOps;

// Every slot of the bootstrap table: builds POSIX over default, makes it current in place of the
// bootstrap layer and runs the request on it.
bool InstallDefaultStack(StackRef& self, Request* request);

}  // namespace Zentrova::File

// The streaming layer of the file stack: while streaming runs it sits above the POSIX layer and
// makes every file of the current manifest look like a complete local file. Opening one gives a
// streaming handle backed by the file's partial storage (at the file's own path, on the stack below
// this layer) and its storage record; reads fetch missing chunks on the calling thread; listings,
// existence tests and file information include the manifest's files; deleting them does nothing.
// Requests about anything else pass down unchanged.
//
// A streaming handle is the file stack's handle record whose layerData points at a StreamingRecord;
// handles of other layers have none. It is also the file context through which the fetch queue and
// the locality helpers reach a file's storage record. All opens of one file share one handle, which
// the last close frees.
//
// Threads: handlers run on their callers' threads; the registry mutex serialises open, close and
// teardown, and reads hold a reference of the storage record.
#pragma once

#include <cstdint>

#include "System/File/Posix.h"
#include "System/File/Stack.h"
#include "System/Lock/Lock.h"
#include "System/Streaming/StorageRecord.h"

namespace Zentrova::Streaming {

// What a streaming handle's layerData points at. Its first words are the file layer's upper-layer
// record (ownsSizes is 1, so the sizes in info are the manifest's), followed by the storage record.
struct StreamingRecord {
    File::UpperLayerFileData header;  // reserved[0]: the file id; reserved[1]: the open count
    Storage::StorageRef storage;

    int32_t FileId() const { return static_cast<int32_t>(header.reserved[0]); }
    int32_t OpenCount() const { return static_cast<int32_t>(header.reserved[1]); }
};

namespace FileStack_Streaming {

// The layer's operation table (its address is the layer's identity).
extern const File::StackOps kTable;

bool StreamingOpen(File::StackRef& self, File::Request* request);

}  // namespace FileStack_Streaming

// Whether streaming runs and the current manifest streams the path.
bool IsStreamedFile(const char* path);

// Reads amount bytes at offset of the record's file into buffer: local chunks from the store, missing
// ones from the HTTP source (stored as they arrive). The amount is cut at the end of the file. False
// for no buffer or an offset at or past the end, and (code 104, category 4) when a piece fails.
bool FetchData(Storage::StorageRecord* record, uint64_t offset, uint64_t* amount, void* buffer);

// The storage record of a streaming handle (none for other handles).
Storage::StorageRef GetHandleStorageRecord(File::FileHandle* handle);
void ReleaseHandleStorageRecord(Storage::StorageRef* record);
// The streaming record of a handle, or null for handles of other layers.
StreamingRecord* GetStreamingRecord(File::FileHandle* handle);

// The registry of open streaming handles (its mutex).
Lock::Mutex* OpenFileRegistryLock();
size_t OpenStreamingFileCount();

// Shuts streaming down, then frees every registered handle.
void CloseAllStreamingFiles();
// Stops the queue, clears the streaming switch and the current manifest, and removes the layer.
void ShutdownStreaming();
// Pops the layer when it is the top of the current stack, then tears its state down. True when popped.
bool RemoveStreamingLayer();
// Names the layer for the local stack and puts it on top of the current stack.
void PushStreamingLayer();

// ---- Switches ----------------------------------------------------------------------------------------
bool IsStreamingEnabled();
void SetStreamingEnabled(bool enabled);
// Whether a close flushes the handle first (set at start).
void SetFlushOnClose(bool flush);
bool GetFlushOnClose();
// Positioned writes to streamed files reach their stores only while this is set (clear at start).
void SetStorageWritesAllowed(bool allowed);
bool GetStorageWritesAllowed();
// Allows positioned writes to streamed files on the calling thread while it lives, whatever the
// process-wide switch says: for the download's writes of its pieces, never for the archive
// library's writes on other threads.
class ThreadStorageWrites {
public:
    ThreadStorageWrites();
    ~ThreadStorageWrites();
    ThreadStorageWrites(const ThreadStorageWrites&) = delete;
    ThreadStorageWrites& operator=(const ThreadStorageWrites&) = delete;

private:
    bool before_;
};
// While set, positioned writes to streamed files only mark their ranges present.
void SetMarkOnlyWrites(bool markOnly);
bool GetMarkOnlyWrites();

}  // namespace Zentrova::Streaming

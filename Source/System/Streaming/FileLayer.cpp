/*
 * Puts a layer on the file stack that answers for the files the manifest names and passes other
 * requests down. Opening such a file makes one handle per file id, shared by later opens, with a
 * storage record whose data lives on the layers below. Positioned reads go from the handle to its
 * storage and through FetchData, which joins local pieces and remote fetches into one result. One
 * mutex guards the handle map and the open counts. At shutdown the queue stops first, then the
 * layer leaves the stack and its teardown frees the handles.
 */
#include "System/Streaming/FileLayer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>

#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/Streaming/FetchQueue.h"
#include "System/Streaming/Locality.h"
#include "System/Streaming/ManifestInfo.h"
#include "System/Streaming/StreamingErrors.h"
#include "System/String/String.h"

namespace Zentrova::Streaming {

namespace {

// Bit of an open request's mode that picks SplitPartialFile as the store. It counts for the open
// that creates the store; a later open shares what is there.
constexpr uint32_t kSplitStorageMode = 0x8000;
constexpr uint32_t kListingName = 1024;
constexpr int32_t kReadErrorCode = 104;
// The longest chunk-aligned piece one remote fetch takes straight into the reader's buffer.
constexpr uint64_t kMaxAlignedPiece = 64ULL << 20;
// How often a read measures again when local chunks went remote under it.
constexpr int kLocalRetries = 3;

// Read by IsStreamedFile, and so by deletes. The open, exists and info handlers go by the manifest
// alone.
std::atomic<bool> g_enabled{false};
std::atomic<bool> g_flushOnClose{true};
// Writes into storage need this process-wide permission or the calling thread's own one below;
// either is enough.
std::atomic<bool> g_storageWrites{false};
// When set, a permitted write marks its range local and leaves the buffer unread, so the bytes
// must already be in the storage.
std::atomic<bool> g_markOnly{false};
thread_local bool t_storageWrites = false;

// Open streaming handles by file id. Made on first use and kept for the process (teardown empties
// it), so a late close never meets a destroyed registry.
struct Registry {
    Registry() { Lock::InitMutex(&mutex); }
    Lock::Mutex mutex;
    std::map<int32_t, File::FileHandle*> handles;
};

Registry& TheRegistry() {
    static Registry* registry = new Registry();
    return *registry;
}

// Leaves the map alone: both callers hold the registry lock and take the entry out themselves.
void FreeStreamingHandle(File::FileHandle* handle) {
    auto* record = static_cast<StreamingRecord*>(handle->layerData);
    handle->layerData = nullptr;
    delete record;
    File::FreeHandle(handle);
}

// Frees handles whatever their open count, so pointers still held by callers are dead afterwards.
// The map is emptied at the end, which lets a second call find nothing to free.
void FreeAllHandles() {
    Registry& registry = TheRegistry();
    Lock::ScopedLock guard(&registry.mutex);
    for (auto& [id, handle] : registry.handles) {
        FreeStreamingHandle(handle);
    }
    registry.handles.clear();
}

// Streaming stops: the queue leaves its slot and stops, the switch goes off, the manifest is let go.
// True when streaming was running.
bool StopStreaming() {
    // The exchange lets one of several simultaneous callers through; the others get false and do
    // not stop anything a second time.
    if (!g_enabled.exchange(false)) {
        return false;
    }
    // Emptying the slot first means new fetches are refused while the old queue winds down.
    if (IQueue* queue = SetCurrentQueue(nullptr)) {
        queue->Stop();
    }
    ReleaseManifest();
    return true;
}

// A manifest size of 0 stands for a folder here, so an entry of 0 bytes is reported as a directory
// and one of 1 byte as a file.
uint32_t KindOfSize(int64_t size) { return size != 0 ? File::kKindFile : File::kKindDirectory; }

void FillInfo(File::FileInfo* info, const char* name, int64_t size) {
    *info = File::FileInfo{};
    info->name = name;
    info->size = static_cast<uint64_t>(size);
    info->storedSize = 0;
    info->attributes = File::kAttributeFile;
    info->kind = KindOfSize(size);
    info->regular = size != 0 ? 1 : 0;
}

// The manifest's facts of a streamed path; false when the path is not streamed.
struct StreamedEntry {
    int32_t id = -1;
    int64_t size = 0;
    int32_t fileVersion = 0;
};

// Copies the facts out while it holds the manifest, so the caller needs no pointer into a manifest
// that may be replaced. When it answers false, out is unchanged.
bool FindStreamedEntry(const char* path, StreamedEntry* out) {
    if (path == nullptr) {
        return false;
    }
    const ManifestPtr manifest = GetManifestInfo();
    const int32_t id = manifest->LookupFile(path);
    const FileItem* entry = id >= 0 ? manifest->FindFileByKey(id) : nullptr;
    if (entry == nullptr) {
        return false;
    }
    out->id = id;
    out->size = entry->size;
    out->fileVersion = entry->GetFileVersion();
    return true;
}

// ---- Handlers ------------------------------------------------------------------------------------------

bool CloseOp(File::StackRef& self, File::Request* request) {
    File::FileHandle* handle = request->file;
    StreamingRecord* record = GetStreamingRecord(handle);
    if (record == nullptr) {
        return File::PassDown(self, request);
    }
    // Done before the registry lock is taken, so the trip through the file stack does not run
    // under it.
    if (g_flushOnClose && record->storage) {
        File::Flush(handle);
    }
    Registry& registry = TheRegistry();
    Lock::ScopedLock guard(&registry.mutex);
    // After two opens the count is 2: the first close makes it 1 and returns with the handle
    // alive, the second makes it 0 and goes on to free it.
    if (record->storage && --record->header.reserved[1] > 0) {
        return true;
    }
    // The entry goes only if it is this very handle; another handle registered under the same id
    // stays.
    auto registered = registry.handles.find(record->FileId());
    if (registered != registry.handles.end() && registered->second == handle) {
        registry.handles.erase(registered);
    }
    record->storage.Reset();
    FreeStreamingHandle(handle);
    // The handle is gone, so the request must not keep pointing to it.
    request->file = nullptr;
    return true;
}

// Collects the names from the layers below and from the manifest in one map, then calls the caller
// for each name once. A name found in both keeps the folder flag from below, since emplace does
// not overwrite.
bool ProcessDirFastOp(File::StackRef& self, File::Request* request) {
    if (request->callback == nullptr || request->path == nullptr) {
        return File::PassDown(self, request);
    }
    // name -> is a folder; byte-wise order.
    std::map<std::string, bool> entries;
    // The walk runs on a copy, so the caller's own callback and context are still in the request
    // for the final pass.
    File::Request below = *request;
    below.context = &entries;
    below.callback = [](const File::DirEntry* entry) {
        static_cast<std::map<std::string, bool>*>(entry->context)->emplace(entry->name, entry->isDirectory != 0);
        return true;
    };
    const bool listed = File::PassDown(self, &below);
    const ManifestPtr manifest = GetManifestInfo();
    bool fromManifest = false;
    for (const std::string& name : manifest->ListDirectoryFiles(request->path)) {
        // emplace must stay on the left of ||: with fromManifest first, the short circuit would
        // stop adding names after the first new one.
        fromManifest = entries.emplace(name, false).second || fromManifest;
    }
    for (std::string name : manifest->ListSubdirectories(request->path)) {
        if (!name.empty()) {
            // The manifest's folder names end in one character more than the names from the walk.
            // Without the cut the same folder would be listed twice.
            name.pop_back();
        }
        fromManifest = entries.emplace(name, true).second || fromManifest;
    }
    // A folder that neither exists nor holds manifest files stays a failed walk.
    if (!listed && !fromManifest && entries.empty()) {
        return false;
    }
    for (const auto& [name, isDirectory] : entries) {
        char copy[kListingName];
        String::Copy(copy, name.c_str(), sizeof(copy));
        File::DirEntry entry{request->path, copy, request->context, static_cast<uint8_t>(isDirectory ? 1 : 0)};
        // The entry points to a buffer of this loop turn, so a callback that wants the name later
        // must copy it. Answering false ends the walk and makes it fail.
        if (!request->callback(&entry)) {
            return false;
        }
    }
    return true;
}

bool ExistsOp(File::StackRef& self, File::Request* request) {
    if (request->path == nullptr) {
        return false;
    }
    StreamedEntry entry;
    if (!FindStreamedEntry(request->path, &entry)) {
        return File::PassDown(self, request);
    }
    // The answer must outlive this handler, so without a caller's info it goes into the request
    // itself.
    if (request->info == nullptr) {
        request->info = &request->infoStore;
    }
    request->info->kind = KindOfSize(entry.size);
    return true;
}

bool FlushOp(File::StackRef& self, File::Request* request) {
    StreamingRecord* record = GetStreamingRecord(request->file);
    if (record == nullptr) {
        // Other handles are flushed by the layers that made them.
        return File::PassDown(self, request);
    }
    Storage::StorageRef hold = record->storage;
    return true;
}

// For a handle the answer points into its record and lasts as long as the handle does. For a path
// it is written to the caller's info or to the request's own store.
bool GetFileInfoOp(File::StackRef& self, File::Request* request) {
    if (request->file != nullptr) {
        StreamingRecord* record = GetStreamingRecord(request->file);
        if (record == nullptr) {
            return File::PassDown(self, request);
        }
        const ManifestPtr manifest = GetManifestInfo();
        // A file that has left the manifest keeps the info it had.
        if (const FileItem* entry = manifest->FindFileByKey(record->FileId())) {
            // Written only when the manifest changed it: readers of the record take no lock.
            const auto size = static_cast<uint64_t>(entry->size);
            if (std::atomic_ref<uint64_t>(record->header.info.size).load() != size) {
                Lock::ScopedLock guard(OpenFileRegistryLock());
                std::atomic_ref<uint64_t>(record->header.info.size).store(size);
            }
        }
        request->info = &record->header.info;
        return true;
    }
    if (request->path == nullptr) {
        return true;
    }
    StreamedEntry entry;
    if (!FindStreamedEntry(request->path, &entry)) {
        return File::PassDown(self, request);
    }
    if (request->info == nullptr) {
        request->info = &request->infoStore;
    }
    FillInfo(request->info, request->path, entry.size);
    // A local file under the name gives its times; size and kind stay the manifest's (the local one is
    // the storage file, bitfield and trailer included).
    File::Request below = *request;
    // Pointing the copy at its own store keeps the layers below from overwriting the manifest's
    // size. If they do not know the file, the times keep their defaults.
    below.info = &below.infoStore;
    below.infoStore = File::FileInfo{};
    if (File::PassDown(self, &below) && below.info != nullptr) {
        request->info->time = below.info->time;
        request->info->modificationTime = below.info->modificationTime;
    }
    return true;
}

// A streaming handle has no sequential read; its data is read by position through ReadAtOp.
bool ReadOp(File::StackRef& self, File::Request* request) {
    if (request->file != nullptr && GetStreamingRecord(request->file) != nullptr) {
        return false;
    }
    return File::PassDown(self, request);
}

bool ReadAtOp(File::StackRef& self, File::Request* request) {
    StreamingRecord* record = GetStreamingRecord(request->file);
    if (record == nullptr) {
        return File::PassDown(self, request);
    }
    // This reference keeps the storage alive for the whole read, even if another thread closes the
    // handle meanwhile.
    const Storage::StorageRef storage = record->storage;
    // The count is unsigned: one of 2 GiB or more is that many bytes, never a negative amount.
    uint64_t amount = request->count;
    // Reads are cut at the end of the data: with 100 bytes, 50 wanted at 90 give a count of 10. A
    // read at 100 fails instead of giving 0 bytes, and so does a position of -1, which becomes a
    // huge unsigned offset.
    const bool ok = storage && FetchData(storage.Get(), static_cast<uint64_t>(request->value), &amount, request->buffer);
    if (ok) {
        request->count = static_cast<uint32_t>(amount);
    }
    return ok;
}

// While streaming is on, deleting a streamed file reports success and removes nothing. With
// streaming off the request goes down like any other.
bool DeleteOp(File::StackRef& self, File::Request* request) {
    if (IsStreamedFile(request->path)) {
        return true;
    }
    return File::PassDown(self, request);
}

bool WriteAtOp(File::StackRef& self, File::Request* request) {
    StreamingRecord* record = GetStreamingRecord(request->file);
    if (record == nullptr) {
        return File::PassDown(self, request);
    }
    const Storage::StorageRef storage = record->storage;
    // The sign is checked before the cast below, which would turn a negative position into a huge
    // offset.
    if (!(g_storageWrites || t_storageWrites) || !storage || !storage->HasStore() || request->value < 0) {
        return false;
    }
    const auto offset = static_cast<uint64_t>(request->value);
    if (g_markOnly) {
        return storage->MarkLocal(offset, request->count);
    }
    return storage->WriteRange(request->buffer, offset, request->count);
}

// The worker stops before the handles go, and the lower layers are torn down last. After
// RemoveStreamingLayer's usual caller, streaming is already stopped and the first call does
// nothing.
bool TeardownOp(File::StackRef& self, File::Request* request) {
    StopStreaming();
    FreeAllHandles();
    return File::PassDown(self, request);
}

constexpr File::StackOps MakeTable() {
    File::StackOps table{};
    table.ops[File::kSlotClose] = &CloseOp;
    table.ops[File::kSlotProcessDirFast] = &ProcessDirFastOp;
    table.ops[File::kSlotExists] = &ExistsOp;
    table.ops[File::kSlotFlush] = &FlushOp;
    table.ops[File::kSlotGetFileInfo] = &GetFileInfoOp;
    table.ops[File::kSlotOpen] = &FileStack_Streaming::StreamingOpen;
    table.ops[File::kSlotRead] = &ReadOp;
    table.ops[File::kSlotReadAt] = &ReadAtOp;
    table.ops[File::kSlotDelete] = &DeleteOp;
    table.ops[File::kSlotWriteAt] = &WriteAtOp;
    table.ops[File::kSlotShutdown] = &TeardownOp;
    return table;
}

}  // namespace

namespace FileStack_Streaming {

// Pushing and popping the layer both use the address of this one table, so it must not be copied
// for either.
const File::StackOps kTable = MakeTable();

bool StreamingOpen(File::StackRef& self, File::Request* request) {
    StreamedEntry entry;
    if (!FindStreamedEntry(request->path, &entry)) {
        return File::PassDown(self, request);
    }
    Registry& registry = TheRegistry();
    // Held for the whole open, so two threads that open the same file cannot build two handles for
    // it.
    Lock::ScopedLock guard(&registry.mutex);
    File::FileHandle* handle = nullptr;
    if (auto open = registry.handles.find(entry.id); open != registry.handles.end()) {
        handle = open->second;
    } else {
        const uint32_t nameBytes = static_cast<uint32_t>(std::strlen(request->path)) + 1;
        handle = File::AllocateHandle(nameBytes);
        auto* record = new StreamingRecord{};
        if (handle == nullptr) {
            delete record;
            return false;
        }
        std::memcpy(handle->name, request->path, nameBytes);
        const uint64_t size = static_cast<uint64_t>(entry.size);
        Storage::StorageRef storage = Storage::GetStorageRecord(request->path, false);
        // A record that already has a store is reused if path, size and version all match; a new
        // version in the manifest therefore opens the store again.
        if (!storage || !storage->HasStore() || !storage->Matches(request->path, size, entry.fileVersion)) {
            // The storage lives at the file's own path, on the layers below this one.
            const File::StackRef below(self->next);
            // The store opens from the next layer down. Through the full stack the request would
            // come back here, find the path streamed again and want the lock already held.
            Storage::BackingStore* store = nullptr;
            if ((request->mode & kSplitStorageMode) != 0) {
                store = Storage::SplitPartialFile::Open(below, request->path, size, entry.fileVersion, request->prealloc);
            } else {
                store = Storage::OpenPartialFileOnStack(below, request->path, size, entry.fileVersion, request->prealloc);
            }
            // Either one may be missing. The store still belongs to this function here, and
            // deleting a null one does nothing; after AttachStore it is no longer deleted here.
            if (!storage || store == nullptr) {
                delete store;
                SetErrorText(0, Error::kCategoryManifest, "%s",
                             "FileStack_Streaming::StreamingOpen - Unable to open the storage file");
                delete record;
                File::FreeHandle(handle);
                return false;
            }
            storage->AttachStore(store, size);
            storage->AttachCacheSource();
            storage->AttachHttpSource(entry.id, size);
        }
        record->storage = std::move(storage);
        record->header.ownsSizes = 1;
        // reserved[0] keeps the file id and reserved[1] the number of opens. The count starts at 0
        // because the shared code below adds one for new and found handles alike.
        record->header.reserved[0] = static_cast<uint32_t>(entry.id);
        record->header.reserved[1] = 0;
        handle->descriptor = -1;
        handle->mode = request->mode;
        FillInfo(&handle->info, handle->name, entry.size);
        record->header.info = handle->info;
        handle->infoValid = 1;
        handle->layerData = record;
        // Registered once complete, so a failed open leaves no entry behind.
        registry.handles.emplace(entry.id, handle);
    }
    auto* record = static_cast<StreamingRecord*>(handle->layerData);
    record->header.reserved[1] += 1;
    request->file = handle;
    return true;
}

}  // namespace FileStack_Streaming

bool IsStreamedFile(const char* path) {
    StreamedEntry entry;
    return g_enabled && FindStreamedEntry(path, &entry);
}

// Reads the range piece by piece, each piece local or remote. An offset at or past the end fails.
// On a later failure the buffer may be partly filled and amount already cut, so neither counts
// when the answer is false.
bool FetchData(Storage::StorageRecord* record, uint64_t offset, uint64_t* amount, void* buffer) {
    if (record == nullptr || buffer == nullptr || amount == nullptr || offset >= record->dataSize) {
        return false;
    }
    *amount = std::min(*amount, record->dataSize - offset);
    if (!record->HasStore()) {
        return record->FetchRemote(buffer, offset, *amount);
    }
    const uint64_t chunk = static_cast<uint64_t>(std::max(record->chunkSize, 0));
    // Rounds 64 MiB down to whole chunks, but never below one: chunks of 48 MiB give 48 MiB,
    // chunks of 128 MiB give 128 MiB. A chunk size of 0 must not reach the division.
    const uint64_t longestAligned = chunk == 0 ? 0 : std::max(chunk, kMaxAlignedPiece / chunk * chunk);
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t position = offset;
    uint64_t remaining = *amount;
    Storage::MissingRange missing;
    bool measured = false;
    int localRetries = 0;
    while (remaining > 0) {
        // The missing range is kept until the read has passed its end. If just bytes 16384 to
        // 32768 are missing, it is measured at 0 and again once the position reaches 32768.
        if (!measured || position >= missing.start + missing.length) {
            record->NextMissingRange(position, remaining, &missing);
            measured = true;
        }
        Storage::ReadPiece piece;
        piece.chunkSize = chunk;
        Storage::ClassifyRead(&piece, position, remaining, missing);
        const char* failure = nullptr;
        switch (piece.state) {
            case Storage::kPieceLocal:
                if (!record->Fetch(out, piece.offset, piece.length)) {
                    // Data that is still local but cannot be read is a real failure. Otherwise the
                    // same position is tried again, with out not moved on. The three retries count
                    // for the whole call, not per piece; the fourth loss ends it.
                    if (!record->IsLocal(piece.offset, piece.length) && ++localRetries <= kLocalRetries) {
                        measured = false;  // marked remote meanwhile: measure again
                        continue;
                    }
                    failure = "%s - fail to fetch local data: offset %lld amount %lld";
                }
                break;
            case Storage::kPieceRemoteAligned:
                // What is cut off comes in the next turns: with small chunks, 150 MiB go as 64, 64
                // and 22 MiB. Cutting at a multiple of the chunk size keeps the next piece
                // aligned.
                piece.length = std::min(piece.length, longestAligned);
                if (!record->FetchAlignedRange(out, piece.offset, static_cast<uint32_t>(piece.length))) {
                    failure = "%s - fail to fetch remote aligned data: offset %lld amount %lld";
                }
                break;
            case Storage::kPieceRemoteUnaligned:
                if (!record->FetchPartialChunk(out, piece.offset, static_cast<uint32_t>(piece.length))) {
                    failure = "%s - fail to fetch remote unaligned data: offset %lld amount %lld";
                }
                break;
            default:
                SetErrorText(kReadErrorCode, Error::kCategoryArchive, "%s - invalid chunk state", "FetchData");
                return false;
        }
        if (failure != nullptr) {
            // The failure text is the format here, so each one must take a string and two long
            // long values in this order.
            SetErrorText(kReadErrorCode, Error::kCategoryArchive, failure, "FetchData",
                         static_cast<long long>(piece.offset), static_cast<long long>(piece.length));
            return false;
        }
        out += piece.length;
        position += piece.length;
        remaining -= piece.length;
    }
    return true;
}

Storage::StorageRef GetHandleStorageRecord(File::FileHandle* handle) {
    StreamingRecord* record = GetStreamingRecord(handle);
    return record != nullptr ? record->storage : Storage::StorageRef();
}

void ReleaseHandleStorageRecord(Storage::StorageRef* record) {
    if (record != nullptr) {
        record->Reset();
    }
}

// Null tells the handlers that the handle is not theirs and that the request goes down.
StreamingRecord* GetStreamingRecord(File::FileHandle* handle) {
    return handle != nullptr ? static_cast<StreamingRecord*>(handle->layerData) : nullptr;
}

// The same mutex guards the handle map, the open counts and changes of a record's size.
Lock::Mutex* OpenFileRegistryLock() { return &TheRegistry().mutex; }

// Counts files, not opens: a file opened twice counts once.
size_t OpenStreamingFileCount() {
    Registry& registry = TheRegistry();
    Lock::ScopedLock guard(&registry.mutex);
    return registry.handles.size();
}

// ShutdownStreaming does nothing when streaming is already off, so handles still open are freed
// here in any case.
void CloseAllStreamingFiles() {
    ShutdownStreaming();
    FreeAllHandles();
}

void ShutdownStreaming() {
    if (StopStreaming()) {
        RemoveStreamingLayer();
    }
}

bool RemoveStreamingLayer() {
    // The layer leaves the stack before its handles are freed, so new opens no longer reach it.
    // Teardown runs even if the layer was not on the stack; the result tells which it was.
    const bool popped = File::PopLayer(File::GetCurrentStack(), &FileStack_Streaming::kTable);
    // A stack of this layer alone: its teardown frees the handles and finds nothing below.
    File::StackLayer* alone = File::NewLayer(&FileStack_Streaming::kTable);
    const File::StackRef stack(alone);
    // Gives up the creating reference; the layer now lives as long as the stack variable, through
    // the dispatch below.
    File::ReleaseLayer(alone);
    File::Request request{};
    request.opcode = File::OpcodeOf(File::kSlotShutdown);
    File::Dispatch(stack, &request);
    return popped;
}

void PushStreamingLayer() {
    // The archive library learns of the storage behind its host files through this lookup.
    Storage::SetHostFileStorageLookup([](File::FileHandle* file) -> Storage::HostFileStorage* {
        // Hands out a plain pointer without a reference, so it holds only while something else
        // keeps the storage, such as the open handle.
        StreamingRecord* record = GetStreamingRecord(file);
        return record != nullptr ? record->storage.Get() : nullptr;
    });
    // and asks the streaming flag, marks ranges remote and asks delta chains through these.
    Kevra::StreamingServices services{};
    services.isStreamingEnabled = &IsStreamingEnabled;
    services.markRangeRemote = [](File::FileHandle* file, uint64_t position, uint32_t length, uint32_t flags) {
        return MarkRangeRemote(file, position, length, flags);
    };
    services.isChainLocal = [](const char* path) -> int32_t { return IsChainLocal(path); };
    Kevra::InstallStreamingServices(services);
    File::SetStreamingTable(&FileStack_Streaming::kTable);
    // Pushed last, so the lookups and services above are in place before the first streaming
    // handle can exist.
    File::PushLayer(File::GetCurrentStack(), &FileStack_Streaming::kTable);
}

bool IsStreamingEnabled() { return g_enabled; }
// Flips the switch and nothing else. Turning it off here leaves the queue and layer in place, and
// ShutdownStreaming then finds streaming off and returns; to stop streaming, call that instead.
void SetStreamingEnabled(bool enabled) { g_enabled = enabled; }
void SetFlushOnClose(bool flush) { g_flushOnClose = flush; }
bool GetFlushOnClose() { return g_flushOnClose; }
void SetStorageWritesAllowed(bool allowed) { g_storageWrites = allowed; }
bool GetStorageWritesAllowed() { return g_storageWrites; }
// Saves the earlier value so that scopes nest: an inner one gives back true, the outer one false.
// The flag belongs to the thread, so the object must end on the thread that made it.
ThreadStorageWrites::ThreadStorageWrites() : before_(t_storageWrites) { t_storageWrites = true; }
ThreadStorageWrites::~ThreadStorageWrites() { t_storageWrites = before_; }
void SetMarkOnlyWrites(bool markOnly) { g_markOnly = markOnly; }
bool GetMarkOnlyWrites() { return g_markOnly; }

}  // namespace Zentrova::Streaming

// Partial storage files: the local copy of one remote file, filled chunk by chunk, with a bitfield
// of the chunks that are present.
//
// Single-file form (PartialFile): the data at its own offsets, then the bitfield, then a 24-byte
// little-endian trailer {"ptv3", u32 3, i32 file version, u64 data size, i32 chunk size}.
// Two-file form (SplitPartialFile): the data file alone at the path, and "<path>.meta" holding a
// 24-byte header {"PARTIAL1", u64 data size, i32 file version, i32 chunk size} and the bitfield.
// Beside either, "<path>.lock": an exclusive flock on it makes a process the holder, the only one
// that writes metadata (bitfield, trailer, ".meta"); its modification time is the holder's
// heartbeat. Other processes still write data chunks.
//
// All file access goes to the stack a store was opened on (the one below the streaming layer for
// the local forms), so that a storage file is never itself streamed. A store has no lock of its own:
// its users serialise their calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "System/File/Stack.h"
#include "System/Streaming/Bitfield.h"

namespace Zentrova::Storage {

struct ByteRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

struct ChunkRun {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint32_t count = 0;
};

enum SourceKind : uint8_t { kSourceHttp = 0, kSourceBackingStore = 3, kSourceCache = 4 };

// Where the bytes of a streamed file can come from.
class StorageSource {
public:
    explicit StorageSource(uint8_t sourceKind) : kind(sourceKind) {}
    virtual ~StorageSource() = default;
    StorageSource(const StorageSource&) = delete;
    StorageSource& operator=(const StorageSource&) = delete;

    // Delivers the bytes of a range into the buffer.
    virtual bool Fetch(void* buffer, uint64_t offset, uint64_t length) = 0;
    // Moves the range's start past local chunks; true when it stopped on a remote chunk in the range.
    virtual bool SkipLocal(ByteRange* range) = 0;
    // Sets the length to the run of remote chunks at the start (up to a chunk boundary past the end).
    virtual bool MeasureRemote(ByteRange* range) = 0;
    // Widens the range to chunk boundaries (not past the data) and answers the chunks it covers.
    virtual uint32_t AlignRange(ChunkRun* range) = 0;

    const uint8_t kind;
};

// The local store of one streamed file.
class BackingStore : public StorageSource {
public:
    BackingStore() : StorageSource(kSourceBackingStore) {}

    virtual int32_t GetChunkSize() = 0;
    // The data size when complete, else the local chunks times the chunk size.
    virtual uint64_t GetLocalSize() = 0;
    // Whole chunks at a chunk boundary (a short last chunk ends at the data size).
    virtual bool WriteChunk(const void* buffer, uint64_t offset, uint32_t length) = 0;
    virtual bool Flush() = 0;
    virtual bool Close() = 0;
    // Any range inside the data; its chunks become local once all their bytes were written.
    virtual bool WriteRange(const void* buffer, uint64_t offset, uint32_t length) = 0;
    virtual void MarkLocal(uint64_t offset, uint32_t length) = 0;
    virtual bool IsLocal(uint64_t offset, uint64_t length) = 0;
    virtual uint64_t CountLocalBytes(uint64_t offset, uint64_t length) = 0;
    virtual bool MarkRemote(uint64_t offset, uint64_t length) = 0;
    virtual bool IsComplete() = 0;
    // True when this store does not hold the lock file.
    virtual bool IsLockedElsewhere() = 0;
    // The first run of remote chunks in the range; true when the scan passed the range's end.
    virtual bool FindMissingRun(uint64_t offset, uint64_t length, ChunkRun* out) = 0;
    virtual bool Matches(const char* path, uint64_t dataSize, int32_t fileVersion) = 0;
    virtual bool HasFileVersion(int32_t fileVersion) = 0;
    virtual void MarkDirty(int32_t first, int32_t last) = 0;
};

// Opens "<path>.lock" on the local stack and takes an exclusive flock on it; the handle, or null
// with the error (code 3, category 2) "CreateLockFile - Fail to create lock: <path>" and the thread's
// file error code 3. After the flock it checks that the path still names the locked file, so a lock
// taken on a file its holder has just removed is never counted.
File::FileHandle* CreateLockFile(const char* lockPath);

class LockFile {
public:
    LockFile() = default;
    // Takes the lock at once when it can.
    explicit LockFile(std::string lockPath);
    ~LockFile();
    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // True when held or newly taken.
    bool TryLock();
    bool IsHeld() const { return handle_ != nullptr; }
    // Missing, or not touched for more than ageSeconds.
    bool IsStale(uint32_t ageSeconds) const;
    // The holder's heartbeat: the lock file's modification time becomes now.
    void Touch();
    // Removes the lock file while the flock is still held, then closes it.
    void Release();
    const std::string& Path() const { return path_; }

private:
    File::FileHandle* handle_ = nullptr;
    std::string path_;
};

// Bytes written into chunks that are not yet whole, per chunk index. Overlapping writes count once.
// Entries left when a counter goes are kept for the process under its key and taken over by the
// next counter of the same key.
class PartialChunkCounter {
public:
    explicit PartialChunkCounter(std::string key);
    ~PartialChunkCounter();
    PartialChunkCounter(const PartialChunkCounter&) = delete;
    PartialChunkCounter& operator=(const PartialChunkCounter&) = delete;

    // Records bytes [start, end) of the chunk (chunk-relative); true when the chunk's fullSize bytes
    // are now all written (its entry goes).
    bool Add(uint32_t chunk, uint32_t start, uint32_t end, uint32_t fullSize);
    size_t PendingChunks() const { return chunks_.size(); }

    using Spans = std::map<uint32_t, uint32_t>;  // start -> end, disjoint and not touching

private:
    std::string key_;
    std::map<uint32_t, Spans> chunks_;
};

// Chunk arithmetic, the bitfield, the lock and the chunk counter shared by both forms.
class PartialFileBase : public BackingStore {
public:
    ~PartialFileBase() override;

    bool SkipLocal(ByteRange* range) override;
    bool MeasureRemote(ByteRange* range) override;
    uint32_t AlignRange(ChunkRun* range) override;
    int32_t GetChunkSize() override { return chunkSize; }
    uint64_t GetLocalSize() override;
    void MarkLocal(uint64_t offset, uint32_t length) override;
    bool IsLocal(uint64_t offset, uint64_t length) override;
    uint64_t CountLocalBytes(uint64_t offset, uint64_t length) override;
    bool MarkRemote(uint64_t offset, uint64_t length) override;
    bool IsComplete() override { return complete; }
    bool IsLockedElsewhere() override { return !lock.IsHeld(); }
    bool FindMissingRun(uint64_t offset, uint64_t length, ChunkRun* out) override;
    void MarkDirty(int32_t, int32_t) override {}
    // The same for both forms: reads of local ranges, writes of any range inside the data, and the
    // identity of the file.
    bool Fetch(void* buffer, uint64_t offset, uint64_t length) override;
    bool WriteRange(const void* buffer, uint64_t offset, uint32_t length) override;
    bool Matches(const char* path, uint64_t size, int32_t version) override;
    bool HasFileVersion(int32_t version) override { return version == fileVersion; }

    uint32_t ChunkCount() const;
    bool IsChunkLocal(uint64_t chunk) const;
    // Bytes of the chunk (the last one may be short).
    uint32_t ChunkBytes(uint64_t chunk) const;
    // The data file's path ('/' separators).
    std::string DataPath() const;

    uint64_t dataSize = 0;
    int32_t chunkSize = 0;
    int32_t fileVersion = 0;
    BitfieldRecord* bitfield = nullptr;  // owned; released through the factory
    std::atomic<bool> complete{false};  // read by lock-free readers of the store
    LockFile lock;
    std::unique_ptr<PartialChunkCounter> counter;
    File::FileHandle* data = nullptr;
    File::StackRef stack{nullptr};

protected:
    PartialFileBase(File::StackRef fileStack, uint64_t size, int32_t chunk, int32_t version, File::FileHandle* handle);
    // Sets the chunk's bit and marks it dirty.
    void CompleteChunk(uint32_t chunk);
    void ReleaseBitfield();
    // First and last chunk of a non-empty range inside the data; false for an empty one.
    bool ChunkSpan(uint64_t offset, uint64_t length, uint32_t* first, uint32_t* last) const;
    bool ReadData(void* buffer, uint64_t offset, uint64_t length);
    bool WriteData(const void* buffer, uint64_t offset, uint32_t length);
    // Whole chunks from a chunk boundary, ending at a chunk boundary or at the data size.
    bool IsChunkWrite(const void* buffer, uint64_t offset, uint32_t length) const;
};

class PartialFile : public PartialFileBase {
public:
    PartialFile(File::StackRef fileStack, bool ownsHandle, uint64_t size, int32_t version, File::FileHandle* handle);
    ~PartialFile() override;

    bool WriteChunk(const void* buffer, uint64_t offset, uint32_t length) override;
    bool Flush() override;
    // Writes the bitfield once more when it changed since it was loaded and closes the data file.
    // Answers false in every case.
    bool Close() override;
    void MarkDirty(int32_t first, int32_t last) override;

    // Loads or creates the metadata on the open data file (see the Algorithms of the format).
    bool Initialize();
    // A store over an open handle the caller keeps: reads the trailer, or with create starts an
    // all-remote bitfield for the handle's current size; takeLock takes "<path>.lock". Null on failure.
    static PartialFile* Open(File::FileHandle* handle, bool create, bool takeLock);
    void SetFileVersion(int32_t version) { fileVersion = version; }
    void MarkAllLocal();
    bool WriteTrailer(bool flush);
    // Size, bitfield and trailer written afresh (only by the lock holder).
    bool RebuildHeader();
    // Writes the bitfield bytes of chunks first..last (nothing, and true, without the lock).
    bool WriteBitfieldRange(int32_t first, int32_t last);
    // Reads and checks the trailer (and with bitfield wanted, the bitfield, shared through the
    // factory under the data file's path). Each output may be null.
    static bool ReadTrailer(const File::StackRef& fileStack, File::FileHandle* handle, BitfieldRecord** bitfield,
                            int32_t* chunk, uint64_t* size, int32_t* version);
    // The ".meta" header and bitfield; false unless all were read and the magic matches.
    static bool ReadLegacyHeader(const File::StackRef& fileStack, File::FileHandle* meta, uint64_t* size,
                                 int32_t* chunk, int32_t* version, BitfieldRecord* bits);

    File::PreallocateInfo prealloc;
    uint32_t preallocFlags = 0;  // bit 0: no space is reserved when the file is created
    int32_t dirtyFirst = -1;
    int32_t dirtyLast = -1;
    uint32_t lastFlushMs = 0;
    uint8_t loadedDigest[16] = {};
    bool loaded = false;
    bool ownsHandle = false;
    bool createdComplete = false;

private:
    bool ReserveSpace();
    // Hands a bitfield made here to the factory to share; the store keeps its own when it cannot.
    bool ShareNewBitfield();
};

class SplitPartialFile : public PartialFileBase {
public:
    // Takes the handles and the lock; reads the ".meta" file over the given values when it fits them.
    SplitPartialFile(File::StackRef fileStack, File::FileHandle* dataHandle, File::FileHandle* metaHandle,
                     LockFile&& heldLock, uint64_t size, int32_t version);
    ~SplitPartialFile() override;

    bool WriteChunk(const void* buffer, uint64_t offset, uint32_t length) override;
    bool Flush() override;
    bool Close() override;

    // Opens or creates the two files (eleven tries); null on failure.
    static SplitPartialFile* Open(const File::StackRef& fileStack, const char* path, uint64_t size, int32_t version,
                                  File::PreallocateInfo* prealloc);

    File::FileHandle* meta = nullptr;
};

// The single-file storage at path on the stack below the streaming layer, created when missing.
PartialFile* OpenLocalPartialFile(const char* path, uint64_t dataSize, int32_t fileVersion,
                                  File::PreallocateInfo* prealloc);
PartialFile* OpenPartialFileOnStack(const File::StackRef& fileStack, const char* path, uint64_t dataSize,
                                    int32_t fileVersion, File::PreallocateInfo* prealloc);

// Whether the file ends in a "ptv3" trailer of this data size and file version.
bool CheckStorageFileTrailer(File::FileHandle* handle, uint64_t dataSize, int32_t fileVersion);
bool HasStorageTrailer(File::FileHandle* handle);
// Whether the storage region [dataSize, endOffset) ends in a trailer whose bitfield is all ones.
bool IsStorageFileComplete(File::FileHandle* handle, uint64_t dataSize, uint64_t endOffset);
// Header and bitfield of a ".meta" file, cut to its length; true without writing while another
// process holds the lock.
bool WriteLegacyHeader(const File::StackRef& fileStack, File::FileHandle* meta, LockFile* lock, uint64_t dataSize,
                       int32_t chunk, int32_t version, const BitfieldRecord* bits);

// ---- Seams (tests shorten the long waits) ------------------------------------------------------------
// The least time between two timed bitfield writes of a store (28000 ms at start).
void SetBitfieldFlushInterval(uint32_t milliseconds);
// Divides the waits between the open attempts (1 at start).
void SetOpenRetryWaitDivisor(uint32_t divisor);

}  // namespace Zentrova::Storage

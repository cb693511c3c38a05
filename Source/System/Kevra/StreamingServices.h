// What the archive library uses of the streaming storage. That storage is a module above this
// library (it reads and writes through the library's IO stacks), so the library never calls it:
// the storage installs itself here, as it registers its layer tables with
// IOStackManager::RegisterLayer. Until it does, every answer is the one of a process without
// streaming: no host file has a storage, streaming is off, every range is local and nothing can be
// marked remote. Tests install fakes through SetHostFileStorageLookup and InstallStreamingServices.
#pragma once

#include <cstdint>

namespace Zentrova::File {
struct FileHandle;
}

namespace Zentrova::Kevra {
struct ArchiveRecord;
}

namespace Zentrova::Storage {

// The bitfield of a streamed host file: which of its bytes are present on the disk. Counted: the
// library holds a reference for the length of one question.
class HostFileLocality {
public:
    // True when every byte of [offset, offset + size) of the host file is present locally.
    virtual bool IsLocal(uint64_t offset, uint64_t size) = 0;
    virtual void AddReference() = 0;
    virtual void Release() = 0;

protected:
    ~HostFileLocality() = default;
};

// The streaming storage behind an open host file.
class HostFileStorage {
public:
    virtual ~HostFileStorage() = default;
    // While active, reads that fail are the streaming layer's to retry, not the repair handlers'.
    virtual bool IsActive() const = 0;
    // The storage's bitfield, or null when it keeps none (every range then counts as local).
    virtual HostFileLocality* Locality() { return nullptr; }
    // True for storage that can be written (a writable partial file); repairs that fetch data again
    // refuse to run on any other.
    virtual bool IsWritable() const { return false; }
};

// The storage behind a core file handle, or null.
using HostFileStorageLookup = HostFileStorage* (*)(Zentrova::File::FileHandle* file);
HostFileStorage* FindHostFileStorage(Zentrova::File::FileHandle* file);
// Replaces the lookup (null restores the default, which finds none); answers the previous one.
HostFileStorageLookup SetHostFileStorageLookup(HostFileStorageLookup lookup);

}  // namespace Zentrova::Storage

namespace Zentrova::Kevra {

// The process-wide answers of the streaming storage. A null entry keeps the answer of a process
// without streaming.
struct StreamingServices {
    // The streaming flag, set once streaming storage has started in this process.
    bool (*isStreamingEnabled)();
    // Marks [position, position + length) of the host file behind file as not local, so that the
    // next read fetches it again; false when the file has no streaming storage or it refuses.
    bool (*markRangeRemote)(Zentrova::File::FileHandle* file, uint64_t position, uint32_t length, uint32_t flags);
    // 1 when the whole version chain of the delta file at path is local, another value otherwise.
    int32_t (*isChainLocal)(const char* path);
};

// Installs services (a copy is kept); answers the ones installed before.
StreamingServices InstallStreamingServices(const StreamingServices& services);

// The installed answers (false without streaming).
bool StreamingIsEnabled();
// False without streaming.
bool MarkStreamedRangeRemote(Zentrova::File::FileHandle* file, uint64_t position, uint32_t length, uint32_t flags);
// 1 (local) without streaming.
int32_t IsDeltaChainLocal(const char* path);

// The library's own answer to the storage's question of a stored range's physical size: the stored
// size plus 16 bytes per MD5 chunk of the archive (a view asks its parent).
uint64_t GetPhysicalRangeSize(const ArchiveRecord* archive, uint64_t storedSize);

// True when streaming is off, when there is no storage or no bitfield, when size is 0, or when the
// storage's bitfield holds every byte of [offset, offset + size) of the host file.
bool IsArchiveRangeLocal(Zentrova::Storage::HostFileStorage* storage, uint64_t offset, uint64_t size);

}  // namespace Zentrova::Kevra

#include "System/Kevra/StreamingServices.h"

#include <atomic>

#include "System/Kevra/Archive.h"

namespace Zentrova::Storage {

namespace {

HostFileStorage* FindNone(Zentrova::File::FileHandle*) { return nullptr; }

std::atomic<HostFileStorageLookup> g_lookup{&FindNone};

}  // namespace

HostFileStorage* FindHostFileStorage(Zentrova::File::FileHandle* file) {
    return file == nullptr ? nullptr : g_lookup.load(std::memory_order_acquire)(file);
}

HostFileStorageLookup SetHostFileStorageLookup(HostFileStorageLookup lookup) {
    HostFileStorageLookup previous = g_lookup.exchange(lookup != nullptr ? lookup : &FindNone);
    return previous == &FindNone ? nullptr : previous;
}

}  // namespace Zentrova::Storage

namespace Zentrova::Kevra {

namespace {

// Each entry on its own, so that a reader never sees half of an installation.
std::atomic<bool (*)(void)> g_isStreamingEnabled{nullptr};
std::atomic<bool (*)(Zentrova::File::FileHandle*, uint64_t, uint32_t, uint32_t)> g_markRangeRemote{nullptr};
std::atomic<int32_t (*)(const char*)> g_isChainLocal{nullptr};

}  // namespace

StreamingServices InstallStreamingServices(const StreamingServices& services) {
    StreamingServices previous{};
    previous.isStreamingEnabled = g_isStreamingEnabled.exchange(services.isStreamingEnabled);
    previous.markRangeRemote = g_markRangeRemote.exchange(services.markRangeRemote);
    previous.isChainLocal = g_isChainLocal.exchange(services.isChainLocal);
    return previous;
}

bool StreamingIsEnabled() {
    bool (*enabled)() = g_isStreamingEnabled.load(std::memory_order_acquire);
    return enabled != nullptr && enabled();
}

bool MarkStreamedRangeRemote(Zentrova::File::FileHandle* file, uint64_t position, uint32_t length, uint32_t flags) {
    auto mark = g_markRangeRemote.load(std::memory_order_acquire);
    return mark != nullptr && mark(file, position, length, flags);
}

int32_t IsDeltaChainLocal(const char* path) {
    auto local = g_isChainLocal.load(std::memory_order_acquire);
    return local != nullptr ? local(path) : 1;
}

uint64_t GetPhysicalRangeSize(const ArchiveRecord* archive, uint64_t storedSize) {
    if (archive == nullptr) {
        return storedSize;
    }
    uint32_t chunk = archive->header.md5ChunkSize;
    if (archive->IsView()) {
        // The view holds a reference to its parent, so the parent outlives this call.
        ArchiveRecord* parent = GetArchivePtr(archive->parentHandle, false);
        chunk = parent != nullptr ? parent->header.md5ChunkSize : 0;
    }
    if (chunk == 0 || storedSize == 0) {
        return storedSize;
    }
    return storedSize + 16 * ((storedSize - 1) / chunk + 1);
}

bool IsArchiveRangeLocal(Zentrova::Storage::HostFileStorage* storage, uint64_t offset, uint64_t size) {
    if (!StreamingIsEnabled() || storage == nullptr || size == 0) {
        return true;
    }
    Zentrova::Storage::HostFileLocality* locality = storage->Locality();
    if (locality == nullptr) {
        return true;
    }
    locality->AddReference();
    const bool local = locality->IsLocal(offset, size);
    locality->Release();
    return local;
}

}  // namespace Zentrova::Kevra

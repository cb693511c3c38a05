// The locality helpers' questions answered by the archive library.
#include <algorithm>
#include <atomic>

#include "System/Kevra/Archive.h"
#include "System/Kevra/ArchiveOpen.h"
#include "System/Kevra/SFile.h"
#include "System/Streaming/FileLayer.h"
#include "System/Streaming/LocalityArchives.h"

namespace Zentrova::Streaming {

namespace {

using Kevra::ArchiveRecord;
using Kevra::ArchiveRef;

// A view's data is its parent's: the archive that holds the host file.
uint64_t DataArchive(uint64_t handle) {
    // Climbs at most 16 parents, so a ring of views cannot hold the loop. If view 7 has parent 3
    // and 3 is a real archive, the first pass moves to 3 and the second returns it. A handle that
    // does not resolve comes back as it is.
    for (int depth = 0; depth < 16 && handle != 0; ++depth) {
        ArchiveRef archive(handle, ArchiveRef::kNoLock);
        if (!archive || !archive->IsView()) {
            return handle;
        }
        handle = archive->parentHandle;
    }
    return handle;
}

// Lets a handle through only if it has a streaming record, so a null context tells the callers
// that streaming does not track the file.
File::FileHandle* StreamingContextOf(File::FileHandle* file) {
    return GetStreamingRecord(file) != nullptr ? file : nullptr;
}

ArchiveFileEntry EntryFacts(const Kevra::FileEntry& entry, uint64_t archiveStart) {
    ArchiveFileEntry facts;
    // An entry's offset counts from the archive's start, while the storage records count from the
    // start of the host file. A start of 512 and an offset of 1000 give position 1512.
    facts.position = archiveStart + entry.dataOffset;
    facts.storedSize = entry.storedSize;
    facts.fileSize = entry.fileSize;
    facts.flags = entry.flags;
    facts.patch = entry.deltaFlag != 0;
    return facts;
}

uint64_t ArchiveStart(uint64_t handle) {
    ArchiveRef archive(handle, ArchiveRef::kNoLock);
    return archive ? archive->archiveStart : 0;
}

class KevraLocality : public LocalityArchives {
public:
    bool GetFileRecord(uint64_t archive, const char* name, bool baseVersion, StreamedFileRecord* out) override {
        if (name == nullptr || baseVersion) {
            return false;  // the library does not give the entry of a patch's base version yet
        }
        uint64_t found = 0;
        ArchiveRecord* reference = nullptr;
        Kevra::FileEntry entry{};
        if (!SFileGetFileEntryInfo(archive, name, nullptr, 0, &found, &reference, &entry)) {
            return false;
        }
        // Only the handle in found is kept, so the reference that the lookup handed out is given
        // back here.
        if (reference != nullptr) {
            ReleaseArchive(reference);
        }
        out->archive = found;
        out->archiveContext = ArchiveContext(found);
        // Start and context are taken from the archive that the lookup reported, which need not be
        // the one that was passed in.
        out->entry = EntryFacts(entry, ArchiveStart(found));
        return true;
    }

    bool GetPatchDigests(uint64_t, const char*, PatchDigests*) override {
        return false;  // the library does not read patch information yet
    }

    uint32_t ChecksumBlockSize(uint64_t archive) override { return SFileGetMD5ChunkSize(DataArchive(archive)); }
    uint32_t SectorSize(uint64_t archive) override { return SFileGetArchiveSectorSize(archive); }
    uint32_t AttributeFlags(uint64_t archive) override {
        ArchiveRef record(archive, ArchiveRef::kNoLock);
        return record ? record->attributeKinds : 0;
    }
    // The end of the archive within its host file, not its bare length: a start of 512 and a size
    // of 10000 give 10512. IsArchiveComplete compares this with the size of the host file.
    uint64_t ArchiveSize(uint64_t archive) override { return ArchiveStart(archive) + SFileGetArchiveSize(archive); }

    File::FileHandle* ArchiveContext(uint64_t archive) override { return StreamingContextOf(HostFile(archive)); }

    File::FileHandle* HostFile(uint64_t archive) override {
        ArchiveRef record(DataArchive(archive), ArchiveRef::kNoLock);
        if (!record || record->hostFile == nullptr) {
            return nullptr;
        }
        const Kevra::FileRecord* host = Kevra::RecordOf(record->hostFile);
        return host != nullptr ? host->baseFile : nullptr;
    }

    bool GetBlockRecord(uint64_t archive, uint32_t block, StreamedFileRecord* out) override {
        const uint64_t owner = DataArchive(archive);
        ArchiveRef record(owner);
        Kevra::FileEntry entry{};
        if (!record || !Kevra::LoadBlockEntry(&entry, record.Get(), block)) {
            return false;
        }
        out->archive = owner;
        out->entry = EntryFacts(entry, record->archiveStart);
        // Let go before ArchiveContext looks the same archive up again, so the two holds do not
        // nest. The archive's start has to be read before this point.
        record.Release();
        out->archiveContext = ArchiveContext(owner);
        return true;
    }

    uint64_t FindOpenArchive(const char* name) override { return SFileFindOpenArchive(name, nullptr); }

    Kevra::FileHandle* OpenFile(uint64_t archive, const char* name) override {
        SFileHandle* file = nullptr;
        return SFileOpenFileEx(archive, name, nullptr, 0, &file, nullptr, -1) != 0 ? file : nullptr;
    }

    void CloseFile(Kevra::FileHandle* file) override {
        if (file != nullptr) {
            SFileCloseFile(file);
        }
    }

    bool FillFileRecord(Kevra::FileHandle* file, StreamedFileRecord* out) override {
        const Kevra::FileRecord* record = Kevra::RecordOf(file);
        if (record == nullptr) {
            return false;
        }
        // A file without an archive gets handle 0, no archive context and a start of 0; the
        // helpers then turn to FileContext.
        const uint64_t archive = record->archive != nullptr ? record->archive->handle : 0;
        out->archive = archive;
        out->archiveContext = archive != 0 ? ArchiveContext(archive) : nullptr;
        out->entry = EntryFacts(record->entry, record->archive != nullptr ? record->archive->archiveStart : 0);
        return true;
    }

    std::string FileName(Kevra::FileHandle* file) override {
        const char* name = file != nullptr ? SFileGetFileName(file) : nullptr;
        return name != nullptr ? name : "";
    }

    uint64_t FileArchive(Kevra::FileHandle* file) override {
        return file != nullptr ? SFileGetFileArchiveHandle(file) : 0;
    }

    File::FileHandle* FileContext(Kevra::FileHandle* file) override {
        const Kevra::FileRecord* record = Kevra::RecordOf(file);
        // Only a file outside archives has a context of its own. For one inside an archive,
        // ArchiveContext answers with the host file's.
        return record != nullptr && record->archive == nullptr ? StreamingContextOf(record->baseFile) : nullptr;
    }

    bool MapToPhysical(Kevra::FileHandle* file, uint64_t* offset, uint64_t* length, bool span) override {
        // The library takes a 32-bit amount, so a longer range is cut to UINT32_MAX before it is
        // mapped, and the length returned covers that part only. On failure the caller's length
        // keeps its value.
        uint32_t amount = static_cast<uint32_t>(std::min<uint64_t>(*length, UINT32_MAX));
        if (!Kevra::IOGetPhysicalAddressSpan(file, offset, &amount, span ? 1 : 0)) {
            return false;
        }
        *length = amount;
        return true;
    }
};

KevraLocality g_kevra;
std::atomic<LocalityArchives*> g_archives{&g_kevra};

}  // namespace

LocalityArchives* GetLocalityArchives() { return g_archives.load(); }

// Null brings the archive library's own answers back. The pointer is not owned, so the object must
// live for as long as it is set.
void SetLocalityArchives(LocalityArchives* archives) { g_archives = archives != nullptr ? archives : &g_kevra; }

}  // namespace Zentrova::Streaming

// Finding names across loose files, folder archives and open archives, and opening files.
#include <cstring>
#include <string>

#include "System/File/File.h"
#include "System/Kevra/ArchiveLayer.h"
#include "System/Kevra/ArchiveOpen.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/FileLookup.h"
#include "System/Kevra/Library.h"
#include "System/Kevra/SFile.h"
#include "System/String/String.h"

namespace Zentrova::Kevra {

namespace {

// Entry flags of every storage transform (compression, cipher, delta, single unit).
constexpr uint32_t kStorageTransforms = 0x001FFF00;

// A folder of that name does not count as a hit.
bool IsDiskFile(const char* path) { return Zentrova::File::GetPathKind(path) == Zentrova::File::kKindFile; }

// Decides whether a lookup is tied to content: one non-zero byte is enough, otherwise
// GetFileBlockEntry searches by name alone.
bool HasMd5(const uint8_t* md5) {
    if (md5 == nullptr) {
        return false;
    }
    for (int i = 0; i < 16; ++i) {
        if (md5[i] != 0) {
            return true;
        }
    }
    return false;
}

// A disk file for a name under the base folder: the bare name (0x2), then the name itself (0x1;
// an absolute name as it is).
bool FindLooseFile(const char* name, uint32_t flags, char* path) {
    char base[kLibraryPathSize];
    CopyBasePath(base, sizeof(base));
    // With both flags the bare name wins. For "Art/Tree.dat" the base folder is tried for
    // "Tree.dat" here, and for "Art/Tree.dat" only in the next step.
    if ((flags & kFileLooseByName) != 0 &&
        Zentrova::File::JoinInsideFolder(base, Zentrova::File::GetFileName(name), path, kLookupPathSize) &&
        IsDiskFile(path)) {
        return true;
    }
    if ((flags & kFileLooseAtPath) != 0) {
        // A rooted name is checked where it points and is not joined to the base folder.
        if (Zentrova::File::GetRootLength(name) > 0) {
            if (IsDiskFile(name)) {
                Zentrova::String::Copy(path, name, kLookupPathSize);
                return true;
            }
        } else if (Zentrova::File::JoinInsideFolder(base, name, path, kLookupPathSize) && IsDiskFile(path)) {
            return true;
        }
    }
    // A failed try may have left its joined path in the buffer, so it is emptied before the caller
    // goes on to the archives.
    path[0] = '\0';
    return false;
}

// Entries change after the load (changed marks, writers): they are read under the record's mutex.
bool LoadEntryLocked(FileEntry* entry, ArchiveRecord* record, uint32_t index) {
    // SearchArchive calls this while its own lock on the same mutex may be held, so the mutex must
    // let one thread enter twice.
    Zentrova::Lock::ScopedLock lock(&record->mutex);
    return LoadBlockEntry(entry, record, index);
}

// The state of one lookup, passed from archive to archive. The first fields are the question and
// stay fixed. path is scratch space that keeps the disk path on a hit, and holder and index are
// filled by the archive that answers.
struct Search {
    const char* name;
    const uint8_t* md5;  // null: any content
    uint32_t flags;
    int64_t hint;
    int64_t expectedStoredSize;
    char* path;
    // Set once a folder archive without a prefix has missed: others of that kind look in the same
    // base folder and would miss as well.
    bool skipUnprefixedFolders = false;
    // Stays null for a loose file, which belongs to no archive record.
    ArchiveRecord* holder = nullptr;  // with the reference handed to the caller
    uint32_t index = 0;
};

uint32_t Found(Search* search, ArchiveRecord* holder, uint32_t result) {
    // Taken before the caller drops its own reference to the searched archive, so the holder can't
    // go away in between.
    AddArchiveRef(holder);
    search->holder = holder;
    return result;
}

// One archive's answer; the caller holds a reference to archive.
uint32_t SearchArchive(ArchiveRecord* archive, Search* search) {
    // An archive takes part only while it has an open count of at least 1 and no suspension,
    // unless flag 0x10 asks for closed ones too.
    if ((search->flags & kFileSearchClosed) == 0 &&
        (archive->openCount.load() < 1 || archive->lookupSuspend.load() > 0)) {
        return kNotFound;
    }
    // A folder archive has no tables: a hit is just a disk file of that name, so a lookup by
    // content alone can't be answered, and neither digest nor stored size is compared.
    if (archive->IsFolderArchive()) {
        if (search->name == nullptr) {
            return kNotFound;
        }
        const bool prefixed = archive->secondName[0] != '\0';
        if (!prefixed && search->skipUnprefixedFolders) {
            return kNotFound;
        }
        char folder[kArchiveNameSize];
        // For a folder archive secondName is the folder itself; for a view, further down, it is a
        // prefix put before the name.
        if (prefixed) {
            Zentrova::File::MakePosixPath(archive->secondName, folder, sizeof(folder));
        } else {
            CopyBasePath(folder, sizeof(folder));
        }
        if (Zentrova::File::JoinInsideFolder(folder, search->name, search->path, kLookupPathSize) &&
            IsDiskFile(search->path)) {
            return Found(search, archive, kFoundInFolder);
        }
        search->path[0] = '\0';
        search->skipUnprefixedFolders = search->skipUnprefixedFolders || !prefixed;
        return kNotFound;
    }
    // A view has no tables of its own, so the search, the lock and the resulting index all belong
    // to its parent. Without loaded tables the archive simply has no answer and the search moves
    // on.
    ArchiveRecord* tables = TableArchive(archive);
    if (tables == nullptr || !InitializeTables(tables)) {
        return kNotFound;
    }
    Zentrova::Lock::ScopedLock lock(&tables->mutex, tables->IsWritable());
    // Content comes first. The name is tried only when the digest finds nothing or none was given.
    int64_t index = search->md5 != nullptr ? FindBlockByMd5(tables, search->md5, search->hint) : -1;
    if (index < 0 && search->name != nullptr) {
        const std::string name = std::string(archive->IsView() ? archive->secondName : "") + search->name;
        // A disk file under the base folder with the view's full prefixed name goes before the
        // archived one. This returns without Found, so no holder reference is handed out.
        if ((search->flags & kFileLooseAtPath) != 0 && archive->IsView()) {
            char base[kLibraryPathSize];
            CopyBasePath(base, sizeof(base));
            if (Zentrova::File::JoinInsideFolder(base, name.c_str(), search->path, kLookupPathSize) &&
                IsDiskFile(search->path)) {
                return kFoundLoose;
            }
            search->path[0] = '\0';
        }
        // Locale and platform come from the archive that was asked, not from its parent, so two
        // views of one parent can pick different entries for the same name.
        index = FindBlockIndex(tables, name.c_str(), archive->locale.load(), archive->platform.load());
    }
    FileEntry entry{};
    if (index < 0 || !LoadEntryLocked(&entry, tables, static_cast<uint32_t>(index))) {
        return kNotFound;
    }
    // Checked again for entries found by name. If the digest lookup misses and the name leads to
    // block 7 with other content, the answer is not found. A negative expected size skips the size
    // test.
    if ((search->md5 != nullptr && std::memcmp(entry.md5, search->md5, 16) != 0) ||
        (entry.flags & kBlockExists) == 0 ||
        (search->expectedStoredSize >= 0 && entry.storedSize != static_cast<uint64_t>(search->expectedStoredSize))) {
        return kNotFound;
    }
    search->index = static_cast<uint32_t>(index);
    // A deletion marker is a result too: it ends the search over all archives, so a file of the
    // same name in a later one stays hidden. The reference goes to the table record, not to the
    // view.
    return Found(search, tables, (entry.flags & kBlockDeletionMarker) != 0 ? kFoundDeleted : kFoundInArchive);
}

// Takes over the record in both cases: after a null answer it is already closed and the caller
// must not touch it.
FileHandle* WrapRecord(FileRecord* record) {
    FileHandle* handle = NewFileHandle(record);
    if (handle == nullptr) {
        // No handle holds the record at this point, so one reference is added to give the release
        // something to drop.
        AddFileReference(record);
        ReleaseFileRecord(record);  // closes it
    }
    return handle;
}

// Opens the entry at index of holder as a file; 0 with *code set on failure.
uint32_t OpenArchiveEntry(ArchiveRecord* holder, uint64_t foundHandle, const char* name, uint32_t flags,
                          uint32_t index, FileHandle** file, int32_t* code) {
    FileEntry entry{};
    // The entry starts zeroed, so if the load fills nothing the exists bit is clear and the next
    // check refuses it.
    LoadEntryLocked(&entry, holder, index);
    // Data stored without a transform must be as long as the file. With bits 8 to 20 of the flags
    // clear, 900 stored bytes for a 1000 byte file fail the check.
    if ((entry.flags & kBlockExists) == 0 ||
        ((entry.flags & kStorageTransforms) == 0 && entry.storedSize != entry.fileSize)) {
        *code = kErrorVerifyFailed;
        return 0;
    }
    // The layers are chosen before the record is made, because the open request travels down the
    // stack that this mask selects.
    uint32_t mask = System_Kevra::kStackArchive;
    if ((flags & kFileSerialised) != 0) {
        mask |= System_Kevra::kStackMutex;
    }
    // The digest layer serves entries marked as changed while tracking is on. Raw opens leave it
    // out, since they read stored data and not the file's content.
    if (entry.changedMark != 0 && Library().md5Tracking.load() != 0 && (flags & kFileRaw) == 0) {
        mask |= System_Kevra::kStackDigest;
    }
    if ((flags & kFileInPlace) != 0 && holder->IsWritable() && !BeginArchiveChanges(holder)) {
        *code = kErrorFileIo;  // an in-place write changes the archive: its change phase comes first
        return 0;
    }
    // An in-place open can need the digest layer even for an unmarked entry, when bit 0 or bit 2
    // of the checksum flags is set.
    if ((flags & kFileInPlace) != 0 && (holder->checksumFlags.load() & 0x5) != 0) {
        mask |= System_Kevra::kStackDigest;
    }
    if ((entry.flags & kBlockDeltaMask) != 0) {
        mask |= System_Kevra::kStackDeltaMetadata;
    }
    // For a view the found handle differs from the holder's, and the record keeps it.
    // SFileReopenFile relies on this to search through the view again.
    FileRecord* record = OpenEntryRecord(holder, foundHandle != holder->handle ? foundHandle : 0, name, entry, index,
                                         flags, mask);
    if (record == nullptr) {
        *code = kErrorFileIo;
        return 0;
    }
    const int32_t md5BlockSize = static_cast<int32_t>(holder->header.md5ChunkSize);
    // Only archives with an MD5 block size get the block file, and delta entries go without it.
    if ((entry.flags & kBlockDeltaMask) == 0 && md5BlockSize > 0 &&
        !AttachMD5BlockFile(record, md5BlockSize, flags, nullptr)) {
        // The record is open but has no handle yet, so it is closed the same way as in WrapRecord.
        AddFileReference(record);
        ReleaseFileRecord(record);
        *code = kErrorFileIo;
        return 0;
    }
    *file = WrapRecord(record);
    // WrapRecord has closed the record already, so there is nothing to undo here.
    if (*file == nullptr) {
        *code = kErrorFileIo;
        return 0;
    }
    return 1;
}

}  // namespace

FileRecord* OpenEntryRecord(ArchiveRecord* archive, uint64_t owner, const char* name, const FileEntry& entry,
                            uint32_t index, uint32_t flags, uint32_t mask) {
    FileRecord* record = AllocFileHandle(name, archive, &entry, flags);
    if (record == nullptr) {
        return nullptr;
    }
    // Stack, archive and owner are set before the request is sent, as the layers work on the
    // record during the open.
    record->stack = System_Kevra::IOStackManager::GetStack(mask);
    record->archive = archive;
    record->ownerArchive = owner;
    System_Kevra::IORequest open;
    std::memset(&open, 0, sizeof(open));
    open.opcode = System_Kevra::kIOOpen;
    open.name = name;
    open.openFlags = flags;
    // The request only points at the caller's entry and name, so both must stay alive until the
    // send returns.
    open.entry = &entry;
    open.blockIndex = index;
    if (!SendIORequest(record, &open)) {
        record->archive = nullptr;  // the open took no reference
        FreeFileRecord(record);
        return nullptr;
    }
    return record;
}

uint32_t GetFileBlockEntry(uint64_t handle, const char* name, const uint8_t* md5, uint32_t openFlags,
                           uint64_t* foundHandle, ArchiveRecord** archive, int64_t* blockIndex, char* path,
                           int64_t expectedStoredSize) {
    char localPath[kLookupPathSize];
    Search search;
    search.name = name;
    search.md5 = HasMd5(md5) ? md5 : nullptr;
    search.flags = openFlags;
    // The hint is read before the same variable is reset to -1 below. Swapping the two would lose
    // it.
    search.hint = blockIndex != nullptr ? *blockIndex : -1;
    search.expectedStoredSize = expectedStoredSize;
    // A caller that wants no path still needs a buffer, because the disk checks build their paths
    // in it.
    search.path = path != nullptr ? path : localPath;
    search.path[0] = '\0';
    *foundHandle = 0;
    *archive = nullptr;
    if (blockIndex != nullptr) {
        *blockIndex = -1;
    }

    ArchiveRecord* given = nullptr;
    if (handle != 0) {
        given = GetArchivePtr(handle, true);
        if (given == nullptr) {
            RecordThreadError(0, "%s - Null archive handle", "GetFileBlockEntry");
            return kNotFound;
        }
    }
    ArchiveRecord* givenTables = given != nullptr ? TableArchive(given) : nullptr;
    // Held over the whole search, so the given archive's tables stay the same between finding an
    // entry and reading it. With handle 0 there is no mutex to take here, and SearchArchive locks
    // archive by archive.
    Zentrova::Lock::ScopedLock lock(givenTables != nullptr ? &givenTables->mutex : nullptr,
                                    givenTables != nullptr && givenTables->IsWritable());

    uint32_t result = kNotFound;
    uint64_t resultHandle = 0;
    // A loose file wins over any archive and is accepted by name alone, without a look at digest
    // or stored size. Its found handle stays 0.
    if ((openFlags & (kFileLooseAtPath | kFileLooseByName)) != 0 && name != nullptr &&
        FindLooseFile(name, openFlags, search.path)) {
        result = kFoundLoose;
    } else if ((openFlags & kFileLooseOnly) == 0) {
        // A given archive is searched alone. If it misses, no other archive is asked.
        if (given != nullptr && (openFlags & kFileOtherArchives) == 0) {
            result = SearchArchive(given, &search);
            resultHandle = handle;
        } else {
            uint64_t handles[kHandleSlots];
            const size_t count = ListOpenArchiveHandles(handles);
            for (size_t i = 0; i < count && result == kNotFound; ++i) {
                // With handles 10, 20 and 30 open and 20 given, 10 and 20 are passed over and only
                // 30 is searched.
                if (given != nullptr && handles[i] <= handle) {
                    continue;  // the archives after the given one
                }
                ArchiveRecord* candidate = AcquireArchiveQuietly(handles[i]);
                // The list is a snapshot, so an archive may have gone since it was made.
                if (candidate == nullptr) {
                    continue;
                }
                // An archive that is still being opened is passed over as if it did not have the
                // name.
                if (candidate->ready.load(std::memory_order_acquire)) {
                    result = SearchArchive(candidate, &search);
                    resultHandle = handles[i];
                }
                // Only the loop's own reference is dropped. A holder that was found has a second
                // one, taken in Found.
                ReleaseArchive(candidate);
            }
        }
    }
    if (result != kNotFound) {
        *foundHandle = resultHandle;
        *archive = search.holder;
        // For a deletion marker the index stays -1, so callers can't open the marker's block by
        // mistake.
        if (result == kFoundInArchive && blockIndex != nullptr) {
            *blockIndex = search.index;
        }
    }
    // The mutex must be let go while the reference to the given archive is still held.
    lock.Release();
    ReleaseArchiveHandle(given);
    return result;
}

bool OpenUserDataFile(ArchiveRecord* record, FileHandle** file) {
    *file = nullptr;
    if (record == nullptr || record->userDataSize == 0 || record->hostFile == nullptr) {
        RecordError(kErrorFileIo, "OpenUserDataFile - SFILE_ERROR_FILE_IO_ERROR");
        return false;
    }
    FileEntry entry{};
    // User data can start before the archive. With a data start of 512 and an archive start of
    // 1024 the difference wraps to the unsigned form of -512, and adding 1024 gives 512 again.
    entry.dataOffset = record->userDataStart - record->archiveStart;  // wraps; the host adds the start back
    entry.storedSize = record->userDataSize;
    entry.fileSize = record->userDataSize;
    const uint32_t flags = record->IsWritable() ? kFileWrite : 0;
    // The entry is made up here and has no place in the block table, hence no block index. Its
    // flags are zero, so it is read as plain stored data.
    FileRecord* user = OpenEntryRecord(record, 0, kUserDataName, entry, System_Kevra::kNoBlockIndex, flags,
                                       System_Kevra::kStackArchive | System_Kevra::kStackNoOffset);
    if (user == nullptr) {
        RecordError(kErrorFileIo, "OpenUserDataFile - SFILE_ERROR_FILE_IO_ERROR");
        return false;
    }
    *file = WrapRecord(user);
    return *file != nullptr;
}

}  // namespace Zentrova::Kevra

using namespace Zentrova::Kevra;

uint32_t SFileOpenFileEx(uint64_t archive, const char* name, const uint8_t* md5, uint32_t openFlags,
                         SFileHandle** file, const int64_t* blockIndexHint, int64_t expectedStoredSize) try {
    *file = nullptr;
    // The caller's hint is const, and the lookup writes its result into the same variable, so it
    // works on a copy.
    int64_t index = blockIndexHint != nullptr ? *blockIndexHint : -1;
    uint64_t found = 0;
    ArchiveRecord* holder = nullptr;
    char path[kLookupPathSize];
    const uint32_t result =
        GetFileBlockEntry(archive, name, md5, openFlags, &found, &holder, &index, path, expectedStoredSize);
    int32_t code = kErrorFileIo;
    uint32_t answer = 0;
    // The answer tells where the file came from: 1 for an archive entry, 2 for a disk file, 0 for
    // failure. A deleted name is reported just like a missing one.
    switch (result) {
    case kNotFound:
    case kFoundDeleted:
        code = kErrorFileNotFound;
        break;
    case kFoundInFolder:
    case kFoundLoose: {
        // Only the bits the host open knows are passed on. Search bits such as 0x8 have done their
        // work by now.
        const uint32_t hostFlags = openFlags & (kHostWrite | kHostSerialised | kHostStreamed | kHostUnitChecksums);
        answer = OpenHostFile(name, hostFlags, path, file) ? 2 : 0;
        break;
    }
    case kFoundInArchive:
        answer = OpenArchiveEntry(holder, found, name, openFlags, static_cast<uint32_t>(index), file, &code);
        break;
    default:
        break;
    }
    // The lookup's reference is returned whatever the open gave, also for deletion markers and
    // folder hits. A failed release turns a successful open into a failure.
    if (holder != nullptr && !ReleaseArchive(holder)) {
        answer = 0;
    }
    if (answer == 0) {
        // A file can exist here although the answer is 0, when the open worked and the release did
        // not. It is closed so that the caller never gets a handle together with a failure.
        if (*file != nullptr) {
            FreeFileHandle(*file);
            *file = nullptr;
        }
        if (name != nullptr) {
            RecordError(code, "SFileOpenFileEx - %s", name);
        } else {
            // A search by digest alone has no name to put into the text.
            SetLibraryError(static_cast<uint32_t>(code));
        }
    }
    return answer;
} catch (...) {
    return FailedByException("SFileOpenFileEx", 0u);
}

bool SFileOpenFile(uint64_t archive, const char* name, uint32_t openFlags, SFileHandle** file) try {
    return SFileOpenFileEx(archive, name, nullptr, openFlags, file, nullptr, -1) != 0;
} catch (...) {
    return FailedByException("SFileOpenFile", false);
}

bool SFileOpenLooseFile(const char* name, SFileHandle** file) try {
    // Flag 0x8 is masked out, so a name with no loose file is still looked up in the open
    // archives.
    return SFileOpenFileEx(0, name, nullptr, LooseFileFlags() & (kFileLooseAtPath | kFileLooseByName), file, nullptr,
                           -1) != 0;
} catch (...) {
    return FailedByException("SFileOpenLooseFile", false);
}

bool SFileOpenLooseFileWithMode(const char* path, uint32_t mode, uint32_t, uint32_t, SFileHandle** file) try {
    *file = nullptr;
    // An empty path is refused without recording an error.
    if (path == nullptr || *path == '\0') {
        return false;
    }
    char posix[kLookupPathSize];
    Zentrova::File::MakePosixPath(path, posix, sizeof(posix));
    uint32_t mask = System_Kevra::kStackPlainFile;
    // The access starts as shared reading of an existing file, and the mode bits below only add to
    // it. The two unnamed parameters have no effect.
    uint32_t fileMode = Zentrova::File::kModeRead | Zentrova::File::kModeShareRead | Zentrova::File::kModeExisting;
    if ((mode & kHostWrite) != 0) {
        fileMode |= Zentrova::File::kModeWrite;
    }
    // Streaming brings its two layers and the uncached file mode together, so change them as a
    // set.
    if ((mode & kHostStreamed) != 0) {
        mask |= System_Kevra::kStackStreaming | System_Kevra::kStackAlignedUnit;
        fileMode |= Zentrova::File::kModeNoCache;
    }
    // An existing file only: the caller's file was made for it beforehand.
    if (!OpenHostFileMode(posix, mask, fileMode, posix, false, file)) {
        *file = nullptr;
        return false;
    }
    return true;
} catch (...) {
    return FailedByException("SFileOpenLooseFileWithMode", false);
}

bool SFileOpenLooseFileWithMD5(const char* name, const uint8_t md5[16], SFileHandle** file) try {
    return SFileOpenFileEx(0, name, md5, LooseFileFlags() & (kFileLooseAtPath | kFileLooseByName), file, nullptr,
                           -1) != 0;
} catch (...) {
    return FailedByException("SFileOpenLooseFileWithMD5", false);
}

bool SFileReopenFile(SFileHandle* file, SFileHandle** reopened) try {
    *reopened = nullptr;
    FileRecord* record = RecordOf(file);
    if (record == nullptr) {
        return false;
    }
    // A record without an archive is a disk file: its name is used as a path, and flag 0x8 keeps
    // an archive entry of the same name from taking its place.
    if (record->archive == nullptr) {
        return SFileOpenFileEx(0, record->name, nullptr, kFileLooseAtPath | kFileLooseOnly, reopened, nullptr, -1) !=
               0;
    }
    // A file opened through a view must go back through the view, which puts the prefix before the
    // name. The parent would search for the bare name.
    const uint64_t owner = record->ownerArchive != 0 ? record->ownerArchive : record->archive->handle;
    // Flag 0x10 lets the file be opened again after its archive was closed or suspended. The flags
    // of the first open are not carried over.
    return SFileOpenFileEx(owner, record->name, nullptr, kFileSearchClosed, reopened, nullptr, -1) != 0;
} catch (...) {
    return FailedByException("SFileReopenFile", false);
}

bool SFileOpenArchiveUserData(uint64_t handle, SFileHandle** file) try {
    *file = nullptr;
    ArchiveRef archive(handle, ArchiveRef::kNoLock);
    if (!archive) {
        return false;
    }
    // An archive with its own host file keeps user data as a range of that file. Views and
    // archives without a host file look it up as an ordinary named file.
    if (archive->hostFile != nullptr && !archive->IsView()) {
        if (archive->userDataSize == 0) {
            RecordError(kErrorFileNotFound, "SFileOpenArchiveUserData - SFILE_ERROR_FILE_NOT_FOUND");
            return false;
        }
        return OpenUserDataFile(archive.Get(), file);
    }
    return SFileOpenFileEx(handle, kUserDataName, nullptr, 0, file, nullptr, -1) != 0;
} catch (...) {
    return FailedByException("SFileOpenArchiveUserData", false);
}

bool SFileCreateArchiveUserData(uint64_t handle, uint32_t size, SFileHandle** file) try {
    *file = nullptr;
    ArchiveRef archive(handle, ArchiveRef::kNoLock);
    if (!archive) {
        return false;
    }
    if (archive->hostFile == nullptr || archive->IsView()) {
        // Such archives keep their user data as a file of their own, made by the archive writer.
        RecordError(kErrorCreateFailed, "SFileCreateArchiveUserData - %s", kUserDataName);
        return false;
    }
    // The range can't grow. With 512 bytes present a size of 512 is accepted and 513 refused, and
    // a smaller size still opens all 512.
    if (size > archive->userDataSize) {
        RecordError(kErrorBadArgument, "SFileCreateArchiveUserData - SFILE_ERROR_INVALID_PARAMETER");
        return false;
    }
    return OpenUserDataFile(archive.Get(), file);
} catch (...) {
    return FailedByException("SFileCreateArchiveUserData", false);
}

uint32_t SFileLookupFileEx(uint64_t archive, const char* name, const uint8_t* md5, uint32_t openFlags,
                           uint64_t* foundArchive, int64_t* blockIndex, int64_t expectedStoredSize) try {
    ArchiveRecord* holder = nullptr;
    uint32_t result =
        GetFileBlockEntry(archive, name, md5, openFlags, foundArchive, &holder, blockIndex, nullptr, expectedStoredSize);
    ReleaseArchiveHandle(holder);
    // Callers see a deleted name as missing, while foundArchive still names the archive that has
    // the marker.
    return result == kFoundDeleted ? kNotFound : result;
} catch (...) {
    return FailedByException("SFileLookupFileEx", 0u);
}

uint32_t SFileLookupFile(uint64_t archive, const char* name, uint32_t lookupFlags, uint64_t* foundArchive) try {
    // The inner lookup writes through its handle pointer without a test, so a local stands in when
    // the caller passes none.
    uint64_t found = 0;
    int64_t index = -1;
    const uint32_t result = SFileLookupFileEx(archive, name, nullptr, lookupFlags, &found, &index, -1);
    if (foundArchive != nullptr) {
        *foundArchive = found;
    }
    return result;
} catch (...) {
    return FailedByException("SFileLookupFile", 0u);
}

bool SFileGetFileEntryInfo(uint64_t archive, const char* name, const uint8_t* md5, uint32_t openFlags,
                           uint64_t* foundArchive, ArchiveRecord** reference, FileEntry* entry) try {
    *reference = nullptr;
    ArchiveRecord* holder = nullptr;
    int64_t index = -1;
    const uint32_t result = GetFileBlockEntry(archive, name, md5, openFlags, foundArchive, &holder, &index, nullptr, -1);
    // Loose files, folder files and markers have no entry to report, so any reference that came
    // with them is given back.
    if (result != kFoundInArchive) {
        ReleaseArchiveHandle(holder);
        return false;
    }
    // The entry is a copy and may fall behind later changes. The holder's reference passes to the
    // caller, who must release it.
    LoadEntryLocked(entry, holder, static_cast<uint32_t>(index));
    *reference = holder;
    return true;
} catch (...) {
    return FailedByException("SFileGetFileEntryInfo", false);
}

namespace {

// Finds name in all archives: the result, the archive handle and, on result 1, the holder with a
// reference (released by the caller) and the block index.
uint32_t FindAnywhere(const char* name, uint64_t* handle, ArchiveRecord** holder, int64_t* index) {
    *index = -1;
    // Flags 0 leave out loose files and closed or suspended archives, so the first open archive
    // that knows the name decides.
    return GetFileBlockEntry(0, name, nullptr, 0, handle, holder, index, nullptr, -1);
}

}  // namespace

bool SFileIsHigherPriority(const char* a, const char* b) try {
    uint64_t handleA = 0;
    uint64_t handleB = 0;
    ArchiveRecord* holder = nullptr;
    int64_t index = -1;
    const uint32_t foundA = FindAnywhere(a, &handleA, &holder, &index);
    ReleaseArchiveHandle(holder);
    // A missing first name settles the answer before the second is looked up. A deletion marker
    // counts as found for both names.
    if (foundA == kNotFound) {
        return false;
    }
    const uint32_t foundB = FindAnywhere(b, &handleB, &holder, &index);
    ReleaseArchiveHandle(holder);
    return foundB == kNotFound || handleA > handleB;
} catch (...) {
    return FailedByException("SFileIsHigherPriority", false);
}

bool SetFileSignature(const char* name, const uint8_t signature[16]) {
    uint64_t handle = 0;
    ArchiveRecord* holder = nullptr;
    int64_t index = -1;
    const uint32_t result = FindAnywhere(name, &handle, &holder, &index);
    if (result != kFoundInArchive) {
        ReleaseArchiveHandle(holder);
        RecordThreadError(kErrorFileNotFound, "%s - GetFileBlockEntry returns %d", "SetFileSignature",
                          static_cast<int>(result));
        return false;
    }
    {
        // Signature and changed mark are set under one lock, so a thread that takes the mutex
        // never sees one without the other.
        Zentrova::Lock::ScopedLock lock(&holder->mutex);
        PathValueMap::Set(&holder->names, name, signature);
        SetEntryChangedMark(holder, static_cast<uint32_t>(index), true);
    }
    ReleaseArchive(holder);
    return true;
}

bool SFileIsFileChanged(const char* name) try {
    uint64_t handle = 0;
    ArchiveRecord* holder = nullptr;
    int64_t index = -1;
    if (FindAnywhere(name, &handle, &holder, &index) != kFoundInArchive) {
        ReleaseArchiveHandle(holder);
        return false;
    }
    bool changed = false;
    {
        // The mark is read under the mutex that SetFileSignature holds while setting it.
        Zentrova::Lock::ScopedLock lock(&holder->mutex);
        changed = GetEntryChangedMark(holder, static_cast<uint32_t>(index));
    }
    ReleaseArchive(holder);
    return changed;
} catch (...) {
    return FailedByException("SFileIsFileChanged", false);
}

void SFileClearChangedMarks() {
    uint64_t handles[kHandleSlots];
    const size_t count = ListOpenArchiveHandles(handles);
    for (size_t i = 0; i < count; ++i) {
        ArchiveRecord* archive = AcquireArchiveQuietly(handles[i]);
        if (archive == nullptr) {
            continue;
        }
        // Views are passed over because their entries are in the parent's tables, and archives
        // that are still opening are left alone.
        if (!archive->IsView() && archive->ready.load()) {
            // One lock covers the whole pass, so a mark set by another thread falls either before
            // it and is cleared, or after it and stays.
            Zentrova::Lock::ScopedLock lock(&archive->mutex);
            InitializeTables(archive);
            const uint32_t blocks = BlockCount(archive);
            for (uint32_t index = 0; index < blocks; ++index) {
                SetEntryChangedMark(archive, index, false);
            }
        }
        ReleaseArchive(archive);
    }
}

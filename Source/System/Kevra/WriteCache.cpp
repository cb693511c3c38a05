#include "System/Kevra/WriteCache.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/Hash/Digest.h"
#include "System/Kevra/ArchiveOpen.h"
#include "System/Kevra/ArchiveSpace.h"
#include "System/Kevra/ByteOrder.h"
#include "System/Platform/File.h"
#include "System/Platform/Process.h"

namespace Zentrova::Kevra {

namespace {

constexpr uint64_t kMissingOffset = 0x7FFFFFFFFFFFFFFF;
constexpr uint32_t kJournalReadMode =
    Zentrova::File::kModeRead | Zentrova::File::kModeShareRead | Zentrova::File::kModeExisting;

struct JournalHead {
    uint64_t offset1;
    uint32_t length1;
    uint64_t offset2;
    uint32_t length2;
};

void EncodeHead(const JournalHead& head, uint8_t out[kJournalHeadSize]) {
    StoreLE64(out, head.offset1);
    StoreLE32(out + 8, head.length1);
    StoreLE64(out + 12, head.offset2);
    StoreLE32(out + 20, head.length2);
}

JournalHead DecodeHead(const uint8_t bytes[kJournalHeadSize]) {
    return JournalHead{LoadLE64(bytes), LoadLE32(bytes + 8), LoadLE64(bytes + 12), LoadLE32(bytes + 20)};
}

// The first byte (from the archive start) that a change phase may overwrite: the reserved files'
// data, the tables, and the data end behind the last file in use.
uint64_t FirstChangedOffset(ArchiveRecord* record) {
    uint64_t first = kMissingOffset;
    for (const char* name : {kAttributesName, kListfileName, kSignatureName}) {
        const int64_t index = FindBlockIndex(record, name, 0, 0);
        FileEntry entry{};
        if (index >= 0 && LoadBlockEntry(&entry, record, static_cast<uint32_t>(index)) && entry.storedSize > 0) {
            first = std::min(first, entry.dataOffset);
        }
    }
    const ArchiveHeader& header = record->header;
    for (uint64_t table : {header.HashTableOffset(), header.BlockTableOffset(), header.extBlockTableOffset,
                           header.hetTableOffset, header.betTableOffset}) {
        if (table != 0) {
            first = std::min(first, table);
        }
    }
    first = std::min(first, LockDataEnd(record));
    UnlockDataEnd(record);
    return first;
}

// Positioned transfers of whole buffers on a descriptor: move(done, position) moves what is left
// after done bytes. A failure leaves its system error as the thread's (a full disk is told apart by
// it).
template <typename Move>
bool MoveWhole(size_t count, uint64_t position, Move move) {
    for (size_t done = 0; done < count;) {
        const long moved = move(done, static_cast<int64_t>(position + done));
        if (moved > 0) {
            done += static_cast<size_t>(moved);
        } else if (moved == 0 || !Zentrova::Platform::IsInterruptedFileError(Zentrova::Platform::FileErrno())) {
            Zentrova::Error::SetLastSystemError(Zentrova::Platform::FileErrno());
            return false;
        }
    }
    return true;
}

bool WriteWhole(int descriptor, const uint8_t* bytes, size_t count, uint64_t position) {
    return MoveWhole(count, position, [&](size_t done, int64_t at) {
        return Zentrova::Platform::WriteFile(descriptor, bytes + done, count - done, at);
    });
}

bool ReadWhole(int descriptor, uint8_t* bytes, size_t count, uint64_t position) {
    return MoveWhole(count, position, [&](size_t done, int64_t at) {
        return Zentrova::Platform::ReadFile(descriptor, bytes + done, count - done, at);
    });
}

bool CopyHostToJournal(FileRecord* host, uint64_t hostPosition, uint32_t length, int journal, uint64_t journalPosition) {
    if (length == 0) {
        return true;
    }
    std::vector<uint8_t> bytes(length);
    uint32_t count = length;
    return IOReadRecordAt(host, bytes.data(), hostPosition, &count) && count == length &&
           WriteWhole(journal, bytes.data(), length, journalPosition);
}

// Writes and syncs the journal into the open file of descriptor.
bool WriteJournalFile(FileRecord* host, uint64_t viewOffset, const JournalHead& head, int journal) {
    uint8_t headBytes[kJournalHeadSize];
    EncodeHead(head, headBytes);
    const uint64_t body = kJournalHeadSize + uint64_t(head.length1) + head.length2;
    if (!CopyHostToJournal(host, head.offset1 - viewOffset, head.length1, journal, kJournalHeadSize) ||
        !CopyHostToJournal(host, head.offset2 - viewOffset, head.length2, journal, kJournalHeadSize + head.length1) ||
        !WriteWhole(journal, headBytes, kJournalHeadSize, 0)) {
        return false;
    }
    // The digest covers what the journal holds, read back from it.
    std::vector<uint8_t> written(static_cast<size_t>(body));
    if (!ReadWhole(journal, written.data(), written.size(), 0)) {
        return false;
    }
    uint8_t digest[16];
    Zentrova::MD5::Hash(digest, written.data(), written.size());
    return WriteWhole(journal, digest, sizeof(digest), body) && Zentrova::Platform::SyncFile(journal);
}

enum class Restore { kDone, kInvalid, kFailed };

// Checks a journal and copies its regions back into the archive file.
Restore RestoreFromJournal(const char* archivePath, Zentrova::File::FileHandle* journal) {
    Zentrova::File::FileInfo info{};
    if (!Zentrova::File::GetFileInfo(journal, &info)) {
        return Restore::kFailed;
    }
    if (info.size < kJournalHeadSize + kJournalTrailerSize || info.size >= (uint64_t(1) << 32)) {
        return Restore::kInvalid;
    }
    uint8_t headBytes[kJournalHeadSize];
    if (!Zentrova::File::ReadAtExact(journal, headBytes, 0, kJournalHeadSize, 0)) {
        return Restore::kFailed;
    }
    const JournalHead head = DecodeHead(headBytes);
    const uint64_t body = kJournalHeadSize + uint64_t(head.length1) + head.length2;
    if (info.size != body + kJournalTrailerSize || head.offset1 > UINT64_MAX - head.length1 ||
        head.offset2 > UINT64_MAX - head.length2) {
        return Restore::kInvalid;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(info.size));
    if (!Zentrova::File::ReadAtExact(journal, bytes.data(), 0, static_cast<uint32_t>(info.size), 0)) {
        return Restore::kFailed;
    }
    uint8_t digest[16];
    Zentrova::MD5::Hash(digest, bytes.data(), static_cast<size_t>(body));
    if (std::memcmp(digest, bytes.data() + body, sizeof(digest)) != 0) {
        return Restore::kInvalid;
    }
    FileHandle* host = nullptr;
    if (!OpenHostFile(archivePath, kHostWrite, archivePath, &host)) {
        return Restore::kFailed;
    }
    FileRecord* record = RecordOf(host);
    // The regions were copied from this file, which a change phase only lets grow past region 2's
    // start: a journal that points elsewhere is not this archive's.
    uint64_t hostSize = 0;
    if (!IOGetSize(record, &hostSize)) {
        FreeFileHandle(host);
        return Restore::kFailed;
    }
    if (head.offset1 + head.length1 > hostSize || head.offset2 > hostSize) {
        FreeFileHandle(host);
        return Restore::kInvalid;
    }
    uint32_t count2 = head.length2;
    uint32_t count1 = head.length1;
    bool ok = (head.length2 == 0 ||
               (IOWriteRecordAt(record, bytes.data() + kJournalHeadSize + head.length1, head.offset2, &count2) &&
                count2 == head.length2)) &&
              (head.length1 == 0 ||
               (IOWriteRecordAt(record, bytes.data() + kJournalHeadSize, head.offset1, &count1) &&
                count1 == head.length1)) &&
              IOSetEndOfFile(host, head.offset2 + head.length2) && IOFlush(host);
    FreeFileHandle(host);
    return ok ? Restore::kDone : Restore::kFailed;
}

// The journal's lock: an exclusive advisory lock on the journal file, held by its writer from before
// the journal has its name until after the name is gone.
enum class Lock { kLocked, kMissing, kBusy, kFailed };

bool SameFile(int descriptor, const std::string& path) {
    Zentrova::Platform::FileStatus held{};
    Zentrova::Platform::FileStatus named{};
    return Zentrova::Platform::StatusOfDescriptor(descriptor, &held) &&
           Zentrova::Platform::LinkStatusOf(path.c_str(), &named) && held.device == named.device &&
           held.inode == named.inode;
}

// Locks the journal at path without waiting. The lock counts only while the path still names the
// file locked: a lock taken after its writer deleted it is of a journal that is gone.
Lock LockJournal(const std::string& path, int* descriptor) {
    *descriptor = -1;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int opened = Zentrova::Platform::OpenFile(path.c_str(), Zentrova::Platform::kOpenRead, 0);
        if (opened < 0) {
            return Zentrova::Platform::FileErrno() == Zentrova::Platform::NoSuchFileErrorValue() ? Lock::kMissing
                                                                                                : Lock::kFailed;
        }
        if (!Zentrova::Platform::LockFileExclusive(opened)) {
            Zentrova::Platform::CloseFile(opened);
            return Lock::kBusy;
        }
        if (SameFile(opened, path)) {
            *descriptor = opened;
            return Lock::kLocked;
        }
        Zentrova::Platform::CloseFile(opened);  // replaced or deleted in between: look again
    }
    return Lock::kBusy;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a name made or removed in the folder of path last through a crash of the machine, where the
// file system can (best effort: some cannot sync a folder).
void SyncFolderOf(const std::string& path) {
    const int descriptor = Zentrova::Platform::OpenFile(FolderOf(path).c_str(), Zentrova::Platform::kOpenRead, 0);
    if (descriptor >= 0) {
        Zentrova::Platform::SyncFile(descriptor);
        Zentrova::Platform::CloseFile(descriptor);
    }
}

std::atomic<uint32_t> g_journalSequence{0};

// A new, locked file to write the journal at path into. Where the file system can, it has no name
// until it is whole (a writer killed before leaves nothing); else it is made under a temporary name
// beside the journal, which *temporary gets (empty for an unnamed one).
int CreateLockedJournalFile(const std::string& path, std::string* temporary) {
    temporary->clear();
    int descriptor = Zentrova::Platform::OpenUnnamedFile(FolderOf(path).c_str(), 0644);
    for (int attempt = 0; descriptor < 0 && attempt < 16; ++attempt) {
        *temporary = path + "." + std::to_string(Zentrova::Platform::CurrentProcessId()) + "." +
                     std::to_string(g_journalSequence.fetch_add(1)) + ".new";
        descriptor = Zentrova::Platform::OpenFile(temporary->c_str(),
                                                  Zentrova::Platform::kOpenRead | Zentrova::Platform::kOpenWrite |
                                                      Zentrova::Platform::kOpenCreate | Zentrova::Platform::kOpenExclusive,
                                                  0644);
    }
    if (descriptor >= 0 && !Zentrova::Platform::LockFileExclusive(descriptor)) {
        if (!temporary->empty()) {
            Zentrova::Platform::UnlinkPath(temporary->c_str());
        }
        Zentrova::Platform::CloseFile(descriptor);
        descriptor = -1;
    }
    return descriptor;
}

// Gives the whole journal its name; a journal in place (another phase's, live or cut short and not
// yet restored) is never replaced.
bool NameJournal(int descriptor, const std::string& temporary, const std::string& path) {
    if (temporary.empty()) {
        return Zentrova::Platform::LinkUnnamedFile(descriptor, path.c_str());
    }
    return Zentrova::File::GetPathKind(path.c_str()) == Zentrova::File::kKindMissing &&
           Zentrova::Platform::RenamePath(temporary.c_str(), path.c_str());
}

}  // namespace

std::string JournalPath(const char* archivePath) { return std::string(archivePath) + kJournalSuffix; }

uint32_t JournalHeaderLength(uint16_t version) {
    switch (version) {
    case 0:
        return kHeaderSizeV0;
    case 1:
        return kHeaderSizeV1;
    case 2:
        return kHeaderSizeV2;
    default:
        return kHeaderSizeV3;
    }
}

bool WriteArchiveJournal(ArchiveRecord* record) {
    FileRecord* host = RecordOf(record->hostFile);
    if (host == nullptr || host->name == nullptr || *host->name == '\0' || !record->IsWritable() ||
        record->closeCallback != nullptr || record->journalLock >= 0) {
        return false;
    }
    JournalHead head{};
    head.offset1 = record->archiveStart;
    head.length1 = JournalHeaderLength(record->header.version);
    const uint64_t end = std::max(record->archiveEnd, record->archiveStart + head.length1);
    const uint64_t first = FirstChangedOffset(record);
    head.offset2 = first >= end - record->archiveStart ? end : record->archiveStart + first;
    if (end - head.offset2 > UINT32_MAX - kJournalHeadSize - kJournalTrailerSize - head.length1) {
        return false;  // a journal must stay below 4 GiB
    }
    head.length2 = static_cast<uint32_t>(end - head.offset2);
    const std::string path = JournalPath(host->name);
    std::string temporary;
    const int lock = CreateLockedJournalFile(path, &temporary);
    if (lock < 0) {
        return false;
    }
    if (!WriteJournalFile(host, host->viewOffset, head, lock) || !NameJournal(lock, temporary, path)) {
        if (!temporary.empty()) {
            Zentrova::Platform::UnlinkPath(temporary.c_str());
        }
        Zentrova::Platform::CloseFile(lock);
        return false;
    }
    SyncFolderOf(path);  // its name on the disk before the phase clears the archive's magic
    record->journalLock = lock;
    return true;
}

void ReleaseArchiveJournal(ArchiveRecord* record, bool remove) {
    if (record->journalLock < 0) {
        return;
    }
    FileRecord* host = RecordOf(record->hostFile);
    if (remove && host != nullptr && host->name != nullptr) {
        const std::string path = JournalPath(host->name);
        if (SameFile(record->journalLock, path)) {
            // Before the lock goes: no one restores it after. A journal back after a crash of the
            // machine would undo the written phase.
            Zentrova::Platform::UnlinkPath(path.c_str());
            SyncFolderOf(path);
        }
    }
    Zentrova::Platform::CloseFile(record->journalLock);
    record->journalLock = -1;
}

JournalRecovery RecoverArchiveJournal(const char* archivePath) {
    const std::string path = JournalPath(archivePath);
    int lock = -1;
    switch (LockJournal(path, &lock)) {
    case Lock::kMissing:
        return JournalRecovery::kNone;
    case Lock::kBusy:
        return JournalRecovery::kBusy;
    case Lock::kFailed:
        return JournalRecovery::kKept;
    case Lock::kLocked:
        break;
    }
    Zentrova::File::FileHandle* journal = nullptr;
    Restore restore = Restore::kFailed;
    if (Zentrova::File::Open(path.c_str(), kJournalReadMode, &journal)) {
        restore = RestoreFromJournal(archivePath, journal);
        Zentrova::File::Close(journal);
    }
    if (restore != Restore::kFailed) {
        Zentrova::Platform::UnlinkPath(path.c_str());
    }
    Zentrova::Platform::CloseFile(lock);
    switch (restore) {
    case Restore::kDone:
        return JournalRecovery::kRestored;
    case Restore::kInvalid:
        return JournalRecovery::kDropped;
    case Restore::kFailed:
        break;
    }
    return JournalRecovery::kKept;
}

bool ArchiveJournalExists(const char* archivePath) {
    return Zentrova::File::GetPathKind(JournalPath(archivePath).c_str()) != Zentrova::File::kKindMissing;
}

}  // namespace Zentrova::Kevra

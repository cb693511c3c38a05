#include "System/Kevra/WriteCache.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "System/File/File.h"
#include "System/Hash/Digest.h"
#include "System/Kevra/ArchiveOpen.h"
#include "System/Kevra/ArchiveSpace.h"
#include "System/Kevra/ByteOrder.h"

namespace Zentrova::Kevra {

namespace {

constexpr uint64_t kMissingOffset = 0x7FFFFFFFFFFFFFFF;
constexpr uint32_t kJournalOpenMode =
    Zentrova::File::kModeRead | Zentrova::File::kModeWrite | Zentrova::File::kModeCreateTruncate;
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

bool CopyHostToJournal(FileRecord* host, uint64_t hostPosition, uint32_t length, Zentrova::File::FileHandle* journal,
                       int64_t journalPosition) {
    if (length == 0) {
        return true;
    }
    std::vector<uint8_t> bytes(length);
    uint32_t count = length;
    return IOReadRecordAt(host, bytes.data(), hostPosition, &count) && count == length &&
           Zentrova::File::WriteAtOffset(journal, bytes.data(), journalPosition, length, 0);
}

bool WriteJournalFile(FileRecord* host, uint64_t viewOffset, const JournalHead& head, const std::string& path) {
    Zentrova::File::FileHandle* journal = nullptr;
    if (!Zentrova::File::Open(path.c_str(), kJournalOpenMode, &journal)) {
        return false;
    }
    uint8_t headBytes[kJournalHeadSize];
    EncodeHead(head, headBytes);
    const uint64_t body = kJournalHeadSize + uint64_t(head.length1) + head.length2;
    std::vector<uint8_t> written;
    bool ok = CopyHostToJournal(host, head.offset1 - viewOffset, head.length1, journal, kJournalHeadSize) &&
              CopyHostToJournal(host, head.offset2 - viewOffset, head.length2, journal,
                                static_cast<int64_t>(kJournalHeadSize + head.length1)) &&
              Zentrova::File::WriteAtOffset(journal, headBytes, 0, kJournalHeadSize, 0);
    if (ok) {
        // The digest covers what the journal holds, read back from it.
        written.resize(body);
        ok = Zentrova::File::ReadAtExact(journal, written.data(), 0, static_cast<uint32_t>(body), 0);
    }
    if (ok) {
        uint8_t digest[16];
        Zentrova::MD5::Hash(digest, written.data(), written.size());
        ok = Zentrova::File::WriteAtOffset(journal, digest, static_cast<int64_t>(body), sizeof(digest), 0) &&
             Zentrova::File::Flush(journal);
    }
    ok = Zentrova::File::Close(journal) && ok;
    if (!ok) {
        Zentrova::File::Delete(path.c_str());
    }
    return ok;
}

// Checks a journal and copies its regions back into the archive file.
bool RestoreFromJournal(const char* archivePath, Zentrova::File::FileHandle* journal) {
    Zentrova::File::FileInfo info{};
    uint8_t headBytes[kJournalHeadSize];
    if (!Zentrova::File::GetFileInfo(journal, &info) ||
        !Zentrova::File::ReadAtExact(journal, headBytes, 0, kJournalHeadSize, 0)) {
        return false;
    }
    const JournalHead head = DecodeHead(headBytes);
    const uint64_t body = kJournalHeadSize + uint64_t(head.length1) + head.length2;
    if (info.size != body + kJournalTrailerSize || info.size >= (uint64_t(1) << 32) ||
        head.offset1 > UINT64_MAX - head.length1 || head.offset2 > UINT64_MAX - head.length2) {
        return false;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(info.size));
    if (!Zentrova::File::ReadAtExact(journal, bytes.data(), 0, static_cast<uint32_t>(info.size), 0)) {
        return false;
    }
    uint8_t digest[16];
    Zentrova::MD5::Hash(digest, bytes.data(), static_cast<size_t>(body));
    if (std::memcmp(digest, bytes.data() + body, sizeof(digest)) != 0) {
        return false;
    }
    FileHandle* host = nullptr;
    if (!OpenHostFile(archivePath, kHostWrite, archivePath, &host)) {
        return false;
    }
    FileRecord* record = RecordOf(host);
    // The regions were copied from this file, which a change phase only lets grow past region 2's
    // start: a journal that points elsewhere is not this archive's.
    uint64_t hostSize = 0;
    if (!IOGetSize(record, &hostSize) || head.offset1 + head.length1 > hostSize || head.offset2 > hostSize) {
        FreeFileHandle(host);
        return false;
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
    return ok;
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
        record->closeCallback != nullptr) {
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
    return WriteJournalFile(host, host->viewOffset, head, JournalPath(host->name));
}

bool RecoverArchiveJournal(const char* archivePath) {
    const std::string path = JournalPath(archivePath);
    if (Zentrova::File::GetPathKind(path.c_str()) != Zentrova::File::kKindFile) {
        return true;
    }
    Zentrova::File::FileHandle* journal = nullptr;
    bool ok = Zentrova::File::Open(path.c_str(), kJournalReadMode, &journal);
    if (ok) {
        ok = RestoreFromJournal(archivePath, journal);
        Zentrova::File::Close(journal);
    }
    Zentrova::File::Delete(path.c_str());
    return ok;
}

bool DeleteArchiveJournal(const char* archivePath) {
    const std::string path = JournalPath(archivePath);
    return Zentrova::File::GetPathKind(path.c_str()) == Zentrova::File::kKindMissing ||
           Zentrova::File::Delete(path.c_str());
}

}  // namespace Zentrova::Kevra

// The write-cache journal: before an archive changes, its header and the end region that holds the
// reserved files and the tables are copied into "<archive>.writeCacheBackup" beside it. The journal
// goes only after the changes are written and on the disk; a journal found at the next open puts the
// two regions back, so a change phase cut short leaves the archive as it was before the phase.
//
// Layout (little-endian): u64 region 1 offset, u32 region 1 length, u64 region 2 offset, u32 region
// 2 length, the bytes of both regions, then the MD5 of everything before it. Offsets are positions in
// the host file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "System/Kevra/Archive.h"

namespace Zentrova::Kevra {

inline constexpr char kJournalSuffix[] = ".writeCacheBackup";
inline constexpr size_t kJournalHeadSize = 24;
inline constexpr size_t kJournalTrailerSize = 16;

// The journal of the archive file at path.
std::string JournalPath(const char* archivePath);

// The header bytes of a format version: 32, 44, 68, or 208 from version 3 on.
uint32_t JournalHeaderLength(uint16_t version);

// Writes and syncs the journal of an archive open for writing with a named host file that is not yet
// in a change phase. Region 2 runs from the first byte the phase may overwrite (the lowest of the
// reserved files' data, the tables and the data end) to the archive end. The journal is written
// under a temporary name and an exclusive lock, then moved into place: it appears whole and locked,
// and the record keeps the lock (journalLock) until the phase ends. False, with no journal left
// behind, when anything fails, the archive does not qualify or another journal is in place.
bool WriteArchiveJournal(ArchiveRecord* record);

// Ends the record's hold on its journal: with remove (the phase's changes are on the disk) the
// journal is deleted first, so no one who takes the lock after it finds it; without, it stays for the
// next open to restore. Nothing for a record that holds no journal.
void ReleaseArchiveJournal(ArchiveRecord* record, bool remove);

enum class JournalRecovery {
    kNone,      // no journal
    kRestored,  // the archive was put back as it was before the phase; the journal is gone
    kDropped,   // a journal of the wrong size or MD5, or not of this archive: deleted, nothing restored
    kBusy,      // a live change phase holds it: nothing touched
    kKept,      // the restore did not complete: the journal stays for the next open
};

// Consumes the journal of the archive file at path, if there is one and no writer holds its lock: a
// journal of the right size and MD5 is copied back (region 2, then region 1), the file cut at region
// 2's end and synced, and the journal deleted. Only a journal that the path still names once it is
// locked counts (a writer deletes its journal before it lets go of the lock).
JournalRecovery RecoverArchiveJournal(const char* archivePath);

// Whether a journal exists beside the archive file at path.
bool ArchiveJournalExists(const char* archivePath);

}  // namespace Zentrova::Kevra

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
// reserved files' data, the tables and the data end) to the archive end. False, with no journal left
// behind, when anything fails or the archive does not qualify.
bool WriteArchiveJournal(ArchiveRecord* record);

// Consumes the journal of the archive file at path, if there is one: a journal of the right size and
// MD5 is copied back (region 2, then region 1), the file cut at region 2's end and synced. The journal
// is deleted whatever happened. True when there was nothing to do or the restore succeeded.
bool RecoverArchiveJournal(const char* archivePath);

// Deletes the journal of the archive file at path; a missing journal is no error.
bool DeleteArchiveJournal(const char* archivePath);

}  // namespace Zentrova::Kevra

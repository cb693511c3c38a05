// Opening archives: host files, the header search over a host file, the tables loaded on first need
// and the access to block entries. The tables of an archive are loaded once, under the record's
// mutex, whatever the open flags; after that they are only read, except in writable archives,
// whose lookups and writers hold the mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "System/Kevra/Archive.h"
#include "System/Kevra/FileRecord.h"

namespace Zentrova::Kevra {

// Host-file flags of OpenHostFile.
inline constexpr uint32_t kHostWrite = 0x4;
inline constexpr uint32_t kHostSerialised = 0x20;    // the mutex layer
inline constexpr uint32_t kHostStreamed = 0x40;      // streaming and aligned-unit layers
inline constexpr uint32_t kHostUnitChecksums = 0x80; // unit-checksum layer
inline constexpr uint32_t kHostNoLock = 0x8000;      // write access that takes no exclusive lock
inline constexpr uint32_t kHostLocalStack = 0x40000000;

// Opens a plain file on a new record (stack mask 0x1, | 0x10 for kHostSerialised, | 0xC0 for
// kHostStreamed, | 0x100 for kHostUnitChecksums) named name, opening path (or name): to read an
// existing file (mode 0x1005), or to read and write it with kHostWrite (0x207), | 0x40 with
// kHostStreamed, | 0x8 with kHostNoLock. *out gets a new handle with one reference, or null when the
// open fails (the record is freed).
bool OpenHostFile(const char* name, uint32_t hostFlags, const char* path, FileHandle** out);
// The same open with the stack mask and the file open mode given (plain-file record, name, path).
bool OpenHostFileMode(const char* name, uint32_t mask, uint32_t mode, const char* path, bool localStack,
                      FileHandle** out);
// A read request through the host file's stack; *count gets the bytes read.
bool ReadArchiveBlock(FileHandle* host, void* buffer, uint64_t offset, uint32_t size, uint32_t* count);

// The header search and checks over the record's host file, from the record's search start; the
// accepted archive's start, end, sector size and defaults go into the record, the host file is told
// the archive start, and with open flag 0x800 the tables are loaded. False with error 108 ("OpenArchive
// - SFILE_ERROR_NOT_ARCHIVE - <name>") when no header is found, 2200 when the tables fail to load.
bool s_OpenArchive(ArchiveRecord* record, uint32_t openFlags, uint64_t* handle);
// Whether the host file still holds the header the record was opened with (its magic and where its
// tables are). A change phase clears the magic on the disk before it writes anything, and writes a
// header for new tables as it ends: otherwise the tables behind the header may be written over by a
// phase of another handle or process.
bool HeaderUnchanged(ArchiveRecord* record);

// The archive a record's tables live in: a view's parent (no reference is taken: the view holds
// one), else the record itself.
ArchiveRecord* TableArchive(ArchiveRecord* record);
// Loads the tables once (a view loads its parent's). A load that fails leaves empty tables that
// count as loaded; false then.
bool InitializeTables(ArchiveRecord* record);
// Empty tables: no blocks, hashCount empty hash entries, an empty MD5 index marked built.
void ResetTables(ArchiveRecord* record, uint32_t hashCount);
// Reads "(attributes)" into the block entries; a missing or deleted file is success.
bool LoadAttributes(ArchiveRecord* record, bool checkLocality);
// The MD5 index of the entries in use, built once under the record's mutex.
void BuildMD5Index(ArchiveRecord* record);
// The first entry carrying md5 whose index is not below hint (any with a negative hint), or -1.
int64_t FindBlockByMd5(ArchiveRecord* record, const uint8_t md5[16], int64_t hint);

// The listfile name list. AcquireListfile adds a user; the first one loads the tables, fills the
// name store from "(listfile)" when it was never filled, and builds the list (through the HET when
// only it is left). The answer is the list's complete flag: every entry in use is named.
// ReleaseListfile drops a user; the last one empties the list. Both run under the record's mutex
// (a view's parent's).
bool AcquireListfile(ArchiveRecord* record);
void ReleaseListfile(ArchiveRecord* record);
// The builders (the caller holds the mutex): every name of the store with the block its two name
// checks find in the hash table, the reserved names first; or with the index the HET finds.
void BuildNameList(ArchiveRecord* record);
void BuildNameListExtended(ArchiveRecord* record);
// Cuts a "(listfile)" text at CR, LF and CR LF into the record's name store.
void SplitListfileLines(ArchiveRecord* record, const char* text, uint64_t size);
// True when a comes first: names without regard to case (a missing name first), then block indexes.
bool CompareListfileNames(const ListfileName& a, const ListfileName& b);

// "(patch_metadata)" read whole once (under its own mutex), with a terminating zero; false when the
// archive has none or it cannot be read.
bool LoadPatchMetadata(ArchiveRecord* record);

// The number of block entries in the loaded tables.
uint32_t BlockCount(const ArchiveRecord* record);
// The block index of name (the HET when only it is left, else the hash table with the preferred
// locale and platform, locale-neutral entries accepted), or -1.
int64_t FindBlockIndex(const ArchiveRecord* record, const char* name, uint16_t locale, uint8_t platform);
// The position of name's data, or 0x7FFFFFFFFFFFFFFF when it is absent.
uint64_t GetFilePositionByName(ArchiveRecord* record, const char* name);

// Entry access on the loaded tables (the classic entries, else the BET).
bool LoadBlockEntry(FileEntry* out, const ArchiveRecord* record, uint32_t index);
bool StoreBlockEntry(ArchiveRecord* record, uint32_t index, const FileEntry& entry);
void SetEntryTime(ArchiveRecord* record, uint32_t index, uint64_t time);
void SetEntryCRC(ArchiveRecord* record, uint32_t index, uint32_t crc);
void SetEntryMD5(ArchiveRecord* record, uint32_t index, const uint8_t md5[16]);
void SetEntryDeltaFlag(ArchiveRecord* record, uint32_t index, bool flag);
void SetEntryChangedMark(ArchiveRecord* record, uint32_t index, bool mark);
bool GetEntryChangedMark(const ArchiveRecord* record, uint32_t index);

}  // namespace Zentrova::Kevra

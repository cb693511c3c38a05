// Repair of damaged archive bytes on streamed storage: the damaged range is marked not local, so that
// the streaming storage fetches it again, and it is read once more. Every step writes a line to the
// repair log "Logs/repair-on-demand.log" and calls the library-wide repair hooks.
//
// This file holds what the opening of archives uses (a damaged table section or header); the error
// handlers' repairs of sectors, MD5 blocks and cached files build on the same pieces.
#pragma once

#include <cstdint>

#include "System/Kevra/FileRecord.h"

namespace Zentrova::Kevra {

inline constexpr char kRepairLogName[] = "Logs/repair-on-demand.log";

// The hooks (each may be absent): detected(event, offset, length), failed(tag, offset, length, error),
// repaired(tag or event, offset, length). They run on the repairing thread.
using RepairDetectedHook = void (*)(const char* event, uint64_t offset, uint32_t length);
using RepairFailedHook = void (*)(const char* tag, uint64_t offset, uint32_t length, const char* error);
using RepairedHook = void (*)(const char* tag, uint64_t offset, uint32_t length);

// The hooks' calls; an absent hook is skipped.
void NotifyRepairDetected(const char* event, uint64_t offset, uint32_t length);
void NotifyRepairFailed(const char* tag, uint64_t offset, uint32_t length, const char* error);
void NotifyRepaired(const char* tag, uint64_t offset, uint32_t length);

// One formatted line into the repair log (through the core log, category 0).
void RepairLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True when the record's base file sits on streaming storage that can be written (a repair fetches
// into it); otherwise the repair log says so ("Could not repair because the storage file ... is
// readonly.").
bool HasWritableStorage(const FileRecord* record);

// Marks [offset, offset + length) of a host file remote (offsets count from the record's view
// offset, as its reads do): true when the streaming storage did.
bool RepairChunk(FileHandle* file, uint64_t offset, uint32_t length);
// RepairChunk on writable storage only.
bool RepairChunkChecked(FileHandle* file, uint64_t offset, uint32_t length);

// A table section (hash, block, extended block, HET or BET table) whose MD5 failed: marked remote,
// then read again into buffer up to 3 times until its MD5 is expected. Error 1006 "HandleLoadAndVerify
// - fail md5 verification <expected> <found>" for each failed re-read.
bool HandleLoadAndVerify(FileHandle* host, void* buffer, uint64_t offset, uint32_t length,
                         const uint8_t expected[16]);
// A version-3 header whose own MD5 failed, at headerAt inside the search's block of count bytes read
// at blockOffset: the block is marked remote and read again (up to 3 times) until the header there
// is a version-2-or-later header of at least 208 bytes whose MD5 holds.
bool HandleKVRHeaderV3Error(FileHandle* host, uint8_t* block, uint64_t blockOffset, uint32_t count, size_t headerAt);
// No header at a fixed position: marks the read range remote; true when reading it again is worth it.
bool HandleKVRHeaderError(FileHandle* host, uint64_t offset, uint32_t length);

}  // namespace Zentrova::Kevra

// Replaces the three repair hooks.
void SFileSetRepairCallbacks(Zentrova::Kevra::RepairDetectedHook detected, Zentrova::Kevra::RepairFailedHook failed,
                             Zentrova::Kevra::RepairedHook repaired);

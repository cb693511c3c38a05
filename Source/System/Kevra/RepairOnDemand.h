// Repair of open files on streamed storage: ranges of a file marked remote so that the storage
// fetches them again, cached files deleted and reloaded from the next archive that holds them, and
// the repairs the repair-on-demand error handler runs for damaged sector tables and MD5 blocks.
#pragma once

#include <cstdint>

#include "System/Kevra/FileRecord.h"

namespace Zentrova::Kevra {

// Marks [offset, offset + length) of an open file remote (offsets from the file's data; for a host
// file, from its archive's start) and logs "Repair of <name>: success|failed, <start>, <length>".
bool MarkFileRangeRemote(FileHandle* file, uint64_t offset, uint32_t length);
// Marks a range of the stored data beneath the record's IO handler remote (the handler's base
// offset added); error 1006 when the storage refuses.
bool MarkOffsetRemote(FileRecord* record, uint64_t offset, uint32_t length);
// Deletes the record's file from its archive and reads amount bytes at offset into buffer from the
// next archive that holds it. Cached ".wav" files are deleted and never reloaded (false).
bool RepairCacheFile(FileRecord* record, void* buffer, uint64_t offset, uint32_t amount);

}  // namespace Zentrova::Kevra

// The flat entry point of MarkFileRangeRemote.
bool SFileMarkFileRangeRemote(Zentrova::Kevra::FileHandle* file, uint64_t offset, uint32_t length);

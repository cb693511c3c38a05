// The layer tables the IO stack manager builds stacks from, one per configuration bit (two for bit
// 0x100). A table's empty entries pass requests to the layers below it. The tables of the bits 0x20
// and 0x40 given here stand until the streaming storage registers its own
// (IOStackManager::RegisterLayer).
#pragma once

#include "System/Kevra/IOStack.h"

namespace System_Kevra {

// Base layers (exactly one per stack).
extern const IOLayer ArchiveLayer;     // 0x2: files inside archives, through their IO handlers
extern const IOLayer MemoryFileLayer;  // 0x4: a caller's buffer
extern const IOLayer PlainFileLayer;   // 0x1: a core File API handle in the record

// Upper layers, bottom to top.
extern const IOLayer OffsetLayer;        // unless 0x8000: adds the record's view offset
extern const IOLayer DeltaLayer;         // 0x400: patch chains
extern const IOLayer DigestLayer;        // 0x8: CRC32 and MD5 of the whole content
extern const IOLayer StreamingLayer;     // 0x40: the streaming storage's; empty here
extern const IOLayer CipherLayer;        // 0x20: Salsa20 (Salsa20Layer.h)
extern const IOLayer UnitChecksumLayer;  // 0x100: Adler-32 per written unit
extern const IOLayer AlignUnitLayer;     // 0x100 (its own bit 0x80): cached 1 MiB units
extern const IOLayer DeltaMetadataLayer; // 0x200: the delta header
extern const IOLayer Md5BlockLayer;      // 0x4000: MD5 per block of stored data
extern const IOLayer MutexLayer;         // 0x10: every request but the span under the record's mutex

}  // namespace System_Kevra

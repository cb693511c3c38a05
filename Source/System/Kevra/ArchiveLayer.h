// The archive layer, at the bottom of the stacks of files inside archives (mask bit 0x2): its open
// is the handler factory, its read is kevra_read, and the other requests go to the record's IO
// handler. The MD5-block records that check a file's stored data hang beneath its handler.
#pragma once

#include <cstdint>

#include "System/Kevra/FileRecord.h"

namespace System_Kevra {

// Open: unless the request carries kRequestRecordFilled, copies the entry, block index and a zero
// position into the record, checks (and references) an owner archive that differs from the archive
// and takes one reference on the archive; then places the IO handler and the error handler in the
// record. False when the owner archive is gone.
bool CreateIOHandlers(IOLayer* layer, IORequest* request);
// Close: finishes and destroys the handler, destroys the error handler, drops the record's archive
// references; the finish's answer (true without a handler).
bool CloseIOHandlers(IOLayer* layer, IORequest* request);
// Read: a position past the file's size fails with code 87; the amount is clamped to the file; a
// failed read asks the error handler (HandleReadKVRFileError) and fails either way.
bool kevra_read(IOLayer* layer, IORequest* request);

}  // namespace System_Kevra

namespace Zentrova::Kevra {

// A standalone record on the MD5-block stack (mask 0x4000) whose open names file as its source.
bool OpenMD5BlockFile(FileRecord* file, int32_t blockSize, uint32_t openFlags, FileRecord** out);
// Places an MD5-block record beneath the record's handler, so that every stored byte it reads is
// checked and every byte it writes gets its block's digest (Md5BlockLayer.cpp). True without
// anything placed for a block size of 0 or a record without a handler.
bool AttachMD5BlockFile(FileRecord* file, int32_t blockSize, uint32_t openFlags, void* spare);
// Where an MD5-block record's blocks start in the archive, for a file placed after it was attached
// (a delta file keeps its header in front of the data it writes). False for another record.
bool SetMD5BlockBaseOffset(FileRecord* md5Record, uint64_t base);

}  // namespace Zentrova::Kevra

// Plain files through the archive library's IO stacks, so that the installer reads files that are
// not archives the way it reads archives, and the close, read and write of the stream-cipher layer
// (mask bit 0x20) those stacks may hold: Salsa20 over the data, keyed by the library's open
// (System_Kevra::SetupSalsa20).
//
// Mask bit 0x40 selects one layer, the streaming IO layer, which is also the handler of the files
// that streaming storage writes. Its operations are filled in at run time; an empty one passes the
// request down, so a plain file reads the same through the stacks 0x71 and 0x31 until streaming
// fills them.
//
// This module builds on the archive library, never the other way round: the library learns of the
// tables of the bits 0x20 and 0x40 through IOStackManager::RegisterLayer (RegisterArchiveIOLayers).
#pragma once

#include <cstdint>

#include "System/Kevra/FileRecord.h"
#include "System/Kevra/IOStack.h"

namespace Zentrova::Kevra {

// Opens path through the stack 0x71 when mode has bit 0x40, else 0x31; key and keyLength reach the
// cipher layer (a length of 0 leaves the data unciphered). *holder is a new holder with one
// reference to the open file, or null when the open failed. The caller releases it with
// FreeFileHandle (the last reference closes the file).
bool OpenPlainFile(const char* path, uint32_t mode, const void* key, uint32_t keyLength, FileHandle** holder);

}  // namespace Zentrova::Kevra

namespace Zentrova::Streaming {

// The close, read and write of the stream-cipher layer. A read passes down into a temporary buffer
// and deciphers from the request's position; a write enciphers at the request's position into a
// temporary buffer and passes that down, so writes may come in any order. Files without a cipher
// pair pass through unchanged.
struct Salsa20LayerOps {
    static bool Close(System_Kevra::IOLayer* layer, System_Kevra::IORequest* request);
    static bool Read(System_Kevra::IOLayer* layer, System_Kevra::IORequest* request);
    static bool Write(System_Kevra::IOLayer* layer, System_Kevra::IORequest* request);
};

// The layer table of mask bit 0x40.
const System_Kevra::IOLayer* IOLayerTable();
// Fills the operation of one request code (null empties it); stacks built earlier see the change.
void SetIOLayerOperation(uint32_t code, System_Kevra::IOOperation operation);
// Registers with the IO stack manager, once, the table of bit 0x40 and that of bit 0x20 (the
// library's SetupSalsa20 with Salsa20LayerOps). Runs at start-up and before every plain open;
// stacks of those bits built earlier lack the layers.
void RegisterArchiveIOLayers();

}  // namespace Zentrova::Streaming

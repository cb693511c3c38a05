// The archive library's base IO layer over plain files: the bottom layer of the IO stacks of
// configuration bit 1, which reaches the disk through the File API. Each operation works on the
// request's file object; open keeps the File API handle, both sizes, zeroed positions and a heap copy
// of the name in the object, close frees the object's cached buffer and the handle.
#pragma once

#include "System/Kevra/IOStack.h"

namespace Zentrova::File {

// The layer's table (flags: plain file).
const System_Kevra::IOLayer* ArchiveBaseIOLayer();
// Names the table for configuration bit 1 with the IO stack manager; call before the first stack of
// that bit is built. False when the manager refuses it.
bool RegisterArchiveBaseIOLayer();

}  // namespace Zentrova::File

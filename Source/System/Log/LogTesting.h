// Hooks for the log module's own tests and for tests of modules that log.
#pragma once

#include <cstdint>

namespace Zentrova::Log::Testing {

// Closes every file and forgets every slot, category and callback; the next call starts the module
// again with a new start time (also after Shutdown).
void Reset();
// Whether a slot holds an open stream for this file name.
bool IsFileOpen(const char* fileName);
// Number of slots with an open stream.
uint32_t OpenFileCount();

}  // namespace Zentrova::Log::Testing

// Named shared-memory segments with a fixed header area, shared between the processes that open the
// same name. A segment lasts until a process removes its name; a record only maps it. A record is
// used by one thread at a time; the segment's contents are the callers' to synchronise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Zentrova::Memory {

// The header area comes first: kSharedHeaderBytes rounded up to whole pages. The data area follows.
inline constexpr size_t kSharedHeaderBytes = 264;

struct SharedMemory {
    std::string name;        // kept empty
    size_t dataSize = 0;     // length of the data mapping (the size asked, rounded up to pages)
    int fd = -1;             // the shared-memory object, -1 when none
    void* data = nullptr;    // the data area
    void* header = nullptr;  // the header area
};

// The header area's length in bytes: kSharedHeaderBytes rounded up to whole pages.
size_t SharedHeaderSize();

// The segment name of a file path and number: 32 upper-case hexadecimal digits (MD5 of the
// lower-cased path with '/' separators followed by the decimal number) and a terminator, so every
// spelling of the same path reaches the same segment. out holds at least 33 bytes.
void SharedMemoryCreateName(const char* base, int32_t number, char out[33]);

// Opens or creates the segment (owner-only access) and maps its header and data areas read-write
// and shared. A segment shorter than header + size is grown; a longer one is left as it is, so a
// smaller request never cuts the mapping of another process. Null on any failure (bad name, size 0,
// system refusal) with nothing left open or mapped. Free with SharedMemoryClose.
SharedMemory* SharedMemoryOpen(const char* name, size_t size);
// The same for a segment that must belong to this user alone: it is used only when it is owned by
// the effective user, grants nothing to group or others, and is either new (empty) or exactly
// header + size bytes long. Null otherwise, or on any failure, with nothing left open or mapped.
SharedMemory* SharedMemoryOpenPrivate(const char* name, size_t size);
// Unmaps both areas, closes the descriptor and frees the record; null is ignored.
void SharedMemoryClose(SharedMemory* record);
// Removes the segment's name; mappings that are open stay valid. False when there was none.
bool SharedMemoryUnlink(const char* name);

}  // namespace Zentrova::Memory

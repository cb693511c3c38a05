// What the torrent storage needs of the streaming storage: the partial storage file of an archive on
// the local file stack (the streaming storage's single-file form, Source/System/Streaming). Tests
// install an opener of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "System/File/Stack.h"

namespace Shared::BitTorrent {

// A partial storage file: an archive of dataSize bytes whose chunks arrive one by one.
class PartialFile {
public:
    virtual ~PartialFile() = default;
    // True when the whole range was read.
    virtual bool Read(void* buffer, uint64_t offset, uint64_t length) = 0;
    // Whole chunks at a chunk boundary (a short last chunk ends at the data size); any other range
    // inside the data counts its chunks as they fill.
    virtual bool WriteChunk(const void* buffer, uint64_t offset, uint64_t length) = 0;
    // True when the file is complete or every chunk the range touches is present.
    virtual bool IsLocal(uint64_t offset, uint64_t length) = 0;
    // Clears the chunks the range touches (and the complete mark); true.
    virtual bool MarkRemote(uint64_t offset, uint64_t length) = 0;
    // Writes pending bitfield and trailer changes.
    virtual bool Flush() = 0;
};

using PartialFileOpener = std::function<std::unique_ptr<PartialFile>(
    const std::string& path, uint64_t dataSize, int32_t fileVersion, Zentrova::File::PreallocateInfo* params)>;

// The partial file of path on the local file stack, created when missing, or null. With params,
// their progress function is called during long work and may stop it; their result word stays 1
// unless the streaming storage sets another value.
std::unique_ptr<PartialFile> OpenLocalPartialFile(const std::string& path, uint64_t dataSize, int32_t fileVersion,
                                                  Zentrova::File::PreallocateInfo* params);

// Replaces the opener (tests); an empty opener restores the streaming storage's.
void SetPartialFileOpener(PartialFileOpener opener);

}  // namespace Shared::BitTorrent

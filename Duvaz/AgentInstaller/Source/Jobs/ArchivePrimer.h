// Primer extraction: a primer file carries the regions of one streamed archive that the archive
// library needs before anything can be read (header, tables and the like), each with its place in
// the archive and its MD5. Extracting it writes the regions that check into the new streamed
// archive's local storage, so those ranges need not be fetched. One object serves one extraction on
// one thread; the whole primer is held in memory meanwhile.
//
// Primer file (little-endian): first word, version (the archive's streamed-file version), N, N
// entries of 40 bytes {primer offset, amount (64-bit each), MD5 of the amount bytes, archive offset
// (64-bit)}, the MD5 of everything before it, then each entry's data followed by one MD5 per slot
// of the streaming layer's slot size (used only when the entry's MD5 fails).
#pragma once

#include <cstdint>
#include <vector>

#include "System/Util/Buffers.h"

namespace Zentrova::Storage {
class StorageRecord;
}  // namespace Zentrova::Storage

namespace Zentrova::File {
struct FileHandle;
}  // namespace Zentrova::File

namespace Zentrova::Kevra {

class ArchivePrimer {
public:
    using LogCallback = void (*)(const char* format, ...);

    struct Entry {
        uint64_t primerOffset = 0;
        uint64_t amount = 0;
        uint8_t md5[16] = {};
        uint64_t archiveOffset = 0;
    };

    // No entries, no data, the slot size of the streaming layer, a silent log.
    ArchivePrimer();
    virtual ~ArchivePrimer();
    ArchivePrimer(const ArchivePrimer&) = delete;
    ArchivePrimer& operator=(const ArchivePrimer&) = delete;

    // Null selects the silent default.
    void SetLogCallback(LogCallback callback);
    // Reads and checks the primer and writes it into the destination's storage; no destination: the
    // primer's path cut at its extension. True on success (entries whose data fails their checks
    // stay remote and do not fail it).
    bool Extract(const char* primerPath, const char* destinationPath);

    // The steps of Extract.
    bool Load(const char* primerPath);
    bool ParseHeader();
    bool CheckMD5(const uint8_t* bytes, uint64_t length, const uint8_t expected[16]);
    bool CheckEntry(const Entry& entry);
    bool WriteToArchive(const char* destinationPath);
    bool WriteToStorage(Zentrova::File::FileHandle* file);
    bool WriteEntryBySlots(Zentrova::Storage::StorageRecord* storage, const Entry& entry);

    uint32_t Version() const { return version_; }
    const std::vector<Entry>& Entries() const { return entries_; }

private:
    // Whether [offset, offset + length) lies inside the primer's bytes, without wrapping.
    bool Holds(uint64_t offset, uint64_t length) const;

    uint32_t firstWord_ = 0;
    uint32_t version_ = 0;
    std::vector<Entry> entries_;
    uint8_t headerDigest_[16] = {};
    Zentrova::Memory::ByteArray data_;
    int64_t slotSize_ = 0;
    LogCallback log_;
};

}  // namespace Zentrova::Kevra

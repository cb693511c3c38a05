// The IO handlers of files inside archives: a handler turns positions in a file's logical data into
// raw byte ranges of the archive's host file (its stack file) and does the per-file work between
// them. Files whose entry carries no compression bit, and every file opened raw, are single-unit
// files: their stored bytes are their data. Sectored files (a compression bit set) carry a sector
// table and are decoded sector by sector: deciphered, checked against their checksum table and
// expanded, straight into the caller's buffer when a read covers whole sectors.
//
// Each record's handler lives in the record's own allocation (or on the heap when it is placed
// beneath an MD5-block file); the factory is the archive layer's open. A handler is used by one
// caller at a time (the mutex layer serialises shared records), except that two readers of one
// record may race to load its tables: the tables are loaded once, under the handler's mutex.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "System/Kevra/FileRecord.h"
#include "System/Kevra/SComp.h"
#include "System/Lock/Lock.h"
#include "System/Util/StackBuffer.h"

namespace System_Kevra {

// The longest sector (or single unit) that an unaligned read decodes into the handler's cache, and
// so the most a single unit is taken to expand to.
inline constexpr uint32_t kMostCachedSectorBytes = 256u << 20;

class IOHandler {
public:
    // Takes a reference to stackFile (the archive's host file record; may be null), sets the base
    // offset to the file's data offset and installs ReadData and WriteData as the file's entries.
    IOHandler(FileRecord* file, FileRecord* stackFile);
    virtual ~IOHandler();
    IOHandler(const IOHandler&) = delete;
    IOHandler& operator=(const IOHandler&) = delete;

    // Fills buffer with *amount logical bytes at position.
    virtual bool ReadData(void* buffer, uint64_t position, uint32_t* amount);
    // Loads what the handler needs, switches the file's read entry to ReadData, then reads.
    virtual bool InitializeAndRead(void* buffer, uint64_t position, uint32_t* amount);
    // The raw range (relative to the file's data) that holds a logical range: here the range
    // clipped to the file's size.
    virtual bool GetPhysicalAddressSpan(uint64_t* offset, uint32_t* amount, bool check);
    // Writes logical bytes; here raw bytes at base + position.
    virtual bool WriteData(const void* buffer, uint64_t position, uint32_t amount);
    virtual bool FinishWrite();
    // min(amount, size - position), 0 when the position is at or past the size.
    virtual uint32_t GetReadableAmount(uint32_t amount, const FileRecord* file, uint64_t position) const;
    // Base offset := the file's data offset.
    virtual void ResetPosition();
    virtual bool ReserveSectors();
    virtual void SetPlannedSize(uint64_t size);
    // amount raw bytes at base + rawPosition of the stack file; false unless all were read.
    virtual bool ReadPhysical(void* buffer, uint64_t rawPosition, uint32_t amount);

    FileRecord* StackFile() const { return stackFile_; }
    // Replaces the stack file (the new one referenced first).
    void SetStackFile(FileRecord* stackFile);
    uint64_t BaseOffset() const { return baseOffset_; }
    FileRecord* File() const { return file_; }

protected:
    bool WriteRaw(const void* buffer, uint64_t rawPosition, uint32_t amount);
    // The file's block entry written back into its archive (nothing for a record without one).
    void StoreEntry();
    // True when the stack file's storage is streamed: failed reads are then left to the storage.
    bool Streamed() const;

    FileRecord* stackFile_;
    uint64_t baseOffset_;
    FileRecord* file_;
};

// Files stored as one unit.
class KevraReadHandler : public IOHandler {
public:
    KevraReadHandler(FileRecord* file, FileRecord* stackFile) : IOHandler(file, stackFile) {}

    // A failed raw read records error 104; a streamed archive then fails, any other asks the file's
    // error handler (HandleNonStreamableFileError).
    bool ReadData(void* buffer, uint64_t position, uint32_t* amount) override;
    bool WriteData(const void* buffer, uint64_t position, uint32_t amount) override;
    // A compressed file read as one unit (a raw open) is its stored bytes, which may be more than its
    // size (bytes that do not compress, with their sector table) or fewer.
    uint32_t GetReadableAmount(uint32_t amount, const FileRecord* file, uint64_t position) const override;
};

// Writes a single-unit file in order from position 0. The first write of a file without a place
// finds space for it in the archive; the entry is complete once the size is written, or at the
// finish with the bytes written as its size.
class KevraReadWriteHandler : public KevraReadHandler {
public:
    using KevraReadHandler::KevraReadHandler;

    bool WriteData(const void* buffer, uint64_t position, uint32_t amount) override;
    bool FinishWrite() override;
    void SetPlannedSize(uint64_t size) override { plannedSize_ = size; }

protected:
    // Space in the archive for the file's stored size (free ranges reused when asked); the entry
    // moves there. False when the file has no block entry or no archive.
    bool PlaceFile(bool reuseFreeSpace);

    uint32_t bytesWritten_ = 0;
    uint64_t plannedSize_ = 0;
    uint64_t placedSize_ = 0;  // the stored size the file's space was found for
};

// One write at position 0 of at most the size replaces the file's data in new space.
class KevraInPlaceReadWriteHandler : public KevraReadWriteHandler {
public:
    using KevraReadWriteHandler::KevraReadWriteHandler;

    bool WriteData(const void* buffer, uint64_t position, uint32_t amount) override;
    bool FinishWrite() override { return true; }
};

// Sectored files.
class SectorReadHandler : public KevraReadHandler {
public:
    // tableRoom: the record's sector table room of tableWords words (null when none was reserved).
    SectorReadHandler(FileRecord* file, FileRecord* stackFile, uint32_t sectorSize, uint32_t* tableRoom,
                      uint32_t tableWords);
    ~SectorReadHandler() override;

    bool ReadData(void* buffer, uint64_t position, uint32_t* amount) override;
    bool InitializeAndRead(void* buffer, uint64_t position, uint32_t* amount) override;
    bool GetPhysicalAddressSpan(uint64_t* offset, uint32_t* amount, bool check) override;
    // Decoded sectors: the file's size.
    uint32_t GetReadableAmount(uint32_t amount, const FileRecord* file, uint64_t position) const override {
        return IOHandler::GetReadableAmount(amount, file, position);
    }

    // Loads the sector table and the checksum table once (with check: only when their bytes are
    // local); the file's read entry is then ReadData.
    bool LoadTables(bool checkLocality);

    uint32_t SectorSize() const { return sectorSize_; }
    uint32_t SectorCount() const { return sectorCount_; }
    uint32_t FileKey() const { return fileKey_; }
    const uint32_t* SectorTable() const { return sectorTable_; }
    const uint32_t* ChecksumTable() const { return checksumTable_; }

protected:
    enum TableOwnership : uint8_t { kOwnedTable = 0, kNoTableYet = 1, kRecordTable = 2 };

    bool SingleUnit() const;
    bool Enciphered() const;
    // The logical length of a sector (the last one may be shorter).
    uint32_t SectorLength(uint32_t index) const;
    // A table of at least words words (count + 2): the room the handler has, else an owned one
    // (zero-filled; the old entries kept). False without memory.
    bool EnsureTable(uint32_t words);

    // Whole sectors from the sector of position to the end of the request, which must end on a
    // sector boundary or at the end of the file, decoded straight into output.
    bool ReadAndDecompressData(uint8_t* output, uint64_t position, uint32_t amount);
    // Decodes the raw sectors first..last found at the tail of output into their places.
    bool ProcessSectors(uint8_t* output, uint32_t outputLength, uint32_t rawLength);
    // Deciphers, checks and expands one raw sector into exactly expected bytes at out.
    bool TransformSector(uint32_t index, uint8_t* raw, uint32_t rawLength, uint8_t* out, uint32_t expected);
    // Reads the parts of a request that do not cover whole sectors through the one-sector cache.
    bool ReadThroughCache(uint8_t* buffer, uint64_t position, uint32_t amount);
    bool LoadCachedSector(uint32_t index);
    bool CopyFromCache(uint8_t* out, uint64_t position, uint32_t amount);

    bool InitializeSectorTable(bool checkLocality);
    bool ValidateSectorTable();
    bool InitializeChecksumTable(bool checkLocality);
    // The raw range [offset, offset + length) of the file and the MD5 digests that cover it are
    // local in the archive's storage.
    bool RawRangeIsLocal(uint64_t offset, uint64_t length) const;
    // Records the entry's fields after a text's own arguments ("entry: ..." of the error texts).
    void RecordEntryError(int32_t code, const char* function, const char* detail) const;

    uint32_t sectorSize_;
    uint32_t fileKey_ = 0;
    uint32_t* sectorTable_ = nullptr;
    uint32_t* checksumTable_ = nullptr;
    uint32_t firstSector_ = 0;
    uint32_t lastSector_ = 0;
    uint32_t sectorCount_ = 0;
    std::unique_ptr<uint8_t[]> sectorCache_;  // made on first use, as long as the longest sector cached
    uint32_t sectorCacheSize_ = 0;
    uint32_t cachedSector_ = 0xFFFFFFFF;
    TableOwnership tableOwnership_ = kNoTableYet;
    uint32_t tableWords_ = 0;          // the words sectorTable_ holds
    uint32_t singleUnitTable_[3] = {};  // a single unit's table when the record has no room
    std::atomic<bool> tablesLoaded_{false};
    Zentrova::Lock::Mutex tableMutex_{};
};

// Writes a sectored file in order from position 0: whole sectors are compressed with the archive's
// method list and written as they complete; the sector and checksum tables follow at the end. A file
// of one sector becomes a single unit. The first raw write of a file without a place takes the
// archive's space mutex and appends at its data end until the tables are finished.
class SectorReadWriteHandler : public SectorReadHandler {
public:
    // methods: the archive's compression list; an empty one gives {0x02, 0}.
    SectorReadWriteHandler(FileRecord* file, FileRecord* stackFile, uint32_t sectorSize, uint32_t* tableRoom,
                           uint32_t tableWords, const std::vector<System_SComp::Method>& methods);
    ~SectorReadWriteHandler() override;

    bool WriteData(const void* buffer, uint64_t position, uint32_t amount) override;
    bool FinishWrite() override;
    bool ReserveSectors() override;
    void SetPlannedSize(uint64_t size) override { plannedSize_ = size; }

    // Compresses the checksum table and writes it behind the last sector.
    virtual bool WriteChecksumTable();
    // Checksum table, sector table, then the completed entry (and the space committed).
    virtual bool FinishTables();
    // Raw bytes at base + rawPosition; the first write of a file without a place places it at the
    // archive's data end.
    virtual bool WritePhysical(const void* buffer, uint64_t rawPosition, uint32_t amount);
    // Compresses sectors first .. first + count - 1 of data (whole sectors, the file's last one
    // shorter) into one work buffer and writes it at table[first].
    virtual bool WriteSectors(const uint8_t* data, uint32_t first, uint32_t count);

    const std::vector<System_SComp::Method>& Methods() const { return methods_; }

protected:
    // The table of a file of the current size, set up at the first write: the count, table[0] and the
    // single-unit switch (a file of fewer than 2 sectors has no table on disk).
    bool SetUpTable();
    // A file of one sector becomes a single unit.
    void BecomeSingleUnit();
    // Compresses the sectors into work; table[first + 1 ...] and the checksums follow.
    bool CompressSectors(const uint8_t* data, uint32_t first, uint32_t count, Zentrova::Util::Buffer<4096>* work);
    // The checksum table compressed into work; false without one (or with fewer than 2 sectors).
    bool PackChecksumTable(Zentrova::Util::Buffer<4096>* work);
    // The sector table as stored (count + 2 little-endian words).
    void PackSectorTable(Zentrova::Util::Buffer<4096>* work) const;
    // Books the written space into the archive and lets its space mutex go.
    void CommitSpace();

    uint32_t archiveSectorSize_;
    uint32_t bytesWritten_ = 0;
    uint64_t plannedSize_ = 0;
    std::vector<System_SComp::Method> methods_;
    bool holdsSpaceMutex_ = false;
    bool tablesFinished_ = false;
    uint32_t sectorsWritten_ = 0;
    std::vector<uint8_t> pending_;  // the start of a sector that is not complete yet
};

// One write at position 0 of at most the file's size, into the room (the stored size) the file has
// already; the entry is completed only when sectors and tables fit that room.
class SectorInPlaceReadWriteHandler : public SectorReadWriteHandler {
public:
    using SectorReadWriteHandler::SectorReadWriteHandler;

    bool WriteData(const void* buffer, uint64_t position, uint32_t amount) override;
    // A write that did not fit leaves the entry as it was: it is not completed as an empty file.
    bool FinishWrite() override;
    bool FinishTables() override;
    bool WriteSectors(const uint8_t* data, uint32_t first, uint32_t count) override;

private:
    uint64_t room_ = 0;
    bool refused_ = false;
};

// The room a record reserves for any handler.
inline constexpr size_t kHandlerRoomSize =
    std::max({sizeof(IOHandler), sizeof(KevraReadHandler), sizeof(KevraReadWriteHandler),
              sizeof(KevraInPlaceReadWriteHandler), sizeof(SectorReadHandler), sizeof(SectorReadWriteHandler),
              sizeof(SectorInPlaceReadWriteHandler)});
inline constexpr size_t kHandlerAlignment = alignof(SectorReadWriteHandler);

// The checksum of a sector or a unit: Adler-32 started from 0, a result of 0 kept as 0xFFFFFFFF.
uint32_t SectorChecksum(const void* bytes, size_t length);

}  // namespace System_Kevra

namespace Zentrova::Kevra {

// True when the stack file (an archive's host file record) has an active streaming storage.
bool IsStreamedStackFile(const FileRecord* stackFile);

// The key of an enciphered file: hash type 3 of the last component of its name, and with entry flag
// 0x20000 (key + data offset - archive start) ^ size on the low 32 bits.
uint32_t ComputeFileKey(const char* name, const FileEntry& entry, uint64_t archiveStart);

}  // namespace Zentrova::Kevra

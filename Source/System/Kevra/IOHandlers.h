// The IO handlers of files inside archives: a handler turns positions in a file's logical data into
// raw byte ranges of the archive's host file (its stack file) and does the per-file work between
// them. Files whose entry carries no compression bit, and every file opened raw, are single-unit
// files: their stored bytes are their data. Sectored files (a compression bit set) carry a sector
// table and are decoded sector by sector.
//
// Each record's handler lives in the record's own allocation (or on the heap when it is placed
// beneath an MD5-block file); the factory is the archive layer's open.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "System/Kevra/FileRecord.h"
#include "System/Kevra/SComp.h"
#include "System/Lock/Lock.h"

namespace System_Kevra {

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
    // The raw range that holds a logical range: here the range clipped to the file's size.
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
};

class KevraReadWriteHandler : public KevraReadHandler {
public:
    using KevraReadHandler::KevraReadHandler;
    void SetPlannedSize(uint64_t size) override { plannedSize_ = size; }

protected:
    uint32_t bytesWritten_ = 0;
    uint64_t plannedSize_ = 0;
};

class KevraInPlaceReadWriteHandler : public KevraReadWriteHandler {
public:
    using KevraReadWriteHandler::KevraReadWriteHandler;
};

// Sectored files.
class SectorReadHandler : public KevraReadHandler {
public:
    // tableRoom: the record's sector table room (null when none was reserved).
    SectorReadHandler(FileRecord* file, FileRecord* stackFile, uint32_t sectorSize, uint32_t* tableRoom);
    ~SectorReadHandler() override;

    bool ReadData(void* buffer, uint64_t position, uint32_t* amount) override;
    bool InitializeAndRead(void* buffer, uint64_t position, uint32_t* amount) override;
    bool GetPhysicalAddressSpan(uint64_t* offset, uint32_t* amount, bool check) override;

    uint32_t SectorSize() const { return sectorSize_; }
    uint32_t SectorCount() const { return sectorCount_; }
    uint32_t FileKey() const { return fileKey_; }
    const uint32_t* SectorTable() const { return sectorTable_; }

protected:
    enum TableOwnership : uint8_t { kOwnedTable = 0, kNoTableYet = 1, kRecordTable = 2 };

    uint32_t sectorSize_;
    uint32_t fileKey_ = 0;
    uint32_t* sectorTable_ = nullptr;
    uint32_t* checksumTable_ = nullptr;
    uint32_t firstSector_ = 0;
    uint32_t lastSector_ = 0;
    uint32_t sectorCount_ = 0;
    std::vector<uint8_t> sectorCache_;
    uint32_t cachedSector_ = 0xFFFFFFFF;
    TableOwnership tableOwnership_ = kNoTableYet;
    Zentrova::Lock::Mutex tableMutex_{};
};

class SectorReadWriteHandler : public SectorReadHandler {
public:
    // methods: the archive's compression list; an empty one gives {0x02, 0}.
    SectorReadWriteHandler(FileRecord* file, FileRecord* stackFile, uint32_t sectorSize, uint32_t* tableRoom,
                           const std::vector<System_SComp::Method>& methods);
    void SetPlannedSize(uint64_t size) override { plannedSize_ = size; }
    const std::vector<System_SComp::Method>& Methods() const { return methods_; }

protected:
    uint32_t bytesWritten_ = 0;
    uint64_t plannedSize_ = 0;
    std::vector<System_SComp::Method> methods_;
    bool holdsSpaceMutex_ = false;
};

class SectorInPlaceReadWriteHandler : public SectorReadWriteHandler {
public:
    using SectorReadWriteHandler::SectorReadWriteHandler;
};

// The room a record reserves for any handler.
inline constexpr size_t kHandlerRoomSize =
    std::max({sizeof(IOHandler), sizeof(KevraReadHandler), sizeof(KevraReadWriteHandler),
              sizeof(KevraInPlaceReadWriteHandler), sizeof(SectorReadHandler), sizeof(SectorReadWriteHandler),
              sizeof(SectorInPlaceReadWriteHandler)});
inline constexpr size_t kHandlerAlignment = alignof(SectorReadWriteHandler);

}  // namespace System_Kevra

namespace Zentrova::Kevra {

// True when the stack file (an archive's host file record) has an active streaming storage.
bool IsStreamedStackFile(const FileRecord* stackFile);

}  // namespace Zentrova::Kevra

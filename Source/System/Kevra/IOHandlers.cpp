#include "System/Kevra/IOHandlers.h"

#include <cstring>

#include "System/Kevra/Archive.h"
#include "System/Kevra/ErrorHandlers.h"
#include "System/Kevra/Library.h"
#include "System/Kevra/StreamingServices.h"

namespace System_Kevra {

namespace {

using Zentrova::Kevra::kErrorFileIo;
using Zentrova::Kevra::RecordThreadError;

bool ReadThroughHandler(FileRecord* file, void* buffer, uint64_t position, uint32_t* amount) {
    return file->handler != nullptr && file->handler->ReadData(buffer, position, amount);
}

bool LoadThenRead(FileRecord* file, void* buffer, uint64_t position, uint32_t* amount) {
    return file->handler != nullptr && file->handler->InitializeAndRead(buffer, position, amount);
}

bool WriteThroughHandler(FileRecord* file, const void* buffer, uint64_t position, uint32_t amount) {
    return file->handler != nullptr && file->handler->WriteData(buffer, position, amount);
}

}  // namespace

IOHandler::IOHandler(FileRecord* file, FileRecord* stackFile)
    : stackFile_(stackFile), baseOffset_(file->entry.dataOffset), file_(file) {
    if (stackFile_ != nullptr) {
        Zentrova::Kevra::AddFileReference(stackFile_);
    }
    file->readEntry.store(&ReadThroughHandler);
    file->writeEntry = &WriteThroughHandler;
}

IOHandler::~IOHandler() { Zentrova::Kevra::ReleaseFileRecord(stackFile_); }

void IOHandler::SetStackFile(FileRecord* stackFile) { Zentrova::Kevra::AssignFileRecord(&stackFile_, stackFile); }

bool IOHandler::ReadData(void* buffer, uint64_t position, uint32_t* amount) {
    return ReadPhysical(buffer, position, *amount);
}

bool IOHandler::InitializeAndRead(void* buffer, uint64_t position, uint32_t* amount) {
    file_->readEntry.store(&ReadThroughHandler);
    return ReadData(buffer, position, amount);
}

bool IOHandler::GetPhysicalAddressSpan(uint64_t* offset, uint32_t* amount, bool) {
    const uint64_t size = file_->entry.fileSize;
    if (*offset >= size) {
        *offset = size;
        *amount = 0;
    } else if (*amount > size - *offset) {
        *amount = static_cast<uint32_t>(size - *offset);
    }
    return true;
}

bool IOHandler::WriteData(const void* buffer, uint64_t position, uint32_t amount) {
    return WriteRaw(buffer, position, amount);
}

bool IOHandler::FinishWrite() { return true; }

uint32_t IOHandler::GetReadableAmount(uint32_t amount, const FileRecord* file, uint64_t position) const {
    const uint64_t size = file->entry.fileSize;
    if (position >= size) {
        return 0;
    }
    return size - position < amount ? static_cast<uint32_t>(size - position) : amount;
}

void IOHandler::ResetPosition() { baseOffset_ = file_->entry.dataOffset; }

bool IOHandler::ReserveSectors() { return true; }

void IOHandler::SetPlannedSize(uint64_t) {}

bool IOHandler::ReadPhysical(void* buffer, uint64_t rawPosition, uint32_t amount) {
    if (amount == 0) {
        return true;
    }
    uint32_t count = amount;
    return Zentrova::Kevra::IOReadRecordAt(stackFile_, buffer, baseOffset_ + rawPosition, &count) && count == amount;
}

bool IOHandler::WriteRaw(const void* buffer, uint64_t rawPosition, uint32_t amount) {
    uint32_t count = amount;
    return Zentrova::Kevra::IOWriteRecordAt(stackFile_, buffer, baseOffset_ + rawPosition, &count) && count == amount;
}

bool KevraReadHandler::ReadData(void* buffer, uint64_t position, uint32_t* amount) {
    if (ReadPhysical(buffer, position, *amount)) {
        return true;
    }
    RecordThreadError(kErrorFileIo, "%s - PerformRead error %lld %d", "ReadData", static_cast<long long>(position),
                      static_cast<int>(*amount));
    if (Zentrova::Kevra::IsStreamedStackFile(stackFile_)) {
        return false;  // the streaming layer fetches what is missing
    }
    return file_->errorHandler != nullptr &&
           file_->errorHandler->HandleNonStreamableFileError(file_, buffer, position, *amount);
}

bool KevraReadHandler::WriteData(const void*, uint64_t, uint32_t) { return false; }

SectorReadHandler::SectorReadHandler(FileRecord* file, FileRecord* stackFile, uint32_t sectorSize, uint32_t* tableRoom)
    : KevraReadHandler(file, stackFile), sectorSize_(sectorSize) {
    Zentrova::Lock::InitMutex(&tableMutex_);
    if ((file->entry.flags & Zentrova::Kevra::kBlockSingleUnit) != 0) {
        sectorCount_ = 1;
        sectorSize_ = static_cast<uint32_t>(file->entry.fileSize);
        tableOwnership_ = kRecordTable;
        sectorTable_ = tableRoom;
        if (sectorTable_ != nullptr) {
            sectorTable_[0] = 0;
            sectorTable_[1] = static_cast<uint32_t>(file->entry.storedSize);
        }
        return;
    }
    const uint64_t size = file->entry.fileSize;
    sectorCount_ = sectorSize_ == 0 || size == 0 ? 1 : static_cast<uint32_t>((size - 1) / sectorSize_ + 1);
    sectorTable_ = tableRoom;
    tableOwnership_ = tableRoom != nullptr ? kRecordTable : kNoTableYet;
    file->readEntry.store(&LoadThenRead);
}

SectorReadHandler::~SectorReadHandler() {
    if (tableOwnership_ == kOwnedTable) {
        delete[] sectorTable_;
    }
    delete[] checksumTable_;
    Zentrova::Lock::DestroyMutex(&tableMutex_);
}

bool SectorReadHandler::ReadData(void*, uint64_t position, uint32_t* amount) {
    RecordThreadError(kErrorFileIo, "%s - sectored data cannot be decoded here %lld %d", "ReadData",
                      static_cast<long long>(position), static_cast<int>(*amount));
    return false;
}

bool SectorReadHandler::InitializeAndRead(void* buffer, uint64_t position, uint32_t* amount) {
    if (!ReadData(buffer, position, amount)) {
        RecordThreadError(Zentrova::Kevra::kErrorBadArgument, "%s - fail to repair offset %lld amount %d",
                          "InitializeAndRead", static_cast<long long>(position), static_cast<int>(*amount));
        return false;
    }
    return true;
}

bool SectorReadHandler::GetPhysicalAddressSpan(uint64_t* offset, uint32_t* amount, bool) {
    const uint64_t size = file_->entry.fileSize;
    if (*offset >= size) {
        *offset = file_->entry.storedSize;
        *amount = 0;
        return true;
    }
    if (*offset == 0 && *amount >= size) {
        *amount = static_cast<uint32_t>(file_->entry.storedSize);
        return true;
    }
    RecordThreadError(Zentrova::Kevra::kErrorBadArgument,
                      "%s - fail to initialize sector table for read offset %lld amount %d", "GetPhysicalAddressSpan",
                      static_cast<long long>(*offset), static_cast<int>(*amount));
    return false;
}

SectorReadWriteHandler::SectorReadWriteHandler(FileRecord* file, FileRecord* stackFile, uint32_t sectorSize,
                                               uint32_t* tableRoom, const std::vector<System_SComp::Method>& methods)
    : SectorReadHandler(file, stackFile, sectorSize, tableRoom), methods_(methods) {
    if (methods_.empty()) {
        methods_.push_back(System_SComp::Method{System_SComp::kTypeZlib, 0});
    }
}

}  // namespace System_Kevra

namespace Zentrova::Kevra {

bool IsStreamedStackFile(const FileRecord* stackFile) {
    if (stackFile == nullptr) {
        return false;
    }
    const Zentrova::Storage::HostFileStorage* storage = Zentrova::Storage::FindHostFileStorage(stackFile->baseFile);
    return storage != nullptr && storage->IsActive();
}

}  // namespace Zentrova::Kevra

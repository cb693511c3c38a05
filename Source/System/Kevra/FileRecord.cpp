#include "System/Kevra/FileRecord.h"

#include <cstring>
#include <new>

#include "System/Kevra/Archive.h"
#include "System/Kevra/ErrorHandlers.h"
#include "System/Kevra/IOHandlers.h"
#include "System/Kevra/Library.h"
#include "System/Kevra/Salsa20Layer.h"
#include "System/Memory/Memory.h"

namespace System_Kevra {

uint32_t SectorTableWords(const Zentrova::Kevra::FileEntry* entry, uint32_t sectorSize, uint32_t openFlags) {
    using namespace Zentrova::Kevra;
    if (entry == nullptr || (entry->flags & kBlockCompressionMask) == 0) {
        return 0;
    }
    if ((entry->flags & kBlockSingleUnit) != 0) {
        return 3;
    }
    const uint64_t sectors = sectorSize == 0 || entry->fileSize == 0 ? 1 : (entry->fileSize - 1) / sectorSize + 1;
    if (sectors + 2 > 3 && (openFlags & 0x20000) != 0) {
        return 0;  // the handler allocates its own table
    }
    if ((sectors + 1) * 4 > entry->storedSize) {
        return 0;  // no such table fits the stored data: the handler refuses it when it loads
    }
    return sectors + 2 > UINT32_MAX / 4 ? 0 : static_cast<uint32_t>(sectors + 2);
}

}  // namespace System_Kevra

namespace Zentrova::Kevra {

namespace {

size_t AlignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

bool InRoom(const void* object, const void* room) { return object != nullptr && object == room; }

}  // namespace

FileRecord* AllocFileHandle(const char* name, ArchiveRecord* archive, const FileEntry* entry, uint32_t openFlags) {
    Library();
    const char* text = name != nullptr ? name : "";
    const size_t nameLength = std::strlen(text);
    uint32_t words = System_Kevra::SectorTableWords(entry, archive != nullptr ? archive->sectorSize : 0, openFlags);
    if (archive != nullptr && uint64_t(words) * sizeof(uint32_t) > archive->header.archiveSize) {
        words = 0;  // a table larger than its archive: the handler refuses it when it loads
    }
    size_t size = sizeof(FileRecord);
    const size_t nameAt = size;
    size += nameLength + 1;
    size = AlignUp(size, alignof(uint32_t));
    const size_t tableAt = size;
    size += size_t(words) * sizeof(uint32_t);
    size_t handlerAt = 0;
    size_t errorAt = 0;
    if (archive != nullptr) {
        size = AlignUp(size, System_Kevra::kHandlerAlignment);
        handlerAt = size;
        size += System_Kevra::kHandlerRoomSize;
        size = AlignUp(size, kErrorHandlerAlignment);
        errorAt = size;
        size += kErrorHandlerRoomSize;
    }
    auto* bytes = static_cast<uint8_t*>(Zentrova::Memory::Allocate(size, Memory::kZeroFill));
    if (bytes == nullptr) {
        return nullptr;
    }
    auto* record = new (bytes) FileRecord;
    InitFileRecord(record);
    char* storedName = reinterpret_cast<char*>(bytes + nameAt);
    std::memcpy(storedName, text, nameLength + 1);
    record->name = storedName;
    if (words != 0) {
        record->sectorTable = reinterpret_cast<uint32_t*>(bytes + tableAt);
        record->sectorTableWords = words;
    }
    if (archive != nullptr) {
        record->handlerRoom = bytes + handlerAt;
        record->errorHandlerRoom = bytes + errorAt;
    }
    return record;
}

void DestroyRecordHandlers(FileRecord* record) {
    if (record->handler != nullptr) {
        if (InRoom(record->handler, record->handlerRoom)) {
            record->handler->~IOHandler();
        } else {
            delete record->handler;
        }
        record->handler = nullptr;
    }
    if (record->errorHandler != nullptr) {
        if (InRoom(record->errorHandler, record->errorHandlerRoom)) {
            record->errorHandler->~KvrErrorHandler();
        } else {
            delete record->errorHandler;
        }
        record->errorHandler = nullptr;
    }
}

void FreeFileRecord(FileRecord* record) {
    if (record == nullptr) {
        return;
    }
    DestroyRecordHandlers(record);
    DestroyCipherPair(record);  // normally gone with the close already
    record->~FileRecord();
    Zentrova::Memory::Free(record);
}

FileHandle* OpenFileRecord(FileRecord* record, System_Kevra::IORequest* open) {
    if (!SendIORequest(record, open)) {
        FreeFileRecord(record);
        return nullptr;
    }
    FileHandle* handle = NewFileHandle(record);
    if (handle == nullptr) {
        AddFileReference(record);
        ReleaseFileRecord(record);
    }
    return handle;
}

void InitFileRecord(FileRecord* record) {
    record->viewOffset = 0;
    record->refs.store(0);
    record->repaired = 0;
    record->patchChainComplete = 1;
}

int32_t AddFileReference(FileRecord* record) { return record->refs.fetch_add(1, std::memory_order_relaxed) + 1; }

int32_t ReleaseFileRecord(FileRecord* record) {
    if (record == nullptr) {
        return 0;
    }
    const int32_t left = record->refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        System_Kevra::IORequest close;
        std::memset(&close, 0, sizeof(close));
        close.opcode = System_Kevra::kIOClose;
        close.file = record;
        System_Kevra::CallIOLayer(record->stack, &close);
        FreeFileRecord(record);
    }
    return left;
}

void AssignFileRecord(FileRecord** holder, FileRecord* record) {
    if (record != nullptr) {
        AddFileReference(record);
    }
    FileRecord* old = *holder;
    *holder = record;
    ReleaseFileRecord(old);
}

void DropFileArchive(FileRecord* record) {
    if (record == nullptr) {
        return;
    }
    ArchiveRecord* archive = record->archive;
    const uint64_t owner = record->ownerArchive;
    record->archive = nullptr;
    record->ownerArchive = 0;
    if (archive != nullptr && owner != 0 && owner != archive->handle) {
        ReleaseArchiveHandle(GetArchivePtr(owner, false));
    }
    ReleaseArchiveHandle(archive);
}

FileHandle* NewFileHandle(FileRecord* record) {
    auto* handle = static_cast<FileHandle*>(Zentrova::Memory::Alloc(sizeof(FileHandle)));
    if (handle == nullptr) {
        return nullptr;
    }
    handle->record = record;
    if (record != nullptr) {
        AddFileReference(record);
    }
    return handle;
}

void FreeFileHandle(FileHandle* handle) {
    if (handle == nullptr) {
        return;
    }
    ReleaseFileRecord(handle->record);
    handle->record = nullptr;
    Zentrova::Memory::Free(handle);
}

void DestroyFileHandler(FileHandle* handle) {
    FileRecord* record = RecordOf(handle);
    if (record != nullptr && record->handler != nullptr && !InRoom(record->handler, record->handlerRoom)) {
        delete record->handler;
        record->handler = nullptr;
    }
}

Zentrova::File::FileHandle* GetArchiveBaseFile(FileHandle* handle) {
    FileRecord* record = RecordOf(handle);
    if (record == nullptr || record->archive == nullptr || record->archive->hostFile == nullptr) {
        return nullptr;
    }
    FileRecord* host = record->archive->hostFile->record;
    return host != nullptr ? host->baseFile : nullptr;
}

bool SendIORequest(FileRecord* record, System_Kevra::IORequest* request) {
    if (record == nullptr || record->stack == nullptr) {
        return false;
    }
    request->file = record;
    return System_Kevra::CallIOLayer(record->stack, request);
}

bool IOReadRecordAt(FileRecord* record, void* buffer, uint64_t position, uint32_t* count) {
    System_Kevra::IORequest request;
    std::memset(&request, 0, sizeof(request));
    request.opcode = System_Kevra::kIORead;
    request.buffer = buffer;
    request.position = position;
    request.count = *count;
    const bool ok = SendIORequest(record, &request);
    *count = ok ? request.count : 0;
    return ok;
}

bool IOWriteRecordAt(FileRecord* record, const void* buffer, uint64_t position, uint32_t* count) {
    System_Kevra::IORequest request;
    std::memset(&request, 0, sizeof(request));
    request.opcode = System_Kevra::kIOWrite;
    request.buffer = const_cast<void*>(buffer);
    request.position = position;
    request.count = *count;
    const bool ok = SendIORequest(record, &request);
    *count = ok ? request.count : 0;
    return ok;
}

bool IOSetEndOfFile(FileHandle* handle, uint64_t size) {
    FileRecord* record = RecordOf(handle);
    if (record == nullptr) {
        return true;
    }
    System_Kevra::IORequest request;
    std::memset(&request, 0, sizeof(request));
    request.opcode = System_Kevra::kIOSetEndOfFile;
    request.value = size;
    return SendIORequest(record, &request);
}

bool IOFlush(FileHandle* handle) {
    FileRecord* record = RecordOf(handle);
    if (record == nullptr) {
        return true;
    }
    System_Kevra::IORequest request;
    std::memset(&request, 0, sizeof(request));
    request.opcode = System_Kevra::kIOFlush;
    return SendIORequest(record, &request);
}

bool IOGetPhysicalAddressSpan(FileHandle* handle, uint64_t* offset, uint32_t* amount, uint8_t check) {
    System_Kevra::IORequest request;
    std::memset(&request, 0, sizeof(request));
    request.opcode = System_Kevra::kIOPhysicalSpan;
    request.position = *offset;
    request.count = *amount;
    request.check = check;
    if (!SendIORequest(RecordOf(handle), &request)) {
        return false;
    }
    *offset = request.position;
    *amount = request.count;
    return true;
}

bool IOGetSize(FileRecord* record, uint64_t* size) {
    System_Kevra::IORequest request;
    std::memset(&request, 0, sizeof(request));
    request.opcode = System_Kevra::kIOGetSize;
    if (!SendIORequest(record, &request)) {
        return false;
    }
    *size = request.value;
    return true;
}

ArchiveRecord* GetBaseFileArchive(const FileHandle* handle) {
    const FileRecord* record = RecordOf(handle);
    if (record == nullptr || record->handler == nullptr || record->handler->StackFile() == nullptr) {
        return nullptr;
    }
    return record->handler->StackFile()->archive;
}

bool EntryCanHold(FileRecord* record, uint64_t size) {
    const ArchiveRecord* archive = record != nullptr ? record->archive : nullptr;
    if (archive == nullptr || archive->hostFile == nullptr) {
        return true;
    }
    const FileEntry& entry = record->entry;
    uint64_t hostSize = 0;
    if (!IOGetSize(RecordOf(archive->hostFile), &hostSize) || entry.dataOffset > hostSize ||
        entry.storedSize > hostSize - entry.dataOffset) {
        return false;
    }
    if (size <= entry.storedSize || (entry.flags & kBlockDeltaMask) != 0) {
        return true;
    }
    if ((entry.flags & kBlockCompressionMask) == 0) {
        return false;
    }
    if ((entry.flags & kBlockSingleUnit) != 0) {
        return size <= System_Kevra::kMostCachedSectorBytes;
    }
    const uint32_t sector = archive->sectorSize;
    return sector > 0 && (size + sector - 1) / sector + 1 <= entry.storedSize / 4;
}

bool IsSingleUnitFile(const FileHandle* handle) {
    const FileRecord* record = RecordOf(handle);
    return record != nullptr && (record->entry.flags & kBlockSingleUnit) != 0;
}

}  // namespace Zentrova::Kevra

bool FileHandleWriteAt(Zentrova::Kevra::FileHandle* handle, const void* buffer, uint64_t offset, uint32_t size) {
    Zentrova::Kevra::FileRecord* record = Zentrova::Kevra::RecordOf(handle);
    if (record == nullptr || record->stack == nullptr) {
        return false;
    }
    uint32_t count = size;
    return Zentrova::Kevra::IOWriteRecordAt(record, buffer, offset, &count);
}

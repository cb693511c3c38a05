/*
 * Supplies the archive layer of an I/O stack: a table of functions that act on the FileRecord
 * named by each request. Opening picks a data handler and an error handler from the open flags,
 * the entry and the archive; reads, writes, flushes and size changes then rely on what the record
 * carries, and closing finishes pending writes before it lets the handlers and the archive go.
 * Reading and writing go through the record's entry functions, with the error handler called when
 * they fail. OpenMD5BlockFile stands apart: it opens a second record over an existing file on the
 * MD5 block stack.
 */
#include "System/Kevra/ArchiveLayer.h"

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "System/Kevra/Archive.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/ErrorHandlers.h"
#include "System/Kevra/IOHandlers.h"
#include "System/Kevra/IOLayers.h"
#include "System/Kevra/Library.h"

namespace System_Kevra {

namespace {

using Zentrova::Kevra::ArchiveRecord;
using Zentrova::Kevra::FileEntry;
using Zentrova::Kevra::RecordThreadError;

// Open flags the archive layer reads.
constexpr uint32_t kOpenForWrite = 0x4;
// Tested before kOpenForWrite, so it decides when both are set.
constexpr uint32_t kOpenInPlace = 0x200;
// Turns sector handling off: a compressed entry then gets one of the plain handlers.
constexpr uint32_t kOpenRaw = 0x400;
constexpr uint32_t kOpenStandaloneRepair = 0x800;

// Builds the handler in the room the record offers, or on the heap, where a failed allocation
// gives null instead of an exception. The room must be large enough and suitably aligned for every
// handler type MakeHandler can choose, and an object built there must not be passed to delete.
template <typename Handler, typename... Arguments>
IOHandler* PlaceHandler(FileRecord* record, Arguments&&... arguments) {
    if (record->handlerRoom != nullptr) {
        return new (record->handlerRoom) Handler(record, std::forward<Arguments>(arguments)...);
    }
    return new (std::nothrow) Handler(record, std::forward<Arguments>(arguments)...);
}

// Same scheme as PlaceHandler, with a room of its own; this one must hold the largest of the error
// handlers chosen in MakeErrorHandler.
template <typename Handler>
Zentrova::Kevra::KvrErrorHandler* PlaceErrorHandler(FileRecord* record) {
    if (record->errorHandlerRoom != nullptr) {
        return new (record->errorHandlerRoom) Handler();
    }
    return new (std::nothrow) Handler();
}

// Picks one of six handlers by two questions: is the entry read in sectors, and is it opened in
// place, for writing or for reading. An archive without a host file passes a null stackFile on.
IOHandler* MakeHandler(FileRecord* record, ArchiveRecord* archive, uint32_t openFlags) {
    FileRecord* stackFile = archive->hostFile != nullptr ? archive->hostFile->record : nullptr;
    const bool sectored = (record->entry.flags & Zentrova::Kevra::kBlockCompressionMask) != 0 &&
                          (openFlags & kOpenRaw) == 0;
    const bool inPlace = (openFlags & kOpenInPlace) != 0;
    // Without the in-place flag, a write request on an archive that is not writable quietly falls
    // back to a read handler.
    const bool readWrite = (openFlags & kOpenForWrite) != 0 && archive->IsWritable();
    if (!sectored) {
        if (inPlace) {
            return PlaceHandler<KevraInPlaceReadWriteHandler>(record, stackFile);
        }
        if (readWrite) {
            return PlaceHandler<KevraReadWriteHandler>(record, stackFile);
        }
        return PlaceHandler<KevraReadHandler>(record, stackFile);
    }
    // Pure reading needs no compression methods, so this path is done before the archive's lock is
    // taken.
    if (!inPlace && !readWrite) {
        return PlaceHandler<SectorReadHandler>(record, stackFile, archive->sectorSize, record->sectorTable,
                                               record->sectorTableWords);
    }
    std::vector<System_SComp::Method> methods;
    {
        Zentrova::Lock::ScopedLock lock(&archive->mutex);
        // Copied under the lock, so that the handler is built from a steady list after the lock is
        // released.
        methods = archive->compressionMethods;
    }
    if (inPlace) {
        return PlaceHandler<SectorInPlaceReadWriteHandler>(record, stackFile, archive->sectorSize, record->sectorTable,
                                                           record->sectorTableWords, methods);
    }
    return PlaceHandler<SectorReadWriteHandler>(record, stackFile, archive->sectorSize, record->sectorTable,
                                                record->sectorTableWords, methods);
}

Zentrova::Kevra::KvrErrorHandler* MakeErrorHandler(FileRecord* record, const ArchiveRecord* archive,
                                                   uint32_t openFlags) {
    // The standalone flag wins over the archive's settings. Otherwise repair on demand needs a
    // chunk size above 0, and CompleteArchiveHeader sets that to 0 for versions 0 and 1.
    if ((openFlags & kOpenStandaloneRepair) != 0) {
        return PlaceErrorHandler<Zentrova::Kevra::KvrStandaloneRepairErrorHandler>(record);
    }
    if (archive->header.md5ChunkSize > 0 && !Zentrova::Kevra::RepairDisabled()) {
        return PlaceErrorHandler<Zentrova::Kevra::KvrRepairOnDemandErrorHandler>(record);
    }
    return PlaceErrorHandler<Zentrova::Kevra::KvrErrorHandler>(record);
}

bool WriteAtHandler(IOLayer*, IORequest* request) {
    FileRecord* record = request->file;
    if (record == nullptr || record->writeEntry == nullptr) {
        return false;
    }
    // The data goes to the record's own position, which moves only after success, so successive
    // writes follow one another.
    if (!record->writeEntry(record, request->buffer, record->position, request->count)) {
        // A failed write is noted against the archive before the error handler sees it; the
        // request fails whatever that handler does.
        Zentrova::Kevra::FailChangePhase(record->archive, record->name);
        if (record->errorHandler != nullptr) {
            record->errorHandler->HandleWriteFileError(record, request->buffer, record->position);
        }
        return false;
    }
    record->position += request->count;
    return true;
}

bool FlushHandler(IOLayer*, IORequest* request) {
    return request->file != nullptr && request->file->handler != nullptr && request->file->handler->FinishWrite();
}

bool GetSizeHandler(IOLayer*, IORequest* request) {
    if (request->file == nullptr) {
        return false;
    }
    request->value = request->file->entry.fileSize;
    return true;
}

bool SetEndOfFileHandler(IOLayer*, IORequest* request) {
    FileRecord* record = request->file;
    if (record == nullptr) {
        return false;
    }
    // Compared before the size is replaced. Only growth asks the handler to reserve sectors, and
    // the record already carries the new size when it does; shrinking or keeping the size succeeds
    // without a handler.
    const bool grew = request->value > record->entry.fileSize;
    record->entry.fileSize = request->value;
    return !grew || (record->handler != nullptr && record->handler->ReserveSectors());
}

bool SpanHandler(IOLayer*, IORequest* request) {
    FileRecord* record = request->file;
    // Position and count are passed by address, so the handler can answer through the request
    // itself.
    return record != nullptr && record->handler != nullptr &&
           record->handler->GetPhysicalAddressSpan(&request->position, &request->count, request->check != 0);
}

}  // namespace

bool CreateIOHandlers(IOLayer*, IORequest* request) {
    FileRecord* record = request->file;
    ArchiveRecord* archive = record != nullptr ? record->archive : nullptr;
    if (archive == nullptr) {
        return false;
    }
    // With this flag the entry, block index, position and archive reference stay as the record has
    // them; only the two handlers are made.
    if ((request->flags & kRequestRecordFilled) == 0) {
        if (request->entry != nullptr) {
            record->entry = *static_cast<const FileEntry*>(request->entry);
        }
        record->blockIndex = request->blockIndex;
        record->position = 0;
        const uint64_t owner = record->ownerArchive;
        // An owner other than this archive must still resolve to an archive. The test comes before
        // the reference is added, so this failure leaves none behind.
        if (owner != 0 && owner != archive->handle && GetArchivePtr(owner, true) == nullptr) {
            return false;
        }
        Zentrova::Kevra::AddArchiveRef(archive);
    }
    record->handler = MakeHandler(record, archive, request->openFlags);
    record->errorHandler = MakeErrorHandler(record, archive, request->openFlags);
    return record->handler != nullptr && record->errorHandler != nullptr;
}

bool CloseIOHandlers(IOLayer*, IORequest* request) {
    FileRecord* record = request->file;
    if (record == nullptr) {
        return false;
    }
    // FinishWrite has to run while the handler exists, and a failure has to be noted while the
    // record still has its archive. Both are released even then; the false result only tells the
    // caller that the writes did not finish.
    const bool finished = record->handler == nullptr || record->handler->FinishWrite();
    if (!finished) {
        Zentrova::Kevra::FailChangePhase(record->archive, record->name);
    }
    Zentrova::Kevra::DestroyRecordHandlers(record);
    Zentrova::Kevra::DropFileArchive(record);
    return finished;
}

bool kevra_read(IOLayer*, IORequest* request) {
    FileRecord* record = request->file;
    if (record == nullptr || record->handler == nullptr) {
        return false;
    }
    const uint64_t position = request->position;
    const uint64_t size = record->entry.fileSize;
    // The cast refuses offsets from 2^63 up, which is how a negative offset arrives in an unsigned
    // field. A position equal to the size is in range.
    if (static_cast<int64_t>(position) < 0 || position > size) {
        RecordThreadError(Zentrova::Kevra::kErrorBadArgument, "%s - offset:%lld out of range (0, %llu)", "kevra_read",
                          static_cast<long long>(position), static_cast<unsigned long long>(size));
        return false;
    }
    record->position = position;
    // The count may come back smaller than requested. An amount of 0 is a successful read with
    // count 0, not an error, and neither the read entry nor the error handler is called for it.
    uint32_t amount = record->handler->GetReadableAmount(request->count, record, position);
    request->count = amount;
    if (amount == 0) {
        return true;
    }
    // Loaded once, so the pointer tested for null is the one called even if another thread
    // replaces it meanwhile.
    ReadEntry read = record->readEntry.load();
    if (read != nullptr && read(record, request->buffer, position, &amount)) {
        request->count = amount;
        record->position += amount;
        return true;
    }
    if (record->errorHandler == nullptr ||
        !record->errorHandler->HandleReadKVRFileError(record, request->buffer, position, &amount)) {
        RecordThreadError(Zentrova::Kevra::kErrorBadArgument, "%s - fail to repair offset %lld amount %d", "kevra_read",
                          static_cast<long long>(position), static_cast<int>(amount));
    }
    return false;
}

// The functions are matched to their slots by order alone, so an entry added or moved here shifts
// those behind it; the three nulls hold their places.
const IOLayer ArchiveLayer = {
    kStackArchive,
    nullptr,
    {{&CreateIOHandlers, &CloseIOHandlers, &kevra_read, &WriteAtHandler, &FlushHandler, &GetSizeHandler,
      &SetEndOfFileHandler, nullptr, nullptr, nullptr, &SpanHandler}},
};

}  // namespace System_Kevra

namespace Zentrova::Kevra {

// *out is null on every failure and set only once the open has succeeded. A missing file or a
// block size of 0 or less is refused before anything is allocated.
bool OpenMD5BlockFile(FileRecord* file, int32_t blockSize, uint32_t openFlags, FileRecord** out) {
    *out = nullptr;
    if (file == nullptr || blockSize <= 0) {
        return false;
    }
    FileRecord* record = AllocFileHandle(file->name, nullptr, nullptr, openFlags);
    if (record == nullptr) {
        return false;
    }
    record->stack = System_Kevra::IOStackManager::GetStack(System_Kevra::kStackMd5Block);
    System_Kevra::IORequest open;
    // Clears the fields not set below, among them the flags, so kRequestRecordFilled is not set on
    // this request.
    std::memset(&open, 0, sizeof(open));
    open.opcode = System_Kevra::kIOOpen;
    open.name = file->name;
    open.openFlags = openFlags;
    open.source = file;
    open.blockSize = blockSize;
    if (!SendIORequest(record, &open)) {
        // The reference is added only after a successful open, so here the record is freed
        // directly.
        FreeFileRecord(record);
        return false;
    }
    AddFileReference(record);
    *out = record;
    return true;
}

}  // namespace Zentrova::Kevra

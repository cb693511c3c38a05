/*
 * Manages the life of a file object by an atomic count. An object is made with no references, so
 * its first holder must add one: going from 1 to 0 closes and frees it, while a release without an
 * add would go to -1 and free nothing. The accessors below check the pointers they follow and take
 * no reference.
 */
#include "System/Kevra/FileObject.h"

#include <cstring>

#include "System/Kevra/Archive.h"
#include "System/Lock/Lock.h"
#include "System/Memory/Memory.h"

namespace Zentrova::Kevra {

FileObject* NewFileObject(System_Kevra::IOLayer* stack) {
    auto* file = static_cast<FileObject*>(Zentrova::Memory::Allocate(sizeof(FileObject), Memory::kZeroFill));
    if (file != nullptr) {
        file->stack = stack;
    }
    return file;
}

int32_t AddFileReference(FileObject* file) { return Zentrova::Lock::AtomicIncrement(&file->refs); }

int32_t ReleaseFileReference(FileObject* file) {
    if (file == nullptr) {
        return 0;
    }
    int32_t left = Zentrova::Lock::AtomicDecrement(&file->refs);
    if (left == 0) {
        System_Kevra::IORequest request;
        // Fields that a close does not use reach the layers as zero.
        std::memset(&request, 0, sizeof(request));
        request.opcode = System_Kevra::kIOClose;
        request.file = file;
        // The close must run before the frees, since the layers are handed the object itself.
        System_Kevra::CallIOLayer(file->stack, &request);
        Zentrova::Memory::Free(file->cache);
        Zentrova::Memory::Free(file->name);
        Zentrova::Memory::Free(file);
    }
    return left;
}

ArchiveRecord* GetBaseFileArchive(const FileHandle* handle) {
    if (handle == nullptr || handle->object == nullptr || handle->object->owner == nullptr) {
        return nullptr;
    }
    const FileHandle* base = handle->object->owner->baseFile;
    if (base == nullptr || base->object == nullptr) {
        return nullptr;
    }
    return base->object->archive;
}

bool IsSingleUnitFile(const FileHandle* handle) {
    return handle != nullptr && handle->object != nullptr && (handle->object->singleUnit & 1) != 0;
}

}  // namespace Zentrova::Kevra

/*
 * Fills the table of one IO layer with functions that pass each request on to the File API. Open
 * stores a File API handle in the request's file object, and the other operations work through
 * that handle until close clears it. The object keeps its name after a close, so a later open can
 * do without one. Stacks and callers share the one constant table by pointer.
 */
#include "System/File/ArchiveIO.h"

#include <cstring>

#include "System/File/File.h"
#include "System/Kevra/FileObject.h"
#include "System/Memory/Memory.h"

namespace Zentrova::File {

namespace {

using System_Kevra::IOLayer;
using System_Kevra::IORequest;
using Zentrova::Kevra::FileObject;

// Copies the terminator too, so "abc" takes 4 bytes. The caller owns the block; null means the
// allocation failed.
char* CopyName(const char* name) {
    size_t length = std::strlen(name);
    auto* copy = static_cast<char*>(Memory::Alloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, name, length + 1);
    }
    return copy;
}

bool OpenPlain(IOLayer*, IORequest* request) {
    FileObject* object = request->file;
    if (object == nullptr) {
        return false;
    }
    // Without a name of its own the request reopens the name the object already carries.
    const char* name = request->name != nullptr ? request->name : object->name;
    if (name == nullptr) {
        return false;
    }
    FileHandle* handle = nullptr;
    StackRef stack = (request->flags & 1) != 0 ? LocalStackRef() : StackRef();
    if (!OpenOnStack(stack, name, request->mode, &handle)) {
        return false;
    }
    // The copy is made before the object changes, so a failed allocation only has to close the new
    // handle. The object's own pointer is kept as it is, because freeing it below would destroy
    // the name in use.
    char* copy = name == object->name ? object->name : CopyName(name);
    if (copy == nullptr) {
        Close(handle);
        return false;
    }
    FileInfo info{};
    GetFileInfo(handle, &info);
    object->plainFile = handle;
    object->sizes[0] = info.size;
    object->sizes[1] = info.size;
    object->positions[0] = 0;
    object->positions[1] = 0;
    if (copy != object->name) {
        Memory::Free(object->name);
        object->name = copy;
    }
    return true;
}

bool ClosePlain(IOLayer*, IORequest* request) {
    FileObject* object = request->file;
    if (object == nullptr) {
        return false;
    }
    // Clearing the pointer keeps a second close from freeing the cache twice; with no handle left,
    // that close still succeeds.
    Memory::Free(object->cache);
    object->cache = nullptr;
    if (object->plainFile == nullptr) {
        return true;
    }
    if (!Close(object->plainFile)) {
        return false;
    }
    object->plainFile = nullptr;
    return true;
}

bool ReadPlain(IOLayer*, IORequest* request) {
    FileObject* object = request->file;
    // count goes in as the bytes wanted and comes back as the bytes read, or 0 when the read
    // fails.
    return object != nullptr && ReadAt(object->plainFile, request->buffer, static_cast<int64_t>(request->position),
                                       &request->count, 0);
}

bool WritePlain(IOLayer*, IORequest* request) {
    FileObject* object = request->file;
    return object != nullptr && WriteAt(object->plainFile, request->buffer, static_cast<int64_t>(request->position),
                                        &request->count, 0);
}

bool FlushPlain(IOLayer*, IORequest* request) {
    return request->file != nullptr && Flush(request->file->plainFile);
}

bool GetSizePlain(IOLayer*, IORequest* request) {
    if (request->file == nullptr || request->file->plainFile == nullptr) {
        return false;
    }
    // A failed lookup gives a shared empty record, not null, so info can be read unchecked. The
    // value is written even when the kind then makes the call fail.
    const FileInfo* info = GetFileInfoPtr(request->file->plainFile);
    request->value = info->size;
    return info->kind != kKindMissing;
}

bool SetSizePlain(IOLayer*, IORequest* request) {
    return request->file != nullptr &&
           SetEndOfFile(request->file->plainFile, static_cast<int64_t>(request->value), 0);
}

bool SetPositionPlain(IOLayer*, IORequest* request) {
    return request->file != nullptr &&
           SetPosition(request->file->plainFile, static_cast<int64_t>(request->value), 0);
}

bool ReopenPlain(IOLayer*, IORequest* request) {
    // Reopen needs the address, since it replaces the handle, or leaves null there if the new open
    // fails.
    return request->file != nullptr && request->file->plainFile != nullptr && Reopen(&request->file->plainFile);
}

// The cache flush and the span are left empty: the layers below answer them.
const IOLayer kPlainLayer = {
    System_Kevra::kStackPlainFile,
    nullptr,
    {&OpenPlain, &ClosePlain, &ReadPlain, &WritePlain, &FlushPlain, &GetSizePlain, &SetSizePlain, &SetPositionPlain,
     &ReopenPlain, nullptr, nullptr},
};

}  // namespace

const System_Kevra::IOLayer* ArchiveBaseIOLayer() { return &kPlainLayer; }

bool RegisterArchiveBaseIOLayer() {
    return System_Kevra::IOStackManager::RegisterLayer(System_Kevra::kStackPlainFile, &kPlainLayer);
}

}  // namespace Zentrova::File

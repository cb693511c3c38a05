// The plain-file layer: the bottom of loose-file and host-file stacks. Each request works on the
// core File API handle kept in the record (its base file).
#include <cstring>

#include "System/File/File.h"
#include "System/Kevra/FileRecord.h"
#include "System/Kevra/IOLayers.h"

namespace System_Kevra {

namespace {

namespace File = Zentrova::File;

// Opens the request's path (else its name, else the record's name) with the request's mode, on the
// local stack below the streaming layer when flag bit 0 asks for it. Both sizes come from the file.
bool OpenPlain(IOLayer*, IORequest* request) {
    FileRecord* record = request->file;
    if (record == nullptr) {
        return false;
    }
    const char* path = request->path != nullptr ? request->path : request->name != nullptr ? request->name : record->name;
    if (path == nullptr) {
        return false;
    }
    File::FileHandle* handle = nullptr;
    File::StackRef stack = (request->flags & 1) != 0 ? File::LocalStackRef() : File::StackRef();
    if (!File::OpenOnStack(stack, path, request->mode, &handle)) {
        return false;
    }
    File::FileInfo info{};
    File::GetFileInfo(handle, &info);
    record->baseFile = handle;
    record->entry.storedSize = info.size;
    record->entry.fileSize = info.size;
    record->position = 0;
    return true;
}

bool ClosePlain(IOLayer*, IORequest* request) {
    FileRecord* record = request->file;
    if (record == nullptr) {
        return false;
    }
    if (record->baseFile == nullptr) {
        return true;
    }
    if (!File::Close(record->baseFile)) {
        return false;
    }
    record->baseFile = nullptr;
    return true;
}

bool ReadPlain(IOLayer*, IORequest* request) {
    FileRecord* record = request->file;
    return record != nullptr && File::ReadAt(record->baseFile, request->buffer,
                                             static_cast<int64_t>(request->position), &request->count, 0);
}

bool WritePlain(IOLayer*, IORequest* request) {
    FileRecord* record = request->file;
    return record != nullptr && File::WriteAt(record->baseFile, request->buffer,
                                              static_cast<int64_t>(request->position), &request->count, 0);
}

bool FlushPlain(IOLayer*, IORequest* request) { return request->file != nullptr && File::Flush(request->file->baseFile); }

bool GetSizePlain(IOLayer*, IORequest* request) {
    if (request->file == nullptr || request->file->baseFile == nullptr) {
        return false;
    }
    const File::FileInfo* info = File::GetFileInfoPtr(request->file->baseFile);
    request->value = info->size;
    return info->kind != File::kKindMissing;
}

bool SetEndOfFilePlain(IOLayer*, IORequest* request) {
    return request->file != nullptr &&
           File::SetEndOfFile(request->file->baseFile, static_cast<int64_t>(request->value), 0);
}

bool SetPositionPlain(IOLayer*, IORequest* request) {
    return request->file != nullptr && File::SetPosition(request->file->baseFile, static_cast<int64_t>(request->value), 0);
}

// Closes the base file and opens the same name again with the same mode.
bool CacheFlushPlain(IOLayer*, IORequest* request) {
    return request->file != nullptr && request->file->baseFile != nullptr && File::Reopen(&request->file->baseFile);
}

}  // namespace

// The release of cached data and the span are left empty: the layers below answer them.
const IOLayer PlainFileLayer = {
    kStackPlainFile,
    nullptr,
    {{&OpenPlain, &ClosePlain, &ReadPlain, &WritePlain, &FlushPlain, &GetSizePlain, &SetEndOfFilePlain,
      &SetPositionPlain, &CacheFlushPlain, nullptr, nullptr}},
};

}  // namespace System_Kevra

/*
 * Answers the questions asked when damaged file data is met. The base kind says no to all of them,
 * and where the question names a file it first records an error on the thread through Refuse and
 * FormatFileLabel. The standalone kind says yes to two of them and keeps a list between the calls:
 * bad items are told one by one, then fetched together.
 */
#include "System/Kevra/ErrorHandlers.h"

#include <cstdio>

#include "System/Kevra/Archive.h"
#include "System/Kevra/Library.h"

namespace Zentrova::Kevra {

bool KvrErrorHandler::Refuse(const char* operation, const FileRecord* file) {
    char label[2 * kArchiveNameSize + 8];
    // The label is cut to the buffer if it is longer, and a null file still gives a printable
    // text.
    FormatFileLabel(file, label, sizeof(label));
    RecordThreadError(kErrorFileIo, "'%s' error handler disabled for '%s'.", operation, label);
    return false;
}

bool KvrErrorHandler::HandleInitSectorTableError(FileRecord* file, void*, uint64_t, uint32_t) {
    return Refuse("HandleInitSectorTableError", file);
}

bool KvrErrorHandler::HandleReadChecksumError(FileRecord* file) { return Refuse("HandleReadChecksumError", file); }

bool KvrErrorHandler::HandleBadData(uint32_t) { return false; }

bool KvrErrorHandler::HandleReadKVRFileError(FileRecord* file, void*, uint64_t, uint32_t*) {
    return Refuse("HandleReadKVRFileError", file);
}

bool KvrErrorHandler::HandleWriteFileError(FileRecord* file, const void*, uint64_t) {
    return Refuse("HandleWriteFileError", file);
}

bool KvrErrorHandler::HandleMD5BlockError(FileRecord* file, void*, uint64_t, uint32_t, uint32_t, uint32_t, uint8_t*) {
    return Refuse("HandleMD5BlockError", file);
}

bool KvrErrorHandler::HandleNonStreamableFileError(FileRecord* file, void*, uint64_t, uint32_t) {
    return Refuse("HandleNonStreamableFileError", file);
}

bool KvrErrorHandler::HandleRepairItem(std::vector<uint32_t>*) { return false; }

bool KvrStandaloneRepairErrorHandler::HandleBadData(uint32_t item) {
    items_.push_back(item);
    return true;
}

bool KvrStandaloneRepairErrorHandler::HandleRepairItem(std::vector<uint32_t>* items) {
    // The list is copied and kept, so asking twice gives the same items, in the order told and
    // with repeats.
    if (items != nullptr) {
        *items = items_;
    }
    return true;
}

void FormatFileLabel(const FileRecord* file, char* out, size_t size) {
    if (out == nullptr || size == 0) {
        return;
    }
    if (file == nullptr) {
        std::snprintf(out, size, "<invalid handle>");
    } else if (file->archive != nullptr) {
        std::snprintf(out, size, "%s # %s", file->archive->name, file->name != nullptr ? file->name : "");
    } else {
        std::snprintf(out, size, "%s", file->name != nullptr ? file->name : "");
    }
}

}  // namespace Zentrova::Kevra

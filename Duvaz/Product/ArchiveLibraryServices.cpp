/*
 * Reads a loose file in one open, size, read and close sequence, and leaves the output empty on
 * any failure.
 */
#include "Duvaz/Product/ArchiveLibraryServices.h"

#include <cstdint>

#include "Duvaz/Version/FileBytes.h"
#include "System/Kevra/SFile.h"

namespace Duvaz::ArchiveLibrary {

bool ReadLooseFile(const char* name, std::string* out) {
    out->clear();
    SFileHandle* file = nullptr;
    if (!SFileOpenLooseFile(name, &file)) {
        return false;
    }
    const uint64_t size = SFileGetFileSize(file);
    bool read = size != 0 && Version::IsSmallFileSize(name, size);
    if (read) {
        out->resize(static_cast<size_t>(size));
        uint32_t count = 0;
        // A short read counts as a failure, so the caller never gets part of a file.
        read = SFileReadFile(file, out->data(), static_cast<uint32_t>(size), &count) && count == size;
    }
    SFileCloseFile(file);
    if (!read) {
        out->clear();
    }
    return read;
}

}  // namespace Duvaz::ArchiveLibrary

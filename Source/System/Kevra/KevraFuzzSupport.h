// Shared pieces of the archive library's fuzz targets: a scratch folder of the process's own (the
// library's base folder, removed at exit) and the writing of outside bytes into a file there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "System/Kevra/SFile.h"
#include "System/Platform/Folders.h"

namespace Zentrova::Kevra::Fuzzing {

inline std::string& ScratchFolderPath() {
    static std::string folder;
    return folder;
}

inline void RemoveScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(ScratchFolderPath(), ignored);
}

// The folder (made on the first call, named from prefix), set as the library's base folder.
inline const std::string& ScratchFolder(const char* prefix) {
    static const bool made = [prefix] {
        Zentrova::Platform::MakeTemporaryFolder(prefix, &ScratchFolderPath());
        std::atexit(&RemoveScratchFolder);
        SFileSetBasePath(ScratchFolderPath().c_str());
        return true;
    }();
    (void)made;
    return ScratchFolderPath();
}

// Writes size bytes of data as the file at path; false when it cannot.
inline bool WriteScratchFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    std::fwrite(data, 1, size, out);
    return std::fclose(out) == 0;
}

// Reads the file from where it stands to its end, at most 1 MiB, then asks its size.
inline void ReadToEnd(SFileHandle* file) {
    static uint8_t buffer[65536];
    uint32_t total = 0;
    uint32_t count = 0;
    while (total < (1u << 20) && SFileReadFile(file, buffer, sizeof(buffer), &count) && count > 0) {
        total += count;
    }
    SFileGetFileSize(file);
}

}  // namespace Zentrova::Kevra::Fuzzing

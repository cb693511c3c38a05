// Test use only: archives written by the archive library for the installer's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/SFile.h"

namespace InstallerTesting {

using ArchiveFiles = std::vector<std::pair<std::string, std::string>>;

// Writes a new archive at path holding the files, and closes it.
inline void WriteArchive(const std::string& path, const ArchiveFiles& files) {
    uint64_t archive = 0;
    ASSERT_TRUE(SFileCreateArchiveByPath(path.c_str(), 0, 0, &archive, nullptr));
    for (const auto& [fileName, data] : files) {
        SFileHandle* file = nullptr;
        EXPECT_TRUE(SFileCreateFile(archive, fileName.c_str(), static_cast<uint32_t>(data.size()), 0x200, &file));
        EXPECT_TRUE(data.empty() || SFileWriteFile(file, data.data(), static_cast<uint32_t>(data.size())));
        EXPECT_TRUE(SFileCloseFile(file));
    }
    EXPECT_TRUE(SFileCloseArchive(archive));
}

}  // namespace InstallerTesting

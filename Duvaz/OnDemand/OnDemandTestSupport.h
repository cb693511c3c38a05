// Test support: a scratch folder and archives written by the library's own writer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "System/Error/Error.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/SFile.h"
#include "System/Platform/Folders.h"

namespace Duvaz::Testing {

inline std::string ReadDisk(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteDisk(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

inline std::string LastErrorText() {
    return Zentrova::Error::GetRecordText(Zentrova::Error::GetLastErrorRecord());
}

// One entry of a written archive: a file, or a deletion marker when deleted.
struct Entry {
    std::string name;
    std::string data;
    bool deleted = false;
    uint32_t flags = 0;  // SFileCreateFile flags
};

// Writes a new archive at path with the entries, in order; true when every step succeeded.
inline bool WriteArchive(const std::string& path, const std::vector<Entry>& entries) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    Zentrova::Kevra::CreateParameters parameters;
    SFileInitCreateParams(&parameters);
    uint64_t archive = 0;
    if (!SFileCreateArchiveByPath(path.c_str(), 0, 0, &archive, &parameters)) {
        return false;
    }
    bool ok = true;
    for (const Entry& entry : entries) {
        if (entry.deleted) {
            ok = ok && SFileCreateDeletionMarker(archive, entry.name.c_str());
            continue;
        }
        SFileHandle* file = nullptr;
        if (!SFileCreateFile(archive, entry.name.c_str(), static_cast<uint32_t>(entry.data.size()), entry.flags,
                             &file)) {
            ok = false;
            continue;
        }
        ok = (entry.data.empty() ||
              SFileWriteFile(file, entry.data.data(), static_cast<uint32_t>(entry.data.size()))) && ok;
        ok = SFileCloseFile(file) && ok;
    }
    return SFileCloseArchive(archive) && ok;
}

// Reads an open archive file whole from its start.
inline std::string ReadArchiveFile(SFileHandle* file) {
    const uint64_t size = SFileGetFileSize(file);
    std::string data(size == UINT64_MAX ? 0 : size, '\0');
    SFileSetFilePointer(file, 0, 0);
    uint32_t count = 0;
    if (!data.empty() && (!SFileReadFile(file, data.data(), static_cast<uint32_t>(data.size()), &count) ||
                          count != data.size())) {
        return "<read failed>";
    }
    return data;
}

class ScratchFolder : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Zentrova::Platform::MakeTemporaryFolder("zondemand-", &root_)); }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

    std::string root_;
};

}  // namespace Duvaz::Testing

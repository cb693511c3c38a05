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
#include "System/Patch/Patch.h"
#include "System/Patch/PatchTestSupport.h"
#include "System/Platform/Folders.h"
#include "System/Patch/ToolTestSupport.h"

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

// The target text of an error usage event (category "Duvaz Error") as the analytics sink sees it.
inline std::string Hit(const std::string& action, const std::string& label) {
    std::string text = "5(Duvaz%20Error*" + action + "*" + label;
    std::string encoded;
    for (const char c : text) {
        if (c == ' ') {
            encoded += "%20";
        } else if (c == '\'') {
            encoded += "%27";
        } else {
            encoded += c;
        }
    }
    return encoded;
}

// A delta file of an update archive that turns from into to: Debian's bsdiff output in the chunked
// patch container. Empty when a tool failed. folder: scratch room for the tools' files.
inline std::string MakeBsdiffDelta(const std::string& from, const std::string& to, const std::string& folder) {
    const std::string old = folder + "/delta-old";
    const std::string next = folder + "/delta-new";
    const std::string patch = folder + "/delta.bsdiff";
    const std::string variant = folder + "/delta.variant";
    WriteDisk(old, from);
    WriteDisk(next, to);
    if (Zentrova::Patch::Testing::RunTool("bsdiff", {old, next, patch}) != 0 ||
        Zentrova::Patch::Testing::RunTool("python3", {std::string(PATCH_TEST_SCRIPTS) + "/bsdiff_to_variant.py", patch, variant}) != 0) {
        return std::string();
    }
    using Zentrova::Patch::Testing::Bytes;
    const std::string difference = ReadDisk(variant);
    const Bytes bytes = Zentrova::Patch::Testing::MakeChunkedPatch(
        Zentrova::Patch::kTransformBsdp, Bytes(difference.begin(), difference.end()), Bytes(from.begin(), from.end()),
        Bytes(to.begin(), to.end()));
    return std::string(bytes.begin(), bytes.end());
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

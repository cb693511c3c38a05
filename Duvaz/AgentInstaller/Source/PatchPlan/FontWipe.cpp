/*
 * Overwrites the stored bytes of five fonts inside an archive with zeros, in place, so the file
 * keeps its length. FixFonts goes through the names, ZeroFileInArchive asks the archive where a
 * font's data lies, and ZeroStoredRange checks that range against the file and writes the blocks
 * that PlanZeroWrites lays out.
 */
#include <algorithm>
#include <cstring>
#include <string>

#include "Duvaz/AgentInstaller/Source/PatchPlan/PatcherSpecific.h"
#include "System/File/File.h"
#include "System/Kevra/SFile.h"

const char* const kFixFontNames[5] = {"FZBWJW.TTF", "FZJZJW.TTF", "FZLBJW.TTF", "FZXHJW.TTF", "FZXHLJW.ttf"};

namespace {

constexpr uint32_t kZeroBlockSize = 32768;
// Write access to an existing file whose contents stay.
constexpr uint32_t kOpenExistingForWrite = 0x1002;

}  // namespace

// 70000 bytes at 512 give (512, 32768), (33280, 32768) and (66048, 4464); a size of 0 gives an
// empty list.
std::vector<std::pair<uint64_t, uint32_t>> PlanZeroWrites(uint64_t offset, uint32_t size) {
    std::vector<std::pair<uint64_t, uint32_t>> writes;
    while (size > 0) {
        const uint32_t count = std::min(size, kZeroBlockSize);
        writes.emplace_back(offset, count);
        offset += count;
        size -= count;
    }
    return writes;
}

bool ZeroFileInArchive(const char* archivePath, const char* name) {
    uint64_t archive = 0;
    if (!SFileOpenArchive(archivePath, 0, 0, &archive)) {
        return false;
    }
    SFileHandle* file = nullptr;
    if (!SFileOpenFile(archive, name, 0, &file) || file == nullptr) {
        SFileCloseArchive(archive);
        return false;
    }
    // Both values must be read before the handles close, and the archive is closed before its file
    // is opened again for writing.
    const uint64_t offset = SFileGetFileDataOffsetEntry(file);
    const uint32_t size = static_cast<uint32_t>(SFileGetFileCompressedSizeEntry(file));
    SFileCloseFile(file);
    SFileCloseArchive(archive);
    if (size < 1 || offset == 0) {
        return false;
    }
    return ZeroStoredRange(archivePath, offset, size);
}

bool ZeroStoredRange(const char* path, uint64_t offset, uint32_t size) {
    Zentrova::File::FileHandle* handle = nullptr;
    if (!Zentrova::File::Open(path, kOpenExistingForWrite, &handle)) {
        return false;
    }
    // A stored range past the file's end comes from a damaged table: nothing is written.
    Zentrova::File::FileInfo info{};
    // The offset is checked first, so the subtraction can't underflow, and no sum of offset and
    // size is formed that could wrap.
    bool ok = Zentrova::File::GetFileInfo(handle, &info) && offset <= info.size && size <= info.size - offset;
    if (ok) {
        static const char zeros[kZeroBlockSize] = {};
        for (const auto& [at, count] : PlanZeroWrites(offset, size)) {
            if (!Zentrova::File::WriteAtOffset(handle, zeros, static_cast<int64_t>(at), count, 0)) {
                ok = false;
                break;
            }
        }
    }
    Zentrova::File::Close(handle);
    return ok;
}

// Stops at the first font that fails; those before it remain zeroed.
bool PatcherSpecific::FixFonts(const char* archivePath) {
    for (const char* font : kFixFontNames) {
        const std::string name = std::string("Fonts\\") + font;
        if (!ZeroFileInArchive(archivePath, name.c_str())) {
            return false;
        }
    }
    return true;
}

// Two archives from outside, opened in order, and the file "f.bin" read through the first: the delta
// header and its sizes, the chain into the second archive, the patches applied, and every MD5 block
// list a header's chunk size asks for. Input: a selector byte, the first archive's length (32 bits,
// little-endian), the first archive, then the second.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>

#include "System/Kevra/ArchiveTables.h"
#include "System/Kevra/DeltaFile.h"
#include "System/Kevra/FileLookup.h"
#include "System/Kevra/KevraFuzzSupport.h"
#include "System/Kevra/SFile.h"
#include "System/Patch/Patch.h"

namespace {

using namespace Zentrova::Kevra;

const std::string& Folder() {
    static const std::string folder = [] {
        const std::string& made = Fuzzing::ScratchFolder("zkevra-chain-fuzz-");
        SFileSetRepairDisabled(true);
        SetDeltaApplier(&Zentrova::Patch::ApplyPatchData);
        return made;
    }();
    return folder;
}

void Read(uint64_t archive, uint32_t flags, bool partial) {
    SFileHandle* file = nullptr;
    if (SFileOpenFileEx(archive, "f.bin", nullptr, flags, &file, nullptr, -1) == 0) {
        return;
    }
    if (partial) {
        uint8_t buffer[100];
        uint32_t count = 0;
        SFileSetFilePointer(file, 3, 0);
        SFileReadFile(file, buffer, sizeof(buffer), &count);
    }
    SFileSetFilePointer(file, 0, 0);
    Fuzzing::ReadToEnd(file);
    SFileCloseFile(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) {
        return 0;
    }
    const uint8_t selector = data[0];
    const size_t first = std::min<size_t>(size - 5, uint32_t(data[1]) | uint32_t(data[2]) << 8 |
                                                         uint32_t(data[3]) << 16 | uint32_t(data[4]) << 24);
    const std::string newer = Folder() + "/newer.kvr";
    const std::string older = Folder() + "/older.kvr";
    if (!Fuzzing::WriteScratchFile(newer, data + 5, first) ||
        !Fuzzing::WriteScratchFile(older, data + 5 + first, size - 5 - first)) {
        return 0;
    }
    const uint32_t openFlags = ((selector & 1) != 0 ? kOpenLoadTables : 0) | ((selector & 2) != 0 ? kOpenRawDelta : 0);
    uint64_t top = 0;
    uint64_t base = 0;
    const bool topOpened = SFileOpenArchive(newer.c_str(), 0, openFlags, &top);
    const bool baseOpened = SFileOpenArchive(older.c_str(), 0, openFlags & kOpenLoadTables, &base);
    if (topOpened) {
        Read(top, (selector & 4) != 0 ? kFileDeltaHeader : 0, (selector & 8) != 0);
        Read(0, 0, (selector & 8) == 0);
        SFileCloseArchive(top);
    }
    if (baseOpened) {
        SFileCloseArchive(base);
    }
    return 0;
}

// Opens outside bytes as an archive host file and uses what opens: the header search, the table
// loading (classic, or HET and BET), "(attributes)", the user-data area, views, and the lookup and
// reading of files by name and by content in every stored form (sectors, checksums, ciphers), in
// pieces and whole. The first byte picks the open flags; the rest is the host file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "System/Kevra/ArchiveTables.h"
#include "System/Kevra/FileLookup.h"
#include "System/Kevra/KevraFuzzSupport.h"
#include "System/Kevra/SFile.h"
#include "System/Memory/Memory.h"

namespace {

using namespace Zentrova::Kevra;

const char* const kNames[] = {"a", "b", "Data\\c", "(attributes)", "(listfile)"};

const std::string& HostPath() {
    static const std::string path = Fuzzing::ScratchFolder("zkevra-fuzz-") + "/host.kvr";
    return path;
}

void ReadAll(SFileHandle* file) {
    Fuzzing::ReadToEnd(file);
    SFileGetFileMD5Ptr(file);
    uint8_t buffer[16];
    uint32_t count = 0;
    SFileSetFilePointer(file, -1, 2);
    SFileReadFile(file, buffer, 16, &count);
}

void UseFile(uint64_t archive, const char* name, const uint8_t* md5, uint32_t flags) {
    SFileHandle* file = nullptr;
    if (SFileOpenFileEx(archive, name, md5, flags, &file, nullptr, -1) != 0) {
        ReadAll(file);
        SFileCloseFile(file);
    }
}

// The whole-file load takes its memory from the size the tables claim.
void LoadWhole(uint64_t archive, const char* name) {
    void* bytes = nullptr;
    uint32_t size = 0;
    if (SFileLoadFile(archive, name, &bytes, &size, 1, 0)) {
        Zentrova::Memory::Free(bytes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t selector = data[0];
    const std::string& path = HostPath();
    if (!Fuzzing::WriteScratchFile(path, data + 1, size - 1)) {
        return 0;
    }

    uint32_t flags = 0;
    flags |= (selector & 1) != 0 ? kOpenLoadTables : 0;
    flags |= (selector & 2) != 0 ? kOpenSecondArchive : 0;
    flags |= (selector & 4) != 0 ? kOpenNoHeaderSearch : 0;
    flags |= (selector & 0x20) != 0 ? kOpenUseExtendedTables | kOpenKeepMd5 | kOpenKeepCrc32 : 0;
    SFileEnableAttributes((selector & 8) == 0);
    uint64_t handle = 0;
    if (!SFileOpenArchive(path.c_str(), 0, flags, &handle)) {
        return 0;
    }
    const uint32_t fileFlags = (selector & 0x10) != 0 ? kFileRaw : 0;
    for (const char* name : kNames) {
        UseFile(handle, name, nullptr, fileFlags);
        LoadWhole(handle, name);
    }
    UseFile(0, "b", nullptr, fileFlags | kFileSearchClosed);
    const uint8_t md5[16] = {selector, 1, 2, 3};
    UseFile(handle, "a", md5, fileFlags);
    SFileHandle* user = nullptr;
    if (SFileOpenArchiveUserData(handle, &user)) {
        ReadAll(user);
        SFileCloseFile(user);
    }
    uint64_t view = 0;
    if (SFileOpenArchiveView(handle, "Data", 0, &view)) {
        UseFile(view, "c", nullptr, fileFlags);
        SFileCloseArchive(view);
    }
    SFileClearChangedMarks();
    SFileCloseArchive(handle);
    return 0;
}

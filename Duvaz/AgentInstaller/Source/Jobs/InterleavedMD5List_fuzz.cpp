// Bytes as an interleaved MD5 list of a folder archive, loaded into a store: whatever its counts
// say, the walk stays inside the body, nothing larger than the file is allocated, a failed load
// leaves the store empty, and every digest the store hands out lies inside the list.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Duvaz/AgentInstaller/Source/Jobs/InterleavedMD5List.h"
#include "System/Kevra/SFile.h"

namespace {

struct Folder {
    Folder() {
        char pattern[] = "/tmp/md5list-fuzz-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            path = pattern;
            list = path + "/data-md5.lst";
        }
    }
    ~Folder() {
        if (archive != 0)
            SFileCloseArchive(archive);
        ::unlink(list.c_str());
        ::rmdir(path.c_str());
    }
    std::string path;
    std::string list;
    uint64_t archive = 0;
};

Folder& TheFolder() {
    static Folder folder;
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Folder& folder = TheFolder();
    if (folder.path.empty())
        return 0;
    FILE* file = std::fopen(folder.list.c_str(), "wb");
    if (file == nullptr)
        return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    if (folder.archive == 0 && !SFileOpenArchive(folder.path.c_str(), 0, 0, &folder.archive))
        return 0;

    InterleavedMD5Store& store = InterleavedMD5Store::Instance();
    InstallerStatus result;
    LoadInterleavedMD5List(result, store, folder.archive, "data-md5.lst");
    if (result.code != kInstallerSuccess && !store.Empty())
        std::abort();
    // Every digest handed out is read whole, so the sanitizers see a read past the body.
    volatile uint8_t sink = 0;
    for (const auto& [key, entry] : store.Entries()) {
        for (uint64_t i = 0; i < 16ull * entry.count; ++i)
            sink = sink ^ entry.digests[i];
        if (GetInterleavedMD5ByteCount(store, key) != 16u * entry.count)
            std::abort();
    }
    store.Clear();
    return 0;
}

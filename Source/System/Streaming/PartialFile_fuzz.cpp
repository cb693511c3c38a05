// Storage files from the disk, which other processes or a crash may have left in any state: the
// bytes become a single-file storage (read as a view, then initialised without the lock, so nothing
// is written), the trailer and completeness checks, and a ".meta" file of the two-file form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/Platform/Folders.h"
#include "System/Streaming/PartialFile.h"

namespace {

// Made once and kept to the end of the process (the exit handler that removes it runs after the
// statics are gone).
const std::string& Folder() {
    static const std::string* folder = [] {
        auto* made = new std::string();
        Zentrova::Platform::MakeTemporaryFolder("zpartial-fuzz-", made);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(Folder(), ignored);
        });
        return made;
    }();
    return *folder;
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Zentrova;
    const std::string path = Folder() + "/f.kvr";
    Write(path, data, size);
    uint64_t dataSize = 0;
    if (size >= 8) {
        std::memcpy(&dataSize, data, sizeof(dataSize));
        dataSize %= size + 64;
    }
    const uint32_t readOnly = File::kModeExisting | File::kModeRead;
    File::FileHandle* handle = nullptr;
    if (File::Open(path.c_str(), readOnly, &handle)) {
        std::unique_ptr<Storage::PartialFile> view(Storage::PartialFile::Open(handle, false, false));
        if (view != nullptr) {
            view->GetLocalSize();
            view->IsLocal(0, view->dataSize);
            view->CountLocalBytes(1, view->dataSize);
            Storage::ChunkRun run;
            view->FindMissingRun(0, view->dataSize, &run);
        }
        Storage::PartialFile probe(File::LocalStackRef(), false, dataSize, 1, handle);
        probe.Initialize();
        probe.IsLocal(0, dataSize);
        Storage::CheckStorageFileTrailer(handle, dataSize, 1);
        Storage::HasStorageTrailer(handle);
        Storage::IsStorageFileComplete(handle, dataSize, size);
        if (view != nullptr) {
            view->Close();
        } else {
            File::Close(handle);
        }
        probe.data = nullptr;
    }

    // The same bytes as the ".meta" of a two-file storage.
    Write(path + ".meta", data, size);
    File::FileHandle* dataHandle = nullptr;
    File::FileHandle* metaHandle = nullptr;
    const uint32_t shared = readOnly | File::kModeShareRead;
    if (File::Open(path.c_str(), shared, &dataHandle) && File::Open((path + ".meta").c_str(), shared, &metaHandle)) {
        Storage::SplitPartialFile split(File::LocalStackRef(), dataHandle, metaHandle, Storage::LockFile(), size, 0);
        split.IsLocal(0, size);
        split.GetLocalSize();
    } else {
        File::Close(dataHandle);
    }
    Error::SetCurrentRecord(nullptr);
    return 0;
}

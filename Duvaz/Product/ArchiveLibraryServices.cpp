#include "Duvaz/Product/ArchiveLibraryServices.h"

#include "System/File/File.h"
#include "System/Memory/Memory.h"

namespace Duvaz::ArchiveLibrary {

bool ReadLooseFile(const char* name, std::string* out) {
    // Until the archive library serves loose files, the name resolves on the current file stack.
    constexpr uint32_t kReadExisting = 0x1005;
    Zentrova::File::FileHandle* handle = nullptr;
    if (!Zentrova::File::Open(name, kReadExisting, &handle)) {
        return false;
    }
    void* data = nullptr;
    uint64_t size = 0;
    const bool loaded = Zentrova::File::LoadFile(handle, &data, &size);
    Zentrova::File::Close(handle);
    if (!loaded) {
        return false;
    }
    out->assign(static_cast<const char*>(data), static_cast<size_t>(size));
    Zentrova::Memory::Free(data);
    return true;
}

}  // namespace Duvaz::ArchiveLibrary

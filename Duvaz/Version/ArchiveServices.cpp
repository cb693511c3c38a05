#include "Duvaz/Version/ArchiveServices.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "System/Kevra/SFile.h"
#include "System/Memory/Memory.h"

namespace Version {

namespace {

// Reads through the archive library: the archive opened read-only for this one read, the member
// looked up in that archive alone.
class LibraryArchiveReader : public ArchiveMemberReader {
public:
    bool LoadMember(const char* archivePath, const char* memberName, std::string* text) override {
        text->clear();
        uint64_t archive = 0;
        if (!SFileOpenArchive(archivePath, 0, 0, &archive)) {
            return false;
        }
        void* data = nullptr;
        uint32_t size = 0;
        // One zero byte behind the member, so its text ends even when the member holds no zero.
        const bool loaded = SFileLoadFile(archive, memberName, &data, &size, 1, 0);
        SFileCloseArchive(archive);
        if (!loaded) {
            return false;
        }
        const auto* bytes = static_cast<const char*>(data);
        text->assign(bytes, ::strnlen(bytes, size));
        Zentrova::Memory::Free(data);
        return true;
    }
};

LibraryArchiveReader g_builtIn;
std::atomic<ArchiveMemberReader*> g_reader{nullptr};

}  // namespace

void SetArchiveMemberReader(ArchiveMemberReader* reader) { g_reader.store(reader); }

ArchiveMemberReader& GetArchiveMemberReader() {
    ArchiveMemberReader* reader = g_reader.load();
    return reader != nullptr ? *reader : g_builtIn;
}

}  // namespace Version

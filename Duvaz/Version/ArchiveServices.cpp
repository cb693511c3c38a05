#include "Duvaz/Version/ArchiveServices.h"

#include <atomic>

namespace Version {

namespace {

// Opens nothing until the archive library's flat API is in place.
class NoArchiveReader : public ArchiveMemberReader {
public:
    bool LoadMember(const char*, const char*, std::string*) override { return false; }
};

NoArchiveReader g_builtIn;
std::atomic<ArchiveMemberReader*> g_reader{nullptr};

}  // namespace

void SetArchiveMemberReader(ArchiveMemberReader* reader) { g_reader.store(reader); }

ArchiveMemberReader& GetArchiveMemberReader() {
    ArchiveMemberReader* reader = g_reader.load();
    return reader != nullptr ? *reader : g_builtIn;
}

}  // namespace Version

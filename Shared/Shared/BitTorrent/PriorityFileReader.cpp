/*
 * Reads a whole file into a string through one process-wide function pointer, or through the
 * archive library's loose-file load while that pointer is null.
 */
#include "Shared/Shared/BitTorrent/PriorityFileReader.h"

#include <atomic>

#include "System/Kevra/FileLookup.h"
#include "System/Kevra/SFile.h"
#include "System/Memory/Memory.h"

namespace Shared::BitTorrent {

namespace {

bool ReadLooseFile(const std::string& path, std::string* text) {
    text->clear();
    void* buffer = nullptr;
    uint32_t size = 0;
    if (!SFileLoadFile(0, path.c_str(), &buffer, &size, 0,
                       Zentrova::Kevra::kFileLooseAtPath | Zentrova::Kevra::kFileLooseOnly)) {
        return false;
    }
    // Copied by size, so zero bytes in the file survive; the library's buffer is then freed here.
    text->assign(static_cast<const char*>(buffer), size);
    Zentrova::Memory::Free(buffer);
    return true;
}

std::atomic<PriorityFileReadFunction> g_reader{nullptr};

}  // namespace

bool ReadPriorityFile(const std::string& path, std::string* text) {
    // Loaded once, so a store on another thread cannot make the pointer null between test and
    // call.
    PriorityFileReadFunction reader = g_reader.load();
    return reader != nullptr ? reader(path, text) : ReadLooseFile(path, text);
}

void SetPriorityFileReader(PriorityFileReadFunction reader) { g_reader.store(reader); }

}  // namespace Shared::BitTorrent

#include "Shared/Shared/BitTorrent/PriorityFileReader.h"

#include <atomic>

#include "System/File/File.h"
#include "System/Memory/Memory.h"

namespace Shared::BitTorrent {

namespace {

bool ReadThroughFileStack(const std::string& path, std::string* text) {
    text->clear();
    Zentrova::File::FileHandle* handle = nullptr;
    if (!Zentrova::File::Open(path.c_str(), Zentrova::File::kModeRead | Zentrova::File::kModeExisting, &handle)) {
        return false;
    }
    // An empty file is a text without records (the loader refuses empty files).
    Zentrova::File::FileInfo info{};
    if (Zentrova::File::GetFileInfo(handle, &info) && info.size == 0) {
        Zentrova::File::Close(handle);
        return true;
    }
    void* buffer = nullptr;
    uint64_t size = 0;
    bool loaded = Zentrova::File::LoadFile(handle, &buffer, &size);
    Zentrova::File::Close(handle);
    if (!loaded) {
        return false;
    }
    text->assign(static_cast<const char*>(buffer), static_cast<size_t>(size));
    Zentrova::Memory::Free(buffer);
    return true;
}

std::atomic<PriorityFileReadFunction> g_reader{nullptr};

}  // namespace

bool ReadPriorityFile(const std::string& path, std::string* text) {
    PriorityFileReadFunction reader = g_reader.load();
    return reader != nullptr ? reader(path, text) : ReadThroughFileStack(path, text);
}

void SetPriorityFileReader(PriorityFileReadFunction reader) { g_reader.store(reader); }

}  // namespace Shared::BitTorrent

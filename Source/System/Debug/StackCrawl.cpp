// The crawler's names of code addresses: a process-wide table of {address, name} sorted by address,
// filled image by image from the symbol tables of the images' files on their first miss, with its
// names in a store of 64 KiB blocks. One recursive mutex guards the table and the store.
#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "System/Debug/ElfSymbols.h"
#include "System/Debug/StackCrawl.h"
#include "System/Lock/Lock.h"
#include "System/Platform/Crash.h"
#include "System/String/String.h"

namespace System_StackCrawl {

namespace {

constexpr size_t kMinimumImageBytes = 4096;

struct SymbolEntry {
    uint64_t address;
    const char* name;  // null: the end of an image's range
};

struct Crawler {
    Zentrova::Lock::Mutex mutex;
    std::vector<char*> blocks;
    char* fill = nullptr;       // the next free byte of the last block
    char* blockEnd = nullptr;   // one past the last block
    std::vector<SymbolEntry> table;
    std::vector<uint64_t> loaded;  // the headers of the images whose files were read (or tried)
};

Zentrova::Lock::OnceFlag g_once;
Crawler* g_crawler = nullptr;

void MakeCrawler(void*) {
    g_crawler = new Crawler();  // lives for the process: lookups may come late in its end
    Zentrova::Lock::InitMutex(&g_crawler->mutex);
}

Crawler& TheCrawler() {
    Zentrova::Lock::CallOnce(&g_once, &MakeCrawler, nullptr);
    return *g_crawler;
}

void CopyText(char* buffer, size_t size, const char* text, size_t length) {
    if (buffer == nullptr || size == 0) {
        return;
    }
    const size_t n = std::min(length, size - 1);
    memcpy(buffer, text, n);
    buffer[n] = '\0';
}

void Clear(char* buffer, size_t size) {
    if (buffer != nullptr && size != 0) {
        buffer[0] = '\0';
    }
}

const char* StoreLocked(Crawler& c, const char* text) {
    if (text == nullptr) {
        text = "";
    }
    const size_t length = strlen(text) + 1;
    if (c.fill == nullptr || static_cast<size_t>(c.blockEnd - c.fill) < length) {
        const size_t size = std::max(kStringBlockBytes, length);
        char* block = static_cast<char*>(malloc(size));
        if (block == nullptr) {
            return nullptr;
        }
        try {
            c.blocks.push_back(block);
        } catch (const std::bad_alloc&) {
            free(block);
            return nullptr;
        }
        c.fill = block;
        c.blockEnd = block + size;
    }
    char* copy = c.fill;
    memcpy(copy, text, length);
    c.fill += length;
    return copy;
}

// The named entry at or below address; null when the nearest one ends an image or there is none.
const SymbolEntry* FindEntry(const Crawler& c, uint64_t address) {
    const auto above = std::upper_bound(c.table.begin(), c.table.end(), address,
                                        [](uint64_t a, const SymbolEntry& e) { return a < e.address; });
    if (above == c.table.begin()) {
        return nullptr;
    }
    const SymbolEntry& entry = *(above - 1);
    return entry.name != nullptr && entry.name[0] != '\0' ? &entry : nullptr;
}

struct Collect {
    Crawler* crawler;
    const ImageSegment* segment;
    std::vector<SymbolEntry>* entries;
    bool failed;
};

bool CollectSymbol(const Zentrova::Debug::ElfSymbolMatch& symbol, void* context) {
    Collect* collect = static_cast<Collect*>(context);
    const uint64_t address = symbol.start + collect->segment->bias;
    if (address < collect->segment->start || address >= collect->segment->end) {
        return true;
    }
    const char* name = StoreLocked(*collect->crawler, symbol.name);
    if (name == nullptr) {
        collect->failed = true;
        return false;
    }
    collect->entries->push_back(SymbolEntry{address, name});
    return true;
}

// Among entries at one address, the end of an image sorts first, so a symbol that starts where
// another image's range ends names that address.
bool EntryBefore(const SymbolEntry& a, const SymbolEntry& b) {
    if (a.address != b.address) {
        return a.address < b.address;
    }
    return a.name == nullptr && b.name != nullptr;
}

bool LoadLocked(Crawler& c, const ImageSegment& segment) {
    size_t size = 0;
    const void* map = Zentrova::Platform::MapWholeFile(segment.path, &size);
    if (map == nullptr) {
        return false;
    }
    bool added = false;
    Zentrova::Debug::ElfSymbolTable symbols;
    if (size >= kMinimumImageBytes &&
        Zentrova::Debug::LocateElfSymbolTable(static_cast<const uint8_t*>(map), size, &symbols)) {
        try {
            std::vector<SymbolEntry> entries;
            Collect collect{&c, &segment, &entries, false};
            Zentrova::Debug::ForEachElfFunctionSymbol(symbols, &CollectSymbol, &collect);
            if (!collect.failed) {
                entries.push_back(SymbolEntry{segment.end, nullptr});
                std::stable_sort(entries.begin(), entries.end(), &EntryBefore);
                const size_t middle = c.table.size();
                c.table.insert(c.table.end(), entries.begin(), entries.end());
                std::inplace_merge(c.table.begin(), c.table.begin() + static_cast<std::ptrdiff_t>(middle),
                                   c.table.end(), &EntryBefore);
                added = true;
            }
        } catch (const std::bad_alloc&) {
            added = false;
        }
    }
    Zentrova::Platform::UnmapPages(const_cast<void*>(map), size);
    return added;
}

struct ImageSearch {
    uint64_t address;
    ImageSegment* out;
    bool found;
};

bool MatchImage(const Zentrova::Platform::LoadedImage& image, void* context) {
    ImageSearch* search = static_cast<ImageSearch*>(context);
    if (search->address < image.header || search->address >= image.textEnd) {
        return true;
    }
    ImageSegment& out = *search->out;
    out.header = image.header;
    out.start = image.header;
    out.end = image.textEnd;
    out.bias = image.bias;
    if (image.name != nullptr && image.name[0] != '\0') {
        CopyText(out.path, sizeof(out.path), image.name, strlen(image.name));
    } else {
        // The program itself: the linker gives it no name.
        Zentrova::Platform::ReadLinkTarget("/proc/self/exe", out.path, sizeof(out.path));
    }
    search->found = out.path[0] != '\0';
    return false;
}

// The name of address (demangled when asked) and its offset; false when none.
bool Lookup(uint64_t address, bool demangle, char* name, size_t nameSize, uint32_t* offset) {
    Clear(name, nameSize);
    if (offset != nullptr) {
        *offset = 0;
    }
    if (name == nullptr || nameSize == 0) {
        return false;
    }
    ImageSegment segment;
    if (!FindImageForAddress(address, &segment)) {
        return false;
    }
    Crawler& c = TheCrawler();
    Zentrova::Lock::ScopedLock guard(&c.mutex);
    const SymbolEntry* entry = FindEntry(c, address);
    if (entry == nullptr && std::find(c.loaded.begin(), c.loaded.end(), segment.header) == c.loaded.end()) {
        // Read once: an image whose file gives no symbols is not read again at each miss.
        try {
            c.loaded.push_back(segment.header);
        } catch (const std::bad_alloc&) {
            return false;
        }
        LoadLocked(c, segment);
        entry = FindEntry(c, address);
    }
    if (entry == nullptr) {
        return false;
    }
    if (offset != nullptr) {
        *offset = static_cast<uint32_t>(address - entry->address);
    }
    int status = -1;
    char* demangled = demangle ? abi::__cxa_demangle(entry->name, nullptr, nullptr, &status) : nullptr;
    const char* shown = status == 0 && demangled != nullptr ? demangled : entry->name;
    CopyText(name, nameSize, shown, strlen(shown));
    free(demangled);
    return true;
}

}  // namespace

void InitStringStore() {
    TheCrawler();
}

const char* StoreString(const char* text) {
    Crawler& c = TheCrawler();
    Zentrova::Lock::ScopedLock guard(&c.mutex);
    return StoreLocked(c, text);
}

void FreeStringStore() {
    Crawler& c = TheCrawler();
    Zentrova::Lock::ScopedLock guard(&c.mutex);
    for (char* block : c.blocks) {
        free(block);
    }
    std::vector<char*>().swap(c.blocks);
    std::vector<SymbolEntry>().swap(c.table);
    std::vector<uint64_t>().swap(c.loaded);
    c.fill = nullptr;
    c.blockEnd = nullptr;
}

void ReleaseStringStore() {
    FreeStringStore();
}

bool FindImageForAddress(uint64_t address, ImageSegment* out) {
    *out = ImageSegment();
    ImageSearch search{address, out, false};
    Zentrova::Platform::ForEachLoadedImage(&MatchImage, &search);
    if (!search.found) {
        *out = ImageSegment();
    }
    return search.found;
}

bool LoadImageSymbols(const ImageSegment& segment) {
    Crawler& c = TheCrawler();
    Zentrova::Lock::ScopedLock guard(&c.mutex);
    return LoadLocked(c, segment);
}

bool FindSymbol(uint64_t address, char* buffer, size_t size) {
    Clear(buffer, size);
    Crawler& c = TheCrawler();
    Zentrova::Lock::ScopedLock guard(&c.mutex);
    const SymbolEntry* entry = FindEntry(c, address);
    if (entry == nullptr || buffer == nullptr || size == 0) {
        return false;
    }
    Zentrova::String::Printf(buffer, size, "%s + %d", entry->name, static_cast<int>(address - entry->address));
    return true;
}

void LookupSymbol(uint64_t address, char* name, size_t nameSize, uint32_t* offset, char* imageName,
                  size_t imageNameSize, uint64_t* further) {
    if (name == nullptr || nameSize == 0) {
        return;
    }
    Clear(imageName, imageNameSize);
    if (further != nullptr) {
        *further = 0;
    }
    Lookup(address, true, name, nameSize, offset);
}

size_t SymbolTableSize() {
    Crawler& c = TheCrawler();
    Zentrova::Lock::ScopedLock guard(&c.mutex);
    return c.table.size();
}

bool LookupRawSymbol(uint64_t address, char* name, size_t nameSize, uint32_t* offset) {
    return Lookup(address, false, name, nameSize, offset);
}

}  // namespace System_StackCrawl

// The listfile name list of an archive: "(listfile)" cut into the record's name store, each name
// matched with the entry the tables give it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <tuple>
#include <vector>

#include "System/Kevra/ArchiveOpen.h"
#include "System/Kevra/FileLookup.h"
#include "System/Kevra/NameHash.h"
#include "System/Kevra/SFile.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"

namespace Zentrova::Kevra {

namespace {

// The names every archive may hold without its listfile naming them.
constexpr const char* kSpecialNames[] = {kListfileName, kAttributesName, kSignatureName, kPatchMetadataName};

// One used hash table entry, keyed by its two name checks. The matched flag starts false and is
// set once a known name hashes to the entry; BuildNameList reads the flags at the end to tell
// whether the list is complete.
struct HashedEntry {
    uint32_t nameCheck2;
    uint32_t nameCheck1;
    uint32_t blockIndex;
    bool matched;
};

// The entries with both name checks of name (sorted by the checks), marked matched; the first one's
// block index, or none.
bool MatchName(std::vector<HashedEntry>* entries, const char* name, uint32_t* blockIndex) {
    const uint32_t a = HashString(name, kHashNameCheck1);
    const uint32_t b = HashString(name, kHashNameCheck2);
    // The binary search needs the same order as the sort in BuildNameList: nameCheck2 first, then
    // nameCheck1. Changing one without the other breaks the lookup.
    auto [first, last] = std::equal_range(entries->begin(), entries->end(), HashedEntry{b, a, 0, false},
                                          [](const HashedEntry& x, const HashedEntry& y) {
                                              return std::tie(x.nameCheck2, x.nameCheck1) <
                                                     std::tie(y.nameCheck2, y.nameCheck1);
                                          });
    if (first == last) {
        return false;
    }
    *blockIndex = first->blockIndex;
    // Marks the whole run, since several entries can carry the same two checks and one name
    // accounts for them all.
    for (auto it = first; it != last; ++it) {
        it->matched = true;
    }
    return true;
}

// Stable, so entries equal in both name and index keep the order in which they were added.
void SortNames(ArchiveRecord* record) {
    std::stable_sort(record->listfileNames.begin(), record->listfileNames.end(), &CompareListfileNames);
}

}  // namespace

// A strict ordering for sorting: entries without a name come first, ordered among themselves by
// block index, then named ones by name without regard to case.
bool CompareListfileNames(const ListfileName& a, const ListfileName& b) {
    if (a.name == nullptr || b.name == nullptr) {
        return a.name == nullptr && (b.name != nullptr || a.blockIndex < b.blockIndex);
    }
    const int order = Zentrova::String::CompareNoCase(a.name, b.name);
    // Equal names fall back to the index: "A.txt" with index 3 comes before "a.TXT" with index 7.
    return order != 0 ? order < 0 : a.blockIndex < b.blockIndex;
}

void SplitListfileLines(ArchiveRecord* record, const char* text, uint64_t size) {
    ForEachListfileName(text, static_cast<size_t>(size), [record](std::string_view name) {
        if (name.size() >= kMaxNameLength) {
            return;  // no file of the archive can have such a name
        }
        record->StoreName(name.data(), static_cast<uint32_t>(name.size()));
    });
}

// Builds the list from the hash table: collects the used entries, sorts them, then looks up the
// special names and the stored names. Entries that no name reached make the list incomplete.
void BuildNameList(ArchiveRecord* record) {
    std::vector<HashedEntry> entries;
    for (const HashEntry& hash : record->hashes) {
        // Empty and deleted slots stand for no file; kept here, they could stay unmatched and make
        // the list look incomplete.
        if (hash.blockIndex != kHashEntryEmpty && hash.blockIndex != kHashEntryDeleted) {
            entries.push_back(HashedEntry{hash.nameCheck2, hash.nameCheck1, hash.blockIndex, false});
        }
    }
    std::sort(entries.begin(), entries.end(), [](const HashedEntry& x, const HashedEntry& y) {
        return std::tie(x.nameCheck2, x.nameCheck1) < std::tie(y.nameCheck2, y.nameCheck1);
    });
    record->listfileNames.clear();
    record->listfileNames.reserve(record->namePool.Names().size() + 4);
    uint32_t index = 0;
    for (const char* special : kSpecialNames) {
        if (MatchName(&entries, special, &index)) {
            // Special names are listed with 0xFFFFFFFF in place of the block index found.
            record->listfileNames.push_back(ListfileName{special, 0xFFFFFFFF});
        }
    }
    for (const char* name : record->namePool.Names()) {
        if (MatchName(&entries, name, &index)) {
            record->listfileNames.push_back(ListfileName{name, index});
        } else {
            // A name without an entry is reported and left out, but has no effect on
            // listfileComplete.
            std::fprintf(stderr, "Listfile references unknown file \"%s\"!\n", name);
        }
    }
    SortNames(record);
    // With five used entries and four matched, this is false. With no used entries it is true, as
    // all_of holds for an empty range.
    record->listfileComplete =
        std::all_of(entries.begin(), entries.end(), [](const HashedEntry& entry) { return entry.matched; });
    if (!record->listfileComplete) {
        std::fprintf(stderr, "Archive \"%s\" has an incomplete listfile!\n", record->name);
    }
}

// Used when there is no hash table to match against. Names that aren't found stay in the list,
// unlike in BuildNameList, and the list is always marked complete.
void BuildNameListExtended(ArchiveRecord* record) {
    record->listfileNames.clear();
    for (const char* name : record->namePool.Names()) {
        if (Zentrova::String::EqualNoCase(name, kSignatureName) || Zentrova::String::EqualNoCase(name, kListfileName) ||
            Zentrova::String::EqualNoCase(name, kAttributesName)) {
            continue;
        }
        const int64_t index = record->het != nullptr && record->bet != nullptr ? record->het->FindName(name, *record->bet)
                                                                               : -1;
        // Index 12 is stored as 12; a negative result, or a missing table, becomes 0xFFFFFFFF.
        record->listfileNames.push_back(ListfileName{name, index < 0 ? 0xFFFFFFFF : static_cast<uint32_t>(index)});
    }
    SortNames(record);
    record->listfileComplete = true;
}

// Returns whether the list is complete, not whether it was acquired. A user is counted even when
// the answer is false because of an incomplete list, so ReleaseListfile is still due.
bool AcquireListfile(ArchiveRecord* record) {
    ArchiveRecord* tables = TableArchive(record);
    if (tables == nullptr) {
        return false;
    }
    Zentrova::Lock::ScopedLock lock(&tables->mutex);
    // Only the first user builds the list; later ones share it until the count is back at zero.
    if (tables->listfileUsers++ == 0) {
        InitializeTables(tables);
        if (!tables->nameStoreLoaded) {
            // Set before the read, so a listfile that is missing or can't be read isn't tried
            // again; the list is then built from whatever names the store holds.
            tables->nameStoreLoaded = true;
            void* text = nullptr;
            uint32_t size = 0;
            if (SFileLoadFile(tables->handle, kListfileName, &text, &size, 0, kFileSearchClosed)) {
                SplitListfileLines(tables, static_cast<const char*>(text), size);
                Zentrova::Memory::Free(text);
            }
        }
        // An archive that has both kinds of table takes the hash table path.
        if (tables->het != nullptr && tables->hashes.empty()) {
            BuildNameListExtended(tables);
        } else {
            BuildNameList(tables);
        }
    }
    return tables->listfileComplete;
}

void ReleaseListfile(ArchiveRecord* record) {
    ArchiveRecord* tables = TableArchive(record);
    if (tables == nullptr) {
        return;
    }
    Zentrova::Lock::ScopedLock lock(&tables->mutex);
    // The test for a positive count keeps a surplus release from taking it below zero. The last
    // user clears the list but not the name store, so the next acquire rebuilds the list without
    // reading the listfile again.
    if (tables->listfileUsers > 0 && --tables->listfileUsers == 0) {
        tables->listfileNames.clear();
        tables->listfileComplete = false;
    }
}

}  // namespace Zentrova::Kevra

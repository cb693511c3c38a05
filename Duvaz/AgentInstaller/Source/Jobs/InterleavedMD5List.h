// The interleaved MD5 lists ("<archive>-md5.lst") of streamed archives: per file key, the 16-byte
// digests that the write jobs append behind the file's data. One store per process; it has no lock,
// so a list is loaded only while no job of the previous list is pending.
//
// List layout, all numbers 32-bit little-endian: reserved, record count R, digest count D (all
// records together), then R records of {file key, reserved, n, n digests of 16 bytes}.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "System/Status/InstallerStatus.h"

// A file's digests; count 0 and null when the key is not held.
struct InterleavedMD5Entry {
    uint32_t count = 0;
    const uint8_t* digests = nullptr;
};

class InterleavedMD5Store {
public:
    static InterleavedMD5Store& Instance();

    // Valid until the next load or clear.
    InterleavedMD5Entry Find(uint32_t key) const;
    bool Empty() const { return entries_.empty(); }
    size_t Size() const { return entries_.size(); }
    const std::map<uint32_t, InterleavedMD5Entry>& Entries() const { return entries_; }
    // Drops every entry and frees the bodies they point into.
    void Clear();

    // Takes a list body of bodySize bytes: its records are walked until digestCount digests are
    // taken, a key already held keeping its first record. False, taking nothing, when a record runs
    // past the body's end.
    bool AddList(std::unique_ptr<uint8_t[]> body, uint64_t bodySize, uint32_t digestCount);

private:
    std::map<uint32_t, InterleavedMD5Entry> entries_;
    std::vector<std::unique_ptr<uint8_t[]>> bodies_;
};

// Empties the store, then reads the list into it.
void LoadInterleavedMD5List(InstallerStatus& result, InterleavedMD5Store& store, uint64_t archiveHandle,
                            const char* listName);
// Reads the named list (or, for the zhTW speech lists, its "speech2" alternative) from the archive
// into the store. Neither held: SUCCESS, nothing added. A short header, or a body that the file
// cannot hold or whose records do not fit it: ERROR, nothing added.
void ReadInterleavedMD5List(InstallerStatus& result, InterleavedMD5Store& store, uint64_t archiveHandle,
                            const char* listName);

// 16 bytes per digest of the key; 0 when the store is empty or the key is not held.
uint32_t GetInterleavedMD5ByteCount(const InterleavedMD5Store& store, uint32_t key);

// The download manifest of one torrent: one priority level per piece, made from the download's
// priority file, the per-file keys of the torrent ("type", "priorities", "priorityVersion", "tags")
// and the download's tag filter. Level 0 is wanted first, higher levels later, -1 not at all. Two
// thresholds group the levels into three buckets, which the agent reports as sections.
//
// The priority file is text: setting lines "[Key=Value]" (FileName, FileSizeBytes, ChunkSizeBytes,
// PriorityCount) start a record, and its PriorityCount range lines "<First;End>:Level;" put the
// file's chunks First .. End - 1 on a level.
//
// No lock of its own: one manifest is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <libtorrent/bitfield.hpp>
#include <libtorrent/file_storage.hpp>

#include "Shared/Shared/BitTorrent/TagFilter.h"
#include "libtorrent-extensions/torrent_file_keys.hpp"

namespace Shared::BitTorrent {

// Chunks first .. end - 1 of a file.
struct ChunkRange {
    int32_t first = 0;
    int32_t end = 0;
    bool operator==(const ChunkRange&) const = default;
};

// One completed record of a priority file. A level holds the ranges of its range lines as written
// (a range line of two billion chunks costs one entry); levelCount is the highest level named plus
// one, and levels that no line names are empty.
struct ManifestRecord {
    std::string fileName;
    int64_t fileSize = 0;
    int32_t chunkSize = 0;
    int32_t levelCount = 0;
    std::map<int32_t, std::vector<ChunkRange>> levels;

    // The chunk numbers of each level, level by level (for reading a record whole).
    std::vector<std::vector<int32_t>> ChunksByLevel() const;
};

// Total bytes of buckets 0, 1, 2, then the bytes present in each.
struct SectionSizes {
    uint64_t total[3] = {0, 0, 0};
    uint64_t present[3] = {0, 0, 0};
};

// One entry per piece: (level << 1) | present, 0 for a piece that is not wanted; and the highest level.
struct PiecePriorityMap {
    std::vector<int32_t> entries;
    int32_t maxLevel = 0;
};

// Parses priority-file text (size bytes; the last byte is taken as the text's terminator, so a last
// line without a line end loses its last character). Records completed before a failure stay in
// *records; the answer is false for a line the format does not allow. Counts belong to this call.
bool ParsePriorityText(const char* data, size_t size, std::vector<ManifestRecord>* records);
// Reads the file at path (a loose file, no archive searched) and parses it; an empty path gives true
// and no records, a file that cannot be read false and none.
bool ParsePriorityFile(const std::string& path, std::vector<ManifestRecord>* records);

class DownloadManifest {
public:
    static constexpr int kThresholdCount = 17;
    // The indices the torrent wrapper keeps its two thresholds at.
    static constexpr int kFirstThreshold = 2;
    static constexpr int kSecondThreshold = 4;

    DownloadManifest();

    // Parses the priority file (records completed before a failure are kept) and indexes the records
    // by the last component of their file name, without regard to case; a later record replaces an
    // earlier one of the same name.
    void Load(const std::string& priorityFilePath);
    // The same from records already parsed.
    void Load(std::vector<ManifestRecord> records);

    // Computes the piece levels of the torrent (files and keys by file index). Sets *hasNextTag when a
    // file carries the tag "NEXT" (only once some file has a "priorities" list).
    void Apply(const lt::file_storage& files, const lt_ext::torrent_keys& keys, const TagFilter& filter,
               bool* hasNextTag);

    int32_t GetThreshold(int index) const;
    void SetThreshold(int index, int32_t value);
    // 0 when level <= threshold 2, 2 when level > threshold 4, else 1.
    int GetBucket(int32_t level) const;

    // One value per piece: level + 1 (so 0 for a piece that is not wanted).
    std::vector<int32_t> GetPiecePriorities() const;
    // A wanted piece whose level is in levels takes the position of its first occurrence; any other
    // wanted piece has the list's length added.
    void PrioritizeBins(const std::vector<int32_t>& levels);
    // Every wanted piece has the list's length added; then the first file named exactly names[k]
    // (its last path component) has all its pieces set to level k.
    void PrioritizeFiles(const lt::file_storage& files, const std::vector<std::string>& names);
    // Adds each wanted piece's size to its bucket's total (and present, when have has it) and fills
    // the piece map; the counters are only added to.
    void ComputeSectionSizes(const lt::file_storage& files, const lt::typed_bitfield<lt::piece_index_t>& have,
                             SectionSizes* sizes, PiecePriorityMap* map) const;

    const std::vector<int32_t>& PieceLevels() const { return pieceLevels_; }
    int32_t LevelCount() const { return levelCount_; }
    const std::vector<ManifestRecord>& Records() const { return records_; }
    // The record indexed under a file's own name, or null.
    const ManifestRecord* FindRecord(const std::string& fileName) const;

private:
    struct NoCaseHash {
        size_t operator()(const std::string& key) const;
    };
    struct NoCaseEqual {
        bool operator()(const std::string& a, const std::string& b) const;
    };

    // Sets the pieces from a below b (torrent offsets) to level, within [low, high) and the piece count.
    void SetPieces(int64_t a, int64_t b, int32_t level, int64_t low, int64_t high);
    void AssignFile(const lt::file_storage& files, lt::file_index_t index, const lt_ext::file_keys& keys,
                    const std::vector<int64_t>& priorities, int64_t offset, const TagFilter& filter);

    std::vector<int32_t> pieceLevels_;
    std::unordered_map<std::string, size_t, NoCaseHash, NoCaseEqual> nameIndex_;
    std::vector<ManifestRecord> records_;
    int32_t thresholds_[kThresholdCount] = {};
    int32_t levelCount_ = 0;
    int64_t pieceLength_ = 0;
};

}  // namespace Shared::BitTorrent

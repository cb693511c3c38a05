/*
 * Turns priority-file text into records and combines them with the torrent's file keys and tag
 * filter into pieceLevels_, one level per piece. Load comes before Apply, which sizes pieceLevels_
 * and looks the records up by file name; PrioritizeBins and PrioritizeFiles then rewrite the
 * levels in place, so the order of these calls changes the result. Range writes go through
 * SetPieces, which needs pieceLength_ set first. GetPiecePriorities and ComputeSectionSizes read
 * the levels as they stand at the time of the call.
 */
#include "Shared/Shared/BitTorrent/DownloadManifest.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "Shared/Shared/BitTorrent/PriorityFileReader.h"
#include "Shared/Shared/Util/Numbers.h"
#include "System/Hash/Hash.h"
#include "System/String/String.h"

namespace Shared::BitTorrent {

namespace {

int32_t NumberOf(std::string_view text) { return Shared::StringToInt(std::string(text)); }

// The last component of a path (after its last '/' or '\\').
std::string OwnName(const std::string& path) {
    size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// Rounds up to a whole number of units: 100 with unit 16 gives 112. A unit of zero or less returns
// size as it is, which avoids a division by zero.
int64_t RoundUp(int64_t size, int64_t unit) { return unit <= 0 ? size : (size + unit - 1) / unit * unit; }

// a + b for offsets from outside, held inside [low, high].
int64_t OffsetWithin(int64_t base, int64_t delta, int64_t low, int64_t high) {
    if (delta <= 0) {
        return std::max(base, low);
    }
    // Compared before adding, so that a huge delta from the torrent's keys cannot overflow base +
    // delta.
    if (delta >= high - base) {
        return high;
    }
    return std::max(base + delta, low);
}

void ApplySetting(std::string_view key, std::string_view value, ManifestRecord* record, int32_t* expected,
                  int32_t* counted, std::vector<ManifestRecord>* records) {
    if (key == "FileName") {
        record->fileName = std::string(value);
    } else if (key == "FileSizeBytes") {
        record->fileSize = Shared::StringToInt64(std::string(value));
    } else if (key == "ChunkSizeBytes") {
        record->chunkSize = NumberOf(value);
    } else if (key == "PriorityCount") {
        *expected = NumberOf(value);
        *counted = 0;
        // With no range lines to come, nothing later would complete this record, so it is pushed
        // here. Settings that follow belong to the next record.
        if (*expected == 0) {
            records->push_back(std::move(*record));
            *record = ManifestRecord{};
        }
    }
}

// One range line "<First;End>:Level;" into record; false when a separator is missing or the level
// is no level (negative, or too large for a piece priority).
bool ApplyRange(std::string_view line, ManifestRecord* record) {
    // For "<0;4>:2;" the separators are found at 2, 4 and 7, giving first 0, end 4 and level 2,
    // and so a levelCount of at least 3.
    size_t firstEnd = line.find(';', 1);
    if (firstEnd == std::string_view::npos) {
        return false;
    }
    size_t close = line.find('>', firstEnd + 1);
    if (close == std::string_view::npos || close + 1 >= line.size() || line[close + 1] != ':') {
        return false;
    }
    size_t levelEnd = line.find(';', close + 2);
    if (levelEnd == std::string_view::npos) {
        return false;
    }
    int32_t first = NumberOf(line.substr(1, firstEnd - 1));
    int32_t end = NumberOf(line.substr(firstEnd + 1, close - firstEnd - 1));
    int32_t level = NumberOf(line.substr(close + 2, levelEnd - close - 2));
    // The largest int32_t is refused because levelCount and GetPiecePriorities both add one to a
    // level.
    if (level < 0 || level == std::numeric_limits<int32_t>::max()) {
        return false;
    }
    record->levelCount = std::max(record->levelCount, level + 1);
    std::vector<ChunkRange>& ranges = record->levels[level];
    // An empty or reversed range stores nothing, yet the line is accepted: it still counts toward
    // PriorityCount and still raises levelCount.
    if (end > first) {
        ranges.push_back({first, end});
    }
    return true;
}

}  // namespace

// Expands the ranges into single chunk numbers: level 0 with {0, 2} and level 2 with {5, 6} give
// [[0, 1], [], [5]]. The result is indexed by level, so levelCount must be above the highest key
// in levels; ApplyRange keeps it so.
std::vector<std::vector<int32_t>> ManifestRecord::ChunksByLevel() const {
    std::vector<std::vector<int32_t>> result(static_cast<size_t>(levelCount));
    for (const auto& [level, ranges] : levels) {
        for (const ChunkRange& range : ranges) {
            for (int32_t chunk = range.first; chunk < range.end; ++chunk) {
                result[static_cast<size_t>(level)].push_back(chunk);
            }
        }
    }
    return result;
}

bool ParsePriorityText(const char* data, size_t size, std::vector<ManifestRecord>* records) {
    if (data == nullptr || size == 0) {
        return true;
    }
    // The last byte gives way to the terminator; the text ends at the first zero byte.
    std::string_view text(data, size - 1);
    text = text.substr(0, text.find('\0'));

    ManifestRecord current;
    int32_t expected = 0;
    int32_t counted = 0;
    size_t position = 0;
    // position moves past text.size() after the last line, which ends the loop. A "\r\n" pair
    // yields an extra empty line, skipped below.
    while (position <= text.size()) {
        size_t lineEnd = text.find_first_of("\r\n", position);
        std::string_view line =
            text.substr(position, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - position);
        position = lineEnd == std::string_view::npos ? text.size() + 1 : lineEnd + 1;
        size_t skipped = 0;
        // As signed char, bytes from 0x80 up are negative and are skipped along with blanks and
        // control characters, so a UTF-8 byte order mark before the first line does no harm.
        while (skipped < line.size() && static_cast<signed char>(line[skipped]) <= 32) {
            ++skipped;
        }
        line.remove_prefix(skipped);
        if (line.empty()) {
            continue;
        }
        if (line[0] == '[') {
            size_t equals = line.find('=');
            size_t close = equals == std::string_view::npos ? equals : line.find(']', equals + 1);
            if (close == std::string_view::npos) {
                return false;
            }
            ApplySetting(line.substr(1, equals - 1), line.substr(equals + 1, close - equals - 1), &current, &expected,
                         &counted, records);
        } else if (line[0] == '<') {
            if (!ApplyRange(line, &current)) {
                return false;
            }
            // The range line that reaches PriorityCount completes the record. A record still short
            // of its count when the text ends is dropped, and the answer is still true.
            if (++counted == expected) {
                expected = 0;
                counted = 0;
                records->push_back(std::move(current));
                // Moving from a record leaves its integers in place, so without this reset the
                // next record would inherit fileSize, chunkSize and levelCount.
                current = ManifestRecord{};
            }
        } else {
            return false;
        }
    }
    return true;
}

bool ParsePriorityFile(const std::string& path, std::vector<ManifestRecord>* records) {
    if (path.empty()) {
        return true;
    }
    std::string text;
    if (!ReadPriorityFile(path, &text)) {
        return false;
    }
    return ParsePriorityText(text.data(), text.size(), records);
}

// Must ignore case just as NoCaseEqual does: names that compare equal have to hash alike, or a
// lookup in another case would miss.
size_t DownloadManifest::NoCaseHash::operator()(const std::string& key) const {
    return Zentrova::Hash::FNV1a32NoCase(key.c_str());
}

bool DownloadManifest::NoCaseEqual::operator()(const std::string& a, const std::string& b) const {
    return Zentrova::String::EqualNoCase(a.c_str(), b.c_str());
}

DownloadManifest::DownloadManifest() = default;

void DownloadManifest::Load(const std::string& priorityFilePath) {
    std::vector<ManifestRecord> records;
    ParsePriorityFile(priorityFilePath, &records);
    Load(std::move(records));
}

void DownloadManifest::Load(std::vector<ManifestRecord> records) {
    records_ = std::move(records);
    nameIndex_.clear();
    for (size_t i = 0; i < records_.size(); ++i) {
        nameIndex_[OwnName(records_[i].fileName)] = i;
    }
}

// Expects a bare name, since the index holds names with their directories cut off. The pointer
// leads into records_ and is good until the next Load.
const ManifestRecord* DownloadManifest::FindRecord(const std::string& fileName) const {
    auto found = nameIndex_.find(fileName);
    return found == nameIndex_.end() ? nullptr : &records_[found->second];
}

// Clips [a, b) to [low, high) and writes whole pieces, starting with the one that holds a. With
// pieces of 16, a = 32 and b = 50 give first 2 and last 4, so pieces 2 and 3 are set. A later call
// overwrites an earlier one on a shared piece.
void DownloadManifest::SetPieces(int64_t a, int64_t b, int32_t level, int64_t low, int64_t high) {
    a = std::max(a, low);
    b = std::min(b, high);
    if (b <= a || pieceLength_ <= 0) {
        return;
    }
    int64_t count = static_cast<int64_t>(pieceLevels_.size());
    int64_t first = a / pieceLength_;
    int64_t last = first + (b - a + pieceLength_ - 1) / pieceLength_;
    for (int64_t piece = std::max<int64_t>(first, 0); piece < std::min(last, count); ++piece) {
        pieceLevels_[static_cast<size_t>(piece)] = level;
    }
}

void DownloadManifest::Apply(const lt::file_storage& files, const lt_ext::torrent_keys& keys,
                             const TagFilter& filter, bool* hasNextTag) {
    pieceLength_ = files.piece_length();
    std::vector<std::vector<int64_t>> lists(static_cast<size_t>(files.num_files()));
    levelCount_ = 0;
    for (lt::file_index_t index : files.file_range()) {
        const lt_ext::file_keys& fileKeys = keys.file(static_cast<int>(index));
        std::vector<int64_t>& list = lists[static_cast<size_t>(static_cast<int>(index))];
        list = fileKeys.priorities;
        // For these two versions the rounded file size becomes one more offset, so a list of 16,
        // 48 for a 100-byte file with pieces of 16 ends in 112. The added entry also counts in
        // levelCount_.
        if (!list.empty() && (fileKeys.priority_version == 0 || fileKeys.priority_version == -1)) {
            list.push_back(RoundUp(files.file_size(index), pieceLength_));
        }
        levelCount_ = std::max(levelCount_, static_cast<int32_t>(std::min<size_t>(list.size(), INT32_MAX)));
    }
    // New pieces start at level 0; on a repeated Apply, existing entries keep their level until
    // something below sets them.
    pieceLevels_.resize(static_cast<size_t>(files.num_pieces()), 0);
    // Without a "priorities" list on at least one file, neither the tag filter nor the records are
    // applied.
    if (levelCount_ == 0) {
        return;
    }
    int64_t offset = 0;
    for (lt::file_index_t index : files.file_range()) {
        const lt_ext::file_keys& fileKeys = keys.file(static_cast<int>(index));
        AssignFile(files, index, fileKeys, lists[static_cast<size_t>(static_cast<int>(index))], offset, filter);
        if (hasNextTag != nullptr && !*hasNextTag &&
            std::find(fileKeys.tags.begin(), fileKeys.tags.end(), "NEXT") != fileKeys.tags.end()) {
            *hasNextTag = true;
        }
        offset += files.file_size(index);
    }
}

void DownloadManifest::AssignFile(const lt::file_storage& files, lt::file_index_t index,
                                  const lt_ext::file_keys& keys, const std::vector<int64_t>& priorities,
                                  int64_t offset, const TagFilter& filter) {
    const int64_t size = files.file_size(index);
    const int64_t length = pieceLength_;
    // Every range below stays on the file's own pieces, whatever offsets the inputs name.
    const int64_t spanEnd = offset + RoundUp(size, length);
    // The tag filter is asked first, so a file it rejects gets -1 whatever its type, record or
    // list says.
    if (!filter.Matches(keys.tags)) {
        if (size > 0) {
            SetPieces(offset, offset + size, -1, offset, spanEnd);
        }
        return;
    }
    if (keys.type != "streaming") {
        return;
    }
    const ManifestRecord* record = FindRecord(std::string(files.file_name(index)));
    // A record counts only if its chunks are the torrent's pieces and its size is the file's;
    // otherwise the chunk numbers would point at the wrong bytes and the "priorities" list is
    // used. Levels come in ascending order, so a chunk named on two levels ends on the higher.
    // Pieces in no range keep their level.
    if (record != nullptr && record->chunkSize == length && record->fileSize == size) {
        const int64_t chunkCount = length > 0 ? (size + length - 1) / length : 0;
        for (const auto& [level, ranges] : record->levels) {
            for (const ChunkRange& range : ranges) {
                int64_t first = std::max<int64_t>(range.first, 0);
                int64_t end = std::min<int64_t>(range.end, chunkCount);
                if (end > first) {
                    SetPieces(offset + first * length, offset + end * length, level, offset, spanEnd);
                }
            }
        }
        return;
    }
    const size_t n = priorities.size();
    if (n < 2) {
        if (size > 0) {
            SetPieces(offset, offset + size, 0, offset, spanEnd);
        }
        return;
    }
    int64_t x = offset;
    // Offsets are relative to the file and cut it into stretches. With 16, 48, 80 as the final
    // list, pieces of 16 and a file of 128 bytes at offset 0, piece 0 gets level 0, pieces 1 and 2
    // level 1, pieces 3 and 4 level 0 (the stretch before the last offset), and pieces 5 to 7
    // level 2.
    for (size_t i = 0; i + 1 < n; ++i) {
        int64_t next = OffsetWithin(offset, priorities[i], offset, spanEnd);
        SetPieces(x, next, static_cast<int32_t>(i), offset, spanEnd);
        x = next;
    }
    int64_t next = OffsetWithin(offset, priorities[n - 1], offset, spanEnd);
    SetPieces(x, next, 0, offset, spanEnd);
    SetPieces(next, spanEnd, static_cast<int32_t>(std::min<size_t>(n - 1, INT32_MAX)), offset, spanEnd);
}

int32_t DownloadManifest::GetThreshold(int index) const {
    return index >= 0 && index < kThresholdCount ? thresholds_[index] : 0;
}

void DownloadManifest::SetThreshold(int index, int32_t value) {
    if (index >= 0 && index < kThresholdCount) {
        thresholds_[index] = value;
    }
}

// With thresholds 1 and 3, levels up to 1 fall in bucket 0, levels 2 and 3 in bucket 1, and 4
// upward in bucket 2. A level of -1 would also land in bucket 0, so callers must leave unwanted
// pieces out first.
int DownloadManifest::GetBucket(int32_t level) const {
    if (level <= thresholds_[kFirstThreshold]) {
        return 0;
    }
    return level > thresholds_[kSecondThreshold] ? 2 : 1;
}

std::vector<int32_t> DownloadManifest::GetPiecePriorities() const {
    std::vector<int32_t> priorities;
    priorities.reserve(pieceLevels_.size());
    for (int32_t level : pieceLevels_) {
        priorities.push_back(level + 1);
    }
    return priorities;
}

// For the list {3, 1}, level 3 becomes 0 and 1 stays 1, while the unlisted 0, 2 and 5 become 2, 4
// and 7: they follow the listed ones in their old order. The cap at INT32_MAX - 1 leaves room for
// the + 1 in GetPiecePriorities.
void DownloadManifest::PrioritizeBins(const std::vector<int32_t>& levels) {
    const int32_t shift = static_cast<int32_t>(std::min<size_t>(levels.size(), INT32_MAX / 2));
    for (int32_t& level : pieceLevels_) {
        if (level < 0) {
            continue;
        }
        auto found = std::find(levels.begin(), levels.end(), level);
        level = found != levels.end() ? static_cast<int32_t>(found - levels.begin())
                                      : static_cast<int32_t>(std::min<int64_t>(int64_t{level} + shift, INT32_MAX - 1));
    }
}

// The shift frees levels 0 to names.size() - 1 for the named files. Naming a file also makes its
// unwanted pieces wanted, as SetPieces overwrites -1 too. Names are compared with case here,
// unlike in FindRecord. pieceLevels_ is sized by Apply, so before that call nothing changes.
void DownloadManifest::PrioritizeFiles(const lt::file_storage& files, const std::vector<std::string>& names) {
    const int32_t shift = static_cast<int32_t>(std::min<size_t>(names.size(), INT32_MAX / 2));
    for (int32_t& level : pieceLevels_) {
        if (level >= 0) {
            level = static_cast<int32_t>(std::min<int64_t>(int64_t{level} + shift, INT32_MAX - 1));
        }
    }
    pieceLength_ = files.piece_length();
    const int64_t total = files.total_size();
    for (size_t k = 0; k < names.size(); ++k) {
        for (lt::file_index_t index : files.file_range()) {
            if (std::string(files.file_name(index)) == names[k]) {
                int64_t offset = files.file_offset(index);
                SetPieces(offset, offset + files.file_size(index), static_cast<int32_t>(k), 0, total);
                break;
            }
        }
    }
}

void DownloadManifest::ComputeSectionSizes(const lt::file_storage& files,
                                           const lt::typed_bitfield<lt::piece_index_t>& have, SectionSizes* sizes,
                                           PiecePriorityMap* map) const {
    const size_t pieceCount = static_cast<size_t>(files.num_pieces());
    map->entries.assign(pieceCount, 0);
    // Starts from the level count of the "priorities" lists and rises below if a record or a shift
    // has put a piece on a higher level.
    map->maxLevel = levelCount_;
    for (size_t i = 0; i < std::min(pieceLevels_.size(), pieceCount); ++i) {
        int32_t level = pieceLevels_[i];
        if (level == -1) {
            continue;
        }
        lt::piece_index_t piece(static_cast<int>(i));
        // have may be shorter than the piece list; pieces past its end count as missing.
        bool present = static_cast<int>(i) < have.size() && have.get_bit(piece);
        int bucket = GetBucket(level);
        uint64_t bytes = static_cast<uint64_t>(files.piece_size(piece));
        sizes->total[bucket] += bytes;
        if (present) {
            sizes->present[bucket] += bytes;
        }
        // Level 2 gives 5 when present and 4 when missing. Level 0 gives 1 when present, but 0
        // when missing, the same entry as an unwanted piece.
        map->entries[i] = static_cast<int32_t>((static_cast<uint32_t>(level) << 1) | (present ? 1u : 0u));
        map->maxLevel = std::max(map->maxLevel, level);
    }
}

}  // namespace Shared::BitTorrent

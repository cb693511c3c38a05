/*
 * Stores a file that arrives in pieces and remembers, one bit per chunk, which parts are on disk.
 * The single-file form appends the bitfield and a 24-byte trailer to the data; the two-file form
 * keeps them as a header plus bits in a ".meta" file. A write puts the data on disk first, then
 * sets bits in memory, and a flush later saves those bits. The ".lock" file decides which store
 * writes metadata, while stores without it still write data and set bits in a bitfield shared
 * through the factory. Opening retries with growing waits and hands the same lock from one attempt
 * to the next.
 */
#include "System/Streaming/PartialFile.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/Hash/Digest.h"
#include "System/Platform/File.h"
#include "System/Streaming/StreamingErrors.h"
#include "System/String/String.h"
#include "System/String/Text.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

namespace Zentrova::Storage {

namespace {

using Streaming::SetErrorText;

// Trailer layout: 4 bytes of magic, 4 of format, 4 of file version, 8 of data size and 4 of chunk
// size, 24 in all. ParseTrailer and FormatTrailer must agree on it.
constexpr uint32_t kTrailerSize = 24;
// Header layout of the ".meta" file: 8 bytes of tag, 8 of data size, 4 of version and 4 of chunk
// size. The bitfield follows directly at offset 24.
constexpr uint32_t kLegacyHeaderSize = 24;
constexpr uint32_t kFormatVersion = 3;
// Age of the lock file's modification time past which a store without the lock tries to take it.
// Metadata writes touch the lock file, which keeps a working holder below this age.
constexpr uint32_t kStaleSeconds = 50;
constexpr int kOpenAttempts = 11;
// Eleven attempts have ten gaps, so this table is one shorter than the attempt count. With a
// divisor of 1, an open that fails throughout sleeps 55.6 seconds in total.
constexpr uint32_t kOpenWaitsMs[kOpenAttempts - 1] = {100, 500, 1000, 2000, 3000, 5000, 7000, 10000, 12000, 15000};
constexpr uint32_t kDataMode = File::kModeRead | File::kModeWrite | File::kModeShareRead | File::kModeShareWrite |
                               File::kModeAppend | File::kModePreallocateFast | File::kModePreallocateSlow;  // 0x620F
constexpr uint32_t kMetaMode = File::kModeRead | File::kModeWrite | File::kModeShareRead | File::kModeShareWrite |
                               File::kModeAppend;  // 0x20F
// The lock file carries no content, so truncating it on open loses nothing.
constexpr uint32_t kLockMode = File::kModeRead | File::kModeWrite | File::kModeCreateTruncate;  // 0x403
// The most bytes one read of the file API moves.
constexpr uint64_t kReadStep = 1u << 30;

// Atomic because the setter may run while another thread is inside WriteChunk.
std::atomic<uint32_t> g_flushIntervalMs{28000};
std::atomic<uint32_t> g_openWaitDivisor{1};

int64_t UnixNow() { return Time::ToUnixSeconds(Time::NowNs()); }

// The value is cut to 32 bits and wraps about every 49.7 days, so elapsed time is taken through
// Time::TickDelta and not by comparing two values directly.
uint32_t NowMs() { return static_cast<uint32_t>(Time::MonotonicMs()); }

// Writes the low byte first whatever the host's byte order, so the files can move between
// machines. The value 24 is stored as 18 00 00 00 in hex.
void PutU32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}
void PutU64(uint8_t* at, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}
// Goes from the highest byte down, shifting what it has so far, which reverses PutU32: 18 00 00 00
// gives 24 again.
uint32_t GetU32(const uint8_t* at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | at[i];
    }
    return value;
}
uint64_t GetU64(const uint8_t* at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | at[i];
    }
    return value;
}

// Decoded form of the last 24 bytes of a storage file. A default-built one is not valid, because
// magic is false and the chunk size is 0.
struct Trailer {
    uint32_t format = 0;
    int32_t fileVersion = 0;
    uint64_t dataSize = 0;
    int32_t chunkSize = 0;
    bool magic = false;

    // A chunk size of 0 or less describes no chunks at all.
    bool Valid() const { return magic && format == kFormatVersion && chunkSize > 0; }
};

// Decodes the fields even when the magic does not match, so the caller must test Valid() or magic
// before it trusts any of them.
Trailer ParseTrailer(const uint8_t bytes[kTrailerSize]) {
    Trailer trailer;
    trailer.magic = std::memcmp(bytes, "ptv3", 4) == 0;
    trailer.format = GetU32(bytes + 4);
    trailer.fileVersion = static_cast<int32_t>(GetU32(bytes + 8));
    trailer.dataSize = GetU64(bytes + 12);
    trailer.chunkSize = static_cast<int32_t>(GetU32(bytes + 20));
    return trailer;
}

void FormatTrailer(uint8_t bytes[kTrailerSize], int32_t version, uint64_t size, int32_t chunk) {
    std::memcpy(bytes, "ptv3", 4);
    PutU32(bytes + 4, kFormatVersion);
    PutU32(bytes + 8, static_cast<uint32_t>(version));
    PutU64(bytes + 12, size);
    PutU32(bytes + 20, static_cast<uint32_t>(chunk));
}

// Chunks of a data size (0 when the count does not fit the 32-bit bit count).
bool ChunksOf(uint64_t size, int32_t chunk, uint64_t* count) {
    // Returns before *count is written, so callers start their count at 0. Going on would divide
    // by zero or turn a negative chunk size into a huge unsigned one.
    if (chunk <= 0) {
        return false;
    }
    *count = size / static_cast<uint64_t>(chunk) + (size % static_cast<uint64_t>(chunk) != 0 ? 1 : 0);
    // Adding 1 for a remainder rounds up without the overflow that size + chunk - 1 could have:
    // 250 bytes in chunks of 100 give 2 + 1 = 3. The count is stored even when it is too large, so
    // the result must be tested.
    return *count <= UINT32_MAX;
}

// On failure *size keeps its old value.
bool FileSize(File::FileHandle* handle, uint64_t* size) {
    File::FileInfo info{};
    if (handle == nullptr || !File::GetFileInfo(handle, &info)) {
        return false;
    }
    *size = info.size;
    return true;
}

bool ReadExactOnStack(const File::StackRef& stack, File::FileHandle* handle, void* buffer, uint64_t position,
                      uint32_t count) {
    // Carries the wanted count in and the moved count out. A short read, such as one that runs
    // past the end of the file, counts as a failure.
    uint32_t done = count;
    return File::ReadAtOnStack(stack, handle, buffer, static_cast<int64_t>(position), &done) && done == count;
}

bool WriteOnStack(const File::StackRef& stack, File::FileHandle* handle, const void* buffer, uint64_t position,
                  uint32_t count) {
    uint32_t done = count;
    // A count of 0 succeeds without touching the file or the buffer, so WriteLegacyHeader can pass
    // the data pointer of an empty vector.
    return count == 0 ||
           (File::WriteAtOnStack(stack, handle, buffer, static_cast<int64_t>(position), &done) && done == count);
}

// A consistent copy of bitfield bytes [first, last] (each byte read atomically).
std::vector<uint8_t> CopyBits(const BitfieldRecord* bits, uint32_t first, uint32_t last) {
    std::vector<uint8_t> copy;
    // The last index is inclusive, so callers must rule out an empty bitfield before they pass
    // byteCount - 1, which would wrap.
    copy.reserve(last - first + 1);
    for (uint32_t i = first; i <= last; ++i) {
        // Relaxed loads keep each byte whole but set no order between bytes. A bit that another
        // user of a shared bitfield sets during the copy may or may not be in it.
        copy.push_back(std::atomic_ref<uint8_t>(bits->bits[i]).load(std::memory_order_relaxed));
    }
    return copy;
}

void BitsDigest(const BitfieldRecord* bits, uint8_t digest[16]) {
    // A null and an empty bitfield get the same digest, so going from one to the other does not
    // count as a change when Close compares digests.
    if (bits == nullptr || bits->byteCount == 0) {
        MD5::Hash(digest, "", 0);
        return;
    }
    const std::vector<uint8_t> copy = CopyBits(bits, 0, bits->byteCount - 1);
    MD5::Hash(digest, copy.data(), copy.size());
}

// Whether an error of the kind was recorded on this thread since the chain's head had depthBefore.
bool RecordedSince(int32_t depthBefore, uint32_t category) {
    // The walk starts at the newest record and relies on depth falling along next. With a depth of
    // 3 before, records of depth 5 and 4 are looked at and the one of depth 3 ends the loop.
    for (Error::ErrorRecord* record = Error::GetLastErrorRecord(); record != nullptr && record->depth > depthBefore;
         record = record->next) {
        if (record->category == category) {
            return true;
        }
    }
    return false;
}

int32_t ErrorDepth() {
    Error::ErrorRecord* record = Error::GetLastErrorRecord();
    // An empty chain gives -1, so that a first record of depth 0 still counts as new in
    // RecordedSince.
    return record != nullptr ? record->depth : -1;
}

// Takes the number of attempts that have failed, from 1 to 10; 0 would index before the table.
// After the third failure, a divisor of 10 turns 1000 ms into 100 ms.
void WaitBeforeAttempt(int failedAttempts) {
    const uint32_t divisor = std::max<uint32_t>(g_openWaitDivisor, 1);
    Thread::SleepMs(kOpenWaitsMs[failedAttempts - 1] / divisor);
}

// The result is read afresh before each open attempt, so a cancel that arrives during a wait stops
// the next one.
bool Cancelled(const File::PreallocateInfo* prealloc) {
    return prealloc != nullptr && prealloc->result == File::kPreallocateCancelled;
}

// ---- Chunk counters left by stores that went ------------------------------------------------------

std::mutex g_leftoverMutex;
// Maps a counter's key to its unfinished chunks and their written spans. Callers hold
// g_leftoverMutex. The map is allocated once and not deleted, so a counter destroyed during
// process exit can still use it.
std::map<std::string, std::map<uint32_t, PartialChunkCounter::Spans>>& Leftovers() {
    static auto* leftovers = new std::map<std::string, std::map<uint32_t, PartialChunkCounter::Spans>>();
    return *leftovers;
}

}  // namespace

void SetBitfieldFlushInterval(uint32_t milliseconds) { g_flushIntervalMs = milliseconds; }
// A divisor of 0 is stored as 1, which keeps the full waits and avoids a division by zero.
void SetOpenRetryWaitDivisor(uint32_t divisor) { g_openWaitDivisor = std::max<uint32_t>(divisor, 1); }

// ---- Lock file -----------------------------------------------------------------------------------

File::FileHandle* CreateLockFile(const char* lockPath) {
    if (lockPath == nullptr) {
        return nullptr;
    }
    // The same converted path is used for the open and for the later status check, so both speak
    // of the same name.
    const std::string path = File::MakePosixPath(lockPath);
    const File::StackRef local = File::LocalStackRef();
    // A few turns: each one that loses is a holder that removed the file between our open and flock.
    for (int turn = 0; turn < 8; ++turn) {
        File::FileHandle* handle = nullptr;
        if (!File::OpenOnStack(local, path.c_str(), kLockMode, &handle)) {
            break;
        }
        // A refused lock ends the search at once; another turn is taken only when the lock was won
        // on a file that no longer carries the name.
        if (!Platform::LockFileExclusive(handle->descriptor)) {
            File::Close(handle);
            break;
        }
        Platform::FileStatus held;
        Platform::FileStatus named;
        // The lock counts only if the path still leads to the inode that was locked. Otherwise the
        // former holder has deleted the file, and another process could lock a new file of that
        // name while this one holds the old inode.
        if (Platform::StatusOfDescriptor(handle->descriptor, &held) && Platform::StatusOf(path.c_str(), &named) &&
            held.device == named.device && held.inode == named.inode) {
            return handle;
        }
        // Closing gives up the lock on the outdated file, and the next turn opens whatever now has
        // the name.
        File::Close(handle);
    }
    SetErrorText(3, Error::kCategoryStreamLock, "%s - Fail to create lock: %s", "CreateLockFile", path.c_str());
    Error::SetLastError(3);
    return nullptr;
}

// Tries for the lock once. On failure the path is kept, so a later TryLock can still succeed.
LockFile::LockFile(std::string lockPath) : path_(std::move(lockPath)) { TryLock(); }

LockFile::~LockFile() { Release(); }

// The source gives up its handle, so one object alone deletes and closes the lock file.
LockFile::LockFile(LockFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
    other.handle_ = nullptr;
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        // The lock held so far must go first, or its handle would leak and its file would stay
        // behind.
        Release();
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = nullptr;
    }
    return *this;
}

// Calling it while the lock is held returns true without opening the file again, which makes
// repeated calls harmless. An empty path cannot be locked.
bool LockFile::TryLock() {
    if (handle_ == nullptr && !path_.empty()) {
        handle_ = CreateLockFile(path_.c_str());
    }
    return handle_ != nullptr;
}

// A missing lock file or an empty path counts as stale, so callers go on to TryLock. For an age of
// 50, a file last touched 50 seconds ago is still fresh and one of 51 seconds is stale.
bool LockFile::IsStale(uint32_t ageSeconds) const {
    Platform::FileStatus status;
    if (path_.empty() || !Platform::StatusOf(File::MakePosixPath(path_.c_str()).c_str(), &status)) {
        return true;
    }
    // Wall-clock time is used because file times are kept in it. A modification time in the future
    // gives a negative age, which is not stale.
    return UnixNow() - status.modifiedSeconds > static_cast<int64_t>(ageSeconds);
}

// Goes through the descriptor, so the time is set on the locked file itself even if the path has
// come to name another one.
void LockFile::Touch() {
    if (handle_ != nullptr) {
        Platform::SetFileTimes(handle_->descriptor, UnixNow());
    }
}

void LockFile::Release() {
    // A second call does nothing, so owners can release early and leave the destructor to run as
    // usual.
    if (handle_ == nullptr) {
        return;
    }
    // The name goes while the flock still holds, and only when it is still ours: a process that
    // opened it meanwhile finds its file gone after its flock and tries again.
    const std::string path = File::MakePosixPath(path_.c_str());
    Platform::FileStatus held;
    Platform::FileStatus named;
    if (Platform::StatusOfDescriptor(handle_->descriptor, &held) && Platform::StatusOf(path.c_str(), &named) &&
        held.device == named.device && held.inode == named.inode) {
        File::DeleteFileOn(File::LocalStackRef(), path.c_str());
    }
    File::Close(handle_);
    handle_ = nullptr;
}

// ---- Chunk counter -------------------------------------------------------------------------------

PartialChunkCounter::PartialChunkCounter(std::string key) : key_(std::move(key)) {
    // With one separator style, both spellings of a path find the same leftovers.
    String::ToPosixSeparators(&key_);
    std::lock_guard<std::mutex> guard(g_leftoverMutex);
    auto left = Leftovers().find(key_);
    // The spans are moved out and the entry is erased, so they belong to one counter at a time.
    if (left != Leftovers().end()) {
        chunks_ = std::move(left->second);
        Leftovers().erase(left);
    }
}

// Hands unfinished chunks to the leftover map, so a store opened later in this process under the
// same key goes on counting where this one stopped.
PartialChunkCounter::~PartialChunkCounter() {
    if (chunks_.empty()) {
        return;
    }
    std::lock_guard<std::mutex> guard(g_leftoverMutex);
    auto& kept = Leftovers()[key_];
    for (auto& [chunk, spans] : chunks_) {
        kept[chunk] = std::move(spans);
    }
}

// Records that bytes [start, end) of a chunk are written and returns true once the whole chunk is
// covered. For a full size of 100, adding 0-40 and 60-100 returns false twice; adding 40-60 then
// joins both neighbours into 0-100 and returns true.
bool PartialChunkCounter::Add(uint32_t chunk, uint32_t start, uint32_t end, uint32_t fullSize) {
    if (start >= end) {
        return false;
    }
    // A chunk written in one piece needs no map entry. If pieces are already recorded, the merge
    // below must run so that their entry is erased.
    if (start == 0 && end >= fullSize && chunks_.count(chunk) == 0) {
        return true;
    }
    Spans& spans = chunks_[chunk];
    // Merge [start, end) with every span it overlaps or touches.
    auto at = spans.upper_bound(start);
    // Stored spans neither overlap nor touch, so of the spans that begin at or before start, just
    // the last one can reach it.
    if (at != spans.begin()) {
        auto previous = std::prev(at);
        if (previous->second >= start) {
            start = previous->first;
            end = std::max(end, previous->second);
            at = spans.erase(previous);
        }
    }
    // The comparison includes equality, so a span that begins exactly at end is joined too.
    // Without that, a fully covered chunk could stay split in two and not be seen as complete.
    while (at != spans.end() && at->first <= end) {
        end = std::max(end, at->second);
        at = spans.erase(at);
    }
    spans.emplace(start, end);
    // One span from 0 to the full size means no gap is left. The entry is erased so that the
    // destructor does not keep a finished chunk as a leftover.
    if (spans.size() == 1 && spans.begin()->first == 0 && spans.begin()->second >= fullSize) {
        chunks_.erase(chunk);
        return true;
    }
    return false;
}

// ---- Base ----------------------------------------------------------------------------------------

PartialFileBase::PartialFileBase(File::StackRef fileStack, uint64_t size, int32_t chunk, int32_t version,
                                 File::FileHandle* handle)
    : dataSize(size), chunkSize(chunk), fileVersion(version), data(handle), stack(std::move(fileStack)) {}

// Derived destructors may already have released the bitfield; ReleaseBitfield clears the pointer,
// so this call then does nothing.
PartialFileBase::~PartialFileBase() { ReleaseBitfield(); }

void PartialFileBase::ReleaseBitfield() {
    if (bitfield != nullptr) {
        GetBitfieldFactory()->Release(bitfield);
        bitfield = nullptr;
    }
}

// The path comes from the open handle, so it is empty once the data file is closed.
std::string PartialFileBase::DataPath() const {
    return data != nullptr ? File::MakePosixPath(data->name) : std::string();
}

// Gives 0 when the chunk size is not positive or the count passes 32 bits, and IsChunkLocal then
// answers false for every index.
uint32_t PartialFileBase::ChunkCount() const {
    uint64_t count = 0;
    return ChunksOf(dataSize, chunkSize, &count) ? static_cast<uint32_t>(count) : 0;
}

bool PartialFileBase::IsChunkLocal(uint64_t chunk) const {
    // The range check comes before the shortcut for complete stores and keeps TestBit inside the
    // bitfield.
    if (chunk >= ChunkCount()) {
        return false;
    }
    return complete || TestBit(bitfield, static_cast<uint32_t>(chunk));
}

// Gives the real size of a chunk, which is shorter at the end of the data. For 250 bytes in chunks
// of 100, chunk 1 has 100 bytes, chunk 2 has 50 and chunk 3 has 0.
uint32_t PartialFileBase::ChunkBytes(uint64_t chunk) const {
    const uint64_t start = chunk * static_cast<uint64_t>(chunkSize);
    return start >= dataSize ? 0 : static_cast<uint32_t>(std::min<uint64_t>(chunkSize, dataSize - start));
}

// Turns a byte range into its first and last chunk, both inclusive. When it returns false, neither
// output is written.
bool PartialFileBase::ChunkSpan(uint64_t offset, uint64_t length, uint32_t* first, uint32_t* last) const {
    if (length == 0 || chunkSize <= 0 || offset >= dataSize) {
        return false;
    }
    // The length is limited to what remains after offset before the addition, so a huge length
    // cannot wrap. With 250 bytes and chunks of 100, offset 150 and length 500 end at 250 and span
    // chunks 1 to 2.
    const uint64_t end = std::min(dataSize, offset + std::min(length, dataSize - offset));
    *first = static_cast<uint32_t>(offset / static_cast<uint64_t>(chunkSize));
    *last = static_cast<uint32_t>((end - 1) / static_cast<uint64_t>(chunkSize));
    return true;
}

// Writes no data. The chunk's bytes must already be on disk, since the bit alone makes reads
// accept the chunk.
void PartialFileBase::CompleteChunk(uint32_t chunk) {
    SetBit(bitfield, chunk);
    MarkDirty(static_cast<int32_t>(chunk), static_cast<int32_t>(chunk));
}

// Splits the read because one call takes a 32-bit count. When a step fails, the earlier steps have
// already filled part of the buffer.
bool PartialFileBase::ReadData(void* buffer, uint64_t offset, uint64_t length) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        const auto step = static_cast<uint32_t>(std::min(length, kReadStep));
        if (!ReadExactOnStack(stack, data, out, offset, step)) {
            return false;
        }
        out += step;
        offset += step;
        length -= step;
    }
    return true;
}

bool PartialFileBase::WriteData(const void* buffer, uint64_t offset, uint32_t length) {
    return WriteOnStack(stack, data, buffer, offset, length);
}

// Moves the front of the range past local chunks and returns whether anything is left to get. With
// chunks of 100 and chunks 0 and 1 local, offset 50 and length 200 become offset 200 and length
// 50.
bool PartialFileBase::SkipLocal(ByteRange* range) {
    // Without a chunk size nothing can be known as local, so the range stays as it is.
    if (chunkSize <= 0) {
        return range->length > 0;
    }
    const uint64_t chunk = static_cast<uint64_t>(chunkSize);
    while (range->length > 0) {
        const uint64_t index = range->offset / chunk;
        if (!IsChunkLocal(index)) {
            return true;
        }
        // The first step may start inside a chunk and goes only to that chunk's end; later ones
        // cover whole chunks until the length runs out.
        const uint64_t step = std::min(range->length, (index + 1) * chunk - range->offset);
        range->offset += step;
        range->length -= step;
    }
    return false;
}

// Sets the length to the run of missing chunks that begins at the offset. The run ends on a chunk
// border or at the end of the data, so it can grow: with chunks of 100 and chunk 1 missing, offset
// 150 and length 20 give length 50.
bool PartialFileBase::MeasureRemote(ByteRange* range) {
    if (chunkSize <= 0) {
        range->length = 0;
        return false;
    }
    const uint64_t chunk = static_cast<uint64_t>(chunkSize);
    const uint64_t end = range->offset + range->length;
    uint64_t position = range->offset;
    while (position < end && position < dataSize && !IsChunkLocal(position / chunk)) {
        position = std::min(dataSize, (position / chunk + 1) * chunk);
    }
    range->length = position > range->offset ? position - range->offset : 0;
    return range->length != 0;
}

// Widens a range to whole chunks and cuts it at the end of the data. With 250 bytes and chunks of
// 100, offset 210 and length 10 become offset 200, length 50 and a count of 1.
uint32_t PartialFileBase::AlignRange(ChunkRun* range) {
    if (range->length == 0 || chunkSize <= 0) {
        range->count = 0;
        return 0;
    }
    const uint64_t chunk = static_cast<uint64_t>(chunkSize);
    const uint64_t start = range->offset - range->offset % chunk;
    uint64_t end = range->offset + range->length;
    end = std::min(dataSize, (end + chunk - 1) / chunk * chunk);
    range->offset = start;
    range->length = end > start ? end - start : 0;
    // Rounds up again because the last chunk may be short and still counts as one.
    range->count = static_cast<uint32_t>((range->length + chunk - 1) / chunk);
    return range->count;
}

uint64_t PartialFileBase::GetLocalSize() {
    if (complete) {
        return dataSize;
    }
    // Starts by counting each set bit as a full chunk. With 250 bytes, chunks of 100 and chunks 0
    // and 2 local, this gives 200, and the missing 50 bytes of chunk 2 are then taken off to leave
    // 150.
    const uint64_t local = static_cast<uint64_t>(CountSetBits(bitfield)) * static_cast<uint64_t>(std::max(chunkSize, 0));
    // A short last chunk counts its own bytes, so the local size never passes the data size.
    const uint32_t chunks = ChunkCount();
    if (chunks > 0 && IsChunkLocal(chunks - 1)) {
        return local - (static_cast<uint64_t>(chunkSize) - ChunkBytes(chunks - 1));
    }
    return local;
}

// Accepts ranges that do not line up with chunks. A bit is set only when the counter has seen all
// bytes of its chunk, so a partly written chunk is not offered for reading.
void PartialFileBase::MarkLocal(uint64_t offset, uint32_t length) {
    uint32_t first = 0;
    uint32_t last = 0;
    if (bitfield == nullptr || !ChunkSpan(offset, length, &first, &last)) {
        return;
    }
    // Made on first use and keyed by the lock path, which lets it pick up the spans an earlier
    // store of the same file left behind.
    if (!counter) {
        counter = std::make_unique<PartialChunkCounter>(lock.Path());
    }
    const uint64_t chunk = static_cast<uint64_t>(chunkSize);
    const uint64_t end = std::min(dataSize, offset + length);
    int32_t firstMarked = -1;
    int32_t lastMarked = -1;
    for (uint64_t index = first; index <= last; ++index) {
        const uint64_t chunkStart = index * chunk;
        // Positions are relative to the chunk. With 250 bytes and chunks of 100, a write at 150 of
        // length 100 adds 50-100 to chunk 1 and 0-50 to chunk 2, whose full size is 50, so chunk 2
        // is complete at once.
        const uint64_t from = std::max(offset, chunkStart) - chunkStart;
        const uint64_t to = std::min(end, chunkStart + chunk) - chunkStart;
        const uint32_t full = ChunkBytes(index);
        if (counter->Add(static_cast<uint32_t>(index), static_cast<uint32_t>(from), static_cast<uint32_t>(to), full)) {
            SetBit(bitfield, static_cast<uint32_t>(index));
            firstMarked = firstMarked < 0 ? static_cast<int32_t>(index) : firstMarked;
            lastMarked = static_cast<int32_t>(index);
        }
    }
    // The dirty range runs from the first to the last finished chunk. Unfinished ones between them
    // are covered too and are saved with their bits as they stand.
    if (firstMarked >= 0) {
        MarkDirty(firstMarked, lastMarked);
    }
}

// An empty range counts as local, while a range that passes the end of the data does not unless
// the store is complete.
bool PartialFileBase::IsLocal(uint64_t offset, uint64_t length) {
    if (complete || length == 0) {
        return true;
    }
    // The offset is tested first, so the subtraction after it cannot wrap.
    if (bitfield == nullptr || offset >= dataSize || length > dataSize - offset) {
        return false;
    }
    uint32_t first = 0;
    uint32_t last = 0;
    ChunkSpan(offset, length, &first, &last);
    for (uint64_t index = first; index <= last; ++index) {
        if (!TestBit(bitfield, static_cast<uint32_t>(index))) {
            return false;
        }
    }
    return true;
}

uint64_t PartialFileBase::CountLocalBytes(uint64_t offset, uint64_t length) {
    if (complete) {
        return length;
    }
    uint32_t first = 0;
    uint32_t last = 0;
    if (!ChunkSpan(offset, length, &first, &last)) {
        return 0;
    }
    const uint64_t chunk = static_cast<uint64_t>(chunkSize);
    const uint64_t end = std::min(dataSize, offset + length);
    // Both ends lie in one chunk here, and the sum below would count that chunk twice.
    if (first == last) {
        return IsChunkLocal(first) ? end - offset : 0;
    }
    // With 250 bytes, chunks of 100 and chunks 0 and 2 local, the range from 50 to 250 adds 50
    // from the first chunk, nothing from chunk 1 and 50 from the last, which makes 100.
    uint64_t total = IsChunkLocal(first) ? (first + 1) * chunk - offset : 0;
    for (uint64_t index = first + 1; index < last; ++index) {
        total += IsChunkLocal(index) ? chunk : 0;
    }
    total += IsChunkLocal(last) ? end - last * chunk : 0;
    return total;
}

bool PartialFileBase::MarkRemote(uint64_t offset, uint64_t length) {
    uint32_t first = 0;
    uint32_t last = 0;
    if (!ChunkSpan(offset, length, &first, &last)) {
        return true;
    }
    for (uint64_t index = first; index <= last; ++index) {
        ClearBit(bitfield, static_cast<uint32_t>(index));
    }
    MarkDirty(static_cast<int32_t>(first), static_cast<int32_t>(last));
    // The flag has to fall with the bits: while it is true, IsChunkLocal and IsLocal answer
    // without looking at the bitfield.
    complete = false;
    return true;
}

// Finds the first run of missing chunks in the range. The result tells whether the search reached
// the end of the range, so false means the caller should search again behind the run. A count of 0
// means nothing is missing.
bool PartialFileBase::FindMissingRun(uint64_t offset, uint64_t length, ChunkRun* out) {
    *out = ChunkRun();
    uint32_t first = 0;
    uint32_t last = 0;
    if (!ChunkSpan(offset, length, &first, &last)) {
        return true;
    }
    // Without a bitfield nothing is known to be on disk, so every chunk counts as missing.
    auto remote = [&](uint64_t index) { return bitfield == nullptr || !IsChunkLocal(index); };
    uint64_t index = first;
    while (index <= last && !remote(index)) {
        ++index;
    }
    if (index > last) {
        return true;
    }
    const uint64_t chunk = static_cast<uint64_t>(chunkSize);
    out->offset = index * chunk;
    out->count = 1;
    out->length = chunk;
    // With four chunks of 100 of which 0 and 3 are local, the run becomes offset 100, count 2 and
    // length 200, and the result is false because chunk 3 was not reached.
    while (index + 1 <= last && remote(index + 1)) {
        ++index;
        ++out->count;
        out->length += chunk;
    }
    // The run was added up in full chunks, so a short last chunk is trimmed here.
    out->length = std::min(out->length, dataSize - out->offset);
    return index >= last;
}

bool PartialFileBase::Fetch(void* buffer, uint64_t offset, uint64_t length) {
    if (buffer == nullptr || data == nullptr || offset > dataSize || length > dataSize - offset) {
        return false;
    }
    // One missing chunk refuses the whole read, since the file holds no valid bytes there.
    if (!complete && !IsLocal(offset, length)) {
        return false;
    }
    return length == 0 || ReadData(buffer, offset, length);
}

bool PartialFileBase::WriteRange(const void* buffer, uint64_t offset, uint32_t length) {
    if (buffer == nullptr || data == nullptr || offset > dataSize || length > dataSize - offset) {
        return false;
    }
    if (!WriteData(buffer, offset, length)) {
        return false;
    }
    // Comes after the write, so a failed write leaves no chunk marked as local.
    MarkLocal(offset, length);
    return true;
}

// Paths are compared without regard to case and with the same separators on both sides, while size
// and version must be equal.
bool PartialFileBase::Matches(const char* path, uint64_t size, int32_t version) {
    if (path == nullptr || data == nullptr || version != fileVersion || size != dataSize) {
        return false;
    }
    return String::EqualNoCase(DataPath().c_str(), File::MakePosixPath(path).c_str());
}

bool PartialFileBase::IsChunkWrite(const void* buffer, uint64_t offset, uint32_t length) const {
    const uint64_t chunk = static_cast<uint64_t>(chunkSize);
    // A chunk write starts on a chunk border and ends on one or at the end of the data. With 250
    // bytes and chunks of 100, offset 200 and length 50 pass, and offset 100 and length 50 do not.
    // The chunk size is tested before the modulo, which would otherwise divide by zero.
    return buffer != nullptr && data != nullptr && chunkSize > 0 && bitfield != nullptr && length > 0 &&
           offset % chunk == 0 && offset <= dataSize && length <= dataSize - offset &&
           (length % chunk == 0 || offset + length == dataSize);
}

// ---- Single-file form ----------------------------------------------------------------------------

PartialFile::PartialFile(File::StackRef fileStack, bool owns, uint64_t size, int32_t version, File::FileHandle* handle)
    : PartialFileBase(std::move(fileStack), size, static_cast<int32_t>(GetSlotSize()), version, handle),
      lastFlushMs(NowMs()),
      ownsHandle(owns) {
    // A first figure without the bitfield; Initialize adds the bitfield's bytes before it reserves
    // space.
    prealloc.size = size + kTrailerSize;
}

// Close comes first because it still needs the bits and the lock to save metadata. A store that
// does not own its handle leaves the file open for the caller.
PartialFile::~PartialFile() {
    if (ownsHandle) {
        Close();
    }
    ReleaseBitfield();
    lock.Release();
}

// Reads from the end of the file: the trailer is the last 24 bytes and the bitfield lies between
// the data and the trailer. A null output is skipped, and on failure none is written.
bool PartialFile::ReadTrailer(const File::StackRef& fileStack, File::FileHandle* handle, BitfieldRecord** bitfield,
                              int32_t* chunk, uint64_t* size, int32_t* version) {
    IBitfieldFactory* factory = GetBitfieldFactory();
    uint64_t fileSize = 0;
    uint8_t bytes[kTrailerSize];
    if (factory == nullptr || !FileSize(handle, &fileSize) || fileSize < kTrailerSize ||
        !ReadExactOnStack(fileStack, handle, bytes, fileSize - kTrailerSize, kTrailerSize)) {
        return false;
    }
    const Trailer trailer = ParseTrailer(bytes);
    if (!trailer.Valid()) {
        return false;
    }
    if (bitfield != nullptr) {
        uint64_t count = 0;
        // The sizes must fit the file before a bitfield of that many bits is made.
        if (!ChunksOf(trailer.dataSize, trailer.chunkSize, &count) || trailer.dataSize > fileSize - kTrailerSize ||
            fileSize - kTrailerSize - trailer.dataSize != BitfieldBytes(count)) {
            return false;
        }
        BitfieldRecord* record = factory->Create(count);
        if (record == nullptr) {
            return false;
        }
        // A record that was made but could not be filled must go back to the factory, as the
        // caller receives nothing on failure.
        if (record->byteCount > 0 &&
            !ReadExactOnStack(fileStack, handle, record->bits, trailer.dataSize, record->byteCount)) {
            factory->Release(record);
            return false;
        }
        // Stores of the same data path meet in one bitfield through this call. If sharing gives
        // nothing, the record just read serves this store alone.
        BitfieldRecord* shared = factory->Share(File::MakePosixPath(handle->name).c_str(), count, record);
        *bitfield = shared != nullptr ? shared : record;
    }
    if (chunk != nullptr) {
        *chunk = trailer.chunkSize;
    }
    if (size != nullptr) {
        *size = trailer.dataSize;
    }
    if (version != nullptr) {
        *version = trailer.fileVersion;
    }
    return true;
}

bool PartialFile::ReserveSpace() {
    // Bit 0 of preallocFlags skips the reservation and reports success.
    if ((preallocFlags & 1) != 0) {
        return true;
    }
    // The file system reserves the space when it can; zeros are written only where it cannot.
    if ((data->mode & File::kModePreallocateFast) != 0 &&
        Platform::AllocateFileSpace(data->descriptor, 0, static_cast<int64_t>(prealloc.size))) {
        // The allocation may have changed the file's size, so info held with the handle must not
        // be reused.
        data->infoValid = 0;
        prealloc.result = File::kPreallocateFileSystem;
        return true;
    }
    // Without this mode no zeros may be written, so the lack of file system support becomes a
    // failure.
    if ((data->mode & File::kModePreallocateSlow) == 0) {
        return false;
    }
    return File::PreallocateOpenFile(data, &prealloc);
}

// Decides by the file's content: a size equal to the data size means a finished plain file, a
// matching trailer means a known storage file, and anything else is set up as new. The caller sets
// loaded after success.
bool PartialFile::Initialize() {
    uint64_t fileSize = 0;
    if (loaded || !FileSize(data, &fileSize)) {
        return false;
    }
    IBitfieldFactory* factory = GetBitfieldFactory();
    uint64_t count = 0;
    if (fileSize == dataSize) {
        // A finished plain file: every chunk is local; bitfield and trailer are appended.
        if (!ChunksOf(dataSize, chunkSize, &count) || (bitfield = factory->Create(count)) == nullptr) {
            return false;
        }
        SetAllBits(bitfield);
        complete = true;
        createdComplete = true;
        return RebuildHeader() && ShareNewBitfield();
    }
    BitfieldRecord* read = nullptr;
    int32_t readChunk = 0;
    uint64_t readSize = 0;
    int32_t readVersion = 0;
    // Versions are compared by magnitude, so 7 and -7 match. They are widened to 64 bits first
    // because the lowest 32-bit value has no positive counterpart.
    if (ReadTrailer(stack, data, &read, &readChunk, &readSize, &readVersion) && readSize == dataSize &&
        std::llabs(static_cast<int64_t>(readVersion)) == std::llabs(static_cast<int64_t>(fileVersion))) {
        bitfield = read;
        // The file's own chunk size replaces the default, since the bits just read were counted in
        // it.
        chunkSize = readChunk;
        // Close compares against this digest to see whether the bits have changed since loading.
        BitsDigest(bitfield, loadedDigest);
        complete = AllBitsSet(bitfield);
        return true;
    }
    // The trailer was readable but belongs to another size or version, so its bitfield is given
    // back before a new one is made.
    if (read != nullptr) {
        factory->Release(read);
    }
    if (!ChunksOf(dataSize, chunkSize, &count) || (bitfield = factory->Create(count)) == nullptr) {
        return false;
    }
    if (IsLockedElsewhere()) {
        return false;  // only the holder makes a new storage file
    }
    // Now that the bitfield's size is known, the reservation covers data, bits and trailer
    // exactly.
    prealloc.size = dataSize + bitfield->byteCount + kTrailerSize;
    if (!ReserveSpace()) {
        return false;
    }
    return RebuildHeader() && ShareNewBitfield();
}

bool PartialFile::ShareNewBitfield() {
    // The maker of a storage file shares its bits at once, as every later opener does. Its bits are
    // the truth: a segment left by users of an earlier file of the name gets them.
    const std::vector<uint8_t> own = CopyBits(bitfield, 0, bitfield->byteCount > 0 ? bitfield->byteCount - 1 : 0);
    // The copy above must be taken before this call, because bitfield may then point at a segment
    // holding older bits.
    if (BitfieldRecord* shared = GetBitfieldFactory()->Share(DataPath().c_str(), bitfield->bitCount, bitfield)) {
        bitfield = shared;
        for (uint32_t i = 0; i < bitfield->byteCount && i < own.size(); ++i) {
            // Overwrites where merging would keep old set bits, which would claim chunks this new
            // file does not have.
            std::atomic_ref<uint8_t>(bitfield->bits[i]).store(own[i]);
        }
    }
    return true;
}

// Wraps a handle that stays the caller's, so a failure here deletes the store and leaves the file
// open. With create, the file's whole size is taken as data and the bits exist in memory only;
// otherwise size, version, chunk size and bits come from the trailer.
PartialFile* PartialFile::Open(File::FileHandle* handle, bool create, bool takeLock) {
    if (handle == nullptr) {
        return nullptr;
    }
    uint64_t size = 0;
    if (create && !FileSize(handle, &size)) {
        return nullptr;
    }
    auto* store = new PartialFile(File::LocalStackRef(), false, size, 0, handle);
    if (takeLock) {
        store->lock = LockFile(File::MakePosixPath(handle->name) + ".lock");
    }
    bool ok = false;
    if (create) {
        uint64_t count = 0;
        ok = ChunksOf(size, store->chunkSize, &count) &&
             (store->bitfield = GetBitfieldFactory()->Create(count)) != nullptr;
    } else {
        ok = ReadTrailer(store->stack, handle, &store->bitfield, &store->chunkSize, &store->dataSize,
                         &store->fileVersion);
        if (ok) {
            BitsDigest(store->bitfield, store->loadedDigest);
            store->complete = AllBitsSet(store->bitfield);
            store->loaded = true;
        }
    }
    if (!ok) {
        delete store;
        return nullptr;
    }
    return store;
}

bool PartialFile::WriteTrailer(bool flush) {
    if (bitfield == nullptr) {
        return false;
    }
    uint8_t bytes[kTrailerSize];
    FormatTrailer(bytes, fileVersion, dataSize, chunkSize);
    const bool ok = WriteData(bytes, dataSize + bitfield->byteCount, kTrailerSize);
    // The flush runs even if the write failed, and both must succeed for a true result.
    return flush ? File::FlushOnStack(stack, data) && ok : ok;
}

bool PartialFile::WriteBitfieldRange(int32_t first, int32_t last) {
    // A holder that has not touched its lock file for more than 50 seconds is taken to be gone,
    // and this store tries to step in.
    if (IsLockedElsewhere() && lock.IsStale(kStaleSeconds)) {
        lock.TryLock();
    }
    if (IsLockedElsewhere()) {
        // Counts as success although nothing was written, so Flush clears its dirty range.
        return true;  // only the holder writes metadata
    }
    if (bitfield == nullptr || first < 0 || last < first || bitfield->byteCount == 0) {
        return true;
    }
    // One byte holds eight chunks. Chunks 5 to 17 touch bytes 0 to 2, so three bytes are written,
    // starting right behind the data.
    const uint32_t firstByte = static_cast<uint32_t>(first) / 8;
    const uint32_t lastByte = std::min(static_cast<uint32_t>(last) / 8, bitfield->byteCount - 1);
    const std::vector<uint8_t> bytes = CopyBits(bitfield, firstByte, lastByte);
    if (!WriteData(bytes.data(), dataSize + firstByte, static_cast<uint32_t>(bytes.size()))) {
        return false;
    }
    // Refreshes the lock file's age so that other stores do not see it as stale.
    lock.Touch();
    return true;
}

// Lays out the metadata from scratch: size first, then bits, then trailer, then a flush. A store
// without the lock is refused.
bool PartialFile::RebuildHeader() {
    if (IsLockedElsewhere() || bitfield == nullptr) {
        return false;
    }
    const uint64_t expected = dataSize + bitfield->byteCount + kTrailerSize;
    uint64_t fileSize = 0;
    bool ok = FileSize(data, &fileSize);
    // The trailer is looked up in the last 24 bytes, so the file must end exactly behind it;
    // leftover bytes would hide it.
    if (ok && fileSize != expected) {
        ok = File::SetEndOfFile(data, static_cast<int64_t>(expected), 0);
    }
    // An empty bitfield passes -1 as the last chunk, which WriteBitfieldRange takes as nothing to
    // write.
    ok = ok && WriteBitfieldRange(0, static_cast<int32_t>(bitfield->bitCount) - 1) && WriteTrailer(false);
    ok = File::FlushOnStack(stack, data) && ok;
    if (!ok) {
        if (Error::GetLastError() == Error::kDiskFull || Platform::IsNoSpaceError(Error::GetLastSystemError())) {
            Error::SetError(Error::kDiskFull, "Failed to create data archive - Insufficient disk space",
                            Error::kCategoryPartialStorage);
        }
        // Recorded for each failed write, also after the disk-full error. The category is what
        // OpenPartialFileOnStack looks for to stop retrying.
        Error::SetError(0, "Storage::PartialFile::RebuildHeader - Failed to write to disk",
                        Error::kCategoryPartialStorage);
        return false;
    }
    return true;
}

// Changes memory only; the bits reach the file with the next Flush. A missing bitfield is made
// first.
void PartialFile::MarkAllLocal() {
    if (bitfield == nullptr) {
        uint64_t count = 0;
        if (ChunksOf(dataSize, chunkSize, &count)) {
            bitfield = GetBitfieldFactory()->Create(count);
        }
    }
    if (bitfield == nullptr) {
        return;
    }
    SetAllBits(bitfield);
    complete = true;
    createdComplete = true;
    if (bitfield->bitCount > 0) {
        MarkDirty(0, static_cast<int32_t>(bitfield->bitCount) - 1);
    }
}

// Keeps one range that grows to cover all changes, with -1 meaning clean. After 3 to 5, marking
// chunk 10 gives 3 to 10.
void PartialFile::MarkDirty(int32_t first, int32_t last) {
    if (first < 0 || last < first) {
        return;
    }
    dirtyFirst = dirtyFirst < 0 ? first : std::min(dirtyFirst, first);
    dirtyLast = dirtyLast < 0 ? last : std::max(dirtyLast, last);
}

// Takes whole chunks only, so bits can be set without the counter. They are set after the data is
// written, and a failed write marks nothing.
bool PartialFile::WriteChunk(const void* buffer, uint64_t offset, uint32_t length) {
    const uint64_t chunk = static_cast<uint64_t>(chunkSize);
    if (!IsChunkWrite(buffer, offset, length) || !WriteData(buffer, offset, length)) {
        return false;
    }
    const auto first = static_cast<int32_t>(offset / chunk);
    const auto last = static_cast<int32_t>((offset + length - 1) / chunk);
    for (int32_t index = first; index <= last; ++index) {
        SetBit(bitfield, static_cast<uint32_t>(index));
    }
    MarkDirty(first, last);
    // Adds 0 to 4095 ms, taken from the offset, to the interval. With 28000 ms and offset 5000 the
    // wait is 28904 ms.
    const uint32_t wait = g_flushIntervalMs + static_cast<uint32_t>(offset) % 4096;
    if (Time::TickDelta(lastFlushMs, NowMs()) >= wait) {
        // A failed flush does not fail the write: the data is in place and the dirty range stays
        // for the next try.
        Flush();
    }
    return true;
}

bool PartialFile::Flush() {
    if (dirtyFirst < 0) {
        return true;
    }
    // The range is cleared only after a successful write, so a failure loses no marks.
    if (!WriteBitfieldRange(dirtyFirst, dirtyLast)) {
        return false;
    }
    dirtyFirst = -1;
    dirtyLast = -1;
    lastFlushMs = NowMs();
    return true;
}

// Does nothing for a store that did not finish loading, which lets OpenPartialFileOnStack delete a
// failed candidate without metadata being written.
bool PartialFile::Close() {
    if (!loaded) {
        return false;
    }
    uint8_t digest[16];
    BitsDigest(bitfield, digest);
    // Compares the bits themselves and not the dirty range, so changes made through a shared
    // bitfield are saved as well. Unchanged bits cause no write.
    if (bitfield != nullptr && std::memcmp(digest, loadedDigest, sizeof(digest)) != 0 && bitfield->bitCount > 0) {
        MarkDirty(0, static_cast<int32_t>(bitfield->bitCount) - 1);
        Flush();
    }
    File::Close(data);
    data = nullptr;
    loaded = false;
    return false;
}

// ---- Opening the single-file form ------------------------------------------------------------------

PartialFile* OpenPartialFileOnStack(const File::StackRef& fileStack, const char* path, uint64_t dataSize,
                                    int32_t fileVersion, File::PreallocateInfo* prealloc) {
    if (path == nullptr || !File::CreateParentDirectory(path)) {
        return nullptr;
    }
    // Created outside the loop, so the lock survives failed attempts.
    LockFile lock(std::string(path) + ".lock");  // without it the store works as locked elsewhere
    PartialFile* store = nullptr;
    for (int attempt = 0; attempt < kOpenAttempts && store == nullptr; ++attempt) {
        if (attempt > 0) {
            WaitBeforeAttempt(attempt);
        }
        if (Cancelled(prealloc)) {
            break;
        }
        File::FileHandle* handle = nullptr;
        if (!File::OpenOnStack(fileStack, path, kDataMode, &handle)) {
            continue;
        }
        auto* candidate = new PartialFile(fileStack, true, dataSize, fileVersion, handle);
        if (prealloc != nullptr) {
            candidate->prealloc = *prealloc;
        }
        candidate->prealloc.size = dataSize + kTrailerSize;
        candidate->lock = std::move(lock);
        // Marks where the error chain stands, so that errors older than this attempt are not
        // blamed on it.
        const int32_t depthBefore = ErrorDepth();
        if (candidate->Initialize()) {
            candidate->loaded = true;
            store = candidate;
            break;
        }
        if (prealloc != nullptr) {
            // Passes the outcome back, which lets the Cancelled check of the next attempt notice a
            // cancel during preallocation.
            prealloc->result = candidate->prealloc.result;
        }
        // The lock must be taken back before the delete, since the candidate's destructor would
        // release it.
        lock = std::move(candidate->lock);
        File::Close(handle);
        // The handle is already closed, so the candidate must not keep it.
        candidate->data = nullptr;
        delete candidate;
        if (RecordedSince(depthBefore, Error::kCategoryPartialStorage)) {
            break;  // the disk refused the metadata: another try cannot help
        }
    }
    if (store == nullptr) {
        lock.Release();
    }
    return store;
}

PartialFile* OpenLocalPartialFile(const char* path, uint64_t dataSize, int32_t fileVersion,
                                  File::PreallocateInfo* prealloc) {
    return OpenPartialFileOnStack(File::LocalStackRef(), path, dataSize, fileVersion, prealloc);
}

// ---- Trailer checks ------------------------------------------------------------------------------

bool CheckStorageFileTrailer(File::FileHandle* handle, uint64_t dataSize, int32_t fileVersion) {
    uint64_t size = 0;
    uint8_t bytes[kTrailerSize];
    if (!FileSize(handle, &size) || size <= kTrailerSize ||
        !ReadExactOnStack(File::LocalStackRef(), handle, bytes, size - kTrailerSize, kTrailerSize)) {
        return false;
    }
    const Trailer trailer = ParseTrailer(bytes);
    // The version is compared with its sign here, while Initialize compares magnitudes.
    return trailer.magic && trailer.dataSize == dataSize && trailer.fileVersion == fileVersion;
}

// Tests the magic alone and says nothing about whether the other fields fit or the data is
// complete.
bool HasStorageTrailer(File::FileHandle* handle) {
    uint64_t size = 0;
    uint8_t bytes[kTrailerSize];
    return FileSize(handle, &size) && size > kTrailerSize &&
           ReadExactOnStack(File::LocalStackRef(), handle, bytes, size - kTrailerSize, kTrailerSize) &&
           std::memcmp(bytes, "ptv3", 4) == 0;
}

// Judges completeness from the file without building a store. The storage ends at endOffset, so
// the trailer is read just before that point and not at the end of the file.
bool IsStorageFileComplete(File::FileHandle* handle, uint64_t dataSize, uint64_t endOffset) {
    // The order matters: the first size test keeps the subtraction from wrapping.
    if (handle == nullptr || dataSize > endOffset || endOffset - dataSize < kTrailerSize) {
        return false;
    }
    const File::StackRef local = File::LocalStackRef();
    const uint64_t region = endOffset - dataSize;
    uint8_t bytes[kTrailerSize];
    if (!ReadExactOnStack(local, handle, bytes, endOffset - kTrailerSize, kTrailerSize)) {
        return false;
    }
    const Trailer trailer = ParseTrailer(bytes);
    if (!trailer.Valid() || trailer.dataSize > endOffset) {
        return false;
    }
    if (trailer.dataSize == endOffset) {
        return true;
    }
    uint64_t count = 0;
    if (!ChunksOf(trailer.dataSize, trailer.chunkSize, &count)) {
        return false;
    }
    const uint32_t byteCount = BitfieldBytes(count);
    // The bits start right behind the data, or 260 bytes later when the region has room for that
    // gap, the bits and the 24-byte trailer. With one byte of bits, a region of 25 starts at 0 and
    // one of 285 starts at 260.
    const uint64_t start = dataSize + (region >= static_cast<uint64_t>(byteCount) + 284 ? 260 : 0);
    if (byteCount > region) {
        return false;
    }
    std::vector<uint8_t> bits(byteCount);
    if (byteCount > 0 && !ReadExactOnStack(local, handle, bits.data(), start, byteCount)) {
        return false;
    }
    const uint64_t fullBytes = count / 8;
    for (uint64_t i = 0; i < fullBytes; ++i) {
        if (bits[i] != 0xFF) {
            return false;
        }
    }
    // Checks the chunks that do not fill a byte. For 11 chunks, byte 0 must be 0xFF and the low 3
    // bits of byte 1 must be set; the unused high bits are ignored.
    const uint32_t rest = static_cast<uint32_t>(count % 8);
    return rest == 0 || (bits[fullBytes] & ((1u << rest) - 1)) == ((1u << rest) - 1);
}

// ---- Two-file form -------------------------------------------------------------------------------

bool PartialFile::ReadLegacyHeader(const File::StackRef& fileStack, File::FileHandle* metaHandle, uint64_t* size,
                                   int32_t* chunk, int32_t* version, BitfieldRecord* bits) {
    uint8_t header[kLegacyHeaderSize];
    if (!ReadExactOnStack(fileStack, metaHandle, header, 0, kLegacyHeaderSize) ||
        std::memcmp(header, "PARTIAL1", 8) != 0) {
        return false;
    }
    *size = GetU64(header + 8);
    *version = static_cast<int32_t>(GetU32(header + 16));
    *chunk = static_cast<int32_t>(GetU32(header + 20));
    // The header values are already stored when the bits are read, so after a false result the
    // outputs may hold values the caller must not use.
    return bits == nullptr || bits->byteCount == 0 ||
           ReadExactOnStack(fileStack, metaHandle, bits->bits, kLegacyHeaderSize, bits->byteCount);
}

bool WriteLegacyHeader(const File::StackRef& fileStack, File::FileHandle* metaHandle, LockFile* lock, uint64_t dataSize,
                       int32_t chunk, int32_t version, const BitfieldRecord* bits) {
    if (lock == nullptr || metaHandle == nullptr) {
        return false;
    }
    // Follows the same takeover rule as WriteBitfieldRange in the single-file form.
    if (!lock->IsHeld() && lock->IsStale(kStaleSeconds)) {
        lock->TryLock();
    }
    if (!lock->IsHeld()) {
        return true;  // the holder writes the metadata
    }
    uint8_t header[kLegacyHeaderSize];
    std::memcpy(header, "PARTIAL1", 8);
    PutU64(header + 8, dataSize);
    PutU32(header + 16, static_cast<uint32_t>(version));
    PutU32(header + 20, static_cast<uint32_t>(chunk));
    const uint32_t byteCount = bits != nullptr ? bits->byteCount : 0;
    const std::vector<uint8_t> copy = byteCount > 0 ? CopyBits(bits, 0, byteCount - 1) : std::vector<uint8_t>();
    const bool wroteHeader = WriteOnStack(fileStack, metaHandle, header, 0, kLegacyHeaderSize);
    const bool wroteBits = WriteOnStack(fileStack, metaHandle, copy.data(), kLegacyHeaderSize, byteCount);
    // Cuts off what a longer earlier bitfield left behind. SplitPartialFile::Open accepts a
    // ".meta" file only at the exact size, such as 25 bytes for one byte of bits.
    const bool cut = File::SetEndOfFile(metaHandle, kLegacyHeaderSize + byteCount, 0);
    lock->Touch();
    return wroteHeader && wroteBits && cut;
}

SplitPartialFile::SplitPartialFile(File::StackRef fileStack, File::FileHandle* dataHandle, File::FileHandle* metaHandle,
                                   LockFile&& heldLock, uint64_t size, int32_t version)
    : PartialFileBase(std::move(fileStack), size, static_cast<int32_t>(GetSlotSize()), version, dataHandle),
      meta(metaHandle) {
    lock = std::move(heldLock);
    IBitfieldFactory* factory = GetBitfieldFactory();
    uint64_t count = 0;
    if (ChunksOf(dataSize, chunkSize, &count)) {
        bitfield = factory->Create(count);
    }
    if (bitfield != nullptr) {
        // Shared under the ".meta" path, which keeps this bitfield apart from one shared under the
        // data path by the single-file form.
        const std::string metaPath = DataPath() + ".meta";
        if (BitfieldRecord* shared = factory->Share(metaPath.c_str(), count, bitfield)) {
            bitfield = shared;
        }
        // The ".meta" values are taken only when they describe this file; else the next flush
        // rewrites them.
        uint64_t readSize = 0;
        int32_t readChunk = 0;
        int32_t readVersion = 0;
        // The stored bits go into a record of their own, so a failed or unfitting read cannot
        // disturb the shared bitfield.
        BitfieldRecord* probe = factory->Create(count);
        if (probe != nullptr &&
            PartialFile::ReadLegacyHeader(stack, meta, &readSize, &readChunk, &readVersion, probe) &&
            readSize == dataSize && readChunk == chunkSize) {
            for (uint32_t i = 0; i < probe->byteCount; ++i) {
                // Merges atomically, which keeps the bits that other users of the shared bitfield
                // have already set.
                std::atomic_ref<uint8_t>(bitfield->bits[i]).fetch_or(probe->bits[i]);
            }
            fileVersion = readVersion;
        }
        factory->Release(probe);
    }
    // An empty data file is complete at once, since IsLocal answers true for length 0.
    complete = IsLocal(0, dataSize);
}

// Close does nothing if it already ran, and the two releases after it can be repeated.
SplitPartialFile::~SplitPartialFile() {
    Close();
    ReleaseBitfield();
    lock.Release();
}

bool SplitPartialFile::WriteChunk(const void* buffer, uint64_t offset, uint32_t length) {
    const uint64_t chunk = static_cast<uint64_t>(chunkSize);
    if (!IsChunkWrite(buffer, offset, length) || !WriteData(buffer, offset, length)) {
        return false;
    }
    for (uint64_t index = offset / chunk; index <= (offset + length - 1) / chunk; ++index) {
        SetBit(bitfield, static_cast<uint32_t>(index));
    }
    // Saves the metadata after each write, where the single-file form waits for its interval.
    Flush();
    return true;
}

bool SplitPartialFile::Flush() {
    if (data == nullptr) {
        return false;
    }
    complete = IsLocal(0, dataSize);
    // The data is flushed before the header and bits are written, so the metadata follows the
    // chunks it describes.
    const bool flushed = File::FlushOnStack(stack, data);
    return WriteLegacyHeader(stack, meta, &lock, dataSize, chunkSize, fileVersion, bitfield) && flushed;
}

bool SplitPartialFile::Close() {
    if (data == nullptr) {
        return true;
    }
    // Must come before the handles are closed and the lock is released, as it uses all of them.
    Flush();
    File::Close(meta);
    File::Close(data);
    meta = nullptr;
    data = nullptr;
    ReleaseBitfield();
    lock.Release();
    return true;
}

SplitPartialFile* SplitPartialFile::Open(const File::StackRef& fileStack, const char* path, uint64_t size,
                                         int32_t version, File::PreallocateInfo* prealloc) {
    if (path == nullptr) {
        return nullptr;
    }
    const std::string metaPath = std::string(path) + ".meta";
    LockFile lock(std::string(path) + ".lock");
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (attempt > 0) {
            WaitBeforeAttempt(attempt);
        }
        if (Cancelled(prealloc)) {
            break;
        }
        File::FileHandle* dataHandle = nullptr;
        if (!File::OpenOnStack(fileStack, path, kDataMode, &dataHandle)) {
            continue;
        }
        // Asked before the ".meta" file is opened below, so it tells how things stood before this
        // attempt.
        const bool metaExisted = File::GetFileKind(fileStack, metaPath.c_str()) == File::kKindFile;
        bool rewrite = false;
        uint64_t current = 0;
        bool ok = FileSize(dataHandle, &current);
        if (ok && current != size) {
            // Space is reserved by the file system where it can; the size is set either way.
            if (size > current) {
                Platform::AllocateFileSpace(dataHandle->descriptor, 0, static_cast<int64_t>(size));
            }
            ok = File::SetEndOfFile(dataHandle, static_cast<int64_t>(size), 0);
            // A changed size makes the old bits meaningless, so an empty header replaces them.
            rewrite = true;
        }
        File::FileHandle* metaHandle = nullptr;
        if (!ok || !File::OpenOnStack(fileStack, metaPath.c_str(), kMetaMode, &metaHandle)) {
            File::Close(dataHandle);
            continue;
        }
        uint64_t count = 0;
        BitfieldRecord* empty =
            ChunksOf(size, static_cast<int32_t>(GetSlotSize()), &count) ? GetBitfieldFactory()->Create(count) : nullptr;
        uint64_t metaSize = 0;
        // Looks only at the file's size and history. The constructor checks the header's values
        // before it uses the stored bits.
        const bool fits = empty != nullptr && FileSize(metaHandle, &metaSize) &&
                          metaSize == kLegacyHeaderSize + empty->byteCount && metaExisted && !rewrite;
        ok = empty != nullptr &&
             (fits || WriteLegacyHeader(fileStack, metaHandle, &lock, size, static_cast<int32_t>(GetSlotSize()),
                                        version, empty));
        GetBitfieldFactory()->Release(empty);
        if (!ok) {
            File::Close(metaHandle);
            File::Close(dataHandle);
            continue;
        }
        // The lock moves into the store only here; failed attempts leave it in place for the next
        // one.
        return new SplitPartialFile(fileStack, dataHandle, metaHandle, std::move(lock), size, version);
    }
    lock.Release();
    return nullptr;
}

}  // namespace Zentrova::Storage

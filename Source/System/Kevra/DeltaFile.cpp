/*
 * Reads and writes files stored as patches against an older version, through two layers of a
 * file's I/O stack. The metadata layer waits for the first read, or an open that wants the header,
 * then reads the header and swaps in a stack with the delta layer. That layer opens the next older
 * version, follows such sources down to a file stored in full, and applies the patches upward with
 * an MD5 check at each step. When writing, it reserves room for the header and fills it at close.
 * Both work on the file record, whose DeltaState holds sizes, digests and the open source.
 */
#include "System/Kevra/DeltaFile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "System/Hash/Digest.h"
#include "System/Kevra/Archive.h"
#include "System/Kevra/ArchiveOpen.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/ArchiveSpace.h"
#include "System/Kevra/ArchiveLayer.h"
#include "System/Kevra/ByteOrder.h"
#include "System/Kevra/FileLookup.h"
#include "System/Kevra/IOHandlers.h"
#include "System/Kevra/IOLayers.h"
#include "System/Kevra/Library.h"
#include "System/Kevra/SFile.h"

namespace Zentrova::Kevra {

namespace {

using System_Kevra::IOLayer;
using System_Kevra::IORequest;

constexpr uint32_t kHeaderReadSize = 256;
constexpr uint32_t kPtchChunkSize = 16;
constexpr uint32_t kMd5ChunkSize = 40;
constexpr uint32_t kOwnSectorTable = 0x20000;
// No transform of a chunked patch makes more than 128 bytes of one patch byte (run-length packing)
// or more than its source (a copy).
constexpr uint64_t kMostBytesPerPatchByte = 128;
constexpr uint32_t kReadPiece = 1u << 20;

// Shared by the whole process and null until SetDeltaApplier is called; PatchLevel fails while it
// is null.
std::atomic<DeltaApplier> g_applier{nullptr};

// An all-zero digest means none is known: LoadPatchDigests then reads the digests, and PatchLevel
// does not compare the patch's MD5.
bool AllZero(const uint8_t* digest) {
    return std::all_of(digest, digest + 16, [](uint8_t byte) { return byte == 0; });
}

bool DigestIs(const uint8_t* data, size_t size, const uint8_t* expected) {
    uint8_t found[16];
    MD5::Hash(found, data, size);
    return std::memcmp(found, expected, 16) == 0;
}

// An archive opened with kOpenRawDelta hands out the patches themselves, so reads and sizes go
// past the patching and no source is opened.
bool IsRawDeltaArchive(const FileRecord* file) {
    return file->archive != nullptr && (file->archive->openFlags & kOpenRawDelta) != 0;
}

// Declared ahead because ReadBelowDelta recognizes the delta layer by this function's address.
bool DeltaRead(IOLayer* layer, IORequest* request);

// Reads through the layers beneath the delta layer of the record's stack.
bool ReadBelowDelta(FileRecord* record, void* buffer, uint64_t position, uint32_t* count) {
    IOLayer* below = nullptr;
    // The walk goes on after a match because the last one counts. A stack without the delta layer
    // leaves below null and fails the read.
    for (IOLayer* layer = record->stack; layer != nullptr; layer = layer->next) {
        if (layer->operations[System_Kevra::kIORead] == &DeltaRead) {
            below = layer;  // the lowest record of the delta layer's column
        }
    }
    if (below == nullptr) {
        return false;
    }
    IORequest read = System_Kevra::MakeIORequest(System_Kevra::kIORead, record);
    read.buffer = buffer;
    read.position = position;
    read.count = *count;
    const bool ok = System_Kevra::PassIODown(below, &read);
    *count = read.count;
    return ok;
}

// Reads size bytes in pieces through read(buffer, position, count in and out), so that what is held
// grows only with the bytes that arrive: a size from the tables is not allocated before them.
template <typename Read>
bool ReadGrowing(std::vector<uint8_t>* out, uint64_t size, Read&& read) {
    out->clear();
    while (out->size() < size) {
        const size_t at = out->size();
        // A size of 2.5 MiB is read as 1 MiB, 1 MiB and 512 KiB. A size of 0 succeeds with an
        // empty result and no read.
        const auto piece = static_cast<uint32_t>(std::min<uint64_t>(kReadPiece, size - at));
        out->resize(at + piece);
        uint32_t count = piece;
        // A short piece is a failure, as later pieces would otherwise land behind a gap.
        if (!read(out->data() + at, at, &count) || count != piece) {
            return false;
        }
    }
    return true;
}

// Position 0 is the first byte of the patch and not of the header, because AdjustHandleBlockEntry
// has moved the entry's offset.
bool ReadWhole(FileRecord* record, std::vector<uint8_t>* out, uint32_t size) {
    return ReadGrowing(out, size, [record](uint8_t* buffer, uint64_t position, uint32_t* count) {
        return ReadBelowDelta(record, buffer, position, count);
    });
}

// The "MD5_" chunk of the patch: its two digests, which must differ.
bool LoadPatchDigests(DeltaState* state) {
    // A source digest that is set means both were loaded already, by an earlier call or by the
    // first write.
    if (!AllZero(state->sourceDigest)) {
        return true;
    }
    uint8_t chunks[kPtchChunkSize + kMd5ChunkSize];
    uint32_t count = sizeof(chunks);
    if (!ReadBelowDelta(state->file, chunks, 0, &count) || count != sizeof(chunks) ||
        std::memcmp(chunks + kPtchChunkSize, "MD5_", 4) != 0) {
        return false;
    }
    // The digests stand behind the 16-byte first chunk and 8 bytes of chunk head: the source's at
    // byte 24, the target's at byte 40, 56 bytes in all.
    const uint8_t* source = chunks + kPtchChunkSize + 8;
    const uint8_t* target = source + 16;
    // With equal digests the search for the source could come back to this same version, and the
    // chain would not get any deeper.
    if (std::memcmp(source, target, 16) == 0) {
        return false;
    }
    std::memcpy(state->sourceDigest, source, 16);
    std::memcpy(state->targetDigest, target, 16);
    return true;
}

// Opens the source once and keeps it in the state; FreeDeltaState closes it.
bool OpenSource(DeltaState* state) {
    if (state->source != nullptr) {
        return true;
    }
    FileRecord* file = state->file;
    const uint64_t owner = file->ownerArchive != 0 ? file->ownerArchive : file->archive->handle;
    FileHandle* source = nullptr;
    // The name goes with the source digest, so that the search looks for the version this patch
    // was made from and not just for any file of that name.
    if (SFileOpenFileEx(owner, file->name, state->sourceDigest, kFileOtherArchives, &source, nullptr, -1) == 0 ||
        source == nullptr) {
        RecordThreadError(kErrorVerifyFailed, "%s - fail to open ", "OpenSrcFile");
        return false;
    }
    state->source = source;
    return true;
}

// The next older version, opened, and with chainCheck every level below it down to the base.
bool ResolveSource(DeltaState* state, bool chainCheck) {
    // DeltaOpen asks for the next level only, while DeltaRead asks for the whole chain, since
    // PatchIntoBuffer needs every level open.
    bool ok = LoadPatchDigests(state) && OpenSource(state);
    if (ok && chainCheck) {
        for (FileRecord* level = RecordOf(state->source); ok && level != nullptr;) {
            // A level's header must be read before its state is asked for: until then a delta file
            // has no state and would pass for the base that ends the chain.
            ok = ReadAndInitializeMetadata(level);
            DeltaState* below = DeltaStateOf(level);
            if (!ok || below == nullptr) {
                break;
            }
            ok = LoadPatchDigests(below) && OpenSource(below);
            level = RecordOf(below->source);
        }
    }
    if (!ok) {
        state->file->patchChainComplete = 0;
    }
    // An earlier failure counts too: with patchChainComplete at 0 the answer is false even when
    // this call's own steps pass.
    return state->file->patchChainComplete != 0 && ok;
}

// The base (a file stored in full) of the deepest level, whole.
bool ReadSource(FileHandle* source, const uint8_t* expected, std::vector<uint8_t>* out) {
    // The second attempt comes only after a successful repair of the source, and it asks for the
    // size again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const uint64_t size = SFileGetFileSize(source);
        bool ok = size <= kMaxDeltaBytes;
        if (ok) {
            // SFileReadFile goes on from the file's own position, which is why the lambda ignores
            // the one it is given. A failed first attempt leaves that position part way, so it is
            // set back here.
            SFileSetFilePosition(source, 0);
            ok = ReadGrowing(out, size,
                             [source](uint8_t* buffer, uint64_t, uint32_t* count) {
                                 const uint32_t wanted = *count;
                                 return SFileReadFile(source, buffer, wanted, count);
                             }) &&
                 DigestIs(out->data(), out->size(), expected);
        }
        if (ok) {
            return true;
        }
        RecordThreadError(kErrorFileIo, "%s - Read source error %u", "ReadSource", static_cast<uint32_t>(size));
        if (attempt > 0 || !SFileRepairOpenFile(source)) {
            break;
        }
    }
    return false;
}

// Makes one level's target from the full data of the version below it. The patch is read up to
// twice, with a repair of the file in between.
bool PatchLevel(DeltaState* level, const std::vector<uint8_t>& source, std::vector<uint8_t>* output) {
    std::vector<uint8_t> patch;
    bool read = false;
    for (int attempt = 0; attempt < 2 && !read; ++attempt) {
        read = ReadWhole(level->file, &patch, level->deltaSize) &&
               (AllZero(level->deltaDigest) || DigestIs(patch.data(), patch.size(), level->deltaDigest));
        if (!read) {
            RecordThreadError(kErrorFileIo, "%s - Read delta error %lld %u", "PatchLevel", 0LL, level->deltaSize);
            // The repair call takes a file handle, and the level holds only its record, so a local
            // handle is put around it.
            FileHandle cell{level->file};
            if (attempt > 0 || !SFileRepairOpenFile(&cell)) {
                return false;
            }
        }
    }
    const DeltaApplier applier = g_applier.load();
    // The target is made only when this patch can make it of this source.
    if (applier == nullptr || level->targetSize > kMaxDeltaBytes ||
        level->targetSize > std::max<uint64_t>(source.size(), kMostBytesPerPatchByte * patch.size())) {
        return false;
    }
    // The size is bounded by now: with a 1000-byte source and a 50-byte patch at most max(1000,
    // 128 x 50) = 6400 bytes are accepted, so a false size in the entry cannot claim much memory.
    output->assign(level->targetSize, 0);
    // The applier's success is not enough; the result must also have the MD5 that the patch names
    // for its target.
    return applier(patch.data(), level->deltaSize, source.data(), static_cast<uint32_t>(source.size()), output->data(),
                   static_cast<uint32_t>(level->targetSize)) &&
           DigestIs(output->data(), output->size(), level->targetDigest);
}

// Every level's patch applied in turn, from the deepest level's base up: output gets the top level's
// target.
bool PatchIntoBuffer(DeltaState* top, std::vector<uint8_t>* output) {
    // Collected from the top down and applied in reverse. If version 3 is a patch on version 2,
    // and version 2 one on a full version 1, the list is 3, 2: version 1 is read whole, then the
    // patch of 2 is applied, then that of 3.
    std::vector<DeltaState*> levels{top};
    // The loop ends at the first source without a state, so ResolveSource must have checked the
    // chain before; a source whose header is unread would be taken for the base.
    while (DeltaState* below = DeltaStateOf(RecordOf(levels.back()->source))) {
        levels.push_back(below);
    }
    std::vector<uint8_t> current;
    if (levels.back()->source == nullptr ||
        !ReadSource(levels.back()->source, levels.back()->sourceDigest, &current)) {
        return false;
    }
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
        std::vector<uint8_t> next;
        if (!PatchLevel(*level, current, &next)) {
            RecordThreadError(kErrorDeltaState, "%s - PatchLevel error", "PatchIntoBuffer");
            return false;
        }
        // One level's target is the next one's source, so only two versions are held at a time.
        current.swap(next);
    }
    if (current.size() != top->targetSize || !DigestIs(current.data(), current.size(), top->targetDigest)) {
        return false;
    }
    // The output is replaced only here, after the whole chain has succeeded.
    output->swap(current);
    return true;
}

// ---- The delta layer ----------------------------------------------------------------------------

void FreeDeltaState(FileRecord* record) {
    // The state owns the opened source. Clearing layers.delta makes a second call do nothing.
    DeltaState* state = DeltaStateOf(record);
    if (state != nullptr) {
        if (state->source != nullptr) {
            SFileCloseFile(state->source);
        }
        delete state;
        record->layers.delta = nullptr;
    }
}

// The header's patch size against the bytes stored behind it, and both sizes against what is held in
// memory: a stored patch fills its bytes exactly; a compressed one needs a 4-byte sector offset for
// each sector it unpacks to, and a single unit at most the library's limit.
bool DeltaSizesFit(const FileRecord* file, const DeltaState* state) {
    const uint64_t stored = file->entry.storedSize;
    // The stored size is compared first, because the subtraction below would wrap for an entry
    // smaller than the header.
    if (stored < kDeltaHeaderSize || state->deltaSize > kMaxDeltaBytes || state->targetSize > kMaxDeltaBytes) {
        return false;
    }
    const uint64_t behind = stored - kDeltaHeaderSize;
    const uint32_t sector = file->archive != nullptr ? file->archive->sectorSize : 0;
    if ((file->entry.flags & kBlockCompressionMask) == 0) {
        return state->deltaSize <= behind;
    }
    if ((file->entry.flags & kBlockSingleUnit) != 0 || sector == 0) {
        return true;
    }
    // With 4096-byte sectors a patch of 1 MiB has 256 sectors and needs at least 1024 stored bytes
    // for their offsets; fewer bytes prove the header's size wrong.
    return state->deltaSize / sector <= behind / 4;
}

// Moves the entry behind the header, so that the layers beneath see a file that consists of the
// patch alone: its place, its stored bytes and its unpacked size.
bool AdjustHandleBlockEntry(FileRecord* file, const DeltaState* state) {
    if (state->deltaSize == 0) {
        RecordThreadError(kErrorBadArgument, "%s - m_deltaSize is 0", "AdjustHandleBlockEntry");
        return false;
    }
    file->entry.dataOffset = state->headerOffset + kDeltaHeaderSize;
    file->entry.storedSize = file->entry.storedSize > kDeltaHeaderSize ? file->entry.storedSize - kDeltaHeaderSize : 0;
    file->entry.fileSize = state->deltaSize;
    return true;
}

// Without a buffer the request creates a file; with one, the buffer is the header that
// ReadAndInitializeMetadata has read. In both cases the state must exist before the layer's reads
// and writes can use it.
bool DeltaOpen(IOLayer* layer, IORequest* request) {
    FileRecord* file = request->file;
    if (file == nullptr) {
        return false;
    }
    const auto* header = static_cast<const uint8_t*>(request->buffer);
    if (header == nullptr) {
        // A delta file being created: its header is written at close.
        if (!System_Kevra::PassIODown(layer, request)) {
            RecordThreadError(kErrorDeltaState, "%s - stack open error", "delta_open");
            return false;
        }
        auto* state = new (std::nothrow) DeltaState;
        if (state == nullptr) {
            return false;
        }
        state->file = file;
        state->targetSize = file->entry.fileSize;
        state->headerOffset = file->entry.dataOffset;
        file->layers.delta = state;
        return true;
    }
    auto* state = new (std::nothrow) DeltaState;
    if (state == nullptr) {
        return false;
    }
    state->file = file;
    state->deltaSize = LoadLE32(header + 8);
    std::memcpy(state->deltaDigest, header + 12, 16);
    // Target size and header offset are taken from the entry now, as AdjustHandleBlockEntry
    // overwrites both fields below.
    state->targetSize = file->entry.fileSize;
    state->headerOffset = file->entry.dataOffset;
    file->layers.delta = state;
    if (!DeltaSizesFit(file, state) || !AdjustHandleBlockEntry(file, state)) {
        RecordThreadError(kErrorDeltaState, "%s - InitializeDeltaData error", "delta_open");
        FreeDeltaState(file);
        return false;
    }
    const uint32_t sector = file->archive != nullptr ? file->archive->sectorSize : 0;
    // True when the patch spans more whole sectors than the target: with 4096-byte sectors, 9000
    // bytes of patch against 5000 of target give 2 > 1. The flag must be in the request before it
    // goes down.
    if (sector > 0 && state->deltaSize > state->targetSize && state->targetSize <= UINT32_MAX &&
        state->deltaSize / sector > state->targetSize / sector) {
        request->openFlags |= kOwnSectorTable;
    }
    bool ok = System_Kevra::PassIODown(layer, request);
    if (ok && !IsRawDeltaArchive(file)) {
        // Only the next older version is opened here; deeper levels wait for the first read.
        ok = ResolveSource(state, false);
    }
    if (!ok) {
        RecordThreadError(kErrorDeltaState, "%s - error and close", "delta_open");
        // Undone in order: the layers beneath close while the state still exists, then the state
        // goes, and last the record leaves this stack so that later requests do not reach a delta
        // layer without its state.
        IORequest close = System_Kevra::MakeIORequest(System_Kevra::kIOClose, file);
        System_Kevra::PassIODown(layer, &close);
        FreeDeltaState(file);
        file->stack = System_Kevra::IOStackManager::GetStack(0);
    }
    return ok;
}

// Marks an entry that has no place in the archive yet.
constexpr uint64_t kNoPlace = ~uint64_t(0);

// The first write carries the patch's "PTCH" and "MD5_" chunks; the file gets its place with room
// for the header in front.
bool DeltaWrite(IOLayer* layer, IORequest* request) {
    FileRecord* file = request->file;
    DeltaState* state = DeltaStateOf(file);
    if (state == nullptr) {
        return System_Kevra::PassIODown(layer, request);
    }
    if (state->written == 0) {
        const auto* data = static_cast<const uint8_t*>(request->buffer);
        // The first write must hold both chunks whole, 16 + 40 = 56 bytes; a smaller one is
        // refused even if the rest would follow.
        if (request->count < kPtchChunkSize + kMd5ChunkSize || std::memcmp(data, "PTCH", 4) != 0 ||
            std::memcmp(data + kPtchChunkSize, "MD5_", 4) != 0) {
            RecordThreadError(kErrorDeltaState, "%s - not a patch", "delta_write");
            return false;
        }
        state->patchSourceSize = LoadLE32(data + 8);
        state->patchTargetSize = LoadLE32(data + 12);
        std::memcpy(state->sourceDigest, data + kPtchChunkSize + 8, 16);
        std::memcpy(state->targetDigest, data + kPtchChunkSize + 24, 16);
        if (file->entry.dataOffset == kNoPlace && file->archive != nullptr && file->handler != nullptr) {
            // The larger of the planned size and this write is reserved, with the header on top.
            const uint64_t need = std::max<uint64_t>(file->entry.fileSize, request->count) + kDeltaHeaderSize;
            const uint64_t offset = AllocateArchiveSpace(file->archive, need, false, false);
            state->headerOffset = offset;
            state->placed = need;
            // The patch goes behind the reserved header. The handler's position is reset because
            // the entry's offset has just changed, while the MD5 blocks count from the header
            // itself.
            file->entry.dataOffset = offset + kDeltaHeaderSize;
            file->handler->ResetPosition();
            SetMD5BlockBaseOffset(file->handler->StackFile(), offset);
        }
    }
    const bool ok = System_Kevra::PassIODown(layer, request);
    if (ok) {
        // Set only after success, so a failed first write has its chunks checked again, but the
        // entry keeps its place and no second one is allocated.
        state->written = 1;
        state->bytesWritten += request->count;
    }
    return ok;
}

// A written delta gets its header in front of the patch and its entry: the target's size, the
// stored size with the header, the delta flag.
bool FinishWrittenDelta(FileRecord* file, DeltaState* state) {
    ArchiveRecord* archive = file->archive;
    // Without a place reserved by DeltaWrite there is no room in front of the patch, and a header
    // would overwrite other data.
    if (archive == nullptr || file->handler == nullptr || state->placed == 0) {
        return false;
    }
    uint8_t header[kDeltaHeaderSize] = {kDeltaHeaderSize, 0, 0, 0};
    StoreLE32(header + 4, kDeltaMarker);
    StoreLE32(header + 8, static_cast<uint32_t>(state->bytesWritten));
    // The whole-file digest layer put the patch's MD5 into the entry (when the archive keeps MD5s).
    std::memcpy(header + 12, file->entry.md5, 16);
    uint32_t count = kDeltaHeaderSize;
    if (!IOWriteRecordAt(file->handler->StackFile(), header, state->headerOffset, &count) ||
        count != kDeltaHeaderSize) {
        return false;
    }
    file->handler->SetPlannedSize(state->bytesWritten);
    // Turns the entry back from the patch to the whole file: the offset of the header, the size of
    // the target, the stored size with the header. This is the form that DeltaOpen starts from
    // when the file is read.
    file->entry.dataOffset = state->headerOffset;
    file->entry.fileSize = state->patchTargetSize;
    file->entry.storedSize = state->bytesWritten + kDeltaHeaderSize;
    file->entry.flags |= kBlockExists | kBlockDelta;
    file->entry.deltaFlag = 1;
    {
        // The mutex is held just for the change to the archive's shared block table.
        Zentrova::Lock::ScopedLock lock(&archive->mutex);
        StoreBlockEntry(archive, file->blockIndex, file->entry);
    }
    MarkArchiveRangeUsed(archive, state->headerOffset, state->placed, file->entry.storedSize, false);
    return true;
}

bool DeltaClose(IOLayer* layer, IORequest* request) {
    FileRecord* file = request->file;
    DeltaState* state = DeltaStateOf(file);
    // A file that was only read, or never written to, has nothing to finish. The header must go
    // out before the layers beneath close, since writing it needs the file's handler.
    const bool finished = state == nullptr || state->written == 0 || FinishWrittenDelta(file, state);
    if (!finished) {
        FailChangePhase(file->archive, file->name);
    }
    FreeDeltaState(file);
    // The request is passed down first in the expression, so the layers beneath close even when
    // the header could not be written.
    return System_Kevra::PassIODown(layer, request) && finished;
}

bool DeltaRead(IOLayer* layer, IORequest* request) {
    FileRecord* file = request->file;
    DeltaState* state = DeltaStateOf(file);
    if (state == nullptr || IsRawDeltaArchive(file)) {
        return System_Kevra::PassIODown(layer, request);
    }
    const uint64_t position = request->position;
    // Reading exactly at the end succeeds with 0 bytes, and beyond it fails. An empty target also
    // ends here, so an empty applied buffer below can only mean that nothing has been patched yet.
    if (position >= state->targetSize) {
        request->count = 0;
        return position == state->targetSize;
    }
    // Cut at the end of the target: 300 bytes asked for at 900 of 1000 become 100.
    const auto amount = static_cast<uint32_t>(std::min<uint64_t>(request->count, state->targetSize - position));
    request->count = amount;
    if (state->applied.empty()) {
        if (!ResolveSource(state, true)) {
            return false;
        }
        // A read of the whole target in one call is not kept, so the file is not held twice in
        // memory; a later read patches again. A partial read keeps the result in applied for the
        // reads that follow.
        if (position == 0 && amount == state->targetSize) {
            std::vector<uint8_t> whole;
            if (!PatchIntoBuffer(state, &whole)) {
                return false;
            }
            std::memcpy(request->buffer, whole.data(), amount);
            return true;
        }
        if (!PatchIntoBuffer(state, &state->applied)) {
            // Nothing may be left in the buffer after a failure, or the next read would take it
            // for the finished target.
            state->applied.clear();
            RecordThreadError(kErrorDeltaState, "%s - PatchIntoAppliedBuffer error %lld %d %llu", "Read",
                              static_cast<long long>(position), static_cast<int>(amount),
                              static_cast<unsigned long long>(state->targetSize));
            return false;
        }
    }
    std::memcpy(request->buffer, state->applied.data() + position, amount);
    return true;
}

bool DeltaGetSize(IOLayer* layer, IORequest* request) {
    DeltaState* state = DeltaStateOf(request->file);
    if (state == nullptr) {
        return System_Kevra::PassIODown(layer, request);
    }
    // The size has to match what DeltaRead delivers: the patch for a raw archive, otherwise the
    // target.
    request->value = IsRawDeltaArchive(request->file) ? state->deltaSize : state->targetSize;
    return true;
}

// ---- The delta metadata layer -------------------------------------------------------------------

bool MetadataOpen(IOLayer* layer, IORequest* request) {
    // The layers beneath open first, because reading the header needs the handler they provide.
    if (!System_Kevra::PassIODown(layer, request)) {
        return false;
    }
    FileRecord* file = request->file;
    // Other opens leave the header unread, so a damaged header shows only at the first read.
    if (((request->openFlags & kFileDeltaHeader) != 0 || IsRawDeltaArchive(file)) && !ReadAndInitializeMetadata(file)) {
        // The open fails: what the layers below made goes now, with the archive references.
        IORequest close = System_Kevra::MakeIORequest(System_Kevra::kIOClose, file);
        // Goes through file->stack and not this layer, as the header step may already have
        // replaced the stack.
        System_Kevra::CallIOLayer(file->stack, &close);
        return false;
    }
    return true;
}

bool MetadataRead(IOLayer*, IORequest* request) {
    FileRecord* file = request->file;
    // After this the stack no longer contains the metadata layer. Without that change the call
    // below would come straight back here.
    if (!ReadAndInitializeMetadata(file)) {
        return false;
    }
    // The file now reads through the delta layer's stack.
    return System_Kevra::CallIOLayer(file->stack, request);
}

bool MetadataGetSize(IOLayer*, IORequest* request) {
    if (request->file == nullptr) {
        return false;
    }
    // Until the header is read the entry still holds the target's size, the same answer that
    // DeltaGetSize gives later, so no read is needed.
    request->value = request->file->entry.fileSize;
    return true;
}

}  // namespace

// Returns the applier that was set before, so a caller can put it back.
DeltaApplier SetDeltaApplier(DeltaApplier applier) { return g_applier.exchange(applier); }

// False as well for a delta file whose header has not been read, since it has no state until then.
bool GetDeltaDigests(const FileRecord* file, uint8_t source[16], uint8_t target[16]) {
    const DeltaState* state = DeltaStateOf(file);
    if (state == nullptr) {
        return false;
    }
    std::memcpy(source, state->sourceDigest, 16);
    std::memcpy(target, state->targetDigest, 16);
    return true;
}

bool ReadAndInitializeMetadata(FileRecord* file) {
    // Files without the metadata layer, which includes those already switched to the delta layer,
    // need nothing. Callers can therefore call this for any level of a chain, and repeatedly.
    if (file == nullptr || file->stack == nullptr || (file->stack->flags & System_Kevra::kStackDeltaMetadata) == 0) {
        return true;
    }
    const int32_t blockSize = file->archive != nullptr ? static_cast<int32_t>(file->archive->header.md5ChunkSize) : 0;
    if (blockSize > 0 && !AttachMD5BlockFile(file, blockSize, 0, nullptr)) {
        return false;
    }
    // The header is stored as it is in front of the patch: read raw.
    uint8_t header[kHeaderReadSize] = {};
    // Never more than the entry stores; an entry too short for a header is refused below instead
    // of being read into its neighbour.
    const auto want = static_cast<uint32_t>(std::min<uint64_t>(kHeaderReadSize, file->entry.storedSize));
    if (file->handler == nullptr || !file->handler->ReadPhysical(header, 0, want)) {
        RecordThreadError(kErrorFileIo, "%s - fail in readFunc ", "ReadAndInitializeMetadata");
        return false;
    }
    if (want < kDeltaHeaderSize) {
        RecordThreadError(kErrorFileIo, "%s - read incomplete %d", "ReadAndInitializeMetadata", static_cast<int>(want));
        return false;
    }
    const uint32_t marker = LoadLE32(header + 4);
    // The header that FinishWrittenDelta writes has a 0 in byte 2 and the marker at byte 4.
    if (header[2] != 0 || marker != kDeltaMarker) {
        RecordThreadError(kErrorDeltaState, "%s - meta corrupted %u %d", "ReadAndInitializeMetadata", header[2],
                          static_cast<int>(marker));
        return false;
    }
    // The delta layer takes the metadata layer's place; the new handler keeps the stack file
    // (the MD5 block record) of the old one.
    const uint32_t mask = (file->stack->flags & ~System_Kevra::kStackDeltaMetadata) | System_Kevra::kStackDelta;
    IOLayer* stack = System_Kevra::IOStackManager::GetStack(mask);
    if (stack == nullptr) {
        return false;
    }
    FileRecord* stackFile = file->handler->StackFile();
    // Destroying the handlers could take the stack file with them, so it is held until the new
    // handler has it.
    AddFileReference(stackFile);
    DestroyRecordHandlers(file);
    // Must be set before the open request runs: DeltaOpen already reads the patch's digests, and
    // ReadBelowDelta walks the record's stack for that.
    file->stack = stack;
    IORequest open = System_Kevra::MakeIORequest(System_Kevra::kIOOpen, file);
    open.name = file->name;
    open.flags = System_Kevra::kRequestRecordFilled;
    open.blockIndex = file->blockIndex;
    // The header in the buffer is what makes DeltaOpen take the file as an existing delta and not
    // as one being created.
    open.buffer = header;
    open.count = kDeltaHeaderSize;
    bool ok = System_Kevra::CallIOLayer(stack, &open);
    if (ok && file->handler != nullptr) {
        file->handler->SetStackFile(stackFile);
        file->handler->ResetPosition();
    }
    // Gives back the reference taken above, whether the open succeeded or not.
    ReleaseFileRecord(stackFile);
    return ok;
}

}  // namespace Zentrova::Kevra

namespace System_Kevra {

// The operations stand in the order of the request kinds. ReadBelowDelta relies on DeltaRead being
// in the kIORead slot.
const IOLayer DeltaLayer = {
    kStackDelta,
    nullptr,
    {{&Zentrova::Kevra::DeltaOpen, &Zentrova::Kevra::DeltaClose, &Zentrova::Kevra::DeltaRead,
      &Zentrova::Kevra::DeltaWrite, nullptr,
      &Zentrova::Kevra::DeltaGetSize, nullptr, nullptr, nullptr, nullptr, nullptr}},
};

// Takes part in opening, reading and asking for the size; once the header is read, DeltaLayer
// stands in its place.
const IOLayer DeltaMetadataLayer = {
    kStackDeltaMetadata,
    nullptr,
    {{&Zentrova::Kevra::MetadataOpen, nullptr, &Zentrova::Kevra::MetadataRead, nullptr, nullptr,
      &Zentrova::Kevra::MetadataGetSize, nullptr, nullptr, nullptr, nullptr, nullptr}},
};

}  // namespace System_Kevra

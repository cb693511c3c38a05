// The MD5 block layer (mask bit 0x4000). In an archive with an MD5 block size B, each file's stored
// data is followed by the MD5 of every B-byte block of it. The layer serves the record that sits
// between a file's IO handler and the archive's host file: every block a read touches is checked
// against its digest (a bad block goes to the record's error handler for repair), writes keep the
// digests up to date and the list is written behind the data at close, and span requests widen to
// whole blocks.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "System/Hash/Digest.h"
#include "System/Kevra/Archive.h"
#include "System/Kevra/ArchiveLayer.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/ErrorHandlers.h"
#include "System/Kevra/IOHandlers.h"
#include "System/Kevra/IOLayers.h"
#include "System/Kevra/Library.h"

namespace System_Kevra {

struct Md5BlockState;

namespace {

using Zentrova::Kevra::RecordThreadError;

constexpr uint32_t kOpenForWrite = 0x4;
constexpr uint32_t kBypassBit = 0x1;
constexpr int kRepairAttempts = 3;

}  // namespace

struct Md5BlockState {
    std::vector<uint8_t> digests;  // empty until loaded (or made for writing)
    uint32_t blockSize = 0;
    uint64_t storedSize = 0;
    uint64_t blockCount = 0;
    FileRecord* source = nullptr;  // the file whose stored data this is (not referenced)
    FileRecord* host = nullptr;    // the archive's host file record (referenced)
    bool writing = false;
    uint64_t written = 0;          // the high-water mark of writes

    uint64_t base = 0;
    bool followsSource = false;  // opened before the file had a place: the writer's placing sets it
    bool spanChecked = false;    // the stored bytes and their digests were found inside the host file

    // Where the stored data starts in the archive. A delta file's header read moves its entry past
    // the header; the blocks stay where the stored data starts.
    uint64_t Base() const { return followsSource ? source->entry.dataOffset : base; }
    uint32_t BlockLength(uint64_t index) const {
        const uint64_t start = index * blockSize;
        return static_cast<uint32_t>(std::min<uint64_t>(blockSize, storedSize - start));
    }
    void Resize(uint64_t size) {
        storedSize = size;
        blockCount = (size + blockSize - 1) / blockSize;
        digests.resize(blockCount * 16, 0);
    }

};

namespace {

Md5BlockState* StateOf(const FileRecord* record) {
    return record != nullptr ? static_cast<Md5BlockState*>(record->layers.md5Block) : nullptr;
}

bool RawRead(Md5BlockState* state, void* buffer, uint64_t relative, uint32_t amount) {
    uint32_t count = amount;
    return amount == 0 ||
           (Zentrova::Kevra::IOReadRecordAt(state->host, buffer, state->Base() + relative, &count) && count == amount);
}

bool RawWrite(Md5BlockState* state, const void* buffer, uint64_t relative, uint32_t amount) {
    uint32_t count = amount;
    return amount == 0 ||
           (Zentrova::Kevra::IOWriteRecordAt(state->host, buffer, state->Base() + relative, &count) && count == amount);
}

bool AllZero(const uint8_t* digest) {
    return std::all_of(digest, digest + 16, [](uint8_t byte) { return byte == 0; });
}

bool Matches(const uint8_t* data, uint32_t length, const uint8_t* expected) {
    uint8_t found[16];
    Zentrova::MD5::Hash(found, data, length);
    return std::memcmp(found, expected, 16) == 0;
}

// The block's data against its digest; a mismatch is handed to the error handler up to three times.
bool ValidateBlock(FileRecord* record, Md5BlockState* state, uint8_t* data, uint64_t index, uint32_t length) {
    uint8_t* expected = state->digests.data() + index * 16;
    if ((state->writing && AllZero(expected)) || Matches(data, length, expected)) {
        return true;
    }
    for (int attempt = 1; attempt <= kRepairAttempts && record->errorHandler != nullptr; ++attempt) {
        bool repaired = false;
        if (record->handler != nullptr) {
            record->handler->ResetPosition();  // the repair marks ranges from the data's current place
        }
        if (record->errorHandler->HandleMD5BlockError(record, data, state->storedSize, static_cast<uint32_t>(index),
                                                      state->blockSize, length, expected)) {
            repaired = Matches(data, length, expected);
        }
        RecordThreadError(Zentrova::Kevra::kErrorVerifyFailed, "%s - ValidateBlock fail %d %d %d %d", "ValidateBlock",
                          static_cast<int>(index), static_cast<int>(length), attempt, repaired ? 1 : 0);
        if (repaired) {
            return true;
        }
    }
    return false;
}

// Whether the stored bytes and their digest list (16 bytes a block) lie inside the host file: a size
// from the tables is trusted with no allocation before that.
bool SpanInsideHost(Md5BlockState* state) {
    if (state->spanChecked) {
        return true;
    }
    uint64_t hostSize = 0;
    const uint64_t base = state->Base();
    if (state->blockCount > (UINT64_MAX - state->storedSize) / 16 || !Zentrova::Kevra::IOGetSize(state->host, &hostSize) ||
        base > hostSize || state->storedSize + state->blockCount * 16 > hostSize - base) {
        return false;
    }
    state->spanChecked = true;
    return true;
}

bool LoadDigests(Md5BlockState* state) {
    if (!state->digests.empty() || state->blockCount == 0) {
        return true;
    }
    if (!SpanInsideHost(state)) {
        return false;
    }
    state->digests.resize(state->blockCount * 16);
    constexpr uint64_t kPiece = uint64_t(1) << 30;  // a read's count is 32 bits
    for (uint64_t at = 0; at < state->digests.size(); at += kPiece) {
        const auto piece = static_cast<uint32_t>(std::min<uint64_t>(kPiece, state->digests.size() - at));
        if (!RawRead(state, state->digests.data() + at, state->storedSize + at, piece)) {
            state->digests.clear();
            return false;
        }
    }
    return true;
}

// Checks the blocks [first, last] held in blocks (whole blocks from the first one's start).
bool ValidateRead(FileRecord* record, Md5BlockState* state, uint8_t* blocks, uint64_t first, uint64_t last,
                  int mode, uint64_t position) {
    bool ok = LoadDigests(state);
    for (uint64_t index = first; ok && index <= last; ++index) {
        ok = ValidateBlock(record, state, blocks + (index - first) * state->blockSize, index, state->BlockLength(index));
    }
    if (!ok) {
        RecordThreadError(Zentrova::Kevra::kErrorVerifyFailed, "%s - InitializeMD5Buffer fail %d %lld", "ValidateRead",
                          mode, static_cast<long long>(position));
        if (!state->writing) {
            state->digests.clear();  // loaded again by the next read
        }
    }
    return ok;
}

bool Md5Open(IOLayer*, IORequest* request) {
    FileRecord* record = request->file;
    FileRecord* source = request->source;
    if (record == nullptr || source == nullptr || request->blockSize <= 0 || source->archive == nullptr ||
        source->archive->hostFile == nullptr || source->archive->hostFile->record == nullptr) {
        return false;
    }
    auto* state = new (std::nothrow) Md5BlockState;
    if (state == nullptr) {
        return false;
    }
    state->blockSize = static_cast<uint32_t>(request->blockSize);
    state->source = source;
    state->base = source->entry.dataOffset;
    state->followsSource = source->entry.dataOffset == ~uint64_t(0);
    state->host = source->archive->hostFile->record;
    Zentrova::Kevra::AddFileReference(state->host);
    state->writing = (request->openFlags & kOpenForWrite) != 0;
    // A file being created has no stored size yet: its writes make it.
    const uint64_t stored = source->entry.storedSize != 0 ? source->entry.storedSize
                            : state->writing            ? 0
                                                        : source->entry.fileSize;
    state->storedSize = stored;
    state->blockCount = (stored + state->blockSize - 1) / state->blockSize;
    if (state->writing) {
        if (stored > 0 && !state->followsSource && !SpanInsideHost(state)) {
            Zentrova::Kevra::ReleaseFileRecord(state->host);
            delete state;
            return false;
        }
        state->digests.assign(state->blockCount * 16, 0);
    }
    record->entry = source->entry;
    record->layers.md5Block = state;
    // The handler above asks its stack file where the host's bytes and storage are.
    record->baseFile = state->host->baseFile;
    record->viewOffset = state->host->viewOffset;
    record->archive = source->archive;  // for labels only: the source holds the reference
    // The raw handler the repairs mark and re-read through, and the handler that repairs.
    record->handler = new (std::nothrow) IOHandler(record, state->host);
    record->errorHandler = Zentrova::Kevra::RepairDisabled()
                               ? new (std::nothrow) Zentrova::Kevra::KvrErrorHandler()
                               : new (std::nothrow) Zentrova::Kevra::KvrRepairOnDemandErrorHandler();
    return record->handler != nullptr && record->errorHandler != nullptr;
}

bool Md5Close(IOLayer*, IORequest* request) {
    FileRecord* record = request->file;
    Md5BlockState* state = StateOf(record);
    if (state == nullptr) {
        return true;
    }
    bool ok = true;
    if (state->writing) {
        // The writer's finish settled the stored size; the last block is digested at its final length.
        const uint64_t stored = state->source->entry.storedSize != 0 ? state->source->entry.storedSize : state->written;
        state->storedSize = 0;
        state->Resize(stored);
        state->digests.resize(state->blockCount * 16);
        if (state->blockCount > 0) {
            const uint64_t last = state->blockCount - 1;
            const uint32_t length = state->BlockLength(last);
            std::vector<uint8_t> block(length);
            ok = RawRead(state, block.data(), last * state->blockSize, length);
            Zentrova::MD5::Hash(state->digests.data() + last * 16, block.data(), length);
            ok = ok && RawWrite(state, state->digests.data(), state->storedSize,
                                static_cast<uint32_t>(state->blockCount * 16));
        }
        if (!ok) {
            Zentrova::Kevra::FailChangePhase(state->source->archive, state->source->name);
        }
    }
    Zentrova::Kevra::DestroyRecordHandlers(record);
    record->baseFile = nullptr;  // the host's, not this record's
    record->archive = nullptr;
    Zentrova::Kevra::ReleaseFileRecord(state->host);
    delete state;
    record->layers.md5Block = nullptr;
    return ok;
}

bool Md5Read(IOLayer* layer, IORequest* request) {
    FileRecord* record = request->file;
    Md5BlockState* state = StateOf(record);
    if (state == nullptr || (request->flags & kBypassBit) != 0) {
        return PassIODown(layer, request);
    }
    const uint64_t base = state->Base();
    if (request->position < base || request->position - base > state->storedSize) {
        return false;
    }
    const uint64_t position = request->position - base;
    if (!state->writing && !SpanInsideHost(state)) {
        RecordThreadError(Zentrova::Kevra::kErrorVerifyFailed, "%s - InitializeMD5Buffer fail %d %lld", "ValidateRead",
                          position == 0 && request->count >= state->storedSize ? 0 : 1, static_cast<long long>(position));
        return false;
    }
    const uint64_t end = std::min<uint64_t>(position + request->count, state->storedSize);
    const auto amount = static_cast<uint32_t>(end - position);
    request->count = amount;
    if (amount == 0) {
        return true;
    }
    if (position + amount > state->storedSize) {
        return false;
    }
    const uint64_t first = position / state->blockSize;
    const uint64_t last = (end - 1) / state->blockSize;
    const uint64_t blocksStart = first * state->blockSize;
    const uint64_t blocksEnd = std::min<uint64_t>((last + 1) * state->blockSize, state->storedSize);
    auto* caller = static_cast<uint8_t*>(request->buffer);
    // Whole blocks go straight into the caller's buffer; partly covered ones through a copy.
    const int mode = position == 0 && end == state->storedSize ? 0 : first == last ? 1 : 2;
    if (blocksStart == position && blocksEnd == end) {
        return RawRead(state, caller, position, amount) && ValidateRead(record, state, caller, first, last, mode, position);
    }
    std::vector<uint8_t> blocks(blocksEnd - blocksStart);
    if (!RawRead(state, blocks.data(), blocksStart, static_cast<uint32_t>(blocks.size())) ||
        !ValidateRead(record, state, blocks.data(), first, last, mode, position)) {
        return false;
    }
    std::memcpy(caller, blocks.data() + (position - blocksStart), amount);
    return true;
}

bool Md5Write(IOLayer*, IORequest* request) {
    FileRecord* record = request->file;
    Md5BlockState* state = StateOf(record);
    if (state == nullptr) {
        return false;
    }
    const uint64_t base = state->Base();
    if (request->position < base) {
        return false;
    }
    const uint64_t position = request->position - base;
    const uint32_t amount = request->count;
    const uint64_t end = position + amount;
    if (!state->writing) {
        state->writing = true;
        if (!LoadDigests(state)) {
            state->digests.assign(state->blockCount * 16, 0);
        }
    }
    if (end > state->storedSize) {
        state->Resize(end);
    }
    // A gap behind the written data is filled with zeros first.
    const std::vector<uint8_t> zeros(state->blockSize, 0);
    while (state->written < position) {
        const auto fill = static_cast<uint32_t>(std::min<uint64_t>(state->blockSize, position - state->written));
        if (!RawWrite(state, zeros.data(), state->written, fill)) {
            return false;
        }
        state->written += fill;
    }
    const auto* data = static_cast<const uint8_t*>(request->buffer);
    if (amount > 0) {
        const uint64_t first = position / state->blockSize;
        const uint64_t last = (end - 1) / state->blockSize;
        std::vector<uint8_t> block(state->blockSize);
        for (uint64_t index = first; index <= last; ++index) {
            const uint64_t start = index * state->blockSize;
            const uint32_t length = state->BlockLength(index);
            uint8_t* digest = state->digests.data() + index * 16;
            if (start >= position && start + length <= end) {
                Zentrova::MD5::Hash(digest, data + (start - position), length);
                continue;
            }
            // A partly covered block: what it holds below the high-water mark, then the new bytes.
            std::fill(block.begin(), block.end(), 0);
            const uint64_t held = state->written > start ? std::min<uint64_t>(state->written - start, length) : 0;
            if (held > 0 && !RawRead(state, block.data(), start, static_cast<uint32_t>(held))) {
                return false;
            }
            const uint64_t from = std::max(start, position);
            const uint64_t to = std::min<uint64_t>(start + length, end);
            std::memcpy(block.data() + (from - start), data + (from - position), to - from);
            Zentrova::MD5::Hash(digest, block.data(), length);
        }
    }
    if (!RawWrite(state, data, position, amount)) {
        return false;
    }
    state->written = std::max(state->written, end);
    return true;
}

bool Md5GetSize(IOLayer* layer, IORequest* request) {
    Md5BlockState* state = StateOf(request->file);
    return state != nullptr ? Zentrova::Kevra::IOGetSize(state->host, &request->value) : PassIODown(layer, request);
}

bool Md5Span(IOLayer* layer, IORequest* request) {
    Md5BlockState* state = StateOf(request->file);
    if (state == nullptr) {
        return PassIODown(layer, request);
    }
    const uint64_t start = request->position / state->blockSize * state->blockSize;
    const uint64_t end = std::min<uint64_t>(
        (request->position + request->count + state->blockSize - 1) / state->blockSize * state->blockSize,
        state->storedSize);
    request->position = start;
    request->count = end > start ? static_cast<uint32_t>(end - start) : 0;
    return true;
}

}  // namespace

const IOLayer Md5BlockLayer = {
    kStackMd5Block,
    nullptr,
    {{&Md5Open, &Md5Close, &Md5Read, &Md5Write, nullptr, &Md5GetSize, nullptr, nullptr, nullptr, nullptr, &Md5Span}},
};

}  // namespace System_Kevra

namespace Zentrova::Kevra {

bool SetMD5BlockBaseOffset(FileRecord* md5Record, uint64_t base) {
    auto* state = static_cast<System_Kevra::Md5BlockState*>(md5Record != nullptr ? md5Record->layers.md5Block : nullptr);
    if (state == nullptr) {
        return false;
    }
    state->base = base;
    state->followsSource = false;
    return true;
}

bool AttachMD5BlockFile(FileRecord* file, int32_t blockSize, uint32_t openFlags, void*) {
    if (file == nullptr) {
        return false;
    }
    if (blockSize <= 0 || file->handler == nullptr) {
        return true;
    }
    FileRecord* md5 = nullptr;
    if (!OpenMD5BlockFile(file, blockSize, openFlags, &md5)) {
        return false;
    }
    file->handler->SetStackFile(md5);
    ReleaseFileRecord(md5);
    return true;
}

}  // namespace Zentrova::Kevra

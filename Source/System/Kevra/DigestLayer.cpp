// The whole-file digest layer (mask bit 0x8): a CRC-32 and/or an MD5 over a file's logical data
// while it is read or written in order. Written files get their sums stored in their entry; read
// files with the changed mark are verified against their expected MD5 once the last byte is read,
// and a mismatch goes to the library's report callback with the chain of archives that delivered
// the file. A verification that stops part way is kept in the archive and resumed by the next open.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "System/Hash/Digest.h"
#include "System/Kevra/Archive.h"
#include "System/Kevra/ArchiveOpen.h"
#include "System/Kevra/DeltaFile.h"
#include "System/Kevra/IOLayers.h"
#include "System/Kevra/Library.h"
#include "System/Kevra/SFile.h"
#include "System/Kevra/StreamingServices.h"
#include "System/String/String.h"

namespace System_Kevra {

namespace {

using Zentrova::Kevra::ArchiveRecord;

constexpr uint32_t kOpenForWrite = 0x4;
constexpr uint32_t kSumCrc32 = 0x1;
constexpr uint32_t kSumMd5 = 0x4;
constexpr uint32_t kCatchUpPiece = 1024;
constexpr size_t kReportSize = 4096;

enum class DigestKind : uint8_t { kVerify, kStore };

struct DigestState {
    uint32_t crc32 = 0;
    Zentrova::MD5 md5{};
    uint64_t digested = 0;
    uint64_t size = 0;
    DigestKind kind = DigestKind::kStore;
    bool useCrc = false;
    bool useMd5 = false;
    uint8_t expected[16] = {};
    bool finished = false;
    bool reported = false;  // the file failed its verification: its last bytes do not read again

    void Update(const void* bytes, size_t count) {
        if (useCrc) {
            crc32 = static_cast<uint32_t>(::crc32(crc32, static_cast<const Bytef*>(bytes), static_cast<uInt>(count)));
        }
        if (useMd5) {
            Zentrova::MD5::Update(&md5, bytes, count);
        }
    }
    void Reset() {
        crc32 = 0;
        Zentrova::MD5::Init(&md5);
        digested = 0;
    }
};

DigestState* StateOf(const FileRecord* record) { return static_cast<DigestState*>(record->digestState); }

ArchiveRecord* Tables(const FileRecord* record) {
    return record->archive != nullptr ? Zentrova::Kevra::TableArchive(record->archive) : nullptr;
}

// The name of the archive a level came from, for the report.
void AppendLevel(std::string* report, const FileRecord* level) {
    char name[Zentrova::Kevra::kArchiveNameSize] = {};
    if (level->archive == nullptr) {
        *report += "<<Direct File>>";
    } else if (SFileGetArchiveFullName(level->archive->handle, name, sizeof(name)) && name[0] != '\0') {
        *report += name;
    } else {
        *report += level->archive->name;
    }
    *report += "\n";
}

void Report(const FileRecord* record, const uint8_t computed[16], uint64_t size) {
    std::string report;
    for (int i = 0; i < 16; ++i) {
        report += Zentrova::String::HexDigit(computed[i] >> 4);
        report += Zentrova::String::HexDigit(computed[i]);
    }
    char line[64];
    Zentrova::String::Printf(line, sizeof(line), " %lld %d\n", static_cast<long long>(size),
                             Zentrova::Kevra::StreamingIsEnabled() ? 1 : 0);
    report += line;
    for (const FileRecord* level = record; level != nullptr;) {
        AppendLevel(&report, level);
        const Zentrova::Kevra::DeltaState* delta = Zentrova::Kevra::DeltaStateOf(level);
        if (delta == nullptr) {
            break;
        }
        if (delta->source == nullptr || delta->source->record == nullptr) {
            report += "<<Broken Delta File Found>>\n";
            break;
        }
        level = delta->source->record;
    }
    if (report.size() > kReportSize - 1) {
        report.resize(kReportSize - 1);
    }
    if (Zentrova::Kevra::MD5ReportCallback callback = Zentrova::Kevra::Library().md5Report.load()) {
        callback(record->name != nullptr ? record->name : "", report.c_str());
    }
}

// Runs when the digested position reaches the size; onePiece: the file was digested by one
// request from position 0.
bool Finish(FileRecord* record, DigestState* state, bool onePiece) {
    state->finished = true;
    ArchiveRecord* tables = Tables(record);
    if (state->kind == DigestKind::kStore) {
        uint8_t md5[16];
        Zentrova::MD5::Final(&state->md5, md5);
        if (state->useCrc) {
            record->entry.crc32 = state->crc32;
        }
        if (state->useMd5) {
            std::memcpy(record->entry.md5, md5, 16);
        }
        if (tables != nullptr && record->blockIndex != kNoBlockIndex) {
            Zentrova::Lock::ScopedLock lock(&tables->mutex);
            if (state->useCrc) {
                Zentrova::Kevra::SetEntryCRC(tables, record->blockIndex, state->crc32);
            }
            if (state->useMd5) {
                Zentrova::Kevra::SetEntryMD5(tables, record->blockIndex, md5);
            }
        }
        return true;
    }
    uint8_t computed[16];
    Zentrova::MD5::Final(&state->md5, computed);
    if (std::memcmp(computed, state->expected, 16) == 0) {
        if (tables != nullptr && record->blockIndex != kNoBlockIndex) {
            Zentrova::Lock::ScopedLock lock(&tables->mutex);
            Zentrova::Kevra::SetEntryChangedMark(tables, record->blockIndex, false);
        }
        return true;
    }
    if (onePiece && record->repaired == 0) {
        // A whole read that failed is the caller's to repair and retry: no report yet.
        state->Reset();
        state->finished = false;
        return false;
    }
    // The mark stays: a later open verifies the file again instead of trusting it.
    state->reported = true;
    Report(record, computed, state->size);
    return false;
}

// Digests the part of [position, position + count) that extends the digested position.
bool Digest(FileRecord* record, DigestState* state, uint64_t position, const uint8_t* bytes, uint64_t count) {
    if (state->finished || position > state->digested || position + count <= state->digested) {
        return true;
    }
    const uint64_t skip = state->digested - position;
    const uint64_t part = count - skip;
    const bool onePiece = state->digested == 0 && position == 0 && part >= state->size;
    state->Update(bytes + skip, part);
    if (state->digested + part >= state->size && !Finish(record, state, onePiece)) {
        return false;
    }
    state->digested += part;
    return true;
}

bool ReadBelow(IOLayer* layer, FileRecord* record, void* buffer, uint64_t position, uint32_t* count) {
    IORequest read = MakeIORequest(kIORead, record);
    read.buffer = buffer;
    read.position = position;
    read.count = *count;
    const bool ok = PassIODown(layer, &read);
    *count = read.count;
    return ok;
}

bool DigestOpen(IOLayer* layer, IORequest* request) {
    FileRecord* record = request->file;
    const auto* entry = static_cast<const Zentrova::Kevra::FileEntry*>(request->entry);
    if (!PassIODown(layer, request) || record == nullptr) {
        return false;
    }
    if (record->digestState != nullptr) {
        return true;  // a delta file's second open (its new stack) keeps the digest so far
    }
    const uint64_t size = entry != nullptr ? entry->fileSize : record->entry.fileSize;
    const bool writing = (request->openFlags & kOpenForWrite) != 0;
    ArchiveRecord* tables = Tables(record);
    auto* state = new (std::nothrow) DigestState;
    if (state == nullptr) {
        return true;  // no digest: the file reads unverified rather than not at all
    }
    state->size = size;
    Zentrova::MD5::Init(&state->md5);
    if (record->entry.changedMark != 0 && Zentrova::Kevra::Library().md5Tracking.load() != 0 && !writing) {
        state->kind = DigestKind::kVerify;
        state->useMd5 = true;
        std::memcpy(state->expected, record->entry.md5, 16);
        if (tables != nullptr) {
            Zentrova::Lock::ScopedLock lock(&tables->mutex);
            if (record->name != nullptr) {
                PathValueMap::Find(&tables->names, record->name, state->expected);
            }
            auto& saved = tables->partialVerifications;
            for (auto it = saved.begin(); it != saved.end(); ++it) {
                if (it->blockIndex == record->blockIndex) {
                    state->digested = it->digested;
                    std::memcpy(&state->md5, it->md5Context, sizeof(state->md5));
                    state->crc32 = it->crc32;
                    saved.erase(it);
                    break;
                }
            }
        }
    } else {
        const uint32_t sums = tables != nullptr ? tables->checksumFlags.load() : 0;
        state->useCrc = (sums & kSumCrc32) != 0;
        state->useMd5 = (sums & kSumMd5) != 0;
        if (!state->useCrc && !state->useMd5) {
            delete state;
            return true;
        }
    }
    record->digestState = state;
    return true;
}

bool DigestClose(IOLayer* layer, IORequest* request) {
    FileRecord* record = request->file;
    DigestState* state = record != nullptr ? StateOf(record) : nullptr;
    if (state != nullptr) {
        ArchiveRecord* tables = Tables(record);
        if (state->kind == DigestKind::kVerify && !state->finished && state->digested > 0 &&
            state->digested < state->size && tables != nullptr) {
            Zentrova::Kevra::PartialVerification saved{};
            saved.blockIndex = record->blockIndex;
            saved.digested = state->digested;
            std::memcpy(saved.md5Context, &state->md5, sizeof(saved.md5Context));
            saved.crc32 = state->crc32;
            Zentrova::Lock::ScopedLock lock(&tables->mutex);
            tables->partialVerifications.push_back(saved);
        }
        delete state;
        record->digestState = nullptr;
    }
    return PassIODown(layer, request);
}

bool DigestRead(IOLayer* layer, IORequest* request) {
    FileRecord* record = request->file;
    DigestState* state = record != nullptr ? StateOf(record) : nullptr;
    const uint64_t position = request->position;
    if (state != nullptr && !state->finished && position > state->digested) {
        // Catch up on a short gap; a long jump leaves the file unverified by this open.
        const uint64_t gap = position - state->digested;
        if (gap <= kCatchUpPiece || gap <= state->size / 10) {
            uint8_t piece[kCatchUpPiece];
            while (state->digested < position) {
                uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kCatchUpPiece, position - state->digested));
                const uint64_t at = state->digested;
                if (!ReadBelow(layer, record, piece, at, &count) || count == 0) {
                    return false;
                }
                if (!Digest(record, state, at, piece, count)) {
                    return false;
                }
            }
        }
    }
    if (!PassIODown(layer, request)) {
        return false;
    }
    if (state != nullptr && state->reported && position + request->count >= state->size) {
        return false;  // a retry of the read that completed a corrupt file must not hide it
    }
    return state == nullptr || Digest(record, state, position, static_cast<const uint8_t*>(request->buffer),
                                      request->count);
}

bool DigestWrite(IOLayer* layer, IORequest* request) {
    FileRecord* record = request->file;
    // The archive layer writes at the record's position; the bytes land there.
    const uint64_t position = record != nullptr ? record->position : 0;
    if (!PassIODown(layer, request)) {
        return false;
    }
    DigestState* state = record != nullptr ? StateOf(record) : nullptr;
    if (state == nullptr) {
        return true;
    }
    return Digest(record, state, position, static_cast<const uint8_t*>(request->buffer), request->count);
}

bool DigestSetEndOfFile(IOLayer* layer, IORequest* request) {
    if (!PassIODown(layer, request)) {
        return false;
    }
    if (DigestState* state = request->file != nullptr ? StateOf(request->file) : nullptr) {
        state->size = request->value;
    }
    return true;
}

}  // namespace

const IOLayer DigestLayer = {
    kStackDigest,
    nullptr,
    {{&DigestOpen, &DigestClose, &DigestRead, &DigestWrite, nullptr, nullptr, &DigestSetEndOfFile, nullptr, nullptr,
      nullptr, nullptr}},
};

}  // namespace System_Kevra

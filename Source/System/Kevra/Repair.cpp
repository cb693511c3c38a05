/*
 * Repairs damaged table sections and headers by marking their bytes remote, so that they are
 * fetched again, and then checking what a new read returns. The handlers log the damage and go
 * through RepairChunkChecked, which asks for writable storage before RepairChunk marks the range.
 * The two handlers that are given a buffer then re-read it themselves; the third leaves the
 * reading to its caller. Hooks sit in process-wide atomics, and the repaired hook is called once
 * the range is marked, before the new bytes have been verified.
 */
#include "System/Kevra/Repair.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "System/Hash/Digest.h"
#include "System/Kevra/Archive.h"
#include "System/Kevra/ArchiveHeader.h"
#include "System/Kevra/ArchiveOpen.h"
#include "System/Kevra/ErrorHandlers.h"
#include "System/Kevra/Library.h"
#include "System/Kevra/StreamingServices.h"
#include "System/Log/Log.h"
#include "System/String/String.h"

namespace Zentrova::Kevra {

namespace {

// Limit of re-reads after one marking; the range is not marked again between them.
constexpr int kRereads = 3;

// Each pointer is atomic by itself, so hooks can be replaced while another thread repairs.
std::atomic<RepairDetectedHook> g_detected{nullptr};
std::atomic<RepairFailedHook> g_failed{nullptr};
std::atomic<RepairedHook> g_repaired{nullptr};

// Holds the text inside the object. A temporary such as Label(record).text lives to the end of the
// full expression, which is long enough for a log call.
struct Label {
    char text[2 * kArchiveNameSize + 8];
    explicit Label(const FileRecord* record) { FormatFileLabel(record, text, sizeof(text)); }
};

// "S-A-<archive>;F-<file>;" for a repaired section.
struct SectionTag {
    char text[1024];
    explicit SectionTag(const FileRecord* record) {
        const char* file = record != nullptr && record->name != nullptr ? record->name : "";
        // A record without an archive gives its own name for both parts, so a host file named
        // x.kvr gets the tag "S-A-x.kvr;F-x.kvr;".
        const char* archive = record != nullptr && record->archive != nullptr ? record->archive->name : file;
        Zentrova::String::Printf(text, sizeof(text), "S-A-%s;F-%s;", archive, file);
    }
};

// Writes the high half of each byte first: 16 bytes give 32 digits, and the 33rd place takes the
// terminator.
void Hex(const uint8_t digest[16], char out[33]) {
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = Zentrova::String::HexDigit(digest[i] >> 4);
        out[2 * i + 1] = Zentrova::String::HexDigit(digest[i]);
    }
    out[32] = '\0';
}

}  // namespace

void NotifyRepairDetected(const char* event, uint64_t offset, uint32_t length) {
    // The pointer is loaded once and called through the local copy, so a hook removed between the
    // test and the call cannot turn into a null call.
    if (RepairDetectedHook detected = g_detected.load()) {
        detected(event, offset, length);
    }
}

void NotifyRepairFailed(const char* tag, uint64_t offset, uint32_t length, const char* error) {
    if (RepairFailedHook failed = g_failed.load()) {
        failed(tag, offset, length, error);
    }
}

void NotifyRepaired(const char* tag, uint64_t offset, uint32_t length) {
    if (RepairedHook repaired = g_repaired.load()) {
        repaired(tag, offset, length);
    }
}

void RepairLog(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Zentrova::Log::VPrintf(0, kRepairLogName, format, arguments);
    va_end(arguments);
}

bool HasWritableStorage(const FileRecord* record) {
    const Zentrova::Storage::HostFileStorage* storage =
        record != nullptr ? Zentrova::Storage::FindHostFileStorage(record->baseFile) : nullptr;
    // A null record and a base file without streaming storage end in the same refusal and log line
    // as read-only storage.
    if (storage != nullptr && storage->IsWritable()) {
        return true;
    }
    RepairLog("Could not repair because the storage file (\"%s\") is readonly.\n", Label(record).text);
    return false;
}

bool RepairChunk(FileHandle* file, uint64_t offset, uint32_t length) {
    FileRecord* record = RecordOf(file);
    const Label label(record);
    // The formats use %lld, and variadic arguments are not converted to fit, so the type has to
    // match here.
    const auto at = static_cast<long long>(offset);
    RepairLog("Detected bad section: file = %s, offset = %lld, length = %d\n", label.text, at, static_cast<int>(length));
    if (RepairDetectedHook detected = g_detected.load()) {
        detected("Section_corrupted", offset, length);
    }
    // Logs and hooks keep the caller's offset, while the marking needs the position in the base
    // file: with a view offset of 512, offset 100 is marked at 612.
    const uint64_t position = offset + (record != nullptr ? record->viewOffset : 0);
    const SectionTag tag(record);
    if (record != nullptr && MarkStreamedRangeRemote(record->baseFile, position, length, 0)) {
        RepairLog("Repaired bad section: file = %s, offset = %lld, length = %d\n", label.text, at,
                  static_cast<int>(length));
        if (RepairedHook repaired = g_repaired.load()) {
            repaired(tag.text, offset, length);
        }
        // True says that the range was marked; nothing has been read again yet.
        return true;
    }
    RepairLog("Failed to repair bad section: file = %s, offset = %lld, length = %d\n", label.text, at,
              static_cast<int>(length));
    if (RepairFailedHook failed = g_failed.load()) {
        failed(tag.text, offset, length, "make_remote_error");
    }
    RecordThreadError(kErrorVerifyFailed, "%s - Failed to repair bad section: file = %s, offset = %lld, length = %d",
                      "RepairChunk", label.text, at, static_cast<int>(length));
    return false;
}

bool RepairChunkChecked(FileHandle* file, uint64_t offset, uint32_t length) {
    // The storage is tested first, so on read-only storage nothing is marked and the detected hook
    // is not called.
    return HasWritableStorage(RecordOf(file)) && RepairChunk(file, offset, length);
}

bool HandleLoadAndVerify(FileHandle* host, void* buffer, uint64_t offset, uint32_t length,
                         const uint8_t expected[16]) {
    const Label label(RecordOf(host));
    const auto at = static_cast<long long>(offset);
    RepairLog("Detected Kevra B/H table error: file = %s, offset = %lld, length = %d\n", label.text, at,
              static_cast<int>(length));
    // Re-reading makes sense only after a successful marking, so a failure here ends the repair
    // without touching the buffer.
    if (!RepairChunkChecked(host, offset, length)) {
        return false;
    }
    for (int attempt = 0; attempt < kRereads; ++attempt) {
        uint32_t count = 0;
        // Zeroed for each attempt, so a failed or short read is reported with a digest of zeros
        // and not with leftover bytes.
        uint8_t found[16] = {};
        // The expected MD5 covers the whole section, so a short read is not hashed. The buffer
        // must hold length bytes and is overwritten by the attempts; after a false result its
        // contents are not verified.
        if (ReadArchiveBlock(host, buffer, offset, length, &count) && count == length) {
            Zentrova::MD5::Hash(found, buffer, length);
            if (std::memcmp(found, expected, 16) == 0) {
                RepairLog("Successfully re-read and verify the bad section: file = %s, offset = %lld, length = %d\n",
                          label.text, at, static_cast<int>(length));
                return true;
            }
        }
        char wanted[33];
        char got[33];
        Hex(expected, wanted);
        Hex(found, got);
        RecordThreadError(kErrorVerifyFailed, "%s - fail md5 verification %s %s", "HandleLoadAndVerify", wanted, got);
        RepairLog("Failed to re-read and verify the bad section: file = %s, offset = %lld, length = %d\n", label.text,
                  at, static_cast<int>(length));
    }
    return false;
}

bool HandleKVRHeaderV3Error(FileHandle* host, uint8_t* block, uint64_t blockOffset, uint32_t count, size_t headerAt) {
    const Label label(RecordOf(host));
    const auto at = static_cast<long long>(blockOffset);
    RepairLog("Detected Kevra v3 header error: file = %s, offset = %lld, length = %d\n", label.text, at,
              static_cast<int>(count));
    // The whole header must lie inside the block before anything is marked: a 208-byte header at
    // 512 needs a count of at least 720.
    if (count < kHeaderSizeV3 || headerAt + kHeaderSizeV3 > count || !RepairChunkChecked(host, blockOffset, count)) {
        return false;
    }
    for (int attempt = 0; attempt < kRereads; ++attempt) {
        uint32_t read = 0;
        if (ReadArchiveBlock(host, block, blockOffset, count, &read) && read == count) {
            // Decoded anew on each attempt, because the fields read earlier came from the damaged
            // block. The hash is tested last, once version and size show a header of the expected
            // form.
            ArchiveHeader header{};
            DecodeArchiveHeader(block + headerAt, count - headerAt, &header);
            if (header.version >= 2 && header.headerSize >= kHeaderSizeV3 &&
                ArchiveHeaderHashMatches(block + headerAt)) {
                RepairLog("Successfully re-read and verify the bad kvr header: file = %s, offset = %lld, length = %d\n",
                          label.text, at, static_cast<int>(count));
                // The block now holds the fresh bytes, so the caller can go on with the header at
                // the same place.
                return true;
            }
        }
        RecordThreadError(kErrorVerifyFailed,
                          "%s - Failed to re-read and verify the bad kvr header: file = %s, offset = %lld, length = %d",
                          "HandleKVRHeaderV3Error", label.text, at, static_cast<int>(count));
        RepairLog("Failed to re-read and verify the bad kvr header: file = %s, offset = %lld, length = %d\n",
                  label.text, at, static_cast<int>(count));
    }
    return false;
}

bool HandleKVRHeaderError(FileHandle* host, uint64_t offset, uint32_t length) {
    RepairLog("Detected Kevra header error: file = %s, offset = %lld, length = %d\n", Label(RecordOf(host)).text,
              static_cast<long long>(offset), static_cast<int>(length));
    // Nothing is re-read here, as no buffer is passed in. Fewer than 32 bytes are refused before
    // the marking, though the detection has been logged by then.
    return length >= 32 && RepairChunkChecked(host, offset, length);
}

}  // namespace Zentrova::Kevra

void SFileSetRepairCallbacks(Zentrova::Kevra::RepairDetectedHook detected, Zentrova::Kevra::RepairFailedHook failed,
                             Zentrova::Kevra::RepairedHook repaired) {
    // A null pointer removes a hook. The three stores are separate, so a repair running at the
    // same time may see old and new hooks mixed.
    Zentrova::Kevra::g_detected.store(detected);
    Zentrova::Kevra::g_failed.store(failed);
    Zentrova::Kevra::g_repaired.store(repaired);
}

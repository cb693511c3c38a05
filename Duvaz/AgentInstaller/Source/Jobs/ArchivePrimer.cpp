/*
 * Checks the regions carried by a primer file and copies the good ones into a streamed archive's
 * local storage. Extract runs the steps in a fixed order: Load fills the byte buffer, ParseHeader
 * fills the version and the entry table from it, and WriteToArchive opens the destination and
 * passes it to WriteToStorage. There an entry whose MD5 matches is written in one piece, while one
 * that fails goes to WriteEntryBySlots, which saves the slots that still check. Offsets and counts
 * come from the file, so Holds must approve a range before a pointer into the buffer is formed
 * from it.
 */
#include "Duvaz/AgentInstaller/Source/Jobs/ArchivePrimer.h"

#include <cstring>

#include "Duvaz/Json/Json.h"
#include "System/File/File.h"
#include "System/Hash/Digest.h"
#include "System/Kevra/ByteOrder.h"
#include "System/Kevra/FileLookup.h"
#include "System/Kevra/SFile.h"
#include "System/Streaming/FileLayer.h"
#include "System/Streaming/StorageRecord.h"
#include "System/Streaming/Startup.h"
#include "System/String/Text.h"

namespace Zentrova::Kevra {

namespace {

// With three entries the table ends at 12 + 40 * 3 = 132, its digest takes bytes 132 to 147 and
// the first entry's data can start at 148.
constexpr uint64_t kHeadSize = 12;
constexpr uint64_t kEntrySize = 40;
constexpr uint64_t kDigestSize = 16;
// The mode the destination is opened with on the file stack.
constexpr uint32_t kDestinationMode = 0x100F;
constexpr size_t kPathSize = 1024;

// Stands in for a null callback, so log_ can be called without a check.
void Silent(const char*, ...) {}

// Matches the %lld of the log formats; an offset of 2^63 or more prints as a negative number.
long long Signed(uint64_t value) { return static_cast<long long>(value); }

}  // namespace

ArchivePrimer::ArchivePrimer() : slotSize_(Zentrova::Streaming::GetSlotSize()), log_(Silent) {}

ArchivePrimer::~ArchivePrimer() = default;

void ArchivePrimer::SetLogCallback(LogCallback callback) { log_ = callback != nullptr ? callback : Silent; }

// The first comparison keeps the subtraction from wrapping, and no sum is formed that could. With
// 100 bytes held, offset 90 takes length 10 but not 11, and offset 100 takes only length 0.
bool ArchivePrimer::Holds(uint64_t offset, uint64_t length) const {
    return offset <= data_.size && length <= data_.size - offset;
}

bool ArchivePrimer::Extract(const char* primerPath, const char* destinationPath) {
    log_("Extracting archive metadata from primer (%s)\n", primerPath);
    bool result = Load(primerPath);
    if (result && !ParseHeader()) {
        log_(" Failed to parse primer header\n");
        result = false;
    }
    char destination[kPathSize];
    if (destinationPath != nullptr) {
        Zentrova::String::Copy(destination, destinationPath, sizeof destination);
    } else {
        // "game.kvr.primer" becomes "game.kvr", the archive beside the primer.
        Zentrova::String::Copy(destination, primerPath, sizeof destination);
        *Zentrova::String::FindExtension(destination) = '\0';
    }
    if (result && !WriteToArchive(destination)) {
        log_("Failed to extract primer %s to archive file\n", primerPath);
        result = false;
    }
    return result;
}

bool ArchivePrimer::Load(const char* primerPath) {
    SFileHandle* file = nullptr;
    if (!SFileOpenFile(0, primerPath, kFileLooseAtPath | kFileLooseOnly, &file) || file == nullptr) {
        log_("Failed to open primer path \"%s\"\n", primerPath);
        return false;
    }
    // The primer is held whole and its offsets are checked against a 32-bit size: one of 4 GiB or
    // more cannot be a primer.
    const uint64_t size = SFileGetFileSizeEntry(file);
    uint32_t count = 0;
    // The order of the tests matters: the size is bounded before it is narrowed to 32 bits, and
    // the buffer is sized before it is read into. A short read counts as a failure. An empty file
    // loads, and ParseHeader then refuses it.
    const bool read = size < 0x100000000ull && ResizeByteArray(data_, static_cast<uint32_t>(size)) &&
                      (data_.size == 0 || (SFileReadFile(file, data_.bytes, data_.size, &count) && count == data_.size));
    SFileCloseFile(file);
    if (!read) {
        // Leaves no partly read bytes behind for a later step to parse.
        ResizeByteArray(data_, 0);
        log_("Failed to read file \"%s\"\n", primerPath);
        return false;
    }
    return true;
}

bool ArchivePrimer::ParseHeader() {
    if (!Holds(0, kHeadSize)) {
        return false;
    }
    firstWord_ = LoadLE32(data_.bytes);
    version_ = LoadLE32(data_.bytes + 4);
    const uint64_t count = LoadLE32(data_.bytes + 8);
    // Computed in 64 bits, so even a count of 0xFFFFFFFF gives about 172 billion rather than a
    // wrapped small number, and the range check below refuses it. That check also limits how many
    // entries the resize can ask for.
    const uint64_t tableEnd = kHeadSize + kEntrySize * count;
    // The table and its digest must lie in the file before anything is read from the table.
    if (!Holds(0, tableEnd + kDigestSize)) {
        return false;
    }
    entries_.resize(count);
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* at = data_.bytes + kHeadSize + kEntrySize * i;
        Entry& entry = entries_[i];
        entry.primerOffset = LoadLE64(at);
        entry.amount = LoadLE64(at + 8);
        std::memcpy(entry.md5, at + 16, 16);
        entry.archiveOffset = LoadLE64(at + 32);
    }
    std::memcpy(headerDigest_, data_.bytes + tableEnd, kDigestSize);
    // The digest covers the head and the table but not the entries' data, which have their own
    // MD5s. Version and entries are already stored at this point, so they count only when this
    // returns true.
    return CheckMD5(data_.bytes, tableEnd, headerDigest_);
}

bool ArchivePrimer::CheckMD5(const uint8_t* bytes, uint64_t length, const uint8_t expected[16]) {
    uint8_t digest[16];
    Zentrova::MD5::Hash(digest, bytes, static_cast<size_t>(length));
    if (std::memcmp(digest, expected, sizeof digest) == 0) {
        return true;
    }
    // 32 hex digits and the terminator.
    char data[33] = {};
    char check[33] = {};
    Duvaz::Util::DigestToHex(digest, data, sizeof data);
    Duvaz::Util::DigestToHex(expected, check, sizeof check);
    log_("MD5 mismatch: data %s, check %s.", data, check);
    return false;
}

// False means either a range outside the primer or a digest mismatch; only the mismatch is logged
// here. WriteEntryBySlots therefore has to test the range again.
bool ArchivePrimer::CheckEntry(const Entry& entry) {
    if (!Holds(entry.primerOffset, entry.amount)) {
        return false;
    }
    return CheckMD5(data_.bytes + entry.primerOffset, entry.amount, entry.md5);
}

bool ArchivePrimer::WriteToArchive(const char* destinationPath) {
    Zentrova::File::FileHandle* file = nullptr;
    const bool opened = Zentrova::File::Open(destinationPath, kDestinationMode, &file) && file != nullptr;
    bool result = false;
    // A file that opens but has no streaming record is an ordinary local file and is refused
    // before anything is written to it.
    if (!opened || Zentrova::Streaming::GetStreamingRecord(file) == nullptr) {
        log_("Destination archive \"%s\" can't be opened as a streamed file\n", destinationPath);
    } else if (!(result = WriteToStorage(file))) {
        log_("Failed to write to destination archive\n");
    }
    if (opened) {
        Zentrova::File::Close(file);
    }
    return result;
}

bool ArchivePrimer::WriteToStorage(Zentrova::File::FileHandle* file) {
    Zentrova::Storage::StorageRef storage = Zentrova::Streaming::GetHandleStorageRecord(file);
    if (!storage) {
        return false;
    }
    Zentrova::Storage::StorageRecord* record = storage.Get();
    // Tested before the first write, so regions made for one version are not put into the storage
    // of another. From here on each way out releases the storage reference.
    if (!record->HasFileVersion(static_cast<int32_t>(version_))) {
        log_("Failed to validate streamed file version #%d\n", static_cast<int>(version_));
        Zentrova::Streaming::ReleaseHandleStorageRecord(&storage);
        return false;
    }
    bool result = true;
    for (const Entry& entry : entries_) {
        bool written;
        if (CheckEntry(entry)) {
            // Holds() bounds the amount by the 32-bit primer size; an archive range that wraps is
            // never written.
            written = entry.archiveOffset <= UINT64_MAX - entry.amount &&
                      record->WriteChunk(data_.bytes + entry.primerOffset, entry.archiveOffset,
                                         static_cast<uint32_t>(entry.amount));
        } else {
            log_(" Failed at PrimerOffset %lld, ArchiveOffset %lld, Amount %lld\n", Signed(entry.primerOffset),
                 Signed(entry.archiveOffset), Signed(entry.amount));
            written = WriteEntryBySlots(record, entry);
        }
        if (!written) {
            // Regions written before the failure stay in the storage; nothing is rolled back.
            result = false;
            break;
        }
    }
    Zentrova::Streaming::ReleaseHandleStorageRecord(&storage);
    return result;
}

bool ArchivePrimer::WriteEntryBySlots(Zentrova::Storage::StorageRecord* storage, const Entry& entry) {
    const uint64_t slot = slotSize_ > 0 ? static_cast<uint64_t>(slotSize_) : 0;
    // Rounds up: 40000 bytes in slots of 16384 make 3. An amount near 2^64 can wrap here, but the
    // range check on the amount then fails before the slot count is used.
    const uint64_t slots = slot != 0 ? (entry.amount + slot - 1) / slot : 0;
    // The data and its slot digests must lie in the file; otherwise the range stays remote.
    const bool present = slot != 0 && Holds(entry.primerOffset, entry.amount) &&
                         Holds(entry.primerOffset + entry.amount, slots * kDigestSize);
    if (!present) {
        log_("Missing data for entry. ArchiveOffest %lld, amount %lld\n", Signed(entry.archiveOffset),
             Signed(entry.amount));
        return true;
    }
    // Tested once for the whole entry, so no slot's archive offset below can wrap.
    if (entry.archiveOffset > UINT64_MAX - entry.amount) {
        return false;
    }
    // The digests follow the data directly, so slot j has its digest at primerOffset + amount + 16
    // * j.
    const uint8_t* digests = data_.bytes + entry.primerOffset + entry.amount;
    for (uint64_t j = 0; j < slots; ++j) {
        const uint64_t start = j * slot;
        // The last slot may be short: for 40000 bytes the third starts at 32768 and has 7232.
        const uint64_t length = entry.amount - start < slot ? entry.amount - start : slot;
        const uint8_t* bytes = data_.bytes + entry.primerOffset + start;
        if (CheckMD5(bytes, length, digests + j * kDigestSize)) {
            if (!storage->WriteChunk(bytes, entry.archiveOffset + start, static_cast<uint32_t>(length))) {
                return false;
            }
        } else {
            // A bad slot is skipped and the walk goes on, so it costs only its own range; a
            // refused write above ends the walk with failure.
            log_(" Failed at PrimerOffset %lld, ArchiveOffset %lld, amount %lld\n", Signed(entry.primerOffset + start),
                 Signed(entry.archiveOffset + start), Signed(length));
        }
    }
    return true;
}

}  // namespace Zentrova::Kevra

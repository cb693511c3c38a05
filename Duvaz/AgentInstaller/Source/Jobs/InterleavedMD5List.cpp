/*
 * Reads a list of per-file MD5 digests from an archive into a store that is looked up by file key.
 * ReadInterleavedMD5List checks the header's counts against the file's size, reads the body in one
 * block and hands it to AddList, which indexes the records without copying digests. Entries
 * therefore point into bodies the store owns and die with them in Clear.
 */
#include "Duvaz/AgentInstaller/Source/Jobs/InterleavedMD5List.h"

#include <cstdint>
#include <new>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "System/Kevra/ByteOrder.h"
#include "System/Kevra/SFile.h"
#include "System/String/String.h"

namespace {

constexpr uint32_t kHeaderSize = 12;
// 64 bits wide so that products with 32-bit counts cannot wrap: 12 * 2^31 would become 0 in 32
// bits and pass for an empty body.
constexpr uint64_t kRecordHeaderSize = 12;
constexpr uint64_t kDigestSize = 16;

// Some speech lists were shipped under a second name.
const char* AlternativeListName(const char* listName) {
    static const char* const kAlternatives[][2] = {
        {"expansion1-speech-zhTW-md5.lst", "expansion1-speech2-zhTW-md5.lst"},
        {"expansion2-speech-zhTW-md5.lst", "expansion2-speech2-zhTW-md5.lst"},
        {"expansion3-speech-zhTW-md5.lst", "expansion3-speech2-zhTW-md5.lst"},
        {"speech-zhTW-md5.lst", "speech2-zhTW-md5.lst"},
    };
    // Whole names are compared, ignoring case, and only from first name to second.
    for (const auto& pair : kAlternatives) {
        if (Zentrova::String::EqualNoCase(listName, pair[0])) {
            return pair[1];
        }
    }
    return nullptr;
}

InstallerStatus HeaderError(const char* listName) {
    return InstallerStatus(kInstallerError,
                           FormatLocalizedString("{CouldntOpenFile%s} (ReadInterleavedMD5List-Header)", listName));
}

InstallerStatus BodyError(const char* listName) {
    return InstallerStatus(kInstallerError,
                           FormatLocalizedString("{CouldntOpenFile%s} (ReadInterleavedMD5List-MD5 Count)", listName));
}

}  // namespace

InterleavedMD5Store& InterleavedMD5Store::Instance() {
    static InterleavedMD5Store store;
    return store;
}

InterleavedMD5Entry InterleavedMD5Store::Find(uint32_t key) const {
    const auto found = entries_.find(key);
    return found != entries_.end() ? found->second : InterleavedMD5Entry{};
}

void InterleavedMD5Store::Clear() {
    // The entries point into the bodies, so both must go together.
    entries_.clear();
    bodies_.clear();
}

bool InterleavedMD5Store::AddList(std::unique_ptr<uint8_t[]> body, uint64_t bodySize, uint32_t digestCount) {
    // Records gather here first, so a bad one further on leaves the store untouched.
    std::map<uint32_t, InterleavedMD5Entry> found;
    uint64_t offset = 0;
    uint64_t taken = 0;
    // A record with count 0 adds nothing to taken, but each pass moves offset by at least 12, so
    // the bounds check ends the walk.
    while (taken < digestCount) {
        // offset never exceeds bodySize, so the subtraction cannot wrap.
        if (bodySize - offset < kRecordHeaderSize) {
            return false;
        }
        const uint8_t* record = body.get() + offset;
        const uint32_t key = Zentrova::Kevra::LoadLE32(record);
        const uint32_t count = Zentrova::Kevra::LoadLE32(record + 8);
        const uint64_t digestBytes = kDigestSize * count;
        if (bodySize - offset - kRecordHeaderSize < digestBytes) {
            return false;
        }
        // emplace ignores a key already present, yet its digests still count towards taken.
        found.emplace(key, InterleavedMD5Entry{count, record + kRecordHeaderSize});
        taken += count;
        offset += kRecordHeaderSize + digestBytes;
    }
    for (const auto& [key, entry] : found) {
        entries_.emplace(key, entry);
    }
    // Moving the unique_ptr leaves the array where it is, so the entries' pointers stay valid,
    // also when the vector grows.
    bodies_.push_back(std::move(body));
    return true;
}

void LoadInterleavedMD5List(InstallerStatus& result, InterleavedMD5Store& store, uint64_t archiveHandle,
                            const char* listName) {
    store.Clear();
    ReadInterleavedMD5List(result, store, archiveHandle, listName);
}

void ReadInterleavedMD5List(InstallerStatus& result, InterleavedMD5Store& store, uint64_t archiveHandle,
                            const char* listName) {
    SFileHandle* file = nullptr;
    if (!SFileOpenFile(archiveHandle, listName, 0, &file)) {
        const char* alternative = AlternativeListName(listName);
        if (alternative == nullptr || !SFileOpenFile(archiveHandle, alternative, 0, &file)) {
            // A missing list is no error: the archive simply has no digests.
            result = InstallerStatus();
            return;
        }
    }
    uint8_t header[kHeaderSize] = {};
    uint32_t read = 0;
    if (!SFileReadFile(file, header, kHeaderSize, &read) || read < kHeaderSize) {
        SFileCloseFile(file);
        result = HeaderError(listName);
        return;
    }
    const uint32_t recordCount = Zentrova::Kevra::LoadLE32(header + 4);
    const uint32_t digestCount = Zentrova::Kevra::LoadLE32(header + 8);
    // Two records with three digests together need 12 * 2 + 16 * 3 = 72 bytes.
    const uint64_t bodySize = kRecordHeaderSize * recordCount + kDigestSize * digestCount;
    // The counts must fit in what the file holds before anything is allocated for them.
    const uint64_t fileSize = SFileGetFileSizeEntry(file);
    std::unique_ptr<uint8_t[]> body;
    // The first test keeps the subtraction from wrapping; the last keeps the size within the
    // 32-bit read length.
    if (fileSize >= kHeaderSize && bodySize <= fileSize - kHeaderSize && bodySize <= UINT32_MAX) {
        // At least one byte, so that a null body always means refusal or failed allocation.
        body.reset(new (std::nothrow) uint8_t[bodySize > 0 ? bodySize : 1]);
    }
    read = 0;
    const bool bodyRead = body != nullptr && (bodySize == 0 || (SFileReadFile(file, body.get(), static_cast<uint32_t>(bodySize), &read) &&
                                                                read == bodySize));
    SFileCloseFile(file);
    // The order matters: AddList must not see a null body.
    if (!bodyRead || !store.AddList(std::move(body), bodySize, digestCount)) {
        result = BodyError(listName);
        return;
    }
    result = InstallerStatus();
}

uint32_t GetInterleavedMD5ByteCount(const InterleavedMD5Store& store, uint32_t key) {
    return store.Empty() ? 0 : static_cast<uint32_t>(kDigestSize * store.Find(key).count);
}

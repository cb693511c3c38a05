/*
 * Keeps named values in one locked map and rebuilds whole text files from it on Flush. Reads and
 * writes check their names, take the lock through Locked and reach a record through Find, which
 * loads the value's file on a miss. Writers must load first because Flush rewrites a file from the
 * map alone and would otherwise drop its other values. A deleted value stays in the map as a
 * record of type kNone, so that Flush still visits its file. ParsePreferences and UnescapeValue
 * read what AppendRecord and EscapeValue write, so both sides have to change together.
 */
#include "Shared/Shared/SRegCompat/SRegCompat.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "System/Lock/Lock.h"
#include "System/Memory/Memory.h"
#include "System/Platform/File.h"
#include "System/Platform/Folders.h"
#include "System/Platform/Process.h"
#include "System/String/String.h"

namespace SRegCompat {

namespace {

namespace Platform = Zentrova::Platform;
namespace Memory = Zentrova::Memory;
namespace Str = Zentrova::String;

// Limits cache keys as well as file paths. CacheKey and ParsePreferences cut keys to the same
// length, so a long key read from a file meets the entry a caller asks for.
constexpr size_t kMaxPathBytes = 1023;
constexpr std::string_view kTemporaryPrefix = ".prefs-";  // then the six characters of mkstemp
constexpr size_t kMaxKeyLine = 16383;
constexpr uint32_t kFolderPermissions = 0755;

// kNone marks a deleted or not yet filled record: reads treat it as missing and Flush writes
// nothing for it.
enum ValueType : uint32_t { kNone = 0, kInteger = 1, kString = 2, kBinary = 3 };

// Has no destructor, and copying it copies only the pointer. Whoever drops or overwrites a record
// must call Clear first, and just one copy may go on owning the block. A kString or kBinary record
// always has a non-null block.
struct Record {
    uint32_t type = kNone;
    int32_t integer = 0;
    void* block = nullptr;  // owned (Memory::AllocateBlock) for strings and binary data
    uint32_t size = 0;

    void Clear() {
        Memory::FreeBlock(block);
        block = nullptr;
        size = 0;
        integer = 0;
        type = kNone;
    }
};

// Orders the map without regard to letter case, which also keeps all keys with a common prefix
// next to each other; DeleteKey relies on that.
struct NoCase {
    bool operator()(const std::string& a, const std::string& b) const {
        return Str::CompareNoCase(a.c_str(), b.c_str()) < 0;
    }
};

// The name starts the cache keys and key lines, while the subfolder is appended to the shared or
// the user's folder. Changing a name would make keys already in files unreachable.
struct Root {
    const char* name;
    const char* subfolder;
    bool shared;
};
constexpr Root kVantoraRoot{"Vantora", "/Vantora", true};
constexpr Root kLocalMachineRoot{"Local Machine", "/Zentrova", true};
constexpr Root kCurrentUserRoot{"Current User", "", false};
constexpr const Root* kRoots[] = {&kVantoraRoot, &kLocalMachineRoot, &kCurrentUserRoot};

struct State {
    std::map<std::string, Record, NoCase> cache;
    // Paths of files already tried since the last Flush, whether or not they could be read.
    std::set<std::string, NoCase> loaded;
    Zentrova::Lock::Mutex mutex;
    Zentrova::Lock::OnceFlag mutexOnce;
    bool foldersKnown = false;
    std::string preferencesFolder;
    std::string sharedFolder;
};

// Lives to the end of the process: callers may flush from late shutdown code.
State& GetState() {
    static State* state = new State();
    return *state;
}

void InitStateMutex(void* argument) { Zentrova::Lock::InitMutex(&static_cast<State*>(argument)->mutex); }

// Holds the state's mutex for the length of a scope. Pointers from Find may be used only while
// such an object lives, since another thread could clear the record afterwards.
class Locked {
public:
    Locked() : state_(GetState()) {
        // The mutex must be initialised before its first lock, and the once flag lets just one of
        // several racing threads do it.
        Zentrova::Lock::CallOnce(&state_.mutexOnce, &InitStateMutex, &state_);
        Zentrova::Lock::LockMutex(&state_.mutex);
    }
    ~Locked() { Zentrova::Lock::UnlockMutex(&state_.mutex); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    State* operator->() const { return &state_; }
    State& operator*() const { return state_; }

private:
    State& state_;
};

bool Empty(const char* text) { return text == nullptr || text[0] == '\0'; }

const Root& RootOf(uint32_t flags) {
    if ((flags & kVantora) != 0) {
        return kVantoraRoot;
    }
    if ((flags & kLocalMachine) != 0) {
        return kLocalMachineRoot;
    }
    return kCurrentUserRoot;
}

// Found once per process; a folder that cannot be named stays "".
void FindFolders(State& s) {
    if (s.foldersKnown) {
        return;
    }
    // Set before the lookups, so a failed lookup is not tried again either.
    s.foldersKnown = true;
    if (Platform::PreferencesFolder(&s.preferencesFolder)) {
        Platform::MakeFolderTree(s.preferencesFolder.c_str(), kFolderPermissions);
    }
    if (Platform::SharedFolder(&s.sharedFolder)) {
        Platform::MakeFolderTree(s.sharedFolder.c_str(), kFolderPermissions);
    }
}

std::string RootFolder(State& s, const Root& root) {
    FindFolders(s);
    return (root.shared ? s.sharedFolder : s.preferencesFolder) + root.subfolder;
}

std::string Cut(std::string text, size_t max) {
    if (text.size() > max) {
        text.resize(max);
    }
    return text;
}

// For the value "Width" under "App\Window" of the current user the key is "Current
// User\App\Window\Width". Names that differ only beyond the cut share one entry.
std::string CacheKey(const Root& root, const char* keyPath, const char* valueName) {
    return Cut(std::string(root.name) + "\\" + keyPath + "\\" + valueName, kMaxPathBytes);
}

// "App\Window" gives "App", and a path without a backslash is returned whole.
std::string FirstComponent(const char* keyPath) {
    const char* slash = std::strchr(keyPath, '\\');
    return slash != nullptr ? std::string(keyPath, slash) : std::string(keyPath);
}

// A key path or value name as it can stand in a key line: not empty, no line feed.
bool UsableName(const char* text) { return !Empty(text) && std::strchr(text, '\n') == nullptr; }

// The first component of a key path names a file inside the root's folder: it may not be empty,
// "." or "..", nor hold a '/'.
bool UsableKeyPath(const char* keyPath) {
    if (!UsableName(keyPath)) {
        return false;
    }
    const std::string first = FirstComponent(keyPath);
    return !first.empty() && first != "." && first != ".." && first.find('/') == std::string::npos;
}

bool UsableNames(const char* keyPath, const char* valueName) {
    return UsableKeyPath(keyPath) && UsableName(valueName);
}

std::string PrefsPath(const std::string& folder, const std::string& component) {
    return Cut(folder + "/com.zentrova." + component + ".prefs", kMaxPathBytes);
}

// Appends to out and may leave part of the file there on a read error, so the text counts only
// when the result is true.
bool ReadWholeFile(const std::string& path, std::string* out) {
    const int fd = Platform::OpenFile(path.c_str(), Platform::kOpenRead, 0);
    if (fd < 0) {
        return false;
    }
    char buffer[16384];
    bool ok = true;
    for (;;) {
        const long got = Platform::ReadFile(fd, buffer, sizeof(buffer), -1);
        // An interrupted read has transferred nothing and is simply repeated; any other negative
        // result ends the loop as a failure, and 0 is the end of the file.
        if (got < 0 && Platform::IsInterruptedFileError(Platform::FileErrno())) {
            continue;
        }
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        out->append(buffer, static_cast<size_t>(got));
    }
    Platform::CloseFile(fd);
    return ok;
}

// One line from *at (without its line feed); *at moves past the line feed.
std::string_view NextLine(std::string_view text, size_t* at) {
    const size_t start = *at;
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
        end = text.size();
        *at = end;
    } else {
        *at = end + 1;
    }
    return text.substr(start, end - start);
}

// Returns a block the caller owns, or null when the allocation fails. With a count of 0, bytes may
// be null.
void* CopyBlock(const void* bytes, size_t count, bool terminate) {
    const size_t total = count + (terminate ? 1 : 0);
    // At least one byte is requested, so that empty binary data still gets a block and null can
    // only mean failure.
    auto* block = static_cast<char*>(Memory::AllocateBlock(total > 0 ? total : 1, 0));
    if (block != nullptr) {
        if (count > 0) {
            std::memcpy(block, bytes, count);
        }
        if (terminate) {
            block[count] = '\0';
        }
    }
    return block;
}

void LoadFile(State& s, const std::string& path) {
    std::string text;
    if (!ReadWholeFile(path, &text)) {
        return;  // a missing file loads nothing
    }
    // When a key occurs twice the later record wins, and clearing the slot frees the earlier one's
    // block.
    for (PreferenceRecord& read : ParsePreferences(text)) {
        Record record;
        if (read.letter == '#') {
            record.type = kInteger;
            record.integer = read.integer;
        } else {
            record.type = read.letter == '$' ? kString : kBinary;
            record.block = CopyBlock(read.bytes.data(), read.bytes.size(), read.letter == '$');
            record.size = static_cast<uint32_t>(read.bytes.size());
            // Without its block the value is left out, as a string or binary record with a null
            // block would break the readers.
            if (record.block == nullptr) {
                continue;
            }
        }
        Record& slot = s.cache[read.key];
        slot.Clear();
        // The plain copy hands the block over to the slot; the local record does not free it.
        slot = record;
    }
}

// Loads the file of a key path once between two flushes.
void EnsureLoaded(State& s, const Root& root, const char* keyPath) {
    const std::string path = PrefsPath(RootFolder(s, root), FirstComponent(keyPath));
    // The path is entered before the file is read, so a missing file is not looked for again until
    // Flush empties the set.
    if (s.loaded.insert(path).second) {
        LoadFile(s, path);
    }
}

// Null means the value is neither cached nor in its file. A record that is found may still be of
// type kNone, so callers have to check the type. The pointer survives later insertions, since map
// nodes do not move, but not a Flush.
Record* Find(State& s, uint32_t flags, const char* keyPath, const char* valueName) {
    const Root& root = RootOf(flags);
    const std::string key = CacheKey(root, keyPath, valueName);
    auto it = s.cache.find(key);
    if (it == s.cache.end()) {
        EnsureLoaded(s, root, keyPath);
        it = s.cache.find(key);
    }
    return it != s.cache.end() ? &it->second : nullptr;
}

// The record to overwrite: looked up first, so that the value's file is loaded before it changes.
Record& ForWrite(State& s, uint32_t flags, const char* keyPath, const char* valueName) {
    Record* found = Find(s, flags, keyPath, valueName);
    if (found == nullptr) {
        found = &s.cache[CacheKey(RootOf(flags), keyPath, valueName)];
    }
    // Frees the old block and leaves type kNone, so the caller sets the new type only once its
    // data is in place.
    found->Clear();
    return *found;
}

// Control bytes would break the line format, and bytes above 127 are kept out of the text. Within
// a hex run '%' needs hex as well, because a bare one would end the run.
bool NeedsHex(uint8_t byte, bool inRun) { return byte < 32 || byte > 127 || (inRun && byte == '%'); }

void AppendHex(std::string* out, uint8_t byte) {
    out->push_back(Str::HexDigit(static_cast<uint8_t>(byte >> 4)));
    out->push_back(Str::HexDigit(byte));
}

// The integer 640 under "App\Width" of the current user becomes the lines "#Current
// User\App\Width" and "640". The record must not be of type kNone, which would be written as
// binary data.
void AppendRecord(std::string* out, const std::string& key, const Record& record) {
    if (record.type == kInteger) {
        out->push_back('#');
        *out += key;
        *out += "\n" + std::to_string(record.integer) + "\n";
        return;
    }
    const bool isString = record.type == kString;
    out->push_back(isString ? '$' : '@');
    *out += key;
    out->push_back('\n');
    // Strings are measured to their terminator rather than by size; binary data may hold zero
    // bytes and goes by size.
    const size_t count = isString ? std::strlen(static_cast<const char*>(record.block)) : record.size;
    EscapeValue(record.block, count, out);
    out->push_back('\n');
}

// Writes the text beside the file and renames it into place, so that a crash leaves the old or the
// new file. The temporary stays locked until it has its final name, which tells it from one that a
// killed writer left behind.
bool ReplaceFile(const std::string& folder, const std::string& path, const std::string& text) {
    std::string temporary = folder + "/" + std::string(kTemporaryPrefix) + "XXXXXX";
    if (!Platform::MakeUniqueFile(&temporary)) {
        return false;
    }
    const int fd = Platform::OpenFile(temporary.c_str(), Platform::kOpenWrite | Platform::kOpenTruncate, 0);
    bool ok = fd >= 0 && Platform::LockFileExclusive(fd);
    size_t done = 0;
    // A write may take only part of the text, so the loop continues from done. A result of 0
    // counts as failure, which keeps it from spinning.
    while (ok && done < text.size()) {
        const long wrote = Platform::WriteFile(fd, text.data() + done, text.size() - done, -1);
        if (wrote < 0 && Platform::IsInterruptedFileError(Platform::FileErrno())) {
            continue;
        }
        ok = wrote > 0;
        done += ok ? static_cast<size_t>(wrote) : 0;
    }
    // The data is synced before the rename, so that the final name does not come to stand for
    // contents that never reached the disk. The file is closed only afterwards, because closing
    // gives up the lock.
    ok = ok && Platform::SyncFile(fd) && Platform::RenamePath(temporary.c_str(), path.c_str());
    if (fd >= 0) {
        Platform::CloseFile(fd);
    }
    if (!ok) {
        Platform::UnlinkPath(temporary.c_str());
    }
    return ok;
}

// Removes the temporaries of writers that died before their rename. One that a live writer (in any
// process) still holds is locked and stays.
void RemoveStaleTemporaries(const std::string& folder) {
    Platform::Folder* listing = Platform::OpenFolder(folder.c_str());
    if (listing == nullptr) {
        return;
    }
    // Names are collected first and removed after the listing is closed, so the folder does not
    // change while it is being read.
    std::vector<std::string> temporaries;
    Platform::FolderEntry entry;
    while (Platform::ReadFolder(listing, &entry)) {
        const std::string_view name = entry.name;
        // The length must match too: 7 characters of prefix and 6 of suffix make 13.
        if (name.size() == kTemporaryPrefix.size() + 6 && name.substr(0, kTemporaryPrefix.size()) == kTemporaryPrefix) {
            temporaries.push_back(folder + "/" + entry.name);
        }
    }
    Platform::CloseFolder(listing);
    for (const std::string& temporary : temporaries) {
        const int fd = Platform::OpenFile(temporary.c_str(), Platform::kOpenRead, 0);
        if (fd < 0) {
            continue;
        }
        if (Platform::LockFileExclusive(fd)) {
            Platform::UnlinkPath(temporary.c_str());
        }
        Platform::CloseFile(fd);
    }
}

// The backslash must follow the name directly: in "Vantora\App\Width" it stands at index 7, while
// a key starting with "Vantora2" matches no root. Null is possible because keys read from files
// are not checked.
const Root* RootOfKey(const std::string& key) {
    for (const Root* root : kRoots) {
        const size_t length = std::strlen(root->name);
        if (key.size() > length && key[length] == '\\' && Str::EqualsNoCaseN(key.c_str(), root->name, length)) {
            return root;
        }
    }
    return nullptr;
}

}  // namespace

std::vector<PreferenceRecord> ParsePreferences(std::string_view text) {
    std::vector<PreferenceRecord> records;
    size_t at = 0;
    while (at < text.size()) {
        const char letter = text[at++];
        // Both lines are taken before the record is judged, so a rejected one does not shift the
        // pairs after it. If the text ends early the missing lines are empty, and "#key" alone
        // reads as the integer 0.
        const std::string_view keyLine = NextLine(text, &at);
        const std::string_view valueLine = NextLine(text, &at);
        if (keyLine.empty() || keyLine.size() > kMaxKeyLine || (letter != '#' && letter != '$' && letter != '@')) {
            continue;  // not a record this system writes
        }
        PreferenceRecord& record = records.emplace_back();
        record.letter = letter;
        record.key = Cut(std::string(keyLine), kMaxPathBytes);
        if (letter == '#') {
            // The view has no terminator, so strtol gets a copy. Text without leading digits gives
            // 0.
            record.integer = static_cast<int32_t>(std::strtol(std::string(valueLine).c_str(), nullptr, 10));
        } else {
            UnescapeValue(valueLine.data(), valueLine.size(), &record.bytes);
        }
    }
    return records;
}

// Plain bytes stand for themselves, '%' is doubled, and other bytes go into runs of hex pairs
// between two '%'. The bytes A, tab, B, tab, C become "A%094209%C": the first tab opens the run, B
// (42) stays in it because a tab follows, and C closes it.
void EscapeValue(const void* bytes, size_t count, std::string* out) {
    const auto* data = static_cast<const uint8_t*>(bytes);
    bool inRun = false;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t byte = data[i];
        if (!inRun) {
            if (byte == '%') {
                *out += "%%";
            } else if (NeedsHex(byte, false)) {
                out->push_back('%');
                AppendHex(out, byte);
                inRun = true;
            } else {
                out->push_back(static_cast<char>(byte));
            }
        } else if (NeedsHex(byte, true)) {
            AppendHex(out, byte);
        } else if (i + 1 < count && NeedsHex(data[i + 1], true)) {
            AppendHex(out, byte);  // a lone plain byte between hex bytes stays in the run
        } else {
            out->push_back('%');
            out->push_back(static_cast<char>(byte));
            inRun = false;
        }
    }
    // A run still open at the end has to be closed: a single tab gives "%09%".
    if (inRun) {
        out->push_back('%');
    }
}

// Each '%' switches between plain text and hex, and one that closes a run without digits stands
// for a literal '%', so "50%%" gives "50%". An odd last digit is dropped: "%094%" gives just a
// tab.
void UnescapeValue(const char* text, size_t length, std::string* out) {
    bool inRun = false;
    size_t digits = 0;
    uint8_t high = 0;
    for (size_t i = 0; i < length && text[i] != '\n'; ++i) {
        const char c = text[i];
        if (c == '%') {
            if (inRun && digits == 0) {
                out->push_back('%');
            }
            inRun = !inRun;
            digits = 0;
        } else if (!inRun) {
            out->push_back(c);
        } else if (digits++ % 2 == 0) {
            high = Str::HexValue(c);
        } else {
            out->push_back(static_cast<char>((high << 4) | Str::HexValue(c)));
        }
    }
}

bool ReadInteger(const char* keyPath, const char* valueName, int32_t* value, uint32_t rootFlags) {
    if (!UsableNames(keyPath, valueName)) {
        return false;
    }
    Locked s;
    const Record* record = Find(*s, rootFlags, keyPath, valueName);
    // Also covers a deleted value, whose record is still there with type kNone.
    if (record == nullptr || record->type != kInteger) {
        return false;
    }
    if (value != nullptr) {
        *value = record->integer;
    }
    return true;
}

bool ReadString(const char* keyPath, const char* valueName, char* buffer, size_t size, uint32_t rootFlags) {
    if (!UsableNames(keyPath, valueName)) {
        return false;
    }
    Locked s;
    const Record* record = Find(*s, rootFlags, keyPath, valueName);
    if (record == nullptr || record->type != kString) {
        return false;
    }
    Str::Copy(buffer, static_cast<const char*>(record->block), size);
    return true;
}

// An integer decides alone, even when it is 0; the text is tried only when no integer is stored.
bool ReadFlag(const char* keyPath, const char* valueName, uint32_t rootFlags) {
    int32_t number = 0;
    if (ReadInteger(keyPath, valueName, &number, rootFlags)) {
        return number != 0;
    }
    // Longer text is cut to fit, which cannot turn it into a match, as the longest accepted word
    // has four characters.
    char text[16];
    if (ReadString(keyPath, valueName, text, sizeof(text), rootFlags)) {
        return Str::EqualNoCase(text, "true") || Str::EqualNoCase(text, "yes") || Str::Equal(text, "1");
    }
    return false;
}

bool ReadBinary(const char* keyPath, const char* valueName, void* buffer, uint32_t bufferSize, uint32_t* size,
                uint32_t rootFlags) {
    if (!UsableNames(keyPath, valueName)) {
        return false;
    }
    Locked s;
    const Record* record = Find(*s, rootFlags, keyPath, valueName);
    if (record == nullptr || record->type != kBinary) {
        return false;
    }
    uint32_t reported = record->size;
    // With 10 bytes stored and a buffer of 4, 4 bytes are copied and 4 is reported; to learn the
    // full size a caller passes no buffer.
    if (buffer != nullptr && bufferSize != 0) {
        reported = record->size < bufferSize ? record->size : bufferSize;
        std::memcpy(buffer, record->block, reported);
    }
    if (size != nullptr) {
        *size = reported;
    }
    return true;
}

bool ReadPathFromAlias(const char* keyPath, const char* valueName, char* buffer, size_t size, uint32_t rootFlags) {
    if (!UsableNames(keyPath, valueName) || buffer == nullptr || size == 0) {
        return false;
    }
    // The path is copied out so that the lock is released before the file system is asked.
    std::string path;
    {
        Locked s;
        const Record* record = Find(*s, rootFlags, keyPath, valueName);
        if (record == nullptr || record->type != kBinary || record->size == 0) {
            return false;
        }
        path.assign(static_cast<const char*>(record->block), record->size);
    }
    Platform::FileStatus status;
    // A zero byte would make the C string shorter than the stored path, so a different path would
    // be tested. The size check leaves room for the terminator: a path of 10 characters needs a
    // buffer of 11.
    if (path.find('\0') != std::string::npos || !Platform::StatusOf(path.c_str(), &status) ||
        path.size() >= size) {
        return false;
    }
    Str::Copy(buffer, path.c_str(), size);
    return true;
}

bool WriteInteger(const char* keyPath, const char* valueName, int32_t value, uint32_t rootFlags) {
    if (!UsableNames(keyPath, valueName)) {
        return false;
    }
    Locked s;
    Record& record = ForWrite(*s, rootFlags, keyPath, valueName);
    record.type = kInteger;
    record.integer = value;
    return true;
}

bool WriteString(const char* keyPath, const char* valueName, const char* value, uint32_t rootFlags) {
    if (!UsableNames(keyPath, valueName) || value == nullptr) {
        return false;
    }
    Locked s;
    Record& record = ForWrite(*s, rootFlags, keyPath, valueName);
    const size_t length = std::strlen(value);
    record.block = CopyBlock(value, length, true);
    // The type is still kNone here, so a failed allocation leaves an empty record and not a string
    // without a block. The previous value has already been cleared.
    if (record.block == nullptr) {
        return false;
    }
    record.type = kString;
    record.size = static_cast<uint32_t>(length + 1);
    return true;
}

bool WriteBinary(const char* keyPath, const char* valueName, const void* data, uint32_t size, uint32_t rootFlags) {
    // Null data is accepted with size 0 and stores an empty value, which still exists for
    // ReadBinary.
    if (!UsableNames(keyPath, valueName) || (data == nullptr && size != 0)) {
        return false;
    }
    Locked s;
    Record& record = ForWrite(*s, rootFlags, keyPath, valueName);
    record.block = CopyBlock(data, size, false);
    if (record.block == nullptr) {
        return false;
    }
    record.type = kBinary;
    record.size = size;
    return true;
}

bool WritePathAsAlias(const char* keyPath, const char* valueName, const char* path, uint32_t rootFlags) {
    Platform::FileStatus status;
    if (Empty(path) || !Platform::StatusOf(path, &status)) {
        return false;
    }
    // The length leaves out the terminator, and ReadPathFromAlias rebuilds the path from the
    // stored size. The names are checked by WriteBinary.
    return WriteBinary(keyPath, valueName, path, static_cast<uint32_t>(std::strlen(path)), rootFlags);
}

bool DeleteValue(const char* keyPath, const char* valueName, uint32_t rootFlags) {
    if (!UsableNames(keyPath, valueName)) {
        return false;
    }
    Locked s;
    // Looked up (loading the file) so that a value only in the file is deleted too.
    Record* record = Find(*s, rootFlags, keyPath, valueName);
    // The record is cleared but not erased. If it were erased and had been the file's last value,
    // Flush would not see the file at all and the value would come back on the next load.
    if (record != nullptr) {
        record->Clear();
    }
    return true;
}

bool DeleteKey(const char* keyPath, uint32_t rootFlags) {
    if (!UsableKeyPath(keyPath)) {
        return false;
    }
    Locked s;
    const Root& root = RootOf(rootFlags);
    EnsureLoaded(*s, root, keyPath);
    // The closing backslash keeps "App\Win" from matching values under "App\Window".
    const std::string prefix = std::string(root.name) + "\\" + keyPath + "\\";
    // lower_bound finds the first key at or after the prefix, and since matching keys are adjacent
    // the first mismatch ends the walk.
    for (auto it = s->cache.lower_bound(prefix); it != s->cache.end(); ++it) {
        if (!Str::EqualsNoCaseN(it->first.c_str(), prefix.c_str(), prefix.size())) {
            break;
        }
        it->second.Clear();
    }
    return true;
}

bool Flush() {
    Locked s;
    struct PendingFile {
        std::string folder;
        std::string path;
        std::string text;
        bool written = false;
    };
    std::map<std::string, PendingFile, NoCase> files;
    // Groups records by root and first component. In "Current User\App\Window\Width" the
    // backslashes are at 12 and 16, so the group is "Current User\App" and the component the 3
    // characters "App". Cleared records create a group too, but do not mark it as written.
    for (const auto& [key, record] : s->cache) {
        const size_t first = key.find('\\');
        const size_t second = first == std::string::npos ? first : key.find('\\', first + 1);
        const Root* root = RootOfKey(key);
        // A key read from a file may name no known root or have no second backslash; it belongs to
        // no file here and is not written.
        if (second == std::string::npos || root == nullptr) {
            continue;
        }
        auto [it, added] = files.try_emplace(key.substr(0, second));
        PendingFile& file = it->second;
        if (added) {
            file.folder = RootFolder(*s, *root);
            file.path = PrefsPath(file.folder, key.substr(first + 1, second - first - 1));
        }
        if (record.type != kNone) {
            AppendRecord(&file.text, key, record);
            file.written = true;
        }
    }

    bool ok = true;
    std::set<std::string> swept;
    for (auto& [prefix, file] : files) {
        // Several files can share a folder, which is swept once, before this call puts its own
        // temporaries there.
        if (swept.insert(file.folder).second) {
            RemoveStaleTemporaries(file.folder);
        }
        if (file.written) {
            Platform::MakeFolderTree(file.folder.c_str(), kFolderPermissions);
            // The call stands before ok, so an earlier failure does not keep the remaining files
            // from being written.
            ok = ReplaceFile(file.folder, file.path, file.text) && ok;
        } else {
            Platform::FileStatus status;
            // A file that does not exist needs no deletion and is not a failure.
            if (Platform::StatusOf(file.path.c_str(), &status)) {
                ok = Platform::UnlinkPath(file.path.c_str()) && ok;
            }
        }
    }

    // The blocks must be freed first, since clearing the map would only drop the pointers. This
    // happens after a failed write too, so the next read shows what is on disk.
    for (auto& [key, record] : s->cache) {
        record.Clear();
    }
    s->cache.clear();
    s->loaded.clear();
    return ok;
}

}  // namespace SRegCompat

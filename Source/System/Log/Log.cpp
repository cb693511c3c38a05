#include "System/Log/Log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "System/File/Path.h"
#include "System/Lock/Lock.h"
#include "System/Log/LogTesting.h"
#include "System/Memory/Memory.h"
#include "System/Module/Module.h"
#include "System/Platform/File.h"
#include "System/Platform/Socket.h"
#include "System/String/String.h"
#include "System/String/Text.h"
#include "System/Time/Time.h"

namespace Zentrova::Log {

namespace {

constexpr uint32_t kMinimumCategories = 6;
constexpr size_t kHeaderBytes = 4096;
constexpr size_t kCallbackTextBytes = 1024;
constexpr size_t kPathBytes = 1024;
constexpr uint32_t kFilePermissions = 0644;
constexpr uint32_t kFolderPermissions = 0755;

struct Category {
    const char* mode = nullptr;
    HeaderRoutine newFileHeader = nullptr;
    HeaderRoutine reopenHeader = nullptr;
    uint8_t disabled = 0;
    uint8_t noTimePrefix = 0;
    uint32_t openLimitMs = 0;
    uint32_t idleLimitMs = 0;
    uint64_t maxFileBytes = 0;
    char* folder = nullptr;  // owned, Memory::Alloc
};

struct OpenFileSlot {
    std::string name;  // empty = free slot
    std::string path;
    FILE* file = nullptr;
    uint32_t category = 0;
    uint32_t openedMs = 0;
    uint32_t lastWriteMs = 0;
    bool headerWritten = false;
    bool rawMode = false;
    uint64_t size = 0;  // of the open file, as written so far
};

struct State {
    std::atomic<int> status{0};  // 0 not initialised, 1 running, -1 shut down
    int64_t startTimeNs = 0;
    OpenFileSlot slots[kSlotCount];
    Category* categories = nullptr;
    uint32_t categoryCount = 0;
    LogCallback callback = nullptr;
    // The part each file name writes to now; it only grows within the process.
    std::map<std::string, uint32_t> parts;
    Lock::Mutex mutex;
    Lock::OnceFlag mutexOnce;
};

// Never destroyed: a thread that raced past the status check at shutdown must still find a live
// mutex, and it sees the status again once it holds it.
State& GetState() {
    static State* state = new State();
    return *state;
}

void InitStateMutex(void* argument) { Lock::InitMutex(&static_cast<State*>(argument)->mutex); }

uint32_t NowMs() { return static_cast<uint32_t>(Time::MonotonicMs()); }

char* CopyText(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const size_t length = std::strlen(text);
    char* copy = static_cast<char*>(Memory::Alloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, length + 1);
    }
    return copy;
}

void MachineName(char* out, size_t size) {
    if (!Platform::GetMachineHostName(out, size) || out[0] == '\0') {
        String::Copy(out, "<unknown>", size);
    }
}

char* StartHeader() {
    char* text = static_cast<char*>(Memory::Alloc(kHeaderBytes));
    if (text == nullptr) {
        return nullptr;
    }
    Time::TimeFields f;
    Time::SplitTime(GetState().startTimeNs, &f);
    char machine[256];
    MachineName(machine, sizeof(machine));
    String::Printf(text, kHeaderBytes,
                   "\n#-----------------------------------------------------------\n"
                   "# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n"
                   "# system: %s\n"
                   "#-----------------------------------------------------------\n",
                   f.year, f.month, f.day, f.hour, f.minute, f.second, f.nanosecond / 100000, machine);
    return text;
}

char* DateHeader() {
    char* text = static_cast<char*>(Memory::Alloc(kHeaderBytes));
    if (text == nullptr) {
        return nullptr;
    }
    Time::TimeFields f;
    Time::SplitTime(Time::NowNs(), &f);
    char machine[256];
    MachineName(machine, sizeof(machine));
    String::Printf(text, kHeaderBytes,
                   "\n#-----------------------------------------------------------\n"
                   "# %04d-%02d-%02d\n"
                   "# system: %s\n"
                   "#-----------------------------------------------------------\n",
                   f.year, f.month, f.day, machine);
    return text;
}

// Called with the mutex held. The table only grows.
void GrowCategories(State& s, uint32_t category) {
    if (category < s.categoryCount && s.categories != nullptr) {
        return;
    }
    uint32_t count = category + 1 > kMinimumCategories ? category + 1 : kMinimumCategories;
    auto* table = static_cast<Category*>(Memory::Allocate(sizeof(Category) * count, Memory::kZeroFill));
    if (table == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        new (&table[i]) Category();
    }
    const bool wasEmpty = s.categories == nullptr;
    for (uint32_t i = 0; i < s.categoryCount; ++i) {
        table[i] = s.categories[i];
    }
    Memory::Free(s.categories);
    s.categories = table;
    s.categoryCount = count;
    if (wasEmpty) {
        Category& base = table[0];
        base.mode = "a";
        base.newFileHeader = &StartHeader;
        base.reopenHeader = &DateHeader;
        base.openLimitMs = 30000;
        base.idleLimitMs = 15000;
        char folder[kPathBytes];
        base.folder = File::GetAppDirectory(folder, sizeof(folder)) ? CopyText(folder) : nullptr;
        for (uint32_t i = 1; i <= 4; ++i) {
            table[i] = base;
            table[i].folder = CopyText(base.folder);
        }
        table[1].openLimitMs = 1;
        table[2].openLimitMs = 1;
        table[3].disabled = 1;
    }
}

const Category* CategoryAt(const State& s, uint32_t category) {
    static const Category kEmpty;
    return category < s.categoryCount ? &s.categories[category] : &kEmpty;
}

const char* ModeOf(const State& s, uint32_t category) {
    const char* mode = CategoryAt(s, category)->mode;
    return mode != nullptr ? mode : CategoryAt(s, 0)->mode;
}
uint32_t OpenLimitOf(const State& s, uint32_t category) {
    uint32_t value = CategoryAt(s, category)->openLimitMs;
    return value != 0 ? value : CategoryAt(s, 0)->openLimitMs;
}
uint32_t IdleLimitOf(const State& s, uint32_t category) {
    uint32_t value = CategoryAt(s, category)->idleLimitMs;
    return value != 0 ? value : CategoryAt(s, 0)->idleLimitMs;
}
uint64_t MaxFileBytesOf(const State& s, uint32_t category) {
    uint64_t value = CategoryAt(s, category)->maxFileBytes;
    return value != 0 ? value : CategoryAt(s, 0)->maxFileBytes;
}
const char* FolderOf(const State& s, uint32_t category) {
    const char* folder = CategoryAt(s, category)->folder;
    return folder != nullptr ? folder : CategoryAt(s, 0)->folder;
}
HeaderRoutine NewFileHeaderOf(const State& s, uint32_t category) {
    HeaderRoutine routine = CategoryAt(s, category)->newFileHeader;
    return routine != nullptr ? routine : CategoryAt(s, 0)->newFileHeader;
}
HeaderRoutine ReopenHeaderOf(const State& s, uint32_t category) {
    HeaderRoutine routine = CategoryAt(s, category)->reopenHeader;
    return routine != nullptr ? routine : CategoryAt(s, 0)->reopenHeader;
}
bool EnabledIn(const State& s, uint32_t category) {
    return (CategoryAt(s, category)->disabled & 1) == 0 && (CategoryAt(s, 0)->disabled & 1) == 0;
}
bool TimePrefixIn(const State& s, uint32_t category) {
    return (CategoryAt(s, category)->noTimePrefix & 1) == 0 && (CategoryAt(s, 0)->noTimePrefix & 1) == 0;
}

bool IsAbsolute(const char* path) { return path != nullptr && (path[0] == '/' || path[0] == '\\'); }

// Appends at most what leaves room for the terminator and the reserve at the end of out.
void AppendBounded(char* out, size_t size, size_t* length, const char* text, size_t reserve) {
    while (*text != '\0' && *length + 1 + reserve < size) {
        out[(*length)++] = *text++;
    }
    out[*length] = '\0';
}

bool ResolveLocked(State& s, uint32_t category, const char* fileName, char* out, size_t size,
                   bool createFolders) {
    if (out == nullptr || size == 0) {
        return false;
    }
    out[0] = '\0';
    if (fileName == nullptr) {
        return false;
    }
    Time::TimeFields t;
    Time::SplitTime(s.startTimeNs, &t);

    const char* lastSlash = std::strrchr(fileName, '/');
    std::string folderPart = lastSlash != nullptr ? std::string(fileName, lastSlash) : std::string();
    const char* filePart = lastSlash != nullptr ? lastSlash + 1 : fileName;

    const char* base = nullptr;
    std::string joined;
    if (!IsAbsolute(fileName)) {
        const char* f0 = CategoryAt(s, 0)->folder;
        const char* fc = category == 0 ? nullptr : FolderOf(s, category);
        if (f0 == nullptr && fc == nullptr) {
            base = nullptr;
        } else if (f0 != nullptr && fc != nullptr && IsAbsolute(f0) && !IsAbsolute(fc)) {
            joined = std::string(f0) + fc;
            base = joined.c_str();
        } else if (fc != nullptr) {
            base = fc;
        } else {
            base = f0;
        }
    }

    size_t length = 0;
    if (base != nullptr) {
        AppendBounded(out, size, &length, base, 0);
    }
    if (lastSlash != nullptr) {
        AppendBounded(out, size, &length, folderPart.c_str(), 0);
        AppendBounded(out, size, &length, "/", 0);
    }
    if (createFolders && length > 0) {
        std::string folder(out, length);
        String::ToPosixSeparators(&folder);
        // Straight on the platform layer, like the log files themselves: logging must not depend on
        // which layers the file stack holds, nor on the stack still being there during shutdown.
        Platform::MakeFolderTree(folder.c_str(), kFolderPermissions);
    }

    const size_t reserve = 20;
    for (const char* p = filePart; *p != '\0' && length + 1 + reserve < size; ++p) {
        if (*p != '%') {
            out[length++] = *p;
            continue;
        }
        ++p;
        char expansion[32] = {};
        if (*p == '%') {
            expansion[0] = '%';
        } else if (*p == 'Y') {
            String::Printf(expansion, sizeof(expansion), "%02d%02d%02d", t.year % 100, t.month, t.day);
        } else if (*p == 'T') {
            String::Printf(expansion, sizeof(expansion), "%02d%02d%02d-%02d%02d%02d", t.year % 100, t.month,
                           t.day, t.hour, t.minute, t.second);
        } else if (*p == '\0') {
            break;
        }
        out[length] = '\0';
        AppendBounded(out, size, &length, expansion, reserve);
    }
    out[length] = '\0';
    String::ToPosixSeparators(out);
    return true;
}

void CloseSlot(OpenFileSlot& slot) {
    if (slot.file != nullptr) {
        std::fclose(slot.file);
        slot.file = nullptr;
    }
}

// The fopen mode over an open() with our own permissions, so that a new log file is 0644 whatever
// the mode text says.
FILE* OpenStream(const char* path, const char* mode) {
    uint32_t flags = 0;
    const bool plus = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
        case 'r':
            flags = plus ? (Platform::kOpenRead | Platform::kOpenWrite) : Platform::kOpenRead;
            break;
        case 'w':
            flags = Platform::kOpenWrite | Platform::kOpenCreate | Platform::kOpenTruncate;
            break;
        case 'a':
            flags = Platform::kOpenWrite | Platform::kOpenCreate;
            break;
        default:
            return nullptr;
    }
    if (plus) {
        flags |= Platform::kOpenRead;
    }
    const int fd = Platform::OpenFile(path, flags, kFilePermissions);
    if (fd < 0) {
        return nullptr;
    }
    FILE* file = fdopen(fd, mode);  // "a" turns on O_APPEND
    if (file == nullptr) {
        Platform::CloseFile(fd);
    }
    return file;
}

int FindFileSlot(State& s, const char* name, uint32_t now) {
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        if (!s.slots[i].name.empty() && s.slots[i].name == name) {
            return static_cast<int>(i);
        }
    }
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        if (s.slots[i].name.empty()) {
            return static_cast<int>(i);
        }
    }
    int best = -1;
    uint32_t bestAge = 0;
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        const uint32_t age = Time::TickDelta(s.slots[i].lastWriteMs, now);
        if (s.slots[i].file == nullptr && (best < 0 || age > bestAge)) {
            best = static_cast<int>(i);
            bestAge = age;
        }
    }
    if (best >= 0) {
        return best;
    }
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        const uint32_t age = Time::TickDelta(s.slots[i].lastWriteMs, now);
        if (best < 0 || age > bestAge) {
            best = static_cast<int>(i);
            bestAge = age;
        }
    }
    CloseSlot(s.slots[best]);
    return best;
}

// Answers the bytes written.
size_t WriteHeader(FILE* file, HeaderRoutine routine) {
    if (routine == nullptr) {
        return 0;
    }
    char* text = routine();
    size_t length = 0;
    if (text != nullptr) {
        length = std::strlen(text);
        std::fwrite(text, 1, length, file);
        Memory::Free(text);
    }
    return length;
}

FILE* LogOpenFile(State& s, uint32_t category, const char* fileName, bool raw, OpenFileSlot** slotOut) {
    const uint32_t now = NowMs();
    OpenFileSlot& slot = s.slots[FindFileSlot(s, fileName, now)];
    *slotOut = &slot;
    if (slot.file != nullptr) {
        if (slot.rawMode == raw) {
            return slot.file;
        }
        CloseSlot(slot);
    }
    slot.rawMode = raw;

    char path[kPathBytes];
    ResolveLocked(s, category, fileName, path, sizeof(path), true);
    // A file that passed its cap (in an earlier part of this run) is not written again.
    const uint64_t cap = MaxFileBytesOf(s, category);
    uint32_t& part = s.parts[fileName];
    std::string target = PartPath(path, part);
    Platform::FileStatus status;
    while (cap != 0 && Platform::StatusOf(target.c_str(), &status) && status.size >= cap) {
        target = PartPath(path, ++part);
    }
    slot.name = fileName;
    slot.path = target;
    slot.openedMs = now;
    slot.lastWriteMs = now;
    slot.category = category;

    const char* mode = raw ? "ab" : ModeOf(s, category);
    if (mode == nullptr) {
        return nullptr;
    }
    bool isNew = true;
    slot.size = 0;
    if (mode[0] == 'a' && Platform::StatusOf(target.c_str(), &status)) {
        isNew = false;
        slot.size = status.size;
    }
    slot.file = OpenStream(target.c_str(), mode);
    if (slot.file == nullptr) {
        return nullptr;
    }
    if (!slot.headerWritten) {
        slot.size += WriteHeader(slot.file, NewFileHeaderOf(s, category));
        slot.headerWritten = true;
    } else if (isNew) {
        slot.size += WriteHeader(slot.file, ReopenHeaderOf(s, category));
    }
    return slot.file;
}

// Answers the bytes written.
size_t WriteTimePrefix(FILE* file) {
    Time::TimeFields f;
    Time::SplitTime(Time::NowNs(), &f);
    const int n = std::fprintf(file, "%02d:%02d:%02d.%04d ", f.hour, f.minute, f.second, f.nanosecond / 100000);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

void WriteBytes(State& s, uint32_t category, const char* fileName, const void* bytes, size_t length, bool raw) {
    OpenFileSlot* slot = nullptr;
    FILE* file = LogOpenFile(s, category, fileName, raw, &slot);
    if (file == nullptr) {
        return;
    }
    if (TimePrefixIn(s, category)) {
        slot->size += WriteTimePrefix(file);
    }
    std::fwrite(bytes, 1, length, file);
    // A crash must not take the last lines with it.
    std::fflush(file);
    slot->size += length;
    slot->lastWriteMs = NowMs();
    const uint64_t cap = MaxFileBytesOf(s, category);
    if (cap != 0 && slot->size >= cap) {
        // The next line starts the next part.
        CloseSlot(*slot);
        ++s.parts[slot->name];
    }
}

void FreeCategories(State& s) {
    for (uint32_t i = 0; i < s.categoryCount; ++i) {
        Memory::Free(s.categories[i].folder);
    }
    Memory::Free(s.categories);
    s.categories = nullptr;
    s.categoryCount = 0;
}

struct Registrar {
    Registrar() { RegisterModule(); }
};
Using::Registration g_registration;
Registrar g_registrar;

}  // namespace

bool AcquireState(uint32_t category) {
    State& s = GetState();
    if (s.status.load() < 0) {
        return false;
    }
    Lock::CallOnce(&s.mutexOnce, &InitStateMutex, &s);
    Lock::LockMutex(&s.mutex);
    const int status = s.status.load();
    if (status < 0) {
        Lock::UnlockMutex(&s.mutex);
        return false;
    }
    if (status == 0) {
        s.startTimeNs = Time::NowNs();
        s.status.store(1);
    }
    GrowCategories(s, category);
    return true;
}

bool ReleaseState() {
    Lock::UnlockMutex(&GetState().mutex);
    return true;
}

void PrintV(uint32_t category, const char* fileName, const char* format, va_list args) {
    State& s = GetState();
    if (fileName == nullptr || format == nullptr) {
        return;
    }
    if (category == kCallbackCategory) {
        if (s.callback != nullptr) {
            char text[kCallbackTextBytes];
            String::VFormat(text, sizeof(text), format, args);
            s.callback(fileName, text);
        }
        return;
    }
    char local[1024];
    va_list copy;
    va_copy(copy, args);
    const int needed = String::VFormat(local, sizeof(local), format, args);
    if (needed < 0) {
        va_end(copy);
        return;
    }
    char* text = local;
    if (static_cast<size_t>(needed) >= sizeof(local)) {
        text = static_cast<char*>(Memory::Alloc(static_cast<size_t>(needed) + 1));
        if (text == nullptr) {
            va_end(copy);
            return;
        }
        String::VFormat(text, static_cast<size_t>(needed) + 1, format, copy);
    }
    va_end(copy);
    WriteBytes(s, category, fileName, text, static_cast<size_t>(needed), false);
    if (text != local) {
        Memory::Free(text);
    }
}

void Print(uint32_t category, const char* fileName, const char* format, ...) {
    va_list args;
    va_start(args, format);
    PrintV(category, fileName, format, args);
    va_end(args);
}

void VPrintf(uint32_t category, const char* fileName, const char* format, va_list args) {
    if (!AcquireState(category)) {
        return;
    }
    if (EnabledIn(GetState(), category)) {
        PrintV(category, fileName, format, args);
    }
    ReleaseState();
}

void Printf(uint32_t category, const char* fileName, const char* format, ...) {
    va_list args;
    va_start(args, format);
    VPrintf(category, fileName, format, args);
    va_end(args);
}

void WriteRaw(uint32_t category, const char* fileName, const void* bytes, size_t length) {
    if (!AcquireState(category)) {
        return;
    }
    State& s = GetState();
    if (EnabledIn(s, category) && category != kCallbackCategory && fileName != nullptr &&
        (bytes != nullptr || length == 0)) {
        WriteBytes(s, category, fileName, bytes, length, true);
    }
    ReleaseState();
}

bool IsCategoryEnabled(uint32_t category) {
    if (!AcquireState(category)) {
        return false;
    }
    const bool enabled = EnabledIn(GetState(), category);
    ReleaseState();
    return enabled;
}

bool HasTimePrefix(uint32_t category) {
    if (!AcquireState(category)) {
        return false;
    }
    const bool prefix = TimePrefixIn(GetState(), category);
    ReleaseState();
    return prefix;
}

uint32_t NewCategory() {
    if (!AcquireState(0)) {
        return 0;
    }
    State& s = GetState();
    uint32_t category = s.categoryCount < 5 ? 5 : s.categoryCount;
    GrowCategories(s, category);
    ReleaseState();
    return category;
}

const char* GetMode(uint32_t category) {
    if (!AcquireState(category)) {
        return nullptr;
    }
    const char* mode = ModeOf(GetState(), category);
    ReleaseState();
    return mode;
}

uint32_t GetOpenLimitMs(uint32_t category) {
    if (!AcquireState(category)) {
        return 0;
    }
    const uint32_t value = OpenLimitOf(GetState(), category);
    ReleaseState();
    return value;
}

uint64_t GetMaxFileBytes(uint32_t category) {
    if (!AcquireState(category)) {
        return 0;
    }
    const uint64_t value = MaxFileBytesOf(GetState(), category);
    ReleaseState();
    return value;
}

std::string PartPath(const std::string& path, uint32_t part) {
    if (part == 0) {
        return path;
    }
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    char number[16];
    std::snprintf(number, sizeof(number), "-%u", part + 1);
    std::string out = path;
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        out.append(number);
    } else {
        out.insert(dot, number);
    }
    return out;
}

uint32_t GetIdleLimitMs(uint32_t category) {
    if (!AcquireState(category)) {
        return 0;
    }
    const uint32_t value = IdleLimitOf(GetState(), category);
    ReleaseState();
    return value;
}

bool GetFolder(uint32_t category, char* out, size_t size) {
    if (!AcquireState(category)) {
        return false;
    }
    const char* folder = FolderOf(GetState(), category);
    String::Copy(out, folder, size);
    ReleaseState();
    return folder != nullptr;
}

void SetLogDirectory(const char* folder) {
    if (!AcquireState(0)) {
        return;
    }
    State& s = GetState();
    std::string wanted = folder != nullptr ? folder : "";
    if (!wanted.empty() && wanted.back() != '/') {
        wanted.push_back('/');
    }
    const std::string old = s.categories[0].folder != nullptr ? s.categories[0].folder : "";
    for (uint32_t i = 0; i < s.categoryCount; ++i) {
        Category& c = s.categories[i];
        const bool copyOfBase = c.folder != nullptr && old == c.folder;
        if (i == 0 || copyOfBase) {
            Memory::Free(c.folder);
            c.folder = wanted.empty() ? nullptr : CopyText(wanted.c_str());
        }
    }
    for (OpenFileSlot& slot : s.slots) {
        CloseSlot(slot);
    }
    ReleaseState();
}

bool ResolvePath(uint32_t category, const char* fileName, char* out, size_t size, bool createFolders) {
    if (!AcquireState(category)) {
        return false;
    }
    const bool ok = ResolveLocked(GetState(), category, fileName, out, size, createFolders);
    ReleaseState();
    return ok;
}

void CloseIdleFiles() {
    if (!AcquireState(0)) {
        return;
    }
    State& s = GetState();
    for (OpenFileSlot& slot : s.slots) {
        if (slot.file == nullptr) {
            continue;
        }
        const uint32_t now = NowMs();
        if (Time::TickDelta(slot.openedMs, now) > OpenLimitOf(s, slot.category) ||
            Time::TickDelta(slot.lastWriteMs, now) > IdleLimitOf(s, slot.category)) {
            CloseSlot(slot);
        }
    }
    ReleaseState();
}

void CloseAllFiles(uint32_t category) {
    if (!AcquireState(category)) {
        return;
    }
    for (OpenFileSlot& slot : GetState().slots) {
        CloseSlot(slot);
    }
    ReleaseState();
}

void SetCallback(LogCallback callback) {
    if (!AcquireState(0)) {
        return;
    }
    GetState().callback = callback;
    ReleaseState();
}

void WriteStderr(const char* text) {
    if (text != nullptr) {
        std::fputs(text, stderr);
    }
}

void RegisterModule() {
    Using::RegisterModule(&g_registration, "Zentrova::Log", &Shutdown);
    Using::AddDependency("Zentrova::Log", "Zentrova::Time");
}

namespace {

// Closes the files and frees the tables; the caller holds the mutex.
void TearDown(State& s) {
    for (OpenFileSlot& slot : s.slots) {
        CloseSlot(slot);
        slot = OpenFileSlot();
    }
    FreeCategories(s);
    s.callback = nullptr;
    s.parts.clear();
}

}  // namespace

void Shutdown() {
    State& s = GetState();
    if (s.status.load() < 1) {
        return;
    }
    Lock::LockMutex(&s.mutex);
    s.status.store(-1);
    TearDown(s);
    Lock::UnlockMutex(&s.mutex);
}

namespace Testing {

void Reset() {
    State& s = GetState();
    Lock::CallOnce(&s.mutexOnce, &InitStateMutex, &s);
    Lock::LockMutex(&s.mutex);
    TearDown(s);
    s.status.store(0);
    Lock::UnlockMutex(&s.mutex);
}

bool IsFileOpen(const char* fileName) {
    if (!AcquireState(0)) {
        return false;
    }
    bool open = false;
    for (const OpenFileSlot& slot : GetState().slots) {
        if (slot.file != nullptr && slot.name == fileName) {
            open = true;
        }
    }
    ReleaseState();
    return open;
}

uint32_t OpenFileCount() {
    if (!AcquireState(0)) {
        return 0;
    }
    uint32_t count = 0;
    for (const OpenFileSlot& slot : GetState().slots) {
        count += slot.file != nullptr ? 1 : 0;
    }
    ReleaseState();
    return count;
}

}  // namespace Testing

}  // namespace Zentrova::Log

void LogSetCategoryOption(uint32_t category, int option, uintptr_t value) {
    using namespace Zentrova::Log;
    if (!AcquireState(category)) {
        return;
    }
    State& s = GetState();
    Category& c = s.categories[category];
    switch (option) {
        case kOptionMode:
            c.mode = reinterpret_cast<const char*>(value);
            break;
        case kOptionNewFileHeader:
            c.newFileHeader = reinterpret_cast<HeaderRoutine>(value);
            break;
        case kOptionReopenHeader:
            c.reopenHeader = reinterpret_cast<HeaderRoutine>(value);
            break;
        case kOptionDisabled:
            c.disabled = static_cast<uint8_t>(value & 1);
            break;
        case kOptionNoTimePrefix:
            c.noTimePrefix = static_cast<uint8_t>(value & 1);
            break;
        case kOptionOpenLimitMs:
            c.openLimitMs = static_cast<uint32_t>(value);
            break;
        case kOptionIdleLimitMs:
            c.idleLimitMs = static_cast<uint32_t>(value);
            break;
        case kOptionMaxFileBytes:
            c.maxFileBytes = static_cast<uint64_t>(value);
            break;
        case kOptionFolder: {
            Zentrova::Memory::Free(c.folder);
            c.folder = CopyText(reinterpret_cast<const char*>(value));
            break;
        }
        default:
            break;
    }
    ReleaseState();
}

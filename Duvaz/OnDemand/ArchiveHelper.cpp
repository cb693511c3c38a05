#include "Duvaz/OnDemand/ArchiveHelper.h"


#include <cstdio>
#include <cstring>
#include <utility>

#include "Duvaz/Log/Log.h"
#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/Library.h"
#include "System/String/String.h"

namespace Duvaz {

namespace {

// The library searches the open archives in ascending priority and looks for a delta's source in the
// archives after the delta's own: its first archive is the newest. Ours are numbered the other way
// (the build, larger is newer; -1 for the last of all), so the number handed over is mirrored.
uint32_t LibraryPriority(int32_t priority) {
    constexpr int32_t kTop = 0xFFFE;  // the library takes priorities up to 0xFFFF
    if (priority < -1 || priority > kTop) {
        return 0x10000;  // out of the library's range: refused as before
    }
    return static_cast<uint32_t>(kTop - priority);
}

constexpr uint32_t kCreateModeOpenFlags = 0x1858;
constexpr uint32_t kOpenFlags = 0x9c48;
constexpr uint32_t kPlainFileOpenFlags = 0x40008009;
constexpr uint32_t kCreationFlags = 0x40f;
constexpr uint32_t kCreationChunkSize = 16384;
// Opens an existing file only: the existence open must never leave an empty file where none was.
constexpr uint32_t kPreOpenMode = Zentrova::File::kModeExisting | 0xf;
constexpr uint32_t kEnumerationFlags = Zentrova::Kevra::kEnumFiles | Zentrova::Kevra::kEnumRecursive |
                                       Zentrova::Kevra::kEnumDeletionMarkers;  // 11
constexpr uint32_t kNameBufferSize = 1024;
constexpr const char kListMarker[] = "-md5.lst";

// The open that just failed on this thread found no archive in the file, or a damaged one: only then
// may a cache archive be replaced. A passing failure (no free handle, an I/O error, a change phase of
// another writer) keeps the file.
bool OpenFoundNoArchive() {
    const Zentrova::Error::ErrorRecord* record = Zentrova::Error::GetLastErrorRecord();
    return record != nullptr && (record->code == Zentrova::Kevra::kErrorNotArchive ||
                                 record->code == Zentrova::Kevra::kErrorTableInit);
}

}  // namespace

ArchiveHelper::ArchiveHelper(std::string path, int32_t priority, uint32_t kind, bool preOpen, bool createMode,
                             const char* prefix, bool openAsPlainFile)
    : path_(std::move(path)),
      priority_(priority),
      kind_(kind),
      createMode_(createMode),
      preOpen_(preOpen),
      openAsPlainFile_(openAsPlainFile) {
    if (prefix != nullptr) {
        const size_t length = std::strlen(prefix);
        if (path_.size() > length && path_.compare(0, length, prefix) == 0) {
            relativeName_ = path_.substr(length + 1);
        }
    }
}

ArchiveHelper::~ArchiveHelper() { Close(); }

bool ArchiveHelper::Open(bool openViews) {
    Close();  // a second Open starts afresh rather than leaking the handles it holds
    const bool opened = createMode_ ? OpenCreating() : OpenExisting(openViews);
    if (!opened) {
        LogPrintf(kAgentErrorsLog, 0, "Patch Application Initialization - Failed to open archive '%s'\n",
                  path_.c_str());
        Close();
    }
    return opened;
}

bool ArchiveHelper::OpenCreating() {
    if (SFileOpenArchive(path_.c_str(), LibraryPriority(priority_), kCreateModeOpenFlags, &handle_)) {
        return true;
    }
    handle_ = 0;
    if (Zentrova::File::GetPathKind(path_.c_str()) == Zentrova::File::kKindFile) {
        if (!OpenFoundNoArchive() || !Zentrova::File::Delete(path_.c_str())) {
            return false;
        }
    }
    Zentrova::Kevra::CreateArchiveRequest request;
    SFileInitCreateArchiveParams(&request);
    request.priority = LibraryPriority(priority_);
    request.openFlags = kCreationFlags;
    request.parameters.md5ChunkSize = kCreationChunkSize;
    char folder[kNameBufferSize];
    Zentrova::String::Copy(folder, path_.c_str(), sizeof(folder));
    char* slash = std::strrchr(folder, '/');
    if (slash != nullptr && slash != folder) {
        *slash = '\0';
        if (!Zentrova::File::IsDirectory(folder) && !Zentrova::File::CreateDirectory(folder, true)) {
            return false;
        }
    }
    // A kill while the new archive gets its header and tables would leave a file that opens as no
    // archive: it is made under a name of its own and takes its name once it is whole.
    const std::string creating = path_ + ".creating";
    if (Zentrova::File::GetPathKind(creating.c_str()) == Zentrova::File::kKindFile) {
        Zentrova::File::Delete(creating.c_str());
    }
    if (!SFileCreateArchiveWithParams(creating.c_str(), &handle_, &request)) {
        handle_ = 0;
        return false;
    }
    const bool flushed = SFileFlushArchive(handle_);
    const bool closed = SFileCloseArchive(handle_);
    handle_ = 0;
    if (!flushed || !closed || !Zentrova::File::Move(creating.c_str(), path_.c_str())) {
        Zentrova::File::Delete(creating.c_str());
        return false;
    }
    if (!SFileOpenArchive(path_.c_str(), LibraryPriority(priority_), kCreateModeOpenFlags, &handle_)) {
        handle_ = 0;
        return false;
    }
    return true;
}

bool ArchiveHelper::OpenExisting(bool openViews) {
    if (openAsPlainFile_) {
        SFileHandle* file = nullptr;
        const uint32_t answer = SFileOpenFileEx(0, path_.c_str(), nullptr, kPlainFileOpenFlags, &file, nullptr, -1);
        if (answer != 2) {
            if (answer != 0) {
                SFileCloseFile(file);
            }
            return false;
        }
        const bool opened = SFileOpenArchiveOnFile(file, path_.c_str(), LibraryPriority(priority_),
                                                   kOpenFlags, &handle_);
        SFileCloseFile(file);
        if (!opened) {
            handle_ = 0;
            return false;
        }
    } else {
        if (preOpen_) {
            Zentrova::File::FileHandle* file = nullptr;
            if (Zentrova::File::Open(path_.c_str(), kPreOpenMode, &file)) {
                Zentrova::File::Close(file);
            }
        }
        if (!SFileOpenArchive(path_.c_str(), LibraryPriority(priority_), kOpenFlags, &handle_)) {
            handle_ = 0;
            return false;
        }
    }
    return !openViews || OpenViews();
}

bool ArchiveHelper::OpenViews() {
    for (const std::string& name : viewNames_) {
        const int32_t priority =
            !primaryViewName_.empty() && primaryViewName_ == name ? primaryViewPriority_ : priority_;
        uint64_t view = 0;
        if (!SFileOpenArchiveView(handle_, name.c_str(), LibraryPriority(priority), &view)) {
            return false;
        }
        viewHandles_.push_back(view);
    }
    return true;
}

void ArchiveHelper::Close() {
    CloseEnumerator();
    for (uint64_t view : viewHandles_) {
        SFileCloseArchive(view);
    }
    viewHandles_.clear();
    if (handle_ != 0) {
        SFileCloseArchive(handle_);
        handle_ = 0;
    }
}

bool ArchiveHelper::CloseAndFlush() {
    CloseEnumerator();
    for (uint64_t view : viewHandles_) {
        SFileCloseArchive(view);
    }
    viewHandles_.clear();
    if (handle_ == 0) {
        return true;
    }
    // The close of the last reference writes the change phase; the library's flush-and-close would
    // drop it.
    const bool flushed = SFileFlushArchive(handle_);
    const bool closed = SFileCloseArchive(handle_);
    handle_ = 0;
    return flushed && closed;
}

void ArchiveHelper::SetPrimaryView(const std::string& name, int32_t priority) {
    primaryViewName_ = name;
    primaryViewPriority_ = priority;
}

bool ArchiveHelper::TakeNextViewName(std::string* name) {
    name->clear();
    if (viewNames_.empty()) {
        if (wholeArchiveWalked_) {
            return false;
        }
        wholeArchiveWalked_ = true;
        return true;
    }
    if (viewCursor_ >= viewNames_.size()) {
        return false;
    }
    *name = viewNames_[viewCursor_++];
    return true;
}

Zentrova::Kevra::Enumerator* ArchiveHelper::NextEnumerator() {
    CloseEnumerator();
    std::string view;
    if (handle_ == 0 || !TakeNextViewName(&view)) {
        return nullptr;
    }
    std::printf("Opening Enumerator for Archive/View %s#%s\n", path_.c_str(), view.c_str());
    Zentrova::Kevra::Enumerator* enumerator = nullptr;
    if (!SFileOpenArchiveEnumerator(handle_, view.c_str(), kEnumerationFlags, &enumerator)) {
        return nullptr;
    }
    enumerator_ = enumerator;
    return enumerator_;
}

bool ArchiveHelper::CloseEnumerator() {
    if (enumerator_ == nullptr) {
        return false;
    }
    const bool closed = SFileCloseEnumerator(enumerator_);
    enumerator_ = nullptr;
    return closed;
}

uint64_t ArchiveHelper::LookupHandle() const {
    if (viewHandles_.empty()) {
        return handle_;
    }
    // The view the current enumerator lists (the cursor has moved past it).
    size_t index = viewCursor_ == 0 ? 0 : viewCursor_ - 1;
    if (index >= viewHandles_.size()) {
        index = viewHandles_.size() - 1;
    }
    return viewHandles_[index];
}

bool ArchiveHelper::OpenFile(const char* name, uint32_t openFlags, SFileHandle** file) {
    const uint64_t handle = LookupHandle();
    if (handle == 0) {
        return false;
    }
    const uint32_t answer = SFileOpenFileEx(handle, name, nullptr, openFlags, file, nullptr, -1);
    if (answer == 2) {
        // A loose file is not this archive's: nobody would close it.
        SFileCloseFile(*file);
        *file = nullptr;
    }
    return answer == 1;
}

void ArchiveHelper::ForEachEntry(const EntryCallback& onFile, const EntryCallback& onDeleted) {
    Zentrova::Kevra::Enumerator* enumerator = NextEnumerator();
    if (enumerator == nullptr) {
        return;
    }
    char name[kNameBufferSize];
    for (;;) {
        const uint32_t answer = SFileEnumeratorNext(enumerator, name, sizeof(name));
        if (answer == Zentrova::Kevra::kEnumFile) {
            if (!onFile || !onFile(*this, name)) {
                return;
            }
        } else if (answer == Zentrova::Kevra::kEnumDeletionMarker) {
            if (!onDeleted || !onDeleted(*this, name)) {
                return;
            }
        } else {
            return;
        }
    }
}

PieceRange ArchiveHelper::GetPieceRange(int64_t offset, int64_t length) const {
    if (pieceSize_ <= 0) {
        return {-1, -1};
    }
    // The end bound is exclusive: a range ending on a piece boundary counts the following piece too.
    const int64_t start = offset / pieceSize_;
    const int64_t end = (offset + length) / pieceSize_;
    if (start < 0 || end < 0 || firstPiece_ + start > lastPiece_ || firstPiece_ + end > lastPiece_) {
        return {-1, -1};
    }
    return {static_cast<int32_t>(firstPiece_ + start), static_cast<int32_t>(firstPiece_ + end)};
}

void ArchiveHelper::SetPieceRange(int32_t firstPiece, int32_t lastPiece, int32_t pieceSize) {
    firstPiece_ = firstPiece;
    lastPiece_ = lastPiece;
    pieceSize_ = pieceSize;
}

bool ArchiveHelper::HasPatchBits() const { return handle_ != 0 && SFileHasPatchBits(handle_); }

bool ArchiveHelper::IsOwnMetadata(const char* name) const {
    if (name == nullptr) {
        return false;
    }
    if (Zentrova::String::EqualNoCase(name, "metadata.blob")) {
        return true;
    }
    const char* marker = std::strstr(name, kListMarker);
    if (marker == nullptr) {
        return false;
    }
    const std::string listed = std::string(name, marker) + ".kvr";
    return Zentrova::String::EqualNoCase(listed.c_str(), Zentrova::File::GetFileName(path_.c_str()));
}

void ArchiveHelper::AddView(const std::string& name) {
    bool listed = false;
    for (const std::string& view : viewNames_) {
        listed = listed || view == name;
    }
    if (!listed) {
        viewNames_.push_back(name);
    }
    viewCursor_ = 0;
}

}  // namespace Duvaz

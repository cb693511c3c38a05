#include "Shared/Shared/BitTorrent/LooseStorageFile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/Platform/File.h"
#include "System/Platform/SafeFiles.h"
#include "System/Streaming/FileLayer.h"

namespace Shared::BitTorrent {

namespace File = Zentrova::File;

namespace {

// Read and write, created when missing, positioned at the end.
constexpr uint32_t kModeOpenOrCreate = File::kModeRead | File::kModeWrite | File::kModeShareRead |
                                       File::kModeShareWrite | File::kModeAppend;
// The kernel copies a record in pieces of at most this size, so a cancel is seen soon; copies
// through our own buffer use pieces of the buffer's size.
constexpr uint64_t kKernelCopyPiece = uint64_t{64} << 20;
constexpr size_t kBufferCopyPiece = size_t{1} << 20;
constexpr char kCopySuffix[] = ".copy-";
constexpr size_t kUniqueLength = 6;

// Records the failed step and its system error as the thread's error.
bool SystemFailure(const char* step, const std::string& path, int number) {
    std::string text = std::string(step) + " failed: " + path + " (" + std::strerror(number) + ")";
    Zentrova::Error::SetError(Zentrova::Error::kSystemErrorBase + number, text.c_str(), Zentrova::Error::kCategoryFile);
    return false;
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

uint64_t ReadLittleEndian64(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

void WriteLittleEndian64(uint8_t* bytes, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void CloseHandle(File::FileHandle** handle) {
    if (*handle != nullptr) {
        File::Close(*handle);
        *handle = nullptr;
    }
}

bool OpenIfClosed(const std::string& path, File::FileHandle** handle) {
    return *handle != nullptr || File::Open(path.c_str(), kModeOpenOrCreate, handle);
}

uint64_t HandleSize(File::FileHandle* handle) {
    File::FileInfo info{};
    return File::GetFileInfo(handle, &info) ? info.size : 0;
}

// Writes all count bytes at position, whatever the system's short writes; false with the system's
// error in *number.
bool WriteWholeAt(int fd, const uint8_t* data, size_t count, int64_t position, int* number) {
    for (size_t written = 0; written < count;) {
        long step = Zentrova::Platform::WriteFile(fd, data + written, count - written,
                                                  position + static_cast<int64_t>(written));
        if (step < 0 && Zentrova::Platform::IsInterruptedFileError(Zentrova::Platform::FileErrno())) {
            continue;
        }
        if (step <= 0) {
            *number = step < 0 ? Zentrova::Platform::FileErrno() : EIO;
            return false;
        }
        written += static_cast<size_t>(step);
    }
    return true;
}

// Makes the new file beside the final one; false when it cannot be made.
bool CreateNewFinalFile(const std::string& path, NewFinalFile* out) {
    out->path = path + kCopySuffix + std::string(kUniqueLength, 'X');
    out->descriptor = Zentrova::Platform::CreateUniqueFile(&out->path, 0644);
    return out->descriptor >= 0;
}

void DeleteNewFinalFile(NewFinalFile* file) {
    if (file->descriptor >= 0) {
        Zentrova::Platform::CloseFile(file->descriptor);
        file->descriptor = -1;
    }
    if (!file->path.empty()) {
        Zentrova::Platform::UnlinkPath(file->path.c_str());
        file->path.clear();
    }
}

PartReader ReaderOf(File::FileHandle* handle) {
    return [handle](uint64_t position, void* buffer, uint32_t count) {
        return File::ReadAtExact(handle, buffer, static_cast<int64_t>(position), count, 0);
    };
}

}  // namespace

PartScan ScanPartLogRecords(const PartReader& read, uint64_t partSize, uint64_t fileSize, ProgressCallback* callback,
                            PartIndex* index, uint64_t* wholeBytes) {
    index->clear();
    uint64_t position = 0;
    PartScan result = PartScan::kWhole;
    while (position < partSize) {
        uint8_t header[kPartRecordHeaderSize];
        if (partSize - position < kPartRecordHeaderSize) {
            result = PartScan::kTornTail;
            break;
        }
        if (!read(position, header, sizeof(header))) {
            result = PartScan::kDamaged;
            break;
        }
        uint64_t offset = ReadLittleEndian64(header);
        uint64_t length = ReadLittleEndian64(header + 8);
        // A length is a 32-bit count: anything larger (a negative count included) is damage, as is a
        // record that lies outside the file. A sound header whose data runs past the log's end is the
        // append a kill cut short.
        if (length > INT32_MAX || offset > fileSize || length > fileSize - offset) {
            result = PartScan::kDamaged;
            break;
        }
        if (length > partSize - position - kPartRecordHeaderSize) {
            result = PartScan::kTornTail;
            break;
        }
        index->emplace(offset, PartRecord{position, offset, length});
        if (callback != nullptr && !callback->Progress(1)) {
            result = PartScan::kStopped;
            break;
        }
        position += kPartRecordHeaderSize + length;
    }
    if (wholeBytes != nullptr) {
        *wholeBytes = position;
    }
    return result;
}

bool ScanPartLog(const PartReader& read, uint64_t partSize, uint64_t fileSize, ProgressCallback* callback,
                 PartIndex* index) {
    return ScanPartLogRecords(read, partSize, fileSize, callback, index) == PartScan::kWhole;
}

bool PartRecordsCoverFile(const PartIndex& index, uint64_t fileSize) {
    uint64_t covered = 0;
    for (const auto& [offset, record] : index) {
        if (offset > covered) {
            return false;
        }
        covered = std::max(covered, offset + record.length);
    }
    return covered >= fileSize;
}

// The state of a loose file: its ".part" log while incomplete, the final file afterwards.
class LooseStorageFile::Internal {
public:
    Internal(const std::string& path, uint64_t size) : path_(path), size_(size) {}
    virtual ~Internal() { CloseHandle(&handle_); }

    virtual bool Read(uint64_t offset, void* buffer, uint64_t* length) = 0;
    virtual bool Write(uint64_t offset, const void* buffer, uint64_t* length) = 0;
    virtual bool HasRange(uint64_t offset, int64_t length) = 0;
    virtual bool IsComplete() = 0;
    virtual bool Open(ProgressCallback* callback) = 0;
    virtual bool NeedsCompletion() = 0;

    void Close() { CloseHandle(&handle_); }

protected:
    std::string path_;
    uint64_t size_;
    File::FileHandle* handle_ = nullptr;
};

namespace {

class CompleteFile : public LooseStorageFile::Internal {
public:
    using Internal::Internal;

    bool Open(ProgressCallback*) override { return OpenIfClosed(path_, &handle_); }

    bool Read(uint64_t offset, void* buffer, uint64_t* length) override {
        uint64_t wanted = *length;
        *length = 0;
        if (wanted > UINT32_MAX || !OpenIfClosed(path_, &handle_)) {
            return false;
        }
        uint32_t count = static_cast<uint32_t>(wanted);
        if (!File::ReadAt(handle_, buffer, static_cast<int64_t>(offset), &count, 0)) {
            return false;
        }
        *length = count;
        return count == wanted;
    }

    bool Write(uint64_t offset, const void* buffer, uint64_t* length) override {
        if (*length > UINT32_MAX || !OpenIfClosed(path_, &handle_)) {
            return false;
        }
        // The download's bytes (a failed piece is fetched and written again): a file the streaming
        // layer serves takes them into its storage, as a damaged piece of a streamed archive must.
        const Zentrova::Streaming::ThreadStorageWrites downloadWrites;
        return File::WriteAtOffset(handle_, buffer, static_cast<int64_t>(offset), static_cast<uint32_t>(*length), 0);
    }

    bool HasRange(uint64_t offset, int64_t length) override {
        return length >= 0 && offset <= size_ && static_cast<uint64_t>(length) <= size_ - offset;
    }
    bool IsComplete() override { return true; }
    bool NeedsCompletion() override { return false; }
};

class LooseFile : public LooseStorageFile::Internal {
public:
    LooseFile(const std::string& path, uint64_t size)
        : Internal(path, size), partPath_(path + kPartSuffix) {}
    // A new file no copy took over is of no use to anyone.
    ~LooseFile() override { DeleteNewFinalFile(&newFile_); }

    // Opens the log and reads its records. A torn last record is cut off, keeping every whole one
    // before it; a damaged log is deleted and started afresh.
    bool Open(ProgressCallback* callback) override {
        if (!OpenIfClosed(partPath_, &handle_)) {
            return false;
        }
        uint64_t whole = 0;
        PartScan scan = ScanPartLogRecords(ReaderOf(handle_), HandleSize(handle_), size_, callback, &index_, &whole);
        if (scan == PartScan::kTornTail && !File::SetEndOfFile(handle_, static_cast<int64_t>(whole), 0)) {
            scan = PartScan::kDamaged;
        }
        if (scan == PartScan::kWhole || scan == PartScan::kTornTail) {
            recordBytes_ = 0;
            for (const auto& [offset, record] : index_) {
                recordBytes_ += record.length;
            }
            // The records of an earlier run are in no new file: the completion copies them.
            notInPlace_ = index_;
            return true;
        }
        index_.clear();
        notInPlace_.clear();
        recordBytes_ = 0;
        CloseHandle(&handle_);
        File::Delete(partPath_.c_str());
        return File::Open(partPath_.c_str(), kModeOpenOrCreate, &handle_);
    }

    bool Write(uint64_t offset, const void* buffer, uint64_t* length) override {
        if (index_.find(offset) != index_.end()) {
            return true;
        }
        uint64_t count = *length;
        if (count > INT32_MAX || offset > size_ || count > size_ - offset || !OpenIfClosed(partPath_, &handle_)) {
            return false;
        }
        int64_t position = 0;
        bool appended = Append(offset, buffer, count, &position);
        if (!appended && !newFile_.path.empty()) {
            // The log comes first: on a full disk the new file gives its room back.
            AbandonNewFile();
            appended = Append(offset, buffer, count, &position);
        }
        if (!appended) {
            return false;
        }
        PartRecord record{static_cast<uint64_t>(position), offset, count};
        index_.emplace(offset, record);
        recordBytes_ += count;
        if (!WriteInPlace(offset, buffer, count)) {
            notInPlace_.emplace(offset, record);
        }
        return true;
    }

    bool Read(uint64_t offset, void* buffer, uint64_t* length) override {
        uint64_t wanted = *length;
        *length = 0;
        if (index_.empty()) {
            return false;
        }
        uint8_t* out = static_cast<uint8_t*>(buffer);
        uint64_t x = offset;
        while (x - offset < wanted) {
            auto after = index_.upper_bound(x);
            if (after == index_.begin()) {
                break;
            }
            const PartRecord& record = std::prev(after)->second;
            uint64_t recordEnd = record.offset + record.length;
            if (recordEnd <= x) {
                break;
            }
            uint64_t count = std::min(wanted - (x - offset), recordEnd - x);
            if (!OpenIfClosed(partPath_, &handle_) ||
                !File::ReadAtExact(handle_, out + (x - offset),
                                   static_cast<int64_t>(record.position + kPartRecordHeaderSize + (x - record.offset)),
                                   static_cast<uint32_t>(count), 0)) {
                break;
            }
            x += count;
        }
        *length = x - offset;
        return *length == wanted;
    }

    bool HasRange(uint64_t offset, int64_t length) override {
        auto found = index_.find(offset);
        return length >= 0 && found != index_.end() && found->second.length >= static_cast<uint64_t>(length);
    }

    // The records cannot cover the file while their lengths add up to less (a cheap first test, as
    // every written piece asks).
    bool IsComplete() override { return recordBytes_ >= size_ && PartRecordsCoverFile(index_, size_); }
    bool NeedsCompletion() override { return IsComplete(); }

    const PartIndex& Records() const { return index_; }
    const std::string& NewFilePath() const { return newFile_.path; }

    // Hands the new file written in place to a completion, with the records it lacks; with none (or
    // one that cannot be opened again) the completion gets every record and makes its own. Later
    // records are not written in place: should that completion fail, the next copies them all.
    void TakeNewFile(NewFinalFile* file, PartIndex* missing) {
        if (!newFile_.path.empty() && newFile_.descriptor < 0) {
            newFile_.descriptor = Zentrova::Platform::OpenFile(newFile_.path.c_str(), Zentrova::Platform::kOpenWrite, 0);
        }
        if (newFile_.descriptor < 0) {
            AbandonNewFile();
        }
        *file = newFile_;
        *missing = notInPlace_;
        newFile_ = NewFinalFile{};
        inPlace_ = false;
        notInPlace_ = index_;
    }

    // The new file is opened again at the next write in place.
    void CloseNewFile() {
        if (newFile_.descriptor >= 0) {
            Zentrova::Platform::CloseFile(newFile_.descriptor);
            newFile_.descriptor = -1;
        }
    }

    void DeleteLog() {
        CloseHandle(&handle_);
        File::Delete(partPath_.c_str());
    }

private:
    // Appends one record at the log's end (*position); false with the thread's error set, the log
    // cut back to its last whole record.
    bool Append(uint64_t offset, const void* buffer, uint64_t count, int64_t* position) {
        if (!File::SetPosition(handle_, 0, 2) || !File::GetPosition(handle_, position)) {
            return false;
        }
        uint8_t header[kPartRecordHeaderSize];
        WriteLittleEndian64(header, offset);
        WriteLittleEndian64(header + 8, count);
        if (!File::WriteBuffer(handle_, header, sizeof(header)) ||
            !File::WriteBuffer(handle_, buffer, static_cast<uint32_t>(count))) {
            // Cut the log back to its last whole record, or the next start would find it damaged
            // and throw away every record before this one.
            int32_t code = Zentrova::Error::GetLastError();
            File::SetEndOfFile(handle_, *position, 0);
            Zentrova::Error::SetLastError(code);
            return false;
        }
        return true;
    }

    // Writes a record's data at its offset of the new file, made at the first write. A failure (a
    // full disk) gives the new file up for good: the completion then copies every record from the
    // log, which stays whole.
    bool WriteInPlace(uint64_t offset, const void* buffer, uint64_t count) {
        if (!inPlace_) {
            return false;
        }
        int number = 0;
        if (!OpenNewFile() || !WriteWholeAt(newFile_.descriptor, static_cast<const uint8_t*>(buffer),
                                            static_cast<size_t>(count), static_cast<int64_t>(offset), &number)) {
            AbandonNewFile();
            return false;
        }
        return true;
    }

    // The new file open for writes in place, made at the first; false (and given up) when it cannot be.
    bool OpenNewFile() {
        if (!inPlace_) {
            return false;
        }
        if (newFile_.path.empty()) {
            if (!CreateNewFinalFile(path_, &newFile_)) {
                newFile_ = NewFinalFile{};
                AbandonNewFile();
                return false;
            }
            // Its room taken at once: writes into reserved room cost the system about half as much as
            // writes that extend the file. Only where the volume also holds the whole log beside it:
            // the log comes first, and room held by the new file (which a writeback may keep open
            // after its removal) must not fail the log's appends. Without the room it grows as
            // before; a refusal may have left part of it, which goes again.
            const int64_t free = File::GetFreeSpace(newFile_.path.c_str());
            if (free >= 0 && static_cast<uint64_t>(free) / 2 > size_ &&
                !Zentrova::Platform::AllocateFileSpace(newFile_.descriptor, 0, static_cast<int64_t>(size_))) {
                Zentrova::Platform::TruncateFile(newFile_.descriptor, 0);
            }
        }
        if (newFile_.descriptor < 0) {
            newFile_.descriptor = Zentrova::Platform::OpenFile(newFile_.path.c_str(), Zentrova::Platform::kOpenWrite, 0);
        }
        if (newFile_.descriptor < 0) {
            AbandonNewFile();
            return false;
        }
        return true;
    }

    void AbandonNewFile() {
        DeleteNewFinalFile(&newFile_);
        inPlace_ = false;
        notInPlace_ = index_;
    }

    std::string partPath_;
    PartIndex index_;
    uint64_t recordBytes_ = 0;  // the lengths of the records in index_, added up
    NewFinalFile newFile_;      // the final file's new file, written in place as records come
    bool inPlace_ = true;       // false once the new file was given up or handed to a completion
    PartIndex notInPlace_;      // the records the new file lacks
};

}  // namespace

// ---- The copy into the final file -------------------------------------------------------------------

FinalFileCopy::FinalFileCopy(std::string path, uint64_t size, PartIndex index, NewFinalFile newFile)
    : path_(std::move(path)), size_(size), index_(std::move(index)), newFile_(std::move(newFile)) {}

FinalFileCopy::~FinalFileCopy() { DeleteNewFile(); }

void FinalFileCopy::DeleteNewFile() { DeleteNewFinalFile(&newFile_); }

bool FinalFileCopy::CopyRecords(int part, int target, const std::atomic<bool>* cancel) {
    std::vector<uint8_t> buffer;
    bool kernel = true;
    uint64_t covered = 0;
    // Records overlap only where pieces were written twice over one range: each byte is copied once.
    for (const auto& [offset, record] : index_) {
        uint64_t end = offset + record.length;
        if (end <= covered) {
            continue;
        }
        uint64_t from = std::max(offset, covered);
        int64_t source = static_cast<int64_t>(record.position + kPartRecordHeaderSize + (from - offset));
        int64_t destination = static_cast<int64_t>(from);
        uint64_t left = end - from;
        while (left > 0) {
            if (cancel != nullptr && cancel->load()) {
                return SystemFailure("the copy into the final file (stopped)", path_, ECANCELED);
            }
            long count = -1;
            if (kernel) {
                count = Zentrova::Platform::CopyFileRange(part, &source, target, &destination,
                                                          static_cast<size_t>(std::min(left, kKernelCopyPiece)));
                if (count < 0 && Zentrova::Platform::IsCopyRefusedError(Zentrova::Platform::FileErrno())) {
                    kernel = false;
                    continue;
                }
            } else {
                buffer.resize(kBufferCopyPiece);
                count = Zentrova::Platform::ReadFile(part, buffer.data(),
                                                     static_cast<size_t>(std::min<uint64_t>(left, buffer.size())),
                                                     source);
                int number = 0;
                if (count > 0 &&
                    !WriteWholeAt(target, buffer.data(), static_cast<size_t>(count), destination, &number)) {
                    return SystemFailure("a write of the final file's copy", path_, number);
                }
                if (count > 0) {
                    source += count;
                    destination += count;
                }
            }
            if (count < 0 && Zentrova::Platform::IsInterruptedFileError(Zentrova::Platform::FileErrno())) {
                continue;
            }
            if (count <= 0) {
                // A log shorter than its records was changed under us.
                return SystemFailure("the copy of the log into the final file", path_,
                                     count < 0 ? Zentrova::Platform::FileErrno() : EIO);
            }
            left -= static_cast<uint64_t>(count);
            copied_ += static_cast<uint64_t>(count);
        }
        covered = end;
    }
    return true;
}

bool FinalFileCopy::Run(const std::atomic<bool>* cancel) {
    copied_ = 0;
    if (newFile_.descriptor < 0 && !PartRecordsCoverFile(index_, size_)) {
        DeleteNewFile();
        return SystemFailure("the copy into the final file (the log does not hold every byte)", path_, EINVAL);
    }
    int part = -1;
    if (!index_.empty()) {
        std::string partPath = path_ + kPartSuffix;
        part = Zentrova::Platform::OpenFile(partPath.c_str(), Zentrova::Platform::kOpenRead, 0);
        if (part < 0) {
            int number = Zentrova::Platform::FileErrno();
            DeleteNewFile();
            return SystemFailure("an open of the log", partPath, number);
        }
    }
    if (newFile_.descriptor < 0 && !CreateNewFinalFile(path_, &newFile_)) {
        int number = Zentrova::Platform::FileErrno();
        std::string pattern = newFile_.path;
        newFile_ = NewFinalFile{};
        if (part >= 0) {
            Zentrova::Platform::CloseFile(part);
        }
        return SystemFailure("the creation of the final file's copy", pattern, number);
    }
    const int target = newFile_.descriptor;
    const std::string temporary = newFile_.path;
    bool done = (part < 0 || CopyRecords(part, target, cancel)) &&
                (Zentrova::Platform::TruncateFile(target, static_cast<int64_t>(size_)) ||
                 SystemFailure("the size of the final file's copy", temporary, Zentrova::Platform::FileErrno())) &&
                (Zentrova::Platform::SyncFile(target) ||
                 SystemFailure("a sync of the final file's copy", temporary, Zentrova::Platform::FileErrno()));
    if (part >= 0) {
        Zentrova::Platform::CloseFile(part);
    }
    Zentrova::Platform::CloseFile(target);
    newFile_.descriptor = -1;
    done = done && (Zentrova::Platform::RenamePath(temporary.c_str(), path_.c_str()) ||
                    SystemFailure("the rename of the copy over the final file", path_, Zentrova::Platform::FileErrno()));
    if (!done) {
        DeleteNewFile();
        return false;
    }
    newFile_.path.clear();
    // A program the download brings stays runnable.
    Zentrova::Platform::MarkProgramRunnable(path_);
    // The rename is what a restart finds; the log is deleted only once it is on the disk.
    Zentrova::Platform::SyncFolder(FolderOf(path_).c_str());
    return true;
}

void DeleteUnfinishedCopies(const std::vector<std::string>& finalPaths) {
    std::map<std::string, std::vector<std::string>> namesByFolder;
    for (const std::string& path : finalPaths) {
        size_t slash = path.find_last_of('/');
        namesByFolder[FolderOf(path)].push_back((slash == std::string::npos ? path : path.substr(slash + 1)) +
                                                kCopySuffix);
    }
    for (auto& [folder, prefixes] : namesByFolder) {
        std::sort(prefixes.begin(), prefixes.end());
        Zentrova::Platform::Folder* listing = Zentrova::Platform::OpenFolder(folder.c_str());
        if (listing == nullptr) {
            continue;
        }
        std::vector<std::string> doomed;
        Zentrova::Platform::FolderEntry entry;
        while (Zentrova::Platform::ReadFolder(listing, &entry)) {
            std::string name = entry.name;
            if (name.size() <= kUniqueLength) {
                continue;
            }
            std::string prefix = name.substr(0, name.size() - kUniqueLength);
            if (std::binary_search(prefixes.begin(), prefixes.end(), prefix)) {
                doomed.push_back(folder + "/" + name);
            }
        }
        Zentrova::Platform::CloseFolder(listing);
        for (const std::string& path : doomed) {
            // A link or a folder of that name is not ours: only a regular file goes.
            Zentrova::Platform::FileStatus status;
            if (Zentrova::Platform::LinkStatusOf(path.c_str(), &status) && status.isRegular && !status.isLink) {
                Zentrova::Platform::UnlinkPath(path.c_str());
            }
        }
    }
}

// ---- The loose file ----------------------------------------------------------------------------------

LooseStorageFile::LooseStorageFile() = default;
LooseStorageFile::~LooseStorageFile() = default;

bool LooseStorageFile::Initialize(const StorageFileEntry& entry, ProgressCallback* callback) {
    path_ = entry.path;
    size_ = entry.size > 0 ? static_cast<uint64_t>(entry.size) : 0;
    SetFileIndex(entry.fileIndex);
    CreateFolderOf(entry);
    File::FileInfo facts{};
    if (File::GetFileTimes(path_.c_str(), &facts) && facts.kind != File::kKindMissing) {
        if (facts.kind == File::kKindFile && facts.size == size_) {
            // A final file only ever appears whole (renamed into place after its sync): a log beside
            // it is one whose delete a kill cut off.
            std::string partPath = path_ + kPartSuffix;
            if (File::IsFile(partPath.c_str())) {
                File::Delete(partPath.c_str());
            }
            state_ = std::make_unique<CompleteFile>(path_, size_);
        } else {
            state_ = std::make_unique<LooseFile>(path_, size_);
        }
    } else if (size_ == 0) {
        File::FileHandle* handle = nullptr;
        if (!File::Open(path_.c_str(), kModeOpenOrCreate, &handle)) {
            return false;
        }
        File::Close(handle);
        state_ = std::make_unique<CompleteFile>(path_, size_);
    } else {
        state_ = std::make_unique<LooseFile>(path_, size_);
    }
    if (!state_->Open(callback)) {
        return false;
    }
    Complete();
    return true;
}

bool LooseStorageFile::Read(uint64_t offset, void* buffer, uint64_t* length) {
    return state_ != nullptr ? state_->Read(offset, buffer, length) : (*length = 0, false);
}

bool LooseStorageFile::Write(uint64_t offset, const void* buffer, uint64_t* length) {
    return state_ != nullptr && state_->Write(offset, buffer, length);
}

bool LooseStorageFile::IsComplete() { return state_ != nullptr && state_->IsComplete(); }

bool LooseStorageFile::HasRange(uint64_t offset, int64_t length) {
    return state_ != nullptr && state_->HasRange(offset, length);
}

std::string LooseStorageFile::NewFilePath() const {
    auto* log = dynamic_cast<LooseFile*>(state_.get());
    return log != nullptr ? log->NewFilePath() : std::string();
}

bool LooseStorageFile::IsFinalFile() const { return dynamic_cast<CompleteFile*>(state_.get()) != nullptr; }

std::unique_ptr<FinalFileCopy> LooseStorageFile::BeginCompletion() {
    if (state_ == nullptr || completing_ || !state_->NeedsCompletion()) {
        return nullptr;
    }
    completing_ = true;
    NewFinalFile newFile;
    PartIndex missing;
    static_cast<LooseFile*>(state_.get())->TakeNewFile(&newFile, &missing);
    return std::make_unique<FinalFileCopy>(path_, size_, std::move(missing), std::move(newFile));
}

void LooseStorageFile::EndCompletion(bool renamed) {
    completing_ = false;
    auto* log = dynamic_cast<LooseFile*>(state_.get());
    if (!renamed || log == nullptr) {
        return;
    }
    auto complete = std::make_unique<CompleteFile>(path_, size_);
    complete->Open(nullptr);
    log->DeleteLog();
    state_ = std::move(complete);
}

bool LooseStorageFile::Complete() {
    if (state_ == nullptr || !state_->NeedsCompletion()) {
        return true;
    }
    std::unique_ptr<FinalFileCopy> copy = BeginCompletion();
    if (copy == nullptr) {
        return false;
    }
    bool renamed = copy->Run();
    EndCompletion(renamed);
    return renamed;
}

void LooseStorageFile::Close() {
    if (state_ != nullptr) {
        state_->Close();
        if (auto* log = dynamic_cast<LooseFile*>(state_.get())) {
            log->CloseNewFile();
        }
    }
}

}  // namespace Shared::BitTorrent

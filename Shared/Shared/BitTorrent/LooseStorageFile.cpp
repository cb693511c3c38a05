#include "Shared/Shared/BitTorrent/LooseStorageFile.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "System/Error/Error.h"
#include "System/File/File.h"

namespace Shared::BitTorrent {

namespace File = Zentrova::File;

namespace {

// Read and write, created when missing, positioned at the end.
constexpr uint32_t kModeOpenOrCreate = File::kModeRead | File::kModeWrite | File::kModeShareRead |
                                       File::kModeShareWrite | File::kModeAppend;
// Read and write, created empty.
constexpr uint32_t kModeCreateEmpty = File::kModeRead | File::kModeWrite | File::kModeCreateTruncate;
// Records are copied into the final file in pieces of at most this size.
constexpr uint32_t kCopyBlock = 1 << 20;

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

PartReader ReaderOf(File::FileHandle* handle) {
    return [handle](uint64_t position, void* buffer, uint32_t count) {
        return File::ReadAtExact(handle, buffer, static_cast<int64_t>(position), count, 0);
    };
}

}  // namespace

bool ScanPartLog(const PartReader& read, uint64_t partSize, uint64_t fileSize, ProgressCallback* callback,
                 PartIndex* index) {
    index->clear();
    uint64_t position = 0;
    while (position < partSize) {
        uint8_t header[kPartRecordHeaderSize];
        if (partSize - position < kPartRecordHeaderSize || !read(position, header, sizeof(header))) {
            return false;
        }
        uint64_t offset = ReadLittleEndian64(header);
        uint64_t length = ReadLittleEndian64(header + 8);
        // A length is a 32-bit count: anything larger (a negative count included) is damage, as is a
        // record that runs past the log or lies outside the file.
        if (length > INT32_MAX || length > partSize - position - kPartRecordHeaderSize || offset > fileSize ||
            length > fileSize - offset) {
            return false;
        }
        index->emplace(offset, PartRecord{position, offset, length});
        if (callback != nullptr && !callback->Progress(1)) {
            return false;
        }
        position += kPartRecordHeaderSize + length;
    }
    return true;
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

    // Opens the log and reads its records; a damaged log is deleted and started afresh.
    bool Open(ProgressCallback* callback) override {
        if (!OpenIfClosed(partPath_, &handle_)) {
            return false;
        }
        if (ScanPartLog(ReaderOf(handle_), HandleSize(handle_), size_, callback, &index_)) {
            recordBytes_ = 0;
            for (const auto& [offset, record] : index_) {
                recordBytes_ += record.length;
            }
            return true;
        }
        index_.clear();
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
        if (!File::SetPosition(handle_, 0, 2) || !File::GetPosition(handle_, &position)) {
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
            File::SetEndOfFile(handle_, position, 0);
            Zentrova::Error::SetLastError(code);
            return false;
        }
        index_.emplace(offset, PartRecord{static_cast<uint64_t>(position), offset, count});
        recordBytes_ += count;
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

    // Copies every record to its own offset of the final file; false leaves everything as it was,
    // the log included.
    bool CopyIntoFinalFile() {
        PartIndex index;
        if (!OpenIfClosed(partPath_, &handle_) || !ScanPartLog(ReaderOf(handle_), HandleSize(handle_), size_, nullptr, &index) ||
            !PartRecordsCoverFile(index, size_)) {
            return false;
        }
        File::FileHandle* target = nullptr;
        if (!File::Open(path_.c_str(), kModeCreateEmpty, &target)) {
            return false;
        }
        std::vector<uint8_t> block(std::min<uint64_t>(kCopyBlock, size_));
        bool copied = true;
        for (auto it = index.begin(); copied && it != index.end(); ++it) {
            const PartRecord& record = it->second;
            for (uint64_t done = 0; copied && done < record.length;) {
                uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(block.size(), record.length - done));
                copied = File::ReadAtExact(handle_, block.data(),
                                           static_cast<int64_t>(record.position + kPartRecordHeaderSize + done), count,
                                           0) &&
                         File::WriteAtOffset(target, block.data(), static_cast<int64_t>(record.offset + done), count, 0);
                done += count;
            }
        }
        copied = copied && File::Flush(target);
        File::Close(target);
        return copied;
    }

    void DeleteLog() {
        CloseHandle(&handle_);
        File::Delete(partPath_.c_str());
    }

private:
    std::string partPath_;
    PartIndex index_;
    uint64_t recordBytes_ = 0;  // the lengths of the records in index_, added up
};

}  // namespace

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

bool LooseStorageFile::IsFinalFile() const { return dynamic_cast<CompleteFile*>(state_.get()) != nullptr; }

bool LooseStorageFile::Complete() {
    if (state_ == nullptr || !state_->NeedsCompletion()) {
        return true;
    }
    auto* log = static_cast<LooseFile*>(state_.get());
    if (!log->CopyIntoFinalFile()) {
        // A final file cut short by a full disk would read as data present at the next start, and
        // would hide the space the copy still needs.
        File::Delete(path_.c_str());
        return false;
    }
    auto complete = std::make_unique<CompleteFile>(path_, size_);
    complete->Open(nullptr);
    log->DeleteLog();
    state_ = std::move(complete);
    return true;
}

void LooseStorageFile::Close() {
    if (state_ != nullptr) {
        state_->Close();
    }
}

}  // namespace Shared::BitTorrent

// The storage files of a torrent: one object per file of the torrent, of the kind its "type" key and
// the download's tags choose. Loose files grow through a ".part" log and become the final file once
// every byte is there; alignment files only fill space between other files and read as zeros;
// streaming files go into the streaming storage's partial files; a streaming file that the tags
// exclude is a dummy that stores nothing and never has a range present.
//
// Storage files have no locks: the torrent storage serialises the calls of one torrent.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace Shared::BitTorrent {

enum StorageFileKind : int32_t { kStreamingFile = 0, kAlignmentFile = 1, kLooseFile = 2, kDummyFile = 3 };

// A storage error: the core library's error code and the file it concerns.
class StorageException : public std::exception {
public:
    // fileIndex: libtorrent's index of the file, -1 when the error concerns no one file.
    StorageException(int32_t code, const std::string& file, int32_t fileIndex = -1);
    const char* what() const noexcept override { return message_.c_str(); }
    int32_t Code() const { return code_; }
    const std::string& File() const { return file_; }
    int32_t FileIndex() const { return fileIndex_; }

private:
    int32_t code_;
    std::string file_;
    int32_t fileIndex_;
    std::string message_;  // "StorageException - file: %s - Zentrova::File::Error: %d"
};

// What a storage file may ask of its owner.
class ProgressCallback {
public:
    virtual ~ProgressCallback() = default;
    // False: stop the current long operation.
    virtual bool Progress(uint64_t amount) = 0;
    virtual bool AcceptsTags(const std::vector<std::string>& tags) = 0;
    virtual bool UseSparse() = 0;
};

// One file of the torrent as the storage sees it.
struct StorageFileEntry {
    std::string path;  // full path (under the save path)
    int64_t offset = 0;  // in the torrent's byte space
    int64_t size = 0;
    int32_t fileIndex = -1;  // libtorrent's index, named in storage errors
    std::vector<std::string> tags;
    std::string type;
    int32_t streamVersion = 0;
};

class StorageFile {
public:
    virtual ~StorageFile() = default;

    // Reads *length bytes at offset; *length comes back as the bytes read. True when all were read.
    virtual bool Read(uint64_t offset, void* buffer, uint64_t* length) = 0;
    virtual bool Write(uint64_t offset, const void* buffer, uint64_t* length) = 0;
    virtual bool IsComplete() = 0;
    virtual int64_t GetSize() const = 0;
    virtual const std::string& GetPath() const = 0;
    // Every kind answers its full path.
    const std::string& GetName() const { return GetPath(); }
    virtual bool HasRange(uint64_t offset, int64_t length) = 0;
    // Forgets that a range is present; kinds that keep no such knowledge answer true.
    virtual bool InvalidateRange(uint64_t offset, int64_t length);
    virtual int32_t GetKind() const = 0;
    // Finishes the file once every byte is there (a loose file becomes its final file); false when
    // that was due and failed (a full disk), the file staying as it was.
    virtual bool Complete() { return true; }
    // Closes open handles; the next access opens them again.
    virtual void Close() {}

    int32_t FileIndex() const { return fileIndex_; }
    void SetFileIndex(int32_t index) { fileIndex_ = index; }

private:
    int32_t fileIndex_ = -1;
};

// The base of the files that keep nothing: writes are dropped and reads give zeros, up to the size.
class ZeroStorageFile : public StorageFile {
public:
    explicit ZeroStorageFile(const StorageFileEntry& entry);
    bool Read(uint64_t offset, void* buffer, uint64_t* length) override;
    bool Write(uint64_t offset, const void* buffer, uint64_t* length) override;
    bool IsComplete() override { return true; }
    int64_t GetSize() const override { return static_cast<int64_t>(size_); }
    const std::string& GetPath() const override { return path_; }

private:
    std::string path_;
    uint64_t size_;
};

// A file of type "alignment": it only fills space between other files, so every range is there.
class AlignmentStorageFile : public ZeroStorageFile {
public:
    explicit AlignmentStorageFile(const StorageFileEntry& entry) : ZeroStorageFile(entry) {}
    bool HasRange(uint64_t, int64_t) override { return true; }
    int32_t GetKind() const override { return kAlignmentFile; }
};

// A streaming file that the download's tags exclude: never has a range present.
class DummyStorageFile : public ZeroStorageFile {
public:
    explicit DummyStorageFile(const StorageFileEntry& entry) : ZeroStorageFile(entry) {}
    bool HasRange(uint64_t, int64_t) override { return false; }
    int32_t GetKind() const override { return kDummyFile; }
};

// Makes the folder that will hold entry's file (with its parents; an existing one is fine). Throws
// StorageException with the thread's error when it cannot. Clears the thread's error first.
void CreateFolderOf(const StorageFileEntry& entry);

// The storage file of entry by its type (compared without case: "streaming", "alignment", else a
// loose file), or null when one cannot be made. May throw StorageException.
std::unique_ptr<StorageFile> CreateStorageFile(const StorageFileEntry& entry, ProgressCallback* callback);

}  // namespace Shared::BitTorrent

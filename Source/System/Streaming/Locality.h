// Locality of files inside archives: whether a range of a file's own (logical) bytes is local, how
// much of it is, and making it local. The logical range becomes the archive's stored bytes (mapped
// through the file's sector table when it is compressed) together with the block checksums a read
// needs; a patch file counts only together with the chain of versions it applies to. Archives are
// asked through LocalityArchives.h; storage through the streaming file contexts (FileLayer.h).
//
// Results: bools, or 1 local / 0 not / -1 unknown where a function says so. Callbacks follow the
// fetch queue's rules (FetchQueue.h): each runs once, when its last reference goes.
#pragma once

#include <cstdint>
#include <memory>

#include "System/Streaming/FetchQueue.h"
#include "System/Streaming/LocalityArchives.h"

namespace Zentrova::Streaming {

// n stored bytes with one 16-byte checksum per started block of the archive (a view's parent's).
uint64_t StoredSpan(uint64_t n, uint64_t archive);
// The same under the name the archive library knows it by.
inline uint64_t GetPhysicalRangeSize(uint64_t storedSize, uint64_t archive) { return StoredSpan(storedSize, archive); }

bool GetFileRecord(uint64_t archive, const char* name, bool baseVersion, StreamedFileRecord* out);
bool FillFileRecord(Kevra::FileHandle* file, StreamedFileRecord* out);

enum class PatchStep { kDone, kNext, kFailed };
// From a patch file to the version it applies to: kNext with the record describing that version,
// kDone for a file that is no patch, kFailed when the chain is broken.
PatchStep StepToPatchBase(StreamedFileRecord* record, const char* name);

// ---- Contexts and paths ------------------------------------------------------------------------------
// 1 when streaming is off, for no context, a context without storage record or length 0; else 1
// or 0 as the store answers (0 without a store).
int IsArchiveRangeLocal(File::FileHandle* context, uint64_t offset, uint64_t length);
// Marks a range of the storage behind a streaming handle not local, so the next read fetches it
// again (the archive library's repair when a block fails its checksum). flags is 0. False without
// a storage record or store.
bool MarkRangeRemote(File::FileHandle* context, uint64_t offset, uint64_t length, uint32_t flags = 0);
bool MarkPathRangeRemote(const char* path, uint64_t offset, uint64_t length);
// 1 when streaming is off, -1 for no path, 1 without a record or for length 0, else the store's
// answer (0 without a store).
int IsPathRangeLocal(const char* path, uint64_t offset, uint64_t length);
// The length without a path or record, else the store's count (0 without a store).
uint64_t CountPathLocalBytes(const char* path, uint64_t offset, uint64_t length);
// -1 without context or record, 0 without a store.
int64_t CountContextLocalBytes(File::FileHandle* context, uint64_t offset, uint64_t length);
int64_t GetContextLocalBytes(File::FileHandle* context);
bool IsContextUnstreamed(File::FileHandle* context);
// Whether the path exists below the streaming layer.
bool ExistsLocally(const char* path);

// ---- Files inside archives ------------------------------------------------------------------------
bool IsFileRangeLocal(uint64_t archive, const char* name, uint64_t offset, uint64_t length);
bool GetFileRangeLocalAmount(uint64_t archive, const char* name, uint64_t offset, uint64_t length,
                             uint64_t* localSum, uint64_t* totalSum);
bool GetOpenFileRangeLocalAmount(Kevra::FileHandle* file, uint64_t offset, uint64_t length, uint64_t* localSum,
                                 uint64_t* totalSum);
bool MakeFileRangeLocal(uint64_t archive, const char* name, uint64_t offset, uint64_t length, bool synchronous,
                        FetchStatus* status, CompletionCallback* callback, uint32_t tag);
bool MakeOpenFileRangeLocal(Kevra::FileHandle* file, uint64_t offset, uint64_t length, bool synchronous,
                            FetchStatus* status, CompletionCallback* callback, uint32_t tag);
// The whole file and every version its patch chain needs: 1 local, 0 not, -1 when the file or a
// version of its chain cannot be found.
int IsArchiveFileLocal(uint64_t archive, const char* name);
// The same while streaming runs (else 1).
int IsArchiveFileLocalWhileStreaming(uint64_t archive, const char* name);
// By the archive's name (1 when no such archive is open) and by the file's name alone.
int IsFileLocalInArchiveNamed(const char* archiveName, const char* name);
int IsNamedFileLocal(const char* name);
// The whole version chain of a delta file: 1 when it is local.
int IsChainLocal(const char* path);
// A block's stored span (1 without an archive).
int IsBlockLocal(uint64_t archive, uint32_t block);
bool IsFileRangeFullyLocal(uint64_t archive, const char* name, uint64_t offset, uint64_t length);
bool IsArchiveComplete(uint64_t archive);
bool MarkFileRemote(uint64_t archive, const char* name);

bool MakeFileLocal(bool synchronous, const StreamedFileRecord& record, const char* name, FetchStatus* status,
                   CompletionCallback* callback, uint32_t tag);
bool MakeNamedFileLocal(const char* name, bool synchronous, FetchStatus* status, CompletionCallback* callback,
                        uint32_t tag);
bool MakeArchiveFileLocal(const char* archiveName, const char* name, bool synchronous, FetchStatus* status,
                          CompletionCallback* callback, uint32_t tag);
bool MakeOpenFileLocal(Kevra::FileHandle* file, bool synchronous, FetchStatus* status, CompletionCallback* callback,
                       uint32_t tag);
bool MakeBlockRangeLocal(uint64_t archive, uint32_t block, uint64_t offset, uint64_t length, bool synchronous);
// Asks for the stored data of an open archive file (its patch chain too) in the background. True when
// the request was queued or nothing is needed (streaming off, no streamed storage, an empty or local
// file); false when the queue refused it.
bool RequestFileData(Kevra::FileHandle* file);
bool MakeOpenFileRangeLocalDirect(Kevra::FileHandle* file, uint64_t offset, uint64_t length, bool synchronous,
                                  FetchStatus* status, CompletionCallback* callback, uint32_t tag);
bool MakeArchiveFileRangeLocal(uint64_t archive, const char* name, uint64_t offset, uint64_t length,
                               bool synchronous, FetchStatus* status, CompletionCallback* callback, uint32_t tag);

// A whole file's stored span added to the sums.
bool GetNamedFileLocalAmount(const char* name, uint64_t* localSum, uint64_t* totalSum);
bool GetArchiveFileLocalAmount(uint64_t archive, const char* name, uint64_t* localSum, uint64_t* totalSum);
bool GetOpenFileLocalAmount(Kevra::FileHandle* file, uint64_t* localSum, uint64_t* totalSum);

// Makes a complete local storage file part of the current manifest (read from its trailer).
bool RegisterLocalStorageFile(const char* path, int32_t* chunkSize, uint64_t* dataSize, int32_t* fileVersion);
bool HasValidStorageTrailer(const char* path);

// ---- The helpers -------------------------------------------------------------------------------------

class LocalityHelper {
public:
    // Where a helper's file and its facts come from.
    class Source {
    public:
        virtual ~Source() = default;
        virtual bool MapToPhysical(uint64_t* offset, uint64_t* length) = 0;
        virtual std::string GetFileName() = 0;
        virtual uint64_t GetArchiveHandle() = 0;
        virtual const ArchiveFileEntry& GetEntryInfo() = 0;
        virtual const StreamedFileRecord& GetFileRecord() = 0;
        virtual File::FileHandle* GetArchiveContext() = 0;
        virtual File::FileHandle* GetFileContext() = 0;
        bool valid = false;  // the file was found
    };
    // A file named in an archive (0: searched); the file opens when a mapping needs it.
    class PathSource;
    // An open file of the archive library.
    class HSFileSource;

    LocalityHelper(std::unique_ptr<Source> source, uint64_t offset, uint64_t length);
    virtual ~LocalityHelper() = default;

    virtual bool HandlePatchFile() = 0;
    virtual bool HandleWholeFile() = 0;
    virtual bool HandlePastEnd() = 0;
    virtual bool HandleMapFailure() { return false; }
    virtual bool HandleRange() = 0;
    bool Run();

protected:
    // The checksum range that the mapped range needs, and the range itself extended by the checksums
    // when it ends at the stored size.
    struct PhysicalRanges {
        bool needsChecksums = false;
        uint64_t checksumOffset = 0;
        uint64_t checksumLength = 0;
        uint64_t offset = 0;
        uint64_t length = 0;
    };
    PhysicalRanges Physical() const;

    std::unique_ptr<Source> source_;
    ArchiveFileEntry entry_;
    uint64_t offset_;
    uint64_t length_;
};

class LocalityHelper::PathSource : public LocalityHelper::Source {
public:
    PathSource(uint64_t archive, const char* name);
    ~PathSource() override;
    bool MapToPhysical(uint64_t* offset, uint64_t* length) override;
    std::string GetFileName() override { return name_; }
    uint64_t GetArchiveHandle() override { return archive_; }
    const ArchiveFileEntry& GetEntryInfo() override { return record_.entry; }
    const StreamedFileRecord& GetFileRecord() override { return record_; }
    File::FileHandle* GetArchiveContext() override { return record_.archiveContext; }
    File::FileHandle* GetFileContext() override { return nullptr; }

    bool span = true;

private:
    uint64_t archive_;
    std::string name_;
    StreamedFileRecord record_;
    Kevra::FileHandle* file_ = nullptr;
};

class LocalityHelper::HSFileSource : public LocalityHelper::Source {
public:
    explicit HSFileSource(Kevra::FileHandle* file);
    bool MapToPhysical(uint64_t* offset, uint64_t* length) override;
    std::string GetFileName() override;
    uint64_t GetArchiveHandle() override;
    const ArchiveFileEntry& GetEntryInfo() override { return record_.entry; }
    const StreamedFileRecord& GetFileRecord() override { return record_; }
    File::FileHandle* GetArchiveContext() override { return record_.archiveContext; }
    File::FileHandle* GetFileContext() override;

    bool span = true;

private:
    Kevra::FileHandle* file_;
    StreamedFileRecord record_;
};

class IsLogicalLocalHelper : public LocalityHelper {
public:
    using LocalityHelper::LocalityHelper;
    bool HandlePatchFile() override;
    bool HandleWholeFile() override;
    bool HandlePastEnd() override { return true; }
    bool HandleRange() override;
};

class GetIsLogicalLocalAmountHelper : public LocalityHelper {
public:
    GetIsLogicalLocalAmountHelper(std::unique_ptr<Source> source, uint64_t offset, uint64_t length, uint64_t* local,
                                  uint64_t* total);
    bool HandlePatchFile() override { return AddAmount(0, entry_.storedSize); }
    bool HandleWholeFile() override { return AddAmount(0, entry_.storedSize); }
    bool HandlePastEnd() override { return true; }
    bool HandleRange() override { return AddAmount(offset_, length_); }

private:
    bool AddAmount(uint64_t offset, uint64_t length);
    uint64_t* local_;
    uint64_t* total_;
};

class MakeLogicalLocalHelper : public LocalityHelper {
public:
    MakeLogicalLocalHelper(std::unique_ptr<Source> source, uint64_t offset, uint64_t length, bool synchronous,
                           FetchStatus* status, CompletionCallback* callback, uint32_t tag);
    ~MakeLogicalLocalHelper() override;
    bool HandlePatchFile() override;
    bool HandleWholeFile() override;
    bool HandlePastEnd() override;
    bool HandleMapFailure() override;
    bool HandleRange() override;
    // Run with a reference on the callback held, its success cleared when the run fails.
    bool RunWithCallback();

private:
    friend class MakeLogicalLocalCallback;
    bool Fetch(File::FileHandle* context, uint64_t offset, uint64_t length);
    void DropCallback();

    bool synchronous_;
    FetchStatus* status_;
    CompletionCallback* callback_;  // one reference, or none
    uint32_t tag_;
};

}  // namespace Zentrova::Streaming

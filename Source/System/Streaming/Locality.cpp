/*
 * Tells whether bytes of streamed files are on disk, counts those that are, and fetches the
 * missing ones. A file in an archive is first turned into a record or a Source through
 * GetLocalityArchives; its range then becomes a range of stored bytes, with checksums where they
 * apply, which goes to a storage record or a fetch call. LocalityHelper::Run sorts range requests
 * into cases that its subclasses check, count or fetch. Whole-file checks and fetches follow a
 * patch from version to version. Asynchronous calls report through a counted CompletionCallback.
 */
#include "System/Streaming/Locality.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "System/File/File.h"
#include "System/Streaming/FileLayer.h"
#include "System/Streaming/ManifestInfo.h"
#include "System/Streaming/PartialFile.h"

namespace Zentrova::Streaming {

namespace {

constexpr uint64_t kChecksumBytes = 16;
constexpr uint32_t kCompleteAttribute = 0x10;

LocalityArchives& Archives() { return *GetLocalityArchives(); }

// Bytes of the checksums of the blocks that n stored bytes start (S 0: none).
uint64_t ChecksumsOf(uint64_t n, uint64_t blockSize) {
    // Rounds up to whole blocks: with 16384-byte blocks, 16384 bytes need one checksum (16 bytes)
    // and 16385 need two (32 bytes). The test for n == 0 also keeps n - 1 from wrapping.
    return blockSize == 0 || n == 0 ? 0 : kChecksumBytes * ((n - 1) / blockSize + 1);
}

// A counted hold on a callback for one scope.
class CallbackHold {
public:
    explicit CallbackHold(CompletionCallback* callback) : callback_(callback) {
        if (callback_ != nullptr) {
            callback_->AddRef();
        }
    }
    ~CallbackHold() {
        if (callback_ != nullptr) {
            callback_->Release();
        }
    }
    // A copy would release the same count twice.
    CallbackHold(const CallbackHold&) = delete;
    CallbackHold& operator=(const CallbackHold&) = delete;

private:
    CompletionCallback* callback_;
};

// Nothing to fetch: an asynchronous caller hears of success at once.
bool NothingToFetch(bool synchronous, CompletionCallback* callback) {
    // A synchronous caller learns the outcome from the return value, so its callback is left
    // alone.
    if (!synchronous && callback != nullptr) {
        CallbackHold hold(callback);
        callback->SetSuccess(true);
    }
    return true;
}

bool FetchOn(File::FileHandle* context, uint64_t offset, uint64_t length, bool synchronous, FetchStatus* status,
             CompletionCallback* callback, uint32_t tag) {
    // The status belongs to the synchronous path and the callback to the asynchronous one; each is
    // ignored on the other path.
    if (synchronous) {
        return FetchRangeSync(context, offset, length, status, tag);
    }
    return FetchRangeAsync(context, offset, length, callback, tag);
}

// Runs when the whole stored span of one version arrived; goes on with the version it patches.
class DeltaCompletionCallback : public CompletionCallback {
public:
    DeltaCompletionCallback(const StreamedFileRecord& record, std::string name, CompletionCallback* caller,
                            uint32_t tag)
        : record_(record), name_(std::move(name)), caller_(caller), tag_(tag) {
        if (caller_ != nullptr) {
            caller_->AddRef();
        }
    }
    void OnComplete() override {
        const bool succeeded = Succeeded();
        if (caller_ != nullptr && !succeeded) {
            caller_->SetSuccess(false);
        }
        // The step is taken only once this version's bytes have arrived. On kNext it has already
        // overwritten record_ with the base version, so the new link and its fetch describe that
        // version. On kDone the chain ends here.
        if (succeeded && StepToPatchBase(&record_, name_.c_str()) == PatchStep::kNext) {
            // The next link takes the caller's callback over.
            auto* next = new DeltaCompletionCallback(record_, name_, caller_, tag_);
            FetchRangeAsync(record_.archiveContext, record_.entry.position,
                            StoredSpan(record_.entry.storedSize, record_.archive), next, tag_);
        }
        // Released only after a next link has taken its own count, so the caller's callback cannot
        // lose its last count between two links.
        if (caller_ != nullptr) {
            caller_->Release();
        }
        // The object owns itself, so it must come from new, and no member may be touched after
        // this.
        delete this;
    }

private:
    StreamedFileRecord record_;
    std::string name_;
    CompletionCallback* caller_;
    uint32_t tag_;
};

// Amounts of a range of an archive's stored bytes.
void AccumulateLocalAmount(File::FileHandle* context, uint64_t start, uint64_t length, uint64_t* localSum,
                           uint64_t* totalSum) {
    // A missing context or storage record gives -1, and the whole length then counts as local:
    // 4096 bytes without a record add 4096 to both sums. The sums are added to, never reset, so
    // the caller sets their starting values.
    const int64_t local = context != nullptr ? CountContextLocalBytes(context, start, length) : -1;
    if (localSum != nullptr) {
        *localSum += local >= 0 ? static_cast<uint64_t>(local) : length;
    }
    if (totalSum != nullptr) {
        *totalSum += length;
    }
}

// Counts only the version that the record describes. The base versions of a patch are not added.
bool AddFileLocalAmount(const StreamedFileRecord& record, uint64_t* localSum, uint64_t* totalSum) {
    AccumulateLocalAmount(record.archiveContext, record.entry.position,
                          StoredSpan(record.entry.storedSize, record.archive), localSum, totalSum);
    return true;
}

// The stored bytes of a logical range in an archive whose blocks carry their checksums inline.
void InlineStoredRange(uint64_t offset, uint64_t length, uint64_t blockSize, uint64_t* start, uint64_t* end) {
    *start = offset + ChecksumsOf(offset, blockSize);
    *end = offset + length + ChecksumsOf(offset + length, blockSize);
}

}  // namespace

uint64_t StoredSpan(uint64_t n, uint64_t archive) {
    // Handle 0 means no archive and so no checksums. In an archive with 16384-byte blocks, 40000
    // stored bytes start three blocks and span 40048.
    return n + ChecksumsOf(n, archive != 0 ? Archives().ChecksumBlockSize(archive) : 0);
}

bool GetFileRecord(uint64_t archive, const char* name, bool baseVersion, StreamedFileRecord* out) {
    return name != nullptr && Archives().GetFileRecord(archive, name, baseVersion, out);
}

bool FillFileRecord(Kevra::FileHandle* file, StreamedFileRecord* out) {
    return file != nullptr && Archives().FillFileRecord(file, out);
}

// On kNext the record is overwritten with the base version; on kDone and kFailed it keeps its old
// content. Callers loop on kNext until a version that is not a patch turns up.
PatchStep StepToPatchBase(StreamedFileRecord* record, const char* name) {
    if (!record->entry.patch) {
        return PatchStep::kDone;
    }
    PatchDigests digests;
    // Equal digests would make the patch its own base. Treating that as a failure keeps the
    // callers' loops from going round on one version.
    if (!Archives().GetPatchDigests(record->archive, name, &digests) ||
        std::memcmp(digests.base, digests.result, sizeof(digests.base)) == 0) {
        return PatchStep::kFailed;
    }
    // Filled aside, so a failed lookup leaves the caller's record whole.
    StreamedFileRecord base;
    if (!Archives().GetFileRecord(record->archive, name, true, &base)) {
        return PatchStep::kFailed;
    }
    *record = base;
    return PatchStep::kNext;
}

// ---- Contexts and paths ------------------------------------------------------------------------------

int IsArchiveRangeLocal(File::FileHandle* context, uint64_t offset, uint64_t length) {
    // What streaming does not track counts as local: the switch being off, a missing context or an
    // empty range here, a missing storage record below. So 0 comes only from a record that says
    // bytes are lacking, and this function never answers -1.
    if (!IsStreamingEnabled() || context == nullptr || length == 0) {
        return 1;
    }
    const Storage::StorageRef record = GetHandleStorageRecord(context);
    if (!record) {
        return 1;
    }
    return record->IsLocal(offset, length) ? 1 : 0;
}

bool MarkRangeRemote(File::FileHandle* context, uint64_t offset, uint64_t length, uint32_t) {
    const Storage::StorageRef record = GetHandleStorageRecord(context);
    // The answer is false when there is no record, when the record has no store, or when the
    // marking itself fails.
    return record && record->HasStore() && record->MarkRemote(offset, length);
}

bool MarkPathRangeRemote(const char* path, uint64_t offset, uint64_t length) {
    const Storage::StorageRef record = Storage::GetStorageRecord(path, true);
    return record && record->HasStore() && record->MarkRemote(offset, length);
}

int IsPathRangeLocal(const char* path, uint64_t offset, uint64_t length) {
    // The order matters: with streaming off even a null path answers 1, and only with it on does
    // null give -1.
    if (!IsStreamingEnabled()) {
        return 1;
    }
    if (path == nullptr) {
        return -1;
    }
    const Storage::StorageRef record = Storage::GetStorageRecord(path, true);
    if (!record || length == 0) {
        return 1;
    }
    return record->IsLocal(offset, length) ? 1 : 0;
}

uint64_t CountPathLocalBytes(const char* path, uint64_t offset, uint64_t length) {
    const Storage::StorageRef record = path != nullptr ? Storage::GetStorageRecord(path, true) : Storage::StorageRef();
    // Without a record the full length counts as local, unlike CountContextLocalBytes, which
    // reports that case as -1.
    return record ? record->CountLocalBytes(offset, length) : length;
}

int64_t CountContextLocalBytes(File::FileHandle* context, uint64_t offset, uint64_t length) {
    const Storage::StorageRef record = GetHandleStorageRecord(context);
    if (!record) {
        // Keeps "no record" apart from "no local bytes", which is 0. AccumulateLocalAmount and
        // AddAmount turn -1 into the full length.
        return -1;
    }
    return static_cast<int64_t>(record->CountLocalBytes(offset, length));
}

int64_t GetContextLocalBytes(File::FileHandle* context) {
    const Storage::StorageRef record = GetHandleStorageRecord(context);
    if (!record) {
        return -1;
    }
    return static_cast<int64_t>(record->CountLocalBytes(0, record->dataSize));
}

bool IsContextUnstreamed(File::FileHandle* context) {
    const Storage::StorageRef record = GetHandleStorageRecord(context);
    return !record || !record->HasStore();
}

bool ExistsLocally(const char* path) { return File::GetFileKind(File::LocalStackRef(), path) != File::kKindMissing; }

// ---- Sources -------------------------------------------------------------------------------------------

LocalityHelper::PathSource::PathSource(uint64_t archive, const char* name)
    : archive_(archive), name_(name != nullptr ? name : "") {
    // Callers have to test this before they hand the source to a helper, whose constructor asks
    // the source for its entry at once.
    valid = Streaming::GetFileRecord(archive, name, false, &record_);
}

// The handle is still null if no range was ever mapped; KevraLocality::CloseFile accepts that.
LocalityHelper::PathSource::~PathSource() { Archives().CloseFile(file_); }

bool LocalityHelper::PathSource::MapToPhysical(uint64_t* offset, uint64_t* length) {
    // The file is opened at the first mapping and the handle is kept for a later one, such as the
    // second try in MakeLogicalLocalCallback. Uncompressed ranges never get here from Run, so they
    // need no open.
    if (file_ == nullptr) {
        file_ = Archives().OpenFile(archive_, name_.c_str());
    }
    return file_ != nullptr && Archives().MapToPhysical(file_, offset, length, span);
}

LocalityHelper::HSFileSource::HSFileSource(Kevra::FileHandle* file) : file_(file) {
    // The source works on the caller's handle and opens none itself. An asynchronous fetch may
    // take the source over, so the handle has to stay open until that fetch has ended.
    valid = Streaming::FillFileRecord(file, &record_);
}

bool LocalityHelper::HSFileSource::MapToPhysical(uint64_t* offset, uint64_t* length) {
    return Archives().MapToPhysical(file_, offset, length, span);
}

std::string LocalityHelper::HSFileSource::GetFileName() { return Archives().FileName(file_); }

uint64_t LocalityHelper::HSFileSource::GetArchiveHandle() { return Archives().FileArchive(file_); }

File::FileHandle* LocalityHelper::HSFileSource::GetFileContext() { return Archives().FileContext(file_); }

// ---- Helpers -------------------------------------------------------------------------------------------

LocalityHelper::LocalityHelper(std::unique_ptr<Source> source, uint64_t offset, uint64_t length)
    : source_(std::move(source)), entry_(source_->GetEntryInfo()), offset_(offset), length_(length) {}

bool LocalityHelper::Run() {
    // Tested first because a patch needs its base versions as well; the requested range is not
    // mapped for it.
    if (entry_.patch) {
        return HandlePatchFile();
    }
    // Only an exact match counts as whole. For an uncompressed file of 1000 bytes, a request for
    // 2000 bytes from 0 takes the range path and is cut to 1000 there.
    if (offset_ == 0 && length_ == entry_.fileSize) {
        return HandleWholeFile();
    }
    if (entry_.Compressed()) {
        // Rewrites both members in place, from positions in the unpacked file to positions in the
        // stored data. The handlers after this work on stored bytes.
        if (!source_->MapToPhysical(&offset_, &length_)) {
            return HandleMapFailure();
        }
    } else {
        // Checked before the subtraction below, which would wrap for an offset past the end. With
        // a file of 1000 bytes, offset 900 and length 500 leave a length of 100.
        if (offset_ >= entry_.fileSize) {
            return HandlePastEnd();
        }
        length_ = std::min(length_, entry_.fileSize - offset_);
    }
    return HandleRange();
}

LocalityHelper::PhysicalRanges LocalityHelper::Physical() const {
    PhysicalRanges ranges;
    const uint64_t blockSize = Archives().ChecksumBlockSize(source_->GetArchiveHandle());
    const uint64_t position = entry_.position;
    const uint64_t stored = entry_.storedSize;
    // offset_ and length_ must already be stored positions, which Run sees to before it calls
    // HandleRange.
    ranges.offset = position + offset_;
    ranges.length = length_;
    if (blockSize != 0 && length_ > 0) {
        // Take 40000 stored bytes in 16384-byte blocks. A range of 10000 from 20000 ends early, so
        // its checksum is a second range: it lies in block 1, at position + 40016, and is 16 bytes
        // long. A range of 10000 from 30000 ends with the data, so it simply grows by all three
        // checksums to 10048 bytes and stays one range.
        if (offset_ + length_ != stored) {
            // The checksums of the range's blocks, in the table after the stored data.
            ranges.needsChecksums = true;
            ranges.checksumOffset = position + stored + kChecksumBytes * (offset_ / blockSize);
            ranges.checksumLength = ChecksumsOf(length_, blockSize);
        } else {
            // A range to the end reaches into that table as far as its last block's checksum.
            ranges.length += ChecksumsOf(offset_ + length_, blockSize);
        }
    }
    return ranges;
}

bool IsLogicalLocalHelper::HandlePatchFile() {
    // Comparing with 1 folds both "not local" (0) and "not found or broken chain" (-1) into false.
    return IsArchiveFileLocal(source_->GetArchiveHandle(), source_->GetFileName().c_str()) == 1;
}

bool IsLogicalLocalHelper::HandleWholeFile() {
    // With a host file context the check runs over the stored span and its checksums, not over the
    // unpacked size held in length_.
    if (source_->GetArchiveContext() != nullptr) {
        return IsArchiveFileLocal(source_->GetArchiveHandle(), source_->GetFileName().c_str()) == 1;
    }
    if (File::FileHandle* own = source_->GetFileContext()) {
        return IsArchiveRangeLocal(own, offset_, length_) == 1;
    }
    return false;
}

bool IsLogicalLocalHelper::HandleRange() {
    File::FileHandle* archive = source_->GetArchiveContext();
    if (archive == nullptr) {
        File::FileHandle* own = source_->GetFileContext();
        return own == nullptr || IsArchiveRangeLocal(own, offset_, length_) == 1;
    }
    const PhysicalRanges ranges = Physical();
    // Data whose checksums are still missing does not count as local, so both ranges must pass.
    if (ranges.needsChecksums && IsArchiveRangeLocal(archive, ranges.checksumOffset, ranges.checksumLength) != 1) {
        return false;
    }
    return IsArchiveRangeLocal(archive, ranges.offset, ranges.length) == 1;
}

GetIsLogicalLocalAmountHelper::GetIsLogicalLocalAmountHelper(std::unique_ptr<Source> source, uint64_t offset,
                                                             uint64_t length, uint64_t* local, uint64_t* total)
    : LocalityHelper(std::move(source), offset, length), local_(local), total_(total) {}

bool GetIsLogicalLocalAmountHelper::AddAmount(uint64_t offset, uint64_t length) {
    int64_t local = -1;
    if (File::FileHandle* archive = source_->GetArchiveContext()) {
        // The host file's record counts from the start of the host, so the entry's position is
        // added; a file with its own context is counted from its own start. If neither exists,
        // local stays -1 and the length counts as local.
        local = CountContextLocalBytes(archive, entry_.position + offset, length);
    } else if (File::FileHandle* own = source_->GetFileContext()) {
        local = CountContextLocalBytes(own, offset, length);
    }
    if (local_ != nullptr) {
        *local_ += local >= 0 ? static_cast<uint64_t>(local) : length;
    }
    if (total_ != nullptr) {
        *total_ += length;
    }
    return true;
}

MakeLogicalLocalHelper::MakeLogicalLocalHelper(std::unique_ptr<Source> source, uint64_t offset, uint64_t length,
                                               bool synchronous, FetchStatus* status, CompletionCallback* callback,
                                               uint32_t tag)
    : LocalityHelper(std::move(source), offset, length),
      synchronous_(synchronous),
      status_(status),
      callback_(callback),
      tag_(tag) {
    // The helper holds its own count until DropCallback, which the destructor calls if no handler
    // did so before.
    if (callback_ != nullptr) {
        callback_->AddRef();
    }
}

MakeLogicalLocalHelper::~MakeLogicalLocalHelper() { DropCallback(); }

void MakeLogicalLocalHelper::DropCallback() {
    if (callback_ != nullptr) {
        CompletionCallback* callback = callback_;
        // Cleared before the release, so a second call, for example from the destructor, finds
        // nothing left to release.
        callback_ = nullptr;
        callback->Release();
    }
}

bool MakeLogicalLocalHelper::RunWithCallback() {
    // Copied to a local because HandlePastEnd may clear callback_ during Run. The hold keeps the
    // callback alive until a failure has been reported.
    CompletionCallback* callback = callback_;
    CallbackHold hold(callback);
    const bool ok = Run();
    // Only failure is reported here. A true result of an asynchronous run may mean just that the
    // fetch was accepted, with the bytes still to come.
    if (!ok && callback != nullptr) {
        callback->SetSuccess(false);
    }
    return ok;
}

bool MakeLogicalLocalHelper::Fetch(File::FileHandle* context, uint64_t offset, uint64_t length) {
    return FetchOn(context, offset, length, synchronous_, status_, callback_, tag_);
}

bool MakeLogicalLocalHelper::HandlePatchFile() {
    // The whole patch and then its base versions are fetched, whatever range was asked for.
    return MakeFileLocal(synchronous_, source_->GetFileRecord(), source_->GetFileName().c_str(), status_,
                         callback_, tag_);
}

bool MakeLogicalLocalHelper::HandleWholeFile() {
    // Run gets here only with offset_ 0, so this length makes the range end with the stored data.
    // Physical then adds the checksums to the same range, and one fetch brings both.
    length_ = entry_.storedSize;
    return HandleRange();
}

bool MakeLogicalLocalHelper::HandlePastEnd() {
    // A range past the end has nothing to fetch and counts as success. Dropping the callback early
    // is harmless to RunWithCallback, which has its own hold.
    if (!synchronous_ && callback_ != nullptr) {
        callback_->SetSuccess(true);
        DropCallback();
    }
    return true;
}

bool MakeLogicalLocalHelper::HandleRange() {
    File::FileHandle* archive = source_->GetArchiveContext();
    if (archive == nullptr) {
        return Fetch(source_->GetFileContext(), entry_.position + offset_, length_);
    }
    const PhysicalRanges ranges = Physical();
    // Checksums and data are two requests with the same status, callback and tag. If the first is
    // refused, the data is not asked for.
    if (ranges.needsChecksums && !Fetch(archive, ranges.checksumOffset, ranges.checksumLength)) {
        return false;
    }
    return Fetch(archive, ranges.offset, ranges.length);
}

// Waits for a file's sector table, then maps the range again and fetches it.
class MakeLogicalLocalCallback : public CompletionCallback {
public:
    MakeLogicalLocalCallback(MakeLogicalLocalHelper* helper, CompletionCallback* caller)
        : helper_(helper), caller_(caller) {
        if (caller_ != nullptr) {
            caller_->AddRef();
        }
    }
    void OnComplete() override {
        bool ok = Succeeded();
        // The first mapping failed for want of the sector table; with the table fetched it is
        // tried once more. A second failure is final and does not lead back to HandleMapFailure.
        if (ok && helper_->source_->MapToPhysical(&helper_->offset_, &helper_->length_)) {
            ok = helper_->HandleRange();
        } else {
            ok = false;
        }
        if (caller_ != nullptr) {
            // Success is not announced here, because the fetch begun by HandleRange has been given
            // the same callback.
            if (!ok) {
                caller_->SetSuccess(false);
            }
            caller_->Release();
        }
        // Ends the helper, its source and its count on the callback. As both objects are gone
        // after the next line, nothing may follow it.
        delete helper_;
        delete this;
    }

private:
    MakeLogicalLocalHelper* helper_;  // owned: a copy that took the source over
    CompletionCallback* caller_;
};

bool MakeLogicalLocalHelper::HandleMapFailure() {
    // A synchronous call does not wait for the table; the caller gets false at once.
    if (synchronous_) {
        return false;
    }
    // This and the values below are read first, because source_ is empty once it has moved into
    // the copy.
    const uint64_t archive = source_->GetArchiveHandle();
    // The floor of 1 keeps a sector size of 0 from causing a division by zero in the next line.
    const uint32_t sectorSize = std::max<uint32_t>(Archives().SectorSize(archive), 1);
    // Four bytes for each full sector and room for three more entries: 10000 bytes in 4096-byte
    // sectors give 4 * 2 + 12 = 20 bytes.
    const uint64_t table = 4 * (entry_.fileSize / sectorSize) + 12;
    const uint64_t blockSize = Archives().ChecksumBlockSize(archive);
    File::FileHandle* context =
        source_->GetArchiveContext() != nullptr ? source_->GetArchiveContext() : source_->GetFileContext();
    // The copy takes the source over; this helper stays the caller's, without a source of its own.
    auto* copy = new MakeLogicalLocalHelper(std::move(source_), offset_, length_, false, nullptr, callback_, tag_);
    auto* waiter = new MakeLogicalLocalCallback(copy, callback_);
    // One waiter serves both requests. The hold spans them, so a first fetch that ends at once
    // cannot use up the waiter's last count before the second is asked for.
    CallbackHold hold(waiter);
    bool accepted = true;
    // The checksums follow the stored data, and the table lies at the start of that data, so its
    // checksums are the first ones. A table of 20 bytes needs 16 bytes of them.
    if (blockSize != 0) {
        accepted = FetchRangeAsync(context, entry_.position + entry_.storedSize, ChecksumsOf(table, blockSize),
                                   waiter, tag_);
    }
    return accepted && FetchRangeAsync(context, entry_.position, table, waiter, tag_);
}

// ---- Files inside archives ------------------------------------------------------------------------

bool IsFileRangeLocal(uint64_t archive, const char* name, uint64_t offset, uint64_t length) {
    auto source = std::make_unique<LocalityHelper::PathSource>(archive, name);
    // A file that is not found is reported as not local, the same answer as for missing bytes.
    if (!source->valid) {
        return false;
    }
    IsLogicalLocalHelper helper(std::move(source), offset, length);
    return helper.Run();
}

bool GetFileRangeLocalAmount(uint64_t archive, const char* name, uint64_t offset, uint64_t length,
                             uint64_t* localSum, uint64_t* totalSum) {
    auto source = std::make_unique<LocalityHelper::PathSource>(archive, name);
    // On this failure neither sum is changed. Otherwise the amounts are added to what the sums
    // hold, so one pair of sums can run over several files.
    if (!source->valid) {
        return false;
    }
    GetIsLogicalLocalAmountHelper helper(std::move(source), offset, length, localSum, totalSum);
    return helper.Run();
}

bool GetOpenFileRangeLocalAmount(Kevra::FileHandle* file, uint64_t offset, uint64_t length, uint64_t* localSum,
                                 uint64_t* totalSum) {
    if (file == nullptr) {
        return false;
    }
    auto source = std::make_unique<LocalityHelper::HSFileSource>(file);
    if (!source->valid) {
        return false;
    }
    GetIsLogicalLocalAmountHelper helper(std::move(source), offset, length, localSum, totalSum);
    return helper.Run();
}

bool MakeFileRangeLocal(uint64_t archive, const char* name, uint64_t offset, uint64_t length, bool synchronous,
                        FetchStatus* status, CompletionCallback* callback, uint32_t tag) {
    // Taken before anything can fail, so the callback is still alive when a failure is reported to
    // it.
    CallbackHold hold(callback);
    auto source = std::make_unique<LocalityHelper::PathSource>(archive, name);
    // Has to be set before the helper runs, since the flag goes along with each MapToPhysical
    // call.
    source->span = !synchronous;
    if (!source->valid) {
        if (callback != nullptr) {
            callback->SetSuccess(false);
        }
        return false;
    }
    MakeLogicalLocalHelper helper(std::move(source), offset, length, synchronous, status, callback, tag);
    return helper.RunWithCallback();
}

bool MakeOpenFileRangeLocal(Kevra::FileHandle* file, uint64_t offset, uint64_t length, bool synchronous,
                            FetchStatus* status, CompletionCallback* callback, uint32_t tag) {
    CallbackHold hold(callback);
    auto source = std::make_unique<LocalityHelper::HSFileSource>(file);
    source->span = !synchronous;
    // Testing the file after the source is built works because FillFileRecord answers false for
    // null. Either way the callback hears of the failure.
    if (file == nullptr || !source->valid) {
        if (callback != nullptr) {
            callback->SetSuccess(false);
        }
        return false;
    }
    MakeLogicalLocalHelper helper(std::move(source), offset, length, synchronous, status, callback, tag);
    return helper.RunWithCallback();
}

int IsArchiveFileLocal(uint64_t archive, const char* name) {
    StreamedFileRecord record;
    if (!GetFileRecord(archive, name, false, &record)) {
        return -1;
    }
    // A patch is local only if every version down to one that is not a patch is local. The first
    // version that is not ends the walk with its own answer.
    for (;;) {
        const int local = IsArchiveRangeLocal(record.archiveContext, record.entry.position,
                                              StoredSpan(record.entry.storedSize, record.archive));
        if (local != 1) {
            return local;
        }
        if (!record.entry.patch) {
            return 1;
        }
        // The record is a patch here, so kDone cannot come back; anything but kNext means that the
        // base was not found, and the answer is -1.
        if (StepToPatchBase(&record, name) != PatchStep::kNext) {
            return -1;
        }
    }
}

int IsArchiveFileLocalWhileStreaming(uint64_t archive, const char* name) {
    // With streaming off no lookup takes place, so even an unknown name answers 1.
    return IsStreamingEnabled() ? IsArchiveFileLocal(archive, name) : 1;
}

int IsFileLocalInArchiveNamed(const char* archiveName, const char* name) {
    if (!IsStreamingEnabled()) {
        return 1;
    }
    const uint64_t archive = archiveName != nullptr ? Archives().FindOpenArchive(archiveName) : 0;
    // An archive that is not open answers 1, but a file missing from an open one answers -1.
    return archive == 0 ? 1 : IsArchiveFileLocal(archive, name);
}

int IsNamedFileLocal(const char* name) { return IsArchiveFileLocalWhileStreaming(0, name); }

// Skips the test of the streaming switch that IsNamedFileLocal makes, so an unknown name gives -1
// even with streaming off.
int IsChainLocal(const char* path) { return IsArchiveFileLocal(0, path); }

int IsBlockLocal(uint64_t archive, uint32_t block) {
    StreamedFileRecord record;
    // A block that cannot be looked up counts as local. Patch chains are not followed here: only
    // the block's own stored span is checked.
    if (archive == 0 || !Archives().GetBlockRecord(archive, block, &record)) {
        return 1;
    }
    return IsArchiveRangeLocal(record.archiveContext, record.entry.position,
                               StoredSpan(record.entry.storedSize, record.archive));
}

bool IsFileRangeFullyLocal(uint64_t archive, const char* name, uint64_t offset, uint64_t length) {
    StreamedFileRecord record;
    if (!GetFileRecord(archive, name, false, &record)) {
        return false;
    }
    uint64_t local = 0;
    uint64_t total = 0;
    const uint64_t stored = record.entry.storedSize;
    // The range is taken in stored bytes and cut to the stored size. A range that starts at or
    // past the end leaves both sums at 0, and the comparison below then answers true.
    if (stored > offset) {
        length = std::min(length, stored - offset);
        uint64_t start = offset;
        uint64_t end = offset + length;
        if (record.archive != 0) {
            InlineStoredRange(offset, length, Archives().ChecksumBlockSize(record.archive), &start, &end);
        }
        AccumulateLocalAmount(record.archiveContext, record.entry.position + start, end - start, &local, &total);
    }
    return local >= total;
}

bool IsArchiveComplete(uint64_t archive) {
    File::FileHandle* host = Archives().HostFile(archive);
    File::FileInfo info{};
    if (host == nullptr || !File::GetFileInfo(host, &info)) {
        return false;
    }
    const uint64_t archiveSize = Archives().ArchiveSize(archive);
    // If the archive ends at 10512, a host file of 10512 bytes is complete and one of 9000 is not.
    // One of 12000 has extra bytes after the archive, so the attribute flag and then the storage
    // check decide.
    if (info.size == archiveSize) {
        return true;
    }
    if (archiveSize > info.size) {
        return false;
    }
    if ((Archives().AttributeFlags(archive) & kCompleteAttribute) != 0) {
        return true;
    }
    return Storage::IsStorageFileComplete(host, archiveSize, info.size);
}

bool MarkFileRemote(uint64_t archive, const char* name) {
    StreamedFileRecord record;
    if (!GetFileRecord(archive, name, false, &record)) {
        return false;
    }
    // Marks the stored bytes and checksums of the version found. The base versions of a patch stay
    // as they are.
    return MarkRangeRemote(record.archiveContext, record.entry.position,
                           StoredSpan(record.entry.storedSize, record.archive));
}

bool MakeFileLocal(bool synchronous, const StreamedFileRecord& start, const char* name, FetchStatus* status,
                   CompletionCallback* callback, uint32_t tag) {
    StreamedFileRecord record = start;
    if (!synchronous) {
        // The chain object copies the record and the name, so neither has to outlive this call. It
        // fetches each further version as the one before arrives. The return value speaks for the
        // first request only, and status is not filled.
        auto* chain = new DeltaCompletionCallback(record, name != nullptr ? name : "", callback, tag);
        return FetchRangeAsync(record.archiveContext, record.entry.position,
                               StoredSpan(record.entry.storedSize, record.archive), chain, tag);
    }
    // The loop has to read the result after each fetch, so a local status steps in when the caller
    // gives none.
    FetchStatus own;
    FetchStatus* result = status != nullptr ? status : &own;
    for (;;) {
        const bool ok = FetchRangeSync(record.archiveContext, record.entry.position,
                                       StoredSpan(record.entry.storedSize, record.archive), result, tag);
        if (!ok) {
            return false;
        }
        // The bytes are still on their way, so the step to the base version is not tried yet. The
        // caller gets true and has to read the status to tell this from a finished fetch.
        if (result->result == kFetchPending) {
            return ok;
        }
        // This version has arrived. kNext has put its base into record, and continue starts the
        // next round of the loop with it.
        switch (StepToPatchBase(&record, name)) {
            case PatchStep::kNext:
                continue;
            case PatchStep::kDone:
                return true;
            case PatchStep::kFailed:
                return false;
        }
    }
}

bool MakeNamedFileLocal(const char* name, bool synchronous, FetchStatus* status, CompletionCallback* callback,
                        uint32_t tag) {
    CallbackHold hold(callback);
    StreamedFileRecord record;
    if (!GetFileRecord(0, name, false, &record)) {
        if (callback != nullptr) {
            callback->SetSuccess(false);
        }
        return false;
    }
    return MakeFileLocal(synchronous, record, name, status, callback, tag);
}

bool MakeArchiveFileLocal(const char* archiveName, const char* name, bool synchronous, FetchStatus* status,
                          CompletionCallback* callback, uint32_t tag) {
    CallbackHold hold(callback);
    const uint64_t archive = archiveName != nullptr ? Archives().FindOpenArchive(archiveName) : 0;
    StreamedFileRecord record;
    // An archive that is not open is a failure here, whereas IsFileLocalInArchiveNamed answers 1
    // for it.
    if (archive == 0 || !GetFileRecord(archive, name, false, &record)) {
        if (callback != nullptr) {
            callback->SetSuccess(false);
        }
        return false;
    }
    return MakeFileLocal(synchronous, record, name, status, callback, tag);
}

bool MakeOpenFileLocal(Kevra::FileHandle* file, bool synchronous, FetchStatus* status, CompletionCallback* callback,
                       uint32_t tag) {
    CallbackHold hold(callback);
    StreamedFileRecord record;
    if (!FillFileRecord(file, &record)) {
        if (callback != nullptr) {
            callback->SetSuccess(false);
        }
        return false;
    }
    // A file that is not streamed or has no stored bytes is a success, and an asynchronous caller
    // is told so at once.
    if (record.archiveContext == nullptr || record.entry.storedSize == 0) {
        return NothingToFetch(synchronous, callback);
    }
    return MakeFileLocal(synchronous, record, Archives().FileName(file).c_str(), status, callback, tag);
}

bool RequestFileData(Kevra::FileHandle* file) {
    if (!IsStreamingEnabled()) {
        return true;
    }
    StreamedFileRecord record;
    if (!FillFileRecord(file, &record)) {
        return false;
    }
    // Without a context, stored bytes or a storage record there is nothing to request, and that
    // counts as success.
    if (record.archiveContext == nullptr || record.entry.storedSize == 0 ||
        !GetHandleStorageRecord(record.archiveContext)) {
        return true;
    }
    // Runs without callback or status, so true says only that the first request was accepted, not
    // that the data has arrived.
    return MakeFileLocal(false, record, Archives().FileName(file).c_str(), nullptr, nullptr, 0);
}

bool MakeBlockRangeLocal(uint64_t archive, uint32_t block, uint64_t offset, uint64_t length, bool synchronous) {
    StreamedFileRecord record;
    // A block that cannot be looked up has nothing to fetch and counts as success, in line with
    // IsBlockLocal.
    if (archive == 0 || !Archives().GetBlockRecord(archive, block, &record)) {
        return true;
    }
    const uint64_t span = StoredSpan(record.entry.storedSize, record.archive);
    FetchStatus status;
    return FetchOn(record.archiveContext, record.entry.position + offset, std::min(length, span), synchronous,
                   &status, nullptr, 0);
}

bool MakeOpenFileRangeLocalDirect(Kevra::FileHandle* file, uint64_t offset, uint64_t length, bool synchronous,
                                  FetchStatus* status, CompletionCallback* callback, uint32_t tag) {
    CallbackHold hold(callback);
    StreamedFileRecord record;
    // The offset counts stored bytes and is not mapped. An offset equal to the stored size passes
    // and asks for 0 bytes; a larger one fails here, before the subtraction below could wrap.
    if (!FillFileRecord(file, &record) || record.entry.storedSize == 0 || offset > record.entry.storedSize) {
        if (callback != nullptr) {
            callback->SetSuccess(false);
        }
        return false;
    }
    return FetchOn(record.archiveContext, record.entry.position + offset,
                   std::min(length, record.entry.storedSize - offset), synchronous, status, callback, tag);
}

bool MakeArchiveFileRangeLocal(uint64_t archive, const char* name, uint64_t offset, uint64_t length,
                               bool synchronous, FetchStatus* status, CompletionCallback* callback, uint32_t tag) {
    CallbackHold hold(callback);
    StreamedFileRecord record;
    if (!GetFileRecord(archive, name, false, &record)) {
        if (callback != nullptr) {
            callback->SetSuccess(false);
        }
        return false;
    }
    // For a patch the range is set aside, and the whole file is fetched together with its base
    // versions.
    if (record.entry.patch) {
        return MakeFileLocal(synchronous, record, name, status, callback, tag);
    }
    const uint64_t stored = record.entry.storedSize;
    // A start at or past the end is a success with nothing to fetch, while
    // MakeOpenFileRangeLocalDirect fails for a start past it.
    if (offset >= stored) {
        return NothingToFetch(synchronous, callback);
    }
    length = std::min(length, stored - offset);
    uint64_t start = 0;
    uint64_t end = 0;
    // Shifts both ends by the checksums that lie before them. With 16384-byte blocks, offset 16384
    // and length 16384 become start 16400 and end 32800, so 16400 bytes are fetched. A block size
    // of 0 leaves the range as it is.
    InlineStoredRange(offset, length, Archives().ChecksumBlockSize(record.archive), &start, &end);
    return FetchOn(record.archiveContext, record.entry.position + start, end - start, synchronous, status, callback,
                   tag);
}

bool GetNamedFileLocalAmount(const char* name, uint64_t* localSum, uint64_t* totalSum) {
    return GetArchiveFileLocalAmount(0, name, localSum, totalSum);
}

bool GetArchiveFileLocalAmount(uint64_t archive, const char* name, uint64_t* localSum, uint64_t* totalSum) {
    StreamedFileRecord record;
    // The sums change only if the file is found, since the second call is skipped after a failed
    // lookup.
    return GetFileRecord(archive, name, false, &record) && AddFileLocalAmount(record, localSum, totalSum);
}

bool GetOpenFileLocalAmount(Kevra::FileHandle* file, uint64_t* localSum, uint64_t* totalSum) {
    StreamedFileRecord record;
    return FillFileRecord(file, &record) && AddFileLocalAmount(record, localSum, totalSum);
}

// ---- Local storage files -------------------------------------------------------------------------

namespace {

constexpr uint32_t kReadExisting = File::kModeRead | File::kModeShareRead | File::kModeExisting;
constexpr uint32_t kReadExistingShared = kReadExisting | File::kModeWrite | File::kModeShareWrite;

bool ReadStorageTrailer(const char* path, int32_t* chunkSize, uint64_t* dataSize, int32_t* fileVersion) {
    File::FileHandle* handle = nullptr;
    // The null test comes first, so Open never sees a null path. The mode with write access and
    // write sharing is tried only after the plain read mode has failed.
    if (path == nullptr || (!File::Open(path, kReadExisting, &handle) && !File::Open(path, kReadExistingShared, &handle))) {
        return false;
    }
    const bool ok = Storage::PartialFile::ReadTrailer(File::LocalStackRef(), handle, nullptr, chunkSize, dataSize,
                                                      fileVersion);
    // Closed before the result is returned, so the handle does not leak when the trailer cannot be
    // read.
    File::Close(handle);
    return ok;
}

}  // namespace

bool RegisterLocalStorageFile(const char* path, int32_t* chunkSize, uint64_t* dataSize, int32_t* fileVersion) {
    int32_t chunk = 0;
    uint64_t size = 0;
    int32_t version = 0;
    // Read into locals first, so the caller's outputs stay untouched on failure. A null path fails
    // here as well, which is why path can be used freely below.
    if (!ReadStorageTrailer(path, &chunk, &size, &version)) {
        return false;
    }
    if (chunkSize != nullptr) {
        *chunkSize = chunk;
    }
    if (dataSize != nullptr) {
        *dataSize = size;
    }
    if (fileVersion != nullptr) {
        *fileVersion = version;
    }
    FileItem entry(path);
    entry.name = path;
    entry.path = "old-version1-base";
    entry.transportItem = path;
    entry.size = static_cast<int64_t>(size);
    entry.SetFileVersion(version);
    entry.flags = 0;
    entry.priority = -1;
    // A negative result from AddFile means failure. The caller's outputs are already filled by
    // then, so they can hold values even when this returns false.
    return GetManifestInfo()->AddFile(path, entry) >= 0;
}

bool HasValidStorageTrailer(const char* path) { return ReadStorageTrailer(path, nullptr, nullptr, nullptr); }

}  // namespace Zentrova::Streaming

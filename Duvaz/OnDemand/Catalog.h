// Decides which game files an update rebuilds and runs the work as jobs. The catalog lists, for every
// name the patch archives touch, the chain of stored versions down to a complete one (searching the
// archives from the newest to the oldest); gives each entry the priority class of the most urgent
// download piece its data lies in; waits until every piece of an entry is present; then queues the
// entry's job (patch, audio conversion, extraction or deletion) and hands jobs to its one worker in
// priority order. Entries and bytes are counted per priority class (bucket); groups of buckets report
// progress and completion through callbacks.
//
// Two threads meet here: the owner's (search, scheduling, pieces, submission, statistics) and the
// worker's, which runs the jobs and the callbacks. Bucket counters and group bounds are guarded by
// the catalog's lock; everything else belongs to the owner's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Duvaz/OnDemand/AgentJobs.h"
#include "Duvaz/OnDemand/ArchiveHelper.h"
#include "Duvaz/OnDemand/CacheResolver.h"
#include "System/Jobs/Jobs.h"
#include "System/Lock/Lock.h"

namespace Duvaz {

// Catalog flags.
inline constexpr uint32_t kCatalogConvertOgg = 1;
inline constexpr uint32_t kCatalogExtract = 2;

// A block flag of the archive library: the stored file is a deletion marker.
inline constexpr uint32_t kDeletionMarkerFlag = 0x02000000;

// One stored version of a game file: where its data lies among the download's pieces.
class File : public Zentrova::Lock::RefCounted {
public:
    File(Zentrova::Lock::RefPtr<IFileContainer> container, int64_t position, int64_t length);
    const Zentrova::Lock::RefPtr<IFileContainer>& GetContainer() const { return container_; }
    int32_t GetFirstPiece() const { return firstPiece_; }
    int32_t GetLastPiece() const { return lastPiece_; }

private:
    Zentrova::Lock::RefPtr<IFileContainer> container_;
    int32_t firstPiece_;
    int32_t lastPiece_;
};

class CatalogEntry : public Zentrova::Lock::RefCounted {
public:
    // A stored file: not complete until a version that needs no older one is found.
    CatalogEntry(std::string name, const uint8_t md5[16], uint64_t size);
    // A deletion marker: complete, no versions.
    explicit CatalogEntry(std::string name);

    std::string name;
    uint8_t md5[16] = {};
    bool complete = false;
    std::vector<Zentrova::Lock::RefPtr<File>> versions;  // newest first
    int32_t missingPieces = 0;
    int32_t bucket = -1;
    uint64_t size = 0;
};

// The download's piece table: per piece (class << 1) | present; and the number of classes.
struct PieceTable {
    std::vector<int32_t> pieces;
    int32_t classCount = 0;
};

class Catalog : public Zentrova::Jobs::JobController {
public:
    using ProgressCallback = std::function<void(int32_t group, int64_t entries, int64_t bytes)>;
    using GroupCallback = std::function<void(int32_t group)>;
    using JobErrorCallback = std::function<void(int32_t code)>;
    using PathMapper = std::function<std::string(const std::string& name)>;

    struct Bucket {
        std::vector<Zentrova::Lock::RefPtr<AgentJob>> pending;  // oldest first
        int32_t entries = 0;
        int64_t bytes = 0;
        int32_t finishedEntries = 0;
        int64_t finishedBytes = 0;
        bool IsFinished() const { return finishedEntries == entries; }
    };

    Catalog(Zentrova::Lock::RefPtr<CacheResolver> resolver, uint32_t flags, const std::vector<int32_t>& groupBounds);
    // Waits for every submitted job.
    ~Catalog() override;

    void SetProgressCallback(ProgressCallback callback) { onProgress_ = std::move(callback); }
    void SetGroupCompleteCallback(GroupCallback callback) { onGroupComplete_ = std::move(callback); }
    void SetJobErrorCallback(JobErrorCallback callback) { onJobError_ = std::move(callback); }
    void SetOutputPathMapper(PathMapper mapper) { mapper_ = std::move(mapper); }

    // Adds the archive's names; false when an enumerator answered unexpectedly or the catalog is
    // searched already. After the archive designated as last, names not listed yet are left out.
    bool SearchArchive(ArchiveHelper& archive, const ArchiveHelper* lastArchive);
    void SetSearched() { searched_ = true; }
    void ResetSearch();
    void SetGroupBounds(const std::vector<int32_t>& bounds);
    void ScheduleAll(const PieceTable& table);
    void OnPieceComplete(int32_t piece);
    void OnDownloadComplete();
    // Hands at most 10 pending jobs to the worker, the most urgent class first; true when any was taken.
    bool SubmitPending();
    bool HasWork();
    bool HasQueuedJobs() const;

    int64_t GetGroupEntries(int32_t group);
    int64_t GetGroupBytes(int32_t group);
    int64_t GetGroupFinishedEntries(int32_t group);
    int64_t GetGroupFinishedBytes(int32_t group);
    bool IsGroupComplete(int32_t group);

    // Extraction mode: whether any output on disk would be rewritten (or a deleted file remains).
    bool AnyOutputOutdated();
    void CountEntriesByVersionCount(std::vector<int32_t>* counts) const;
    int32_t CountIncompleteEntries() const;

    void Cancel() { cancelled_ = true; }
    bool IsCancelled() const { return cancelled_; }
    const std::map<uint64_t, Zentrova::Lock::RefPtr<CatalogEntry>>& GetEntries() const { return entries_; }
    int32_t GetWaitingPieceCount() const { return static_cast<int32_t>(waiting_.size()); }
    int32_t GetBucketCount() const { return static_cast<int32_t>(buckets_.size()); }
    int32_t GetPendingJobCount(int32_t bucket) const {
        return bucket >= 0 && bucket < GetBucketCount() ? static_cast<int32_t>(buckets_[bucket].pending.size()) : 0;
    }
    // A copy of a bucket's counters (pending jobs left out), under the lock.
    Bucket GetBucketCounters(int32_t bucket);
    // The group a bucket belongs to under the current bounds.
    int32_t GroupOfBucket(int32_t bucket);
    // The key of a name in the archive being searched.
    uint64_t KeyOf(const char* name) const;

private:
    struct GroupRange {
        int32_t group;
        int32_t lower;
        int32_t upper;
    };
    GroupRange RangeOfBucketLocked(int32_t bucket) const;
    void RangeOfGroupLocked(int32_t group, int32_t* lower, int32_t* upper) const;
    template <class Value>
    Value SumGroup(int32_t group, Value Bucket::*field);

    bool IsSkipped(const char* name, uint64_t key);
    void AddStoredFile(ArchiveHelper& archive, const char* name);
    void AddDeletion(const char* name);
    bool NeedsWork(const CatalogEntry& entry) const;
    bool IsConversion(const std::string& name) const;
    void Assign(const Zentrova::Lock::RefPtr<CatalogEntry>& entry, const PieceTable& table);
    void ReleaseWaiters(const std::vector<Zentrova::Lock::RefPtr<CatalogEntry>>& waiters);
    void CreateAndQueueJob(const Zentrova::Lock::RefPtr<CatalogEntry>& entry);
    Zentrova::Lock::RefPtr<AgentJob> CreateJob(const CatalogEntry& entry);
    void OnJobFinished(int32_t bucket, int64_t bytes);
    void CountFinishedWithoutJob(int32_t bucket);
    void ReportGroup(int32_t bucket);

    ProgressCallback onProgress_;
    GroupCallback onGroupComplete_;
    JobErrorCallback onJobError_;
    PathMapper mapper_;
    std::map<uint64_t, Zentrova::Lock::RefPtr<CatalogEntry>> entries_;
    std::map<int32_t, std::vector<Zentrova::Lock::RefPtr<CatalogEntry>>> waiting_;
    bool searched_ = false;
    Zentrova::Lock::RefPtr<CacheResolver> resolver_;
    std::atomic<bool> cancelled_{false};
    bool pastLastArchive_ = false;
    uint32_t flags_;
    std::vector<Bucket> buckets_;
    std::string keyPrefix_;
    mutable Zentrova::Lock::Mutex lock_;
    std::vector<int32_t> groupBounds_;
    bool scheduling_ = false;
    std::set<int32_t> deferredReports_;
};

}  // namespace Duvaz

/*
 * Turns the names found in the searched archives into one entry per key, and the entries that need
 * work into jobs counted in priority buckets. SearchArchive fills entries_; ScheduleAll then gives
 * entries a bucket and a count of missing pieces, and the piece notifications bring that count to
 * 0, at which point the job is created and queued. SubmitPending hands queued jobs on, and their
 * finished callbacks move the counters and lead to ReportGroup. Searching has to come before
 * ScheduleAll, which walks entries_ once. Progress and completion callbacks are called after lock_
 * is released.
 */
#include "Duvaz/OnDemand/Catalog.h"

#include <algorithm>
#include <set>
#include <cstdio>
#include <cstring>

#include "Duvaz/Log/Log.h"
#include "Duvaz/OnDemand/OggJob.h"
#include "Duvaz/OnDemand/PatchJob.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "System/File/File.h"
#include "System/Hash/Hash.h"
#include "System/Kevra/DeltaFile.h"
#include "System/Kevra/Enumerators.h"
#include "System/Kevra/FileRecord.h"
#include "System/Kevra/SFile.h"
#include "System/Patch/Patch.h"
#include "System/String/String.h"

namespace Duvaz {

using Zentrova::Lock::RefPtr;
using Zentrova::Lock::ScopedLock;

namespace {

// Room for a name with its terminating zero, so names built here are cut to 1023 characters.
constexpr size_t kNameBufferSize = 1024;
constexpr int32_t kSubmitBudget = 10;
// Upper end of the group after the last bound. It is the largest int32_t, so adding 1 to it would
// overflow.
constexpr int32_t kOpenEnd = 2147483647;

// The text after the last '.', or empty.
std::string ExtensionOf(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// The dot is kept, so "music.ogg" with "wav" gives "music.wav". A name without a dot would get the
// extension joined straight on, "music" becoming "musicwav"; the callers pass names whose
// extension has already matched, so those have a dot.
std::string WithExtension(const std::string& name, const char* extension) {
    const size_t dot = name.rfind('.');
    std::string out = name.substr(0, dot == std::string::npos ? name.size() : dot + 1) + extension;
    if (out.size() >= kNameBufferSize) {
        out.resize(kNameBufferSize - 1);
    }
    return out;
}

bool IsExtension(const std::string& name, const char* extension) {
    return Zentrova::String::EqualNoCase(ExtensionOf(name).c_str(), extension);
}

bool IsLibraryFile(const char* name) {
    const size_t length = std::strlen(name);
    // The length is tested first because name[length - 1] would lie before the buffer for an empty
    // name.
    return length >= 2 && name[0] == '(' && name[length - 1] == ')';
}

// The bytes the file's block occupies in its archive file, checksums included; else its stored size.
int64_t StoredSpanOf(SFileHandle* file) {
    const System_Kevra::FileRecord* record = Zentrova::Kevra::RecordOf(file);
    const uint64_t archive = SFileGetFileArchiveHandle(file);
    // A span of 0 stands for "not known": it also results when the record or the archive is
    // absent, and the stored size is used instead. Without a record the answer is 0.
    const uint64_t span = record != nullptr && archive != 0 ? SFileGetBlockSpan(archive, record->blockIndex) : 0;
    if (span != 0) {
        return static_cast<int64_t>(span);
    }
    return record != nullptr ? static_cast<int64_t>(record->entry.storedSize) : 0;
}

}  // namespace

// Without a container both pieces are -1, and Assign passes over a version whose first piece is
// negative. The body tests the member because the parameter has been moved from.
File::File(RefPtr<IFileContainer> container, int64_t position, int64_t length) : container_(std::move(container)) {
    const PieceRange range = container_ ? container_->GetPieceRange(position, length) : PieceRange{-1, -1};
    firstPiece_ = range.first;
    lastPiece_ = range.second;
}

CatalogEntry::CatalogEntry(std::string entryName, const uint8_t digest[16], uint64_t entrySize)
    : name(std::move(entryName)), size(entrySize) {
    // A null digest leaves md5 at its zero bytes.
    if (digest != nullptr) {
        std::memcpy(md5, digest, sizeof(md5));
    }
}

CatalogEntry::CatalogEntry(std::string entryName) : name(std::move(entryName)), complete(true) {}

Catalog::Catalog(RefPtr<CacheResolver> resolver, uint32_t flags, const std::vector<int32_t>& groupBounds)
    : mapper_([](const std::string& name) { return name; }),
      resolver_(std::move(resolver)),
      flags_(flags),
      groupBounds_(groupBounds) {
    Zentrova::Lock::InitMutex(&lock_);
    // The jobs read patched files: the archive library applies the deltas with the patch formats.
    Zentrova::Kevra::SetDeltaApplier(&Zentrova::Patch::ApplyPatchData);
    // The three job keys share one pool, so jobs of different kinds go through the same worker
    // instead of running side by side.
    const int32_t pool = AddPool(1);
    for (uint32_t key : {kPatchJobKey, kOggJobKey, kExtractJobKey}) {
        SetPool(key, pool);
    }
}

Catalog::~Catalog() {
    WaitAll();
    // Deliver what finished so the pools hold no references to jobs whose callbacks name this catalog.
    while (ProcessCompleted() && GetPendingTotal() > 0) {
    }
    // The mutex goes last: OnJobFinished takes lock_, so no job may still be running when it is
    // destroyed.
    Zentrova::Lock::DestroyMutex(&lock_);
}

// ---- Searching -------------------------------------------------------------------------------------

uint64_t Catalog::KeyOf(const char* name) const {
    // The key depends on keyPrefix_, which SearchArchive sets, so one name can have different keys
    // in two archives. Under the prefix "enUS" the name "a/b.txt" is hashed as "enUS\a\b.txt";
    // without a prefix the name is hashed as it stands, slashes unchanged. Letter case does not
    // change the key.
    if (keyPrefix_.empty()) {
        return Zentrova::Hash::FNV1a64BytesNoCase(name, std::strlen(name));
    }
    std::string joined = keyPrefix_ + "\\" + name;
    if (joined.size() >= kNameBufferSize) {
        joined.resize(kNameBufferSize - 1);
    }
    std::replace(joined.begin(), joined.end(), '/', '\\');
    return Zentrova::Hash::FNV1a64BytesNoCase(joined.data(), joined.size());
}

// Tells whether a name has nothing to add. A listed entry is skipped just when it is complete, so
// an incomplete one goes on collecting older versions even past the last archive.
bool Catalog::IsSkipped(const char* name, uint64_t key) {
    const auto found = entries_.find(key);
    if (found != entries_.end()) {
        return found->second->complete;
    }
    // With conversion on, a new ogg or wav name is decided by its counterpart alone: once
    // "music.ogg" is listed, an older "music.wav" is left out. This branch returns before
    // pastLastArchive_ is consulted.
    if ((flags_ & kCatalogConvertOgg) != 0 && (IsExtension(name, "ogg") || IsExtension(name, "wav"))) {
        const std::string counterpart = WithExtension(name, IsExtension(name, "ogg") ? "wav" : "ogg");
        return entries_.count(KeyOf(counterpart.c_str())) != 0;
    }
    return pastLastArchive_;
}

void Catalog::AddStoredFile(ArchiveHelper& archive, const char* name) {
    const uint64_t key = KeyOf(name);
    if (IsSkipped(name, key)) {
        return;
    }
    SFileHandle* file = nullptr;
    if (!archive.OpenFile(name, 0, &file)) {
        return;
    }
    // operator[] makes a null pointer for a new key, which is how a new name is recognised. Size
    // and MD5 therefore come from the first archive that holds the name, the newest, and older
    // versions leave them as they are.
    auto& entry = entries_[key];
    if (!entry) {
        entry = new CatalogEntry(name, SFileGetFileMD5Ptr(file), SFileGetFileSize(file));
    }
    if (!entry->complete) {
        // The chain ends at a version that is no delta, or at a deletion marker. Deltas in two
        // archives above a full file in a third give three versions, and the third sets complete.
        entry->complete = !SFileIsDeltaFile(file) || (SFileGetFileFlags(file) & kDeletionMarkerFlag) != 0;
        // The File keeps a counted reference to its archive, so the helper passed to SearchArchive
        // has to be owned by reference counting, not by a scope.
        entry->versions.push_back(new File(RefPtr<IFileContainer>(&archive),
                                           static_cast<int64_t>(SFileGetFileDataOffset(file)), StoredSpanOf(file)));
    }
    SFileCloseFile(file);
}

// A marker counts only for a name not listed yet. When a newer delta of the name is listed and
// still incomplete, the marker changes nothing.
void Catalog::AddDeletion(const char* name) {
    const uint64_t key = KeyOf(name);
    if (!IsSkipped(name, key) && entries_.count(key) == 0) {
        entries_[key] = new CatalogEntry(name);
    }
}

bool Catalog::SearchArchive(ArchiveHelper& archive, const ArchiveHelper* lastArchive) {
    if (searched_) {
        return false;
    }
    // KeyOf reads this prefix, so it is set before the archive's first name is keyed. It keeps its
    // value after the search.
    keyPrefix_ = archive.GetRelativeName();
    bool ok = true;
    char name[kNameBufferSize];
    // A cancel leaves the loop with ok still true, so the result alone does not tell a full search
    // from one broken off.
    for (Zentrova::Kevra::Enumerator* enumerator = archive.NextEnumerator(); enumerator != nullptr && ok && !cancelled_;) {
        const uint32_t answer = SFileEnumeratorNext(enumerator, name, sizeof(name));
        if (answer == Zentrova::Kevra::kEnumFile) {
            // The library's own files, such as "(patch_metadata)", are no game files.
            if (!archive.IsOwnMetadata(name) && !IsLibraryFile(name)) {
                AddStoredFile(archive, name);
            }
        } else if (answer == Zentrova::Kevra::kEnumDeletionMarker) {
            AddDeletion(name);
        } else if (answer == 0) {
            // An answer of 0 ends this enumerator, not the archive; the walk stops when there is
            // no next one.
            enumerator = archive.NextEnumerator();
        } else {
            ok = false;
        }
    }
    archive.CloseEnumerator();
    std::printf("Finished Searching Archive. Total entry count = %u\n", static_cast<unsigned>(entries_.size()));
    // Set after the walk, so that new names in the last archive itself are still listed.
    if (&archive == lastArchive) {
        pastLastArchive_ = true;
    }
    return ok;
}

// Reopens the catalog for searching but keeps entries_, so a further search adds to the chains
// already there.
void Catalog::ResetSearch() {
    searched_ = false;
    pastLastArchive_ = false;
}

// ---- Scheduling ------------------------------------------------------------------------------------

bool Catalog::IsConversion(const std::string& name) const {
    return (flags_ & kCatalogConvertOgg) != 0 && IsExtension(name, "ogg");
}

// An incomplete entry is refused whatever the flags, as its chain has no base to build from.
// Without extraction, a single version is already a whole file and no version means a deletion, so
// both are left alone unless the name is an ogg to convert.
bool Catalog::NeedsWork(const CatalogEntry& entry) const {
    return entry.complete &&
           ((flags_ & kCatalogExtract) != 0 || entry.versions.size() >= 2 || IsConversion(entry.name));
}

void Catalog::ScheduleAll(const PieceTable& table) {
    {
        ScopedLock guard(&lock_);
        // A negative class count is raised to 0, as the cast to size_t would turn it into a huge
        // size. With no buckets the function returns below, so Assign can count on at least one.
        buckets_.resize(static_cast<size_t>(std::max(table.classCount, 0)));
    }
    if (buckets_.empty() || cancelled_) {
        return;
    }
    // Entries left without a job are reported once every entry has its bucket, so that no group
    // looks complete while entries are still being assigned to it.
    scheduling_ = true;
    for (const auto& [key, entry] : entries_) {
        if (cancelled_) {
            break;
        }
        if (NeedsWork(*entry)) {
            Assign(entry, table);
        }
    }
    scheduling_ = false;
    // One report per group is enough, since ReportGroup adds up the whole group. With bounds {2,
    // 5}, deferred buckets 0 and 1 both belong to group 0 and give a single report.
    std::set<int32_t> groups;
    for (int32_t bucket : deferredReports_) {
        if (groups.insert(GroupOfBucket(bucket)).second) {
            ReportGroup(bucket);
        }
    }
    deferredReports_.clear();
}

// The entry takes the highest class among the pieces of all its versions, and waits for all of
// those pieces, because its job reads the whole chain.
void Catalog::Assign(const RefPtr<CatalogEntry>& entry, const PieceTable& table) {
    int32_t priority = -1;
    const int32_t pieceCount = static_cast<int32_t>(table.pieces.size());
    for (const auto& version : entry->versions) {
        if (cancelled_) {
            break;
        }
        if (version->GetFirstPiece() < 0) {
            continue;
        }
        for (int32_t piece = version->GetFirstPiece(); piece <= version->GetLastPiece(); ++piece) {
            // A piece past the table (the torrent's last end bound) holds no byte of the entry.
            if (piece >= pieceCount) {
                continue;
            }
            // Bit 0 is presence and the rest the class: 7 is class 3 and present, 6 is class 3 and
            // missing.
            const int32_t word = table.pieces[piece];
            if ((word & 1) == 0) {
                // A piece shared by two versions is counted twice and lists the entry twice under
                // that piece, so its arrival takes both off again.
                ++entry->missingPieces;
                waiting_[piece].push_back(entry);
            }
            priority = std::max(priority, word >> 1);
        }
    }
    const int32_t bucketCount = static_cast<int32_t>(buckets_.size());
    // priority is still -1 when no piece of the entry lies in the table, as with a deletion, and
    // such an entry goes to bucket 0. With 4 buckets, class 9 goes to bucket 3.
    if (priority < 0 || priority >= bucketCount) {
        UsageTracker::Instance().TrackEventValue("Duvaz Error", "CLAMP_PRIORITY", entry->name.c_str(), priority);
        priority = std::clamp(priority, 0, bucketCount - 1);
    }
    entry->bucket = priority;
    {
        // The entry is counted before its job is created, because a failed creation adds to
        // finishedEntries at once and the bucket is finished when the two counts are equal.
        ScopedLock guard(&lock_);
        buckets_[priority].entries += 1;
        buckets_[priority].bytes += static_cast<int64_t>(entry->size);
    }
    if (entry->versions.empty() || entry->missingPieces == 0) {
        CreateAndQueueJob(entry);
    }
}

void Catalog::ReleaseWaiters(const std::vector<RefPtr<CatalogEntry>>& waiters) {
    for (const auto& entry : waiters) {
        // The call that brings the count to 0 queues the job, so an entry listed several times is
        // queued once.
        entry->missingPieces -= 1;
        if (entry->versions.empty() || entry->missingPieces == 0) {
            CreateAndQueueJob(entry);
        }
    }
}

void Catalog::OnPieceComplete(int32_t piece) {
    const auto found = waiting_.find(piece);
    if (found == waiting_.end()) {
        return;
    }
    LogPrintf(kAgentUpdateLog, 0, "PatchApplication piece completed (%d).  Pieces remaining: %u.\n", piece,
              static_cast<unsigned>(waiting_.size() - 1));
    // The list is taken out before any job is made, so a second notice for the same piece finds
    // nothing and cannot lower the counts again.
    const auto waiters = std::move(found->second);
    waiting_.erase(found);
    ReleaseWaiters(waiters);
}

void Catalog::OnDownloadComplete() {
    LogPrintf(kAgentUpdateLog, 0, "PatchApplication notified of Download Completion. Pieces to clear: %u\n",
              static_cast<unsigned>(waiting_.size()));
    auto waiting = std::move(waiting_);
    // A moved-from map has no specified content, so it is emptied explicitly before the waiters
    // are released.
    waiting_.clear();
    for (const auto& [piece, waiters] : waiting) {
        ReleaseWaiters(waiters);
    }
}

// ---- Jobs ------------------------------------------------------------------------------------------

RefPtr<AgentJob> Catalog::CreateJob(const CatalogEntry& entry) {
    // Extraction and deletion work on the mapped path; a name the mapper refuses (empty) gets no job.
    if (entry.versions.empty()) {
        const std::string path = mapper_(entry.name);
        return path.empty() ? RefPtr<AgentJob>() : RefPtr<AgentJob>(new DeleteJob(path, entry.name));
    }
    SFileHandle* handle = nullptr;
    if (!SFileOpenLooseFile(entry.name.c_str(), &handle)) {
        return RefPtr<AgentJob>();
    }
    // Wrapped right after opening, so the early returns below leave the handle to source.
    RefPtr<AutocloseFile> source(new AutocloseFile(handle));
    uint64_t owner = 0;
    if (!SFileGetOwnerArchive(handle, &owner)) {
        return RefPtr<AgentJob>();
    }
    // Tested before the extract flag: with both flags set and a resolver present, an ogg is
    // converted, not extracted.
    if (IsConversion(entry.name) && resolver_) {
        const uint64_t target = resolver_->GetSoundCacheTarget(owner);
        if (target == 0) {
            return RefPtr<AgentJob>();
        }
        return RefPtr<AgentJob>(new OggJob(source, WithExtension(entry.name, "wav"), target));
    }
    if ((flags_ & kCatalogExtract) == 0) {
        const uint64_t target = resolver_ ? resolver_->GetPatchTarget(owner) : 0;
        if (target == 0) {
            return RefPtr<AgentJob>();
        }
        return RefPtr<AgentJob>(new PatchJob(source, entry.name, target));
    }
    const std::string path = mapper_(entry.name);
    return path.empty() ? RefPtr<AgentJob>() : RefPtr<AgentJob>(new ExtractJob(source, path, entry.name));
}

void Catalog::CreateAndQueueJob(const RefPtr<CatalogEntry>& entry) {
    RefPtr<AgentJob> job = CreateJob(*entry);
    if (!job) {
        LogPrintf(kAgentErrorsLog, 0, "Failed to Create Processing Job for file %s\n", entry->name.c_str());
        CountFinishedWithoutJob(entry->bucket);
        return;
    }
    job->SetErrorCallback(onJobError_);
    // Bucket and size are copied into the callback, because it runs on the worker's thread while
    // entries belong to the owner's.
    const int32_t bucket = entry->bucket;
    const int64_t bytes = static_cast<int64_t>(entry->size);
    job->SetFinishedCallback([this, bucket, bytes] { OnJobFinished(bucket, bytes); });
    buckets_[bucket].pending.push_back(job);
}

// Raises finishedEntries but not finishedBytes, so a group can complete with fewer finished bytes
// than GetGroupBytes names.
void Catalog::CountFinishedWithoutJob(int32_t bucket) {
    {
        ScopedLock guard(&lock_);
        if (bucket < 0 || bucket >= static_cast<int32_t>(buckets_.size())) {
            return;
        }
        buckets_[bucket].finishedEntries += 1;
    }
    // Reported like a finished job, so its group's progress moves and the group can complete.
    if (scheduling_) {
        deferredReports_.insert(bucket);
        return;
    }
    ReportGroup(bucket);
}

bool Catalog::SubmitPending() {
    // The budget spans the buckets: with 4 jobs pending in bucket 0 and 9 in bucket 1, one call
    // takes 4 and then 6.
    int32_t budget = kSubmitBudget;
    bool took = false;
    for (size_t b = 0; b < buckets_.size() && budget > 0; ++b) {
        Bucket& bucket = buckets_[b];
        {
            ScopedLock guard(&lock_);
            if (bucket.IsFinished()) {
                continue;
            }
        }
        const size_t count = std::min(bucket.pending.size(), static_cast<size_t>(budget));
        if (count == 0) {
            continue;
        }
        std::vector<RefPtr<AgentJob>> taken(bucket.pending.begin(), bucket.pending.begin() + count);
        bucket.pending.erase(bucket.pending.begin(), bucket.pending.begin() + count);
        budget -= static_cast<int32_t>(count);
        took = true;
        for (const auto& job : taken) {
            if (!Submit(RefPtr<Zentrova::Jobs::Job>(job.Get()))) {
                return took;
            }
        }
    }
    return took;
}

bool Catalog::HasQueuedJobs() const {
    return std::any_of(buckets_.begin(), buckets_.end(), [](const Bucket& b) { return !b.pending.empty(); });
}

// Follows work through its stages: awaiting pieces, queued in a bucket, and submitted but not yet
// delivered.
bool Catalog::HasWork() { return !waiting_.empty() || HasQueuedJobs() || GetPendingTotal() > 0; }

void Catalog::OnJobFinished(int32_t bucket, int64_t bytes) {
    {
        ScopedLock guard(&lock_);
        if (bucket < 0 || bucket >= static_cast<int32_t>(buckets_.size())) {
            return;
        }
        // Both counters move under one lock, which ends before ReportGroup because that takes the
        // lock itself.
        buckets_[bucket].finishedBytes += bytes;
        buckets_[bucket].finishedEntries += 1;
    }
    ReportGroup(bucket);
}

void Catalog::ReportGroup(int32_t bucket) {
    int32_t group = 0;
    int64_t entries = 0;
    int64_t bytes = 0;
    bool bucketFinished = false;
    bool groupComplete = true;
    {
        ScopedLock guard(&lock_);
        // Sums and completion come from one locked pass, so they describe the same moment. The
        // callbacks run after it and may therefore call the catalog's locking getters.
        const GroupRange range = RangeOfBucketLocked(bucket);
        group = range.group;
        // A bound can lie past the last bucket, or be the open end, so the walk stops at the last
        // bucket there is.
        const int32_t end = std::min(range.upper, static_cast<int32_t>(buckets_.size()) - 1);
        for (int32_t b = range.lower; b <= end; ++b) {
            entries += buckets_[b].finishedEntries;
            bytes += buckets_[b].finishedBytes;
            groupComplete = groupComplete && buckets_[b].IsFinished();
        }
        bucketFinished = buckets_[bucket].IsFinished();
    }
    if (onProgress_) {
        onProgress_(group, entries, bytes);
    }
    if (bucketFinished && groupComplete && onGroupComplete_) {
        onGroupComplete_(group);
    }
}

// ---- Groups ----------------------------------------------------------------------------------------

void Catalog::SetGroupBounds(const std::vector<int32_t>& bounds) {
    ScopedLock guard(&lock_);
    groupBounds_ = bounds;
}

// The caller holds lock_. Bounds are inclusive and have to rise: {2, 5} puts buckets 0 to 2 in
// group 0, 3 to 5 in group 1 and everything from 6 in group 2. Without bounds there is only group
// 0.
Catalog::GroupRange Catalog::RangeOfBucketLocked(int32_t bucket) const {
    int32_t lower = 0;
    for (size_t g = 0; g < groupBounds_.size(); ++g) {
        if (groupBounds_[g] >= bucket) {
            return {static_cast<int32_t>(g), lower, groupBounds_[g]};
        }
        lower = groupBounds_[g] + 1;  // below bucket, so below 2147483647
    }
    return {static_cast<int32_t>(groupBounds_.size()), lower, kOpenEnd};
}

// The reverse of RangeOfBucketLocked, also called with lock_ held. With bounds {3, 2147483647},
// group 1 runs from 4 to the open end. A negative group spans all buckets.
void Catalog::RangeOfGroupLocked(int32_t group, int32_t* lower, int32_t* upper) const {
    const int32_t count = static_cast<int32_t>(groupBounds_.size());
    // A group after the open-ended bound 2147483647 holds no bucket: its lower bound stays there.
    *lower = group > 0 && group - 1 < count ? groupBounds_[group - 1] : (group > 0 ? kOpenEnd : 0);
    if (group > 0 && *lower < kOpenEnd) {
        *lower += 1;
    }
    *upper = group >= 0 && group < count ? groupBounds_[group] : kOpenEnd;
}

int32_t Catalog::GroupOfBucket(int32_t bucket) {
    ScopedLock guard(&lock_);
    return RangeOfBucketLocked(bucket).group;
}

// The member pointer picks the counter. The sum has the field's own type, so entry counts add up
// in int32_t and widen on return.
template <class Value>
Value Catalog::SumGroup(int32_t group, Value Bucket::*field) {
    ScopedLock guard(&lock_);
    int32_t lower = 0;
    int32_t upper = 0;
    RangeOfGroupLocked(group, &lower, &upper);
    Value sum = 0;
    // Worked out in signed 64 bits, so that an empty bucket list gives -1 and the loop does not
    // run.
    const int32_t end = std::min<int64_t>(upper, static_cast<int64_t>(buckets_.size()) - 1);
    for (int32_t b = std::max(lower, 0); b <= end; ++b) {
        sum += buckets_[b].*field;
    }
    return sum;
}

int64_t Catalog::GetGroupEntries(int32_t group) { return SumGroup(group, &Bucket::entries); }
int64_t Catalog::GetGroupBytes(int32_t group) { return SumGroup(group, &Bucket::bytes); }
int64_t Catalog::GetGroupFinishedEntries(int32_t group) { return SumGroup(group, &Bucket::finishedEntries); }
int64_t Catalog::GetGroupFinishedBytes(int32_t group) { return SumGroup(group, &Bucket::finishedBytes); }

// A group without buckets is complete, so this is true for any group before ScheduleAll has made
// the buckets.
bool Catalog::IsGroupComplete(int32_t group) {
    ScopedLock guard(&lock_);
    int32_t lower = 0;
    int32_t upper = 0;
    RangeOfGroupLocked(group, &lower, &upper);
    const int32_t end = std::min<int64_t>(upper, static_cast<int64_t>(buckets_.size()) - 1);
    for (int32_t b = std::max(lower, 0); b <= end; ++b) {
        if (!buckets_[b].IsFinished()) {
            return false;
        }
    }
    return true;
}

// Copied field by field, because copying a whole Bucket would read pending, which lock_ does not
// guard. An index out of range gives zero counters.
Catalog::Bucket Catalog::GetBucketCounters(int32_t bucket) {
    ScopedLock guard(&lock_);
    Bucket copy;
    if (bucket >= 0 && bucket < static_cast<int32_t>(buckets_.size())) {
        const Bucket& b = buckets_[bucket];
        copy.entries = b.entries;
        copy.bytes = b.bytes;
        copy.finishedEntries = b.finishedEntries;
        copy.finishedBytes = b.finishedBytes;
    }
    return copy;
}

// ---- Statistics and checks -------------------------------------------------------------------------

bool Catalog::AnyOutputOutdated() {
    int64_t visited = 0;
    for (const auto& [key, entry] : entries_) {
        if (cancelled_) {
            break;
        }
        ++visited;
        const std::string path = mapper_(entry->name);
        bool outdated = false;
        if (path.empty()) {
            // A name with no place on disk: nothing there can be outdated.
        } else if (entry->versions.empty()) {
            outdated = Zentrova::File::GetPathKind(path.c_str()) == Zentrova::File::kKindFile;
        } else {
            SFileHandle* handle = nullptr;
            if (!SFileOpenLooseFile(entry->name.c_str(), &handle)) {
                continue;
            }
            // The job is built for its check alone and is not submitted, so nothing is written.
            ExtractJob check(RefPtr<AutocloseFile>(new AutocloseFile(handle)), path, entry->name);
            outdated = !check.IsUpToDate();
        }
        if (outdated) {
            return true;
        }
        onProgress_(0, visited, visited);
    }
    return false;
}

// Index n counts the entries with n versions, index 0 being the deletions: chains of 3, 2 and 0
// versions give {1, 0, 1, 1}. Counts are added to what the vector already holds.
void Catalog::CountEntriesByVersionCount(std::vector<int32_t>* counts) const {
    for (const auto& [key, entry] : entries_) {
        const size_t n = entry->versions.size();
        if (counts->size() <= n) {
            counts->resize(n + 1, 0);
        }
        (*counts)[n] += 1;
    }
}

// NeedsWork refuses these entries, so none of them gets a job.
int32_t Catalog::CountIncompleteEntries() const {
    return static_cast<int32_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const auto& item) { return !item.second->complete; }));
}

}  // namespace Duvaz

// Archive records, the process's 256-slot table of archive handles and the lifetime of an archive
// from its first handle to its last release.
//
// A handle is 64 bits: the slot in bits 0-7, the open sequence number from bit 8 (sign-extended into
// bits 40-47) and the priority in bits 48-63, so comparing handles orders archives by priority, then
// by age. Handle 0 is "no archive". A slot keeps the reference count of its archive: the owner's
// reference from the open, one per file or view that uses the archive and one per call in progress.
// Counts and close states change only by atomic add and compare-and-swap, and every lookup compares
// both handle words, so a stale handle never reaches the archive that reuses its slot.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "System/Kevra/ArchiveHeader.h"
#include "System/Kevra/ArchiveTables.h"
#include "System/Kevra/HetBet.h"
#include "System/Kevra/NameTable.h"
#include "System/Kevra/SComp.h"
#include "System/Lock/Lock.h"

namespace Zentrova::Kevra {

struct ArchiveRecord;
struct FileHandle;

inline constexpr int kHandleSlots = 256;
inline constexpr uint32_t kMaxPriority = 0xFFFF;
inline constexpr size_t kArchiveNameSize = 1024;

// Runs when the last reference of an archive goes (the change phase's writer); its answer is the
// release's.
using ArchiveCloseCallback = bool (*)(ArchiveRecord* record);

// The creation parameters an archive keeps.
struct ArchiveCreateParameters {
    uint32_t reserved;
    uint8_t tablesCompressed;
    uint8_t version3;
    uint32_t md5ChunkSize;
    uint8_t truncateOnWrite;
    uint64_t plannedSize;
};

// An archive's signing key: three byte blocks and a text; wiped when destroyed.
struct SigningKey {
    std::vector<uint8_t> blocks[3];
    std::vector<char> text;
    ~SigningKey();
};

// A whole-file verification that stopped part way, resumed by a later open of the same block.
struct PartialVerification {
    uint32_t blockIndex;
    uint64_t digested;
    uint8_t md5Context[88];
    uint32_t crc32;
};

using Md5Key = std::array<uint8_t, 16>;

// One name of the listfile name list: the name (kept in the record's name pool or a constant) and its
// block index (0xFFFFFFFF for the reserved names and names the tables do not know).
struct ListfileName {
    const char* name;
    uint32_t blockIndex;
};

struct ArchiveRecord {
    Zentrova::Lock::Mutex mutex;  // first member: holders lock the record through it
    uint64_t handle;              // the record's own handle, 0 while it has none
    FileHandle* hostFile;         // none for a folder archive
    uint32_t priority;
    uint32_t sequence;
    uint64_t parentHandle;        // the archive a view looks into
    ArchiveHeader header;
    uint64_t archiveStart;        // also where the header search starts
    uint64_t archiveEnd;
    uint64_t userDataStart;
    uint32_t userDataSize;
    uint32_t openFlags;
    uint32_t sectorSize;
    ArchiveCreateParameters create;
    char name[kArchiveNameSize];
    char secondName[kArchiveNameSize];  // a view's inner-name prefix, a folder archive's folder
    uint8_t attributeKinds;             // 1 CRC32, 2 time, 4 MD5, 8 delta flag
    std::unique_ptr<BetTable> bet;
    std::unique_ptr<HetTable> het;
    std::vector<FileEntry> blocks;
    std::vector<HashEntry> hashes;
    std::multimap<Md5Key, uint32_t> md5Index;
    bool md5IndexBuilt;
    std::vector<PartialVerification> partialVerifications;
    std::atomic<bool> tablesLoaded;
    bool tablesStoredCompressed;
    std::atomic<uint16_t> locale;
    std::atomic<uint8_t> platform;
    std::atomic<uint32_t> checksumFlags;  // 1 CRC32, 2 file time, 4 MD5
    std::vector<System_SComp::Method> compressionMethods;  // under the mutex
    std::vector<uint16_t> patchPrefixes{2};                 // under the mutex; kept for the writer's callers
    std::atomic<uint32_t> userValue;
    std::unique_ptr<SigningKey> signingKey;
    ArchiveCloseCallback closeCallback;
    int journalLock;                     // the descriptor that holds the journal's lock in a change phase, or -1
    std::atomic<bool> phaseFailed;       // a write of the change phase failed: the phase is not written
    int32_t phaseError;                  // the failed write's code, and the file it wrote (set by the first)
    char phaseFailedName[kArchiveNameSize];
    std::atomic<int32_t> lookupSuspend;  // above 0: searches across archives skip this one
    NamePool namePool;
    bool nameStoreLoaded;                      // the name pool holds the names of "(listfile)"
    std::vector<ListfileName> listfileNames;  // the listfile name list, sorted; under the mutex
    bool listfileComplete;
    int32_t listfileUsers;
    std::vector<uint8_t> patchMetadata;
    bool patchMetadataLoaded;
    Zentrova::Lock::Mutex patchMetadataMutex;
    Zentrova::Lock::Mutex spaceMutex;
    uint64_t dataEnd;
    uint64_t reservedBytes;
    std::multimap<uint64_t, uint32_t> freeSpace;  // physical size to block index
    NameHashList names;                           // the known-digest map: folded path to 16 bytes
    std::atomic<int32_t> openCount;               // archive-level users: the owner, views
    std::atomic<bool> ready;                      // set once the open has finished

    // Runs on zero-filled memory.
    ArchiveRecord();
    ~ArchiveRecord();
    ArchiveRecord(const ArchiveRecord&) = delete;
    ArchiveRecord& operator=(const ArchiveRecord&) = delete;

    // Name-list operations on the folded copy of name. Callers hold the record's mutex.
    NameHashValue* AddName(const char* name);
    NameHashValue* FindName(const char* name);
    bool RemoveName(const char* name, NameHashValue* value);
    // A copy of length bytes of text in the record's name pool, or null.
    const char* StoreName(const char* text, uint32_t length);

    bool IsFolderArchive() const { return hostFile == nullptr && parentHandle == 0; }
    bool IsView() const { return parentHandle != 0; }
    bool IsWritable() const { return (openFlags & kOpenWritable) != 0; }
};

// A zero-filled record on which the constructor has run; null (and no constructor) without memory.
ArchiveRecord* NewArchive();
// Runs the destructor and frees the record; null is ignored.
void DeleteArchive(ArchiveRecord* record);

// The handle of a slot, a sequence number and a priority; 0 for a priority above 0xFFFF.
uint64_t MakeArchiveHandle(uint32_t slot, uint32_t sequence, uint32_t priority);
// The next value of the process-wide open sequence.
uint32_t NextArchiveSequence();

// Claims a free slot for record: gives it the next sequence number, its handle (with the record's
// priority) and one reference, the owner's. 0 after 256 busy slots: error 2201 with
// "<call> - Out of Archive Handles - <name>" in the thread's record (the code word and the text).
uint64_t ClaimArchiveHandle(ArchiveRecord* record, const char* call, const char* name);
// ClaimArchiveHandle with priority 0 and no text of its own.
uint64_t AddArchiveHandle(ArchiveRecord* record);

// The owner's close (SFileCloseArchive): marks the archive closed, drops its open count and both
// the reference taken for the call and the owner's. A handle closed before: error 6 with
// "SFileCloseArchive - Stale Archive Handle - <name>" in the thread's record, and only the call's
// reference is dropped (that release's answer).
bool CloseArchiveHandle(uint64_t handle);

// The handles of every slot in use (claimed and not dying), ascending; the count.
size_t ListOpenArchiveHandles(uint64_t handles[kHandleSlots]);
// GetArchivePtr with a reference, without recording anything when the handle names no archive (a
// walk over the open archives meets archives that go away).
ArchiveRecord* AcquireArchiveQuietly(uint64_t handle);

// Closes every open handle as SFileCloseArchive does. The table stays usable.
void ShutdownArchiveTable();
// The shutdown of the module "Zentrova::Kevra" (run by the module registry at exit, after every
// user of the module): ShutdownArchiveTable, then the worker set goes.
void ShutdownArchiveLibrary();

// The slot's reference count of the record's handle (negative while it is claimed or dies).
int32_t ArchiveReferenceCount(const ArchiveRecord* record);
// +1 on the record's slot count.
void AddArchiveRef(ArchiveRecord* record);
// +1 on the open count and, when asked, on the slot count.
void AddArchiveUser(ArchiveRecord* record, bool addReference);
// -1 on the open count, then ReleaseArchive.
bool ReleaseArchiveUser(ArchiveRecord* record);
// True when the open count is not 0 or the slot count is above 0.
bool IsArchiveInUse(const ArchiveRecord* record);
// ReleaseArchive when the record is not null, else false.
bool ReleaseArchiveHandle(ArchiveRecord* record);

// Holds one reference to an archive record and, while owned (bit 0), its mutex.
class ArchiveRef {
public:
    enum LockMode { kLock, kNoLock };

    ArchiveRef() = default;
    // Takes a reference to the handle's record and, with kLock, locks it.
    explicit ArchiveRef(uint64_t handle, LockMode mode = kLock);
    // Unlocks, then drops the reference.
    ~ArchiveRef();
    ArchiveRef(const ArchiveRef&) = delete;
    ArchiveRef& operator=(const ArchiveRef&) = delete;

    // Switches to the record of handle, keeping the locked or unlocked state. A handle that names
    // no archive leaves a null record (a locked ref then stays marked owned with nothing locked).
    void Reset(uint64_t handle);
    // Locks the record (when there is one) unless owned, then marks owned.
    void Acquire();
    // Unlocks when owned and there is a record, then marks not owned.
    void Release();

    ArchiveRecord* Get() const { return archive_; }
    ArchiveRecord* operator->() const { return archive_; }
    explicit operator bool() const { return archive_ != nullptr; }
    bool Owned() const { return (owned_ & 1) != 0; }

private:
    ArchiveRecord* archive_ = nullptr;
    uint8_t owned_ = 0;
};

}  // namespace Zentrova::Kevra

// The record of a handle, with one more reference when addReference is set. Handle 0 gives null
// without an error; a handle that names no archive (a freed one, or one whose slot was reused) gives
// null with error 6 and "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE". A dying archive is handed out
// only to the thread that is releasing it.
Zentrova::Kevra::ArchiveRecord* GetArchivePtr(uint64_t handle, bool addReference);
// Drops one reference. The last one runs the close callback, releases a view's parent, writes the
// archive log's block when a log is set, frees the record and frees the slot; the answer is the
// callback's and the parent release's. False for null.
bool ReleaseArchive(Zentrova::Kevra::ArchiveRecord* record);

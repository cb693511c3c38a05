// The calling thread's error state, the way a system call reports: an operation answers a success
// flag and leaves the reason here. Each thread has its own numeric code, system error number and a
// chain of at most 16 error records (newest first) that say in words what failed. No locks: a thread
// sees only its own state, created on first use and freed with its chain when the thread ends.
#pragma once

#include <cstdint>
#include <vector>

namespace Zentrova::Error {

// Codes the core library stores with SetLastError.
enum : int32_t {
    kNoError = 0,
    kOpenFailed = 2,        // a file failed to open (a directory where a file was expected, ...)
    kCreateFailed = 4,      // a file failed to open or to be created, a failed lock
    kWriteNothing = 6,      // a write wrote nothing
    kEndOfFile = 7,         // a read reached the end of the file
    kBadArgument = 8,       // a bad argument, a missing path, a file-system call without a code
    kNotSupported = 9,      // not supported by the layer, a failed or cancelled preallocation
    kDiskFull = 11,         // no space left on the device
    kSystemErrorBase = 100  // plus the system error number of a failed system call
};

// Categories of the reporting module, stored in records.
enum : uint32_t {
    kCategoryFile = 1,
    kCategoryStreamLock = 2,
    kCategoryArchive = 4,
    kCategoryManifest = 20,
    kCategoryUrl = 21,
    kCategoryPartialStorage = 22
};

// The longest history text kept in a record, without the terminator.
inline constexpr int kMaxRecordText = 4095;
// The most records a thread's chain holds.
inline constexpr int kMaxRecords = 16;

struct ErrorRecord {
    ErrorRecord* next;  // the record reported before this one, or null
    int32_t depth;      // 0 for a thread's first record, then one more per report
    char* text;         // "[depth] err=code text=message\n" followed by the older history
    char* message;      // the caller's message ("" for null)
    int32_t code;
    uint32_t category;
};

struct ThreadErrorState {
    int32_t code;
    int32_t systemError;
    ErrorRecord* records;  // the newest record, or null
};

using RecordCallback = int (*)(ErrorRecord* record, void* context);
using RecordList = std::vector<ErrorRecord*>;

// The calling thread's state (created zero-filled on first use).
ThreadErrorState* GetThreadErrorState();

// Records a failure of the calling thread; message may be null. Leaves the numeric code alone.
void SetError(int32_t code, const char* message, uint32_t category);
void SetLastError(int32_t code);
int32_t GetLastError();
void SetLastSystemError(int32_t number);
int32_t GetLastSystemError();

// The newest record of the calling thread, or null. Its address stays the same while records are
// added, so a pointer to it keeps naming the thread's current record.
ErrorRecord* GetLastErrorRecord();
// The record's history text, or "" for null.
const char* GetRecordText(const ErrorRecord* record);
// Makes record the thread's chain; the old chain is freed unless it is the same pointer. Null frees
// the history.
void SetCurrentRecord(ErrorRecord* record);
// Adds a record in front of chain (keeping the head's address) and drops the oldest once the head's
// depth reaches 16. Answers the head, or null when recording is off or memory ran out (chain is
// then unchanged).
ErrorRecord* PushRecord(ErrorRecord* chain, int32_t code, const char* message, uint32_t category);
// Frees every record of a chain with its strings.
void FreeRecords(ErrorRecord* chain);
// The process-wide recording switch (on at start); meant to be set before worker threads run.
void SetRecordingEnabled(bool enabled);

// Queries over a chain: true when at least one record matched (false for a null chain). Callbacks,
// when given, run for each match, newest first; lists get each match appended, newest first.
bool ForEachRecordMatching(ErrorRecord* chain, uint32_t category, int32_t code, RecordCallback callback,
                           void* context);
bool CollectRecordsMatching(ErrorRecord* chain, uint32_t category, int32_t code, RecordList* list);
bool ForEachRecordOfKind(ErrorRecord* chain, uint32_t category, RecordCallback callback, void* context);
bool CollectRecordsOfKind(ErrorRecord* chain, uint32_t category, RecordList* list);
bool ForEachRecordWithCode(ErrorRecord* chain, int32_t code, RecordCallback callback, void* context);
bool CollectRecordsWithCode(ErrorRecord* chain, int32_t code, RecordList* list);
bool HasRecordWithCode(ErrorRecord* chain, int32_t code);
// The callback that appends record to the RecordList given as context; answers 1.
int CollectRecord(ErrorRecord* record, void* list);

}  // namespace Zentrova::Error

// Per-thread error codes and record chains.
#include "System/Error/Error.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "System/Memory/Memory.h"
#include "System/String/String.h"

namespace Zentrova::Error {

namespace {

// Relaxed order is enough: the flag guards no other data, and records stay private to their
// thread.
std::atomic<uint8_t> gRecording{1};

// Owns the thread's state; its destructor runs at thread exit and frees the chain.
struct ThreadSlot {
    ThreadErrorState state{};
    ~ThreadSlot() { FreeRecords(state.records); }
};

thread_local ThreadSlot tSlot;

char* CopyText(const char* text, size_t length) {
    auto* copy = static_cast<char*>(Memory::Alloc(length + 1));
    if (copy) {
        std::memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

void FreeRecord(ErrorRecord* record) {
    Memory::Free(record->text);
    Memory::Free(record->message);
    Memory::Free(record);
}

// Keeps the history of a chain within its 16 records by dropping the oldest.
void DropOldest(ErrorRecord* head) {
    if (!head->next)
        return;
    ErrorRecord* before = head;
    // Stops at the second-to-last record: with A, B, C it ends on B, frees C and clears B's link.
    while (before->next->next)
        before = before->next;
    FreeRecord(before->next);
    before->next = nullptr;
}

// Visits the whole chain even after a match, and ignores the callback's answer. The next link is
// read after the callback returns, so a callback must not free the record it is given.
template <typename Match>
bool ForEach(ErrorRecord* chain, Match match, RecordCallback callback, void* context) {
    bool found = false;
    for (ErrorRecord* record = chain; record; record = record->next) {
        if (!match(*record))
            continue;
        found = true;
        if (callback)
            callback(record, context);
    }
    return found;
}

}  // namespace

ThreadErrorState* GetThreadErrorState() { return &tSlot.state; }

void SetError(int32_t code, const char* message, uint32_t category) {
    ThreadErrorState* state = GetThreadErrorState();
    // Null means nothing was stored and the old chain stays. Otherwise this is the head the thread
    // already has, except for a first record, which SetCurrentRecord puts in place of null.
    if (ErrorRecord* head = PushRecord(state->records, code, message, category))
        SetCurrentRecord(head);
}

void SetLastError(int32_t code) { GetThreadErrorState()->code = code; }
int32_t GetLastError() { return GetThreadErrorState()->code; }
void SetLastSystemError(int32_t number) { GetThreadErrorState()->systemError = number; }
int32_t GetLastSystemError() { return GetThreadErrorState()->systemError; }

ErrorRecord* GetLastErrorRecord() { return GetThreadErrorState()->records; }

const char* GetRecordText(const ErrorRecord* record) {
    return record && record->text ? record->text : "";
}

// Takes ownership of the chain. The record must be the current head or a separate chain: a later
// member of the current one would be freed along with it.
void SetCurrentRecord(ErrorRecord* record) {
    ThreadErrorState* state = GetThreadErrorState();
    if (state->records != record)
        FreeRecords(state->records);
    state->records = record;
}

ErrorRecord* PushRecord(ErrorRecord* chain, int32_t code, const char* message, uint32_t category) {
    if (!gRecording.load(std::memory_order_relaxed))
        return nullptr;
    if (!message)
        message = "";
    const size_t messageLength = std::strlen(message);
    const int32_t depth = chain ? chain->depth + 1 : 0;
    // The head's text already holds the older history, so the chain need not be walked.
    const char* previous = chain && chain->text ? chain->text : "";

    // The 101 covers the fixed parts: 14 characters of format, at most 11 for each number and the
    // terminator make 37. The cap holds the text to 4095 characters, cutting at the end, where the
    // oldest history is.
    const size_t size = std::min<size_t>(messageLength + 101 + std::strlen(previous), kMaxRecordText + 1);
    char stackBuffer[2048];
    char* buffer = size <= sizeof stackBuffer ? stackBuffer : static_cast<char*>(Memory::Alloc(size));
    if (!buffer)
        return nullptr;
    String::Printf(buffer, size, "[%d] err=%d text=%s\n%s", depth, code, message, previous);

    auto* record = static_cast<ErrorRecord*>(Memory::Allocate(sizeof(ErrorRecord), Memory::kZeroFill));
    if (record) {
        // Copied from the message itself, so the limit on the history text does not shorten it.
        record->message = CopyText(message, messageLength);
        record->text = CopyText(buffer, std::strlen(buffer));
    }
    if (buffer != stackBuffer)
        Memory::Free(buffer);
    // Up to here chain is untouched, so a failed copy only discards the new record and the
    // caller's history stays as it was.
    if (!record || !record->message || !record->text) {
        if (record)
            FreeRecord(record);
        return nullptr;
    }
    record->next = chain;
    record->depth = depth;
    record->code = code;
    record->category = category;
    if (!chain)
        return record;

    // The head keeps its address: it takes the new contents, and the new allocation takes the old
    // head's contents as the second record.
    std::swap(*record, *chain);
    // The swap left chain->next pointing at chain itself, the value given to record->next above;
    // without this line the chain would be a loop.
    chain->next = record;  // record->next is already the old head's next
    // Depth 16 is the seventeenth report of a chain begun at 0; from then on each push adds one
    // record and drops one.
    if (chain->depth >= kMaxRecords)
        DropOldest(chain);
    return chain;
}

void FreeRecords(ErrorRecord* chain) {
    while (chain) {
        ErrorRecord* next = chain->next;
        FreeRecord(chain);
        chain = next;
    }
}

void SetRecordingEnabled(bool enabled) { gRecording.store(enabled ? 1 : 0, std::memory_order_relaxed); }

bool ForEachRecordMatching(ErrorRecord* chain, uint32_t category, int32_t code, RecordCallback callback,
                           void* context) {
    return ForEach(
        chain, [&](const ErrorRecord& r) { return r.category == category && r.code == code; }, callback,
        context);
}

// The list gets the chain's own records, not copies: the pointers last until those records are
// freed, and the head's address shows newer contents after another push.
bool CollectRecordsMatching(ErrorRecord* chain, uint32_t category, int32_t code, RecordList* list) {
    return ForEachRecordMatching(chain, category, code, CollectRecord, list);
}

bool ForEachRecordOfKind(ErrorRecord* chain, uint32_t category, RecordCallback callback, void* context) {
    return ForEach(chain, [&](const ErrorRecord& r) { return r.category == category; }, callback, context);
}

bool CollectRecordsOfKind(ErrorRecord* chain, uint32_t category, RecordList* list) {
    return ForEachRecordOfKind(chain, category, CollectRecord, list);
}

bool ForEachRecordWithCode(ErrorRecord* chain, int32_t code, RecordCallback callback, void* context) {
    return ForEach(chain, [&](const ErrorRecord& r) { return r.code == code; }, callback, context);
}

bool CollectRecordsWithCode(ErrorRecord* chain, int32_t code, RecordList* list) {
    return ForEachRecordWithCode(chain, code, CollectRecord, list);
}

bool HasRecordWithCode(ErrorRecord* chain, int32_t code) {
    return ForEachRecordWithCode(chain, code, nullptr, nullptr);
}

int CollectRecord(ErrorRecord* record, void* list) {
    if (list)
        static_cast<RecordList*>(list)->push_back(record);
    return 1;
}

}  // namespace Zentrova::Error

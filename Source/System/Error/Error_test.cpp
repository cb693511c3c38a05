/*
 * Checks the error history from the outside: tests report failures with SetError or PushRecord,
 * then read the chain back through GetLastErrorRecord and the query functions. The fixture clears
 * the calling thread's state around each test, because that state outlives a single test on the
 * same thread. Expected depths and texts therefore count from 0 in each test. The last test runs
 * two more threads beside the main one to show that their histories do not mix.
 */
#include "System/Error/Error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace Zentrova::Error {
namespace {

// Every test starts and ends with an empty history on its thread.
class ErrorRecords : public testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    // The recording switch is process-wide, so a test that turned it off and stopped early would
    // otherwise silence the tests after it. Setting a null record also frees the chain, which
    // keeps leak checks meaningful.
    static void Reset() {
        SetRecordingEnabled(true);
        SetCurrentRecord(nullptr);
        SetLastError(0);
        SetLastSystemError(0);
    }
    // Counts by following the links, since depth goes on growing after old records are dropped and
    // so cannot tell the length.
    static int Count(const ErrorRecord* chain) {
        int n = 0;
        for (; chain; chain = chain->next)
            ++n;
        return n;
    }
};

TEST_F(ErrorRecords, FirstAndSecondReportsBuildTheHistory) {
    EXPECT_EQ(GetLastErrorRecord(), nullptr);
    EXPECT_STREQ(GetRecordText(nullptr), "");
    SetError(2, "open failed", kCategoryFile);
    ErrorRecord* head = GetLastErrorRecord();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->depth, 0);
    EXPECT_EQ(head->code, 2);
    EXPECT_EQ(head->category, kCategoryFile);
    EXPECT_STREQ(head->message, "open failed");
    EXPECT_STREQ(GetRecordText(head), "[0] err=2 text=open failed\n");
    EXPECT_EQ(GetLastError(), 0);  // SetError leaves the code alone

    SetError(2100, "download failed", kCategoryUrl);
    EXPECT_EQ(GetLastErrorRecord(), head);  // same address, newest contents
    EXPECT_EQ(head->depth, 1);
    EXPECT_EQ(head->code, 2100);
    // The newest text carries the older one behind it, so one string tells the whole history.
    EXPECT_STREQ(head->text, "[1] err=2100 text=download failed\n[0] err=2 text=open failed\n");
    ASSERT_NE(head->next, nullptr);
    EXPECT_EQ(head->next->depth, 0);
    EXPECT_STREQ(head->next->message, "open failed");
    EXPECT_EQ(head->next->next, nullptr);
}

TEST_F(ErrorRecords, ChainKeepsAtMostSixteenRecordsOldestDroppedFirst) {
    // Report k gets depth k, so the seventeenth, with depth 16, is the first to push a record out.
    for (int k = 0; k < 17; ++k)
        SetError(k, ("failure " + std::to_string(k)).c_str(), kCategoryFile);
    ErrorRecord* head = GetLastErrorRecord();
    EXPECT_EQ(Count(head), kMaxRecords);
    EXPECT_EQ(head->depth, 16);
    EXPECT_STREQ(head->message, "failure 16");
    const ErrorRecord* last = head;
    while (last->next)
        last = last->next;
    // Report 0 was dropped, which leaves depths 1 to 16.
    EXPECT_EQ(last->depth, 1);
    EXPECT_STREQ(last->message, "failure 1");
    EXPECT_FALSE(HasRecordWithCode(head, 0));

    // Depth keeps counting after records are dropped.
    for (int k = 17; k < 40; ++k)
        SetError(k, "again", kCategoryFile);
    EXPECT_EQ(Count(GetLastErrorRecord()), kMaxRecords);
    // Forty reports give depths 0 to 39, of which 24 to 39 are still in the chain.
    EXPECT_EQ(GetLastErrorRecord()->depth, 39);
    EXPECT_EQ(GetLastErrorRecord(), head);
}

TEST_F(ErrorRecords, NullAndLongMessages) {
    SetError(8, nullptr, kCategoryFile);
    EXPECT_STREQ(GetLastErrorRecord()->message, "");
    EXPECT_STREQ(GetLastErrorRecord()->text, "[0] err=8 text=\n");

    // A percent sign in a message is text, not a format.
    SetError(9, "100%s %d", kCategoryFile);
    EXPECT_STREQ(GetLastErrorRecord()->message, "100%s %d");
    // Compares the 24 characters of the first line only; the history of the report before it
    // follows.
    EXPECT_EQ(std::strncmp(GetLastErrorRecord()->text, "[1] err=9 text=100%s %d\n", 24), 0);

    // The history text is cut at 4095 characters; the record keeps its whole message.
    const std::string longMessage(5000, 'm');
    SetError(11, longMessage.c_str(), kCategoryPartialStorage);
    ErrorRecord* head = GetLastErrorRecord();
    // The prefix "[2] err=11 text=" takes 16 characters, so 4079 of the 5000 letters fit and the
    // line feed and older history are cut off.
    EXPECT_EQ(std::strlen(head->text), size_t(kMaxRecordText));
    EXPECT_EQ(head->message, longMessage);
    for (int k = 0; k < 3; ++k)
        SetError(12 + k, "after", kCategoryFile);
    EXPECT_LE(std::strlen(GetLastErrorRecord()->text), size_t(kMaxRecordText));
    // Each short report puts 22 characters in front of a text that is already full, so the tail
    // gives way and the newest lines stay whole. The 32 characters compared are the line of depth
    // 5 and the start of the one of depth 4.
    EXPECT_EQ(std::strncmp(GetLastErrorRecord()->text, "[5] err=14 text=after\n[4] err=13", 32), 0);
}

TEST_F(ErrorRecords, RecordingSwitchAndCodes) {
    SetLastError(104);
    SetLastSystemError(4);
    SetRecordingEnabled(false);
    SetError(2, "ignored", kCategoryFile);
    EXPECT_EQ(GetLastErrorRecord(), nullptr);
    // PushRecord looks at the switch itself, so a chain that is not the thread's own is not
    // extended either.
    EXPECT_EQ(PushRecord(nullptr, 2, "ignored", kCategoryFile), nullptr);
    EXPECT_EQ(GetLastError(), 104);
    EXPECT_EQ(GetLastSystemError(), 4);
    SetRecordingEnabled(true);
    SetError(2, "kept", kCategoryFile);
    ASSERT_NE(GetLastErrorRecord(), nullptr);
    // Depth 0 shows that the ignored reports were not counted.
    EXPECT_EQ(GetLastErrorRecord()->depth, 0);
}

TEST_F(ErrorRecords, SetCurrentRecordTakesOverAndFreesChains) {
    // Built apart from the thread's state: PushRecord only works on the chain it is given, and the
    // test owns the result until SetCurrentRecord takes it over.
    ErrorRecord* own = PushRecord(nullptr, 1, "one", kCategoryArchive);
    own = PushRecord(own, 2, "two", kCategoryArchive);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(Count(own), 2);
    SetCurrentRecord(own);
    SetCurrentRecord(own);  // same pointer: kept
    EXPECT_EQ(GetLastErrorRecord(), own);
    SetError(3, "three", kCategoryArchive);
    // The depth follows on from the adopted chain, whose head had depth 1.
    EXPECT_EQ(GetLastErrorRecord()->depth, 2);
    SetCurrentRecord(nullptr);  // frees the history (the sanitizer checks for leaks)
    EXPECT_EQ(GetLastErrorRecord(), nullptr);
    FreeRecords(nullptr);
}

int CountCalls(ErrorRecord*, void* context) {
    ++*static_cast<int*>(context);
    return 1;
}

TEST_F(ErrorRecords, QueriesByCategoryAndCode) {
    EXPECT_FALSE(HasRecordWithCode(nullptr, 11));
    RecordList none;
    // A null chain is an empty history: no match, and the list is left as it was.
    EXPECT_FALSE(CollectRecordsOfKind(nullptr, kCategoryUrl, &none));
    EXPECT_TRUE(none.empty());

    SetError(404, "not found", kCategoryUrl);
    SetError(11, "disk full", kCategoryPartialStorage);
    SetError(500, "server", kCategoryUrl);
    SetError(11, "disk full again", kCategoryFile);
    // Newest first, the chain now holds codes 11 (file), 500 (url), 11 (partial storage) and 404
    // (url), so code 11 and the url category each match twice.
    ErrorRecord* chain = GetLastErrorRecord();

    RecordList url;
    EXPECT_TRUE(CollectRecordsOfKind(chain, kCategoryUrl, &url));
    ASSERT_EQ(url.size(), 2u);
    EXPECT_STREQ(url[0]->message, "server");  // newest first
    EXPECT_STREQ(url[1]->message, "not found");

    RecordList full;
    EXPECT_TRUE(CollectRecordsWithCode(chain, 11, &full));
    EXPECT_EQ(full.size(), 2u);
    RecordList matching;
    // Category and code must both match, which leaves out the other record with code 11.
    EXPECT_TRUE(CollectRecordsMatching(chain, kCategoryPartialStorage, 11, &matching));
    ASSERT_EQ(matching.size(), 1u);
    EXPECT_STREQ(matching[0]->message, "disk full");
    EXPECT_FALSE(CollectRecordsMatching(chain, kCategoryUrl, 11, &matching));
    // A query without a match does not clear the list: the one record is from the call before.
    EXPECT_EQ(matching.size(), 1u);

    EXPECT_TRUE(HasRecordWithCode(chain, 404));
    EXPECT_FALSE(HasRecordWithCode(chain, 2100));
    int calls = 0;
    EXPECT_TRUE(ForEachRecordOfKind(chain, kCategoryUrl, CountCalls, &calls));
    EXPECT_TRUE(ForEachRecordWithCode(chain, 500, CountCalls, &calls));
    EXPECT_TRUE(ForEachRecordMatching(chain, kCategoryFile, 11, nullptr, nullptr));
    EXPECT_FALSE(ForEachRecordMatching(chain, kCategoryArchive, 11, CountCalls, &calls));
    // Two url records and one with code 500 make three; the query without a callback and the one
    // without a match add nothing.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(CollectRecord(chain, nullptr), 1);
}

TEST_F(ErrorRecords, EachThreadHasItsOwnState) {
    SetLastError(7);
    SetError(7, "main thread", kCategoryFile);
    ErrorRecord* mainHead = GetLastErrorRecord();

    // Results go out through pointers and the message as a copy, because the worker's records are
    // freed when its thread ends. The checks on them wait until both threads are joined.
    auto worker = [](int base, int* depth, int* code, bool* sawNothing, std::string* message) {
        *sawNothing = GetLastErrorRecord() == nullptr && GetLastError() == 0;
        SetLastError(base);
        // Twenty reports pass the limit of 16, so both threads also drop records, possibly at the
        // same time; the last depth is 19.
        for (int k = 0; k < 20; ++k)
            SetError(base + k, ("worker " + std::to_string(base)).c_str(), kCategoryUrl);
        *depth = GetLastErrorRecord()->depth;
        *code = GetLastError();
        *message = GetLastErrorRecord()->message;
        // The chain is left for the thread's exit to free.
    };
    int depthA = 0, depthB = 0, codeA = 0, codeB = 0;
    bool freshA = false, freshB = false;
    std::string messageA, messageB;
    std::thread a(worker, 1000, &depthA, &codeA, &freshA, &messageA);
    std::thread b(worker, 2000, &depthB, &codeB, &freshB, &messageB);
    a.join();
    b.join();
    EXPECT_TRUE(freshA);
    EXPECT_TRUE(freshB);
    EXPECT_EQ(depthA, 19);
    EXPECT_EQ(depthB, 19);
    EXPECT_EQ(codeA, 1000);
    EXPECT_EQ(codeB, 2000);
    EXPECT_EQ(messageA, "worker 1000");
    EXPECT_EQ(messageB, "worker 2000");

    // The main thread's head, depth and code are as they were before the workers ran.
    EXPECT_EQ(GetLastErrorRecord(), mainHead);
    EXPECT_EQ(mainHead->depth, 0);
    EXPECT_EQ(GetLastError(), 7);
}

}  // namespace
}  // namespace Zentrova::Error

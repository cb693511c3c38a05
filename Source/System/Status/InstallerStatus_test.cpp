/*
 * Tests of the status value: how a code, a message and an error id with its extra text move
 * through construction, assignment, the makers, merging and the guarded queue. The thread through
 * most cases is that assignment replaces code and message but gives up id and extra text only
 * while the target's id is still 100. Construction and the makers set the id outright, so the
 * tests choose with care between initialising a fresh status and assigning to one in use.
 */
#include "System/Status/InstallerStatus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "System/Jobs/ThreadSafeQueue.h"

namespace {

// Id 100 in a default status is what lets its first assignment bring in a specific id.
TEST(InstallerStatus, DefaultIsSuccessWithNoId) {
    InstallerStatus status;
    EXPECT_EQ(status.code, kInstallerSuccess);
    EXPECT_EQ(status.message, "");
    EXPECT_EQ(status.errorId, kInstallerNoErrorId);
    EXPECT_EQ(status.extraText, "");
}

TEST(InstallerStatus, TheFirstSpecificIdStaysThroughLaterAssignments) {
    InstallerStatus status;
    // The target still holds id 100, so this assignment brings over 108 and "more" along with code
    // and message.
    status = InstallerStatus(kInstallerError, "first", {108, "more"});
    EXPECT_EQ(status.errorId, 108);
    EXPECT_EQ(status.extraText, "more");
    // Now the id is 108, no longer 100: code and message change, while 102 and "other" are
    // dropped.
    status = InstallerStatus(kInstallerError, "second", {102, "other"});
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.message, "second");
    EXPECT_EQ(status.errorId, 108);
    EXPECT_EQ(status.extraText, "more");
    // Even a success does not clear the id. A running status can therefore end as SUCCESS and
    // still carry 108, so the id alone does not tell that something failed.
    status = InstallerStatus();
    EXPECT_EQ(status.code, kInstallerSuccess);
    EXPECT_EQ(status.message, "");
    EXPECT_EQ(status.errorId, 108);
}

TEST(InstallerStatus, MoveAssignmentFollowsTheSameRule) {
    // The constructor sets 105 directly, so the target already has a specific id when the move
    // arrives and the 108 of the moved status is not taken.
    InstallerStatus status(kInstallerWarning, "w", {105, "1234"});
    InstallerStatus other(kInstallerError, "e", {108, "x"});
    status = std::move(other);
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.message, "e");
    EXPECT_EQ(status.errorId, 105);
    EXPECT_EQ(status.extraText, "1234");
}

// A made error counts as specific too: 111 differs from 100, so the later success leaves it in
// place.
TEST(InstallerStatus, MadeErrorThenSuccessKeepsId111) {
    InstallerStatus status;
    InstallerStatus::MakeErrorFromCString(&status, "broken");
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.message, "broken");
    EXPECT_EQ(status.errorId, 111);
    status = InstallerStatus();
    EXPECT_EQ(status.code, kInstallerSuccess);
    EXPECT_EQ(status.message, "");
    EXPECT_EQ(status.errorId, 111);
}

TEST(InstallerStatus, MakersGiveTheirCodesAndDetails) {
    // The target starts with 108 and "x" to show that a maker overwrites both, unlike an
    // assignment, which would have kept them.
    InstallerStatus empty(kInstallerWarning, "overwritten", {108, "x"});
    InstallerStatus::MakeErrorFromCString(&empty, "");
    EXPECT_EQ(empty.code, kInstallerError);
    EXPECT_EQ(empty.message, "");
    EXPECT_EQ(empty.errorId, 111);
    EXPECT_EQ(empty.extraText, "");

    InstallerStatus fromString;
    InstallerStatus::MakeError(&fromString, std::string("text"));
    EXPECT_EQ(fromString.errorId, 111);

    // These results initialise new objects, so the asserted ids are the makers' own and not ones
    // kept by an earlier status.
    InstallerStatus canceled = MakeCanceledStatus("stop");
    EXPECT_EQ(canceled.code, kInstallerCancel);
    EXPECT_EQ(canceled.message, "stop");
    EXPECT_EQ(canceled.errorId, 100);

    InstallerStatus error = MakeInstallerErrorStatus("disk", {105, "4096"});
    EXPECT_EQ(error.code, kInstallerError);
    EXPECT_EQ(error.errorId, 105);
    EXPECT_EQ(error.extraText, "4096");
}

// Walks all five codes. The limit lies between WARNING (2) and ERROR (3): from 3 upwards a status
// is a failure, and only then does ErrorToWarning change it.
TEST(InstallerStatus, IsFailureAndErrorToWarningByCode) {
    struct Case {
        int32_t code;
        bool failure;
        int32_t warnedCode;
    };
    const Case cases[] = {
        {kInstallerSuccess, false, kInstallerSuccess}, {kInstallerMessage, false, kInstallerMessage},
        {kInstallerWarning, false, kInstallerWarning}, {kInstallerError, true, kInstallerWarning},
        {kInstallerCancel, true, kInstallerWarning},
    };
    for (const Case& c : cases) {
        InstallerStatus status(c.code, "text", {108, "extra"});
        EXPECT_EQ(status.IsFailure(), c.failure) << c.code;
        InstallerStatus warned = InstallerStatus::ErrorToWarning(status);
        EXPECT_EQ(warned.code, c.warnedCode) << c.code;
        EXPECT_EQ(warned.message, "text");
        // A converted failure loses its id, 108 to 100; a status that was no failure passes
        // through with 108 and "extra" untouched.
        EXPECT_EQ(warned.errorId, c.failure ? 100 : 108) << c.code;
        EXPECT_EQ(warned.extraText, c.failure ? "" : "extra") << c.code;
    }
}

// The messages "held" and "next" show which side survived. Equal codes let the later one in, as
// WARNING after WARNING gives "next", while ERROR after CANCEL (3 after 4) leaves "held".
TEST(MergeStatus, EqualOrHigherCodeWins) {
    struct Case {
        int32_t held;
        int32_t next;
        const char* expected;
    };
    const Case cases[] = {
        {kInstallerSuccess, kInstallerSuccess, "next"}, {kInstallerWarning, kInstallerWarning, "next"},
        {kInstallerWarning, kInstallerError, "next"},   {kInstallerError, kInstallerWarning, "held"},
        {kInstallerCancel, kInstallerError, "held"},    {kInstallerMessage, kInstallerSuccess, "held"},
    };
    for (const Case& c : cases) {
        InstallerStatus held(c.held, "held");
        MergeStatus(held, InstallerStatus(c.next, "next"));
        EXPECT_EQ(held.message, c.expected) << c.held << " then " << c.next;
    }
}

TEST(InstallerStatus, TextFormAndFailedList) {
    EXPECT_EQ(FormatStatusText(InstallerStatus(kInstallerWarning, "careful")), "WARNING: careful");
    EXPECT_STREQ(StatusCodeName(kInstallerCancel), "CANCEL");
    EXPECT_STREQ(StatusCodeName(9), "UNKNOWN");

    EXPECT_TRUE(CollectFailedStatuses({InstallerStatus(kInstallerWarning, "w"), InstallerStatus(kInstallerMessage, "m")})
                    .empty());
    std::vector<InstallerStatus> failed = CollectFailedStatuses(
        {InstallerStatus(kInstallerError, "e"), InstallerStatus(kInstallerWarning, "w"), InstallerStatus(kInstallerCancel, "c")});
    // Stops the test here on a wrong size, since the next lines index the list.
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].message, "e");
    EXPECT_EQ(failed[1].message, "c");
}

TEST(InstallerStatus, TravelsThroughTheGuardedQueue) {
    Zentrova::Util::ThreadSafeQueue<InstallerStatus> queue;
    queue.Clear();
    EXPECT_TRUE(queue.Empty());
    queue.Push(InstallerStatus(kInstallerError, "job failed", {108, "more"}));
    queue.Push(InstallerStatus(kInstallerWarning, "job warned"));
    // A fresh status takes the popped one whole; one that already holds an id keeps it.
    InstallerStatus fresh;
    ASSERT_TRUE(queue.TryPop(fresh));
    EXPECT_EQ(fresh.errorId, 108);
    EXPECT_EQ(fresh.extraText, "more");
    // The second pop gets the warning, whose own id is 100. The reused status takes its code but
    // keeps 105, so a loop that needs the popped id must pop into a fresh status.
    InstallerStatus reused(kInstallerError, "old", {105, "10"});
    ASSERT_TRUE(queue.TryPop(reused));
    EXPECT_EQ(reused.code, kInstallerWarning);
    EXPECT_EQ(reused.errorId, 105);
    // Both entries are gone, so the pop answers false instead of waiting for a new one.
    EXPECT_FALSE(queue.TryPop(fresh));
    queue.Push(InstallerStatus());
    queue.Clear();
    EXPECT_TRUE(queue.Empty());
}

}  // namespace

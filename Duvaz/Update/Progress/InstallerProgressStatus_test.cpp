/*
 * Checks the shared progress record through its public functions, on a clock moved by hand. The
 * fixture makes itself the owner of the record before each test and gives the record up
 * afterwards, because the record is one per process and would otherwise carry state from test to
 * test. The cases cover the throttle on progress, what a reset clears and keeps, the ownership
 * rule for cancelling and releasing, callbacks that call back into the record, and writers on
 * several threads.
 */
#include "Duvaz/Update/Progress/InstallerProgressStatus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

namespace Status = InstallerProgressStatus;

// A clock the test moves by hand, so the one-second rule is exercised without waiting.
std::atomic<uint64_t> g_now{5000000000ull};
uint64_t FakeClock() { return g_now.load(); }

class InstallerProgressStatusTest : public ::testing::Test {
protected:
    // Reset keeps the impediment code, so it is cleared separately; otherwise a code such as 802
    // from one test would show up in the next.
    void SetUp() override {
        Status::SetClockForTesting(&FakeClock);
        Status::ClearImpedimentMessage();
        Status::Reset(this);
    }
    void TearDown() override {
        // Drops callbacks that capture locals of the finished test, before anything else can
        // report into them.
        Status::Reset(nullptr);
        Status::SetClockForTesting(nullptr);
    }
    static void Advance(uint64_t ns) { g_now += ns; }
};

struct ProgressStep {
    float value;
    uint64_t advanceNs;  // before the value is given
    bool accepted;
};

TEST_F(InstallerProgressStatusTest, ThrottleTakesRisesOfOneHundredthOrChangesAfterASecond) {
    // In the first case 0.105 is only 0.005 above 0.100 and comes 10 ns later, so it is dropped.
    // The dropped value does not restart the time: 999,999,999 ns on, 1,000,000,009 ns have passed
    // since 0.100 was accepted, and the same value is taken.
    const std::vector<std::vector<ProgressStep>> cases = {
        // a small rise within a second is dropped; the same value after more than 999,999,999 ns is taken
        {{0.100f, 0, true}, {0.105f, 10, false}, {0.105f, 999999999, true}},
        // exactly 999,999,999 ns is not more than the bound
        {{0.100f, 0, true}, {0.105f, 999999999, false}, {0.105f, 1, true}},
        // a fall is taken only on the time rule
        {{0.5f, 0, true}, {0.3f, 500, false}, {0.3f, 1000000000, true}},
        // a rise of 0.01 or more is taken at once
        {{0.2f, 0, true}, {0.25f, 0, true}, {0.9f, 1, true}},
        // the rise is measured in 32-bit floats: 1.0f - 0.99f is just below 0.01f
        {{0.99f, 0, true}, {1.0f, 0, false}, {1.0f, 1000000000, true}},
        // the same value is never taken again, whatever the time
        {{0.4f, 0, true}, {0.4f, 2000000000, false}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        Status::Reset(this);
        std::vector<double> seen;
        const Status::ProgressCallback callback = [&seen](double value) { seen.push_back(value); };
        Status::SetProgressCallback(&callback);
        // Puts ten seconds between cases, so the time of the previous case's last accepted change
        // cannot decide a step of this one.
        Advance(10000000000ull);
        std::vector<double> expected;
        for (const ProgressStep& step : cases[i]) {
            Advance(step.advanceNs);
            const float before = Status::GetProgress();
            Status::SetProgress(step.value);
            if (step.accepted) {
                // The callback gets the float widened to double. Comparing with a double literal
                // such as 0.1 would fail, since 0.1f widened is a different number.
                expected.push_back(static_cast<double>(step.value));
                EXPECT_EQ(Status::GetProgress(), step.value) << "case " << i;
            } else {
                EXPECT_EQ(Status::GetProgress(), before) << "case " << i;
            }
        }
        EXPECT_EQ(seen, expected) << "case " << i;
    }
}

TEST_F(InstallerProgressStatusTest, ResetClearsTheRunButKeepsTheImpedimentCode) {
    Status::SetErrorMessage(2600, "failed");
    Status::SetImpedimentMessage(802, "Disc Two");
    Status::SetProgressMessage("{Installing}");
    Status::SetProgressNotes("notes.txt");
    Status::SetUninstallPath("/games/x/uninstall");
    Status::SetProgress(0.5f);
    Status::SetCancelled(true);
    // Resets with the same owner, so the checks below show what a new run of the same component
    // starts with.
    Status::Reset(this);
    EXPECT_EQ(Status::GetImpedimentCode(), 802);
    EXPECT_EQ(Status::GetImpedimentMessage(), "");
    EXPECT_EQ(Status::GetErrorMessage(), "");
    EXPECT_EQ(Status::GetErrorCode(), 0);
    EXPECT_EQ(Status::GetProgressMessage(), "");
    EXPECT_EQ(Status::GetProgressNotes(), "");
    EXPECT_EQ(Status::GetUninstallPath(), "");
    EXPECT_EQ(Status::GetProgress(), 0.0f);
    EXPECT_FALSE(Status::IsCancelled());
}

TEST_F(InstallerProgressStatusTest, ErrorCodeZeroKeepsTheLastCode) {
    Status::SetErrorMessage(2600, "first");
    Status::SetErrorMessage(0, "second");
    EXPECT_EQ(Status::GetErrorCode(), 2600);
    EXPECT_EQ(Status::GetErrorMessage(), "second");
}

TEST_F(InstallerProgressStatusTest, MessageKindsAndTheEmptyKey) {
    Status::SetErrorMessage(0, "e");
    Status::SetImpedimentMessage(803, "i");
    Status::SetProgressNotes("n");
    Status::SetProgressMessage("p");
    EXPECT_EQ(Status::GetMessage(0), "e");
    EXPECT_EQ(Status::GetMessage(1), "i");
    EXPECT_EQ(Status::GetMessage(2), "n");
    EXPECT_EQ(Status::GetMessage(3), "p");
    // Kinds outside 0 to 3 read the entry with the empty key, which nothing here has written.
    EXPECT_EQ(Status::GetMessage(7), "");
    EXPECT_EQ(Status::GetMessage(-1), "");
}

TEST_F(InstallerProgressStatusTest, ImpedimentsReachTheCallbackAndClearWithZero) {
    std::vector<int32_t> seen;
    const Status::ImpedimentCallback callback = [&seen](int32_t code) { seen.push_back(code); };
    Status::SetImpedimentCallback(&callback);
    Status::SetImpedimentMessage(802, "Disc Two");
    Status::ClearImpedimentMessage();
    // Clearing is reported too, as code 0, so a listener learns that the impediment is over.
    EXPECT_EQ(seen, (std::vector<int32_t>{802, 0}));
    EXPECT_EQ(Status::GetImpedimentCode(), 0);
    EXPECT_EQ(Status::GetImpedimentMessage(), "");
}

// A cancel callback is a plain function pointer and cannot capture, so the test's vector is
// reached through this global.
std::vector<int>* g_calls = nullptr;
void CancelA(void* argument) { g_calls->push_back(*static_cast<int*>(argument)); }
// The factor of 10 tells in the results which function ran.
void CancelB(void* argument) { g_calls->push_back(*static_cast<int*>(argument) * 10); }

TEST_F(InstallerProgressStatusTest, CancelIfOwnerCancelsOnlyForTheOwner) {
    std::vector<int> calls;
    g_calls = &calls;
    int one = 1, two = 2;
    Status::AddCancelCallback(&CancelA, &one);
    Status::AddCancelCallback(&CancelB, &one);
    Status::AddCancelCallback(&CancelA, &two);  // replaces the argument of the entry
    int other = 0;
    Status::CancelIfOwner(&other);
    EXPECT_FALSE(Status::IsCancelled());
    EXPECT_TRUE(calls.empty());

    Status::CancelIfOwner(this);
    EXPECT_TRUE(Status::IsCancelled());
    // CancelA gives 2, its replaced argument, and CancelB gives 1 * 10. The order follows the
    // functions' addresses, which the linker chooses, so the expected list is built from a
    // comparison.
    std::vector<int> expected = reinterpret_cast<uintptr_t>(&CancelA) < reinterpret_cast<uintptr_t>(&CancelB)
                                    ? std::vector<int>{2, 10}
                                    : std::vector<int>{10, 2};
    EXPECT_EQ(calls, expected);

    calls.clear();
    Status::RemoveCancelCallback(&CancelA);
    // Hands the record to another owner and drops CancelB, the one callback still registered.
    Status::Reset(&other);
    Status::CancelIfOwner(this);  // no longer the owner: the new run goes on
    EXPECT_FALSE(Status::IsCancelled());
    EXPECT_TRUE(calls.empty()) << "Reset clears the cancel callbacks";
    g_calls = nullptr;
}

// A callback may use the record again: callbacks run outside its lock.
void CancelReadsTheRecord(void* argument) { *static_cast<bool*>(argument) = Status::IsCancelled(); }

// If the record held a non-recursive mutex during a callback, the calls made inside these
// callbacks would never return. The values they see also show that the record is updated before it
// calls out.
TEST_F(InstallerProgressStatusTest, CallbacksRunOutsideTheLock) {
    bool seenCancelled = false;
    Status::AddCancelCallback(&CancelReadsTheRecord, &seenCancelled);
    Status::CancelIfOwner(this);
    EXPECT_TRUE(seenCancelled);

    float seenProgress = 0.0f;
    const Status::ProgressCallback progress = [&seenProgress](double) { seenProgress = Status::GetProgress(); };
    Status::SetProgressCallback(&progress);
    Status::SetProgress(0.75f);
    EXPECT_EQ(seenProgress, 0.75f);
}

TEST_F(InstallerProgressStatusTest, ReleaseOwnerDropsTheCallbacksOfTheOwnerOnly) {
    int calls = 0;
    const Status::ProgressCallback callback = [&calls](double) { ++calls; };
    Status::SetProgressCallback(&callback);
    int other = 0;
    Status::ReleaseOwner(&other);
    Status::SetProgress(0.2f);
    EXPECT_EQ(calls, 1) << "another identity changes nothing";
    Status::ReleaseOwner(this);
    // The release drops the callbacks but not the record: the value is still accepted and stored.
    Status::SetProgress(0.4f);
    EXPECT_EQ(calls, 1) << "a released owner is called no more";
    EXPECT_EQ(Status::GetProgress(), 0.4f);
    Status::CancelIfOwner(this);
    EXPECT_FALSE(Status::IsCancelled()) << "the released owner no longer owns the run";
}

// The clock stands still here, so after the first accepted value only rises count. Each thread
// ends with 1.0, which is at least 1/64 = 0.015625 above any smaller value written, so it passes
// the 0.01 rule and the result does not depend on the interleaving. The number of accepted values
// does, hence the loose bound on the calls.
TEST_F(InstallerProgressStatusTest, WritersOnSeveralThreads) {
    std::atomic<int> calls{0};
    const Status::ProgressCallback callback = [&calls](double) { ++calls; };
    Status::SetProgressCallback(&callback);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t]() {
            for (int i = 1; i <= 64; ++i) {
                Status::SetProgress(static_cast<float>(i) / 64.0f);
                Status::SetProgressMessage("step " + std::to_string(t));
                (void)Status::GetProgressMessage();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(Status::GetProgress(), 1.0f);
    EXPECT_GE(calls.load(), 1);
}

}  // namespace

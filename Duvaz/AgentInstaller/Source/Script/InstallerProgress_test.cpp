#include "Duvaz/AgentInstaller/Source/Script/InstallerProgress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"

namespace {

namespace Progress = InstallerProgress;

std::mutex g_reportsMutex;
std::vector<float> g_reports;
bool g_reporterAnswer = true;

bool RecordReport(float fraction) {
    std::lock_guard<std::mutex> lock(g_reportsMutex);
    g_reports.push_back(fraction);
    return g_reporterAnswer;
}

std::vector<float> TakeReports() {
    std::lock_guard<std::mutex> lock(g_reportsMutex);
    std::vector<float> reports;
    reports.swap(g_reports);
    return reports;
}

class InstallerProgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        Progress::Reset();
        Progress::SetReporter(&RecordReport);
        g_reporterAnswer = true;
        TakeReports();
    }
    void TearDown() override {
        Progress::SetReporter(&Progress::ReportToProgressStatus);
        Progress::Reset();
    }
};

enum class Op { kReset, kPush, kPop, kSet, kAdvance, kAdvanceOld, kSetValue };

struct Step {
    Op op;
    float a = 0.0f;
    float b = 0.0f;
    float value = 0.0f;      // GetValue afterwards
    float reported = NAN;    // the one fraction reported; NAN: nothing reported
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    Progress::ProgressRange range;  // the current range at the end
    size_t depth;                   // ranges on the stack at the end
    float fraction;                 // GetFraction at the end
};

void Apply(const Step& step) {
    switch (step.op) {
        case Op::kReset: Progress::Reset(); break;
        case Op::kPush: Progress::PushRange(step.a, step.b); break;
        case Op::kPop: Progress::PopRange(); break;
        case Op::kSet: Progress::SetFraction(step.a); break;
        case Op::kAdvance: Progress::AdvanceFraction(step.a); break;
        case Op::kAdvanceOld: InstallerProgress::Advance(step.a); break;
        case Op::kSetValue: Progress::SetValue(step.a); break;
    }
}

TEST_F(InstallerProgressTest, RangesValuesAndReports) {
    const Case cases[] = {
        {"the start: the root range alone", {}, {0.0f, 1.0f}, 1, 0.0f},
        {"nested pushes report the sub-range's start plus 0.001",
         {{Op::kPush, 0.0f, 0.02f, 0.0f, 0.001f}, {Op::kPush, 0.5f, 0.5f, 0.01f, 0.011f}},
         {0.01f, 0.01f}, 3, 0.0f},
        {"a point of the current range",
         {{Op::kPush, 0.02f, 0.96f, 0.02f, 0.021f}, {Op::kSet, 0.5f, 0, 0.5f, 0.501f}},
         {0.02f, 0.96f}, 2, 0.5f},
        {"fractions outside 0..1 are clamped to the range's ends",
         {{Op::kPush, 0.25f, 0.5f, 0.25f, 0.251f}, {Op::kSet, -3.0f, 0, 0.25f, 0.251f}, {Op::kSet, 7.0f, 0, 0.75f, 0.751f}},
         {0.25f, 0.5f}, 2, 1.0f},
        {"a range of size 0 keeps the value at its start",
         {{Op::kPush, 0.4f, 0.0f, 0.4f, 0.401f}, {Op::kAdvance, 0.5f, 0, 0.4f, 0.401f}},
         {0.4f, 0.0f}, 2, 0.0f},
        {"advancing never passes the range's end",
         {{Op::kPush, 0.5f, 0.5f, 0.5f, 0.501f},
          {Op::kAdvance, 0.3f, 0, 0.65f, 0.651f},
          {Op::kAdvance, 0.3f, 0, 0.8f, 0.801f},
          {Op::kAdvance, 0.3f, 0, 0.95f, 0.951f},
          {Op::kAdvance, 0.3f, 0, 1.0f, 1.0f}},
         {0.5f, 0.5f}, 2, 1.0f},
        {"the end is reported as 1, not 1.001", {{Op::kSet, 1.0f, 0, 1.0f, 1.0f}}, {0.0f, 1.0f}, 1, 1.0f},
        {"a pop keeps the value and measures it against the parent",
         {{Op::kPush, 0.5f, 0.5f, 0.5f, 0.501f}, {Op::kSet, 0.5f, 0, 0.75f, 0.751f}, {Op::kPop, 0, 0, 0.75f}},
         {0.0f, 1.0f}, 1, 0.75f},
        {"the root range is never popped", {{Op::kPop, 0, 0, 0.0f}, {Op::kPop, 0, 0, 0.0f}}, {0.0f, 1.0f}, 1, 0.0f},
        {"a push's start and size are clamped to the parent",
         {{Op::kPush, 0.5f, 0.5f, 0.5f, 0.501f}, {Op::kPush, -1.0f, 2.0f, 0.5f, 0.501f}},
         {0.5f, 0.5f}, 3, 0.0f},
        {"a stored value is kept as given and not reported",
         {{Op::kSetValue, 1.5f, 0, 1.5f}, {Op::kAdvance, 0.0f, 0, 1.0f, 1.0f}},
         {0.0f, 1.0f}, 1, 1.0f},
        {"reset repairs an unbalanced stack and reports nothing",
         {{Op::kPush, 0.1f, 0.5f, 0.1f, 0.101f}, {Op::kPush, 0.5f, 0.5f, 0.35f, 0.351f}, {Op::kReset, 0, 0, 0.0f}},
         {0.0f, 1.0f}, 1, 0.0f},
        {"the operations' weight steps advance within the current range",
         {{Op::kPush, 0.5f, 0.5f, 0.5f, 0.501f}, {Op::kAdvanceOld, 0.25f, 0, 0.625f, 0.626f}},
         {0.5f, 0.5f}, 2, 0.25f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Progress::Reset();
        TakeReports();
        int index = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(index++));
            Apply(step);
            EXPECT_FLOAT_EQ(Progress::GetValue(), step.value);
            const std::vector<float> reports = TakeReports();
            if (std::isnan(step.reported)) {
                EXPECT_TRUE(reports.empty());
            } else {
                ASSERT_EQ(reports.size(), 1u);
                EXPECT_FLOAT_EQ(reports[0], step.reported);
            }
        }
        const Progress::ProgressRange range = Progress::GetCurrentRange();
        EXPECT_FLOAT_EQ(range.start, c.range.start);
        EXPECT_FLOAT_EQ(range.size, c.range.size);
        EXPECT_EQ(Progress::GetRangeCount(), c.depth);
        EXPECT_FLOAT_EQ(Progress::GetFraction(), c.fraction);
    }
}

TEST_F(InstallerProgressTest, TheReportersAnswerIsTheCallsAnswer) {
    g_reporterAnswer = false;
    EXPECT_FALSE(Progress::PushRange(0.0f, 0.5f));
    EXPECT_FALSE(Progress::SetFraction(0.5f));
    EXPECT_FALSE(Progress::AdvanceFraction(0.1f));
    g_reporterAnswer = true;
    EXPECT_TRUE(Progress::AdvanceFraction(0.1f));
    Progress::SetReporter(nullptr);
    g_reporterAnswer = false;
    EXPECT_TRUE(Progress::SetFraction(0.2f)) << "nothing to report to";
    EXPECT_EQ(TakeReports().size(), 4u);
}

// Write jobs advance from worker threads: no step may be lost, whatever the interleaving.
TEST_F(InstallerProgressTest, ConcurrentAdvancesAreNotLost) {
    constexpr int kThreads = 4;
    constexpr int kSteps = 200;
    constexpr float kStep = 1.0f / 1024.0f;  // sums stay exact in 32-bit float
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kSteps; ++i) {
                Progress::AdvanceFraction(kStep);
            }
        });
    }
    go.store(true);
    for (int i = 0; i < kSteps; ++i) {
        const float fraction = Progress::GetFraction();
        EXPECT_GE(fraction, 0.0f);
        EXPECT_LE(fraction, 1.0f);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(Progress::GetValue(), kThreads * kSteps * kStep);
    EXPECT_EQ(TakeReports().size(), static_cast<size_t>(kThreads * kSteps));
}

// The install thread pushes and pops its ranges while jobs advance: the stack stays whole and every
// report stays on the scale.
TEST_F(InstallerProgressTest, PushesAndPopsWhileJobsAdvance) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i) {
                Progress::AdvanceFraction(0.01f);
            }
        });
    }
    for (int i = 0; i < 500; ++i) {
        Progress::PushRange(0.1f, 0.8f);
        Progress::PushRange(0.5f, 0.5f);
        Progress::SetFraction(0.5f);
        Progress::PopRange();
        Progress::PopRange();
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(Progress::GetRangeCount(), 1u);
    EXPECT_GE(Progress::GetValue(), 0.0f);
    EXPECT_LE(Progress::GetValue(), 1.0f);
    for (float report : TakeReports()) {
        ASSERT_GE(report, 0.001f);
        ASSERT_LE(report, 1.0f);
    }
}

}  // namespace

/*
 * Exercises the condition store through its public calls: exact names, the interplay of the two
 * sets, change markers, the product hook and concurrent use. The store is shared by the whole
 * process, so the fixture empties it before and after each test to keep one test's names out of
 * the next.
 */
#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"

namespace {

class ConditionsTest : public testing::Test {
protected:
    void SetUp() override { Conditions::ClearAll(); }
    void TearDown() override {
        // ProductConditionsAfterTheFixedOnes registers an object on its own stack, so the pointer
        // has to be dropped once the test body has returned.
        SetProductSpecific(nullptr);
        Conditions::ClearAll();
    }
};

TEST_F(ConditionsTest, InitializeSetsTheFixedNamesExactly) {
    Conditions::Initialize();
    struct Case {
        const char* name;
        bool expected;
    };
    // "IsAdmin" is expected to be true, so this passes only where IsUserAdministrator agrees. The
    // near misses show that neither case nor a trailing space is normalised away.
    const Case cases[] = {{"MacOS", true}, {"macos", false}, {"IsAdmin", true}, {"MacOS ", false}, {"", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(Conditions::IsTrue(c.name), c.expected) << c.name;
    }
    Conditions::ClearAll();
    EXPECT_FALSE(Conditions::IsTrue("MacOS"));
    Conditions::Initialize();
    EXPECT_TRUE(Conditions::IsTrue("MacOS"));
}

TEST_F(ConditionsTest, RunAndPersistentSets) {
    Conditions::SetCondition("Both", true);
    Conditions::SetRunCondition("Both", true);
    Conditions::SetRunCondition("RunOnly", true);
    Conditions::SetRunCondition("Kept", true);
    // Erasing from the persistent set leaves the run entry, so "Kept" still reads true below and
    // turns false once the run set is cleared.
    Conditions::SetCondition("Kept", false);
    EXPECT_TRUE(Conditions::IsTrue("Kept"));

    Conditions::ClearRunConditions();
    struct Case {
        const char* name;
        bool expected;
    };
    const Case cases[] = {{"Both", true}, {"RunOnly", false}, {"Kept", false}, {"Never", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(Conditions::IsTrue(c.name), c.expected) << c.name;
    }
    // The run entry has already gone with the clear, so this changes nothing and the persistent
    // entry still answers.
    Conditions::SetRunCondition("Both", false);
    EXPECT_TRUE(Conditions::IsTrue("Both"));
    Conditions::SetCondition("Both", false);
    EXPECT_FALSE(Conditions::IsTrue("Both"));
}

TEST_F(ConditionsTest, ChangedMarkers) {
    EXPECT_FALSE(Conditions::HasChanged("Locale"));
    Conditions::SetChanged("Locale");
    EXPECT_TRUE(Conditions::HasChanged("Locale"));
    EXPECT_TRUE(Conditions::IsTrue("LocaleHasChanged"));
    // The marker is an ordinary persistent condition, so switching it by its full name is seen by
    // HasChanged, in both directions.
    Conditions::SetCondition("LocaleHasChanged", false);
    EXPECT_FALSE(Conditions::HasChanged("Locale"));
    Conditions::SetCondition("SoundHasChanged", true);
    EXPECT_TRUE(Conditions::HasChanged("Sound"));
}

// A product that sets its conditions while Initialize runs: the lock is not held around it.
class ProductWithConditions : public BaseProductSpecific {
public:
    void SetInstallConditions() override {
        ++calls;
        Conditions::SetCondition("MigrateSoundData", true);
        seenMacOS = Conditions::IsTrue("MacOS");
    }
    int calls = 0;
    bool seenMacOS = false;
};

TEST_F(ConditionsTest, ProductConditionsAfterTheFixedOnes) {
    ProductWithConditions product;
    SetProductSpecific(&product);
    Conditions::Initialize();
    EXPECT_EQ(product.calls, 1);
    EXPECT_TRUE(product.seenMacOS);
    EXPECT_TRUE(Conditions::IsTrue("MigrateSoundData"));
    Conditions::SetCondition("MigrateSoundData", false);
    // Runs just the product hook, which puts back the name switched off above.
    Conditions::RefreshProductConditions();
    EXPECT_EQ(product.calls, 2);
    EXPECT_TRUE(Conditions::IsTrue("MigrateSoundData"));
}

// Eight threads set and test their own names while one more clears the run set over and over: the
// persistent names never read false, and nothing races (the ThreadSanitizer tree runs this too).
TEST_F(ConditionsTest, EightThreadsWhileTheRunSetIsCleared) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::atomic<bool> stop{false};
    std::atomic<int> persistentMisses{0};
    std::thread clearer([&] {
        while (!stop.load()) {
            Conditions::ClearRunConditions();
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            std::string persistent = "Persistent" + std::to_string(t);
            std::string run = "Run" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                Conditions::SetCondition(persistent.c_str(), true);
                Conditions::SetRunCondition(run.c_str(), true);
                // Puts the same name into the run set as well, so the clearer keeps erasing it
                // there while the persistent entry must hold the answer at true.
                Conditions::SetRunCondition(persistent.c_str(), true);
                if (!Conditions::IsTrue(persistent.c_str())) {
                    ++persistentMisses;
                }
                // The clearer may have struck in between, so either answer is right; the call is
                // there to read while others write.
                Conditions::IsTrue(run.c_str());
                Conditions::SetChanged(run);
                Conditions::HasChanged(run);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    // Set after the workers have joined, so that clearing goes on beside them until they end.
    stop = true;
    clearer.join();
    EXPECT_EQ(persistentMisses.load(), 0);
    Conditions::ClearRunConditions();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(Conditions::IsTrue(("Persistent" + std::to_string(t)).c_str()));
        EXPECT_FALSE(Conditions::IsTrue(("Run" + std::to_string(t)).c_str()));
        EXPECT_TRUE(Conditions::HasChanged("Run" + std::to_string(t)));
    }
}

}  // namespace

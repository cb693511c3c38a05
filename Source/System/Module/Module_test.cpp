#include "System/Module/Module.h"

#include <gtest/gtest.h>

#include "System/Thread/Thread.h"

#include <memory>
#include <string>
#include <vector>

namespace Zentrova::Using {
namespace {

std::vector<std::string>* g_calls = nullptr;

void ShutdownLog() { g_calls->push_back("log"); }
void ShutdownTime() { g_calls->push_back("time"); }
void ShutdownFile() { g_calls->push_back("file"); }

class ModuleRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { g_calls = &calls; }
    void TearDown() override { g_calls = nullptr; }

    std::unique_ptr<Registry> registry = std::make_unique<Registry>();
    std::vector<std::string> calls;
};

TEST_F(ModuleRegistryTest, SameNameGivesSameRecordAndCountsUses) {
    ModuleRecord* first = registry->AddUse("Zentrova::Log");
    ModuleRecord* second = registry->AddUse("Zentrova::Log");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->users, 2);
    EXPECT_EQ(first->id, 0);
    EXPECT_STREQ(first->name, "Zentrova::Log");
    EXPECT_EQ(first->shutdown, &ShutdownNothing);
    EXPECT_EQ(registry->AddUse("Zentrova::Time")->id, 1);
    EXPECT_EQ(registry->FindId("Zentrova::Time"), 1);
    EXPECT_EQ(registry->FindId("absent"), -1);
}

TEST_F(ModuleRegistryTest, DependencyIsAddedOnce) {
    registry->AddDependency("Zentrova::Log", "Zentrova::Time");
    registry->AddDependency("Zentrova::Log", "Zentrova::Time");
    ModuleRecord* log = registry->FindOrAddModule("Zentrova::Log");
    ModuleRecord* time = registry->FindOrAddModule("Zentrova::Time");
    EXPECT_EQ(log->usesCount, 1);
    EXPECT_EQ(time->users, 1);
    ASSERT_NE(log->uses, nullptr);
    EXPECT_EQ(log->uses->used, time->id);
    EXPECT_EQ(log->uses->next, nullptr);
}

// Users shut down before the modules they use, whichever of them the name table holds first.
TEST_F(ModuleRegistryTest, UserShutsDownBeforeUsedInEitherRegistrationOrder) {
    for (bool timeFirst : {true, false}) {
        registry = std::make_unique<Registry>();
        calls.clear();
        if (timeFirst) {
            registry->AddUse("Zentrova::Time");
        }
        registry->AddUse("Zentrova::Log");
        registry->SetShutdown("Zentrova::Log", &ShutdownLog);
        registry->AddDependency("Zentrova::Log", "Zentrova::Time");
        if (!timeFirst) {
            registry->AddUse("Zentrova::Time");
        }
        registry->SetShutdown("Zentrova::Time", &ShutdownTime);

        registry->RemoveUse("Zentrova::Time");  // Log still uses it
        EXPECT_TRUE(calls.empty());
        registry->RemoveUse("Zentrova::Log");
        EXPECT_EQ(calls, (std::vector<std::string>{"log", "time"})) << "timeFirst=" << timeFirst;
        EXPECT_EQ(registry->FindOrAddModule("Zentrova::Log")->shutdown, nullptr);
        EXPECT_EQ(registry->FindOrAddModule("Zentrova::Log")->uses, nullptr);

        registry->ShutdownModules();  // each module shuts down once
        EXPECT_EQ(calls.size(), 2u);
    }
}

TEST_F(ModuleRegistryTest, ModuleWithRemainingUsersIsLeftAlone) {
    registry->AddUse("Zentrova::File");
    registry->SetShutdown("Zentrova::File", &ShutdownFile);
    registry->AddUse("Zentrova::File");
    registry->RemoveUse("Zentrova::File");
    EXPECT_TRUE(calls.empty());
    registry->RemoveUse("Zentrova::File");
    EXPECT_EQ(calls, std::vector<std::string>{"file"});
}

TEST_F(ModuleRegistryTest, FullTablesAnswerNullWithoutHarm) {
    for (size_t i = 0; i < kMaxModules; ++i) {
        ASSERT_NE(registry->AddUse(("module " + std::to_string(i)).c_str()), nullptr);
    }
    EXPECT_EQ(registry->AddUse("one too many"), nullptr);
    registry->RemoveUse("one too many");
    registry->AddDependency("module 0", "one too many");
    EXPECT_EQ(registry->FindOrAddModule("module 0")->usesCount, 0);
    EXPECT_EQ(registry->ModuleCount(), kMaxModules);

    int cursor = 0;
    size_t seen = 0;
    while (registry->NextId(&cursor) >= 0) {
        ++seen;
    }
    EXPECT_EQ(seen, kMaxModules);
}

TEST_F(ModuleRegistryTest, LongNamesAreBoundedByThePool) {
    const std::string longName(900, 'x');
    ModuleRecord* first = registry->AddUse(longName.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first->name), longName);
    const std::string second(300, 'y');
    ModuleRecord* record = registry->AddUse(second.c_str());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(std::string(record->name), std::string(1024 - 901 - 1, 'y'));
    EXPECT_EQ(registry->FindOrAddModule(second.c_str()), record);  // still found by its hash
}

TEST(ModuleRegistryGlobal, ThreadModulesAreRegisteredWithTheirDependencies) {
    Zentrova::Thread::InitModule();
    ModuleRecord* thread = FindOrAddModule("Zentrova::Thread");
    ModuleRecord* tls = FindOrAddModule("Zentrova::ThreadLocalStorage");
    ASSERT_NE(thread, nullptr);
    ASSERT_NE(tls, nullptr);
    EXPECT_GE(thread->users, 2);  // its registration and the thread-local storage module
    EXPECT_NE(thread->shutdown, nullptr);
    EXPECT_EQ(tls->usesCount, 2);
    EXPECT_GE(FindOrAddModule(kGlobalUse)->users, 1);
}

}  // namespace
}  // namespace Zentrova::Using

#include "Duvaz/Resource/ProcessRegistry.h"

#include <gtest/gtest.h>

#include "Duvaz/Resource/TestSupport.h"

namespace Duvaz {
namespace {

using Testing::LeafResource;

class ProcessRegistryTest : public Testing::ResourceTest {};

TEST_F(ProcessRegistryTest, InterestCountsMatchUrisInAnyCase) {
    ProcessRegistry& registry = database_->GetProcessRegistry();
    Zentrova::Lock::ScopedLock lock(registry.GetMutex());
    EXPECT_EQ(*registry.AddInterest("/update/Game"), 1);
    EXPECT_EQ(*registry.AddInterest("/UPDATE/game"), 2);
    EXPECT_FALSE(registry.DropInterest("/update/game"));
    EXPECT_TRUE(registry.DropInterest("/Update/Game"));
    EXPECT_TRUE(registry.DropInterest("/update/game")) << "a URI never counted is unwanted";
    EXPECT_EQ(*registry.AddInterest("/update/game"), 1) << "a dropped count starts again";
}

TEST_F(ProcessRegistryTest, UnwantedUrisLoseTheirResource) {
    ResourcePtr task(new LeafResource("/update/game"));
    ASSERT_TRUE(database_->Insert(UriKey("/update/game", true), NodePtr(task.Get())));
    task.Reset();
    database_->GetProcessRegistry().RemoveUnwantedUris({"/no/such/uri", "/UPDATE/Game"});
    EXPECT_FALSE(database_->Find(UriKey("/update/game", false)));
    const std::string log = LogText();
    EXPECT_NE(log.find("Removing uri \"/UPDATE/Game\" since it has no process interested in it.\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Removing uri \"/no/such/uri\""), std::string::npos) << log;
}

}  // namespace
}  // namespace Duvaz

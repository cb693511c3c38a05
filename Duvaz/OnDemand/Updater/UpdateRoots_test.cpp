/*
 * Checks that the factory registered for "install" turns a saved uid into an OnDemandUpdater with
 * no mode or product yet, and gives no handler for a uid that cannot name one resource.
 */
#include "Duvaz/OnDemand/Updater/UpdateRoots.h"

#include <gtest/gtest.h>

#include "Duvaz/Async/AsyncTaskResource.h"
#include "Duvaz/OnDemand/Updater/OnDemandUpdater.h"

namespace Duvaz {
namespace {

TEST(UpdateRootsTest, SavedInstallTasksComeBackByUid) {
    RegisterUpdaterServices();
    HandlerFactory install = FindHandlerFactory("install");
    ASSERT_TRUE(install);
    AsyncHandlerPtr byUid = install("new3", json::Object());
    auto* installer = dynamic_cast<OnDemandUpdater*>(byUid.Get());
    ASSERT_NE(installer, nullptr);
    EXPECT_EQ(installer->GetMode(), kModeUnknown);
    EXPECT_FALSE(installer->GetProduct());
    for (const char* uid : {"", "a/b", ".", ".."})
        EXPECT_FALSE(install(uid, json::Object())) << uid;
    // The registry is process-wide, so the entry is overwritten here.
    RegisterHandlerFactory("install", nullptr);
}

}  // namespace
}  // namespace Duvaz

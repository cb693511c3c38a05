#include "Duvaz/OnDemand/Updater/UpdateRoots.h"

#include <gtest/gtest.h>

#include "Duvaz/Async/AsyncTaskResource.h"
#include "Duvaz/OnDemand/Updater/OnDemandUpdater.h"
#include "Duvaz/Product/ProductTestSupport.h"

namespace Duvaz {
namespace {

using ProductTesting::Answer;

double NumberOf(const json::Object& object, const char* name) {
    auto found = object.Find(name);
    return found == object.end() ? -1.0 : static_cast<const json::Number&>(found->element).Value();
}

std::string TextOf(const json::Object& object, const char* name) {
    auto found = object.Find(name);
    return found == object.end() ? std::string() : static_cast<const json::String&>(found->element).Value();
}

class UpdateRootsTest : public ProductTesting::ResourceTreeTest {
protected:
    void SetUp() override {
        ResourceTreeTest::SetUp();
        root_->AddChild(ResourcePtr(new GameRootResource(UriKey("game", true))));
        root_->AddChild(MakeInstallRoot(UriKey("install", true)));
        RegisterUpdaterServices();
    }
    void TearDown() override {
        for (const char* uri : {"/install/new2"}) {
            if (auto* task = dynamic_cast<AsyncTaskResource*>(Find(uri).Get())) {
                AsyncHandlerPtr handler = task->GetHandler();
                handler->Cancel();
                handler->Join();
            }
        }
        RegisterHandlerFactory("install", nullptr);
        ResourceTreeTest::TearDown();
    }
    OnDemandUpdater* UpdaterAt(const std::string& uri) {
        auto* task = dynamic_cast<AsyncTaskResource*>(Find(uri).Get());
        return task == nullptr ? nullptr : dynamic_cast<OnDemandUpdater*>(task->GetHandler().Get());
    }
};

TEST_F(UpdateRootsTest, TheInstallRootMakesTheTaskByUidAndHandsItTheBody) {
    EXPECT_EQ(Request(kVerbPost, "/install", "{}").status, 400);
    EXPECT_EQ(Request(kVerbPost, "/install", R"({"uid": "../x", "update_method": "simple update"})").status, 400);
    EXPECT_EQ(Request(kVerbPost, "/install", R"({"uid": "new1"})").status, 400) << "no method chosen";
    EXPECT_FALSE(Find("/install/new1")) << "nothing is left of it";

    const Answer answer = Request(kVerbPost, "/install", R"({"uid": "new2", "update_method": "Patch On Demand"})");
    EXPECT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(TextOf(answer.body, "response_uri"), "/install/new2");
    OnDemandUpdater* updater = UpdaterAt("/install/new2");
    ASSERT_NE(updater, nullptr);
    EXPECT_EQ(updater->GetMode(), kModeOnDemandInstall);
    EXPECT_EQ(updater->GetName(), "Update new2");
    EXPECT_EQ(updater->GetTypeName(), "install");
    EXPECT_FALSE(updater->IsQueued()) << "the form is not finalized";

    const Answer again = Request(kVerbPost, "/install", R"({"uid": "new2", "update_method": "simple update"})");
    EXPECT_EQ(NumberOf(again.body, "error"), 2410.0) << again.text;
    EXPECT_EQ(TextOf(again.body, "conflict_uri"), "/install/new2");
}

TEST_F(UpdateRootsTest, SavedTasksComeBackByUid) {
    HandlerFactory install = FindHandlerFactory("install");
    ASSERT_TRUE(install);
    AsyncHandlerPtr byUid = install("new3", json::Object());
    auto* installer = dynamic_cast<OnDemandUpdater*>(byUid.Get());
    ASSERT_NE(installer, nullptr);
    EXPECT_EQ(installer->GetMode(), kModeUnknown);
    EXPECT_FALSE(installer->GetProduct());
}

}  // namespace
}  // namespace Duvaz

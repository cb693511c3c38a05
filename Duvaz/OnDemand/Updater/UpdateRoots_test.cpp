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
        root_->AddChild(MakeUpdateRoot(UriKey("update", true)));
        RegisterUpdaterServices();
    }
    void TearDown() override {
        for (const char* uri : {"/update/g1"}) {
            if (auto* task = dynamic_cast<AsyncTaskResource*>(Find(uri).Get())) {
                AsyncHandlerPtr handler = task->GetHandler();
                handler->Cancel();
                handler->Join();
            }
        }
        RegisterHandlerFactory("update", nullptr);
        RegisterHandlerFactory("install", nullptr);
        ResourceTreeTest::TearDown();
    }
    OnDemandUpdater* UpdaterAt(const std::string& uri) {
        auto* task = dynamic_cast<AsyncTaskResource*>(Find(uri).Get());
        return task == nullptr ? nullptr : dynamic_cast<OnDemandUpdater*>(task->GetHandler().Get());
    }
};

TEST_F(UpdateRootsTest, TheUpdateRootStartsAnOnDemandUpdateOfAPatchOnDemandGame) {
    AddGame("g1", "g1");
    AddGame("s1", "s1", "simple update");
    const struct {
        const char* body;
        int32_t status;
        double error;
    } refused[] = {
        {"{}", 400, 2312},
        {R"({"uid": "nobody"})", 200, 2421},
        {R"({"uid": "s1"})", 400, 2426},
    };
    for (const auto& c : refused) {
        const Answer answer = Request(kVerbPost, "/update", c.body);
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_EQ(NumberOf(answer.body, "error"), c.error) << c.body << ": " << answer.text;
    }
    const Answer answer = Request(kVerbPost, "/update", R"({"uid": "g1"})");
    EXPECT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(TextOf(answer.body, "response_uri"), "/update/g1");
    OnDemandUpdater* updater = UpdaterAt("/update/g1");
    ASSERT_NE(updater, nullptr);
    EXPECT_EQ(updater->GetMode(), kModeOnDemandUpdate);
    EXPECT_EQ(updater->GetName(), "Update m3");
    EXPECT_EQ(updater->GetTypeName(), "update");
    EXPECT_EQ(Request(kVerbGet, "/update/g1").status, 200);
}

TEST_F(UpdateRootsTest, SavedTasksComeBackByProductAndByUid) {
    AddGame("g1", "g1");
    AddGame("s1", "s1", "simple update");
    HandlerFactory update = FindHandlerFactory("update");
    HandlerFactory install = FindHandlerFactory("install");
    ASSERT_TRUE(update && install);
    AsyncHandlerPtr restored = update("g1", json::Object());
    auto* updater = dynamic_cast<OnDemandUpdater*>(restored.Get());
    ASSERT_NE(updater, nullptr);
    EXPECT_EQ(updater->GetProduct()->GetUid(), "g1");
    EXPECT_EQ(updater->GetMode(), kModeOnDemandUpdate);
    EXPECT_FALSE(update("s1", json::Object()));
    EXPECT_FALSE(update("nobody", json::Object()));

    AsyncHandlerPtr byUid = install("new3", json::Object());
    auto* installer = dynamic_cast<OnDemandUpdater*>(byUid.Get());
    ASSERT_NE(installer, nullptr);
    EXPECT_EQ(installer->GetMode(), kModeUnknown);
    EXPECT_FALSE(installer->GetProduct());
}

}  // namespace
}  // namespace Duvaz

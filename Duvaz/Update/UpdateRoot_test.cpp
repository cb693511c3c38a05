#include "Duvaz/Update/UpdateRoot.h"

#include <gtest/gtest.h>

#include "Duvaz/Async/AsyncTaskResource.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/OnDemand/Updater/OnDemandUpdater.h"
#include "Duvaz/Product/ProductTestSupport.h"
#include "Duvaz/Update/SimpleUpdater.h"

namespace Duvaz {
namespace {

using ProductTesting::Answer;

// -1 and "" for a missing member.
int32_t NumberOf(const json::Object& object, const char* name) {
    int32_t value = -1;
    Json::GetInt(object, name, value);
    return value;
}

std::string TextOf(const json::Object& object, const char* name) {
    std::string text;
    Json::GetString(object, name, text);
    return text;
}

class UpdateRootTest : public ProductTesting::ResourceTreeTest {
protected:
    void SetUp() override {
        ResourceTreeTest::SetUp();
        root_->AddChild(ResourcePtr(new GameRootResource(UriKey("game", true))));
        root_->AddChild(MakeUpdateRoot(UriKey("update", true)));
        RegisterUpdateServices();
    }
    void TearDown() override {
        for (const char* uri : {"/update/g1", "/update/c1"}) {
            if (AsyncHandlerPtr handler = HandlerAt(uri)) {
                handler->Cancel();
                handler->Join();
            }
        }
        RegisterHandlerFactory("update", nullptr);
        RegisterHandlerFactory("simple_update", nullptr);
        ResourceTreeTest::TearDown();
    }
    AsyncHandlerPtr HandlerAt(const std::string& uri) {
        auto* task = dynamic_cast<AsyncTaskResource*>(Find(uri).Get());
        return task == nullptr ? AsyncHandlerPtr() : task->GetHandler();
    }
};

TEST_F(UpdateRootTest, BadBodiesAndConflictsQueueNothing) {
    // A product made for an install holds its install from the start.
    ProductPtr held(new Product("h1", true));
    held->SetInstallDir(MakeInstall("h1"));
    held->fields.binaryLaunchPath = "Game.app";
    held->fields.updateMethod = "patch on demand";
    AddGameOf(held);
    ProductPtr repaired = AddGame("r1", "r1");
    ProductPtr manual = AddGame("m1", "m1", "manual update");
    const OperationPtr repair = Product::BeginOperation(repaired, kOperationRepair);
    ASSERT_TRUE(repair && repair->GetConflictState() != Operation::kRefused);
    const struct {
        const char* body;
        int32_t status;
        int32_t error;
        const char* key;
        const char* value;
    } cases[] = {
        {"{}", 400, 2312, nullptr, nullptr},
        {R"({"uid": 5})", 400, 2312, nullptr, nullptr},
        {"not json", 400, 2311, nullptr, nullptr},
        {R"({"uid": "nobody"})", 200, 2421, nullptr, nullptr},
        {R"({"uid": "m1"})", 200, 2426, "update_method", "manual update"},
        {R"({"uid": "h1"})", 200, -1, "response_uri", "/install/h1"},
        {R"({"uid": "r1"})", 200, 2410, "conflict_uri", "/repair/r1"},
    };
    for (const auto& c : cases) {
        const Answer answer = Request(kVerbPost, "/update", c.body);
        EXPECT_EQ(answer.status, c.status) << c.body << ": " << answer.text;
        EXPECT_EQ(NumberOf(answer.body, "error"), c.error) << c.body << ": " << answer.text;
        if (c.key != nullptr) {
            EXPECT_EQ(TextOf(answer.body, c.key), c.value) << c.body;
        }
    }
    EXPECT_EQ(TextOf(Request(kVerbPost, "/update", R"({"uid": "h1"})").body, "result_uri"), "/game/h1");
    for (const char* uid : {"h1", "r1", "m1"}) {
        EXPECT_FALSE(Find(std::string("/update/") + uid)) << uid;
    }
    // The update refused for its method left no admission behind.
    const OperationPtr again = Product::BeginOperation(manual, kOperationUpdate);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetConflictState(), Operation::kAdmitted);
}

TEST_F(UpdateRootTest, TheHandlerFollowsTheUpdateMethod) {
    AddGame("g1", "g1");
    AddGame("c1", "c1", "Client Update");
    const Answer onDemand = Request(kVerbPost, "/update", R"({"uid": "g1", "priority": 5})");
    EXPECT_EQ(TextOf(onDemand.body, "response_uri"), "/update/g1") << onDemand.text;
    EXPECT_EQ(TextOf(onDemand.body, "result_uri"), "/game/g1");
    AsyncHandlerPtr updater = HandlerAt("/update/g1");
    ASSERT_TRUE(dynamic_cast<OnDemandUpdater*>(updater.Get()));
    EXPECT_EQ(updater->GetValue(), 700u) << "a priority that is no object keeps the default";

    const Answer client = Request(kVerbPost, "/update", R"({"uid": "c1", "priority": {"value": 900}})");
    EXPECT_EQ(TextOf(client.body, "response_uri"), "/update/c1") << client.text;
    AsyncHandlerPtr simple = HandlerAt("/update/c1");
    ASSERT_TRUE(dynamic_cast<SimpleUpdater*>(simple.Get()));
    EXPECT_EQ(simple->GetValue(), 900u);
    EXPECT_FALSE(simple->IsHeadMarked());
    EXPECT_EQ(simple->GetTypeName(), "simple_update");
    EXPECT_EQ(simple->GetName(), "Update m3");
}

TEST_F(UpdateRootTest, SavedTasksComeBackByTheirProductsMethod) {
    AddGame("g1", "g1");
    AddGame("c1", "c1", "client update");
    AddGame("m1", "m1", "manual update");
    for (const char* type : {"update", "simple_update"}) {
        HandlerFactory factory = FindHandlerFactory(type);
        ASSERT_TRUE(factory) << type;
        EXPECT_TRUE(dynamic_cast<OnDemandUpdater*>(factory("g1", json::Object()).Get())) << type;
        EXPECT_TRUE(dynamic_cast<SimpleUpdater*>(factory("c1", json::Object()).Get())) << type;
        EXPECT_FALSE(factory("m1", json::Object())) << type;
        EXPECT_FALSE(factory("nobody", json::Object())) << type;
    }
}

}  // namespace
}  // namespace Duvaz

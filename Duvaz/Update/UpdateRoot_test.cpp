#include "Duvaz/Update/UpdateRoot.h"

#include <gtest/gtest.h>

#include <string>

#include "Duvaz/Async/AsyncTaskResource.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/OnDemand/Updater/OnDemandUpdater.h"
#include "Duvaz/Product/ProductTestSupport.h"
#include "Duvaz/Update/SimpleUpdater.h"
#include "Duvaz/Util/Util.h"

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

TEST(GameTaskRequestTest, ABodyNamesAGameByAUidTextThatFitsAndMayGiveAPriority) {
    struct Case {
        const char* body;  // null: no body
        bool names;
        std::string uid;
        int32_t priority;
        bool atHead;
    } cases[] = {
        {nullptr, false, "", 700, false},
        {"{}", false, "", 700, false},
        {R"({"uid":5})", false, "", 700, false},
        {R"({"uid":null})", false, "", 700, false},
        {R"({"UID":"g1"})", false, "", 700, false},
        {R"({"uid":"g1"})", true, "g1", 700, false},
        {R"({"uid":"g1","priority":{"value":300,"insert_at_head":true}})", true, "g1", 300, true},
        {R"({"uid":"g1","priority":[300]})", true, "g1", 700, false},
        {R"({"uid":"g1","priority":{}})", true, "g1", 700, false},
        {R"({"uid":""})", true, "", 700, false},
    };
    for (const Case& c : cases) {
        const JsonDocument document(c.body != nullptr ? c.body : "");
        GameTaskRequest request;
        request.priority.value = -1;
        const bool names = ParseGameTaskRequest(c.body != nullptr ? &document.GetObject() : nullptr, &request);
        const std::string what = c.body != nullptr ? c.body : "(none)";
        EXPECT_EQ(names, c.names) << what;
        EXPECT_EQ(request.uid, c.uid) << what;
        EXPECT_EQ(request.priority.value, c.names ? c.priority : -1) << what;
        EXPECT_EQ(request.priority.insert_at_head, c.atHead) << what;
    }
    const std::string longest(Util::kMaxUidLength, 'g');
    for (const size_t length : {Util::kMaxUidLength, Util::kMaxUidLength + 1}) {
        json::Object body;
        body["uid"] = json::String(longest + std::string(length - longest.size(), 'g'));
        GameTaskRequest request;
        EXPECT_EQ(ParseGameTaskRequest(&body, &request), length <= Util::kMaxUidLength) << length;
        EXPECT_EQ(request.uid.size(), length <= Util::kMaxUidLength ? length : 0u) << length;
    }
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

#include "Duvaz/Async/AsyncTaskResource.h"

#include <gtest/gtest.h>

#include "Duvaz/Async/AsyncOperationQueue.h"
#include "Duvaz/Async/AsyncTestSupport.h"
#include "Duvaz/Resource/CompositeResource.h"
#include "Duvaz/Resource/ResourceDatabase.h"

namespace Duvaz {
namespace {

using namespace AsyncTesting;

class TaskResourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogFolder();
        ResourceDatabase::SetQueueShutdownFunction(nullptr);
        database_ = ResourceDatabase::Open("", false, false, false);
        root_ = new RootResource();
        database_->Insert(UriKey("/", true), NodePtr(root_.Get()));
        update_ = new CompositeResource(UriKey("update", true));
        root_->AddChild(ResourcePtr(update_.Get()));
    }
    void TearDown() override {
        EXPECT_TRUE(WaitFor([] { return AsyncOperationQueue::Instance().Size() == 0; }));
        update_.Reset();
        root_.Reset();
        ResourceDatabase::Shutdown();
    }

    // A task resource "/update/<uid>" over a new handler.
    TestHandlerPtr AddTask(const std::string& uid, bool queued, bool gated, int32_t value = 700) {
        TestHandlerPtr handler = MakeHandler("Update " + uid, queued, &recorder_, gated, value);
        handler->SetOperation(OperationPtr(new Operation(kOperationUpdate, uid)));
        update_->AddChild(ResourcePtr(AsyncTaskResource::Create(uid, AsyncHandlerPtr(handler.Get())).Get()));
        return handler;
    }

    // The status and parsed body of one request.
    int32_t Request(int32_t verb, const std::string& uri, json::Object* body, const std::string& text = "") {
        ResourceRequest request;
        request.verb = verb;
        request.uri = uri;
        request.body = text;
        OwnedReply reply;
        database_->Dispatch(request, reply.Get());
        body->Clear();
        std::string answer = reply.Body();
        if (!answer.empty()) {
            json::Reader::Read(*body, answer);
        }
        return reply.Status();
    }

    ResourceDatabase* database_ = nullptr;
    Zentrova::Lock::RefPtr<RootResource> root_;
    Zentrova::Lock::RefPtr<CompositeResource> update_;
    Recorder recorder_;
};

TEST_F(TaskResourceTest, GetShowsStatusAndOnlyAPriorityThatIsNotTheDefault) {
    TestHandlerPtr gate = AddTask("gate", true, true, 2000);
    gate->Enqueue();
    ASSERT_TRUE(gate->WaitInBody());
    TestHandlerPtr task = AddTask("g1", true, false);
    task->state_ = 3;
    task->Enqueue();
    TestHandlerPtr version = AddTask("v1", false, false);

    struct Step {
        const char* post;       // null: no POST before the GET
        const char* priority;   // the expected "priority" text, null: none
    };
    const Step steps[] = {
        {nullptr, nullptr},
        {"{\"priority\": {\"value\": 900}}", "{\n\t\"value\" : 900.000000\n}"},
        {"{\"priority\": {\"value\": 700, \"insert_at_head\": true}}", "{\n\t\"insert_at_head\" : true\n}"},
        {"{\"priority\": 5}", "{\n\t\"insert_at_head\" : true\n}"},
    };
    json::Object body;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.post != nullptr ? step.post : "none");
        if (step.post != nullptr) {
            int32_t status = Request(kVerbPost, "/update/g1", &body, step.post);
            if (std::string(step.post).find("5}") == std::string::npos) {
                // The priority alone: 200, an empty answer, the handler not asked.
                EXPECT_EQ(200, status);
                EXPECT_TRUE(body.Empty());
                EXPECT_EQ(0, task->posts_.load());
            }
        }
        EXPECT_EQ(200, Request(kVerbGet, "/UPDATE/G1", &body));
        EXPECT_EQ(3.0, static_cast<const json::Number&>(body["state"]).Value());
        auto priority = body.Find("priority");
        if (step.priority == nullptr) {
            EXPECT_EQ(body.end(), priority);
        } else {
            ASSERT_NE(body.end(), priority);
            std::string text;
            json::Writer::Write(priority->element, text);
            EXPECT_EQ(step.priority, text);
        }
    }
    // An unqueued task never shows a priority.
    version->SetPriority({900, true});
    EXPECT_EQ(200, Request(kVerbGet, "/update/v1", &body));
    EXPECT_EQ(body.end(), body.Find("priority"));
    gate->Open();
}

TEST_F(TaskResourceTest, PostAnswersByTheTaskState) {
    // Running and not final: the busy error, state 1005, status 200.
    TestHandlerPtr running = AddTask("run", true, true);
    running->Enqueue();
    ASSERT_TRUE(running->WaitInBody());
    json::Object body;
    EXPECT_EQ(200, Request(kVerbPost, "/update/run", &body, "{\"x\": 1}"));
    EXPECT_EQ(2410.0, static_cast<const json::Number&>(body["error"]).Value());
    EXPECT_EQ(1005.0, static_cast<const json::Number&>(body["state"]).Value());

    // Waiting in the queue: 200 whatever the handler said.
    TestHandlerPtr waiting = AddTask("wait", true, false, 100);
    waiting->Enqueue();
    waiting->postStatus_ = 409;
    EXPECT_EQ(200, Request(kVerbPost, "/update/wait", &body, "{\"priority\": {\"value\": 300}, \"x\": 1}"));
    EXPECT_EQ(300u, waiting->GetValue());
    EXPECT_EQ(1, waiting->posts_.load());
    EXPECT_TRUE(waiting->lastPost_.Find("priority") != waiting->lastPost_.end());
    running->Open();
    ASSERT_TRUE(WaitFor([&] { return waiting->finished_.load() == 1 && !waiting->IsQueued(); }));

    // Finished: a 2xx answer queues it again when the handler agrees, else 201.
    // A refusal of the handler stays, and the task is not queued again.
    EXPECT_EQ(409, Request(kVerbPost, "/update/wait", &body, "{\"x\": 2}"));
    EXPECT_FALSE(waiting->IsQueued());
    waiting->postStatus_ = 200;
    EXPECT_EQ(200, Request(kVerbPost, "/update/wait", &body, "{\"x\": 3}"));
    ASSERT_TRUE(WaitFor([&] { return waiting->finished_.load() == 2; }));
    ASSERT_TRUE(WaitFor([&] { return !waiting->IsQueued(); }));
    waiting->requeue_ = false;
    EXPECT_EQ(201, Request(kVerbPost, "/update/wait", &body, "{\"x\": 4}"));
    EXPECT_FALSE(waiting->IsQueued());
    EXPECT_EQ(2, waiting->finished_.load());

    EXPECT_EQ(400, Request(kVerbPost, "/update/wait", &body, "{"));
    EXPECT_EQ(2311.0, static_cast<const json::Number&>(body["error"]).Value());
}

TEST_F(TaskResourceTest, DeleteStopsARunningTaskAndRemovesTheResource) {
    TestHandlerPtr running = AddTask("g1", true, true);
    running->Enqueue();
    ASSERT_TRUE(running->WaitInBody());
    size_t before = ReadLogs("Queue").size();
    json::Object body;
    EXPECT_EQ(200, Request(kVerbDelete, "/update/g1", &body));
    EXPECT_FALSE(running->IsQueued());
    EXPECT_FALSE(running->GetOperation());
    ASSERT_TRUE(running->Join());
    EXPECT_EQ(1, running->finished_.load());
    EXPECT_FALSE(database_->Find(UriKey("/update/g1", false)));
    EXPECT_FALSE(update_->FindChild(UriKey("g1", true)));
    std::string log = ReadLogs("Queue").substr(before);
    EXPECT_NE(std::string::npos, log.find("Remove /update/g1 from Queue\n"));
    EXPECT_NE(std::string::npos, log.find("Pause Task Update g1\n"));
    EXPECT_EQ(404, Request(kVerbGet, "/update/g1", &body));
}

TEST_F(TaskResourceTest, SaveStateWritesTypeUidAndConfigUnlessCompleted) {
    TestHandlerPtr handler = AddTask("g1", false, false);
    handler->config_["background_download"] = json::Boolean(true);
    ResourcePtr task = database_->FindResource(UriKey("/update/g1", false));
    json::Object saved;
    task->SaveState(saved);
    std::string text;
    json::Writer::Write(saved, text);
    EXPECT_EQ("{\n\t\"async_task\" : {\n\t\t\"type\" : \"update\",\n\t\t\"uid\" : \"g1\",\n\t\t\"config\" : {\n"
              "\t\t\t\"background_download\" : true\n\t\t}\n\t}\n}",
              text);
    // An unqueued body that ran to its end is completed and saves nothing.
    handler->Enqueue();
    ASSERT_TRUE(handler->Join());
    ASSERT_TRUE(handler->HasCompleted());
    json::Object after;
    task->SaveState(after);
    EXPECT_TRUE(after.Empty());
}

}  // namespace
}  // namespace Duvaz

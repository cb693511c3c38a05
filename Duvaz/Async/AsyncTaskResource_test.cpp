/*
 * Tests the task resource through database requests and direct calls, with handlers whose bodies
 * can be held at a gate. The base fixture builds a root with an "update" composite, and requests
 * travel through Dispatch to the resource, so status codes and JSON are checked as a client sees
 * them. Gated handlers keep a task running or waiting while it is examined, and must be opened or
 * cancelled before teardown, which waits for an empty queue. The restore fixture adds an "install"
 * root, fake factories and a fake admission function, whose calls are recorded in globals that
 * each case clears first.
 */
#include "Duvaz/Async/AsyncTaskResource.h"

#include <gtest/gtest.h>

#include <atomic>

#include "Duvaz/Async/AsyncOperationQueue.h"
#include "Duvaz/Async/AsyncTestSupport.h"
#include "Duvaz/Resource/CompositeResource.h"
#include "Duvaz/Resource/ResourceDatabase.h"

namespace Duvaz {
namespace {

using namespace AsyncTesting;

// Shared by all tests here. Handlers get a pointer to recorder_, so their bodies must have ended
// before the fixture is destroyed.
class TaskResourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogFolder();
        ResourceDatabase::SetQueueShutdownFunction(nullptr);
        database_ = ResourceDatabase::Open("", false, false, false);
        root_ = new RootResource();
        // The root is entered under "/" before anything hangs below it; "update" then becomes its
        // child, so a task added to update_ is found as "/update/<uid>".
        database_->Insert(UriKey("/", true), NodePtr(root_.Get()));
        update_ = new CompositeResource(UriKey("update", true));
        root_->AddChild(ResourcePtr(update_.Get()));
    }
    void TearDown() override {
        // Waiting comes first: a body still in the queue could otherwise use the recorder or the
        // database after they are gone. The references are dropped before the database is shut
        // down.
        EXPECT_TRUE(WaitFor([] { return AsyncOperationQueue::Instance().Size() == 0; }));
        update_.Reset();
        root_.Reset();
        ResourceDatabase::Shutdown();
    }

    // A task resource "/update/<uid>" over a new handler.
    TestHandlerPtr AddTask(const std::string& uid, bool queued, bool gated, int32_t value = 700) {
        // The caller keeps its own reference to the handler, so a test can look at it even after
        // the resource has been deleted.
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
        // Cleared after the dispatch, so that members of an earlier answer don't survive in a
        // reused object. An empty answer therefore leaves the body empty, which the tests check
        // for.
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
    // The gate task has the higher priority, 2000 against 700, and its body blocks until Open.
    // That keeps g1 waiting in the queue, with its state unchanged, through all the steps.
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
    // The steps build on each other, because the priority stays with the handler. Only what
    // differs from {700, false} is shown: 900 gives the value alone, 700 at the head gives the
    // flag alone. A priority of 5 is not an object, so the last step still shows the setting of
    // the step before.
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
            // Only the last step's text contains "5}", so it alone skips these checks. The other
            // two carry a valid priority as their single member, which OnPost answers without
            // calling HandlePost.
            if (std::string(step.post).find("5}") == std::string::npos) {
                // The priority alone: 200, an empty answer, the handler not asked.
                EXPECT_EQ(200, status);
                EXPECT_TRUE(body.Empty());
                EXPECT_EQ(0, task->posts_.load());
            }
        }
        // The URI is in upper case on purpose: the lookup has to find "g1" whatever the case.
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
    // The handler now holds {900, true}, yet nothing is shown, because WritePriority returns early
    // for a handler that is not queueable.
    EXPECT_EQ(200, Request(kVerbGet, "/update/v1", &body));
    EXPECT_EQ(body.end(), body.Find("priority"));
    // Without this the gate's body would never end and the wait in TearDown would fail.
    gate->Open();
}

std::atomic<int> g_saves{0};
// Takes the place of the real save, so that the test can count saves; returning true reports
// success.
bool CountSave(ResourceDatabase&) {
    ++g_saves;
    return true;
}

// A new priority is saved with the task before the reply says it was taken.
TEST_F(TaskResourceTest, APriorityChangeIsSavedBeforeItsReply) {
    TestHandlerPtr task = AddTask("g1", true, false);
    ResourceDatabase::SetSaveFunction(&CountSave);
    database_->SetSaveFlag(true);
    // Reset after the task has been added and saving switched on, so only saves caused by the
    // requests below are counted.
    g_saves = 0;
    json::Object body;
    EXPECT_EQ(200, Request(kVerbPost, "/update/g1", &body, "{\"priority\": {\"value\": 900}}"));
    // Exactly one save: the body holds the priority alone, so OnPost returns after its first flush
    // and does not reach the one that follows HandlePost.
    EXPECT_EQ(g_saves, 1);
    EXPECT_EQ(200, Request(kVerbGet, "/update/g1", &body));
    EXPECT_EQ(g_saves, 1) << "a GET saves nothing";
    database_->SetSaveFlag(false);
    // The save function is set for the whole class, not for this database, so it is taken back
    // here or later tests would go on counting.
    ResourceDatabase::SetSaveFunction(nullptr);
}

// Walks through the branches of OnPost in order: running, queued, then idle with a refusal, with a
// requeue and without one.
TEST_F(TaskResourceTest, PostAnswersByTheTaskState) {
    // Running and not final: the busy error, state 1005, status 200.
    TestHandlerPtr running = AddTask("run", true, true);
    running->Enqueue();
    // The request must meet a body that has really started; otherwise the task might still be
    // queued and take the other branch.
    ASSERT_TRUE(running->WaitInBody());
    json::Object body;
    EXPECT_EQ(200, Request(kVerbPost, "/update/run", &body, "{\"x\": 1}"));
    // The handler is asked first, but since the task is running and not final, the busy error and
    // state are written into the answer and the status is set to 200.
    EXPECT_EQ(2410.0, static_cast<const json::Number&>(body["error"]).Value());
    EXPECT_EQ(1005.0, static_cast<const json::Number&>(body["state"]).Value());

    // Waiting in the queue: 200 whatever the handler said.
    TestHandlerPtr waiting = AddTask("wait", true, false, 100);
    // With priority 100 it stays behind the task that is running, so the next request finds it
    // queued.
    waiting->Enqueue();
    waiting->postStatus_ = 409;
    // The handler answers 409, but a queued task that is not final turns this into 200. The body
    // has two members, so it is not taken for a mere change of priority and is passed on.
    EXPECT_EQ(200, Request(kVerbPost, "/update/wait", &body, "{\"priority\": {\"value\": 300}, \"x\": 1}"));
    // The priority is applied before the handler is asked, so 300 holds although the handler
    // refused the body.
    EXPECT_EQ(300u, waiting->GetValue());
    EXPECT_EQ(1, waiting->posts_.load());
    // The handler sees the complete body; the priority is not cut out of it.
    EXPECT_TRUE(waiting->lastPost_.Find("priority") != waiting->lastPost_.end());
    running->Open();
    // Both conditions are needed. The count shows that the body has run, but the next request must
    // also find the task out of the queue, or it would get 200 instead of 409.
    ASSERT_TRUE(WaitFor([&] { return waiting->finished_.load() == 1 && !waiting->IsQueued(); }));

    // Finished: a 2xx answer queues it again when the handler agrees, else 201.
    // A refusal of the handler stays, and the task is not queued again.
    EXPECT_EQ(409, Request(kVerbPost, "/update/wait", &body, "{\"x\": 2}"));
    EXPECT_FALSE(waiting->IsQueued());
    waiting->postStatus_ = 200;
    // The handler's status is now 200 and it agrees to run again, so the task is queued and the
    // status stays 200. The finished count rising to 2 proves the second run.
    EXPECT_EQ(200, Request(kVerbPost, "/update/wait", &body, "{\"x\": 3}"));
    ASSERT_TRUE(WaitFor([&] { return waiting->finished_.load() == 2; }));
    ASSERT_TRUE(WaitFor([&] { return !waiting->IsQueued(); }));
    waiting->requeue_ = false;
    // The handler still accepts the body but no longer wants to run, which turns 200 into 201. The
    // finished count stays at 2.
    EXPECT_EQ(201, Request(kVerbPost, "/update/wait", &body, "{\"x\": 4}"));
    EXPECT_FALSE(waiting->IsQueued());
    EXPECT_EQ(2, waiting->finished_.load());

    // A lone brace is not complete JSON, so the answer is 400 with error 2311.
    EXPECT_EQ(400, Request(kVerbPost, "/update/wait", &body, "{"));
    EXPECT_EQ(2311.0, static_cast<const json::Number&>(body["error"]).Value());
}

TEST_F(TaskResourceTest, DeleteStopsARunningTaskAndRemovesTheResource) {
    TestHandlerPtr running = AddTask("g1", true, true);
    running->Enqueue();
    ASSERT_TRUE(running->WaitInBody());
    // The length of the log so far; cutting it off below keeps entries from before the DELETE out
    // of the search.
    size_t before = ReadLogs("Queue").size();
    json::Object body;
    EXPECT_EQ(200, Request(kVerbDelete, "/update/g1", &body));
    EXPECT_FALSE(running->IsQueued());
    EXPECT_FALSE(running->GetOperation());
    // The gate was never opened, so the body can only end because the DELETE stopped it. The
    // handler is still there to be joined through the test's own reference.
    ASSERT_TRUE(running->Join());
    EXPECT_EQ(1, running->finished_.load());
    // The resource must be gone from both places: the database, which knows it by its full path,
    // and the parent, which knows it by its uid.
    EXPECT_FALSE(database_->Find(UriKey("/update/g1", false)));
    EXPECT_FALSE(update_->FindChild(UriKey("g1", true)));
    std::string log = ReadLogs("Queue").substr(before);
    EXPECT_NE(std::string::npos, log.find("Remove /update/g1 from Queue\n"));
    EXPECT_NE(std::string::npos, log.find("Pause Task Update g1\n"));
    EXPECT_EQ(404, Request(kVerbGet, "/update/g1", &body));
}

TEST_F(TaskResourceTest, SaveStateWritesTypeUidAndConfigUnlessCompleted) {
    TestHandlerPtr handler = AddTask("g1", false, false);
    // One member in the configuration, so that the expected text shows where SaveConfig puts it.
    handler->config_["background_download"] = json::Boolean(true);
    ResourcePtr task = database_->FindResource(UriKey("/update/g1", false));
    json::Object saved;
    task->SaveState(saved);
    std::string text;
    json::Writer::Write(saved, text);
    // The type comes from the handler and the uid from the resource's name. The members are
    // expected in the order in which SaveState writes them.
    EXPECT_EQ("{\n\t\"async_task\" : {\n\t\t\"type\" : \"update\",\n\t\t\"uid\" : \"g1\",\n\t\t\"config\" : {\n"
              "\t\t\t\"background_download\" : true\n\t\t}\n\t}\n}",
              text);
    // An unqueued body that ran to its end is completed and saves nothing.
    handler->Enqueue();
    ASSERT_TRUE(handler->Join());
    // SaveState leaves its output alone only for a completed handler, so completion is confirmed
    // before the empty result is checked.
    ASSERT_TRUE(handler->HasCompleted());
    json::Object after;
    task->SaveState(after);
    EXPECT_TRUE(after.Empty());
}

// A feature root for the reuse of its task resources.
class ReusingRoot : public BaseRootResource {
public:
    ReusingRoot() : BaseRootResource(UriKey("repair", true)) {}
    void OnPost(const RequestContext&, ResourceResponse& response) override { response.status = 200; }
};

// An admission record that notes, as its last reference goes, which record its task holds by then.
class ProbedOperation : public Operation {
public:
    // The task is kept as a plain pointer. The handler owns this record, so a counted reference
    // back to it would keep both alive forever and the destructor would never run.
    ProbedOperation(const std::string& uid, IAsyncOperation* task, Operation** heldAtRelease)
        : Operation(kOperationRepair, uid), task_(task), heldAtRelease_(heldAtRelease) {}
    // Runs when the last reference goes. If the handler already holds the new record by then, its
    // address is noted; if the old one were released first, something else would be.
    ~ProbedOperation() override { *heldAtRelease_ = task_->GetOperation().Get(); }

private:
    IAsyncOperation* task_;
    Operation** heldAtRelease_;
};

// A new request for the uid of an earlier task: the task takes the new admission record before the
// old one goes, gets the request's priority and is queued again.
TEST_F(TaskResourceTest, FeatureRootReusesATaskResourceForANewRequest) {
    Zentrova::Lock::RefPtr<ReusingRoot> repair(new ReusingRoot());
    root_->AddChild(ResourcePtr(repair.Get()));
    TestHandlerPtr handler = MakeHandler("AgentRepair", true, &recorder_, false, 700);
    Operation* heldAtRelease = nullptr;
    handler->SetOperation(OperationPtr(new ProbedOperation("g1", handler.Get(), &heldAtRelease)));
    repair->AddChild(ResourcePtr(AsyncTaskResource::Create("g1", AsyncHandlerPtr(handler.Get())).Get()));
    // A task resource without a handler (read from agent.db, not restored) is not reused.
    repair->AddChild(ResourcePtr(AsyncTaskResource::Create("inert", AsyncHandlerPtr()).Get()));
    // ReuseForRequest returns false when there is no handler, and the root passes that on.
    EXPECT_FALSE(repair->ReuseTaskResource("inert", OperationPtr(), Concurrency::kDefaultPriority));

    size_t queueBefore = ReadLogs("Queue").size();
    size_t logBefore = ReadLogs("Duvaz").size();
    OperationPtr fresh(new Operation(kOperationRepair, "g1"));
    // The uid is given in upper case and must still find the task stored as "g1".
    ASSERT_TRUE(repair->ReuseTaskResource("G1", fresh, Concurrency::PrioritySetting{900, false}));
    EXPECT_EQ(fresh.Get(), heldAtRelease) << "the old record went before the new one was in place";
    EXPECT_EQ(900u, handler->GetValue());
    EXPECT_NE(std::string::npos, ReadLogs("Queue").substr(queueBefore).find("Queuing /repair/g1\n"));
    EXPECT_NE(std::string::npos, ReadLogs("Duvaz").substr(logBefore).find("Reusing subresource for /repair/g1.\n"));
    // The reused handler must really run once, not merely be listed as queued.
    EXPECT_TRUE(WaitFor([&] { return handler->finished_.load() == 1; }));
}

// Stored tasks made again by Restore: the handler of each stored type, its admission, its saved
// configuration, its priority and whether it is queued.
class RestoringHandler : public TestHandler {
public:
    // The body is gated, so a restored task that gets queued waits in it until the test opens it.
    RestoringHandler(const std::string& name, Recorder* recorder) : TestHandler(name, true, recorder, true) {}
    bool ShouldRequeue(json::Object& reply) override {
        // A copy is kept so that the test can see which reply Restore passed on: the answer of
        // HandlePost, or an empty object when nothing was posted.
        requeueReply_ = reply;
        return requeue_;
    }
    json::Object requeueReply_;
};
using RestoringHandlerPtr = Zentrova::Lock::RefPtr<RestoringHandler>;

// The position in this list is the template argument of MakeStored, so the order must match the
// registrations in SetUp.
constexpr const char* kStoredTypes[] = {"update", "simple_update", "install", "hdfile_repairondemand", "backfill"};

// What one factory call received and made. The counted reference keeps the handler available for
// checks after the resource has let go of it.
struct MadeHandler {
    std::string type;
    std::string uid;
    json::Object config;
    RestoringHandlerPtr handler;
};
std::vector<MadeHandler> g_made;
std::vector<int32_t> g_admissions;
// Global because the factories are plain functions: this is how a case tells the handler about to
// be made what to answer in ShouldRequeue.
bool g_requeue = true;
Recorder g_restoreRecorder;

// A factory is called with the uid and configuration but not with the type, so each type gets its
// own instance, with the type fixed by its index.
template <int Index>
AsyncHandlerPtr MakeStored(const std::string& uid, const json::Object& config) {
    RestoringHandlerPtr handler(new RestoringHandler(std::string(kStoredTypes[Index]) + " " + uid, &g_restoreRecorder));
    handler->requeue_ = g_requeue;
    g_made.push_back({kStoredTypes[Index], uid, config, handler});
    return AsyncHandlerPtr(handler.Get());
}

// Grants each request with a fresh operation and notes the type, so a case can tell both which
// admission was asked for and that none was.
OperationPtr AdmitAndRecord(const std::string& uid, int32_t type) {
    g_admissions.push_back(type);
    return OperationPtr(new Operation(type, uid));
}

class RestoreTest : public TaskResourceTest {
protected:
    // The base fixture runs first, because "install" needs the root that it creates.
    void SetUp() override {
        TaskResourceTest::SetUp();
        install_ = new CompositeResource(UriKey("install", true));
        root_->AddChild(ResourcePtr(install_.Get()));
        RegisterHandlerFactory(kStoredTypes[0], &MakeStored<0>);
        RegisterHandlerFactory(kStoredTypes[1], &MakeStored<1>);
        RegisterHandlerFactory(kStoredTypes[2], &MakeStored<2>);
        RegisterHandlerFactory(kStoredTypes[3], &MakeStored<3>);
        RegisterHandlerFactory(kStoredTypes[4], &MakeStored<4>);
        SetBeginOperation(&AdmitAndRecord);
    }
    void TearDown() override {
        for (const char* type : kStoredTypes) {
            // Factories and the admission function are registered globally and outlast the
            // fixture, so they are removed here to keep them out of other tests.
            RegisterHandlerFactory(type, nullptr);
        }
        SetBeginOperation(nullptr);
        // Drops the references held by the records before the base class waits for the queue and
        // shuts the database down.
        g_made.clear();
        install_.Reset();
        TaskResourceTest::TearDown();
    }
    Zentrova::Lock::RefPtr<CompositeResource> install_;
};

TEST_F(RestoreTest, EachStoredTypeIsMadeAgainAsItsRowSays) {
    // One saved task and what must come of it. The uid is "g1" in each case, so every case has to
    // clean up after itself before the next can use the same path.
    struct Case {
        const char* name;
        const char* parent;     // the feature root the task was saved under
        const char* saved;      // the saved value
        const char* type;       // the handler made; null: none
        int32_t admission;      // the operation type admitted; -1: none asked for
        bool posted;            // the saved configuration went to HandlePost
        bool requeue;           // what the handler's ShouldRequeue answers
        uint32_t value;         // the priority the handler gets
        bool head;
        bool underUpdateToo;    // saved under another root, and now a child of "/update" too
    };
    // The first six rows cover the five stored types, with "update" under both roots. The rest
    // vary one thing each: a saved priority, a handler that declines to run, and a type without a
    // row in the restore table.
    const Case cases[] = {
        {"update", "update", R"({"type": "update", "uid": "g1"})", "update", kOperationUpdate, false, true, 700,
         false, false},
        {"update saved under /install", "install", R"({"type": "update", "uid": "g1"})", "update",
         kOperationUpdate, false, true, 700, false, true},
        {"simple_update", "update", R"({"type": "simple_update", "uid": "g1"})", "simple_update", kOperationUpdate,
         false, true, 700, false, false},
        {"install", "install", R"({"type": "install", "uid": "g1", "config": {"folder": "/games"}})", "install", -1,
         true, true, 700, false, false},
        {"hdfile_repairondemand", "update", R"({"type": "hdfile_repairondemand", "uid": "g1"})",
         "hdfile_repairondemand", kOperationRepair, false, true, 700, false, false},
        {"backfill", "update", R"({"type": "backfill", "uid": "g1", "config": {"background_download": true}})",
         "backfill", kOperationBackfill, true, true, 700, false, false},
        {"saved priority", "update",
         R"({"type": "update", "uid": "g1", "priority": {"value": 900, "insert_at_head": true}})", "update",
         kOperationUpdate, false, true, 900, true, false},
        {"handler does not want to run again", "update", R"({"type": "update", "uid": "g1"})", "update",
         kOperationUpdate, false, false, 700, false, false},
        {"type nobody restores", "update", R"({"type": "register", "uid": "g1"})", nullptr, -1, false, true, 700,
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_made.clear();
        g_admissions.clear();
        g_requeue = c.requeue;
        // Starts without a handler, like a task just loaded from storage, and gets its parent
        // before Restore, which compares the parent key with "/install".
        Zentrova::Lock::RefPtr<AsyncTaskResource> task = AsyncTaskResource::Create("g1", AsyncHandlerPtr());
        ResourcePtr parent = database_->FindResource(UriKey(std::string("/") + c.parent, false));
        parent->AddChild(ResourcePtr(task.Get()));
        json::UnknownElement saved;
        json::Reader::Read(saved, c.saved);
        const json::Object& savedObject = saved;
        size_t queueBefore = ReadLogs("Queue").size();

        EXPECT_EQ(c.type != nullptr, task->Restore(saved));
        // One admission of the expected type, or none at all. An "install" task has -1 in its row,
        // so its list must stay empty even though the restore succeeds.
        EXPECT_EQ(c.admission >= 0 ? std::vector<int32_t>{c.admission} : std::vector<int32_t>{}, g_admissions);
        if (c.type == nullptr) {
            EXPECT_TRUE(g_made.empty());
            EXPECT_FALSE(task->GetHandler());
        } else {
            ASSERT_EQ(1u, g_made.size());
            const MadeHandler& made = g_made[0];
            EXPECT_EQ(c.type, made.type);
            EXPECT_EQ("g1", made.uid);
            // The resource must hold the very handler that the factory made, not another one of
            // the same type.
            EXPECT_EQ(task->GetHandler().Get(), made.handler.Get());
            auto config = savedObject.Find("config");
            json::Object savedConfig = config != savedObject.end() ? json::Object(config->element) : json::Object();
            EXPECT_TRUE(made.config == savedConfig);
            OperationPtr operation = made.handler->GetOperation();
            EXPECT_EQ(c.admission >= 0, static_cast<bool>(operation));
            if (operation) {
                EXPECT_EQ(c.admission, operation->GetType());
            }
            // Only "install" and "backfill" send their saved configuration to HandlePost; for the
            // other types the count stays 0.
            EXPECT_EQ(c.posted ? 1 : 0, made.handler->posts_.load());
            if (c.posted) {
                EXPECT_TRUE(made.handler->lastPost_ == savedConfig);
            }
            // The handler's answer to the saved configuration is what it decides on.
            EXPECT_EQ(c.posted, made.handler->requeueReply_.Find("handled") != made.handler->requeueReply_.end());
            EXPECT_EQ(c.value, made.handler->GetValue());
            EXPECT_EQ(c.head, made.handler->IsHeadMarked());
            const std::string queued = ReadLogs("Queue").substr(queueBefore);
            // Only the log text added during this case is counted, so one entry means that the
            // task was queued exactly once.
            EXPECT_EQ(c.requeue ? 1u : 0u, CountOf(queued, "Queuing "));
            if (c.requeue) {
                // The body is gated: it has to be seen running, then opened, so that it ends
                // before the next case begins.
                EXPECT_TRUE(made.handler->WaitInBody());
                made.handler->Open();
                EXPECT_TRUE(WaitFor([&] { return made.handler->finished_.load() == 1; }));
            } else {
                EXPECT_EQ(0, made.handler->runs_.load());
            }
        }
        // True for a task saved under "/update", and for an "update" saved under "/install", which
        // Restore adds there as well. An "install" task under "/install" gives false, and then
        // both lookups below must not find it.
        const bool underUpdate = c.underUpdateToo || std::string(c.parent) == "update";
        EXPECT_EQ(underUpdate, database_->Find(UriKey("/update/g1", false)).Get() == task.Get());
        EXPECT_EQ(underUpdate, update_->FindChild(UriKey("g1", true)).Get() == task.Get());
        // Takes the task out of the database, so that the next case can register its own "g1"
        // under the same path.
        task->RemoveAllKeys();
        EXPECT_TRUE(WaitFor([] { return AsyncOperationQueue::Instance().Size() == 0; }));
    }
}

}  // namespace
}  // namespace Duvaz

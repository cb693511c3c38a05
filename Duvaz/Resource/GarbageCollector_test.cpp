#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Duvaz/Resource/TestSupport.h"
#include "System/Thread/Event.h"
#include "System/Thread/Thread.h"

namespace Duvaz {
namespace {

using Testing::LeafResource;
using Testing::PlainComposite;
using Testing::ResourceTest;

// What the destructors saw: their order and thread.
struct Destructions {
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<std::string> threads;
    Zentrova::Thread::Event done;
    Destructions() { Zentrova::Thread::CreateEvent(&done); }
    ~Destructions() { Zentrova::Thread::DestroyEvent(&done); }
    void Record(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        names.push_back(name);
        threads.push_back(Zentrova::Thread::GetName(nullptr));
        Zentrova::Thread::SignalEvent(&done);
    }
};

class TracedLeaf : public LeafResource {
public:
    TracedLeaf(const std::string& uri, Destructions* log) : LeafResource(uri), log_(log) {}
    ~TracedLeaf() override { log_->Record(GetNameKey().text); }

private:
    Destructions* log_;
};

class TracedComposite : public PlainComposite {
public:
    TracedComposite(const std::string& uri, Destructions* log) : PlainComposite(uri), log_(log) {}
    ~TracedComposite() override { log_->Record(GetNameKey().text); }

private:
    Destructions* log_;
};

// A GET that waits until the test has unregistered the resource.
class SlowResource : public TracedLeaf {
public:
    SlowResource(const std::string& uri, Destructions* log) : TracedLeaf(uri, log) {
        Zentrova::Thread::CreateEvent(&entered);
        Zentrova::Thread::CreateEvent(&proceed);
    }
    void OnGet(const RequestContext& context, ResourceResponse& response) override {
        Zentrova::Thread::SignalEvent(&entered);
        Zentrova::Thread::WaitEvent(&proceed);
        TracedLeaf::OnGet(context, response);
        returned.store(true);
    }
    static Zentrova::Thread::Event entered;
    static Zentrova::Thread::Event proceed;
    static std::atomic<bool> returned;
};
Zentrova::Thread::Event SlowResource::entered;
Zentrova::Thread::Event SlowResource::proceed;
std::atomic<bool> SlowResource::returned{false};

struct RequestThread {
    ResourceDatabase* database;
    int32_t status = 0;
    static int32_t Run(void* argument) {
        auto* self = static_cast<RequestThread*>(argument);
        OwnedReply reply;
        self->database->Dispatch(Testing::MakeRequest(kVerbGet, "/slow"), reply.Get());
        self->status = reply.Status();
        return 0;
    }
};

using CollectorTest = ResourceTest;

TEST_F(CollectorTest, ReleasedDuringARequestIsDeletedAfterItOnTheCollectorThread) {
    Destructions log;
    {
        ResourcePtr slow(new SlowResource("/slow", &log));
        ASSERT_TRUE(database_->Insert(UriKey("/slow", true), NodePtr(slow.Get())));
    }
    RequestThread request{database_};
    Zentrova::Thread::ThreadHandle* handle = nullptr;
    ASSERT_TRUE(Zentrova::Thread::Create(&RequestThread::Run, &request, &handle, "request"));
    Zentrova::Thread::WaitEvent(&SlowResource::entered);
    database_->Remove(UriKey("/slow", true));  // the last registration goes while the GET runs
    EXPECT_EQ(Zentrova::Thread::WaitEventTimeout(50, &log.done), nullptr);
    EXPECT_TRUE(log.names.empty());
    Zentrova::Thread::SignalEvent(&SlowResource::proceed);
    Zentrova::Thread::Join(handle);
    Zentrova::Thread::Release(handle);
    EXPECT_EQ(request.status, 200);

    StopCollector();  // joins the collector, which drains its queue
    ASSERT_EQ(log.names.size(), 1u);
    EXPECT_TRUE(SlowResource::returned.load());
    EXPECT_EQ(log.threads[0], "ResourceCleanup");
    std::string text = LogText();
    EXPECT_NE(text.find("Queue 'leaf' Resource for delete\n"), std::string::npos);
    EXPECT_NE(text.find("Deferred delete of 'leaf' Resource\n"), std::string::npos);
    EXPECT_NE(text.find("Deferred delete of 'leaf' Resource completed\n"), std::string::npos);
}

TEST_F(CollectorTest, ChildrenReleasedByAParentAreDestroyedAfterItInReleaseOrder) {
    Destructions log;
    {
        ResourcePtr parent(new TracedComposite("/parent", &log));
        for (const char* name : {"a", "b", "c"}) {
            ResourcePtr child(new TracedLeaf(name, &log));
            parent->AddChild(child);  // not registered: the parent alone holds them
        }
    }
    StopCollector();
    ASSERT_EQ(log.names.size(), 4u);
    EXPECT_EQ(log.names[0], "parent");
    // The map releases its children in hash order.
    std::vector<std::pair<int64_t, std::string>> expected;
    for (const char* name : {"a", "b", "c"}) {
        expected.emplace_back(UriKey::Hash(name), name);
    }
    std::sort(expected.begin(), expected.end());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(log.names[i + 1], expected[i].second);
    }
    for (const std::string& thread : log.threads) {
        EXPECT_EQ(thread, "ResourceCleanup");
    }

    // With the collector gone, a release destroys at once on the releasing thread.
    { ResourcePtr late(new TracedLeaf("/late", &log)); }
    ASSERT_EQ(log.names.size(), 5u);
    EXPECT_NE(log.threads[4], "ResourceCleanup");
}

TEST_F(CollectorTest, InitializeGivesTheSameCollectorWhileItLives) {
    ResourceGarbageCollector::Ptr again;
    ResourceGarbageCollector::Initialize(again);
    EXPECT_EQ(again.Get(), collector_.Get());
}

}  // namespace
}  // namespace Duvaz

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <thread>
#include <string>
#include <vector>

#include "Duvaz/Http/HttpExchange.h"
#include "Duvaz/Resource/TestSupport.h"

namespace Duvaz {
namespace {

using Testing::LeafResource;
using Testing::MakeRequest;
using Testing::PlainComposite;
using Testing::ResourceTest;

// Counts the verbs that reach it.
class CountingResource : public LeafResource {
public:
    explicit CountingResource(const std::string& uri) : LeafResource(uri) {}
    void Patch(const ResourceRequest& /*request*/, ResourceReply& reply) override {
        ++patches;
        reply.status = 204;
    }
    void OnGet(const RequestContext& context, ResourceResponse& response) override {
        ++gets;
        LeafResource::OnGet(context, response);
    }
    int gets = 0;
    int patches = 0;
};

using DatabaseTest = ResourceTest;

TEST_F(DatabaseTest, DispatchMatchesWithoutLetterCase) {
    ResourcePtr agent(new CountingResource("/agent"));
    ASSERT_TRUE(database_->Insert(UriKey("/agent", true), NodePtr(agent.Get())));
    auto* counter = static_cast<CountingResource*>(agent.Get());
    for (const char* uri : {"/agent", "/AGENT", "/Agent"}) {
        OwnedReply reply;
        EXPECT_EQ(Dispatch(reply, kVerbGet, uri), 0) << uri;
        EXPECT_EQ(reply.Status(), 200) << uri;
        EXPECT_NE(reply.Body().find("\"link\" : \"/agent\""), std::string::npos) << uri;
    }
    EXPECT_EQ(counter->gets, 3);
    // The text registered first stays.
    EXPECT_FALSE(database_->Insert(UriKey("/AGENT", true), NodePtr(agent.Get())));
    EXPECT_EQ(agent->GetUriKey().text, "/agent");
}

TEST_F(DatabaseTest, VerbCodes) {
    ResourcePtr node(new CountingResource("/node"));
    ASSERT_TRUE(database_->Insert(UriKey("/node", true), NodePtr(node.Get())));
    auto* counter = static_cast<CountingResource*>(node.Get());

    OwnedReply patch;
    EXPECT_EQ(Dispatch(patch, kVerbPatch, "/node"), 0);
    EXPECT_EQ(counter->patches, 1);
    EXPECT_EQ(patch.Status(), 204);

    OwnedReply unknown;
    unknown.Get().status = 123;
    EXPECT_EQ(Dispatch(unknown, 7, "/node"), -1);
    EXPECT_EQ(unknown.Status(), 123);  // left as it was

    OwnedReply missing;
    EXPECT_EQ(Dispatch(missing, kVerbGet, "/nowhere"), -1);
    EXPECT_EQ(missing.Status(), 404);
    EXPECT_EQ(missing.Body(), "");
    OwnedReply missingVerb;
    EXPECT_EQ(Dispatch(missingVerb, 9, "/nowhere"), -1);

    std::string log = LogText();
    EXPECT_NE(log.find("Unrecognized request type: 7\n"), std::string::npos);
    EXPECT_NE(log.find("Request Issued to non-existent Uri: GET - /nowhere\n"), std::string::npos);
    EXPECT_NE(log.find("Request Issued to non-existent Uri: UNKNOWN VERB - /nowhere\n"), std::string::npos);
}

TEST_F(DatabaseTest, SecondUriLinkAndSwapSeenByLaterLookups) {
    ResourcePtr a(new LeafResource("/a"));
    ResourcePtr b(new LeafResource("/b"));
    UriKey first("/first", true);
    UriKey second("/second", true);
    ASSERT_TRUE(database_->Insert(first, NodePtr(a.Get())));

    EXPECT_TRUE(database_->Link(first, second));
    EXPECT_EQ(database_->Find(second).Get(), a.Get());
    EXPECT_FALSE(database_->Link(first, second));  // target taken
    EXPECT_FALSE(database_->Link(UriKey("/none", true), UriKey("/third", true)));
    EXPECT_FALSE(database_->Find(UriKey("/third", true)));

    database_->Remove(first);
    EXPECT_FALSE(database_->Find(first));
    EXPECT_EQ(database_->Find(second).Get(), a.Get());
    EXPECT_EQ(a->GetUriKey().text, "/second");

    database_->Swap(second, NodePtr(b.Get()));
    EXPECT_EQ(database_->Find(second).Get(), b.Get());
    EXPECT_FALSE(a->IsRegistered());
    EXPECT_TRUE(b->HasKey(second));
    database_->Swap(UriKey("/fresh", true), NodePtr(a.Get()));
    EXPECT_EQ(database_->FindResource(UriKey("/FRESH", false)).Get(), a.Get());

    // Registrations hold references: one in the registry and one in the key set.
    EXPECT_EQ(b->RefCount(), 3);
    database_->Remove(second);
    EXPECT_EQ(b->RefCount(), 1);
    database_->Remove(second);  // nothing registered: nothing happens
    EXPECT_EQ(b->RefCount(), 1);
}

TEST_F(DatabaseTest, SwapDetachesTheChildrenOfTheDisplacedNode) {
    ResourcePtr composite(new PlainComposite("/c"));
    UriKey key("/c", true);
    ASSERT_TRUE(database_->Insert(key, NodePtr(composite.Get())));
    ResourcePtr child(new LeafResource("x"));
    composite->AddChild(child);
    ASSERT_TRUE(database_->Find(UriKey("/c/x", true)));
    ResourcePtr replacement(new LeafResource("/c"));
    database_->Swap(key, NodePtr(replacement.Get()));
    EXPECT_FALSE(database_->Find(UriKey("/c/x", true)));
    EXPECT_FALSE(child->IsRegistered());
}

TEST_F(DatabaseTest, ShutdownUnregistersEverything) {
    ResourcePtr root(new RootResource());
    ASSERT_TRUE(database_->Insert(UriKey("/", true), NodePtr(root.Get())));
    ResourcePtr child(new PlainComposite("agent"));
    root->AddChild(child);
    ResourcePtr grandchild(new LeafResource("download"));
    child->AddChild(grandchild);
    ASSERT_TRUE(database_->Find(UriKey("/agent/download", true)));

    ResourceDatabase::Shutdown();
    EXPECT_EQ(ResourceDatabase::Instance(), nullptr);
    for (Resource* node : {root.Get(), child.Get(), grandchild.Get()}) {
        EXPECT_FALSE(node->IsRegistered());
        EXPECT_EQ(node->RefCount(), 1);
    }
    OwnedReply reply;
    EXPECT_EQ(DispatchRequest(MakeRequest(kVerbGet, "/"), reply.Get()), -1);
    database_ = ResourceDatabase::Open(nullptr, false, false, false);
}

// Records what the database instance was when the node lost its last key.
class InstanceProbe : public PlainComposite {
public:
    explicit InstanceProbe(const std::string& uri) : PlainComposite(uri) {}
    void DetachChildren() override {
        detached = true;
        seen = ResourceDatabase::Instance();
        PlainComposite::DetachChildren();
    }
    bool detached = false;
    ResourceDatabase* seen = nullptr;
};

// No other thread finds the database once its destruction has begun.
TEST_F(DatabaseTest, ShutdownForgetsTheInstanceBeforeTheTreeComesDown) {
    Zentrova::Lock::RefPtr<InstanceProbe> probe(new InstanceProbe("/probe"));
    ASSERT_TRUE(database_->Insert(UriKey("/probe", true), NodePtr(probe.Get())));
    ResourceDatabase::Shutdown();
    EXPECT_TRUE(probe->detached);
    EXPECT_EQ(probe->seen, nullptr);
    database_ = ResourceDatabase::Open(nullptr, false, false, false);
}

// Registrations of one node under one key from several threads at once: afterwards the registry and
// the node's key set agree, and the node holds exactly the references of its registration.
TEST_F(DatabaseTest, ConcurrentInsertRemoveAndSwapOfOneKeyStayConsistent) {
    ResourcePtr node(new LeafResource("/contested"));
    const UriKey key("/contested", true);
    constexpr int kRounds = 2000;
    std::barrier<> rounds(4);
    auto worker = [&](int which) {
        for (int round = 0; round < kRounds; ++round) {
            rounds.arrive_and_wait();
            switch ((which + round) % 3) {
                case 0: database_->Insert(key, NodePtr(node.Get())); break;
                case 1: database_->Remove(key); break;
                default: database_->Swap(key, NodePtr(node.Get())); break;
            }
            rounds.arrive_and_wait();
        }
    };
    std::vector<std::thread> workers;
    for (int which = 0; which < 3; ++which) {
        workers.emplace_back(worker, which);
    }
    int mismatches = 0;
    for (int round = 0; round < kRounds; ++round) {
        rounds.arrive_and_wait();
        rounds.arrive_and_wait();
        const bool registered = database_->Find(key).Get() == node.Get();
        if (registered != node->HasKey(key) || node->RefCount() != (registered ? 3 : 1)) {
            ++mismatches;
        }
    }
    for (std::thread& thread : workers) {
        thread.join();
    }
    EXPECT_EQ(mismatches, 0);
    database_->Remove(key);
    EXPECT_EQ(node->RefCount(), 1);
}

// The reply text as the HTTP exchange sends it for a dispatched request.
std::string HttpText(const OwnedReply& reply) {
    std::string sent;
    HttpExchange exchange;
    exchange.SetIo(
        [](int32_t, const char* data, size_t length, void* cookie) -> int64_t {
            static_cast<std::string*>(cookie)->append(data, length);
            return static_cast<int64_t>(length);
        },
        nullptr);
    exchange.SetConnection(0, &sent);
    exchange.SendResponse(reply.Status(), reply.Body());
    return sent;
}

TEST_F(DatabaseTest, RootAnswersItsChildrenAndRefusesChanges) {
    ResourcePtr root(new RootResource());
    ASSERT_TRUE(database_->Insert(UriKey("/", true), NodePtr(root.Get())));
    for (const char* name : {"update", "agent", "game", "install"}) {
        ResourcePtr child(new PlainComposite(name));
        root->AddChild(child);
    }
    OwnedReply get;
    EXPECT_EQ(Dispatch(get, kVerbGet, "/"), 0);
    EXPECT_EQ(get.Status(), 200);
    // Members in the order of the names' hashes, each with its own link and no link of "/".
    std::vector<std::pair<int64_t, std::string>> names;
    for (const char* name : {"update", "agent", "game", "install"}) {
        names.emplace_back(UriKey::Hash(name), name);
    }
    std::sort(names.begin(), names.end());
    std::string expected = "{\n";
    for (size_t i = 0; i < names.size(); ++i) {
        expected += "\t\"" + names[i].second + "\" : {\n\t\t\"link\" : \"/" + names[i].second + "\"\n\t}";
        expected += i + 1 < names.size() ? ",\n" : "\n";
    }
    expected += "}";
    EXPECT_EQ(get.Body(), expected);

    OwnedReply put;
    Dispatch(put, kVerbPut, "/", "{}");
    EXPECT_EQ(HttpText(put), "HTTP/1.0 405 Method Not Allowed\r\n\r\n");
    for (int32_t verb : {kVerbDelete, kVerbPost}) {
        OwnedReply reply;
        Dispatch(reply, verb, "/", "{}");
        EXPECT_EQ(HttpText(reply), "HTTP/1.0 405 Method Not Allowed\r\nContent-Length: 2\r\n\r\n{}") << verb;
    }
    EXPECT_TRUE(root->IsRegistered());
    EXPECT_EQ(static_cast<RootResource*>(root.Get())->GetChildren().size(), 4u);
}

}  // namespace
}  // namespace Duvaz

namespace Duvaz {
namespace {

// Requests on many threads while the URI is swapped, removed and registered again under them.
TEST_F(DatabaseTest, ConcurrentDispatchAndRegistration) {
    ResourcePtr root(new RootResource());
    ASSERT_TRUE(database_->Insert(UriKey("/", true), NodePtr(root.Get())));
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 6; ++t) {
        clients.emplace_back([&] {
            while (!stop.load()) {
                for (const char* uri : {"/hot", "/HOT/x", "/"}) {
                    OwnedReply reply;
                    if (database_->Dispatch(MakeRequest(kVerbGet, uri), reply.Get()) == 0) {
                        answered.fetch_add(1);
                    }
                }
            }
        });
    }
    for (int i = 0; i < 300; ++i) {
        ResourcePtr hot(new PlainComposite("hot"));
        root->AddChild(hot);  // replaces the previous one with a swap
        ResourcePtr leaf(new LeafResource("x"));
        hot->AddChild(leaf);
        if (i % 3 == 0) {
            static_cast<RootResource*>(root.Get())->RemoveChild(UriKey("hot", true));
        }
    }
    stop.store(true);
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_GT(answered.load(), 0);
}

}  // namespace
}  // namespace Duvaz

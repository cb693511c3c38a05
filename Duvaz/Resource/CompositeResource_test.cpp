#include <gtest/gtest.h>

#include <new>
#include <string>

#include "Duvaz/Json/Writer.h"
#include "Duvaz/Resource/TestSupport.h"

namespace Duvaz {
namespace {

using Testing::LeafResource;
using Testing::PlainComposite;
using Testing::ResourceTest;

using CompositeTest = ResourceTest;

TEST_F(CompositeTest, ChildUrisUnderRootAndComposite) {
    ResourcePtr root(new RootResource());
    ASSERT_TRUE(database_->Insert(UriKey("/", true), NodePtr(root.Get())));
    ResourcePtr update(new PlainComposite("update"));
    root->AddChild(update);
    ResourcePtr task(new LeafResource("abc"));
    update->AddChild(task);
    EXPECT_EQ(database_->Find(UriKey("/update", false)).Get(), update.Get());
    EXPECT_EQ(database_->Find(UriKey("/update/abc", false)).Get(), task.Get());
    EXPECT_EQ(task->GetUriKey().text, "/update/abc");
    EXPECT_EQ(task->GetParentKey().text, "/update");
    EXPECT_EQ(root->FindChild(UriKey("UPDATE", true)).Get(), update.Get());
}

TEST_F(CompositeTest, ReplacingAndEmptyingSlots) {
    ResourcePtr parent(new PlainComposite("/p"));
    ASSERT_TRUE(database_->Insert(UriKey("/p", true), NodePtr(parent.Get())));
    auto* composite = static_cast<PlainComposite*>(parent.Get());
    UriKey name("x", true);
    UriKey uri("/p/x", true);

    composite->InsertChild(name, ResourcePtr());  // over an empty slot: nothing
    EXPECT_TRUE(composite->GetChildren().empty());

    ResourcePtr first(new LeafResource("x"));
    ResourcePtr second(new LeafResource("x"));
    composite->InsertChild(name, first);
    composite->InsertChild(name, second);  // one swap
    EXPECT_FALSE(first->IsRegistered());
    EXPECT_EQ(database_->Find(uri).Get(), second.Get());
    EXPECT_NE(LogText().find("Database Swap: /p/x\n"), std::string::npos);

    composite->InsertChild(name, ResourcePtr());  // over a filled slot: unregistered, slot kept empty
    EXPECT_FALSE(database_->Find(uri));
    EXPECT_FALSE(second->IsRegistered());
    ASSERT_EQ(composite->GetChildren().size(), 1u);
    EXPECT_FALSE(composite->GetChildren().begin()->second);
}

TEST_F(CompositeTest, TakenUriLeavesChildUnregisteredUntilNextSerialize) {
    ResourcePtr parent(new PlainComposite("/p"));
    ASSERT_TRUE(database_->Insert(UriKey("/p", true), NodePtr(parent.Get())));
    ResourcePtr squatter(new LeafResource("/p/x"));
    ASSERT_TRUE(database_->Insert(UriKey("/p/x", true), NodePtr(squatter.Get())));
    ResourcePtr child(new LeafResource("x"));
    parent->AddChild(child);
    EXPECT_FALSE(child->IsRegistered());
    EXPECT_FALSE(parent->FindChild(UriKey("x", true)));
    json::Object out;
    parent->SerializeSelf(out, 1);
    auto* composite = static_cast<PlainComposite*>(parent.Get());
    EXPECT_FALSE(composite->GetChildren().begin()->second);
    // The squatter keeps its URI when the composite goes.
    database_->Remove(UriKey("/p", true));
    EXPECT_EQ(database_->Find(UriKey("/p/x", true)).Get(), squatter.Get());
}

TEST_F(CompositeTest, NewPrimaryUriMovesTheChildren) {
    ResourcePtr parent(new PlainComposite("/old", false));
    ASSERT_TRUE(database_->Insert(UriKey("/old", false), NodePtr(parent.Get())));
    ResourcePtr child(new PlainComposite("c"));
    parent->AddChild(child);
    ResourcePtr grandchild(new LeafResource("g"));
    child->AddChild(grandchild);
    ASSERT_TRUE(database_->Find(UriKey("/old/c/g", false)));

    ASSERT_TRUE(database_->Insert(UriKey("/new", true), NodePtr(parent.Get())));
    EXPECT_EQ(parent->GetUriKey().text, "/new");
    EXPECT_EQ(database_->Find(UriKey("/new/c", true)).Get(), child.Get());
    EXPECT_EQ(database_->Find(UriKey("/new/c/g", true)).Get(), grandchild.Get());
    EXPECT_FALSE(database_->Find(UriKey("/old/c", false)));
    EXPECT_FALSE(database_->Find(UriKey("/old/c/g", false)));
    EXPECT_EQ(grandchild->GetUriKey().text, "/new/c/g");
}

TEST_F(CompositeTest, SaveAndLoadState) {
    ResourcePtr parent(new PlainComposite("/p"));
    ASSERT_TRUE(database_->Insert(UriKey("/p", true), NodePtr(parent.Get())));
    auto* composite = static_cast<PlainComposite*>(parent.Get());
    ResourcePtr saved(new LeafResource("saved"));
    ResourcePtr temporary(new LeafResource("temporary"));
    composite->AddChild(saved);
    composite->AddChildWithFlag(temporary, false);
    composite->ReserveChildSlot(UriKey("reserved", true));
    json::Object state;
    composite->SaveState(state);
    std::string text;
    json::Writer::Write(state, text);
    EXPECT_EQ(text, "{\n\t\"composite\" : [\n\t\t\"saved\"\n\t]\n}");

    ResourcePtr loaded(new PlainComposite("/q"));
    auto* target = static_cast<PlainComposite*>(loaded.Get());
    json::Array names;
    names.Insert(json::String("a"));
    names.Insert(json::String("b"));
    EXPECT_TRUE(target->LoadState(names));
    EXPECT_EQ(target->GetChildren().size(), 2u);
    EXPECT_FALSE(target->FindChild(UriKey("a", true)));
    ASSERT_TRUE(database_->Insert(UriKey("/q", true), NodePtr(loaded.Get())));
    ResourcePtr a(new LeafResource("/q/a"));
    ASSERT_TRUE(database_->Insert(UriKey("/q/a", true), NodePtr(a.Get())));
    target->BindChildSlots();
    EXPECT_EQ(target->FindChild(UriKey("a", true)).Get(), a.Get());
    EXPECT_FALSE(target->FindChild(UriKey("b", true)));

    json::Array bad;
    bad.Insert(json::Number(1));
    EXPECT_FALSE(target->LoadState(bad));
}

TEST_F(CompositeTest, PlainCompositeVerbs) {
    ResourcePtr parent(new PlainComposite("/p"));
    ASSERT_TRUE(database_->Insert(UriKey("/p", true), NodePtr(parent.Get())));
    ResourcePtr child(new LeafResource("x"));
    parent->AddChild(child);
    OwnedReply post;
    Dispatch(post, kVerbPost, "/p", "{}");
    EXPECT_EQ(post.Status(), 200);
    EXPECT_EQ(post.Body(), "{}");
    OwnedReply remove;
    Dispatch(remove, kVerbDelete, "/p");
    EXPECT_EQ(remove.Status(), 200);
    EXPECT_FALSE(database_->Find(UriKey("/p", true)));
    EXPECT_FALSE(child->IsRegistered());
}

class RecordingTask : public LeafResource, public ReusableTask {
public:
    explicit RecordingTask(const std::string& uri) : LeafResource(uri) {}
    bool ReuseForRequest(const OperationPtr& /*operation*/, const Concurrency::PrioritySetting& priority,
                         std::string& operationUri) override {
        ++reuses;
        value = priority.value;
        operationUri = "/update/uid1";
        return true;
    }
    int reuses = 0;
    int32_t value = 0;
};

class TestRoot : public BaseRootResource {
public:
    TestRoot() : BaseRootResource(UriKey("update", true)) {}
    void OnPost(const RequestContext& /*context*/, ResourceResponse& response) override { response.status = 200; }
    void SaveState(json::Object& out) override { CompositeResource::SaveState(out); }
};

TEST_F(CompositeTest, FeatureRootReusesTaskResources) {
    ResourcePtr root(new TestRoot());
    ASSERT_TRUE(database_->Insert(UriKey("/update", true), NodePtr(root.Get())));
    auto* featureRoot = static_cast<TestRoot*>(root.Get());
    // The admission record belongs to the product model; a null one is enough here. It is never
    // destroyed, so the record's type need not be complete in this module.
    alignas(OperationPtr) unsigned char storage[sizeof(OperationPtr)];
    const OperationPtr& none = *new (storage) OperationPtr();
    EXPECT_FALSE(featureRoot->ReuseTaskResource("uid1", none, Concurrency::kDefaultPriority));
    EXPECT_EQ(LogText().find("Reusing subresource"), std::string::npos);

    ResourcePtr leaf(new LeafResource("plain"));
    root->AddChild(leaf);
    EXPECT_FALSE(featureRoot->ReuseTaskResource("plain", none, Concurrency::kDefaultPriority));

    ResourcePtr task(new RecordingTask("uid1"));
    root->AddChild(task);
    EXPECT_TRUE(featureRoot->ReuseTaskResource("UID1", none, Concurrency::PrioritySetting{900, true}));
    EXPECT_EQ(static_cast<RecordingTask*>(task.Get())->value, 900);
    EXPECT_NE(LogText().find("Reusing subresource for /update/uid1.\n"), std::string::npos);

    std::string uid;
    json::Object body;
    EXPECT_FALSE(BaseRootResource::GetUid(&body, uid));
    EXPECT_NE(LogText().find("warning: no uid found\n"), std::string::npos);
    body["uid"] = json::String("g1");
    EXPECT_TRUE(BaseRootResource::GetUid(&body, uid));
    EXPECT_EQ(uid, "g1");

    OwnedReply remove;
    Dispatch(remove, kVerbDelete, "/update");
    EXPECT_EQ(remove.Status(), 405);
    EXPECT_TRUE(task->IsRegistered());
}

}  // namespace
}  // namespace Duvaz

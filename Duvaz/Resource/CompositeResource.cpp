#include "Duvaz/Resource/CompositeResource.h"

#include <utility>
#include <vector>

#include "Duvaz/Json/Json.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Resource/ResourceDetail.h"
#include "Duvaz/Util/Util.h"

namespace Duvaz {

using Zentrova::Lock::ScopedLock;

namespace {

void RemoveFromDatabase(const UriKey& key) {
    if (ResourceDatabase* database = ResourceDatabase::Instance()) {
        database->Remove(key);
    }
}

}  // namespace

CompositeResource::CompositeResource(const UriKey& key) : Resource(key) { Zentrova::Lock::InitMutex(&childMutex_); }

CompositeResource::~CompositeResource() {
    CompositeResource::DetachChildren();
    Zentrova::Lock::DestroyMutex(&childMutex_);
}

std::string CompositeResource::GetTypeName() const { return "composite"; }

bool CompositeResource::AddChild(const ResourcePtr& child) {
    if (!child) {
        return false;
    }
    return InsertChild(child->GetNameKey(), child);
}

bool CompositeResource::AddChildWithFlag(const ResourcePtr& child, bool persist) {
    if (!child) {
        return false;
    }
    UriKey name = child->GetNameKey();
    return InsertChild(UriKey(name.hash, name.text, persist), child);
}

bool CompositeResource::InsertChild(const UriKey& name, const ResourcePtr& child) {
    enum class Action { kNone, kInsert, kRemove, kSwap };
    Action action = Action::kNone;
    ResourcePtr replaced;  // released only after the mutex is given up
    // The own URI is read before the child-map mutex: the node mutex comes first in the lock order.
    UriKey childUri = UriKey::Join(GetUriKey(), name);
    {
        ScopedLock lock(&childMutex_);
        auto it = children_.find(name);
        if (it != children_.end() && it->second) {
            if (!it->first.persist && childUri.persist) {
                ResourcePtr present = it->second;
                children_.erase(it);
                it = children_.emplace(name, present).first;
            }
            if (!it->second->CanMerge(child)) {
                replaced = it->second;
                it->second = child;
                action = child ? Action::kSwap : Action::kRemove;
            }
        } else if (child) {
            if (it == children_.end()) {
                children_.emplace(name, child);
            } else {
                it->second = child;
            }
            action = Action::kInsert;
        }
    }
    ResourceDatabase* database = ResourceDatabase::Instance();
    if (database == nullptr) {
        return true;
    }
    switch (action) {
        case Action::kInsert:
            database->Insert(childUri, NodePtr(child.Get()));
            break;
        case Action::kRemove:
            database->Remove(childUri);
            break;
        case Action::kSwap:
            database->Swap(childUri, NodePtr(child.Get()));
            break;
        case Action::kNone:
            break;
    }
    return true;
}

ResourcePtr CompositeResource::FindChild(const UriKey& name) {
    ScopedLock lock(&childMutex_);
    auto it = children_.find(name);
    if (it == children_.end()) {
        return ResourcePtr();
    }
    if (!it->second || it->second->IsRegistered()) {
        return it->second;
    }
    return ResourcePtr();
}

bool CompositeResource::CanMerge(const ResourcePtr& /*other*/) { return false; }

void CompositeResource::ReserveChildSlot(const UriKey& name) {
    ScopedLock lock(&childMutex_);
    auto it = children_.find(name);
    if (it == children_.end()) {
        children_.emplace(name, ResourcePtr());
    } else if (it->second && !it->second->IsRegistered()) {
        it->second.Reset();
    }
}

void CompositeResource::RemoveChild(const UriKey& name) {
    UriKey own = GetUriKey();
    ScopedLock lock(&childMutex_);
    auto it = children_.find(name);
    if (it == children_.end() || !it->second) {
        return;
    }
    UriKey childUri = UriKey::Join(own, it->first);
    if (it->second->HasKey(childUri)) {
        RemoveFromDatabase(childUri);
    }
    it->second.Reset();
}

void CompositeResource::DetachChildren() {
    UriKey own = GetUriKey();
    ChildMap detached;
    {
        ScopedLock lock(&childMutex_);
        if (children_.empty()) {
            return;
        }
        for (auto& entry : children_) {
            if (!entry.second) {
                continue;
            }
            // Only the registration this composite made; another node may hold a URI of that name.
            UriKey childUri = UriKey::Join(own, entry.first);
            if (entry.second->HasKey(childUri)) {
                RemoveFromDatabase(childUri);
            }
        }
        detached.swap(children_);
    }
    // The children's last references may go here, outside the mutex, in map order.
    for (auto& entry : detached) {
        entry.second.Reset();
    }
}

void CompositeResource::OnUriChanged(const UriKey& newKey) {
    UriKey own = GetUriKey();
    ScopedLock lock(&childMutex_);
    ResourceDatabase* database = ResourceDatabase::Instance();
    for (auto& entry : children_) {
        if (!entry.second) {
            continue;
        }
        ResourcePtr child = entry.second;
        if (!child->IsRegistered()) {
            entry.second.Reset();
            continue;
        }
        if (database == nullptr || child->GetParentKey().hash != own.hash) {
            continue;
        }
        UriKey before = child->GetUriKey();
        database->Insert(UriKey::Join(newKey, child->GetNameKey()), NodePtr(child.Get()));
        database->Remove(before);
    }
}

void CompositeResource::Serialize(json::Object& out, int32_t depth, const std::string& name) {
    json::Object inner;
    if (depth > 0) {
        ScopedLock lock(&childMutex_);
        for (auto& entry : children_) {
            if (!entry.second) {
                continue;
            }
            if (!entry.second->IsRegistered()) {
                entry.second.Reset();
                continue;
            }
            entry.second->Serialize(inner, depth - 1, entry.first.text);
        }
    } else {
        inner["link"] = json::String(GetUriKey().text);
    }
    out[name] = inner;
}

void CompositeResource::OnGet(const RequestContext& /*context*/, ResourceResponse& response) {
    json::Object scratch;
    SerializeDefault(scratch);
    std::string own = GetNameKey().text;
    json::Object* inner = scratch[own].As<json::Object>();
    response.body = inner != nullptr ? std::move(*inner) : json::Object();
    response.status = 200;
}

void CompositeResource::OnPost(const RequestContext& /*context*/, ResourceResponse& response) {
    response.status = 200;
}

bool CompositeResource::OnDelete(const RequestContext& /*context*/, ResourceResponse* response) {
    DetachChildren();
    if (response != nullptr) {
        response->status = 200;
    }
    return true;
}

void CompositeResource::SaveState(json::Object& out) {
    json::Array names;
    {
        ScopedLock lock(&childMutex_);
        for (const auto& entry : children_) {
            if (entry.first.persist && entry.second) {
                names.Insert(json::String(entry.first.text));
            }
        }
    }
    out[GetTypeName()] = names;
}

bool CompositeResource::LoadState(const json::UnknownElement& saved) {
    const json::Array* names = saved.As<json::Array>();
    if (names == nullptr) {
        return true;
    }
    ScopedLock lock(&childMutex_);
    for (const auto& item : *names) {
        const json::String* name = item.As<json::String>();
        if (name == nullptr) {
            return false;
        }
        ReserveChildSlot(UriKey(name->Value(), true));
    }
    return true;
}

void CompositeResource::BindChildSlots() {
    ResourceDatabase* database = ResourceDatabase::Instance();
    if (database == nullptr) {
        return;
    }
    UriKey own = GetUriKey();
    ScopedLock lock(&childMutex_);
    for (auto& entry : children_) {
        if (!entry.second) {
            entry.second = database->FindResource(UriKey::Join(own, entry.first));
        }
    }
}

bool CompositeResource::HasChildSlots() {
    ScopedLock lock(&childMutex_);
    return !children_.empty();
}

CompositeResource::ChildMap CompositeResource::GetChildren() {
    ScopedLock lock(&childMutex_);
    return children_;
}

// ---- roots --------------------------------------------------------------------------------------

bool BaseRootResource::OnDelete(const RequestContext& /*context*/, ResourceResponse* response) {
    if (response != nullptr) {
        response->status = 405;
    }
    return false;
}

bool BaseRootResource::GetUid(const json::Object* body, std::string& out) {
    std::string uid;
    if (body != nullptr && Json::GetString(*body, "uid", uid)) {
        if (uid.size() <= Util::kMaxUidLength) {
            out = std::move(uid);
            return true;
        }
        LogPrintf(kDuvazLog, 0, "warning: a uid of %zu characters, longer than any\n", uid.size());
        return false;
    }
    LogPrintf(kDuvazLog, 0, "warning: no uid found\n");
    return false;
}

bool BaseRootResource::ReuseTaskResource(const std::string& name, const OperationPtr& operation,
                                         const Concurrency::PrioritySetting& priority) {
    ResourcePtr child = FindChild(UriKey(name, true));
    if (!child) {
        return false;
    }
    auto* task = dynamic_cast<ReusableTask*>(child.Get());
    if (task == nullptr) {
        return false;
    }
    std::string operationUri;
    if (!task->ReuseForRequest(operation, priority, operationUri)) {
        return false;
    }
    LogPrintf(kDuvazLog, 0, "Reusing subresource for %s.\n", operationUri.c_str());
    return true;
}

std::string RootResource::GetTypeName() const { return "root"; }

void RootResource::OnPost(const RequestContext& /*context*/, ResourceResponse& response) { response.status = 405; }

}  // namespace Duvaz

#include "Duvaz/Resource/ProcessRegistry.h"

#include "Duvaz/Log/Log.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Resource/ResourceDetail.h"
#include "System/Hash/Hash.h"

namespace Duvaz {

using Zentrova::Lock::ScopedLock;

ProcessRegistry::ProcessRegistry() {
    Zentrova::Lock::InitMutex(&mutex_);
    for (const char* name : {"Safari", "WebProcess", "Google Chrome", "Google", "Opera", "Explorer", "Firefox",
                             "firefox-bin"}) {
        refusedNames_.push_back(Zentrova::Hash::FNV1a32NoCase(name));
    }
}

ProcessRegistry::~ProcessRegistry() { Zentrova::Lock::DestroyMutex(&mutex_); }

bool ProcessRegistry::IsRefusedName(const char* name) {
    uint32_t hash = Zentrova::Hash::FNV1a32NoCase(name);
    ScopedLock lock(&mutex_);
    for (uint32_t refused : refusedNames_) {
        if (refused == hash) {
            return true;
        }
    }
    return false;
}

int32_t* ProcessRegistry::AddInterest(const std::string& uri) {
    int32_t& count = interestCounts_[UriKey::Hash(uri)];
    ++count;
    return &count;
}

bool ProcessRegistry::DropInterest(const std::string& uri) {
    auto it = interestCounts_.find(UriKey::Hash(uri));
    if (it == interestCounts_.end()) {
        return true;
    }
    if (--it->second == 0) {
        interestCounts_.erase(it);
        return true;
    }
    return false;
}

void ProcessRegistry::RemoveUnwantedUris(const std::vector<std::string>& uris) {
    ResourceDatabase* database = ResourceDatabase::Instance();
    if (database == nullptr) {
        return;
    }
    for (const std::string& uri : uris) {
        NodePtr node = database->Find(UriKey(uri, false));
        if (!node) {
            continue;
        }
        LogPrintf(kDuvazLog, 0, "Removing uri \"%s\" since it has no process interested in it.\n", uri.c_str());
        node->Delete(nullptr, nullptr);
    }
}

void ProcessRegistry::MarkSpawned(int32_t pid) {
    ScopedLock lock(&mutex_);
    auto it = clients_.find(pid);
    if (it != clients_.end()) {
        it->second.spawned = 1;
    }
}

}  // namespace Duvaz

#include "Shared/Shared/BitTorrent/TagFilter.h"

namespace Shared::BitTorrent {

TagFilter::TagFilter(const std::vector<std::string>& tags) : tags_(tags.begin(), tags.end()) {
    Zentrova::Lock::InitMutex(&mutex_);
}

TagFilter::~TagFilter() { Zentrova::Lock::DestroyMutex(&mutex_); }

bool TagFilter::Matches(const std::vector<std::string>& fileTags) const {
    Zentrova::Lock::ScopedLock lock(&mutex_);
    for (const std::string& tag : fileTags) {
        if (tags_.find(tag) == tags_.end()) {
            return false;
        }
    }
    return true;
}

}  // namespace Shared::BitTorrent

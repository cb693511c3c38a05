// The tag set of one download: a file of the torrent is wanted only when every one of its tags is in
// the set (a file without tags always is). The download manifest and the torrent storage ask it.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "System/Lock/Lock.h"

namespace Shared::BitTorrent {

class TagFilter {
public:
    explicit TagFilter(const std::vector<std::string>& tags);
    ~TagFilter();
    TagFilter(const TagFilter&) = delete;
    TagFilter& operator=(const TagFilter&) = delete;

    // True when every tag of fileTags is in the set (compared exactly). Safe from any thread.
    bool Matches(const std::vector<std::string>& fileTags) const;

private:
    mutable Zentrova::Lock::Mutex mutex_;
    std::set<std::string> tags_;
};

}  // namespace Shared::BitTorrent

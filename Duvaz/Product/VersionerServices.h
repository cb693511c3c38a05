// What the product needs of the remote versioners and the configuration blobs, which land with the
// versioning issue: the counted versioner a product caches between version refreshes, and the
// selection of a game blob's configuration for a product's tags. Until they land a product caches
// no versioner and no blob section is selected, so a stored game blob adds nothing at load.
#pragma once

#include <string>
#include <vector>

#include "Duvaz/Json/Json.h"
#include "System/Lock/Lock.h"

namespace Duvaz {

class RemoteVersioner : public Zentrova::Lock::RefCounted {
public:
    // Sets the answer time to 0, so the next version refresh queries the service again.
    virtual void MakeAnswerStale() = 0;
};
using RemoteVersionerPtr = Zentrova::Lock::RefPtr<RemoteVersioner>;

// The effective configuration object of a parsed game blob for the tags (a locale, then the platform
// word), merged from its tagged sections. False when the blob holds nothing for them.
bool SelectConfigSections(const json::Object& blob, const std::vector<std::string>& tags, json::Object* out);

}  // namespace Duvaz

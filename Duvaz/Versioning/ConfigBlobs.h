// A product's remote configuration: two JSON documents, the install blob and the game blob, that the
// content servers keep under names carrying their MD5. DownloadRemoteConfig asks the patch service for
// the current names (an InstructionsVersioner), fetches both blobs, checks their digests, selects
// from each the sections that apply to this machine and merges them into one configuration object.
//
// A blob is plain ({"config": {...}}) or tagged ({"all": {...}, "<tag>": {...}, ...}): in a tagged
// blob every member whose name is one of the filter's tags and whose value is an object is a section;
// its "config" object is merged in and its own tagged members are sections below it, depth first in
// document order. Later sections override earlier ones and arrays accumulate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/Json/Json.h"
#include "Duvaz/Versioning/RemoteVersioner.h"

namespace Duvaz {

// The numbers DownloadRemoteConfig answers besides 0.
enum RemoteConfigError : int32_t {
    kRemoteConfigFetchFailed = 2211,   // no blob URL, or a blob did not come or failed its digest
    kRemoteConfigNoDigest = 2214,      // a blob URL holds no digest, or an all-zero one
    kRemoteConfigBadRequest = 2311     // missing parameters, or a blob that is not a JSON object
};

// Asks for the content servers and the blob names of one product.
class InstructionsVersioner : public BaseRemoteVersioner, public RemoteCdnList, public RemoteInstructions {
public:
    InstructionsVersioner(std::string url, std::string product);

protected:
    // ("Rero", "cdn", 1), (product, "blob", agent build type).
    void BuildRequest(const std::string& query) override;
    // The host list and the blob names; always true.
    bool ApplyAnswer() override;
};

// The section names that apply (lower-cased at construction), and for DownloadRemoteConfig the
// service URL and product code.
class ConfigTagFilter {
public:
    ConfigTagFilter() = default;
    explicit ConfigTagFilter(std::vector<std::string> tags);
    ConfigTagFilter(std::string url, std::string product, std::vector<std::string> tags);

    std::string url;
    std::string product;
    std::vector<std::string> tags;
};

// The merged configuration of the product into out (left alone unless the answer is 0): the game
// blob's selection as base, the install blob's over it, and "patch_url" := filter.url when neither
// has one. 2311, 2211 or 2214 otherwise (the enum above).
int32_t DownloadRemoteConfig(ConfigTagFilter& filter, json::Object* out);

// The configuration of a blob for the filter's tags. A tagged blob first adds "all", "media" and
// "platform" to the filter's tags (on every call). A plain blob gives its "config" object, any other
// an empty object.
json::Object SelectConfigSections(ConfigTagFilter& filter, const json::Object& blob);

// The overlay merged into a copy of base: objects merge at every depth, arrays are appended to an
// array of the same name, every other value replaces.
json::Object MergeJsonObjects(const json::Object& base, const json::Object& overlay);

}  // namespace Duvaz

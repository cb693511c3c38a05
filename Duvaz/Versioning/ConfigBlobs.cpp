/*
 * Builds one configuration object for a product from its patch URL and code. A query yields the
 * host list and two blob URLs, each blob is downloaded and matched against the MD5 in its own URL,
 * and both are then parsed, reduced to the sections the filter selects and merged. The first
 * failing step ends the work with its number, and the caller's output is written only at the very
 * end. Selecting and merging need no network. The filter is changed on the way: selecting from a
 * tagged blob appends to its tags, so the second blob may be read with a longer list.
 */
#include "Duvaz/Versioning/ConfigBlobs.h"

#include <algorithm>
#include <cctype>

#include "Duvaz/Log/Log.h"
#include "Duvaz/Util/Util.h"

namespace Duvaz {

namespace {

// Shifts only the 26 ASCII capitals, whatever the locale, so the bytes of multi-byte characters
// pass unchanged.
std::string LowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool IsTag(const ConfigTagFilter& filter, const std::string& name) {
    return std::find(filter.tags.begin(), filter.tags.end(), name) != filter.tags.end();
}

// The same filter applies at every depth, and result is replaced by a merged copy at each section,
// so the order of visits decides which value stays.
void CollectSections(const ConfigTagFilter& filter, const json::Object& object, json::Object* result) {
    for (const json::Object::Member& member : object) {
        const auto* section = member.element.As<json::Object>();
        if (section == nullptr || !IsTag(filter, member.name)) {
            continue;
        }
        const auto config = section->Find("config");
        // A section without an object named "config" adds nothing itself but is still searched for
        // sections below it.
        if (config != section->end()) {
            if (const auto* configObject = config->element.As<json::Object>()) {
                *result = MergeJsonObjects(*result, *configObject);
            }
        }
        CollectSections(filter, *section, result);
    }
}

// One blob: its URL must name a digest that is not all zero (an unchecked download would take
// whatever a server sends), then it comes from the hosts and must match it.
int32_t FetchBlob(const char* what, const std::string& url, const std::string& hosts, std::string* text) {
    Digest digest{};
    if (!Versioning::FindDigest(url, &digest) || Util::IsZeroDigest(digest.data())) {
        LogPrintf(kAgentErrorsLog, 0, "%s is missing MD5 in filename (%s).\n", what, url.c_str());
        return kRemoteConfigNoDigest;
    }
    return Versioning::DownloadFromHosts(url, hosts, digest, text) ? 0 : kRemoteConfigFetchFailed;
}

}  // namespace

InstructionsVersioner::InstructionsVersioner(std::string url, std::string product)
    : BaseRemoteVersioner(std::move(url), std::string(), product), RemoteInstructions(product) {}

void InstructionsVersioner::BuildRequest(const std::string& /*query*/) {
    // ApplyAnswer reads the answers back by these positions, so the order here and there must stay
    // the same.
    records.assign(2, Versioning::Record());
    AddCdnRecord(records[0]);
    AddBlobRecord(records[1], Versioning::AgentBuildTypeText());
}

bool InstructionsVersioner::ApplyAnswer() {
    if (records.size() < 2) {
        return true;
    }
    cdnList = records[0].value;
    // The parse result is not passed on; DownloadRemoteConfig judges by the URLs instead.
    ParseBlobAnswer(records[1].value);
    return true;
}

// Enough for SelectConfigSections, which reads just the tags; DownloadRemoteConfig refuses such a
// filter for its empty URL.
ConfigTagFilter::ConfigTagFilter(std::vector<std::string> tags_) : ConfigTagFilter(std::string(), std::string(), std::move(tags_)) {}

ConfigTagFilter::ConfigTagFilter(std::string url_, std::string product_, std::vector<std::string> tags_)
    : url(std::move(url_)), product(std::move(product_)) {
    for (std::string& tag : tags_) {
        tags.push_back(LowerAscii(std::move(tag)));
    }
}

int32_t DownloadRemoteConfig(ConfigTagFilter& filter, json::Object* out) {
    if (filter.url.empty() || filter.product.empty()) {
        LogPrintf(kAgentErrorsLog, 0, "Invalid parameters passed to DownloadRemoteConfig: '%s' '%s'\n",
                  filter.url.c_str(), filter.product.c_str());
        return kRemoteConfigBadRequest;
    }
    Zentrova::Lock::RefPtr<InstructionsVersioner> versioner(new InstructionsVersioner(filter.url, filter.product));
    // A failed query leaves the blob URLs empty, which the fetch reports.
    versioner->Query();
    if (versioner->installUrl.empty()) {
        return kRemoteConfigFetchFailed;
    }
    std::string installText;
    std::string gameText;
    int32_t result = FetchBlob("Install Blob", versioner->installUrl, versioner->cdnList, &installText);
    // The game blob is asked for only once the install blob has passed, so the install blob's
    // number is the one returned when both are bad.
    if (result == 0) {
        result = FetchBlob("Game Blob", versioner->gameUrl, versioner->cdnList, &gameText);
    }
    if (result != 0) {
        return result;
    }
    const JsonDocument install(installText);
    const JsonDocument game(gameText);
    // An empty blob can pass the digest check, since empty text has an MD5 too, so emptiness is
    // tested here.
    if (installText.empty() || gameText.empty() || !install.IsValid() || !game.IsValid()) {
        LogPrintf(kAgentErrorsLog, 0, "Invalid json found\n\tInstallBlob:\n%s\n\tGameBlob:\n%s\n", installText.c_str(),
                  gameText.c_str());
        return kRemoteConfigBadRequest;
    }
    const json::Object installConfig = SelectConfigSections(filter, install.GetObject());
    const json::Object gameConfig = SelectConfigSections(filter, game.GetObject());
    json::Object merged = MergeJsonObjects(gameConfig, installConfig);
    if (merged.Find("patch_url") == merged.end()) {
        merged["patch_url"] = json::String(filter.url);
    }
    if (out != nullptr) {
        *out = std::move(merged);
    }
    return 0;
}

json::Object SelectConfigSections(ConfigTagFilter& filter, const json::Object& blob) {
    json::Object result;
    // An object named "all" decides the form: {"all": 1, "config": {...}} is read as a plain blob.
    const auto all = blob.Find("all");
    if (all != blob.end() && all->element.Is<json::Object>()) {
        for (const char* tag : {"all", "media", "platform"}) {
            // Their place in the list does not matter, because CollectSections follows the order
            // of the document, not of the tags.
            filter.tags.emplace_back(tag);
        }
        CollectSections(filter, blob, &result);
        return result;
    }
    const auto config = blob.Find("config");
    if (config != blob.end()) {
        if (const auto* object = config->element.As<json::Object>()) {
            result = *object;
        }
    }
    return result;
}

json::Object MergeJsonObjects(const json::Object& base, const json::Object& overlay) {
    json::Object result = base;
    for (const json::Object::Member& member : overlay) {
        auto target = result.Find(member.name);
        if (const auto* object = member.element.As<json::Object>()) {
            const json::Object* existing = target != result.end() ? target->element.As<json::Object>() : nullptr;
            // existing points into result, so the merged object is completed apart before it is
            // stored. A number under the same name counts as an empty base: 3 overlaid with {"p":
            // 1} gives {"p": 1}.
            json::Object merged = MergeJsonObjects(existing != nullptr ? *existing : json::Object(), *object);
            result[member.name] = std::move(merged);
        } else if (const auto* array = member.element.As<json::Array>()) {
            json::Array* existing = target != result.end() ? target->element.As<json::Array>() : nullptr;
            // Equal elements are kept: [1] overlaid with [1, 2] gives [1, 1, 2].
            if (existing != nullptr) {
                for (const json::UnknownElement& element : *array) {
                    existing->Insert(element);
                }
            } else {
                result[member.name] = *array;
            }
        } else {
            result[member.name] = member.element;
        }
    }
    return result;
}

}  // namespace Duvaz

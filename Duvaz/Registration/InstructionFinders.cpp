/*
 * Obtains a registration's instruction document from a downloaded blob, a URL or a body given up
 * front, and decides which URLs may be fetched. Product blobs go through GetBlobInstructions,
 * while the URL and body finders put their own uid into the document as "valid_uids". The getters
 * return 0 or an error number, and the document is meant to be read after a 0. Announced hosts
 * gather in one process-wide set behind g_hostsMutex, which NoteAnnouncedContentHosts fills and
 * IsTrustedInstructionUrl consults last.
 */
#include "Duvaz/Registration/InstructionFinders.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "Duvaz/Download/Download.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Product/Region.h"
#include "Duvaz/Registration/JsonMembers.h"
#include "Duvaz/Settings/Settings.h"
#include "Duvaz/Version/UpdateArchives.h"
#include "Duvaz/Versioning/ConfigBlobs.h"
#include "System/URL/URL.h"

namespace Duvaz {

namespace {

// The document arrived but lacks its expected shape; kErrorInstructionsDownload covers a URL that
// was refused or could not be fetched.
constexpr int32_t kErrorBadInstructions = 2311;
constexpr int32_t kErrorInstructionsDownload = 2212;

std::string Lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::mutex g_hostsMutex;
// Built on first use, so it does not depend on the order of static initialization. It hands out a
// bare reference: callers must hold g_hostsMutex for as long as they use it.
std::set<std::string>& AnnouncedHosts() {
    static std::set<std::string> hosts;
    return hosts;
}

// Every comma- or '|'-separated host of text, lower-cased, without blanks or a port.
std::vector<std::string> HostsOf(const std::string& text) {
    std::vector<std::string> hosts;
    std::string host;
    // Runs one step past the end and reads a ',' there, so the last host is stored like the
    // others. "A.net:80|, b.net" gives "a.net" and "b.net"; the empty piece between '|' and ',' is
    // dropped.
    for (size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : ',';
        if (c == ',' || c == '|') {
            const size_t colon = host.find(':');
            host = Lower(host.substr(0, colon));
            if (!host.empty()) {
                hosts.push_back(host);
            }
            host.clear();
        } else if (c != ' ' && c != '\t') {
            host += c;
        }
    }
    return hosts;
}

// Expects host in lower case, as IsTrustedInstructionUrl passes it. With the domain "example.net",
// "us.example.net" leaves the label "us" and passes, while "usexample.net" fails because no dot
// stands before the domain.
bool IsPatchEndpointHost(const std::string& host, int32_t port) {
    const std::string domain = Lower(PatchServiceDomain());
    // A service at an IP address has no labelled hosts: the address is every endpoint.
    const std::string address = PatchServiceAddress();
    if (!address.empty() && port == PatchServicePort() && host == address) {
        return true;
    }
    // The length test must come first: it guarantees at least one character before the dot, so the
    // subtractions that follow cannot wrap below zero.
    if (port != PatchServicePort() || host.size() <= domain.size() + 1 ||
        host.compare(host.size() - domain.size(), domain.size(), domain) != 0 ||
        host[host.size() - domain.size() - 1] != '.') {
        return false;
    }
    const std::string label = host.substr(0, host.size() - domain.size() - 1);
    if (label == "public-test" || label == "cn-test") {
        return true;
    }
    // Region hosts are recognized by shape, two letters, and not from a list. A deeper name such
    // as "eu.us" fails on its length.
    return label.size() == 2 && std::isalpha(static_cast<unsigned char>(label[0])) &&
           std::isalpha(static_cast<unsigned char>(label[1]));
}

}  // namespace

void NoteAnnouncedContentHosts(const std::string& hosts) {
    std::lock_guard<std::mutex> lock(g_hostsMutex);
    for (const std::string& host : HostsOf(hosts)) {
        AnnouncedHosts().insert(host);
    }
}

// Accepts a URL when its host is a patch endpoint, a configured host or an announced one, tried in
// that order. The port counts for patch endpoints; the other two match by host name alone, since
// HostsOf strips ports.
bool IsTrustedInstructionUrl(const std::string& url) {
    Zentrova::URL::ParsedUrl parsed;
    if (!Zentrova::URL::ParseUrl(&parsed, url.c_str()) ||
        (parsed.scheme != Zentrova::URL::kSchemeHttp && parsed.scheme != Zentrova::URL::kSchemeHttps)) {
        return false;
    }
    const std::string host = Lower(parsed.host);
    if (host.empty()) {
        return false;
    }
    // A parsed port of 0 stands for the scheme's default, so "https" without a port is compared as
    // 443 and "http" as 80.
    const int32_t port = parsed.port != 0 ? parsed.port : (parsed.scheme == Zentrova::URL::kSchemeHttps ? 443 : 80);
    if (IsPatchEndpointHost(host, port)) {
        return true;
    }
    for (const std::string& trusted : HostsOf(Settings::Instance().GetString("register_instruction_hosts", ""))) {
        if (trusted == host) {
            return true;
        }
    }
    std::lock_guard<std::mutex> lock(g_hostsMutex);
    return AnnouncedHosts().count(host) != 0;
}

// Leaves document untouched on failure, because the result is built in a copy and moved over at
// the end. "valid_uids" is not added here, so for these documents it has to come from
// "register_game_info" itself.
int32_t GetBlobInstructions(const std::string& patchUrl, const std::string& product, json::Object* document) {
    ConfigTagFilter filter(patchUrl, product, {GetPlatformName()});
    json::Object blob;
    const int32_t error = DownloadRemoteConfig(filter, &blob);
    if (error != 0) {
        return error;
    }
    const json::UnknownElement* info = Registration::FindMemberNoCase(blob, "register_game_info");
    const auto* object = info != nullptr ? info->As<json::Object>() : nullptr;
    if (object == nullptr) {
        return kErrorBadInstructions;
    }
    json::Object result = *object;
    const json::UnknownElement* locales = Registration::FindMemberNoCase(blob, "supported_locales");
    // A blob list replaces the one in the game info; without an array in the blob, the game info's
    // own value stays.
    if (locales != nullptr && locales->Is<json::Array>()) {
        Registration::ReplaceMemberNoCase(result, "supported_locales", *locales);
    }
    // RegisterGameHandler::NewCandidate loads its product from this "config" member.
    Registration::ReplaceMemberNoCase(result, "config", blob);
    *document = std::move(result);
    return 0;
}

int32_t GameListInstructionFinder::GetInstructions(json::Object* document) {
    ConfigTagFilter filter(patchUrl_, "dgst", {});
    const int32_t error = DownloadRemoteConfig(filter, document);
    if (error != 0) {
        return error;
    }
    const json::UnknownElement* codes = Registration::FindMemberNoCase(*document, "product_codes_to_register");
    const auto* array = codes != nullptr ? codes->As<json::Array>() : nullptr;
    if (array == nullptr) {
        return kErrorBadInstructions;
    }
    // Cleared once the new list is known to be an array, so a failed call keeps the earlier codes.
    // Items that are not strings are skipped.
    productCodes.clear();
    for (const json::UnknownElement& item : *array) {
        if (const auto* text = item.As<json::String>()) {
            productCodes.push_back(text->Value());
        }
    }
    return 0;
}

int32_t GameListInstructionFinder::GetProductInstructions(json::Object* document, const std::string& code) {
    return GetBlobInstructions(patchUrl_, code, document);
}

// name_ is formed from the member product_, since the parameter has been moved from by then. This
// relies on product_ being declared before name_; "Pro" gives "pro_undetermined_".
GameBlobInstructionFinder::GameBlobInstructionFinder(std::string product, std::string patchUrl, std::string localeHint,
                                                     std::string regionHint, std::string installDir)
    : product_(std::move(product)),
      patchUrl_(std::move(patchUrl)),
      localeHint_(std::move(localeHint)),
      regionHint_(std::move(regionHint)),
      installDir_(std::move(installDir)),
      name_(Lower(product_) + "_undetermined_") {}

int32_t GameBlobInstructionFinder::GetInstructions(json::Object* document) {
    const int32_t error = GetBlobInstructions(patchUrl_, product_, document);
    if (error != 0) {
        return error;
    }
    // An empty hint is skipped, so a value the blob already carries under that name survives.
    auto set = [document](const char* name, const std::string& value) {
        if (value.empty()) {
            return;
        }
        Registration::ReplaceMemberNoCase(*document, name, json::String(value));
    };
    set("patch_region_hint", regionHint_);
    set("locale_hint", localeHint_);
    set("install_dir", installDir_);
    return 0;
}

namespace {

// Replaces the whole list, so uids named by the document itself no longer count.
void SetValidUids(json::Object* document, const std::string& uid) {
    json::Array uids;
    uids.Insert(json::String(uid));
    Registration::ReplaceMemberNoCase(*document, "valid_uids", uids);
}

}  // namespace

int32_t UrlInstructionFinder::GetInstructions(json::Object* document) {
    std::string text;
    // The URL test stands first, so a refused URL is never requested. The download gets the
    // address of cancelled_, the flag that Cancel sets.
    if (!IsTrustedInstructionUrl(url_) || !SyncToMemoryByUrlHash(url_.c_str(), &text, &cancelled_)) {
        return kErrorInstructionsDownload;
    }
    JsonDocument parsed(text);
    if (!parsed.IsValid()) {
        return kErrorBadInstructions;
    }
    *document = parsed.GetObject();
    SetValidUids(document, uid_);
    return 0;
}

// Copies the body, so body_ keeps its original members when the uid is written into document.
int32_t JsonInstructionFinder::GetInstructions(json::Object* document) {
    *document = body_;
    SetValidUids(document, uid_);
    return 0;
}

}  // namespace Duvaz

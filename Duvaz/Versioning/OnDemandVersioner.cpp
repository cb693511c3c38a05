/*
 * Asks for three records in one request and turns their answers into a patch configuration record.
 * BuildRequest and ApplyAnswer share the records by position, so both must use the same slots. The
 * answer is applied in a fixed order: content hosts, blob names, then the configuration value. A
 * failure part way keeps what the earlier steps stored, so a usable host list can survive a
 * rejected configuration.
 */
#include "Duvaz/Versioning/OnDemandVersioner.h"

#include "Duvaz/Util/Util.h"
#include "Duvaz/Versioning/ToolVersioner.h"
#include "System/String/String.h"

namespace Duvaz {

namespace {

constexpr size_t kCdnRecord = 0;
constexpr size_t kConfigRecord = 1;
constexpr size_t kBlobRecord = 2;
constexpr size_t kDigestDigits = 32;

}  // namespace

OnDemandVersioner::OnDemandVersioner(std::string url, std::string product, std::string query)
    : BaseRemoteVersioner(std::move(url), std::move(query), product), RemoteInstructions(product) {}

std::string OnDemandVersioner::GetQueryValue(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    // find returns 0 for an empty key, which would hand back the first field, so that case is
    // refused here.
    if (key.empty() || at == std::string::npos) {
        return std::string();
    }
    const size_t start = at + key.size();
    const size_t end = text.find(';', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void OnDemandVersioner::BuildRequest(const std::string& query) {
    // assign replaces the whole vector, so no value from an earlier exchange can be taken for a
    // new answer.
    records.assign(3, Versioning::Record());
    AddCdnRecord(records[kCdnRecord]);
    Versioning::Record& product = records[kConfigRecord];
    Versioning::GetRecordField(product, 3) = GetQueryValue(query, "productvariant=");
    Versioning::GetRecordField(product, 0) = GetQueryValue(query, "product=");
    Versioning::GetRecordField(product, 1) = GetQueryValue(query, "region=");
    AddBlobRecord(records[kBlobRecord], Versioning::AgentBuildTypeText());
}

void OnDemandVersioner::AddContentHosts(const std::string& hosts) {
    if (hosts.empty()) {
        return;
    }
    size_t start = 0;
    for (;;) {
        const size_t bar = hosts.find('|', start);
        const std::string host = hosts.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        const std::string url = "http://" + host;
        // Every answer names the hosts again: each joins the list once, and an empty one not at all.
        bool known = host.empty();
        // The lock covers the scan alone and is released before ParseServerList gets the same
        // list.
        config.contentServers->Lock();
        for (const Zentrova::URL::ServerEntry& entry : config.contentServers->entries) {
            known = known || Zentrova::String::EqualNoCase(entry.url.c_str(), url.c_str());
        }
        config.contentServers->Unlock();
        if (!known) {
            Zentrova::URL::ParseServerList(config.contentServers.Get(), url);
        }
        if (bar == std::string::npos) {
            return;
        }
        start = bar + 1;
    }
}

bool OnDemandVersioner::ApplyAnswer() {
    if (records.size() < 3) {
        return false;
    }
    // The hosts come before the steps that can fail, so a bad blob or configuration answer still
    // leaves them in the list.
    cdnList = records[kCdnRecord].value;
    AddContentHosts(cdnList);
    if (!ParseBlobAnswer(records[kBlobRecord].value)) {
        return false;
    }
    config.installBlobDigest = installMd5;
    config.gameDataHash = gameMd5;
    const std::string& value = records[kConfigRecord].value;
    if (value.empty() || !ReadConfigAnswer(value, &config)) {
        return false;
    }
    Versioning::FindDigest(config.configUrl, &config.configDigest);
    return true;
}

bool OnDemandVersioner::ReadConfigAnswer(const std::string& value, ProductConfig* record) {
    ProductConfig& config = *record;
    const size_t first = value.find(';');
    if (first == std::string::npos) {
        return false;
    }
    config.configUrl = value.substr(0, first);
    size_t start = first + 1;
    for (Digest* digest : {&config.torrentHash, &config.mfilHash}) {
        const size_t end = value.find(';', start);
        // A longer field passes and its first 32 characters count. The ';' after each digest is
        // required, so a value ending right after the second digest fails.
        if (end == std::string::npos || end - start < kDigestDigits) {
            return false;
        }
        Util::HexToMd5(digest->data(), value.substr(start, kDigestDigits).c_str());
        start = end + 1;
    }
    // Here the ';' is optional: " -12xyz;more" gives build -12, and an empty rest is accepted too.
    const size_t end = value.find(';', start);
    config.build = Versioning::ReadAnswerNumber(value.substr(start, end == std::string::npos ? end : end - start));
    return true;
}

}  // namespace Duvaz

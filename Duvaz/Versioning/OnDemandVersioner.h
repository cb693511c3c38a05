// The versioner of games patched on demand. It tells the patch service the product code, the locale
// and the product variant of the game (its query text "product=<p>;region=<locale>;productvariant=<n>")
// and learns in one answer the content servers, the blob names and the product's remote
// configuration, "<configuration URL>;<torrent MD5>;<server list MD5>;<build>", which fill a patch
// configuration record of its own that the product compares with its own and adopts.
//
// Requests, in order: ("Rero", "cdn", 1), (product, locale, variant), (product, "blob", agent build
// type).
#pragma once

#include <string>

#include "Duvaz/Versioning/ProductConfig.h"
#include "Duvaz/Versioning/RemoteVersioner.h"

namespace Duvaz {

class OnDemandVersioner : public BaseRemoteVersioner, public RemoteCdnList, public RemoteInstructions {
public:
    OnDemandVersioner(std::string url, std::string product, std::string query);

    // The value of "key" (such as "region=") in a ';'-separated text: after the key's first occurrence
    // anywhere in it, up to the next ';' or the end; "" when the key does not occur.
    static std::string GetQueryValue(const std::string& text, const std::string& key);

    // "<configuration URL>;<torrent MD5>;<server list MD5>;<build>" into the record; false for a value
    // without a ';' after the URL or with a digest field shorter than 32 characters (the fields read
    // before stay).
    static bool ReadConfigAnswer(const std::string& value, ProductConfig* config);

    // The answered record; it keeps each value until a later answer replaces it, and its content
    // servers gather the answered hosts.
    ProductConfig config;

protected:
    void BuildRequest(const std::string& query) override;
    // False (the query then fails with 2222) without the three records, for a blob answer of fewer
    // than three parts, or a configuration answer that is empty, has no ';' or a digest field shorter
    // than 32 characters; what was set before the failing step stays.
    bool ApplyAnswer() override;

private:
    void AddContentHosts(const std::string& hosts);
};

}  // namespace Duvaz

// Regions of the patch service and the addresses derived from them. A product's region is a short
// lower-case word ("us", "eu", "cn", "xx" for the public test service); its patch URLs are HTTP
// addresses on port 1119 with the path "/patch" whose host is the region word followed by the
// patch service's domain, or one of two test hosts. The domain is the setting "patch_host"
// (default "patch.zentrova.net"); the setting "patch_port" (default 1119) exists so that tests can
// run a local patch service on a free port, and the regional URL pattern follows it. A domain that
// is an IP address is the host of every endpoint, without a label ("http://127.0.0.1:8119/patch").
//
// Everything here reads the settings store on each call and may be called from any thread.
#pragma once

#include <string>

namespace Duvaz {

inline constexpr int32_t kPatchServicePort = 1119;

// The region word of a text, "" when the text names none:
//   "public-test" gives "xx" and "cn-test" gives "cn" (exact spelling);
//   a text of 4 characters is a locale: its last two letters, upper-cased; "BR" and "MX" give
//   "us", "GB", "DE", "ES", "FR", "PT", "IT", "PL" and "RU" give "eu", any other pair stays;
//   a text of 2 characters stays as it is;
// then the word is lower-cased. A word that is not two ASCII letters (or "xx" / "cn" from the
// test names) gives "": it would not make a host label.
std::string RegionWordOf(const std::string& text);

// The patch URL of a region word: the regional endpoint "http://<word>.<domain>:<port>/patch" unless
// the word is "xx" (any case) or the test channel is asked; then the China test endpoint
// "http://cn-test.<domain>:<port>/patch" for "zhCN", "enCN" and "cn" (any case), else the public
// test endpoint "http://public-test.<domain>:<port>/patch".
std::string MakePatchUrl(const std::string& word, bool testChannel);

// The region label of a regional patch URL ("http://<label>.<domain>:<port>/patch", compared without
// regard to case, the label of lower-case letters, commas and hyphens); false when url has another
// form.
bool RegionLabelOfPatchUrl(const std::string& url, std::string* label);

// The patch service's domain and port from the settings.
std::string PatchServiceDomain();
int32_t PatchServicePort();
// The domain as a URL writes it when it is an IP address (an IPv6 one in brackets), every endpoint's
// host then; "" when the domain is a name.
std::string PatchServiceAddress();

}  // namespace Duvaz

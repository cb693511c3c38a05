#include "Duvaz/Product/Region.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "Duvaz/Settings/Settings.h"
#include "Duvaz/Util/Regex.h"
#include "System/String/String.h"

namespace Duvaz {

namespace {

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

bool IsTwoLetters(const std::string& word) {
    return word.size() == 2 && std::isalpha(static_cast<unsigned char>(word[0])) != 0 &&
           std::isalpha(static_cast<unsigned char>(word[1])) != 0;
}

// A literal text inside a pattern.
std::string EscapeForPattern(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

// An address has no labels to prefix: the endpoints of a patch service at an IP address are that
// address itself, whatever the region. The address as a URL writes it, "" for a name.
std::string AddressHost(const std::string& domain) {
    unsigned char bytes[16];
    if (inet_pton(AF_INET, domain.c_str(), bytes) == 1) {
        return domain;
    }
    return inet_pton(AF_INET6, domain.c_str(), bytes) == 1 ? "[" + domain + "]" : std::string();
}

std::string Endpoint(const std::string& label) {
    const std::string domain = PatchServiceDomain();
    const std::string address = AddressHost(domain);
    const std::string host = address.empty() ? label + "." + domain : address;
    return "http://" + host + ":" + std::to_string(PatchServicePort()) + "/patch";
}

}  // namespace

std::string PatchServiceDomain() { return Settings::Instance().GetString("patch_host", "patch.zentrova.net"); }

int32_t PatchServicePort() {
    const int32_t port = Settings::Instance().GetInt("patch_port", kPatchServicePort);
    return port > 0 && port <= 65535 ? port : kPatchServicePort;
}

std::string PatchServiceAddress() { return AddressHost(PatchServiceDomain()); }

std::string RegionWordOf(const std::string& text) {
    std::string word;
    if (text == "public-test") {
        word = "xx";
    } else if (text == "cn-test") {
        word = "cn";
    } else if (text.size() == 4) {
        std::string pair = text.substr(2);
        for (char& c : pair) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        static const char* const kUs[] = {"BR", "MX"};
        static const char* const kEu[] = {"GB", "DE", "ES", "FR", "PT", "IT", "PL", "RU"};
        word = pair;
        for (const char* code : kUs) {
            if (pair == code) {
                word = "us";
            }
        }
        for (const char* code : kEu) {
            if (pair == code) {
                word = "eu";
            }
        }
    } else if (text.size() == 2) {
        word = text;
    }
    word = Lower(word);
    // The word becomes a host label: anything but two letters would change the address.
    return IsTwoLetters(word) ? word : std::string();
}

std::string MakePatchUrl(const std::string& word, bool testChannel) {
    if (!Zentrova::String::EqualNoCase(word.c_str(), "xx") && !testChannel) {
        return Endpoint(word);
    }
    for (const char* china : {"zhCN", "enCN", "cn"}) {
        if (Zentrova::String::EqualNoCase(word.c_str(), china)) {
            return Endpoint("cn-test");
        }
    }
    return Endpoint("public-test");
}

bool RegionLabelOfPatchUrl(const std::string& url, std::string* label) {
    const std::string domain = PatchServiceDomain();
    // At an IP address the label is absent (see Endpoint).
    const std::string address = AddressHost(domain);
    const std::string host = address.empty() ? "(?P<region>[a-z,-]*)\\." + EscapeForPattern(domain)
                                             : "(?:(?P<region>[a-z,-]*)\\.)?" + EscapeForPattern(address);
    const std::string pattern = "^http://" + host + ":" + std::to_string(PatchServicePort()) + "/patch$";
    Util::Regex regex(pattern.c_str());
    if (!regex.Match(url.c_str())) {
        return false;
    }
    // An empty label matches too; the named group then reads as absent.
    if (!regex.GetNamedGroup("region", label)) {
        label->clear();
    }
    return true;
}

}  // namespace Duvaz

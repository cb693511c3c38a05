#include "Shared/Shared/BitTorrent/SystemProxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>

#include "System/URL/TestServer.h"

namespace Shared::BitTorrent {
namespace {

using Zentrova::URL::Test::RecordedRequest;
using Zentrova::URL::Test::Reply;
using Zentrova::URL::Test::TestServer;

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "no_proxy",   "NO_PROXY"};

// Clears the proxy variables for a test and puts them back afterwards.
class SystemProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kProxyVariables) {
            const char* value = std::getenv(name);
            saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        }
        ClearProxyVariables();
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        SetProxyScriptTimeoutMs(120000);
    }
    static void ClearProxyVariables() {
        for (const char* name : kProxyVariables) {
            unsetenv(name);
        }
    }
    static bool HaveResolver() { return access("/usr/bin/proxy", X_OK) == 0; }

    std::map<std::string, std::optional<std::string>> saved_;
};

void ExpectNone(const ProxySettings& settings, const char* url) {
    EXPECT_EQ(settings.type, ProxyType::none) << url;
    EXPECT_EQ(settings.hostname, "") << url;
    EXPECT_EQ(settings.port, 0) << url;
    EXPECT_EQ(settings.username, "") << url;
    EXPECT_EQ(settings.password, "") << url;
    EXPECT_TRUE(settings.proxy_hostnames) << url;
    EXPECT_TRUE(settings.proxy_peer_connections) << url;
}

TEST_F(SystemProxyTest, WithoutProxyVariablesEveryUrlGoesDirect) {
    for (const char* url : {"http://cdn.example.org/data/x.bin", "https://cdn.example.org/", "not a url", ""}) {
        ExpectNone(find_system_proxy(url), url);
    }
    ExpectNone(find_system_proxy(nullptr), "null");
    std::string out = "unchanged";
    EXPECT_FALSE(GetProxyForURL("http://cdn.example.org/", &out));
    EXPECT_EQ(out, "unchanged");
}

TEST_F(SystemProxyTest, TheVariableOfTheUrlsSchemeNamesTheProxy) {
    setenv("http_proxy", "http://user:secret@10.0.0.1:3128/", 1);
    setenv("HTTPS_PROXY", "proxy.example.net:8443", 1);
    struct Case {
        const char* url;
        const char* host;  // null: direct
        int port;
    } cases[] = {
        {"http://cdn.example.org/data/x.bin", "10.0.0.1", 3128},
        {"https://cdn.example.org/data/x.bin", "proxy.example.net", 8443},
        {"file:///etc/hosts", nullptr, 0},
        {"ftp://cdn.example.org/", nullptr, 0},
    };
    for (const Case& c : cases) {
        const ProxySettings settings = find_system_proxy(c.url);
        if (c.host == nullptr) {
            ExpectNone(settings, c.url);
            continue;
        }
        EXPECT_EQ(settings.type, ProxyType::http) << c.url;
        EXPECT_EQ(settings.hostname, c.host) << c.url;
        EXPECT_EQ(settings.port, c.port) << c.url;
        EXPECT_EQ(settings.username, "") << "credentials are not carried: " << c.url;
    }
    // The lower-case variable wins; a proxy without a port takes its scheme's.
    setenv("https_proxy", "https://secure-proxy.example.net", 1);
    std::string out;
    ASSERT_TRUE(GetProxyForURL("https://cdn.example.org/", &out));
    EXPECT_EQ(out, "secure-proxy.example.net:443");
    setenv("http_proxy", "socks5://10.0.0.9:1080", 1);
    ExpectNone(find_system_proxy("http://cdn.example.org/"), "a SOCKS proxy is not an HTTP proxy");
}

TEST_F(SystemProxyTest, NoProxyHostsGoDirect) {
    setenv("http_proxy", "10.0.0.1:3128", 1);
    setenv("no_proxy", " example.org, .internal ,192.168.1.5", 1);
    struct Case {
        const char* url;
        bool proxied;
    } cases[] = {
        {"http://example.org/", false},       {"http://cdn.EXAMPLE.org/", false},
        {"http://notexample.org/", true},     {"http://a.b.internal/", false},
        {"http://internal.example.com/", true}, {"http://192.168.1.5:8080/", false},
        {"http://192.168.1.50/", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_system_proxy(c.url).type, c.proxied ? ProxyType::http : ProxyType::none) << c.url;
    }
    setenv("no_proxy", "*", 1);
    EXPECT_EQ(find_system_proxy("http://anything.example/").type, ProxyType::none);
}

TEST(SystemProxyList, TheFirstHttpEntryOfAResolverAnswerCounts) {
    struct Case {
        std::vector<std::string> proxies;
        const char* answer;  // null: none
    } cases[] = {
        {{"direct://"}, nullptr},
        {{"direct://", "http://10.1.2.3:3128"}, "10.1.2.3:3128"},
        {{"socks5://10.9.9.9:1080", "https://10.1.2.4:8443/", "http://10.1.2.5:80"}, "10.1.2.4:8443"},
        {{}, nullptr},
        {{"garbage", "http://"}, nullptr},
    };
    for (const Case& c : cases) {
        std::string out = "none";
        EXPECT_EQ(ResolveProxyList(c.proxies, &out), c.answer != nullptr);
        EXPECT_EQ(out, c.answer != nullptr ? c.answer : "none");
    }
}

TEST(SystemProxyList, TheResolverOutputsFirstLineNamesTheProxy) {
    struct Case {
        const char* output;
        const char* answer;  // null: none
    } cases[] = {
        {"direct://\n", nullptr},
        {"socks5://10.9.9.9:1080  http://10.1.2.3:3128\n", "10.1.2.3:3128"},
        {"direct://\nhttp://10.1.2.3:3128\n", nullptr},  // only the first line counts
        {"\thttp://[2001:db8::1]:3128/ direct://", "[2001:db8::1]:3128"},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        std::string out = "none";
        EXPECT_EQ(ProxyFromResolverOutput(c.output, &out), c.answer != nullptr) << c.output;
        EXPECT_EQ(out, c.answer != nullptr ? c.answer : "none") << c.output;
    }
}

// The port follows the last colon, so an IPv6 proxy keeps its whole bracketed address.
TEST(SystemProxyList, AnAnswerSplitsAtItsLastColon) {
    struct Case {
        const char* answer;
        const char* host;  // null: none
        int port;
    } cases[] = {
        {"10.0.0.1:3128", "10.0.0.1", 3128},
        {"[2001:db8::1]:3128", "[2001:db8::1]", 3128},
        {"proxy.example.net:99999", "proxy.example.net", 0},
        {"proxy.example.net:80x", "proxy.example.net", 0},
        {"proxy.example.net:", nullptr, 0},
        {":3128", nullptr, 0},
        {"proxy.example.net", nullptr, 0},
    };
    for (const Case& c : cases) {
        const ProxySettings settings = HttpProxySettings(c.answer);
        if (c.host == nullptr) {
            ExpectNone(settings, c.answer);
            continue;
        }
        EXPECT_EQ(settings.type, ProxyType::http) << c.answer;
        EXPECT_EQ(settings.hostname, c.host) << c.answer;
        EXPECT_EQ(settings.port, c.port) << c.answer;
    }
}

// A proxy auto-configuration script, run by libproxy's resolver from a local server.
TEST_F(SystemProxyTest, AnAutoConfigurationScriptChoosesTheProxy) {
    if (!HaveResolver()) {
        GTEST_SKIP() << "libproxy's resolver (libproxy-tools) is not installed";
    }
    TestServer server([](const RecordedRequest& request) {
        if (request.target != "/proxy.pac") {
            return Reply::Status(404);
        }
        Reply reply = Reply::Ok(
            "function FindProxyForURL(url, host) {\n"
            "  if (shExpMatch(host, \"*.example.org\")) return \"DIRECT; PROXY 10.1.2.3:3128\";\n"
            "  return \"DIRECT\";\n"
            "}\n");
        reply.headers.emplace_back("Content-Type", "application/x-ns-proxy-autoconfig");
        return reply;
    });
    ClearProxyVariables();
    setenv("http_proxy", ("pac+" + server.Url("/proxy.pac")).c_str(), 1);
    const ProxySettings chosen = find_system_proxy("http://cdn.example.org/data/x.bin");
    EXPECT_EQ(chosen.type, ProxyType::http);
    EXPECT_EQ(chosen.hostname, "10.1.2.3");
    EXPECT_EQ(chosen.port, 3128);
    ExpectNone(find_system_proxy("http://elsewhere.example.com/"), "DIRECT");
    EXPECT_GE(server.Count(), 1u);
}

TEST_F(SystemProxyTest, AScriptThatNeverArrivesGivesNoProxyAfterTheTimeOut) {
    if (!HaveResolver()) {
        GTEST_SKIP() << "libproxy's resolver (libproxy-tools) is not installed";
    }
    TestServer server([](const RecordedRequest&) {
        Reply reply = Reply::Ok("");
        reply.delayMs = 2000;
        return reply;
    });
    ClearProxyVariables();
    setenv("http_proxy", ("pac+" + server.Url("/slow.pac")).c_str(), 1);
    SetProxyScriptTimeoutMs(300);
    const auto start = std::chrono::steady_clock::now();
    ExpectNone(find_system_proxy("http://cdn.example.org/"), "timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(SystemProxyTest, AMissingResolverGivesNoProxy) {
    SetProxyResolverProgram("/nonexistent/proxy");
    setenv("http_proxy", "pac+http://127.0.0.1:1/proxy.pac", 1);
    ExpectNone(find_system_proxy("http://cdn.example.org/"), "no resolver");
    SetProxyResolverProgram("/usr/bin/proxy");
}

}  // namespace
}  // namespace Shared::BitTorrent

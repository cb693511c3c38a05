/*
 * Runs whole queries against a fake patch service and checks both sides: the request text that was
 * posted and the record the answer filled. Each test queues an answer with OnDemandAnswer, makes a
 * versioner aimed at the service, and calls Query, which leads to BuildRequest and ApplyAnswer.
 * The static query parser and the source comparison are tested directly, without an exchange.
 * Failing answers are checked for what they leave behind as well as for their result.
 */
#include "Duvaz/Versioning/OnDemandVersioner.h"

#include <gtest/gtest.h>

#include "Duvaz/Versioning/VersioningTestSupport.h"

namespace Duvaz {
namespace {

using Testing::AnswerDocument;
using Testing::AnswerRecord;
using Testing::FakePatchService;

// The five digests differ from each other, so a field stored in the wrong member fails a
// comparison.
const std::string kTorrent = "0123456789ABCDEF0123456789ABCDEF";
const std::string kMfil = "FEDCBA9876543210FEDCBA9876543210";
const std::string kConfig = "00112233445566778899AABBCCDDEEFF";
const std::string kInstall = "11111111111111111111111111111111";
const std::string kGame = "22222222222222222222222222222222";

// Builds the three records in request order: hosts, configuration, blob. The default blob has the
// three parts a good answer needs, so a test that is about hosts or configuration can leave it
// out.
std::string OnDemandAnswer(const std::string& hosts, const std::string& config,
                           const std::string& blob = "http://b;" + kInstall + ";" + kGame) {
    return AnswerDocument(AnswerRecord("Rero", "cdn", hosts) + AnswerRecord("m3", "enUS", config) +
                          AnswerRecord("m3", "blob", blob));
}

Digest DigestOf(const std::string& hex) {
    Digest digest{};
    Util::HexToMd5(digest.data(), hex.c_str());
    return digest;
}

// Copies the URLs while the list is locked, so the comparison afterwards works on plain strings in
// list order.
std::vector<std::string> ServerUrls(const ProductConfig& config) {
    std::vector<std::string> urls;
    config.contentServers->Lock();
    for (const auto& entry : config.contentServers->entries) {
        urls.push_back(entry.url);
    }
    config.contentServers->Unlock();
    return urls;
}

class OnDemandVersionerTest : public ::testing::Test {
protected:
    void SetUp() override { Testing::UseQuickDownloads(); }

    // The default query names product, locale and variant; tests pass their own to drop, reorder
    // or change a field.
    Zentrova::Lock::RefPtr<OnDemandVersioner> Make(const std::string& query = "product=m3;region=enUS;productvariant=1") {
        return Zentrova::Lock::RefPtr<OnDemandVersioner>(new OnDemandVersioner(service_.PatchUrl(), "m3", query));
    }

    FakePatchService service_;
};

TEST_F(OnDemandVersionerTest, TheLocaleTravelsInTheRegionSlot) {
    // The configuration digest has no field of its own in the answer; it is taken from the 32
    // digits inside the URL's file name.
    service_.AnswerPosts(OnDemandAnswer("127.0.0.1:1", "http://c/m3-" + kConfig + ".xml;" + kTorrent + ";" + kMfil + ";77"));
    auto versioner = Make();
    ASSERT_EQ(versioner->Query(), 0);
    ASSERT_EQ(service_.PostBodies().size(), 1u);
    // The locale goes out as the component and the variant as the version, so this text pins the
    // slots that BuildRequest fills.
    EXPECT_EQ(service_.PostBodies()[0],
              "<version program=\"m3\"><record program=\"Rero\" component=\"cdn\" version=\"1\" />"
              "<record program=\"m3\" component=\"enUS\" version=\"1\" />"
              "<record program=\"m3\" component=\"blob\" version=\"" + Versioning::AgentBuildTypeText() +
                  "\" /></version>\r\n");
    const ProductConfig& config = versioner->config;
    EXPECT_EQ(config.configUrl, "http://c/m3-" + kConfig + ".xml");
    EXPECT_EQ(config.configDigest, DigestOf(kConfig));
    EXPECT_EQ(config.torrentHash, DigestOf(kTorrent));
    EXPECT_EQ(config.mfilHash, DigestOf(kMfil));
    EXPECT_EQ(config.build, 77);
    EXPECT_EQ(config.installBlobDigest, DigestOf(kInstall));
    EXPECT_EQ(config.gameDataHash, DigestOf(kGame));
    // The game blob's address is put together from the blob answer's host, the product and the
    // game digest.
    EXPECT_EQ(versioner->gameUrl, "http://b/m3_game_" + kGame + ".blob");
    EXPECT_EQ(ServerUrls(config), std::vector<std::string>{"http://127.0.0.1:1"});
}

TEST_F(OnDemandVersionerTest, QueryValuesAreFoundAnywhere) {
    // "product=" does not match inside "productvariant=" because the '=' belongs to the key, so
    // the search goes on to the second field and finds "m3".
    EXPECT_EQ(OnDemandVersioner::GetQueryValue("productvariant=2;product=m3", "product="), "m3");
    EXPECT_EQ(OnDemandVersioner::GetQueryValue("productvariant=2;product=m3", "productvariant="), "2");
    EXPECT_EQ(OnDemandVersioner::GetQueryValue("product=m3;productvariant=1", "region="), "");
    EXPECT_EQ(OnDemandVersioner::GetQueryValue("product=m3;region=", "region="), "");

    service_.AnswerPosts(OnDemandAnswer("", ""));
    auto versioner = Make("productvariant=3;product=m3");
    EXPECT_EQ(versioner->Query(), kVersionerBadAnswer) << "no configuration answer";
    ASSERT_EQ(service_.PostBodies().size(), 1u);
    // A query without a region still sends its record, with an empty component, and the variant is
    // found although it comes first.
    EXPECT_NE(service_.PostBodies()[0].find("<record program=\"m3\" component=\"\" version=\"3\" />"), std::string::npos);
}

// Every answer names the hosts again; each is in the list once, in answer order, and empty ones never.
TEST_F(OnDemandVersionerTest, AnsweredHostsJoinTheListOnce) {
    const std::string config = "http://c/x.xml;" + kTorrent + ";" + kMfil + ";1";
    auto versioner = Make();
    service_.AnswerPosts(OnDemandAnswer("127.0.0.1:1||127.0.0.1:2", config));
    ASSERT_EQ(versioner->Query(), 0);
    // Port 3 is the one new host here. It goes to the end, and the known hosts keep their places
    // although this answer names them in another order.
    service_.AnswerPosts(OnDemandAnswer("127.0.0.1:2|127.0.0.1:3|127.0.0.1:1", config));
    ASSERT_EQ(versioner->Query(), 0);
    EXPECT_EQ(ServerUrls(versioner->config),
              (std::vector<std::string>{"http://127.0.0.1:1", "http://127.0.0.1:2", "http://127.0.0.1:3"}));
}

// An answer value and whether the query should succeed with it.
struct ConfigCase {
    const char* answer;
    bool ok;
};

TEST_F(OnDemandVersionerTest, ConfigurationAnswersFieldByField) {
    const std::string t33 = kTorrent + "9";
    // In order: no ';' at all, a short torrent digest, a short server list digest, no ';' after
    // the second digest, an empty build, and a 33-digit torrent digest with text around the build
    // number.
    const ConfigCase cases[] = {
        {"no separator", false},
        {"url;short;x;1", false},
        {"url;0123456789ABCDEF0123456789ABCDEF;short;1", false},
        {"url;0123456789ABCDEF0123456789ABCDEF;FEDCBA9876543210FEDCBA9876543210", false},
        {"url;0123456789ABCDEF0123456789ABCDEF;FEDCBA9876543210FEDCBA9876543210;", true},
        {"url;0123456789ABCDEF0123456789ABCDEF9;FEDCBA9876543210FEDCBA9876543210; -12xyz;more", true},
    };
    for (const ConfigCase& item : cases) {
        service_.AnswerPosts(OnDemandAnswer("127.0.0.1:1", item.answer));
        auto versioner = Make();
        // Set beforehand so that a step which clears or overwrites the digest would show; the URL
        // "url" holds no digits to replace it.
        versioner->config.configDigest = DigestOf(kConfig);
        EXPECT_EQ(versioner->Query() == 0, item.ok) << item.answer;
        EXPECT_EQ(versioner->config.configDigest, DigestOf(kConfig))
            << "a URL without a 32-digit run leaves the configuration digest: " << item.answer;
        EXPECT_FALSE(versioner->config.contentServers->entries.empty()) << "the hosts are taken first";
    }
    service_.AnswerPosts(OnDemandAnswer("127.0.0.1:9", std::string("url;") + t33 + ";" + kMfil + "; -12xyz"));
    auto versioner = Make();
    ASSERT_EQ(versioner->Query(), 0);
    EXPECT_EQ(versioner->config.torrentHash, DigestOf(kTorrent)) << "33 digits: the first 32 count";
    EXPECT_EQ(versioner->config.build, -12);

    // The configuration value is good here, so the build staying 0 shows that the blob answer is
    // checked before the configuration is read.
    service_.AnswerPosts(OnDemandAnswer("127.0.0.1:9", std::string("url;") + kTorrent + ";" + kMfil + ";1", "bad;blob"));
    auto bad = Make();
    EXPECT_EQ(bad->Query(), kVersionerBadAnswer) << "a blob answer of two parts";
    EXPECT_EQ(bad->config.build, 0);
}

TEST_F(OnDemandVersionerTest, SameSourceIsTheSameUrlAndQuery) {
    // The versioners share one service address, so the locale in the query is what sets c apart.
    auto a = Make();
    auto b = Make();
    auto c = Make("product=m3;region=deDE;productvariant=1");
    EXPECT_TRUE(a->IsSameSource(b.Get()));
    EXPECT_FALSE(a->IsSameSource(c.Get()));
}

}  // namespace
}  // namespace Duvaz

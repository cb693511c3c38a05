#include "Duvaz/Service/AgentResource.h"

#include <gtest/gtest.h>

#include "Duvaz/Json/Json.h"
#include "Duvaz/Resource/TestSupport.h"
#include "Duvaz/Settings/Settings.h"

namespace Duvaz {
namespace {

TEST(AgentProductTest, RegionFromPatchUrl) {
    AgentProduct::SetServiceHosts("patch.example.net", "version.example.net");
    const struct {
        const char* url;
        const char* region;
    } cases[] = {
        {"http://zhTW.patch.example.net:1119/patch", "kr"}, {"http://enGB.patch.example.net:1119/patch", "eu"},
        {"http://ptBR.patch.example.net:1119/patch", "us"}, {"http://enUS.patch.example.net:1119/patch", "us"},
        {"http://koKR.patch.example.net:1119/patch", "kr"}, {"http://EU.patch.example.net:1119/patch", "eu"},
        {"http://abc.patch.example.net:1119/patch", ""},    {"http://public-test.patch.example.net:1119/patch", "xx"},
        {"http://deDE.version.example.net/wow", "eu"},
    };
    for (const auto& c : cases) {
        AgentProduct product;
        product.region = "unchanged";
        product.patchUrl = c.url;
        product.UpdatePatchUrls();
        EXPECT_EQ(product.region, c.region) << c.url;
        EXPECT_EQ(product.patchUrlBeta, "http://public-test.patch.example.net:1119/patch");
    }
    AgentProduct other;
    other.region = "kept";
    other.patchUrl = "http://enUS.elsewhere.org:1119/patch";
    other.UpdatePatchUrls();
    EXPECT_EQ(other.region, "kept");
}

TEST(AgentProductTest, BuildTypeAndOptInListeners) {
    BuildType type;
    for (auto [text, number] : {std::pair{"BETA", 3}, {"ptr", 2}, {"Retail", 1}, {"retailx", 0}, {"debug", 0}}) {
        AgentProduct::ParseBuildType(&type, text);
        EXPECT_EQ(type.number, number) << text;
        EXPECT_EQ(type.name, text);
    }
    struct Counter : AgentSettingsListener {
        int calls = 0;
        void OnOptInFeedbackChanged(bool) override { ++calls; }
    } counter;
    AgentProduct product;
    product.AddListener(&counter);
    product.SetOptInFeedback(true);
    product.SetOptInFeedback(true);
    EXPECT_EQ(counter.calls, 1);
    product.RemoveListener(&counter);
}

// "/agent" under "/", with its "download" child, in a database of the test's own.
class AgentResourceTest : public Testing::ResourceTest {
protected:
    void SetUp() override {
        Testing::ResourceTest::SetUp();
        root_ = new RootResource();
        ASSERT_TRUE(database_->Insert(UriKey("/", true), NodePtr(root_.Get())));
        product_ = new AgentProduct;
        product_->version = "1.0.0.1";
        product_->buildType.name = "retail";
        agent_ = new AgentRootResource(UriKey("/agent", true), product_);
        ASSERT_TRUE(root_->AddChild(agent_));
        ASSERT_TRUE(agent_->AddChild(ResourcePtr(new Testing::LeafResource("download"))));
    }

    ResourcePtr root_;
    AgentProductPtr product_;
    ResourcePtr agent_;
};

TEST_F(AgentResourceTest, GetShowsTheDownloadChildFirst) {
    ASSERT_TRUE(database_->Find(UriKey("/agent/download", false)));
    OwnedReply reply;
    ASSERT_EQ(Dispatch(reply, 1, "/agent"), 0);
    EXPECT_EQ(reply.Status(), 200);
    const std::string body = reply.Body();
    EXPECT_EQ(body.rfind("{\n\t\"download\" : {\n\t\t\"link\" : \"/agent/download\"\n\t},\n\t\"pid\" : ", 0), 0u)
        << body;
    EXPECT_NE(body.find("\"version\" : \"1.0.0.1\""), std::string::npos) << body;
}

TEST_F(AgentResourceTest, SettingsXmlIsSavedAndRestored) {
    const std::string xml = "<settings><setting name=\"agent_resource_test\" value=\"7\"/></settings>";
    ASSERT_TRUE(Settings::Instance().SetConfigXml(xml));
    json::Object saved;
    agent_->SaveState(saved);
    json::Object state;
    ASSERT_TRUE(Json::GetObject(saved, "agentroot", state));
    std::string text;
    EXPECT_TRUE(Json::GetString(state, "config_xml", text));
    EXPECT_EQ(text, xml);

    ASSERT_TRUE(Settings::Instance().SetConfigXml("<settings/>"));
    json::Object restored;
    Json::SetString(restored, "config_xml", "<settings><setting name=\"agent_resource_test\" value=\"8\"/></settings>");
    auto* agent = dynamic_cast<AgentRootResource*>(agent_.Get());
    ASSERT_NE(agent, nullptr);
    EXPECT_TRUE(agent->LoadState(json::UnknownElement(restored)));
    EXPECT_EQ(Settings::Instance().GetInt("agent_resource_test", 0), 8);
}

}  // namespace
}  // namespace Duvaz

#include "Duvaz/Service/AgentResource.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace Duvaz

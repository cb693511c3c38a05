#include "Duvaz/Versioning/ToolVersioner.h"

#include <gtest/gtest.h>

#include "Duvaz/Download/Download.h"
#include "Duvaz/Versioning/VersioningTestSupport.h"

namespace Duvaz {
namespace {

using Testing::AnswerDocument;
using Testing::AnswerRecord;
using Testing::FakePatchService;
using Testing::Reply;

std::string ToolAnswer(const std::string& program, const std::string& patch, const std::string& blob = "") {
    return AnswerDocument(AnswerRecord("Rero", "cdn", "c1|c2") + AnswerRecord("Rero", "cfg", "cfg.xml") +
                          AnswerRecord(program, "Mac", patch) + AnswerRecord(program, "blob", blob));
}

class ToolVersionerTest : public ::testing::Test {
protected:
    void SetUp() override { Testing::UseQuickDownloads(); }
    FakePatchService service_;
};

TEST_F(ToolVersionerTest, TheRequestReportsTheLocalBuild) {
    service_.AnswerPosts(ToolAnswer("Rero", "http://p/inc/a.kvr;http://p/full/b.kvr;120;110;100"));
    std::vector<bool> asked;
    ToolRemoteVersionerPtr versioner(new ToolRemoteVersioner(service_.PatchUrl(), "Rero", [&](bool fallback) {
        asked.push_back(fallback);
        return 115;
    }));
    ASSERT_EQ(versioner->Query(), 0);
    EXPECT_EQ(asked, std::vector<bool>{false});
    ASSERT_EQ(service_.PostBodies().size(), 1u);
    EXPECT_EQ(service_.PostBodies()[0],
              "<version program=\"Rero\"><record program=\"Rero\" component=\"cdn\" version=\"1\" />"
              "<record program=\"Rero\" component=\"cfg\" version=\"1\" />"
              "<record program=\"Rero\" component=\"Mac\" version=\"115\" />"
              "<record program=\"Rero\" component=\"blob\" version=\"" + Versioning::AgentBuildTypeText() +
                  "\" /></version>\r\n");
    const ToolRemoteVersioner::PatchInfo& info = versioner->GetPatchInfo();
    EXPECT_EQ(info.incrementalUrl, "http://p/inc/a.kvr");
    EXPECT_EQ(info.incrementalName, "a.kvr");
    EXPECT_EQ(info.fullUrl, "http://p/full/b.kvr");
    EXPECT_EQ(info.fullName, "b.kvr");
    EXPECT_EQ(info.latestBuild, 120);
    EXPECT_EQ(info.incrementalBaseBuild, 110);
    EXPECT_EQ(info.minimumBuild, 100);
    EXPECT_EQ(versioner->cdnList, "c1|c2");
    EXPECT_EQ(versioner->cfgText, "cfg.xml");
    EXPECT_FALSE(versioner->IsFallback());
    EXPECT_TRUE(versioner->IsUpToDate(Version::VersionNumber(1, 0, 0, 120)));
    EXPECT_FALSE(versioner->IsUpToDate(Version::VersionNumber(1, 0, 0, 119)));
    EXPECT_FALSE(versioner->IsBelowMinimum(Version::VersionNumber(1, 0, 0, 100)));
    EXPECT_TRUE(versioner->IsBelowMinimum(Version::VersionNumber(9, 9, 9, 99)));
}

struct PatchCase {
    const char* answer;
    bool ok;
    int32_t latest, base, minimum;
    const char* full;
};

// The patch answer field by field: each of the first four is taken only when a ';' follows it.
TEST_F(ToolVersionerTest, PatchAnswersFieldByField) {
    const PatchCase cases[] = {
        {"i;f;5;4;3", true, 5, 4, 3, "f"},
        {"i;f;5;4;3;junk", true, 5, 4, 3, "f"},
        {"i;f;5;4", false, 5, -1, -1, "f"},
        {"i;f;  +7x;-2;", true, 7, -2, 0, "f"},
        {"i;;5;4;3", true, 5, 4, 3, ""},
        {"i;f", false, -1, -1, -1, ""},
        {"i", false, -1, -1, -1, ""},
        {"i;f;99999999999;4;3", true, INT32_MAX, 4, 3, "f"},
    };
    for (const PatchCase& item : cases) {
        service_.AnswerPosts(ToolAnswer("App", item.answer));
        ToolRemoteVersionerPtr versioner(new ToolRemoteVersioner(service_.PatchUrl(), "App", 3));
        const int32_t result = versioner->Query();
        EXPECT_EQ(result == 0, item.ok) << item.answer << ": " << result;
        if (!item.ok) {
            EXPECT_EQ(result, kVersionerBadAnswer);
            EXPECT_TRUE(versioner->IsFallback()) << "a refused answer is asked for twice";
        }
        const ToolRemoteVersioner::PatchInfo& info = versioner->GetPatchInfo();
        EXPECT_EQ(info.latestBuild, item.latest) << item.answer;
        EXPECT_EQ(info.incrementalBaseBuild, item.base) << item.answer;
        EXPECT_EQ(info.minimumBuild, item.minimum) << item.answer;
        EXPECT_EQ(info.fullUrl, item.full) << item.answer;
    }
}

TEST_F(ToolVersionerTest, AnEmptyPatchAnswerKeepsThePreviousOne) {
    ToolRemoteVersionerPtr versioner(new ToolRemoteVersioner(service_.PatchUrl(), "App", 3));
    service_.AnswerPosts(ToolAnswer("App", "i;f;5;4;3"));
    ASSERT_EQ(versioner->Query(), 0);
    service_.AnswerPosts(ToolAnswer("App", ""));
    ASSERT_EQ(versioner->Query(), 0);
    EXPECT_EQ(versioner->GetPatchInfo().latestBuild, 5);
    // A malformed blob answer refuses the whole answer.
    service_.AnswerPosts(ToolAnswer("App", "i;f;6;4;3", "only;two"));
    EXPECT_EQ(versioner->Query(), kVersionerBadAnswer);
    EXPECT_EQ(versioner->GetPatchInfo().latestBuild, 5);
}

// The first attempt fails, the second reports the fallback build and succeeds.
TEST_F(ToolVersionerTest, ASecondAttemptReportsTheFallbackBuild) {
    service_.AnswerPosts({Reply::Status(500), Reply::Ok(ToolAnswer("App", "i;f;5;4;3"))});
    ToolRemoteVersionerPtr alternate(new ToolRemoteVersioner(service_.PatchUrl(), "App", 42));
    ASSERT_EQ(alternate->Query(), 0);
    EXPECT_TRUE(alternate->IsFallback());
    EXPECT_EQ(alternate->GetReportedBuild(), 1) << "without a function the fallback build is 1";

    service_.AnswerPosts({Reply::Status(500), Reply::Ok(ToolAnswer("App", "i;f;5;4;3"))});
    ToolRemoteVersionerPtr product(new ToolRemoteVersioner(service_.PatchUrl(), "App",
                                                           [](bool fallback) { return fallback ? 7 : 8; }));
    ASSERT_EQ(product->Query(), 0);
    EXPECT_EQ(product->GetReportedBuild(), 7);
    const std::vector<std::string> bodies = service_.PostBodies();
    ASSERT_EQ(bodies.size(), 4u);
    EXPECT_NE(bodies[2].find("component=\"Mac\" version=\"8\""), std::string::npos);
    EXPECT_NE(bodies[3].find("component=\"Mac\" version=\"7\""), std::string::npos);

    // Both attempts failing: the second's error.
    service_.AnswerPosts({Reply::Status(500), Reply::Status(404)});
    EXPECT_EQ(product->Query(), kPostNotFound);
}

TEST_F(ToolVersionerTest, AlternatesAskForTheFurtherSources) {
    FakePatchService beta;
    service_.AnswerPosts(ToolAnswer("Rero", "i;f;200;4;3"));
    beta.AnswerPosts(ToolAnswer("AgtB", "i;f;300;4;3"));
    ToolRemoteVersionerPtr versioner(new ToolRemoteVersioner(
        {{"Rero", service_.PatchUrl()}, {"AgtB", beta.PatchUrl()}}, [](bool) { return 150; }));
    ASSERT_EQ(versioner->Query(), 0);
    ASSERT_EQ(versioner->GetAlternates().size(), 1u);
    ASSERT_EQ(beta.PostBodies().size(), 1u);
    EXPECT_NE(beta.PostBodies()[0].find("<record program=\"AgtB\" component=\"Mac\" version=\"200\" />"),
              std::string::npos)
        << "an alternate reports the answered latest build: " << beta.PostBodies()[0];
    EXPECT_EQ(ToolRemoteVersioner::SelectNewest(versioner.Get()).Get(), versioner->GetAlternates()[0].Get());

    // Equal builds: the versioner itself; alternates are made once.
    beta.AnswerPosts(ToolAnswer("AgtB", "i;f;200;4;3"));
    ASSERT_EQ(versioner->Query(), 0);
    EXPECT_EQ(versioner->GetAlternates().size(), 1u);
    EXPECT_EQ(ToolRemoteVersioner::SelectNewest(versioner.Get()).Get(), versioner.Get());
    EXPECT_NE(beta.PostBodies()[1].find("version=\"200\" />"), std::string::npos);

    beta.AnswerPosts({Reply::Status(404)});
    EXPECT_EQ(versioner->Query(), kPostNotFound) << "an alternate's error ends the query";
    EXPECT_EQ(versioner->GetPatchInfo().latestBuild, 200);
}

TEST_F(ToolVersionerTest, AlternatesOfANeverAnsweredBuildReportTheLocalOne) {
    FakePatchService beta;
    service_.AnswerPosts(ToolAnswer("Rero", ""));
    beta.AnswerPosts(ToolAnswer("AgtB", ""));
    ToolRemoteVersionerPtr versioner(new ToolRemoteVersioner(
        {{"Rero", service_.PatchUrl()}, {"AgtB", beta.PatchUrl()}}, [](bool) { return 150; }));
    ASSERT_EQ(versioner->Query(), 0);
    ASSERT_EQ(beta.PostBodies().size(), 1u);
    EXPECT_NE(beta.PostBodies()[0].find("component=\"Mac\" version=\"150\""), std::string::npos);

    ToolRemoteVersionerPtr single(new ToolRemoteVersioner(service_.PatchUrl(), "Rero", [](bool) { return 1; }));
    ASSERT_EQ(single->Query(), 0);
    EXPECT_TRUE(single->GetAlternates().empty());
}

TEST_F(ToolVersionerTest, SameSourceFollowsTheReportedBuild) {
    int32_t local = 10;
    service_.AnswerPosts(ToolAnswer("App", "i;f;5;4;3"));
    ToolRemoteVersionerPtr held(new ToolRemoteVersioner(service_.PatchUrl(), "App", [&](bool) { return local; }));
    ASSERT_EQ(held->Query(), 0);
    ToolRemoteVersionerPtr fresh(new ToolRemoteVersioner(service_.PatchUrl(), "App", [&](bool) { return local; }));
    EXPECT_TRUE(fresh->IsSameSource(held.Get()));
    local = 11;
    EXPECT_FALSE(fresh->IsSameSource(held.Get())) << "a new local build is a new source";
    ToolRemoteVersionerPtr elsewhere(new ToolRemoteVersioner("http://other/patch", "App", [&](bool) { return 10; }));
    local = 10;
    EXPECT_FALSE(elsewhere->IsSameSource(held.Get()));
    RemoteVersionerPtr unsupported(new UnsupportedVersioner);
    EXPECT_FALSE(fresh->IsSameSource(unsupported.Get()));
}

}  // namespace
}  // namespace Duvaz

namespace Duvaz {
namespace {

TEST_F(ToolVersionerTest, TheGameBlobOfAnAnswerIsCheckedAgainstItsDigest) {
    const std::string blob = "{\"config\": {}}";
    const std::string digest = Testing::Md5Hex(blob);
    service_.Serve("/b/app_game_" + digest + ".blob", blob);
    service_.Serve("/b/app_game_" + std::string(32, '0') + ".blob", blob);
    service_.AnswerPosts(ToolAnswer("App", "", service_.Url("/b") + ";;" + digest));
    ToolRemoteVersionerPtr versioner(new ToolRemoteVersioner(service_.PatchUrl(), "App", 3));
    ASSERT_EQ(versioner->Query(), 0);
    std::string text;
    ASSERT_TRUE(versioner->DownloadGameBlob(service_.Host(), &text));
    EXPECT_EQ(text, blob);

    service_.AnswerPosts(ToolAnswer("App", "", service_.Url("/b") + ";;" + std::string(32, '0')));
    ASSERT_EQ(versioner->Query(), 0);
    text = "kept";
    EXPECT_FALSE(versioner->DownloadGameBlob(service_.Host(), &text)) << "no digest, no unchecked download";
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(service_.Fetches("/b/app_game_" + std::string(32, '0') + ".blob"), 0);
}

}  // namespace
}  // namespace Duvaz

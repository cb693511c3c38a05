/*
 * Checks how versioners ask the patch service, how long an answer stays recent and how blob
 * answers become URLs. The fixture swaps the shared clock for one the tests move by hand, so the
 * 60 seconds pass without waiting, and a fake service records the posts and supplies the answers.
 * The RemoteInstructions test at the end needs neither and feeds answer texts straight to the
 * parser.
 */
#include "Duvaz/Versioning/RemoteVersioner.h"

#include <gtest/gtest.h>

#include <atomic>

#include "Duvaz/Download/Download.h"
#include "Duvaz/Versioning/ConfigBlobs.h"
#include "Duvaz/Versioning/VersioningTestSupport.h"
#include "System/Time/Time.h"

namespace Duvaz {
namespace {

using Testing::AnswerDocument;
using Testing::AnswerRecord;
using Testing::FakePatchService;

std::atomic<int64_t> g_now{0};
int64_t TestClock() { return g_now.load(); }

class RemoteVersionerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::UseQuickDownloads();
        // Starts at the real time, not at 0: a versioner that was never asked has answer time 0,
        // and a clock at 0 would make it look recent.
        g_now = Zentrova::Time::NowNs();
        RemoteVersioner::SetClock(TestClock);
    }
    // The clock belongs to the whole process, so it has to be put back for tests outside this
    // fixture.
    void TearDown() override { RemoteVersioner::SetClock(nullptr); }

    FakePatchService service_;
};

TEST_F(RemoteVersionerTest, AnAnswerIsRecentForSixtySeconds) {
    service_.AnswerPosts(AnswerDocument(AnswerRecord("Rero", "cdn", "h1|h2") + AnswerRecord("m3", "blob", "B;X;Y")));
    Zentrova::Lock::RefPtr<InstructionsVersioner> versioner(new InstructionsVersioner(service_.PatchUrl(), "m3"));
    EXPECT_FALSE(versioner->IsRecent()) << "never asked";
    ASSERT_EQ(versioner->Query(), 0);
    EXPECT_EQ(versioner->GetResultCode(), 0);
    EXPECT_EQ(versioner->cdnList, "h1|h2");
    EXPECT_EQ(versioner->installUrl, "B/m3_install_X.blob");
    EXPECT_TRUE(versioner->IsRecent());
    g_now += 59999999999LL;
    EXPECT_TRUE(versioner->IsRecent());
    // Reaches exactly 60000000000 ns, where the strict comparison turns false.
    g_now += 1;
    EXPECT_FALSE(versioner->IsRecent());
    ASSERT_EQ(versioner->Query(), 0);
    versioner->MakeAnswerStale();
    EXPECT_FALSE(versioner->IsRecent());
    // Two posts for two queries: making the answer stale sends nothing by itself.
    EXPECT_EQ(service_.PostBodies().size(), 2u);
    EXPECT_EQ(service_.PostBodies()[0],
              "<version program=\"m3\"><record program=\"Rero\" component=\"cdn\" version=\"1\" />"
              "<record program=\"m3\" component=\"blob\" version=\"" + Versioning::AgentBuildTypeText() +
                  "\" /></version>\r\n")
        << "the client ends every body with a line end";
}

// Each way a query fails, with its number; none of them makes the versioner recent.
TEST_F(RemoteVersionerTest, FailedQueriesKeepTheAnswerTime) {
    Zentrova::Lock::RefPtr<InstructionsVersioner> versioner(new InstructionsVersioner(service_.PatchUrl(), "m3"));
    service_.AnswerPosts({Testing::Reply::Status(404)});
    EXPECT_EQ(versioner->Query(), kPostNotFound);
    EXPECT_EQ(versioner->GetResultCode(), kPostNotFound);
    // The POST succeeds here but the XML breaks off inside a record, so the failure comes from the
    // parse step.
    service_.AnswerPosts("<version><record program=\"Rero\"");
    EXPECT_EQ(versioner->Query(), kVersionerBadAnswer);
    EXPECT_FALSE(versioner->IsRecent());

    // A product code that is no request word is never sent.
    const size_t posts = service_.PostBodies().size();
    // The quote and angle brackets would end the attribute and open a new element in the request,
    // so formatting fails before the POST.
    Zentrova::Lock::RefPtr<InstructionsVersioner> odd(new InstructionsVersioner(service_.PatchUrl(), "m3\"/><x"));
    EXPECT_EQ(odd->Query(), kVersionerRequestFailed);
    EXPECT_EQ(service_.PostBodies().size(), posts);
    EXPECT_FALSE(odd->IsRecent());

    Zentrova::Lock::RefPtr<InstructionsVersioner> dead(new InstructionsVersioner(
        "http://127.0.0.1:" + std::to_string(Testing::TestServer::DeadPort()) + "/patch", "m3"));
    // Only a failure is required, not a particular number, because nothing listens on that port to
    // give a status.
    EXPECT_NE(dead->Query(), 0);
    EXPECT_FALSE(dead->IsRecent());
}

TEST_F(RemoteVersionerTest, SameSourceMeansTheSameUrlAndQuery) {
    RemoteVersionerPtr a(new InstructionsVersioner("http://p/patch", "m3"));
    RemoteVersionerPtr b(new InstructionsVersioner("http://p/patch", "other"));
    RemoteVersionerPtr c(new InstructionsVersioner("http://q/patch", "m3"));
    // The product codes differ, yet the result is true: the product is not part of the query text
    // that is compared.
    EXPECT_TRUE(a->IsSameSource(b.Get())) << "the base compares URL and query only";
    EXPECT_FALSE(a->IsSameSource(c.Get()));
    EXPECT_FALSE(a->IsSameSource(nullptr));
    RemoteVersionerPtr none(new UnsupportedVersioner);
    RemoteVersionerPtr other(new UnsupportedVersioner);
    // Both have an empty URL and an empty query, which compare equal.
    EXPECT_TRUE(none->IsSameSource(other.Get()));
}

TEST_F(RemoteVersionerTest, AnUnsupportedVersionerAsksNothing) {
    RemoteVersionerPtr versioner(new UnsupportedVersioner);
    EXPECT_FALSE(versioner->IsRecent());
    EXPECT_EQ(versioner->Query(), 0);
    EXPECT_TRUE(versioner->IsRecent());
    g_now += 60000000000LL;
    EXPECT_FALSE(versioner->IsRecent());
    EXPECT_EQ(versioner->GetProgram(), "");
    EXPECT_TRUE(service_.Requests().empty());
}

TEST(RemoteInstructionsTest, BlobAnswersMakeTheBlobUrls) {
    RemoteInstructions blobs("WoW");
    // An empty answer is accepted and changes nothing, so the URLs stay empty on a new object.
    EXPECT_TRUE(blobs.ParseBlobAnswer(""));
    EXPECT_TRUE(blobs.installUrl.empty());
    const std::string x = "0123456789ABCDEF0123456789abcdef";
    const std::string y = "FEDCBA9876543210FEDCBA9876543210";
    ASSERT_TRUE(blobs.ParseBlobAnswer("http://cdn/blobs;" + x + ";" + y + ";ignored"));
    EXPECT_EQ(blobs.baseUrl, "http://cdn/blobs");
    EXPECT_EQ(blobs.installUrl, "http://cdn/blobs/wow_install_" + x + ".blob") << "digest case kept";
    EXPECT_EQ(blobs.gameUrl, "http://cdn/blobs/wow_game_" + y + ".blob");
    EXPECT_EQ(blobs.installMd5[0], 0x01);
    // The lower-case "ef" at the end of x reads as 0xEF: both cases are accepted as digits, while
    // the URL keeps the text as answered.
    EXPECT_EQ(blobs.installMd5[15], 0xEF);
    EXPECT_EQ(blobs.gameMd5[0], 0xFE);

    EXPECT_FALSE(blobs.ParseBlobAnswer("http://other;" + x));
    EXPECT_EQ(blobs.baseUrl, "http://cdn/blobs") << "two parts change nothing";
    // Two separators make three parts, the last two empty. That is enough to be accepted: the URLs
    // are built without digest text and the digests read before return to zero. The closing slash
    // of the base is not doubled.
    ASSERT_TRUE(blobs.ParseBlobAnswer("http://cdn/b/;;"));
    EXPECT_EQ(blobs.installUrl, "http://cdn/b/wow_install_.blob");
    EXPECT_EQ(blobs.installMd5, Digest{});
    // The digest parts "x" and "y" are not hexadecimal, but they still go into the names as they
    // are.
    ASSERT_TRUE(blobs.ParseBlobAnswer("http:\\\\cdn\\b\\;x;y"));
    EXPECT_EQ(blobs.gameUrl, "http://cdn/b/wow_game_y.blob") << "every backslash becomes a slash";
}

}  // namespace
}  // namespace Duvaz

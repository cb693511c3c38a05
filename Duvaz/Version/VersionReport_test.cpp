/*
 * Checks the version report both over HTTP and directly. ReportTest posts through a
 * ComponentCatalog to a test server whose handler counts the posts and picks its reply from
 * failures_ and answer_; a test steers it through those, calls Post, and then looks at the
 * answers, the count, the status and the log lines. The VersionReportTest cases call the writer
 * and the reader without a server.
 */
#include "Duvaz/Version/VersionReport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Duvaz/Version/ComponentCatalog.h"
#include "System/URL/TestServer.h"

namespace Version {
namespace {

using Zentrova::URL::Test::RecordedRequest;
using Zentrova::URL::Test::Reply;
using Zentrova::URL::Test::TestServer;

ComponentRecord Record(const char* program, const char* component, const char* version) {
    return ComponentRecord(FourCharCode::FromString(program), FourCharCode::FromString(component), "/somewhere", version);
}

// A patch service that fails the first failures POSTs with 500 and then answers.
class ReportTest : public ::testing::Test {
protected:
    ReportTest() : server_([this](const RecordedRequest&) { return Answer(); }) {}

    Reply Answer() {
        // fetch_add gives the count before this post: with failures_ at 2, counts 0 and 1 get the
        // 500 and the third post, count 2, is answered.
        if (posts_.fetch_add(1) < failures_) {
            return Reply::Status(500);
        }
        return Reply::Ok(answer_);
    }
    bool Post(ComponentAnswers* out) {
        // push_back copies the text into a string, which is needed because the next log line
        // overwrites the buffer behind the pointer.
        return catalog_.PostVersionReport(server_.Url("/patch").c_str(), sent_, out,
                                          [this](const char* text) { log_.push_back(text); });
    }

    int failures_ = 0;
    std::string answer_ = "<version><record program=\"GL2\" component=\"1Plr\">ok</record></version>";
    std::atomic<int> posts_{0};
    std::vector<ComponentRecord> sent_{Record("GL2", "1Plr", "1.2.3.4"), Record("RoA", "Game", "5")};
    std::vector<std::string> log_;
    ComponentCatalog catalog_{kProductNone};
    // Declared last, so the members its handler reads exist before the server starts and outlive
    // it.
    TestServer server_;
};

// One attempt means no http_patch line, so the log is exactly the outcome, URL, data and response.
// The RoA record is sent but the answer does not name it, so it gets no entry.
TEST_F(ReportTest, ASuccessAtOnceLogsTheExchange) {
    ComponentAnswers answers;
    ASSERT_TRUE(Post(&answers));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[sent_[0]], "ok");
    EXPECT_EQ(catalog_.GetLastPostStatus(), 0);
    const std::string document =
        "<version program=\"None\"><record program=\"GL2\" component=\"1Plr\" version=\"1.2.3.4\" />"
        "<record program=\"RoA\" component=\"Game\" version=\"5\" /></version>";
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(server_.Requests()[0].body, document + "\r\n") << "the location texts are not sent";
    EXPECT_EQ(log_, (std::vector<std::string>{"--Post to Patch Service succeeded (1 attempts).",
                                              "--URL: " + server_.Url("/patch") + " -- Status: 0",
                                              "--Post Data: " + document, "--Response: " + answer_}));
}

// From the second attempt on, an http_patch line comes first; its 200 is the HTTP status of the
// attempt that succeeded and its 3 the number of attempts.
TEST_F(ReportTest, TheThirdAttemptSucceeds) {
    failures_ = 2;
    ComponentAnswers answers;
    ASSERT_TRUE(Post(&answers));
    EXPECT_EQ(posts_.load(), 3);
    ASSERT_GE(log_.size(), 2u);
    EXPECT_EQ(log_[0], "--http_patch_success_after_failure_200\n" + server_.Url("/patch") + "\n3");
    EXPECT_EQ(log_[1], "--Post to Patch Service succeeded (3 attempts).");
    EXPECT_EQ(answers.size(), 1u);
}

TEST_F(ReportTest, TenFailuresLeaveTheAnswersAlone) {
    failures_ = 100;
    // The entry sits under a record that the server's answer does not name, so replacing the map
    // would remove it.
    ComponentAnswers answers{{sent_[1], "kept"}};
    EXPECT_FALSE(Post(&answers));
    EXPECT_EQ(posts_.load(), 10);
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[sent_[1]], "kept");
    // This is the URL result code; the HTTP status 500 appears only in the http_patch line.
    EXPECT_EQ(catalog_.GetLastPostStatus(), 1) << "the failure code of the last attempt";
    ASSERT_EQ(log_.size(), 4u) << "an empty last response is not logged";
    EXPECT_EQ(log_[0], "--http_patch_error_500\n" + server_.Url("/patch") + "\n10");
    EXPECT_EQ(log_[1], "--Post to Patch Service failed (10 attempts).");
    EXPECT_EQ(log_[2], "--URL: " + server_.Url("/patch") + " -- Status: 1");

    // An answer that is not XML fails every attempt too, and is logged.
    failures_ = 0;
    posts_ = 0;
    log_.clear();
    // The unclosed element arrives with HTTP 200 but does not parse, so here it is the reader that
    // makes each attempt fail.
    answer_ = "<version>";
    EXPECT_FALSE(Post(&answers));
    EXPECT_EQ(posts_.load(), 10);
    EXPECT_EQ(log_.back(), "--Response: <version>");
}

// A request without records still succeeds once the answer parses, and that success replaces the
// old map with an empty one.
TEST_F(ReportTest, NothingAnsweredForNoRecords) {
    sent_.clear();
    answer_ = "<version/>";
    ComponentAnswers answers{{Record("GL2", "1Plr", ""), "old"}};
    ASSERT_TRUE(Post(&answers));
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(server_.Requests()[0].body, "<version program=\"None\"></version>\r\n");
}

TEST(VersionReportTest, EveryAttributeIsEscaped) {
    const std::vector<ComponentRecord> records{
        ComponentRecord(FourCharCode::FromString("a&<\""), FourCharCode::FromString(">x"), "", "1\" />&<x")};
    EXPECT_EQ(WriteVersionDocument("p\"&", records),
              "<version program=\"p&quot;&amp;\"><record program=\"a&amp;&lt;&quot;\" component=\"&gt;x\" "
              "version=\"1&quot; /&gt;&amp;&lt;x\" /></version>");
    // An element too long for its 1023 characters is cut, never inside an entity.
    const std::string version = std::string(901, 'v') + std::string(20, '&');
    const std::string cut = WriteVersionDocument("p", {ComponentRecord(FourCharCode::FromString("a"),
                                                                       FourCharCode::FromString("b"), "", version)});
    const std::string record = cut.substr(std::string("<version program=\"p\">").size());
    EXPECT_LE(record.size(), 1023u + std::string("</version>").size());
    EXPECT_EQ(record.substr(record.size() - 15), "&amp;</version>") << record.substr(record.size() - 40);
}

struct ReaderCase {
    const char* answer;
    std::vector<std::string> values;  // of sent[0] (GL2/1Plr), sent[1] (WoWC/base); "-" for no entry
};

TEST(VersionReportTest, AnswerRecordsAreMatchedOnceEach) {
    const std::vector<ComponentRecord> sent{Record("GL2", "1Plr", ""), Record("WoWC", "base", "")};
    // In the last case component comes before program, and the reader ignores a component while it
    // has no program. "WoWClassic" is cut to WoWC and matches, whereas GL2B is a code of its own,
    // not a longer GL2.
    const ReaderCase cases[] = {
        // Every attribute is walked: "version" in between does not matter.
        {"<version><record program=\"GL2\" version=\"1\" component=\"1Plr\">x</record></version>", {"x", "-"}},
        // The program's first four characters count; a component may run past a shorter code.
        {"<version><record program=\"WoWClassic\" component=\"base\">y</record></version>", {"-", "y"}},
        {"<version><record program=\"GL2\" component=\"1PlrX\">y</record></version>", {"-", "-"}},
        {"<version><record program=\"GL2B\" component=\"1Plr\">y</record></version>", {"-", "-"}},
        // Each sent record is answered once: the second element finds nothing.
        {"<version><record program=\"GL2\" component=\"1Plr\">a</record>"
         "<record program=\"GL2\" component=\"1Plr\">b</record></version>",
         {"a", "-"}},
        // Runs joined across an entity; line ends at both ends go.
        {"<version><record program=\"GL2\" component=\"1Plr\">\n a&amp;b \r\n</record></version>", {" a&b ", "-"}},
        // An answered record with no text has an empty answer.
        {"<version><record program=\"GL2\" component=\"1Plr\"/></version>", {"", "-"}},
        {"<version><record component=\"1Plr\" program=\"GL2\">z</record></version>", {"-", "-"}},
    };
    for (const ReaderCase& item : cases) {
        ComponentAnswers answers;
        ASSERT_TRUE(ReadComponentAnswers(item.answer, std::strlen(item.answer), sent, &answers)) << item.answer;
        for (size_t i = 0; i < sent.size(); ++i) {
            // Uses find because operator[] would add the missing entry and make it look like an
            // empty answer.
            const auto found = answers.find(sent[i]);
            EXPECT_EQ(found == answers.end() ? std::string("-") : found->second, item.values[i]) << item.answer;
        }
    }
    ComponentAnswers untouched{{sent[0], "kept"}};
    // The 9 characters are an unclosed element, so parsing fails and the map is not replaced.
    EXPECT_FALSE(ReadComponentAnswers("<version>", 9, sent, &untouched));
    EXPECT_EQ(untouched[sent[0]], "kept");
}

}  // namespace
}  // namespace Version

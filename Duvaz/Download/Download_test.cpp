/*
 * Runs the downloads and posts against local HTTP servers and checks what they return, write, log
 * and report. A test gives a TestServer its answers, builds a Location from its URL, makes the
 * call, then looks at the request count, the files in a temporary folder, the log and the hits
 * that reached the AnalyticsSink. Settings, usage tracker and sink are shared by the whole
 * process, so the fixture sets the limits again before each test, and tests that look for hits use
 * article names of their own.
 */
#include "Duvaz/Download/Download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Duvaz/Log/Log.h"
#include "Duvaz/Settings/Settings.h"
#include "Duvaz/Usage/AnalyticsSink.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "Duvaz/Util/Util.h"
#include "System/Hash/Digest.h"
#include "System/Log/Log.h"
#include "System/Platform/Folders.h"
#include "System/URL/TestServer.h"

namespace {

using Zentrova::URL::Test::RecordedRequest;
using Zentrova::URL::Test::Reply;
using Zentrova::URL::Test::TestServer;

// Sets the attempts and the request time-out; the connection time-out is always 500 ms. The values
// outlast the test that set them, until the next SetUp.
void Configure(int retry, int timeoutMs) {
    Duvaz::Settings::Instance().SetConfigXml(
        "<settings><setting name=\"url_retry\" value=\"" + std::to_string(retry) +
        "\"/><setting name=\"url_timeout\" value=\"" + std::to_string(timeoutMs) +
        "\"/><setting name=\"url_connection_timeout\" value=\"500\"/></settings>");
}

// The digest in the same text form that ReportHashMismatch logs, so that it can be searched for in
// the log or put into a URL.
std::string Md5Hex(const std::string& data) {
    uint8_t digest[16];
    Zentrova::MD5::Hash(digest, data.data(), data.size());
    char hex[33];
    Duvaz::Util::DigestToHex(digest, hex, sizeof(hex));
    return hex;
}

// A missing file reads as an empty text, so comparing with a text that is not empty also proves
// that the file exists. Binary mode keeps the bytes as they are on the disk.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Waits until every hit queued before it has reached the sink.
void FlushHits(const std::string& marker) {
    // The marker is queued behind the earlier hits. Once it has arrived, an earlier hit that is
    // not in the sink was not sent, which a plain look at the sink could not tell from one still
    // on its way.
    Duvaz::UsageTracker::Instance().TrackPage(marker.c_str());
    // A failed ASSERT leaves this helper only; the calling test goes on, marked as failed.
    ASSERT_NE(Duvaz::Test::AnalyticsSink::Instance().WaitFor({marker}), "");
}

// Gives each test a temporary folder that also takes the logs, and limits of 3 attempts and 5000
// ms.
class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        Duvaz::Test::AnalyticsSink::Instance();
        ASSERT_TRUE(Zentrova::Platform::MakeTemporaryFolder("duvaz-download-", &folder_));
        // Logs go below the test's own folder, so DownloadLog sees the lines of this test alone.
        Zentrova::Log::SetLogDirectory(folder_.c_str());
        Configure(3, 5000);
    }
    void TearDown() override {
        // The log is pointed away from the folder before the folder is removed.
        Zentrova::Log::SetLogDirectory(nullptr);
        std::filesystem::remove_all(folder_);
    }

    std::string DownloadLog() {
        char name[1024];
        FormatLogFileName(Duvaz::kAgentDownloadLog, name, sizeof(name));
        return ReadFile(folder_ + "/" + name);
    }

    // Files of the folder.
    size_t FileCount(const std::string& folder) {
        // Subfolders are neither counted nor entered, so the log in "Logs" does not disturb a
        // count of the top folder.
        size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            count += entry.is_regular_file() ? 1 : 0;
        }
        return count;
    }

    std::string folder_;
    // All zero: no digest check.
    uint8_t none_[16] = {};
};

// Shows that url_retry bounds the requests and that a total failure is reported under the last
// HTTP status.
TEST_F(DownloadTest, RetriesAsTheSettingsSayAndReportsEachTriedServer) {
    TestServer server([](const RecordedRequest&) { return Reply::Status(500); });
    const Zentrova::URL::Location location(server.Url("/files/always-fails.bin"));
    std::string text = "kept";
    EXPECT_FALSE(Duvaz::SyncToMemory(&text, none_, location.servers.Get(), location.path.c_str(), nullptr));
    EXPECT_EQ(server.Count(), 3u);
    EXPECT_EQ(text, "kept") << "a failed download leaves the text alone";
    // Every attempt failed: the value is the setting minus -1.
    EXPECT_NE(Duvaz::Test::AnalyticsSink::Instance().WaitFor({"*http_error_500*", "always-fails.bin)(4)"}),
              "");
}

// The server refuses twice and answers the third request. With 3 attempts set, none is left, so
// the reported value is 3 - 0 = 3, under the status 200 of the attempt that worked.
TEST_F(DownloadTest, SuccessAfterErrorsIsReportedAndAFirstSuccessIsNot) {
    std::atomic<int> calls{0};
    TestServer server(
        [&](const RecordedRequest&) { return ++calls < 3 ? Reply::Status(503) : Reply::Ok("third time"); });
    const Zentrova::URL::Location location(server.Url("/files/third-time.txt"));
    std::string text;
    ASSERT_TRUE(Duvaz::SyncToMemory(&text, none_, location.servers.Get(), location.path.c_str(), nullptr));
    EXPECT_EQ(text, "third time");
    EXPECT_NE(Duvaz::Test::AnalyticsSink::Instance().WaitFor(
                  {"*http_success_after_error_200*", "third-time.txt)(3)"}),
              "");

    // A success at once leaves 2 of 3 attempts, so one was used and no event is sent.
    TestServer good([](const RecordedRequest&) { return Reply::Ok("at once"); });
    const Zentrova::URL::Location first(good.Url("/files/first-time.txt"));
    ASSERT_TRUE(Duvaz::SyncToMemory(&text, none_, first.servers.Get(), first.path.c_str(), nullptr));
    EXPECT_EQ(text, "at once");
    // Needed before the check for absence below; without it that check could pass because the hit
    // was merely late.
    FlushHits("test/after-first-time/");
    EXPECT_TRUE(Duvaz::Test::AnalyticsSink::Instance().Matching("first-time.txt").empty());
}

// Two servers in one list: the first refuses the connection, and the second attempt of the same
// call goes to the other.
TEST_F(DownloadTest, ARefusedServerFailsOverToALiveOneWithinOneCall) {
    TestServer live([](const RecordedRequest&) { return Reply::Ok("from the live server"); });
    const std::string dead = "http://127.0.0.1:" + std::to_string(TestServer::DeadPort()) + "/";
    Zentrova::URL::ServerListPtr list(new Zentrova::URL::ServerList());
    Zentrova::URL::ServerEntry refused;
    refused.url = dead;
    // Rated below any fresh entry, so that the refused server is tried first.
    Zentrova::URL::ServerEntry poor;
    poor.url = live.Base() + "/";
    // Ten failures in ten attempts push the live server behind the fresh entry.
    poor.attempts = poor.failures = poor.slowWaits = 10;
    list->entries = {refused, poor};
    std::srand(3);  // the rating's weights: a fresh entry that drew 0 would sort last

    std::string text;
    ASSERT_TRUE(Duvaz::SyncToMemory(&text, none_, list.Get(), "files/failover.txt", nullptr));
    EXPECT_EQ(text, "from the live server");
    EXPECT_EQ(live.Count(), 1u);
    // The entries are read under the list's lock, as the download code does.
    list->Lock();
    EXPECT_EQ(list->Find(dead)->failures, 1);
    list->Unlock();
    // A success at the second attempt, reported for each server tried with the value 2.
    for (const std::string& server : {dead, poor.url}) {
        const std::string port = server.substr(server.rfind(':') + 1, server.size() - server.rfind(':') - 2);
        EXPECT_NE(Duvaz::Test::AnalyticsSink::Instance().WaitFor(
                      {"*http_success_after_error_200*", "%3A" + port + "%2Ffiles%2Ffailover.txt)(2)"}),
                  "")
            << server;
    }
}

// A server that accepts requests and does not answer: each of the two attempts has to end by the
// 300 ms limit, and so does the single post.
TEST_F(DownloadTest, TimeOutsEndAnAttempt) {
    Configure(2, 300);
    TestServer server([](const RecordedRequest&) { return Reply::Hang(); });
    const Zentrova::URL::Location location(server.Url("/files/hangs.bin"));
    std::string text;
    EXPECT_FALSE(Duvaz::SyncToMemory(&text, none_, location.servers.Get(), location.path.c_str(), nullptr));
    EXPECT_EQ(server.Count(), 2u);

    std::string response;
    EXPECT_EQ(Duvaz::PostTo(server.Url("/post?token=hidden").c_str(), "a=1", "text/plain", &response),
              Duvaz::kPostTimedOut);
    // Result code 2 with HTTP status 0, because no answer came.
    const std::string hit = Duvaz::Test::AnalyticsSink::Instance().WaitFor({"http_post_error_2_0"});
    EXPECT_NE(hit, "");
    EXPECT_EQ(hit.find("hidden"), std::string::npos) << "no query text goes to the analytics host";
}

// The answers are complete but have the wrong digest, so all three attempts are spent and the
// target, its folder and the size must be as before.
TEST_F(DownloadTest, DigestMismatchFailsAndKeepsTheOldFile) {
    TestServer server([](const RecordedRequest&) { return Reply::Ok("new data"); });
    const std::string target = folder_ + "/data/file.bin";
    std::filesystem::create_directories(folder_ + "/data");
    // The temporary stream closes at the end of the statement, so the text is on the file before
    // the download looks at it.
    std::ofstream(target) << "old data";
    uint8_t expected[16];
    Duvaz::Util::HexToMd5(expected, Md5Hex("something else").c_str());
    const Zentrova::URL::Location location(server.Url("/files/mismatch.bin"));
    // A value that no download can produce, which shows that the size is not written on failure.
    int64_t size = -7;
    EXPECT_FALSE(Duvaz::SyncToFile(target.c_str(), expected, location.servers.Get(), location.path.c_str(),
                                   &size, nullptr));
    EXPECT_EQ(server.Count(), 3u) << "each mismatch costs an attempt";
    EXPECT_EQ(ReadFile(target), "old data");
    EXPECT_EQ(size, -7);
    EXPECT_EQ(FileCount(folder_ + "/data"), 1u) << "no temporary file is left behind";
    // The status is -2 instead of the HTTP code, and the value is 3 - (-1) = 4 as every attempt
    // failed.
    EXPECT_NE(Duvaz::Test::AnalyticsSink::Instance().WaitFor({"*http_error_-2*", "mismatch.bin)(4)"}), "");
    EXPECT_NE(DownloadLog().find("SyncToFile Validation failed for article: "
                                 "mismatch.bin\nBad hash: " +
                                 Md5Hex("new data")),
              std::string::npos);
}

// First a transfer that is cut short, then a whole one, then a call that finds the file already
// there.
TEST_F(DownloadTest, AFileIsReplacedOnlyByACompleteMatchingDownload) {
    const std::string body(100000, 'z');
    // Atomic because the server's handler reads it while the test changes it.
    std::atomic<bool> truncate{true};
    TestServer server([&](const RecordedRequest&) {
        if (truncate) {
            Reply reply;
            reply.mode = Reply::Mode::kRaw;
            // Promises 100000 bytes, sends 500 and closes the connection, so the missing rest is
            // what has to fail the attempt, not a status or a digest.
            reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" +
                        body.substr(0, 500);
            return reply;
        }
        return Reply::Ok(body);
    });
    const std::string target = folder_ + "/file.bin";
    std::ofstream(target) << "old";
    const Zentrova::URL::Location location(server.Url("/files/big.bin"));
    uint8_t expected[16];
    Duvaz::Util::HexToMd5(expected, Md5Hex(body).c_str());

    // Cut short: no check given, still not complete.
    EXPECT_FALSE(Duvaz::SyncToFile(target.c_str(), none_, location.servers.Get(), location.path.c_str(),
                                   nullptr, nullptr));
    EXPECT_EQ(ReadFile(target), "old");
    // The old target is the one file left; the temporary one beside it has been removed.
    EXPECT_EQ(FileCount(folder_), 1u);

    truncate = false;
    int64_t size = -1;
    ASSERT_TRUE(Duvaz::SyncToFile(target.c_str(), expected, location.servers.Get(), location.path.c_str(),
                                  &size, nullptr));
    EXPECT_EQ(ReadFile(target), body);
    EXPECT_EQ(size, 100000);
    // The rename brings the temporary file's permissions to the target, so this checks the mode it
    // was created with. The expected value assumes the usual umask of 022.
    EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));

    // Already there with the digest: no request at all.
    const size_t before = server.Count();
    ASSERT_TRUE(Duvaz::SyncToFile(target.c_str(), expected, location.servers.Get(), location.path.c_str(),
                                  nullptr, nullptr));
    EXPECT_EQ(server.Count(), before);
}

// The path given differs from the folder on disk in letter case. The download must use the
// existing folder and file and not make a second one beside them.
TEST_F(DownloadTest, ATargetFolderInAnotherLetterCaseIsTheOneWrittenTo) {
    TestServer server([](const RecordedRequest&) { return Reply::Ok("new data"); });
    const Zentrova::URL::Location location(server.Url("/files/cased.bin"));
    const std::string folder = folder_ + "/data";
    std::filesystem::create_directories(folder);

    ASSERT_TRUE(Duvaz::SyncToFile((folder_ + "/DATA/new.bin").c_str(), none_, location.servers.Get(),
                                  location.path.c_str(), nullptr, nullptr));
    EXPECT_EQ(ReadFile(folder + "/new.bin"), "new data");

    // A file there in another letter case is the one replaced.
    std::ofstream(folder + "/Old.BIN") << "old data";
    ASSERT_TRUE(Duvaz::SyncToFile((folder_ + "/Data/old.bin").c_str(), none_, location.servers.Get(),
                                  location.path.c_str(), nullptr, nullptr));
    EXPECT_EQ(ReadFile(folder + "/Old.BIN"), "new data");
    // new.bin and Old.BIN: the second download replaced a file and added none.
    EXPECT_EQ(FileCount(folder), 2u) << "no temporary file is left behind";
    // These two checks need a file system that tells letter cases apart; on another one both names
    // would find "data".
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/DATA"));
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/Data"));
}

// The flag is read before the first attempt, so neither the text form nor the file form reaches
// the server.
TEST_F(DownloadTest, ACancelFlagSetBeforehandMakesNoRequest) {
    TestServer server([](const RecordedRequest&) { return Reply::Ok("data"); });
    const Zentrova::URL::Location location(server.Url("/files/cancelled.bin"));
    std::atomic<bool> cancel{true};
    std::string text;
    EXPECT_FALSE(Duvaz::SyncToMemory(&text, none_, location.servers.Get(), location.path.c_str(), &cancel));
    const std::string target = folder_ + "/cancelled.bin";
    EXPECT_FALSE(Duvaz::SyncToFile(target.c_str(), none_, location.servers.Get(), location.path.c_str(),
                                   nullptr, &cancel));
    EXPECT_EQ(server.Count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(target));
    // SyncToFile makes its temporary file before it reads the flag, so this also shows that the
    // file is removed again.
    EXPECT_EQ(FileCount(folder_), 0u);
    FlushHits("test/after-cancel/");
    // No server was tried, so there is none to report, although the call failed.
    EXPECT_TRUE(Duvaz::Test::AnalyticsSink::Instance().Matching("cancelled.bin").empty());
}

// Three URLs for the same body: one with its digest, one with another digest and one with none,
// which is accepted unchecked.
TEST_F(DownloadTest, UrlHashChecksTheDigestTheUrlCarries) {
    const std::string body = "versions document";
    TestServer server([&](const RecordedRequest&) { return Reply::Ok(body); });
    std::string text;
    EXPECT_TRUE(Duvaz::SyncToMemoryByUrlHash(server.Url("/cfg/doc-" + Md5Hex(body) + ".xml").c_str(), &text,
                                             nullptr));
    EXPECT_EQ(text, body);
    // Emptied so that the check after the failed call shows that nothing was written.
    text.clear();
    EXPECT_FALSE(Duvaz::SyncToMemoryByUrlHash(server.Url("/cfg/doc-" + Md5Hex("other") + ".xml").c_str(),
                                              &text, nullptr));
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(Duvaz::SyncToMemoryByUrlHash(server.Url("/cfg/plain.xml").c_str(), &text, nullptr));
    EXPECT_EQ(text, body);
    EXPECT_EQ(server.Requests().back().target, "/cfg/plain.xml");
}

// The block's size must be the 5000 bytes sent, not whatever room the buffer had.
TEST_F(DownloadTest, MemoryBlockHoldsExactlyTheBytesReceived) {
    const std::string body(5000, 'q');
    TestServer server([&](const RecordedRequest&) { return Reply::Ok(body); });
    const Zentrova::URL::Location location(server.Url("/files/block.bin"));
    Zentrova::Memory::ByteArray block;
    uint8_t expected[16];
    Duvaz::Util::HexToMd5(expected, Md5Hex(body).c_str());
    ASSERT_TRUE(
        Duvaz::SyncToMemory(&block, expected, location.servers.Get(), location.path.c_str(), nullptr));
    ASSERT_EQ(block.size, body.size());
    EXPECT_EQ(std::memcmp(block.bytes, body.data(), body.size()), 0);

    // One flipped bit is enough to make the same body a mismatch; the block must then keep the
    // content of the first download.
    expected[0] ^= 1;
    EXPECT_FALSE(
        Duvaz::SyncToMemory(&block, expected, location.servers.Get(), location.path.c_str(), nullptr));
    EXPECT_EQ(block.size, body.size()) << "a failed download leaves the block alone";
}

// Covers a success, a 404 and a URL that cannot be posted to, then searches the log for what it
// must and must not hold.
TEST_F(DownloadTest, PostsMapTheirOutcomeAndLogNoBodies) {
    TestServer server([](const RecordedRequest& request) {
        return request.target == "/missing" ? Reply::Status(404) : Reply::Ok("answer-text");
    });
    std::string response;
    EXPECT_EQ(Duvaz::PostTo(server.Url("/post?token=secret-query").c_str(), "secret-body", "application/json",
                            &response),
              Duvaz::kPostOk);
    EXPECT_EQ(response, "answer-text");
    ASSERT_FALSE(server.Requests().empty());
    // Searching backwards from position 0 finds the text only at the very start, so this tests a
    // prefix.
    EXPECT_EQ(server.Requests().front().body.rfind("secret-body", 0), 0u);
    EXPECT_EQ(server.Requests().front().method, "POST");

    response.clear();
    EXPECT_EQ(Duvaz::PostTo(server.Url("/missing").c_str(), "x", "text/plain", &response),
              Duvaz::kPostNotFound);
    // The request does not complete with this scheme, so the answer is not-connected whatever its
    // result code.
    EXPECT_EQ(Duvaz::PostTo("ftp://127.0.0.1/none", "x", "text/plain", &response), Duvaz::kPostNotConnected);

    const std::string log = DownloadLog();
    // Both "secret-body" and "answer-text" are 11 characters long, hence the two sizes; the URL
    // appears up to its question mark.
    EXPECT_NE(
        log.find("PostTo succeeded status: 0 for url: " + server.Url("/post") + "\nPost Data: 11 bytes\n"),
        std::string::npos);
    EXPECT_NE(log.find("Post Response: 11 bytes\n"), std::string::npos);
    EXPECT_EQ(log.find("secret-body"), std::string::npos);
    EXPECT_EQ(log.find("secret-query"), std::string::npos) << "the URL is logged without its query";
    EXPECT_EQ(log.find("answer-text"), std::string::npos);
}

// Needs no fixture, as the mapping uses neither settings nor network. The codes are plain numbers
// here, so a renumbered constant on either side fails the test; 1, 4, 11 and 13 take the default
// branch.
TEST(DownloadPostErrors, ResultCodesMapToPostErrors) {
    const struct {
        int32_t code;
        int32_t error;
    } cases[] = {{0, 0},     {9, 0},    {2, 2202}, {3, 2203}, {5, 2204}, {6, 2205},  {10, 2206},
                 {12, 2207}, {7, 2201}, {8, 2201}, {1, 2200}, {4, 2200}, {11, 2200}, {13, 2200}};
    for (const auto& c : cases) {
        EXPECT_EQ(Duvaz::PostErrorOfResult(c.code), c.error) << c.code;
    }
}

}  // namespace

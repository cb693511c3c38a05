/*
 * Checks the upload from both ends: the pure helpers against literal expected text, and
 * UploadReport against a local server whose handler records what arrives. The handler's answer is
 * set by each test, and a request counter shows whether anything reached the server at all.
 * Failures are judged by the flag, the status and the error text together, so a wrong message
 * fails a test as surely as a wrong result.
 */
#include "report-dialog/Package/Upload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "System/URL/TestServer.h"
#include "report-dialog/Package/SendReport.h"

namespace {

using Zentrova::URL::Test::RecordedRequest;
using Zentrova::URL::Test::Reply;
using Zentrova::URL::Test::TestServer;

TEST(UploadForm, TheBoundaryAndTheBody) {
    // 978307200 is 2001-01-01 00:00 UTC in Unix time, so only the added 12345 is left in the
    // boundary.
    EXPECT_EQ(UploadBoundary(978307200 + 12345), "_boundary_12345");
    // The explicit length keeps the zero byte; a plain C string would end after "PK".
    const std::string bytes("PK\0\1", 4);
    EXPECT_EQ(MultipartBody("_boundary_7", "ZentrovaError.zip", bytes),
              "--_boundary_7\r\n"
              "Content-Disposition: form-data; name=\"file\"; filename=\"ZentrovaError.zip\"\r\n"
              "Content-Type: application/octet-stream\r\n"
              "Content-Transfer-Encoding: binary\r\n\r\n" +
                  bytes + "\r\n--_boundary_7--\r\n");
}

TEST(UploadForm, TheEndpoint) {
    CReport report;
    EXPECT_EQ(ReportUploadUrl(report, "http://reports.example:3724/submit"), "http://reports.example:3724/submit");
    report.SetField(kFieldProjectId, "127", -1);
    EXPECT_EQ(ReportUploadUrl(report, "http://reports.example:3724/submit"), "http://reports.example:3724/submit/127");
    // The slash is escaped too, so the id stays a single path segment.
    report.SetField(kFieldProjectId, "a b/c", -1);
    EXPECT_EQ(ReportUploadUrl(report, "https://r/submit"), "https://r/submit/a%20b%2Fc");
    // The report's own URL wins over the argument, and the project id, still set here, is not
    // appended to it.
    report.uploadUrl = "http://reports.example/other?x=1";
    EXPECT_EQ(ReportUploadUrl(report, "http://reports.example:3724/submit"), "http://reports.example/other?x=1");
}

TEST(UploadReportTest, OnlyATwoHundredAnswerIsSent) {
    std::atomic<int> status{200};
    RecordedRequest seen;
    std::atomic<int> requests{0};
    TestServer server([&](const RecordedRequest& request) {
        seen = request;
        ++requests;
        return Reply::Status(status);
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/submit/127";
    const std::string bytes("PK\3\4 a package with \0 inside", 29);

    UploadOutcome outcome = UploadReport(bytes, "ZentrovaError.zip", "application/zip", url);
    EXPECT_TRUE(outcome.sent) << outcome.error;
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/submit/127");
    const std::string type = seen.Header("Content-Type");
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=_boundary_", 0), 0u) << type;
    // The boundary depends on the clock, so it is read back from the header and the expected body
    // is built from it.
    const std::string boundary = type.substr(type.find('=') + 1);
    EXPECT_EQ(seen.body, MultipartBody(boundary, "ZentrovaError.zip", bytes));
    EXPECT_FALSE(seen.Has("Expect"));

    for (int answer : {204, 299}) {
        status = answer;
        EXPECT_TRUE(UploadReport(bytes, "f", nullptr, url).sent) << answer;
    }
    // 302 belongs with the failures because a redirect is an answer like any other here.
    for (int answer : {500, 404, 302, 403}) {
        status = answer;
        outcome = UploadReport(bytes, "f", nullptr, url);
        EXPECT_FALSE(outcome.sent) << answer;
        EXPECT_EQ(outcome.status, answer);
        EXPECT_EQ(outcome.error, "the server answered HTTP " + std::to_string(answer));
    }
    // One request for the 200, two for the other successes and four for the failures: a repeated
    // request would raise the count.
    EXPECT_EQ(requests.load(), 7);
}

TEST(UploadReportTest, OnlyHttpAndHttpsAndHttpsSpeaksTls) {
    std::atomic<int> requests{0};
    TestServer server([&](const RecordedRequest&) {
        ++requests;
        return Reply::Ok("");
    });
    const std::string port = std::to_string(server.Port());
    // The server speaks plain HTTP and waits for a request line: the TLS handshake never completes.
    UploadOutcome outcome = UploadReport("x", "f", nullptr, "https://127.0.0.1:" + port + "/submit", 500);
    EXPECT_FALSE(outcome.sent);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_FALSE(outcome.error.empty());
    // The ftp URL names the live server's port, so a request sent in spite of the scheme would
    // show up in the counter below.
    for (const std::string& url : {"ftp://127.0.0.1:" + port + "/x", std::string("file:///etc/passwd"), std::string("not a url")}) {
        outcome = UploadReport("x", "f", nullptr, url);
        EXPECT_FALSE(outcome.sent) << url;
        EXPECT_EQ(outcome.error.rfind("not an http or https URL", 0), 0u) << url;
    }
    EXPECT_EQ(requests.load(), 0);
}

TEST(UploadReportTest, NoServerIsAFailure) {
    const int port = TestServer::DeadPort();
    const UploadOutcome outcome = UploadReport("x", "f", nullptr, "http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_FALSE(outcome.sent);
    EXPECT_FALSE(outcome.error.empty());
}

}  // namespace

// Real HTTP clients (libcurl and the curl program) against the local server on a loopback port.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Duvaz/Http/HttpServer.h"
#include "System/Platform/Process.h"

namespace {

namespace P = Zentrova::Platform;

// The callback that SetUp hands to Listen. Returning true with the response untouched, as for an
// unknown path, gives the client a bare 404; returning false ends the connection without an
// answer. Paths are compared without the query, so "/echo?q=1" lands in the "/echo" branch.
bool Handle(HttpRequest* request, HttpResponse* response) {
    const std::string& path = request->GetPath();
    if (path == "/ok") {
        response->Append("{}");
    } else if (path == "/refuse") {
        return false;
    } else if (path == "/echo") {
        // The verb's numeric value is the index, so the names must stay in the order of the verb
        // values.
        static const char* const kVerbs[] = {"OTHER", "GET", "POST", "PUT", "DELETE"};
        response->Append(kVerbs[request->GetVerb()]);
        response->body += " " + request->GetRawUri() + " q=" + request->GetParameter("q") + " x-test=[";
        std::string headers = request->GetHeaderText();
        size_t at = headers.find("X-Test: ");
        if (at != std::string::npos) {
            // The 8 is the length of "X-Test: ". For "X-Test: v a l" at offset 0 the newline is at
            // 13, and 13 - 0 - 8 leaves the five characters "v a l". The tests expect no carriage
            // return before the bracket, so header lines must end in a bare newline here.
            response->body += headers.substr(at + 8, headers.find('\n', at) - at - 8);
        }
        response->body += "] " + std::to_string(request->GetBody().size()) + "\n" + request->GetBody();
    } else if (path == "/created") {
        response->status = 201;
        response->body = "made";
    }
    return true;
}

// One transfer as the client saw it: code is libcurl's own result, status is the server's and
// stays 0 when no answer came.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::vector<std::string> headerLines;
    std::string body;
};

// libcurl may deliver a body in several pieces, so each is appended. Returning anything but the
// full byte count would make it abort the transfer.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
    static_cast<Reply*>(user)->body.append(data, size * count);
    return size * count;
}

// Called once for each complete line, including the status line and the closing empty line, with
// the CR LF kept.
size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
    static_cast<Reply*>(user)->headerLines.emplace_back(data, size * count);
    return size * count;
}

// With no method, libcurl sends GET, or POST when there is a body.
Reply Fetch(uint16_t port, const std::string& target, const char* method = nullptr, const std::string* body = nullptr,
            const std::vector<std::string>& headers = {}) {
    Reply reply;
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps a proxy set in the environment from taking the loopback requests.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    // A header name with no value removes that header. Otherwise libcurl may send "Expect:
    // 100-continue" with a larger body and wait for an interim answer.
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const std::string& header : headers) {
        list = curl_slist_append(list, header.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    if (body != nullptr) {
        // libcurl keeps the pointer and does not copy the data, so body must live until the
        // transfer ends. The size is given separately because the body may contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
    }
    if (method != nullptr) {
        // Replaces only the verb on the request line; the body is still sent the way a POST sends
        // it.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    }
    reply.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

class HttpEndToEnd : public ::testing::Test {
protected:
    // Runs once, before any test starts client threads.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    static void TearDownTestSuite() { curl_global_cleanup(); }

    void SetUp() override {
        // Spreads test processes over bases from 21000 to 50999, so base + 200 still fits 16 bits.
        // Process 1234 gets 21000 + 13574 = 34574.
        const uint16_t base = uint16_t(21000 + (P::CurrentProcessId() * 11) % 30000);
        ASSERT_TRUE(server_.Listen(Handle, nullptr, true, base, uint16_t(base + 200), &port_));
    }
    void TearDown() override { server_.Stop(); }

    HttpProtocol server_;
    uint16_t port_ = 0;
};

TEST_F(HttpEndToEnd, LibcurlSeesExactReplies) {
    Reply ok = Fetch(port_, "/ok");
    ASSERT_EQ(ok.code, CURLE_OK);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.headerLines, (std::vector<std::string>{"HTTP/1.0 200 OK\r\n", "Content-Length: 2\r\n", "\r\n"}));
    EXPECT_EQ(ok.body, "{}");

    Reply missing = Fetch(port_, "/nowhere");
    ASSERT_EQ(missing.code, CURLE_OK);
    // An empty 404 carries no Content-Length, so the end of the connection marks the end of the
    // reply.
    EXPECT_EQ(missing.headerLines, (std::vector<std::string>{"HTTP/1.0 404 Not Found\r\n", "\r\n"}));
    EXPECT_EQ(missing.body, "");

    Reply created = Fetch(port_, "/created", "PUT");
    EXPECT_EQ(created.headerLines, (std::vector<std::string>{"HTTP/1.0 201 Created\r\n", "Content-Length: 4\r\n", "\r\n"}));
    EXPECT_EQ(created.body, "made");

    // Refused: the connection ends with no bytes at all.
    EXPECT_EQ(Fetch(port_, "/refuse").code, CURLE_GOT_NOTHING);
}

TEST_F(HttpEndToEnd, LibcurlRequestsReachTheCallback) {
    // Holds a zero byte and the blank line that normally ends headers: the server has to go by the
    // body's length, not by its content.
    std::string binary("a\0b\r\n\r\nc", 8);
    struct Case {
        const char* method;
        std::string target;
        const std::string* body;
        std::string expected;
    } cases[] = {
        {nullptr, "/echo?q=1&r=2", nullptr, "GET /echo?q=1&r=2 q=1 x-test=[v a l] 0\n"},
        {nullptr, "/echo", &binary, "POST /echo q= x-test=[v a l] 8\n" + binary},
        {"PUT", "/echo?q=put", &binary, "PUT /echo?q=put q=put x-test=[v a l] 8\n" + binary},
        {"DELETE", "/echo", nullptr, "DELETE /echo q= x-test=[v a l] 0\n"},
    };
    for (const Case& c : cases) {
        Reply reply = Fetch(port_, c.target, c.method, c.body, {"X-Test: v a l"});
        ASSERT_EQ(reply.code, CURLE_OK) << c.target;
        EXPECT_EQ(reply.body, c.expected) << c.target;
        // Index 0 is the status line, so index 1 is the first real header.
        EXPECT_EQ(reply.headerLines.at(1), "Content-Length: " + std::to_string(c.expected.size()) + "\r\n");
    }

    // A body of 1048576 bytes, far more than a single network read is likely to bring.
    std::string large(1 << 20, 'L');
    Reply big = Fetch(port_, "/echo", nullptr, &large);
    ASSERT_EQ(big.code, CURLE_OK);
    EXPECT_EQ(big.body, "POST /echo q= x-test=[] " + std::to_string(large.size()) + "\n" + large);
}

TEST_F(HttpEndToEnd, ConcurrentLibcurlClients) {
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 16; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Each request gets its own number, since i stays below 100: thread 3, request 7
                // asks for 307. A reply delivered to the wrong client would not match.
                std::string target = "/echo?q=" + std::to_string(t * 100 + i);
                Reply reply = Fetch(port_, target);
                good += reply.code == CURLE_OK &&
                        reply.body == "GET " + target + " q=" + std::to_string(t * 100 + i) + " x-test=[] 0\n";
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(good, 16 * 25);
}

// The curl program's whole output with -i: status line, headers, empty line and body, as sent.
std::string RunCurl(const std::vector<std::string>& arguments) {
    std::string curl;
    if (!P::FindOnPath("curl", &curl)) {
        // Failures come back as marker text, so the comparison in the test fails and shows the
        // reason.
        return "<no curl>";
    }
    P::SpawnRequest request;
    request.executable = curl;
    request.arguments = {"curl", "-s", "-i", "--noproxy", "*", "--max-time", "10"};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.captureOutput = true;
    int32_t pid = 0;
    int output = -1;
    if (!P::SpawnProcess(request, &pid, &output)) {
        return "<no start>";
    }
    std::string text;
    char buffer[4096];
    // The output is drained before the wait below; a child blocked on a full pipe would never
    // exit.
    while (true) {
        long n = P::ReadAvailable(output, buffer, sizeof(buffer), 15000);
        if (n <= 0) {
            break;
        }
        text.append(buffer, size_t(n));
    }
    P::CloseProcessDescriptor(output);
    // Starts at -1 so that an exit code that was never filled in does not pass for success.
    int32_t code = -1;
    P::WaitChild(pid, -1, &code);
    return code == 0 ? text : "<curl exit " + std::to_string(code) + ">" + text;
}

TEST_F(HttpEndToEnd, CurlProgramSeesExactReplies) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    EXPECT_EQ(RunCurl({base + "/ok"}), "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(RunCurl({base + "/missing"}), "HTTP/1.0 404 Not Found\r\n\r\n");
    // The 47 bytes are 40 for the echoed line with its newline and 7 for "payload".
    EXPECT_EQ(RunCurl({"-X", "POST", "-H", "X-Test: from curl", "--data-binary", "payload", base + "/echo?q=z"}),
              "HTTP/1.0 200 OK\r\nContent-Length: 47\r\n\r\nPOST /echo?q=z q=z x-test=[from curl] 7\npayload");
}

}  // namespace

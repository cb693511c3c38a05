/*
 * Exercises the HTTP client end to end against a TestServer on the loopback address, and the
 * buffers, the URL parser and the browser opener on their own. Most client tests follow one path:
 * a handler decides the reply, a Fetch or RecordingCallback carries the request, and the test then
 * compares the callback's result with what the server logged. Asynchronous transfers must be
 * waited for before their results are read, since Complete runs on another thread. Some tests
 * change process-wide state, namely the User-Agent and PATH, and put it back themselves.
 */
#include "System/URL/URL.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "System/Error/Error.h"
#include "System/URL/TestServer.h"

namespace Zentrova::URL {
namespace {

using Test::Reply;
using Test::RecordedRequest;
using Test::TestServer;

constexpr uint32_t kTimeout = 5000;

// One request with its buffer, synchronous unless a test changes that. The raw pointer http
// aliases the object owned by callback, so it is valid as long as callback still holds it.
struct Fetch {
    std::shared_ptr<StringBuffer> buffer = std::make_shared<StringBuffer>();
    CallbackPtr callback;
    HttpCallback* http = nullptr;

    explicit Fetch(uint32_t timeoutMs = kTimeout, const char* method = "GET", const char* body = nullptr,
                   const char* type = nullptr) {
        Request(&callback, method, body, type, buffer, timeoutMs);
        // The static cast is sound because Request creates an HttpCallback or a class derived from
        // it.
        http = static_cast<HttpCallback*>(callback.get());
    }
    bool Send(const std::string& url) { return SendRequest(url.c_str(), callback); }
    int32_t Result() const { return http->result; }
    const std::string& Text() const { return buffer->Text(); }
};

// Records every call the client makes, and on which thread.
class RecordingCallback : public HttpCallback {
public:
    // Asynchronous from the start, unlike its base, so tests must call Wait before they look at
    // the records.
    explicit RecordingCallback(uint32_t timeoutMs) : HttpCallback(timeoutMs) { synchronous = false; }

    void Complete(int32_t code) override {
        Note("Complete(" + std::to_string(code) + ")");
        // The call is noted before the base class runs, because the base wakes Wait and the test
        // may read the list straight away.
        HttpCallback::Complete(code);
    }
    void OnSuccessStatus() override { Note("Success"); }
    void SetContentLength(int64_t length) override {
        Note("Length(" + std::to_string(length) + ")");
        HttpCallback::SetContentLength(length);
    }
    void SetStatusCode(int32_t status) override {
        Note("Status(" + std::to_string(status) + ")");
        HttpCallback::SetStatusCode(status);
    }
    bool OnData(const uint8_t* bytes, uint32_t length) override {
        Note("Data");
        // Collects the bytes here and does not call the base class, so no buffer is needed and
        // neither the range nor the cancel flag has an effect on the data.
        data.append(reinterpret_cast<const char*>(bytes), length);
        return refuse ? false : true;
    }

    // The calls in order, runs of Data shown once.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }

    std::mutex lock;
    std::vector<std::string> calls;
    std::vector<std::thread::id> threads;
    std::string data;
    bool refuse = false;

private:
    void Note(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        // The thread is recorded even for a Data call that is not listed again, so threads can be
        // longer than calls.
        threads.push_back(std::this_thread::get_id());
        // How many blocks a body arrives in varies from run to run; folding them gives a list that
        // can be compared exactly.
        if (call == "Data" && !calls.empty() && calls.back() == "Data") {
            return;
        }
        calls.push_back(call);
    }
};

// Puts what the server saw into the body, so a test can check method and target from the client's
// side.
Reply Echo(const RecordedRequest& request) {
    return Reply::Ok(request.method + " " + request.target);
}

TEST(UrlClient, GetSendsHeadersCookieAndUserAgent) {
    TestServer server(Echo);
    Fetch fetch;
    auto* http = fetch.http;
    http->headers["X-Probe"] = "one";
    http->cookie = {"session", "abc"};
    SetUserAgent("agent/42");
    const bool ok = fetch.Send(server.Url("/doc?x=1"));
    // Restored before the checks, since a failing ASSERT leaves the test early and would pass the
    // changed agent on to later tests.
    SetUserAgent(nullptr);

    EXPECT_TRUE(ok);
    EXPECT_EQ(fetch.Result(), kResultSuccess);
    EXPECT_EQ(http->statusCode, 200);
    EXPECT_EQ(fetch.Text(), "GET /doc?x=1");
    ASSERT_EQ(server.Count(), 1u);
    const RecordedRequest request = server.Requests()[0];
    EXPECT_EQ(request.Header("X-Probe"), "one");
    EXPECT_EQ(request.Header("Cookie"), "session=abc");
    EXPECT_EQ(request.Header("User-Agent"), "agent/42");
    // The default range of -1 to -1 asks for the whole entity and sends no header.
    EXPECT_FALSE(request.Has("Range"));
    EXPECT_EQ(GetUserAgent(), "Zentrova Web Client");
}

TEST(UrlClient, CallerHeadersReplaceBuiltInOnes) {
    TestServer server(Echo);
    Fetch fetch;
    // Written in lower case on purpose: the built-in header must give way whatever the letter
    // case.
    fetch.http->headers["user-agent"] = "mine";
    EXPECT_TRUE(fetch.Send(server.Url("/")));
    EXPECT_EQ(server.Requests()[0].Header("User-Agent"), "mine");
}

TEST(UrlClient, PostBodiesEndInCrLfWithTheirContentType) {
    TestServer server(Echo);
    struct Case {
        const char* method;
        const char* body;
        const char* type;
        const char* sentBody;
        const char* sentType;  // null: no Content-type at all
    };
    // The client appends a line break to a body, so "a=1" is received as 5 bytes. The type falls
    // back to "text/html" when a body comes without one.
    const Case cases[] = {
        {"POST", "a=1", nullptr, "a=1\r\n", "text/html"},
        {"POST", "{}", "application/json", "{}\r\n", "application/json"},
        {"PUT", "x", nullptr, "x\r\n", "text/html"},
        {"GET", "a=1", nullptr, "", nullptr},  // a GET never carries a body
        {"POST", nullptr, nullptr, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + (c.body != nullptr ? c.body : "(none)"));
        // The server is shared by the cases and its log keeps growing, so this case's request is
        // the one at index before.
        const size_t before = server.Count();
        Fetch fetch(kTimeout, c.method, c.body, c.type);
        EXPECT_TRUE(fetch.Send(server.Url("/post")));
        ASSERT_EQ(server.Count(), before + 1);
        const RecordedRequest request = server.Requests()[before];
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.body, c.sentBody);
        if (c.sentType != nullptr) {
            EXPECT_EQ(request.Header("Content-type"), c.sentType);
        } else {
            EXPECT_FALSE(request.Has("Content-type"));
        }
        // libcurl can add "Expect: 100-continue" to a request with a body by itself. This server
        // sends no interim reply, so the client would sit waiting for one.
        EXPECT_FALSE(request.Has("Expect"));
    }
}

TEST(UrlClient, RangeIsSentAndTheBufferStopsAtItsEnd) {
    const std::string entity(500, 'r');
    // The handler ignores the Range header and sends the full 500 bytes, so the cut at 100 has to
    // come from the callback and not from the server.
    TestServer server([&](const RecordedRequest&) { return Reply::Ok(entity); });
    for (const bool synchronous : {true, false}) {
        SCOPED_TRACE(synchronous ? "synchronous" : "asynchronous");
        Fetch fetch;
        fetch.http->range = {0, 99};
        fetch.http->synchronous = synchronous;
        const bool ok = fetch.Send(server.Url("/big"));
        // Returns at once for the synchronous pass, where complete is already set.
        fetch.callback->Wait();
        EXPECT_EQ(ok, !synchronous);  // stopped is not success
        EXPECT_EQ(fetch.Result(), kResultStopped);
        EXPECT_EQ(fetch.Text(), entity.substr(0, 100));
        EXPECT_EQ(server.Requests().back().Header("Range"), "bytes=0-99");
    }
}

TEST(UrlClient, RequestsThatCannotBeBuiltAreNotSent) {
    TestServer server(Echo);
    struct Case {
        const char* name;
        std::string url;
        std::function<void(HttpCallback*)> setup;
    };
    // Each row spoils one part of a request that would otherwise be fine: the range, the URL, a
    // header or the method.
    const Case cases[] = {
        {"reversed range", server.Url("/"),
         [](HttpCallback* h) {
             h->range = {10, 5};
         }},
        {"file scheme", "file:///etc/passwd", [](HttpCallback*) {}},
        {"ftp scheme", "ftp://127.0.0.1/x", [](HttpCallback*) {}},
        {"not a URL", "no scheme here", [](HttpCallback*) {}},
        {"header with a line break", server.Url("/"),
         [](HttpCallback* h) { h->headers["X-Evil"] = "a\r\nX-Injected: 1"; }},
        {"method with a space", server.Url("/"),
         [](HttpCallback* h) { h->method = "GET /other HTTP/1.1\r\n"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool synchronous : {true, false}) {
            Fetch fetch;
            fetch.http->synchronous = synchronous;
            c.setup(fetch.http);
            EXPECT_FALSE(fetch.Send(c.url));
            // A request that cannot be built fails without Complete, so the flag stays false and a
            // Wait here would block.
            EXPECT_FALSE(fetch.http->complete);
        }
    }
    // The server is running and the rows with a usable URL point at it, so an empty log shows that
    // nothing was sent.
    EXPECT_EQ(server.Count(), 0u);
}

TEST(UrlClient, StatusCodesMapOntoResults) {
    TestServer server([](const RecordedRequest& request) {
        // The path names the status to answer with: "/404" gives 404.
        return Reply::Status(std::stoi(request.target.substr(1)));
    });
    const std::pair<int, int32_t> cases[] = {
        {200, kResultSuccess}, {201, kResultSuccess},  {204, kResultSuccess},    {304, kResultNotModified},
        {400, kResultBadRequest}, {403, kResultForbidden}, {404, kResultNotFound}, {500, kResultFailed},
        {302, kResultFailed},  // a redirect without a Location is an answer like any other
    };
    for (const auto& [status, code] : cases) {
        SCOPED_TRACE(status);
        Fetch fetch;
        // For a synchronous request the return value is true just for result 0, so 304 comes back
        // false although the server answered.
        EXPECT_EQ(fetch.Send(server.Url("/" + std::to_string(status))), code == kResultSuccess);
        EXPECT_EQ(fetch.Result(), code);
        EXPECT_EQ(fetch.http->statusCode, status);
    }
}

TEST(UrlClient, ContentLengthIsSixtyFourBits) {
    TestServer server([](const RecordedRequest&) {
        Reply reply;
        reply.mode = Reply::Mode::kRaw;
        // Announces five billion bytes, more than 32 bits can hold (4,294,967,295 at most), but
        // sends 5 and closes.
        reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\nhello";
        return reply;
    });
    auto callback = std::make_shared<RecordingCallback>(kTimeout);
    // True means no more than that the transfer was started; its failure shows up later in the
    // result.
    ASSERT_TRUE(SendRequest(server.Url("/huge").c_str(), callback));
    callback->Wait();
    const std::vector<std::string> calls = callback->Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Length(5000000000)"), calls.end());
    EXPECT_EQ(callback->data, "hello");
    EXPECT_EQ(callback->result, kResultNotConnected);  // the connection closed early
}

TEST(UrlClient, ResponsesThatAreNotHttpFail) {
    TestServer server([](const RecordedRequest&) {
        Reply reply;
        reply.mode = Reply::Mode::kRaw;
        reply.raw = "SSH-2.0-OpenSSH\r\n";
        return reply;
    });
    Fetch fetch;
    EXPECT_FALSE(fetch.Send(server.Url("/")));
    EXPECT_EQ(fetch.Result(), kResultFailed);
    // The field starts at 0, so -1 shows that the client did report a status for an answer without
    // an HTTP status line.
    EXPECT_EQ(fetch.http->statusCode, -1);
}

TEST(UrlClient, SilentServerTimesOut) {
    // The connection is accepted and held open without a byte, so it is the client's 300 ms limit
    // that ends the wait. The hanging workers are released when the server is destroyed.
    TestServer server([](const RecordedRequest&) { return Reply::Hang(); });
    for (const bool synchronous : {true, false}) {
        SCOPED_TRACE(synchronous ? "synchronous" : "asynchronous");
        Fetch fetch(300);
        fetch.http->synchronous = synchronous;
        const bool ok = fetch.Send(server.Url("/slow"));
        fetch.callback->Wait();
        EXPECT_EQ(ok, !synchronous);
        EXPECT_EQ(fetch.Result(), kResultTimedOut);
    }
}

TEST(UrlClient, SlowButSteadyTransferIsNotCutByTheTimeOut) {
    // The time-out is a limit on silence, not on the whole transfer.
    TestServer server([](const RecordedRequest&) {
        Reply reply = Reply::Ok("late but fine");
        // 150 ms of silence, well inside the 400 ms the request allows.
        reply.delayMs = 150;
        return reply;
    });
    Fetch fetch(400);
    EXPECT_TRUE(fetch.Send(server.Url("/")));
    EXPECT_EQ(fetch.Text(), "late but fine");
}

TEST(UrlClient, RefusedConnectionFails) {
    // The port was bound and closed again without listening, so the connection is refused at once
    // and the result is a plain failure, not a time-out.
    const std::string url = "http://127.0.0.1:" + std::to_string(TestServer::DeadPort()) + "/";
    for (const bool synchronous : {true, false}) {
        Fetch fetch;
        fetch.http->synchronous = synchronous;
        const bool ok = fetch.Send(url);
        fetch.callback->Wait();
        EXPECT_EQ(ok, !synchronous);
        EXPECT_EQ(fetch.Result(), kResultFailed);
    }
}

TEST(UrlClient, RedirectsAreFollowed) {
    TestServer server([](const RecordedRequest& request) {
        if (request.target == "/start") {
            return Reply::Redirect(302, "/middle");
        }
        if (request.target == "/middle") {
            return Reply::Redirect(307, "/final");
        }
        return Echo(request);
    });
    Fetch fetch;
    EXPECT_TRUE(fetch.Send(server.Url("/start")));
    EXPECT_EQ(fetch.Text(), "GET /final");
    EXPECT_EQ(fetch.http->statusCode, 200);
    // The start, the middle and the final address: two redirects make three requests, and the
    // status left in the callback is that of the last.
    EXPECT_EQ(server.Count(), 3u);
}

TEST(UrlClient, PostRedirectedBy303BecomesGet) {
    TestServer server([](const RecordedRequest& request) {
        return request.target == "/form" ? Reply::Redirect(303, "/done") : Echo(request);
    });
    Fetch fetch(kTimeout, "POST", "a=1");
    EXPECT_TRUE(fetch.Send(server.Url("/form")));
    EXPECT_EQ(fetch.Text(), "GET /done");
    // Index 0 is the POST itself; index 1 is the request that followed the redirect, which must
    // have lost the body along with its content type.
    const RecordedRequest second = server.Requests()[1];
    EXPECT_TRUE(second.body.empty());
    EXPECT_FALSE(second.Has("Content-type"));
}

TEST(UrlClient, RedirectToAnotherServerDropsCredentials) {
    // Declared before server, whose handler refers to it, so it is destroyed after that server's
    // threads have been joined.
    TestServer other(Echo);
    TestServer server([&](const RecordedRequest&) { return Reply::Redirect(302, other.Url("/landing")); });
    Fetch fetch;
    fetch.http->headers["Authorization"] = "Bearer secret";
    fetch.http->cookie = {"id", "1"};
    EXPECT_TRUE(fetch.Send(server.Url("/")));
    EXPECT_EQ(fetch.Text(), "GET /landing");
    EXPECT_EQ(server.Requests()[0].Header("Authorization"), "Bearer secret");
    const RecordedRequest landed = other.Requests()[0];
    EXPECT_FALSE(landed.Has("Authorization"));
    EXPECT_FALSE(landed.Has("Cookie"));
}

TEST(UrlClient, RedirectToARefusedSchemeIsNotFollowed) {
    TestServer server([](const RecordedRequest&) {
        Reply reply = Reply::Redirect(302, "file:///etc/passwd");
        // The redirect's own body must not reach the caller's buffer either, which the empty text
        // below confirms.
        reply.body = "moved";
        return reply;
    });
    Fetch fetch;
    EXPECT_FALSE(fetch.Send(server.Url("/")));
    EXPECT_EQ(fetch.Result(), kResultFailed);
    EXPECT_EQ(fetch.http->statusCode, 302);
    EXPECT_TRUE(fetch.Text().empty());
    EXPECT_EQ(server.Count(), 1u);
}

TEST(UrlClient, RedirectLoopStopsAfterTheLimit) {
    TestServer server([](const RecordedRequest& request) {
        const int hop = std::stoi(request.target.substr(1));
        // Each answer points one further, so no address repeats and only the hop limit can end the
        // chain.
        return Reply::Redirect(302, "/" + std::to_string(hop + 1));
    });
    Fetch fetch;
    EXPECT_FALSE(fetch.Send(server.Url("/0")));
    EXPECT_EQ(fetch.Result(), kResultFailed);
    EXPECT_EQ(fetch.http->statusCode, 302);
    // The first request "/0" plus ten followed redirects, up to "/10", make 11. The eleventh
    // answer is a 302 as well, and that status is what remains.
    EXPECT_EQ(server.Count(), static_cast<size_t>(kMaxRedirects + 1));
}

TEST(UrlClient, RedirectTargetsAreChecked) {
    struct Case {
        const char* from;
        const char* to;
        bool allowed;
    };
    // A relative target keeps the scheme it came from, so it is allowed from https. The row in
    // capitals checks that the scheme is compared without regard to letter case.
    const Case cases[] = {
        {"http://a.test/x", "/y", true},
        {"http://a.test/x", "https://b.test/", true},
        {"https://a.test/x", "https://b.test/", true},
        {"https://a.test/x", "/relative", true},
        {"https://a.test/x", "http://a.test/x", false},
        {"https://a.test/x", "HTTP://a.test/x", false},
        {"http://a.test/x", "file:///etc/passwd", false},
        {"http://a.test/x", "ftp://a.test/", false},
        {"http://a.test/x", "gopher://a.test/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(RedirectAllowed(c.from, c.to), c.allowed);
    }
}

TEST(UrlClient, AsynchronousCallbacksRunInOrderOnTheDownloadThread) {
    TestServer server([](const RecordedRequest&) { return Reply::Ok(std::string(100000, 'd')); });
    auto callback = std::make_shared<RecordingCallback>(kTimeout);
    ASSERT_TRUE(SendRequest(server.Url("/a").c_str(), callback));
    callback->Wait();
    // Data appears once although 100000 bytes may come in many blocks. The size check below makes
    // sure that none of them were lost.
    const std::vector<std::string> expected = {"Status(200)", "Success", "Length(100000)", "Data",
                                               "Complete(0)"};
    EXPECT_EQ(callback->Calls(), expected);
    EXPECT_EQ(callback->data.size(), 100000u);
    // Read without the lock: Complete is the last call and was noted before Wait could return. The
    // ids must equal one another and differ from the test's own thread.
    for (const std::thread::id& id : callback->threads) {
        EXPECT_NE(id, std::this_thread::get_id());
        EXPECT_EQ(id, callback->threads[0]);
    }
}

TEST(UrlClient, ManyAsynchronousRequestsAllComplete) {
    TestServer server(Echo);
    // Each element is built separately, so the twelve requests share neither a buffer nor a
    // callback. They are all started before the first Wait.
    std::vector<Fetch> fetches(12);
    for (size_t i = 0; i < fetches.size(); ++i) {
        fetches[i].http->synchronous = false;
        ASSERT_TRUE(fetches[i].Send(server.Url("/n" + std::to_string(i))));
    }
    for (size_t i = 0; i < fetches.size(); ++i) {
        fetches[i].callback->Wait();
        EXPECT_EQ(fetches[i].Result(), kResultSuccess);
        // The index in the path shows that no answer ended up in another request's buffer.
        EXPECT_EQ(fetches[i].Text(), "GET /n" + std::to_string(i));
    }
}

TEST(UrlClient, RefusedDataAndCancelStopTheTransfer) {
    TestServer server([](const RecordedRequest& request) {
        return request.target == "/hang" ? Reply::Hang() : Reply::Ok("payload");
    });
    auto refusing = std::make_shared<RecordingCallback>(kTimeout);
    refusing->refuse = true;
    // Starting succeeds; the refusal happens later on the download thread and is seen in the
    // result alone.
    ASSERT_TRUE(SendRequest(server.Url("/data").c_str(), refusing));
    refusing->Wait();
    EXPECT_EQ(refusing->result, kResultBufferRefused);

    Fetch cancelled;
    cancelled.http->synchronous = false;
    ASSERT_TRUE(cancelled.Send(server.Url("/hang")));
    // Set from the test's thread while the server stays silent, so the client has to notice the
    // flag without any data arriving. If it did not, the 5000 ms limit would give kResultTimedOut
    // instead.
    cancelled.http->cancelled = true;
    cancelled.callback->Wait();
    EXPECT_EQ(cancelled.Result(), kResultStopped);
}

TEST(UrlClient, HostHeaderWithAnAddressSpeaksToTheName) {
    TestServer server(Echo);
    Fetch fetch;
    // The URL keeps the numeric address, while the header asks for the name with the same port;
    // the server must see the name.
    const std::string named = "localhost:" + std::to_string(server.Port());
    fetch.http->headers["Host"] = named;
    EXPECT_TRUE(fetch.Send(server.Url("/named")));
    EXPECT_EQ(server.Requests()[0].Header("Host"), named);
}

TEST(UrlClient, UnsafeCharactersAreEscaped) {
    TestServer server(Echo);
    Fetch fetch;
    EXPECT_TRUE(fetch.Send(server.Url("/a file#1%20x%zz")));
    // The space becomes %20 and the # becomes %23. The valid escape %20 is kept, but the % before
    // "zz" is no escape and turns into %25.
    EXPECT_EQ(fetch.Text(), "GET /a%20file%231%20x%25zz");
}

TEST(UrlClient, ResetPreparesARetry) {
    TestServer server(Echo);
    Fetch fetch;
    EXPECT_TRUE(fetch.Send(server.Url("/one")));
    ResetDownloadState(fetch.callback);
    EXPECT_FALSE(fetch.http->complete);
    EXPECT_TRUE(fetch.Text().empty());
    // Without the reset, complete would still be true from the first transfer and OnData would
    // drop the new bytes.
    EXPECT_TRUE(fetch.Send(server.Url("/two")));
    EXPECT_EQ(fetch.Text(), "GET /two");
}

TEST(UrlBuffers, RawAndFileBuffersKeepTheBytes) {
    TestServer server([](const RecordedRequest&) { return Reply::Ok(std::string(70000, 'f') + "end"); });

    auto raw = std::make_shared<RawBuffer>();
    CallbackPtr callback;
    Get(&callback, raw, kTimeout);
    ASSERT_TRUE(SendRequest(server.Url("/").c_str(), callback));
    ASSERT_EQ(raw->GetSize(), 70003);
    // The three bytes after the run of 70000 show that the blocks were joined in order up to the
    // very end.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw->Data()) + 70000, 3), "end");
    raw->Reset();
    EXPECT_EQ(raw->GetSize(), 0);

    char folder[] = "/tmp/url-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so folder has to be a writable array
    // and not a pointer to a literal.
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/nested/deeper/file.bin";
    auto file = std::make_shared<FileBuffer>(path);
    // Must come before the request, as the buffer takes no data until it is open. Neither "nested"
    // nor "deeper" exists yet, so opening has to create them.
    ASSERT_TRUE(file->Open());
    Get(&callback, file, kTimeout);
    ASSERT_TRUE(SendRequest(server.Url("/").c_str(), callback));
    EXPECT_EQ(std::filesystem::file_size(path), 70003u);
    EXPECT_FALSE(file->Write(reinterpret_cast<const uint8_t*>("x"), 1));  // closed by Complete
    std::filesystem::remove_all(folder);
}

// A file that cannot be opened gives an empty string, so callers compare against text that is not
// empty.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(UrlBuffers, FileBufferWritesThroughTheFileLayer) {
    char folder[] = "/tmp/url-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string root = folder;
    // Differs from the path used below in its first letter, to check that this folder is reused
    // and no second one is made.
    std::filesystem::create_directory(root + "/Nested");
    const auto bytes = [](const char* text) { return reinterpret_cast<const uint8_t*>(text); };

    // The file layer reuses a folder whose name differs only in case.
    FileBuffer file(root + "/nested/file.bin");
    EXPECT_FALSE(file.Write(bytes("x"), 1));  // not open yet
    ASSERT_TRUE(file.Open());
    EXPECT_TRUE(file.Write(bytes("abcdef"), 6));
    file.Reset();
    EXPECT_EQ(file.GetSize(), 0);
    EXPECT_TRUE(file.Write(bytes("XY"), 2));
    file.Finish();
    // Reset goes back to the start but does not shorten the file: "XY" replaces "ab" and the old
    // "cdef" remains.
    EXPECT_EQ(ReadAll(root + "/Nested/file.bin"), "XYcdef");
    EXPECT_FALSE(std::filesystem::exists(root + "/nested"));

    // Open again truncates.
    ASSERT_TRUE(file.Open());
    EXPECT_TRUE(file.Write(bytes("z"), 1));
    file.Finish();
    EXPECT_EQ(ReadAll(root + "/Nested/file.bin"), "z");

    // A file where the folder should be.
    std::ofstream(root + "/plain") << "p";
    // Needs "plain" to be a folder, which cannot be made as a file has that name. Open must fail,
    // and a later Write must fail with it.
    FileBuffer blocked(root + "/plain/file.bin");
    EXPECT_FALSE(blocked.Open());
    EXPECT_FALSE(blocked.Write(bytes("x"), 1));
    std::filesystem::remove_all(root);
}

TEST(UrlBrowser, OpensWebAddressesThroughTheDesktopOpener) {
    char folder[] = "/tmp/url-browser-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string root = folder;
    const std::string record = root + "/arguments";
    {
        // Records its arguments, one a line; fails for an address that says so.
        std::ofstream opener(root + "/xdg-open");
        opener << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record
               << "'; done\ncase \"$1\" in *fail*) exit 3;; esac\nexit 0\n";
    }
    // The block above has closed the stream by now; Linux refuses to run a file that is still open
    // for writing.
    std::filesystem::permissions(root + "/xdg-open", std::filesystem::perms::owner_all);
    const char* oldPath = std::getenv("PATH");
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    const std::string savedPath = oldPath != nullptr ? oldPath : "";
    // The test's folder goes first, so its script is found ahead of a real opener, while the
    // shell's own tools can still be found.
    setenv("PATH", (root + ":" + savedPath).c_str(), 1);

    // The space, the semicolon and the $(id) must arrive untouched in a single argument, which
    // holds only if no shell interprets the address.
    EXPECT_TRUE(OpenInBrowser("https://example.com/a b;$(id)"));
    EXPECT_FALSE(OpenInBrowser("http://example.com/fail"));
    EXPECT_FALSE(OpenInBrowser("file:///etc/passwd"));
    EXPECT_FALSE(OpenInBrowser("--help"));
    EXPECT_FALSE(OpenInBrowser(nullptr));
    // Two lines for five calls: the file address, the option-like text and null were turned down
    // before the opener ran, while the failing address did reach it.
    EXPECT_EQ(ReadAll(record), "https://example.com/a b;$(id)\nhttp://example.com/fail\n");

    // Without the old entries in PATH an installed opener cannot be found, so the call below fails
    // instead of opening a real browser.
    setenv("PATH", root.c_str(), 1);
    std::filesystem::remove(root + "/xdg-open");
    EXPECT_FALSE(OpenInBrowser("https://example.com/"));  // no opener
    setenv("PATH", savedPath.c_str(), 1);
    std::filesystem::remove_all(root);
}

TEST(UrlBuffers, ExpectedSizeIsBoundedByTheRange) {
    // Stores the size passed to Reserve and does nothing else, so the callback's arithmetic can be
    // tested without a server.
    struct SizeProbe : IDownloadBuffer {
        int64_t reserved = -1;
        int64_t GetSize() override { return 0; }
        void Reserve(int64_t size) override { reserved = size; }
        bool Write(const uint8_t*, uint32_t) override { return true; }
        void Finish() override {}
        void Reset() override {}
    };
    auto probe = std::make_shared<SizeProbe>();
    HttpCallback callback(kTimeout);
    callback.buffer = probe;
    callback.SetContentLength(1000);
    EXPECT_EQ(probe->reserved, 1000);
    callback.range = {100, 199};
    callback.SetContentLength(1000);
    // The range 100 to 199 includes both ends: 199 - 100 + 1 = 100 bytes out of the 1000
    // announced.
    EXPECT_EQ(probe->reserved, 100);
}

TEST(UrlParse, Cases) {
    struct Case {
        const char* text;
        bool ok;
        int32_t scheme;
        const char* host;
        int32_t port;
        const char* path;
    };
    // The refused rows cover, in order, a missing slash, a port of six digits, port 0, an empty
    // port, an unknown scheme, an empty host, empty text and null. The accepted ones show that the
    // host keeps its letter case and that a later slash or query stays in the path.
    const Case cases[] = {
        {"http://example.com", false, 0, "", 0, ""},
        {"http://example.com/", true, kSchemeHttp, "example.com", 80, "/"},
        {"HTTPS://EXAMPLE.COM:8443/x", true, kSchemeHttps, "EXAMPLE.COM", 8443, "/x"},
        {"https://h/a/b?c=/d", true, kSchemeHttps, "h", 443, "/a/b?c=/d"},
        {"file:///tmp/x", true, kSchemeFile, "", 0, "/tmp/x"},
        {"http://h:123456/", false, 0, "", 0, ""},
        {"http://h:0/", false, 0, "", 0, ""},
        {"http://h:/", false, 0, "", 0, ""},
        {"ftp://h/", false, 0, "", 0, ""},
        {"http:///x", false, 0, "", 0, ""},
        {"", false, 0, "", 0, ""},
        {nullptr, false, 0, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        ParsedUrl parsed;
        ASSERT_EQ(ParseUrl(&parsed, c.text), c.ok);
        // The expected fields of a refused row are fillers and are not compared.
        if (c.ok) {
            EXPECT_EQ(parsed.scheme, c.scheme);
            EXPECT_EQ(parsed.host, c.host);
            EXPECT_EQ(parsed.port, c.port);
            EXPECT_EQ(parsed.path, c.path);
        }
    }
}

TEST(UrlParse, CheckedFormRecordsTheFailure) {
    ParsedUrl parsed;
    EXPECT_FALSE(ParseUrlChecked(&parsed, "gopher://x/"));
    Error::ErrorRecord* record = Error::GetLastErrorRecord();
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->message, "Invalid url: gopher://x/");
    EXPECT_EQ(record->code, 1);
    EXPECT_EQ(record->category, Error::kCategoryUrl);
    EXPECT_FALSE(ParseUrlChecked(&parsed, nullptr));
    // The second failure replaces the first as the last record, and null is spelled out in its
    // message.
    EXPECT_STREQ(Error::GetLastErrorRecord()->message, "Invalid url: <NULL>");
}

}  // namespace
}  // namespace Zentrova::URL

/*
 * Drives HttpExchange against a scripted client instead of a socket. Peer supplies the receive and
 * send functions: a receive takes bytes from a queue of packets, a send appends to a string, and
 * knobs make either come in pieces or fail. Exchange binds one HttpExchange to one Peer through
 * the cookie, so a test sets the knobs, reads a request or sends a reply, then compares the parsed
 * fields, the result and the exact bytes sent. The HttpParse tests cover reading, limits and
 * dispatch; the HttpReply tests cover status lines, layouts and interrupted sends.
 */
#include "Duvaz/Http/HttpExchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

namespace {

// The other end of the connection: what the client sends, in packets, and what it receives.
struct Peer {
    // One receive takes bytes from the front packet alone, so a packet boundary is also a place
    // where the exchange sees its input cut.
    std::deque<std::string> packets;
    size_t chunk = 0;            // when set, each receive gives at most this many bytes
    // 0 stands for a client that closed, a negative value for a failed receive or time-out.
    int64_t endResult = 0;       // what a receive gives once the packets are used up
    bool endless = false;        // the client never stops sending 'A'
    // Lets a test prove that a refused body was left unread.
    size_t received = 0;         // bytes handed to the exchange
    std::string sent;
    size_t sendChunk = 0;        // when set, each send takes at most this many bytes
    // The default 1 just means "send normally" and is never returned itself.
    int64_t sendResult = 1;      // 0 or negative: every send gives this instead

    static int64_t Recv(int32_t socket, char* buffer, size_t length, void* cookie) {
        // 7 is an arbitrary socket number that Exchange passes; seeing it here shows that the
        // exchange hands its socket through unchanged.
        EXPECT_EQ(socket, 7);
        Peer& peer = *static_cast<Peer*>(cookie);
        size_t limit = peer.chunk ? std::min(peer.chunk, length) : length;
        // Tested before the queue, so an endless client ignores its packets and never reports
        // endResult.
        if (peer.endless) {
            std::fill(buffer, buffer + limit, 'A');
            peer.received += limit;
            return int64_t(limit);
        }
        if (peer.packets.empty())
            return peer.endResult;
        std::string& front = peer.packets.front();
        // What does not fit stays at the front for the next receive: "3456" with a chunk of 3
        // gives "345", then "6". An empty packet would give 0 and so look like a closed
        // connection.
        size_t n = std::min(limit, front.size());
        std::copy(front.begin(), front.begin() + long(n), buffer);
        front.erase(0, n);
        if (front.empty())
            peer.packets.pop_front();
        peer.received += n;
        return int64_t(n);
    }

    static int64_t Send(int32_t, const char* data, size_t length, void* cookie) {
        Peer& peer = *static_cast<Peer*>(cookie);
        // Returns before the append, so a failed send leaves nothing in sent.
        if (peer.sendResult <= 0)
            return peer.sendResult;
        // Taking fewer bytes than offered is a partial send, and the caller has to offer the rest
        // again.
        size_t n = peer.sendChunk ? std::min(peer.sendChunk, length) : length;
        peer.sent.append(data, n);
        return int64_t(n);
    }
};

// The exchange keeps the address of the peer member as its cookie, so an Exchange has to stay
// where it was built: a copy would still talk to the first object's peer.
struct Exchange {
    explicit Exchange(size_t maxHead = HttpExchange::kDefaultMaxHeadBytes,
                      int64_t maxBody = HttpExchange::kDefaultMaxBodyBytes)
        : exchange(maxHead, maxBody) {
        exchange.SetIo(Peer::Send, Peer::Recv);
        // Needed by the reply tests, which send without reading a request first.
        exchange.SetConnection(7, &peer);
    }
    // Replaces the queue and the chunk but leaves the other knobs alone, so endResult may be set
    // before the call, while a chunk set directly on the peer would be overwritten.
    int32_t Read(std::vector<std::string> packets, size_t chunk = 0) {
        peer.packets.assign(packets.begin(), packets.end());
        peer.chunk = chunk;
        return exchange.ReadRequest(7, &peer);
    }
    HttpExchange exchange;
    Peer peer;
};

// The rows also fix some finer rules: the last version marker of the line ends the target, percent
// escapes stay as they are, and the separator takes one blank, so "X:  two blanks" keeps the
// second blank in its value.
TEST(HttpParse, GoodRequestsWholeAndOneByteAtATime) {
    struct Case {
        std::string request;
        int32_t verb;
        const char* path;
        const char* rawUri;
        HttpExchange::ParameterMap query;
        // Map equality compares names with ==, not with the map's ordering, so the spelling here
        // must match the request letter for letter.
        HttpExchange::HeaderMap headers;
        const char* body;
    } cases[] = {
        {"GET /agent HTTP/1.1\r\n\r\n", HttpExchange::kVerbGet, "/agent", "/agent", {}, {}, ""},
        {"GET /game?x=1&y=2 HTTP/1.0\r\n\r\n", HttpExchange::kVerbGet, "/game", "/game?x=1&y=2",
         {{"x", "1"}, {"y", "2"}}, {}, ""},
        {"POST /update HTTP/1.1\r\nContent-Length: 7\r\nAuthorization: ABC\r\n\r\n{\"a\":1}",
         HttpExchange::kVerbPost, "/update", "/update", {},
         {{"Content-Length", "7"}, {"Authorization", "ABC"}}, "{\"a\":1}"},
        {"PUT /option/x HTTP/1.0\r\nX:  two blanks\r\ncontent-length: 2\r\n\r\nokEXTRA", HttpExchange::kVerbPut,
         "/option/x", "/option/x", {}, {{"X", " two blanks"}, {"content-length", "2"}}, "ok"},
        {"DELETE /install/1?force=true HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", HttpExchange::kVerbDelete,
         "/install/1", "/install/1?force=true", {{"force", "true"}}, {{"Host", "127.0.0.1"}}, ""},
        {"POST /spawned HTTP/1.0\r\n\r\n", HttpExchange::kVerbPost, "/spawned", "/spawned", {}, {}, ""},
        {"GET /a%20b HTTP/1.0 HTTP/1.0\r\n\r\n", HttpExchange::kVerbGet, "/a%20b HTTP/1.0",
         "/a%20b HTTP/1.0", {}, {}, ""},
    };
    for (const Case& c : cases) {
        // 0 delivers the whole request at once; 1 and 3 make line ends, names and the closing
        // empty line arrive split over several receives.
        for (size_t chunk : {size_t(0), size_t(1), size_t(3)}) {
            Exchange e;
            ASSERT_EQ(e.Read({c.request}, chunk), 0) << c.request << " chunk " << chunk;
            const HttpExchange& x = e.exchange;
            EXPECT_EQ(x.GetVerb(), c.verb) << c.request;
            EXPECT_EQ(x.GetPath(), c.path) << c.request;
            EXPECT_EQ(x.GetRawUri(), c.rawUri) << c.request;
            EXPECT_EQ(x.GetQueryParameters(), c.query) << c.request;
            EXPECT_EQ(x.GetRequestHeaders(), c.headers) << c.request;
            EXPECT_EQ(x.GetBody(), c.body) << c.request;
            // A request without the header must read as length 0, not as the -1 that marks a bad
            // value.
            EXPECT_EQ(x.GetContentLength(), int64_t(std::string(c.body).size())) << c.request;
            EXPECT_TRUE(e.peer.sent.empty());
        }
    }
}

// A repeated name keeps its first spelling and takes the last value, hence "content-length" with
// "7" and "B" with "2".
TEST(HttpParse, HeaderNamesIgnoreCaseAndLaterLinesReplace) {
    Exchange e;
    ASSERT_EQ(e.Read({"POST /x HTTP/1.1\r\ncontent-length: 5\r\nContent-Length: 7\r\nB: 1\r\nb: 2\r\n\r\n"
                      "1234567"}),
              0);
    EXPECT_EQ(e.exchange.GetContentLength(), 7);
    // The first length, 5, would have cut the body to "12345".
    EXPECT_EQ(e.exchange.GetBody(), "1234567");
    const HttpExchange::HeaderMap& headers = e.exchange.GetRequestHeaders();
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers.begin()->first, "B");
    EXPECT_EQ(headers.begin()->second, "2");
    EXPECT_EQ(std::next(headers.begin())->first, "content-length");
    EXPECT_EQ(e.exchange.GetHeader("CONTENT-length"), "7");
    EXPECT_EQ(e.exchange.GetHeader("missing"), "");
    EXPECT_EQ(e.exchange.GetParameter("missing"), "");
}

TEST(HttpParse, BodyByItsLength) {
    // In several packets, extra bytes cut off.
    Exchange packets;
    // The packets carry 3 + 4 + 3 body bytes; "tail" lies beyond the tenth and is dropped.
    ASSERT_EQ(packets.Read({"POST /u HTTP/1.0\r\nContent-Length: 10\r\n\r\n012", "3456", "789tail"}), 0);
    EXPECT_EQ(packets.exchange.GetBody(), "0123456789");

    // A NUL byte is part of the body, even in the packet of the head.
    std::string body("a\0b\0\0c", 6);
    for (size_t chunk : {size_t(0), size_t(1)}) {
        Exchange nul;
        ASSERT_EQ(nul.Read({"POST /u HTTP/1.0\r\nContent-Length: 6\r\n\r\n" + body}, chunk), 0);
        EXPECT_EQ(nul.exchange.GetBody(), body);
    }

    // The client closes after 5 of 10 bytes: no reply.
    Exchange shortBody;
    // Once the queue is empty, Recv returns the default endResult of 0, which the exchange must
    // take as a close and not wait on.
    EXPECT_NE(shortBody.Read({"POST /u HTTP/1.0\r\nContent-Length: 10\r\n\r\n01234"}), 0);
    EXPECT_TRUE(shortBody.peer.sent.empty());

    // Without CONTENT-LENGTH a POST has an empty body, and bytes after the head are ignored.
    Exchange none;
    ASSERT_EQ(none.Read({"POST /u HTTP/1.0\r\n\r\nignored"}), 0);
    EXPECT_EQ(none.exchange.GetBody(), "");
    EXPECT_EQ(none.exchange.GetContentLength(), 0);

    // A body of exactly the limit is taken.
    Exchange atLimit(1024, 16);
    // The counterpart is the value "17" in the next test, which is one byte over the same limit
    // and is refused.
    ASSERT_EQ(atLimit.Read({"POST /u HTTP/1.0\r\nContent-Length: 16\r\n\r\n0123456789abcdef"}), 0);
    EXPECT_EQ(atLimit.exchange.GetBody(), "0123456789abcdef");
}

TEST(HttpParse, BadContentLengthGetsTheLengthRequiredReplyOnly) {
    // With the limit of 16 set below, "17" is well formed but too large. 9223372036854775808 is
    // one more than an int64_t can hold, so it must be refused rather than wrap to a negative
    // number.
    const char* values[] = {"-1", "abc", "", "  ", "12abc", "+5", "1 2", "0x10", "17",
                            "99999999999999999999999999", "9223372036854775808"};
    for (const char* value : values) {
        // GET is included because the length is judged whatever the method.
        for (const char* method : {"POST", "PUT", "GET"}) {
            Exchange e(1024, 16);
            std::string request = std::string(method) + " /u HTTP/1.0\r\nContent-Length: " + value + "\r\n\r\n";
            e.peer.endless = false;
            // The body goes in a packet of its own, so that reading any of it would show in the
            // received count.
            EXPECT_EQ(e.Read({request, std::string(100, 'b')}), -1) << request;
            EXPECT_EQ(e.peer.sent, "HTTP/1.0 411 Length Required\r\n\r\n") << request;
            // The body was not waited for.
            EXPECT_EQ(e.peer.received, request.size()) << request;
        }
    }
    // Blanks around the digits are fine.
    Exchange padded;
    // The separator takes the first blank; the value is then a tab, the digit and a blank.
    ASSERT_EQ(padded.Read({"POST /u HTTP/1.0\r\nContent-Length: \t3 \r\n\r\nabc"}), 0);
    EXPECT_EQ(padded.exchange.GetBody(), "abc");
}

TEST(HttpParse, BodyGateIsAskedTheLengthBeforeTheBodyIsRead) {
    // Static because BodyGate is a plain function pointer: the lambda below can't capture, but it
    // can use static variables.
    static std::vector<int64_t> asked;
    static bool admit;
    struct Case {
        std::string request;
        bool admit;
        int32_t result;
        std::vector<int64_t> asked;
        const char* sent;
    } cases[] = {
        {"POST /u HTTP/1.0\r\nContent-Length: 3\r\n\r\n", true, 0, {3}, ""},
        {"POST /u HTTP/1.0\r\nContent-Length: 3\r\n\r\n", false, -1, {3}, "HTTP/1.0 408 Request Timeout\r\n\r\n"},
        // No body, no question.
        {"GET /u HTTP/1.0\r\n\r\n", false, 0, {}, ""},
        {"POST /u HTTP/1.0\r\nContent-Length: 0\r\n\r\n", false, 0, {}, ""},
    };
    for (const Case& c : cases) {
        // The static list outlives a case, so it is emptied for the next one.
        asked.clear();
        admit = c.admit;
        Exchange e;
        e.exchange.SetBodyGate([](int64_t length, void*) {
            asked.push_back(length);
            return admit;
        });
        EXPECT_EQ(e.Read({c.request, "abc"}), c.result) << c.request;
        // Comparing the whole list also shows that the gate was asked no more than once.
        EXPECT_EQ(asked, c.asked) << c.request;
        EXPECT_EQ(e.peer.sent, c.sent) << c.request;
        if (c.result != 0) {
            EXPECT_EQ(e.peer.received, c.request.size()) << "the refused body was not read";
        }
    }
}

TEST(HttpParse, HostileOrUnknownRequestsEndWithoutReply) {
    const char* requests[] = {
        "get / HTTP/1.0\r\n\r\n",               // methods are upper case
        "GET / HTTP/2.0\r\n\r\n",               // unknown version
        "PATCH /x HTTP/1.1\r\n\r\n",            // unknown method
        "GET HTTP/1.0\r\n\r\n",                 // marker before the target
        "GET / HTTP/1.1\r\nNoSeparator\r\n\r\n",
        "GET / HTTP/1.1\r\n: no name\r\n\r\n",
        "GET / HTTP/1.1\r\nA:b\r\n\r\n",        // ": " needs the blank
        "GET / HTTP/1.1 \r\n\r\n",
        "\r\n\r\n",
    };
    for (const char* request : requests) {
        Exchange e;
        // Unlike a bad length, these end without even the 411 reply.
        EXPECT_NE(e.Read({request}), 0) << request;
        EXPECT_TRUE(e.peer.sent.empty()) << request;
    }

    // The version ends the first line: a later marker is a header's text, not the end of the target.
    Exchange marker;
    ASSERT_EQ(marker.Read({"GET /a HTTP/1.1\r\nX: y HTTP/1.0\r\n\r\n"}), 0);
    EXPECT_EQ(marker.exchange.GetRawUri(), "/a");
    EXPECT_EQ(marker.exchange.GetHeader("x"), "y HTTP/1.0");

    // A NUL inside the head.
    Exchange nul;
    // The explicit length is needed: built from the bare literal, the string would end at the NUL
    // as "GET /a".
    EXPECT_NE(nul.Read({std::string("GET /a\0b HTTP/1.0\r\n\r\n", 22)}), 0);
    EXPECT_TRUE(nul.peer.sent.empty());

    // No empty line before the client closes, or before the receive fails.
    for (int64_t end : {int64_t(0), int64_t(-1), int64_t(-2)}) {
        Exchange open;
        open.peer.endResult = end;
        // The text stops after the Host line, one CR LF short of the empty line that would close
        // the head.
        EXPECT_NE(open.Read({"GET / HTTP/1.0\r\nHost: x\r\n"}, 1), 0);
        EXPECT_TRUE(open.peer.sent.empty());
    }
}

TEST(HttpParse, HeadIsBounded) {
    // A client that never ends its head is dropped after the limit, whatever the packet size.
    for (size_t chunk : {size_t(1), size_t(1000), size_t(0)}) {
        Exchange e(4096);
        e.peer.endless = true;
        e.peer.chunk = chunk;
        EXPECT_EQ(e.exchange.ReadRequest(7, &e.peer), -1);
        // The size can be checked after a receive, so the overshoot is at most one full buffer:
        // 4096 + 10240 bytes.
        EXPECT_LE(e.peer.received, 4096 + HttpExchange::kBufferSize);
        EXPECT_TRUE(e.peer.sent.empty());
    }

    // The head may fill the limit exactly, but not one byte more.
    std::string request = "GET / HTTP/1.0\r\nX: ";
    // The start is 19 bytes and the end 4, which leaves 77 filler bytes for a head of exactly 100.
    std::string fits = request + std::string(100 - request.size() - 4, 'v') + "\r\n\r\n";
    ASSERT_EQ(fits.size(), 100u);
    Exchange exact(100);
    // The 4 body bytes arrive with the head, 104 in all, but don't count towards its limit.
    EXPECT_EQ(exact.Read({fits + "body"}), 0);
    Exchange over(99);
    EXPECT_EQ(over.Read({fits}), -1);
    Exchange overSlowly(99);
    // The limit must also hold when the end of the head trickles in byte by byte.
    EXPECT_EQ(overSlowly.Read({fits}, 1), -1);
}

TEST(HttpParse, Parameters) {
    // A name runs to the next "=" and a value to the next "&". So "x&b=2" has the name "x&b",
    // "a=1=2" has the value "1=2", and the "b" of "a=1&b" is dropped for want of "=".
    struct Case {
        const char* text;
        HttpExchange::ParameterMap map;
    } cases[] = {
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1=2", {{"a", "1=2"}}},
        {"x&b=2", {{"x&b", "2"}}},
        {"a=", {{"a", ""}}},
        {"a=1&b", {{"a", "1"}}},
        {"a=1&a=2", {{"a", "2"}}},
        {"", {}},
        {"=v", {{"", "v"}}},
        {"a=%20&", {{"a", "%20"}}},
    };
    for (const Case& c : cases) {
        HttpExchange::ParameterMap map;
        HttpExchange::ParseParameters(c.text, map);
        EXPECT_EQ(map, c.map) << c.text;
    }
}

// Writes the reply text it finds straight into the peer's record, bypassing Send, and returns a
// nonzero result that ReadRequest should pass on.
int32_t CountingHandler(HttpExchange& exchange, void* cookie) {
    static_cast<Peer*>(cookie)->sent += "[" + exchange.GetReplyText() + "]";
    return exchange.GetPath() == "/named" ? 5 : 6;
}

void PreHandler(HttpExchange& exchange, void*) { exchange.AppendReply("pre"); }

TEST(HttpParse, DispatchToHandlers) {
    // The third request has an empty target between its two blanks; it is still valid and goes to
    // the default handler.
    for (auto [request, result] : {std::pair{"GET /named HTTP/1.0\r\n\r\n", 5},
                                   std::pair{"GET /other HTTP/1.0\r\n\r\n", 6},
                                   std::pair{"GET  HTTP/1.0\r\n\r\n", 6}}) {
        Exchange e;
        // Text left from before the request must be gone when the pre-handler runs, or the record
        // would read "[stalepre]".
        e.exchange.AppendReply("stale");
        e.exchange.SetHandler("/named", CountingHandler);
        e.exchange.SetHandler(nullptr, CountingHandler);
        e.exchange.SetPreHandler(PreHandler);
        EXPECT_EQ(e.Read({request}), result) << request;
        // One pair of brackets shows that a single handler ran, and "pre" inside it that the
        // pre-handler came first.
        EXPECT_EQ(e.peer.sent, "[pre]");
    }
    Exchange noHandler;
    EXPECT_EQ(noHandler.Read({"GET / HTTP/1.0\r\n\r\n"}), 0);
}

// The phrases as the server must send them.
const std::pair<int32_t, const char*> kPhrases[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
    {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
    {206, "Partial Content"}, {207, "Multi-Status"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
    {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"}, {306, "Switch Proxy"},
    {307, "Temporary Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
    {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
    {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"}, {418, "I'm a teapot"}, {422, "Unprocessable Entity"}, {423, "Locked"},
    {424, "Failed Dependency"}, {425, "Unordered Collection"}, {426, "Upgrade Required"}, {449, "Retry With"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {509, "Bandwidth Limit Exceeded"},
    {510, "Not Extended"},
};

TEST(HttpReply, EveryStatusOfTheTableByteForByte) {
    // Both tables are copied to std::string values so that phrases compare by text and not by
    // pointer. Comparing whole maps catches an extra code as well as a missing one.
    std::map<int32_t, std::string> expected(std::begin(kPhrases), std::end(kPhrases));
    std::map<int32_t, std::string> table(HttpReasonPhrase().begin(), HttpReasonPhrase().end());
    EXPECT_EQ(table, expected);
    for (const auto& [code, phrase] : kPhrases) {
        std::string line = "HTTP/1.0 " + std::to_string(code) + " " + phrase + "\r\n";
        EXPECT_EQ(HttpStatusLine(code), line);

        Exchange empty;
        EXPECT_EQ(empty.exchange.SendResponse(code, ""), 0);
        // An empty body adds no Content-Length header, so the empty line follows the status line
        // directly.
        EXPECT_EQ(empty.peer.sent, line + "\r\n");

        Exchange body;
        EXPECT_EQ(body.exchange.SendResponse(code, "{\n\t\"error\" : 2311.000000\n}"), 0);
        EXPECT_EQ(body.peer.sent, line + "Content-Length: 26\r\n\r\n{\n\t\"error\" : 2311.000000\n}");
    }
    // None of these is in the table; 508 falls in the gap between 507 and 509.
    for (int32_t code : {299, 0, -1, 600, 508, 1000000})
        EXPECT_EQ(HttpStatusLine(code), "HTTP/1.0 500 Internal Server Error\r\n") << code;
}

TEST(HttpReply, Layouts) {
    Exchange ok;
    EXPECT_EQ(ok.exchange.SendResponse(200, "{}"), 0);
    EXPECT_EQ(ok.peer.sent, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}");

    Exchange notFound;
    EXPECT_EQ(notFound.exchange.SendResponse(404, ""), 0);
    EXPECT_EQ(notFound.peer.sent, "HTTP/1.0 404 Not Found\r\n\r\n");

    // Reply headers in byte order of names; a given Content-Length is kept.
    Exchange headers;
    headers.exchange.GetReplyHeaders()["Content-Length"] = "99";
    // Added second but sent first, since the reply headers are sorted by name.
    headers.exchange.GetReplyHeaders()["A-Header"] = "x";
    EXPECT_EQ(headers.exchange.SendResponse(201, "abc"), 0);
    EXPECT_EQ(headers.peer.sent, "HTTP/1.0 201 Created\r\nA-Header: x\r\nContent-Length: 99\r\n\r\nabc");

    // The two error kinds send neither the header nor the text set below. A kind that is not
    // known, 42 here, sends the reply text alone, without a status line.
    struct Case {
        int32_t kind;
        const char* sent;
    } cases[] = {
        {HttpExchange::kReplyNotFound, "HTTP/1.0 404 Not Found\r\n\r\n"},
        {HttpExchange::kReplyLengthRequired, "HTTP/1.0 411 Length Required\r\n\r\n"},
        {HttpExchange::kReplyOk, "HTTP/1.0 200 OK\r\nK: v\r\n\r\nbody"},
        {42, "body"},
    };
    for (const Case& c : cases) {
        Exchange e;
        e.exchange.GetReplyHeaders()["K"] = "v";
        e.exchange.AppendReply("body");
        EXPECT_EQ(e.exchange.SendStandardReply(c.kind), 0);
        EXPECT_EQ(e.peer.sent, c.sent) << c.kind;
    }
}

TEST(HttpReply, PartialAndFailedSends) {
    Exchange partial;
    // Forces the sender to repeat until everything is taken; the result is then 0, not a byte
    // count.
    partial.peer.sendChunk = 3;
    EXPECT_EQ(partial.exchange.SendResponse(200, "0123456789"), 0);
    EXPECT_EQ(partial.peer.sent, "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");

    Exchange failed;
    failed.peer.sendResult = -32;
    // The negative result of the send comes back unchanged, so a caller can tell failures apart.
    EXPECT_EQ(failed.exchange.SendResponse(200, "x"), -32);
    Exchange stuck;
    stuck.peer.sendResult = 0;
    // A send that takes nothing counts as a failure; retrying it would loop forever against this
    // peer.
    EXPECT_EQ(stuck.exchange.SendResponse(200, "x"), -1);

    // Without I/O functions every send and receive fails.
    HttpExchange bare;
    bare.SetIo(nullptr, nullptr);
    EXPECT_LT(bare.SendResponse(200, "x"), 0);
    // The null cookie does no harm, as there is no receive function to hand it to.
    EXPECT_EQ(bare.ReadRequest(7, nullptr), -1);
}

}  // namespace

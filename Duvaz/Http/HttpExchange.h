// One HTTP/1.0 exchange of the local server: reads a request (request line, headers, query, a body of
// CONTENT-LENGTH bytes) through a receive function, and writes one reply through a send function.
// The server supplies both functions (over its socket); this module does no I/O of its own. It knows
// four methods ("GET ", "POST ", "PUT ", "DELETE ", upper case), the versions HTTP/1.0 and HTTP/1.1,
// header names in any letter case, and nothing else: what it does not understand ends the request
// without a reply. The header block and the body are bounded. One exchange is used by one thread;
// the status table is built once and shared read-only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// Ordering of header names without regard to ASCII letter case.
struct HttpLessNoCase {
    bool operator()(const std::string& a, const std::string& b) const;
};

class HttpExchange {
public:
    // Receive: at most length bytes into buffer; negative on failure or time-out, 0 when the peer
    // closed. Send: negative on failure, else the bytes taken.
    using RecvFunction = int64_t (*)(int32_t socket, char* buffer, size_t length, void* cookie);
    using SendFunction = int64_t (*)(int32_t socket, const char* data, size_t length, void* cookie);
    using Handler = int32_t (*)(HttpExchange& exchange, void* cookie);
    using PreHandler = void (*)(HttpExchange& exchange, void* cookie);
    // Asked before a body of length (> 0) bytes is read: false refuses the request.
    using BodyGate = bool (*)(int64_t length, void* cookie);
    using ParameterMap = std::map<std::string, std::string>;
    using HeaderMap = std::map<std::string, std::string, HttpLessNoCase>;

    // Verb codes.
    static constexpr int32_t kVerbNone = -1;
    static constexpr int32_t kVerbGet = 8;
    static constexpr int32_t kVerbPost = 9;
    static constexpr int32_t kVerbPut = 10;
    static constexpr int32_t kVerbDelete = 11;

    // Kinds of SendStandardReply.
    static constexpr int32_t kReplyOk = 5;              // "HTTP/1.0 200 OK", reply headers, reply text
    static constexpr int32_t kReplyLengthRequired = 12;  // "HTTP/1.0 411 Length Required\r\n\r\n"
    static constexpr int32_t kReplyNotFound = 13;        // "HTTP/1.0 404 Not Found\r\n\r\n"

    // Each receive asks for this many bytes.
    static constexpr size_t kBufferSize = 10240;
    // The request line and headers with their closing empty line may not exceed maxHeadBytes; a
    // CONTENT-LENGTH above maxBodyBytes is refused with the 411 reply.
    static constexpr size_t kDefaultMaxHeadBytes = 64 * 1024;
    static constexpr int64_t kDefaultMaxBodyBytes = 64 * 1024 * 1024;

    explicit HttpExchange(size_t maxHeadBytes = kDefaultMaxHeadBytes, int64_t maxBodyBytes = kDefaultMaxBodyBytes);

    // A null function fails every call (the server installs its socket functions).
    void SetIo(SendFunction send, RecvFunction recv);
    void SetSendFunction(SendFunction send);
    void SetRecvFunction(RecvFunction recv);
    void SetPreHandler(PreHandler preHandler) { preHandler_ = preHandler; }
    // Null (the default) admits every body within the size limit.
    void SetBodyGate(BodyGate gate) { bodyGate_ = gate; }
    // The connection that sends and receives go to; ReadRequest sets it too. A reply sent without
    // reading the request (the busy reply) needs it first.
    void SetConnection(int32_t socket, void* cookie) {
        socket_ = socket;
        cookie_ = cookie;
    }
    // With a path, the handler of exactly that path; with null, the default handler.
    void SetHandler(const char* path, Handler handler);

    // Reads one request and dispatches it: 0 or the handler's result when a request was read; -1
    // when it could not be read or parsed (nothing sent), had a negative, non-numeric or too large
    // CONTENT-LENGTH (then only the 411 reply was sent), or a body the gate refused (then only the
    // busy reply, 408, was sent).
    int32_t ReadRequest(int32_t socket, void* cookie);

    // The steps of ReadRequest. ReadHead: 0 with the head and the bytes after it, -1 on a receive
    // failure, a head too large or a NUL byte in it, 1 when the peer closed first.
    int32_t ReadHead(std::string& head, std::string& bodyStart);
    // Parses the request line and headers: 0, or -1 when not understood. A bad CONTENT-LENGTH
    // leaves GetContentLength() at -1.
    int32_t ParseRequest(const std::string& head);
    // Reads the rest of a body of GetContentLength() bytes: 0, -1 on a failure, 1 when the peer closed.
    int32_t ReadBody(std::string bodyStart);
    // "a=1&b=2" into map (a later pair of one name replaces the value; a name without "=" at the end
    // is dropped; no percent-decoding).
    static void ParseParameters(std::string_view text, ParameterMap& map);

    // Sends status line, reply headers (name ": " value CR LF, in byte order of names), an empty line
    // and the reply text. 0 or the failed send's negative result.
    int32_t SendReply(const std::string& statusLine);
    int32_t SendStandardReply(int32_t kind);
    // The status line of 408 ("Request Timeout") and the empty line: the answer of a server that
    // cannot take the request now.
    int32_t SendBusyReply();
    // Sends the reply text as it is.
    int32_t SendBody();
    // The server's reply: a non-empty body gets a "Content-Length" reply header (an existing one is
    // kept) and is appended to the reply text; then SendReply with the status line of status.
    int32_t SendResponse(int32_t status, const std::string& body);

    int32_t GetVerb() const { return verb_; }
    bool IsGet() const { return verb_ == kVerbGet; }
    bool IsPost() const { return verb_ == kVerbPost; }
    bool IsPut() const { return verb_ == kVerbPut; }
    bool IsDelete() const { return verb_ == kVerbDelete; }
    int64_t GetContentLength() const { return contentLength_; }
    const std::string& GetPath() const { return path_; }
    const std::string& GetRawUri() const { return rawUri_; }
    const std::string& GetBody() const { return requestBody_; }
    const ParameterMap& GetQueryParameters() const { return queryParameters_; }
    // A missing name reads as empty.
    std::string GetParameter(const std::string& name) const;
    const HeaderMap& GetRequestHeaders() const { return requestHeaders_; }
    std::string GetHeader(const std::string& name) const;
    ParameterMap& GetReplyHeaders() { return replyHeaders_; }
    const std::string& GetReplyText() const { return replyText_; }
    void AppendReply(std::string_view text) { replyText_.append(text); }
    void ClearReply() { replyText_.clear(); }

private:
    void AppendReplyHeaders(std::string& out) const;
    // One receive appended to into: 0, -1 on a failure, 1 when the peer closed.
    int32_t ReceiveMore(std::string& into);

    std::array<char, kBufferSize> buffer_{};
    void* cookie_ = nullptr;
    int32_t socket_ = -1;
    int32_t verb_ = kVerbNone;
    int64_t contentLength_ = -1;
    size_t maxHeadBytes_;
    int64_t maxBodyBytes_;
    std::string path_;
    std::string rawUri_;
    std::string replyText_;
    std::string requestBody_;
    ParameterMap queryParameters_;
    HeaderMap requestHeaders_;
    ParameterMap replyHeaders_;
    std::map<std::string, Handler> handlers_;
    Handler defaultHandler_ = nullptr;
    PreHandler preHandler_ = nullptr;
    BodyGate bodyGate_ = nullptr;
    RecvFunction recv_ = nullptr;
    SendFunction send_ = nullptr;
};

// The reason phrases of the status codes the server knows, built once on first use.
const std::map<int32_t, const char*>& HttpReasonPhrase();
// "HTTP/1.0 <code> <phrase>\r\n"; a code not in the table gives "HTTP/1.0 500 Internal Server Error\r\n".
std::string HttpStatusLine(int32_t code);

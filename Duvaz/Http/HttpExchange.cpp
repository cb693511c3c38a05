/*
 * Reads one HTTP request through a receive function, gives it to the handler chosen by its path
 * and writes the reply through a send function. ReadRequest drives this: ReadHead collects bytes
 * up to the empty line, ParseRequest fills the request members, the announced length is judged,
 * ReadBody takes the rest, and then the pre-handler and the handler run. Replies are built in
 * replyText_: the body goes in first, SendReply puts status line and headers in front, and
 * SendBody sends the whole. That order matters, because each step works on what the one before
 * left in the members.
 */
#include "Duvaz/Http/HttpExchange.h"

#include <algorithm>

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
// Both markers are nine characters long; ParseRequest relies on that when it cuts either of them
// off by the length of this one.
constexpr std::string_view kMarker10 = " HTTP/1.0";
constexpr std::string_view kMarker11 = " HTTP/1.1";

// These two take the place of null functions, so recv_ and send_ can be called without a test, and
// an exchange without a connection fails at its first read or write.
int64_t NoRecv(int32_t, char*, size_t, void*) { return -1; }
int64_t NoSend(int32_t, const char*, size_t, void*) { return -1; }

// Only A to Z change, whatever the locale; bytes above 127 stay as they are.
unsigned char LowerAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// The value of CONTENT-LENGTH: digits, with blanks or tabs around them. -1 for anything else (a sign,
// other bytes, no digits) and for a value above limit.
int64_t ParseContentLength(const std::string& text, int64_t limit) {
    size_t at = text.find_first_not_of(" \t");
    // For a text of blanks alone both positions are npos, which is why that case is left before
    // the loop.
    size_t end = text.find_last_not_of(" \t");
    if (at == std::string::npos)
        return -1;
    int64_t value = 0;
    for (; at <= end; ++at) {
        // Blanks are allowed only around the digits: "1 2" fails at its blank.
        char c = text[at];
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
        // Tested after each digit, so a long run of digits ends early: with limit 1000, "99999"
        // goes 9, 99, 999, 9999 and is refused there. This also keeps the next multiplication in
        // range, as long as limit is no more than about a tenth of the int64_t maximum.
        if (value > limit)
            return -1;
    }
    return value;
}

}  // namespace

// Neither "Host" nor "HOST" sorts before the other, so a map ordered by this takes them for one
// key. The casts keep bytes above 127 from comparing as negative numbers.
bool HttpLessNoCase::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return LowerAscii(static_cast<unsigned char>(x)) < LowerAscii(static_cast<unsigned char>(y));
    });
}

HttpExchange::HttpExchange(size_t maxHeadBytes, int64_t maxBodyBytes)
    : maxHeadBytes_(maxHeadBytes), maxBodyBytes_(maxBodyBytes < 0 ? 0 : maxBodyBytes) {
    // Puts the failing functions in place, so the object can be used before real ones are set.
    SetIo(nullptr, nullptr);
}

// Also drops the pre-handler, so one that is wanted has to be set after this call. The handlers
// for paths stay.
void HttpExchange::SetIo(SendFunction send, RecvFunction recv) {
    SetSendFunction(send);
    SetRecvFunction(recv);
    preHandler_ = nullptr;
}

void HttpExchange::SetSendFunction(SendFunction send) { send_ = send ? send : NoSend; }

void HttpExchange::SetRecvFunction(RecvFunction recv) { recv_ = recv ? recv : NoRecv; }

// A null path sets the handler for requests whose path has no entry. Setting a path again replaces
// its handler.
void HttpExchange::SetHandler(const char* path, Handler handler) {
    if (path)
        handlers_[path] = handler;
    else
        defaultHandler_ = handler;
}

// Gives 0 when bytes were added, 1 when the receive function reports 0 bytes, and -1 when it
// fails. The callers pass anything but 0 on as the end of the request.
int32_t HttpExchange::ReceiveMore(std::string& into) {
    buffer_[0] = '\0';
    int64_t n = recv_(socket_, buffer_.data(), buffer_.size(), cookie_);
    if (n < 0)
        return -1;
    if (n == 0)
        return 1;
    // Limits the copy to the buffer even if the receive function reports more than it was asked
    // for.
    into.append(buffer_.data(), std::min(size_t(n), buffer_.size()));
    return 0;
}

// Returns -1 when the request cannot be taken, otherwise what the handler returns, or 0 without
// one. The request members are emptied first, so that nothing of an earlier request shows when
// this one fails half-way.
int32_t HttpExchange::ReadRequest(int32_t socket, void* cookie) {
    path_.clear();
    rawUri_.clear();
    requestBody_.clear();
    SetConnection(socket, cookie);
    queryParameters_.clear();
    requestHeaders_.clear();
    contentLength_ = 0;
    verb_ = kVerbNone;

    std::string head;
    std::string bodyStart;
    if (ReadHead(head, bodyStart) != 0)
        return -1;
    if (ParseRequest(head) != 0)
        return -1;
    // Refused before any of the body is read, so an announced size never makes us wait or allocate.
    if (contentLength_ < 0) {
        SendStandardReply(kReplyLengthRequired);
        return -1;
    }
    // The gate is asked only when a body is announced, and before any more of it is received.
    if (contentLength_ > 0 && bodyGate_ && !bodyGate_(contentLength_, cookie_)) {
        SendBusyReply();
        return -1;
    }
    if (ReadBody(std::move(bodyStart)) != 0)
        return -1;

    // Emptied before the pre-handler, which may already write to it.
    replyText_.clear();
    if (preHandler_)
        preHandler_(*this, cookie_);
    // Paths match exactly and without their query: "/a?x=1" looks up "/a". A path registered with
    // a null handler does not fall back to the default; the request then ends with 0.
    Handler handler = defaultHandler_;
    if (!path_.empty()) {
        auto it = handlers_.find(path_);
        if (it != handlers_.end())
            handler = it->second;
    }
    return handler ? handler(*this, cookie_) : 0;
}

int32_t HttpExchange::ReadHead(std::string& head, std::string& bodyStart) {
    std::string text;
    size_t end = std::string::npos;
    while (true) {
        // The end mark can be split over two receives. If the text so far ends in "\r\n\r" and the
        // next byte is "\n", the search has to start three bytes back to see it.
        size_t searchFrom = text.size() >= 3 ? text.size() - 3 : 0;
        if (int32_t status = ReceiveMore(text))
            return status;
        end = text.find(kHeadEnd, searchFrom);
        if (end != std::string::npos)
            break;
        // A terminator still to come would end beyond the limit.
        if (text.size() >= maxHeadBytes_)
            return -1;
    }
    // One receive can bring the end mark and still run past the limit. The mark's four bytes
    // count: with a limit of 100, an end at 98 makes 102 and is refused.
    if (end + kHeadEnd.size() > maxHeadBytes_)
        return -1;
    // Names, values and the target are handed on as C texts: a NUL in them would cut them short.
    if (text.find('\0') < end)
        return -1;
    // Bytes received behind the head are already the start of the body; ReadBody continues from
    // them.
    bodyStart = text.substr(end + kHeadEnd.size());
    // A request line without headers keeps its CR LF; otherwise the last header line has none.
    size_t firstLineEnd = text.find("\r\n");
    // For "GET / HTTP/1.0\r\n\r\n" both positions are 14, so 16 bytes are kept; ParseRequest needs
    // that CR LF to find the end of the request line.
    head = text.substr(0, firstLineEnd == end ? end + 2 : end);
    return 0;
}

int32_t HttpExchange::ParseRequest(const std::string& head) {
    path_.clear();
    contentLength_ = -1;
    verb_ = kVerbNone;

    // The version ends the request line, so the target never spans lines.
    size_t lineEnd = head.find("\r\n");
    if (lineEnd == std::string::npos)
        return -1;
    std::string_view line(head.data(), lineEnd);
    if (!line.ends_with(kMarker10) && !line.ends_with(kMarker11))
        return -1;
    // The position of the blank before "HTTP", where the target ends.
    size_t marker = lineEnd - kMarker10.size();

    // The blank belongs to each entry, so "GETX" is not taken for GET. Letter case matters.
    static const struct {
        std::string_view method;
        int32_t verb;
    } kMethods[] = {{"GET ", kVerbGet}, {"POST ", kVerbPost}, {"PUT ", kVerbPut}, {"DELETE ", kVerbDelete}};
    size_t targetStart = 0;
    int32_t verb = kVerbNone;
    for (const auto& entry : kMethods) {
        if (line.starts_with(entry.method)) {
            verb = entry.verb;
            targetStart = entry.method.size();
            break;
        }
    }
    // In "GET HTTP/1.0" one blank serves both sides: marker is 3 and targetStart 4. The
    // subtraction below would wrap around, so the line is refused here. With two blanks both are 4
    // and the target is empty.
    if (verb == kVerbNone || marker < targetStart)
        return -1;
    verb_ = verb;

    // Path and query are split at the first '?' and kept as they arrived; no percent signs are
    // decoded.
    rawUri_ = head.substr(targetStart, marker - targetStart);
    size_t question = rawUri_.find('?');
    if (question != std::string::npos) {
        path_ = rawUri_.substr(0, question);
        ParseParameters(std::string_view(rawUri_).substr(question + 1), queryParameters_);
    } else {
        path_ = rawUri_;
    }

    // Without headers this is the size of head and the loop does not run.
    size_t at = lineEnd + 2;
    while (at < head.size() && head[at] != '\r') {
        size_t next = head.find("\r\n", at);
        size_t end = next == std::string::npos ? head.size() : next;
        std::string_view headerLine(head.data() + at, end - at);
        // A colon and a blank are both required, so "Host:x" fails the whole request. Only the
        // first pair separates; a later ": " belongs to the value.
        size_t separator = headerLine.find(": ");
        if (separator == std::string_view::npos || separator == 0)
            return -1;
        // operator[] keeps the name as first written and replaces the value.
        requestHeaders_[std::string(headerLine.substr(0, separator))] = std::string(headerLine.substr(separator + 2));
        at = next == std::string::npos ? head.size() : next + 2;
    }

    // A missing header means no body, 0. A bad value leaves -1 here while the parse still
    // succeeds, so that ReadRequest can answer it.
    auto length = requestHeaders_.find("CONTENT-LENGTH");
    contentLength_ = length == requestHeaders_.end() ? 0 : ParseContentLength(length->second, maxBodyBytes_);
    return 0;
}

// "a=1&b=2&c" gives a=1 and b=2; "c" never reaches a '=' and is dropped. A repeated name keeps its
// last value, and a further '=' belongs to the value.
void HttpExchange::ParseParameters(std::string_view text, ParameterMap& map) {
    enum { kStart, kName, kValue } state = kStart;
    std::string name;
    std::string value;
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        switch (state) {
        case kStart:
            name.clear();
            value.clear();
            state = kName;
            // The character at i is the first of the name and has to be looked at again in the
            // next state.
            continue;  // no byte taken
        case kName:
            if (c == '=')
                state = kValue;
            else
                name += c;
            break;
        case kValue:
            if (c == '&') {
                map[name] = value;
                state = kStart;
            } else {
                value += c;
            }
            break;
        }
        ++i;
    }
    // The last pair has no '&' behind it to store it. "a=" ends here too, with an empty value.
    if (state == kValue)
        map[name] = value;
}

int32_t HttpExchange::ReadBody(std::string bodyStart) {
    if (contentLength_ < 1)
        return 0;
    size_t wanted = size_t(contentLength_);
    // Room for the body and one receive beyond it, so the text never doubles past what the body
    // needs (the server's budget counts the announced length).
    if (bodyStart.size() < wanted)
        bodyStart.reserve(wanted + buffer_.size());
    // The whole body is read by its length: NUL bytes are data.
    while (bodyStart.size() < wanted)
        if (int32_t status = ReceiveMore(bodyStart))
            return status;
    // Anything received past the announced length is dropped.
    bodyStart.resize(wanted);
    requestBody_ = std::move(bodyStart);
    return 0;
}

void HttpExchange::AppendReplyHeaders(std::string& out) const {
    for (const auto& [name, value] : replyHeaders_) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    // The empty line that ends the head, needed even when there are no headers.
    out += "\r\n";
}

// statusLine must end in CR LF, as those from HttpStatusLine do. The body has to be in replyText_
// already, since the head is inserted in front of it; afterwards replyText_ holds the whole reply.
int32_t HttpExchange::SendReply(const std::string& statusLine) {
    std::string reply = statusLine;
    AppendReplyHeaders(reply);
    replyText_.insert(0, reply);
    return SendBody();
}

// The 404 and 411 replies replace whatever body was there and leave out replyHeaders_. The OK
// reply keeps both, and any other kind sends replyText_ as it stands, without a head.
int32_t HttpExchange::SendStandardReply(int32_t kind) {
    switch (kind) {
    case kReplyNotFound: replyText_ = "HTTP/1.0 404 Not Found\r\n\r\n"; break;
    case kReplyLengthRequired: replyText_ = "HTTP/1.0 411 Length Required\r\n\r\n"; break;
    case kReplyOk: return SendReply("HTTP/1.0 200 OK\r\n");
    default: break;
    }
    return SendBody();
}

int32_t HttpExchange::SendBusyReply() {
    // A body prepared earlier must not go out with the refusal.
    replyText_.clear();
    return SendReply(HttpStatusLine(408));
}

// Repeats because a send may take only a part: of 10 bytes, 4 taken leave the next call 6 at
// offset 4. An error from the send function is passed on, raised to INT32_MIN if it is below that.
// With nothing to send the result is 0.
int32_t HttpExchange::SendBody() {
    size_t sent = 0;
    while (sent < replyText_.size()) {
        size_t remaining = replyText_.size() - sent;
        int64_t n = send_(socket_, replyText_.data() + sent, remaining, cookie_);
        if (n < 0)
            return n < INT32_MIN ? INT32_MIN : int32_t(n);
        // A send that takes nothing would repeat forever.
        if (n == 0)
            return -1;
        sent += std::min(size_t(n), remaining);
    }
    return 0;
}

// Content-Length counts body alone, so replyText_ should be empty on entry; ReadRequest empties it
// before the handlers run. An empty body adds no such header.
int32_t HttpExchange::SendResponse(int32_t status, const std::string& body) {
    if (!body.empty()) {
        replyHeaders_.emplace("Content-Length", std::to_string(body.size()));
        replyText_ += body;
    }
    return SendReply(HttpStatusLine(status));
}

// A missing parameter and one with an empty value both give "".
std::string HttpExchange::GetParameter(const std::string& name) const {
    auto it = queryParameters_.find(name);
    return it == queryParameters_.end() ? std::string() : it->second;
}

std::string HttpExchange::GetHeader(const std::string& name) const {
    auto it = requestHeaders_.find(name);
    return it == requestHeaders_.end() ? std::string() : it->second;
}

const std::map<int32_t, const char*>& HttpReasonPhrase() {
    // Built once, on the first call, so the returned reference stays valid.
    static const std::map<int32_t, const char*> table = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {306, "Switch Proxy"},
        {307, "Temporary Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Request Entity Too Large"},
        {414, "Request-URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Requested Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Unordered Collection"},
        {426, "Upgrade Required"},
        {449, "Retry With"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {509, "Bandwidth Limit Exceeded"},
        {510, "Not Extended"},
    };
    return table;
}

// A code that is not in the table is sent as 500, its number included: 299 gives "HTTP/1.0 500
// Internal Server Error".
std::string HttpStatusLine(int32_t code) {
    const auto& table = HttpReasonPhrase();
    auto it = table.find(code);
    if (it == table.end())
        return "HTTP/1.0 500 Internal Server Error\r\n";
    return "HTTP/1.0 " + std::to_string(code) + " " + it->second + "\r\n";
}

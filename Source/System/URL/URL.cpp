/*
 * Implements the standard request callback, the helpers that create one, and the URL parser.
 * Request builds a callback around a buffer and SendRequest is given it; the answer then comes in
 * through SetContentLength and OnData, and Complete ends the transfer and wakes Wait. The atomic
 * flags cancelled and complete carry the state between the transfer and the caller's thread, and
 * later data is dropped once either is set. A callback therefore has to go through
 * ResetDownloadState before it is used again. The User-Agent text is shared by the whole process
 * and sits behind its own mutex.
 */
#include "System/URL/URL.h"

#include <mutex>

#include "System/Error/Error.h"
#include "System/String/Text.h"

namespace Zentrova::URL {

namespace {

constexpr const char* kDefaultUserAgent = "Zentrova Web Client";

std::mutex g_userAgentMutex;
std::string g_userAgent = kDefaultUserAgent;

}  // namespace

void SetUserAgent(const char* text) {
    std::lock_guard<std::mutex> guard(g_userAgentMutex);
    g_userAgent = text != nullptr ? text : kDefaultUserAgent;
}

std::string GetUserAgent() {
    std::lock_guard<std::mutex> guard(g_userAgentMutex);
    // Copied while the lock is held, so a later SetUserAgent cannot change the text under the
    // caller.
    return g_userAgent;
}

HttpCallback::HttpCallback(uint32_t timeout) : timeoutMs(timeout) {
    Thread::CreateEvent(&done);
}

HttpCallback::~HttpCallback() {
    Thread::DestroyEvent(&done);
}

// The order matters: a Wait that sees complete set returns at once, and its caller then reads the
// buffer and the result, so both must be ready before the flag. The signal comes last because a
// woken waiter tests the flag again and would go back to sleep if it were still false.
void HttpCallback::Complete(int32_t code) {
    if (buffer) {
        buffer->Finish();
    }
    result = code;
    complete = true;
    Thread::SignalEvent(&done);
}

void HttpCallback::SetContentLength(int64_t length) {
    if (!buffer) {
        return;
    }
    int64_t expected = length;
    if (range.first >= 0) {
        // Both ends are included, hence the + 1. For the range 0 to 99, a length of 500 reserves
        // 100 bytes, while a length of 40 stays 40.
        const int64_t wanted = range.last - range.first + 1;
        if (wanted < expected) {
            expected = wanted;
        }
    }
    buffer->Reserve(expected);
}

bool HttpCallback::OnData(const uint8_t* bytes, uint32_t length) {
    if (cancelled || complete) {
        // Dropped data still counts as accepted, so a cancelled transfer is not mistaken for a
        // buffer that refused it; the client learns of the stop from IsCancelled.
        return true;
    }
    if (!buffer) {
        return false;
    }
    if (range.first >= 0) {
        const int64_t wanted = range.last - range.first + 1;
        const int64_t room = wanted - buffer->GetSize();
        // With the range 0 to 99 and 90 bytes stored, a block of 20 finds room for 10: those are
        // written and the transfer is cancelled. A block of exactly 10 fits and cancels nothing;
        // it takes a further byte to do that.
        if (static_cast<int64_t>(length) > room) {
            // The range is full after this block: keep what fits and stop the transfer.
            cancelled = true;
            length = room > 0 ? static_cast<uint32_t>(room) : 0;
        }
    }
    return buffer->Write(bytes, length);
}

void HttpCallback::Wait() {
    // The flag, not the event alone, decides: a second Wait after one transfer returns at once.
    while (!complete) {
        // A false result ends the loop instead of retrying, so complete may still be unset when
        // Wait returns this way.
        if (!Thread::WaitEvent(&done)) {
            break;
        }
    }
}

// The body text must not be null, as a std::string is built from it; Request picks this class only
// when it has a body. Both texts are copied, so the caller's pointers need not outlive the call.
HttpPostCallback::HttpPostCallback(uint32_t timeout, const char* bodyText, const char* type)
    : HttpCallback(timeout), contentType(type != nullptr ? type : "text/html"), body(bodyText) {}

void Request(CallbackPtr* out, const char* method, const char* body, const char* contentType,
             const BufferPtr& buffer, uint32_t timeoutMs) {
    std::shared_ptr<HttpCallback> callback;
    // A null body and an empty one differ: "" still makes an HttpPostCallback. The content type is
    // ignored without a body, and a null method leaves the default "GET".
    if (body != nullptr) {
        callback = std::make_shared<HttpPostCallback>(timeoutMs, body, contentType);
    } else {
        callback = std::make_shared<HttpCallback>(timeoutMs);
    }
    if (method != nullptr) {
        callback->method = method;
    }
    callback->buffer = buffer;
    *out = callback;
}

void Get(CallbackPtr* out, const BufferPtr& buffer, uint32_t timeoutMs) {
    Request(out, "GET", nullptr, nullptr, buffer, timeoutMs);
}

void Post(CallbackPtr* out, const char* body, const char* contentType, const BufferPtr& buffer,
          uint32_t timeoutMs) {
    Request(out, "POST", body, contentType, buffer, timeoutMs);
}

void Delete(CallbackPtr* out, const BufferPtr& buffer, uint32_t timeoutMs) {
    Request(out, "DELETE", nullptr, nullptr, buffer, timeoutMs);
}

bool Perform(const char* url, const CallbackPtr& callback) {
    // Holds a reference of its own for the length of the call, so the callback survives even if
    // the caller's pointer is reset meanwhile.
    const CallbackPtr copy = callback;
    return SendRequest(url, copy);
}

void ResetDownloadState(const CallbackPtr& callback) {
    // A null pointer or another kind of IUrlCallback gives null here and is left alone.
    auto* http = dynamic_cast<HttpCallback*>(callback.get());
    if (http == nullptr) {
        return;
    }
    http->result = kResultSuccess;
    http->cancelled = false;
    // Must not run during a transfer, as it would undo a cancel or a completion. The event is not
    // touched: a leftover signal only makes Wait test the flag once more. The old statusCode also
    // stays until the next answer.
    http->complete = false;
    if (http->buffer) {
        http->buffer->Reset();
    }
}

bool ParseUrl(ParsedUrl* parsed, const char* text) {
    if (parsed == nullptr || text == nullptr || *text == '\0') {
        return false;
    }
    const std::string url(text);
    const size_t marker = url.find("://");
    // Without "://" the whole text becomes the prefix, which matches no scheme and is turned down
    // below.
    const size_t hostStart = marker == std::string::npos ? url.size() : marker + 3;
    size_t hostEnd = url.find('/', hostStart);
    const bool hasPath = hostEnd != std::string::npos;
    if (!hasPath) {
        hostEnd = url.size();
    }

    int32_t scheme = kSchemeNone;
    const std::string prefix = url.substr(0, hostStart);
    if (String::EqualNoCase(prefix.c_str(), "http://")) {
        scheme = kSchemeHttp;
    } else if (String::EqualNoCase(prefix.c_str(), "https://")) {
        scheme = kSchemeHttps;
    } else if (String::EqualNoCase(prefix.c_str(), "file://")) {
        scheme = kSchemeFile;
    } else {
        return false;
    }

    std::string host = url.substr(hostStart, hostEnd - hostStart);
    int32_t port = scheme == kSchemeHttp ? 80 : scheme == kSchemeHttps ? 443 : 0;
    const size_t colon = host.find(':');
    if (colon != std::string::npos) {
        const std::string digits = host.substr(colon + 1);
        host.resize(colon);
        // The limit of five digits keeps value at 99999 or less, so it cannot overflow; 65536 and
        // up then fail the range check.
        if (digits.empty() || digits.size() > 5) {
            return false;
        }
        int32_t value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        if (value == 0 || value > 65535) {
            return false;
        }
        port = value;
    }
    if (scheme != kSchemeFile && host.empty()) {
        return false;
    }
    if (!hasPath) {
        return false;
    }
    parsed->scheme = scheme;
    parsed->host = host;
    parsed->port = port;
    parsed->path = url.substr(hostEnd);
    return true;
}

bool ParseUrlChecked(ParsedUrl* parsed, const char* text) {
    if (ParseUrl(parsed, text)) {
        return true;
    }
    const std::string message = std::string("Invalid url: ") + (text != nullptr ? text : "<NULL>");
    Error::SetError(1, message.c_str(), Error::kCategoryUrl);
    return false;
}

}  // namespace Zentrova::URL

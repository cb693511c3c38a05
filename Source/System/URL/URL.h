// The core library's HTTP client. A request is an IUrlCallback: it answers what to send and hears what
// comes back; the response body goes into an IDownloadBuffer. Requests run synchronously on the
// caller's thread or asynchronously on the client's one download thread, over libcurl.
//
// Only http and https are spoken. Redirects are followed to http or https only, never from https to
// http, at most kMaxRedirects times; https certificates are always verified.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "System/Thread/Event.h"
#include "System/URL/DownloadBuffer.h"

namespace Zentrova::URL {

// The value handed to Complete.
enum ResultCode : int32_t {
    kResultSuccess = 0,          // a 2xx status and every byte accepted
    kResultFailed = 1,           // any other failure, a non-HTTP response, another status
    kResultTimedOut = 2,         // nothing moved for the request's time-out
    kResultNotFound = 3,         // HTTP 404
    kResultNotModified = 4,      // HTTP 304
    kResultBufferRefused = 5,    // the download buffer refused data
    kResultForbidden = 6,        // HTTP 403
    kResultHostNotFound = 7,     // the host name did not resolve
    kResultNotConnected = 8,     // no network, or the connection was lost
    kResultStopped = 9,          // the callback asked to stop (range full or cancelled)
    kResultBadRequest = 10       // HTTP 400
};

inline constexpr int kMaxRedirects = 10;
// A time-out of 0 means this many milliseconds of silence.
inline constexpr uint32_t kDefaultTimeoutMs = 60000;

using HeaderMap = std::map<std::string, std::string>;

// A byte range: first and last byte wanted; both -1 is the whole entity.
struct ByteRange {
    int64_t first = -1;
    int64_t last = -1;
};

// A cookie: name and value, either null means no cookie.
struct Cookie {
    const char* name = nullptr;
    const char* value = nullptr;
};

// A request callback, shared between the caller and the client. The client calls the Get* slots
// while it builds the request and the others as the answer arrives: on the download thread for
// asynchronous requests, on the caller's thread for synchronous ones, one request's calls in order.
class IUrlCallback {
public:
    virtual ~IUrlCallback() = default;

    virtual uint8_t GetOptionFlag() = 0;
    virtual const ByteRange* GetRange() = 0;
    virtual const Cookie* GetCookie() = 0;
    virtual const HeaderMap* GetHeaders() = 0;
    virtual const char* GetContentType() = 0;
    virtual const char* GetBody() = 0;
    virtual uint32_t GetTimeoutMs() = 0;
    virtual const char* GetMethod() = 0;
    virtual void Complete(int32_t code) = 0;
    virtual void OnSuccessStatus() = 0;
    virtual void SetContentLength(int64_t length) = 0;
    virtual void SetStatusCode(int32_t status) = 0;
    // False refuses the data, which stops the transfer.
    virtual bool OnData(const uint8_t* bytes, uint32_t length) = 0;
    virtual bool IsSynchronous() = 0;
    // True asks the client to stop the transfer.
    virtual bool IsCancelled() = 0;
    virtual uint8_t IsEnabled() = 0;
    // Blocks until Complete has run for the current transfer.
    virtual void Wait() = 0;
};

using CallbackPtr = std::shared_ptr<IUrlCallback>;

// The standard request callback: GET into a buffer, with an optional range, cookie and headers.
class HttpCallback : public IUrlCallback {
public:
    explicit HttpCallback(uint32_t timeoutMs);
    ~HttpCallback() override;
    HttpCallback(const HttpCallback&) = delete;
    HttpCallback& operator=(const HttpCallback&) = delete;

    uint8_t GetOptionFlag() override { return optionFlag; }
    const ByteRange* GetRange() override { return &range; }
    const Cookie* GetCookie() override { return &cookie; }
    const HeaderMap* GetHeaders() override { return &headers; }
    const char* GetContentType() override { return nullptr; }
    const char* GetBody() override { return nullptr; }
    uint32_t GetTimeoutMs() override { return timeoutMs; }
    const char* GetMethod() override { return method.c_str(); }
    // Finishes the buffer, stores the code, marks the transfer complete and wakes Wait.
    void Complete(int32_t code) override;
    void OnSuccessStatus() override {}
    // Reserves the expected size (bounded by the range) in the buffer.
    void SetContentLength(int64_t length) override;
    void SetStatusCode(int32_t status) override { statusCode = status; }
    // Drops data after a cancel or completion; stops once the range is full.
    bool OnData(const uint8_t* bytes, uint32_t length) override;
    bool IsSynchronous() override { return synchronous; }
    bool IsCancelled() override { return cancelled; }
    uint8_t IsEnabled() override { return enabledFlag; }
    void Wait() override;

    std::atomic<bool> synchronous{true};
    uint8_t optionFlag = 0;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> complete{false};
    uint8_t enabledFlag = 1;
    std::atomic<int32_t> statusCode{0};
    std::atomic<int32_t> result{kResultSuccess};
    ByteRange range;
    HeaderMap headers;
    Cookie cookie;
    uint32_t timeoutMs;
    std::string method = "GET";
    BufferPtr buffer;
    Thread::Event done;
};

// A request with a body (POST, PUT, DELETE).
class HttpPostCallback : public HttpCallback {
public:
    HttpPostCallback(uint32_t timeoutMs, const char* body, const char* contentType);

    const char* GetContentType() override { return contentType.c_str(); }
    const char* GetBody() override { return body.c_str(); }

    std::string contentType;
    std::string body;
};

// A parsed URL.
enum Scheme : int32_t { kSchemeNone = 0, kSchemeHttp = 1, kSchemeHttps = 2, kSchemeFile = 3 };

struct ParsedUrl {
    int32_t scheme = kSchemeNone;
    std::string host;
    int32_t port = 0;
    std::string path;  // from the first '/' after the host to the end, query included
};

// Sets up the HTTP library's process-wide state, and the TLS library's under it, once. Call it on the
// main thread before any other thread starts; the first request does it otherwise.
void InitializeClientLibrary();

// The process-wide User-Agent text; null restores "Zentrova Web Client".
void SetUserAgent(const char* text);
std::string GetUserAgent();

// Makes a request callback (an HttpPostCallback when body is given) with the method and buffer set.
// Nothing is sent.
void Request(CallbackPtr* out, const char* method, const char* body, const char* contentType,
             const BufferPtr& buffer, uint32_t timeoutMs);
void Get(CallbackPtr* out, const BufferPtr& buffer, uint32_t timeoutMs);
void Post(CallbackPtr* out, const char* body, const char* contentType, const BufferPtr& buffer,
          uint32_t timeoutMs);
void Delete(CallbackPtr* out, const BufferPtr& buffer, uint32_t timeoutMs);

// Sends a request. Asynchronous: true when it was started. Synchronous: true when it finished with
// code 0. False without Complete when the request cannot be built (bad URL, a scheme other than http
// or https, a bad range, a header or method that would break the request); every other outcome
// reaches the callback through Complete exactly once.
bool SendRequest(const char* url, const CallbackPtr& callback);
bool Perform(const char* url, const CallbackPtr& callback);

// Whether a redirect from the URL from to the Location text to (absolute or relative) may be followed:
// only to http or https, never from https to http. The hop count is the transfer's own business.
bool RedirectAllowed(const char* from, const char* to);

// Prepares an HttpCallback for another transfer: result 0, not cancelled, not complete, buffer reset.
void ResetDownloadState(const CallbackPtr& callback);

// Splits an http, https or file URL; false for anything else. The checked form records
// "Invalid url: %s" (code 1, category 21) when it fails.
bool ParseUrl(ParsedUrl* parsed, const char* text);
bool ParseUrlChecked(ParsedUrl* parsed, const char* text);

// libcurl keeps no response cache, so there is nothing to switch off; kept for the callers' start-up.
void InstallURLCache();

// Opens an http or https URL in the user's browser; false for any other text or when no opener runs.
bool OpenInBrowser(const char* url);

}  // namespace Zentrova::URL

namespace Zentrova::Util {

// Foundation's autorelease pools have no counterpart here; the scope object stays for its callers.
class AutoreleasePool {
public:
    AutoreleasePool() = default;
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;
};

}  // namespace Zentrova::Util

// The transfers behind SendRequest. Every request is one libcurl easy handle driven by a multi handle:
// asynchronous requests share the download thread's, a synchronous request gets one of its own on the
// caller's thread. One driver serves both, so a request behaves the same either way.
//
// Redirects are followed here rather than by libcurl, so that each hop's target can be checked
// (http or https only, never down from https) before anything is sent to it.

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "System/Lock/Lock.h"
#include "System/String/Text.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"
#include "System/URL/URL.h"

namespace Zentrova::URL {

namespace {

constexpr const char* kAllowedProtocols = "http,https";
// How often a running transfer's time-out and cancel flag are looked at.
constexpr int kActivePollMs = 50;
constexpr int kIdlePollMs = 1000;

struct HeaderField {
    std::string name;
    std::string value;
};

bool IsTokenChar(unsigned char c) {
    if (c <= 0x20 || c >= 0x7F) {
        return false;
    }
    return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool IsToken(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (!IsTokenChar(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos || text.find('\0') != std::string_view::npos;
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Percent-escapes what may not stand in a URL; escapes already there are kept as they are.
std::string EscapeUrl(const char* text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    const size_t length = std::strlen(text);
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        bool escape = c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}#", c) != nullptr;
        if (c == '%') {
            escape = !(i + 2 < length && IsHexDigit(text[i + 1]) && IsHexDigit(text[i + 2]));
        }
        if (escape) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The parts of an absolute URL that decide where it goes.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
};

bool ReadOrigin(CURLU* handle, Origin* out) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    const bool ok = curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                    curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                    curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
    if (ok) {
        out->scheme = scheme;
        out->host = host;
        out->port = port;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    return ok;
}

// Resolves target against base (when relative); the absolute URL and its origin, or false.
bool ResolveUrl(const std::string& base, const char* target, std::string* url, Origin* origin) {
    CURLU* handle = curl_url();
    if (handle == nullptr) {
        return false;
    }
    bool ok = (base.empty() || curl_url_set(handle, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK) &&
              curl_url_set(handle, CURLUPART_URL, target, 0) == CURLUE_OK && ReadOrigin(handle, origin);
    char* full = nullptr;
    if (ok && curl_url_get(handle, CURLUPART_URL, &full, 0) == CURLUE_OK) {
        *url = full;
    } else {
        ok = false;
    }
    curl_free(full);
    curl_url_cleanup(handle);
    return ok && (origin->scheme == "http" || origin->scheme == "https");
}

// Never from https down to plain http; ResolveUrl has already refused every other scheme.
bool AllowedHop(const Origin& from, const Origin& to) {
    return !(from.scheme == "https" && to.scheme != "https");
}

bool IsIpv4Literal(const std::string& host) {
    int dots = 0;
    for (const char c : host) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dots == 3;
}

bool IsHostName(std::string_view host) {
    if (host.empty()) {
        return false;
    }
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

HeaderField* FindField(std::vector<HeaderField>& fields, const char* name) {
    for (HeaderField& field : fields) {
        if (String::EqualNoCase(field.name.c_str(), name)) {
            return &field;
        }
    }
    return nullptr;
}

// Sets a field, replacing one of the same name in any letter case.
void SetField(std::vector<HeaderField>& fields, const std::string& name, const std::string& value) {
    if (HeaderField* field = FindField(fields, name.c_str())) {
        field->value = value;
        return;
    }
    fields.push_back({name, value});
}

void RemoveField(std::vector<HeaderField>& fields, const char* name) {
    for (auto it = fields.begin(); it != fields.end();) {
        it = String::EqualNoCase(it->name.c_str(), name) ? fields.erase(it) : it + 1;
    }
}

bool IsRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int32_t CodeForStatus(long status) {
    switch (status) {
        case 304: return kResultNotModified;
        case 404: return kResultNotFound;
        case 403: return kResultForbidden;
        case 400: return kResultBadRequest;
        default: return kResultFailed;
    }
}

class Driver;

struct Transfer {
    CallbackPtr callback;
    Driver* driver = nullptr;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    curl_slist* connectTo = nullptr;
    std::string url;
    Origin origin;
    std::string method;
    std::string body;
    bool hasBody = false;
    std::vector<HeaderField> fields;
    uint32_t timeoutMs = kDefaultTimeoutMs;
    int redirects = 0;
    int32_t* resultOut = nullptr;  // the synchronous caller's copy of the code

    // The current hop.
    int32_t pendingCode = -1;
    bool statusAccepted = false;
    bool redirecting = false;
    bool sawResponse = false;
    std::string location;
    int64_t contentLength = -1;
    uint64_t lastActivityMs = 0;
    curl_off_t lastDownloaded = 0;
    curl_off_t lastUploaded = 0;

    ~Transfer() {
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
        curl_slist_free_all(headerList);
        curl_slist_free_all(connectTo);
    }

    void Touch() { lastActivityMs = Time::MonotonicMs(); }
    bool EndOfHeaders();
    bool FollowTo(const std::string& target, long status);
    bool ConfigureHop();
};

std::string_view TrimLine(std::string_view line) {
    while (!line.empty() &&
           (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        line.remove_prefix(1);
    }
    return line;
}

bool ParseLength(std::string_view text, int64_t* out) {
    if (text.empty() || text.size() > 18) {
        return false;
    }
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    *out = value;
    return true;
}

// The transfer a libcurl callback is for, marked active; null once it is being stopped.
Transfer* ActiveTransfer(void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->Touch();
    return transfer->pendingCode >= 0 ? nullptr : transfer;
}

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
    const size_t length = size * count;
    Transfer* transfer = ActiveTransfer(user);
    if (transfer == nullptr) {
        return 0;
    }
    std::string_view line(data, length);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        // A new response begins (after an interim 1xx one, or the first).
        transfer->sawResponse = true;
        transfer->location.clear();
        transfer->contentLength = -1;
        return length;
    }
    line = TrimLine(line);
    if (line.empty()) {
        return transfer->EndOfHeaders() ? length : 0;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return length;
    }
    const std::string name(TrimLine(line.substr(0, colon)));
    const std::string_view value = TrimLine(line.substr(colon + 1));
    if (String::EqualNoCase(name.c_str(), "Location")) {
        transfer->location.assign(value);
    } else if (String::EqualNoCase(name.c_str(), "Content-Length")) {
        int64_t parsed = -1;
        if (ParseLength(value, &parsed)) {
            transfer->contentLength = parsed;
        }
    }
    return length;
}

bool Transfer::EndOfHeaders() {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) {
        return true;
    }
    if (IsRedirectStatus(status) && !location.empty() && FollowTo(location, status)) {
        return true;
    }
    IUrlCallback* target = callback.get();
    if (status <= 0) {
        target->SetStatusCode(-1);
        pendingCode = kResultFailed;
        return false;
    }
    target->SetStatusCode(static_cast<int32_t>(status));
    if (status >= 200 && status <= 299) {
        target->OnSuccessStatus();
        if (contentLength >= 0) {
            target->SetContentLength(contentLength);
        }
        statusAccepted = true;
        return true;
    }
    pendingCode = CodeForStatus(status);
    return false;
}

// Decides whether a redirect is followed and, when it is, prepares the next hop's request.
bool Transfer::FollowTo(const std::string& target, long status) {
    if (redirects >= kMaxRedirects) {
        return false;
    }
    std::string next;
    Origin nextOrigin;
    if (!ResolveUrl(url, target.c_str(), &next, &nextOrigin)) {
        return false;
    }
    if (!AllowedHop(origin, nextOrigin)) {
        return false;
    }
    const bool toGet = (status == 303 && method != "GET" && method != "HEAD") ||
                       ((status == 301 || status == 302) && method == "POST");
    if (toGet) {
        method = "GET";
        hasBody = false;
        body.clear();
        RemoveField(fields, "Content-type");
    }
    if (nextOrigin.scheme != origin.scheme || nextOrigin.host != origin.host ||
        nextOrigin.port != origin.port) {
        // Credentials and the caller's Host name belong to the server they were meant for.
        RemoveField(fields, "Authorization");
        RemoveField(fields, "Cookie");
        RemoveField(fields, "Host");
    }
    url = next;
    origin = nextOrigin;
    ++redirects;
    redirecting = true;
    return true;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    const size_t length = size * count;
    Transfer* transfer = ActiveTransfer(user);
    if (transfer == nullptr) {
        return 0;
    }
    if (transfer->redirecting || !transfer->statusAccepted) {
        return length;  // the body of a redirect or of an interim answer
    }
    IUrlCallback* target = transfer->callback.get();
    const bool accepted =
        target->OnData(reinterpret_cast<const uint8_t*>(data), static_cast<uint32_t>(length));
    if (target->IsCancelled()) {
        transfer->pendingCode = kResultStopped;
    } else if (!accepted) {
        transfer->pendingCode = kResultBufferRefused;
    }
    return transfer->pendingCode >= 0 ? 0 : length;
}

bool Transfer::ConfigureHop() {
    pendingCode = -1;
    statusAccepted = false;
    redirecting = false;
    sawResponse = false;
    location.clear();
    contentLength = -1;
    Touch();

    curl_slist_free_all(headerList);
    headerList = nullptr;
    std::vector<std::string> lines;
    for (const HeaderField& field : fields) {
        // "Name;" is libcurl's way to send a header with an empty value.
        lines.push_back(field.value.empty() ? field.name + ";" : field.name + ": " + field.value);
    }
    const bool posts = method == "POST" || hasBody;
    if (posts && FindField(fields, "Content-type") == nullptr) {
        lines.emplace_back("Content-Type:");  // no form type of libcurl's own
    }
    lines.emplace_back("Expect:");
    for (const std::string& line : lines) {
        curl_slist* grown = curl_slist_append(headerList, line.c_str());
        if (grown == nullptr) {
            return false;
        }
        headerList = grown;
    }

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (posts) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        if (method != "POST") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    } else if (method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
    return true;
}

bool CreateEasy(Transfer* transfer) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        return false;
    }
    transfer->easy = easy;
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transfer->timeoutMs));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer);
    if (transfer->connectTo != nullptr) {
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, transfer->connectTo);
    }
    return transfer->ConfigureHop();
}

// The code a transfer that libcurl ended with result ends with.
int32_t CodeForCurlResult(Transfer* transfer, CURLcode result) {
    switch (result) {
        case CURLE_OPERATION_TIMEDOUT:
            return kResultTimedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return kResultHostNotFound;
        case CURLE_COULDNT_CONNECT: {
            long osError = 0;
            curl_easy_getinfo(transfer->easy, CURLINFO_OS_ERRNO, &osError);
            const bool offline = osError == ENETUNREACH || osError == ENETDOWN || osError == EHOSTUNREACH;
            return offline ? kResultNotConnected : kResultFailed;
        }
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return kResultNotConnected;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:
            if (!transfer->statusAccepted) {
                transfer->callback->SetStatusCode(-1);
            }
            return kResultFailed;
        default:
            return kResultFailed;
    }
}

class Driver {
public:
    Driver() : multi_(curl_multi_init()) {}
    ~Driver() {
        for (Transfer* transfer : active_) {
            Finish(transfer, kResultFailed, false);
        }
        if (multi_ != nullptr) {
            curl_multi_cleanup(multi_);
        }
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    bool Valid() const { return multi_ != nullptr; }
    bool Idle() const { return active_.empty(); }
    void Wake() { curl_multi_wakeup(multi_); }

    // Takes ownership; a transfer that cannot start completes with 1.
    void Add(Transfer* transfer) {
        transfer->driver = this;
        if (transfer->easy == nullptr && !CreateEasy(transfer)) {
            Finish(transfer, kResultFailed, false);
            return;
        }
        if (curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
            Finish(transfer, kResultFailed, false);
            return;
        }
        active_.push_back(transfer);
    }

    // One pass: wait for activity (at most waitMs), run the transfers, end those that are done,
    // timed out or cancelled.
    void Pass(int waitMs) {
        curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
        int running = 0;
        curl_multi_perform(multi_, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            Transfer* transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&transfer));
            const CURLcode result = message->data.result;
            Ended(transfer, result);
        }
        Sweep();
    }

private:
    void Ended(Transfer* transfer, CURLcode result) {
        if (transfer->pendingCode >= 0) {
            Finish(transfer, transfer->pendingCode, true);
            return;
        }
        if (result == CURLE_OK && transfer->redirecting) {
            curl_multi_remove_handle(multi_, transfer->easy);
            Forget(transfer);
            if (!transfer->ConfigureHop()) {
                Finish(transfer, kResultFailed, false);
                return;
            }
            Add(transfer);
            return;
        }
        if (result == CURLE_OK) {
            if (!transfer->statusAccepted) {
                transfer->callback->SetStatusCode(-1);
                Finish(transfer, kResultFailed, true);
                return;
            }
            Finish(transfer, kResultSuccess, true);
            return;
        }
        Finish(transfer, CodeForCurlResult(transfer, result), true);
    }

    void Sweep() {
        const uint64_t now = Time::MonotonicMs();
        const std::vector<Transfer*> snapshot = active_;
        for (Transfer* transfer : snapshot) {
            curl_off_t downloaded = 0;
            curl_off_t uploaded = 0;
            curl_easy_getinfo(transfer->easy, CURLINFO_SIZE_DOWNLOAD_T, &downloaded);
            curl_easy_getinfo(transfer->easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
            if (downloaded != transfer->lastDownloaded || uploaded != transfer->lastUploaded) {
                transfer->lastDownloaded = downloaded;
                transfer->lastUploaded = uploaded;
                transfer->lastActivityMs = now;
            }
            if (transfer->callback->IsCancelled()) {
                Finish(transfer, kResultStopped, true);
            } else if (now - transfer->lastActivityMs >= transfer->timeoutMs) {
                Finish(transfer, kResultTimedOut, true);
            }
        }
    }

    void Forget(Transfer* transfer) {
        for (auto it = active_.begin(); it != active_.end(); ++it) {
            if (*it == transfer) {
                active_.erase(it);
                return;
            }
        }
    }

    // Ends a transfer: out of the multi handle, the caller's Complete, then the transfer freed.
    void Finish(Transfer* transfer, int32_t code, bool added) {
        if (added) {
            curl_multi_remove_handle(multi_, transfer->easy);
            Forget(transfer);
        }
        if (transfer->resultOut != nullptr) {
            *transfer->resultOut = code;
        }
        const CallbackPtr callback = std::move(transfer->callback);
        delete transfer;
        callback->Complete(code);
    }

    CURLM* multi_;
    std::vector<Transfer*> active_;
};

// The download thread and its queue of new transfers.
struct AsyncClient {
    Lock::Mutex mutex;
    std::vector<Transfer*> pending;
    Driver* driver = nullptr;
    Thread::ThreadHandle* thread = nullptr;
    bool started = false;
};

// Never destroyed: the download thread runs on while the process exits and its statics go.
AsyncClient& g_client = *new AsyncClient;
Lock::OnceFlag g_libraryOnce;
Lock::OnceFlag g_startOnce;

void InitializeLibrary(void*) { curl_global_init(CURL_GLOBAL_DEFAULT); }

int32_t DownloadThread(void*) {
    Driver* driver = g_client.driver;
    for (;;) {
        std::vector<Transfer*> incoming;
        Lock::LockMutex(&g_client.mutex);
        incoming.swap(g_client.pending);
        Lock::UnlockMutex(&g_client.mutex);
        for (Transfer* transfer : incoming) {
            driver->Add(transfer);
        }
        driver->Pass(driver->Idle() ? kIdlePollMs : kActivePollMs);
    }
    return 0;
}

void StartClient(void*) {
    InitializeClientLibrary();
    Lock::InitMutex(&g_client.mutex);
    auto* driver = new Driver();
    if (!driver->Valid()) {
        delete driver;
        return;
    }
    g_client.driver = driver;
    if (!Thread::Create(&DownloadThread, nullptr, &g_client.thread, "Zentrova URL Download")) {
        return;
    }
    Thread::Release(g_client.thread);  // the thread never ends; nobody joins it
    g_client.started = true;
}

// The request as the callback describes it; null when it cannot be sent.
std::unique_ptr<Transfer> BuildTransfer(const char* urlText, const CallbackPtr& callback) {
    if (urlText == nullptr || callback == nullptr) {
        return nullptr;
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->callback = callback;
    IUrlCallback* source = callback.get();

    const std::string escaped = EscapeUrl(urlText);
    if (!ResolveUrl(std::string(), escaped.c_str(), &transfer->url, &transfer->origin)) {
        return nullptr;
    }
    const uint32_t timeout = source->GetTimeoutMs();
    transfer->timeoutMs = timeout != 0 ? timeout : kDefaultTimeoutMs;

    const char* method = source->GetMethod();
    transfer->method = method != nullptr ? method : "GET";
    if (!IsToken(transfer->method)) {
        return nullptr;
    }
    std::vector<HeaderField>& fields = transfer->fields;
    const char* body = source->GetBody();
    if (body != nullptr &&
        (transfer->method == "POST" || transfer->method == "PUT" || transfer->method == "DELETE")) {
        transfer->hasBody = true;
        transfer->body = std::string(body) + "\r\n";
        const char* type = source->GetContentType();
        SetField(fields, "Content-type", type != nullptr ? type : "text/html");
    }
    if (const ByteRange* range = source->GetRange();
        range != nullptr && !(range->first == -1 && range->last == -1)) {
        if (range->first > range->last || range->first < 0) {
            return nullptr;
        }
        SetField(fields, "Range",
                 "bytes=" + std::to_string(range->first) + "-" + std::to_string(range->last));
    }
    if (const Cookie* cookie = source->GetCookie(); cookie != nullptr && cookie->name != nullptr &&
                                                    cookie->value != nullptr) {
        SetField(fields, "Cookie", std::string(cookie->name) + "=" + cookie->value);
    }
    SetField(fields, "User-Agent", GetUserAgent());
    if (const HeaderMap* headers = source->GetHeaders()) {
        for (const auto& [name, value] : *headers) {
            SetField(fields, name, value);
        }
    }
    for (const HeaderField& field : fields) {
        if (!IsToken(field.name) || HasLineBreak(field.value)) {
            return nullptr;  // would split the request
        }
    }

    // A server given by its address with the name in "Host": connect to the address but speak to
    // the name, so that https still checks the name's certificate.
    if (const HeaderField* host = FindField(fields, "Host");
        host != nullptr && IsIpv4Literal(transfer->origin.host)) {
        const std::string name = host->value.substr(0, host->value.find(':'));
        if (IsHostName(name)) {
            const std::string address = transfer->origin.host;
            const std::string port = transfer->origin.port;
            CURLU* handle = curl_url();
            char* rewritten = nullptr;
            if (handle != nullptr &&
                curl_url_set(handle, CURLUPART_URL, transfer->url.c_str(), 0) == CURLUE_OK &&
                curl_url_set(handle, CURLUPART_HOST, name.c_str(), 0) == CURLUE_OK &&
                curl_url_get(handle, CURLUPART_URL, &rewritten, 0) == CURLUE_OK) {
                transfer->url = rewritten;
                transfer->origin.host = name;
                const std::string rule = name + ":" + port + ":" + address + ":" + port;
                transfer->connectTo = curl_slist_append(nullptr, rule.c_str());
                RemoveField(fields, "Host");
            }
            curl_free(rewritten);
            curl_url_cleanup(handle);
        }
    }
    return transfer;
}

}  // namespace

void InitializeClientLibrary() { Lock::CallOnce(&g_libraryOnce, &InitializeLibrary, nullptr); }

bool SendRequest(const char* url, const CallbackPtr& callback) {
    Lock::CallOnce(&g_startOnce, &StartClient, nullptr);
    std::unique_ptr<Transfer> transfer = BuildTransfer(url, callback);
    if (!transfer) {
        return false;
    }
    if (!callback->IsSynchronous()) {
        if (!g_client.started) {
            return false;
        }
        Lock::LockMutex(&g_client.mutex);
        g_client.pending.push_back(transfer.release());
        Lock::UnlockMutex(&g_client.mutex);
        g_client.driver->Wake();
        return true;
    }
    int32_t code = kResultFailed;
    {
        Driver driver;
        transfer->resultOut = &code;
        if (!driver.Valid()) {
            return false;
        }
        driver.Add(transfer.release());
        while (!driver.Idle()) {
            driver.Pass(kActivePollMs);
        }
    }
    callback->Wait();
    return code == kResultSuccess;
}

bool RedirectAllowed(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) {
        return false;
    }
    std::string base;
    std::string next;
    Origin fromOrigin;
    Origin toOrigin;
    return ResolveUrl(std::string(), from, &base, &fromOrigin) && ResolveUrl(base, to, &next, &toOrigin) &&
           AllowedHop(fromOrigin, toOrigin);
}

void InstallURLCache() {}

}  // namespace Zentrova::URL

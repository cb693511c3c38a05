#include "report-dialog/Package/Upload.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace {

constexpr int64_t kSecondsFrom1970To2001 = 978307200;

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

struct CurlHandle {
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle() {
        curl_slist_free_all(headers);
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
    }
};

}  // namespace

bool SplitHttpUrl(const std::string& url, HttpUrlParts* out) {
    CURLU* parsed = curl_url();
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    bool ok = parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
              curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
              curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
              curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
    if (ok) {
        HttpUrlParts parts{scheme, host, port};
        for (std::string* text : {&parts.scheme, &parts.host}) {
            for (char& c : *text) {
                if (c >= 'A' && c <= 'Z') {
                    c = static_cast<char>(c - 'A' + 'a');
                }
            }
        }
        ok = parts.scheme == "http" || parts.scheme == "https";
        if (ok && out != nullptr) {
            *out = std::move(parts);
        }
    }
    curl_free(port);
    curl_free(host);
    curl_free(scheme);
    curl_url_cleanup(parsed);
    return ok;
}

std::string UploadBoundary(time_t now) {
    return "_boundary_" + std::to_string(static_cast<unsigned long long>(static_cast<int64_t>(now) - kSecondsFrom1970To2001));
}

std::string MultipartBody(const std::string& boundary, const std::string& fileName, const std::string& bytes) {
    std::string body = "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + fileName + "\"\r\n";
    body += "Content-Type: application/octet-stream\r\n";
    body += "Content-Transfer-Encoding: binary\r\n\r\n";
    body += bytes;
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

UploadOutcome UploadReport(const std::string& bytes, const std::string& fileName, const char* contentType,
                           const std::string& url, long timeoutMs) {
    (void)contentType;  // the part is always sent as octet-stream
    UploadOutcome outcome;
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (!SplitHttpUrl(url, nullptr)) {
        outcome.error = "not an http or https URL: " + url;
        return outcome;
    }
    CurlHandle handle;
    if (handle.easy == nullptr) {
        outcome.error = "no HTTP client";
        return outcome;
    }
    const std::string boundary = UploadBoundary(time(nullptr));
    const std::string body = MultipartBody(boundary, fileName, bytes);
    handle.headers = curl_slist_append(handle.headers, ("Content-Type: multipart/form-data; boundary=" + boundary).c_str());
    handle.headers = curl_slist_append(handle.headers, "Expect:");
    char error[CURL_ERROR_SIZE] = {};
    CURL* easy = handle.easy;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handle.headers);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, timeoutMs / 1000));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &DiscardBody);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Zentrova Error");
    const CURLcode result = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &outcome.status);
    if (result != CURLE_OK) {
        outcome.error = error[0] != '\0' ? error : curl_easy_strerror(result);
        return outcome;
    }
    outcome.sent = outcome.status >= 200 && outcome.status < 300;
    if (!outcome.sent) {
        outcome.error = "the server answered HTTP " + std::to_string(outcome.status);
    }
    return outcome;
}

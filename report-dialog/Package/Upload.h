// The report's upload: one multipart/form-data POST of the package as the part "file", over http or
// https (certificates and host names checked), without following redirects. Only a 2xx answer is a
// success.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// The scheme and host of an http or https URL (both lower case); false for any other text.
struct HttpUrlParts {
    std::string scheme;
    std::string host;
    std::string port;  // the scheme's own when the URL names none
};
bool SplitHttpUrl(const std::string& url, HttpUrlParts* out);

// "_boundary_" and the seconds since 2001-01-01 00:00 UTC.
std::string UploadBoundary(time_t now);
// "--<boundary>" CR LF, the part's headers (Content-Disposition with name "file" and the file name,
// Content-Type application/octet-stream, Content-Transfer-Encoding binary), an empty line, the bytes,
// CR LF, "--<boundary>--" CR LF.
std::string MultipartBody(const std::string& boundary, const std::string& fileName, const std::string& bytes);

struct UploadOutcome {
    bool sent = false;  // a 2xx answer came back
    long status = 0;    // the HTTP status; 0 when none came
    std::string error;  // what failed, for the person who reads the output
};

// Posts bytes as fileName to url (http or https only). Nothing moving for timeoutMs ends the request.
// The content type is the package's; the part always says application/octet-stream.
UploadOutcome UploadReport(const std::string& bytes, const std::string& fileName, const char* contentType,
                           const std::string& url, long timeoutMs = 60000);

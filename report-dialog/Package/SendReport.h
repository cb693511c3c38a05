// Building a report's package and sending it to the report server.
#pragma once

#include <string>

#include "report-dialog/Core/Report.h"
#include "report-dialog/Package/Upload.h"

// The package's file name and content type on the wire.
inline constexpr const char* kPackageFileName = "ZentrovaError.zip";

// text percent-encoded as one path segment (letters, digits and "-._~" stay).
std::string PercentEncodePathSegment(const std::string& text);
// Where the report goes: the record's upload URL when it has one, else serverUrl followed by "/" and
// the percent-encoded project (named field 9) when that is not empty.
std::string ReportUploadUrl(const CReport& report, const std::string& serverUrl);
// Builds the package and uploads it; not sent when the package could not be made.
UploadOutcome BuildAndSendReport(const CReport& report, const std::string& serverUrl, long timeoutMs = 60000);

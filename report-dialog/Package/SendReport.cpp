#include "report-dialog/Package/SendReport.h"

#include <cstdio>

#include "report-dialog/Package/ReportPackage.h"

std::string PercentEncodePathSegment(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += c;
        } else {
            char escaped[4];
            snprintf(escaped, sizeof(escaped), "%%%02X", static_cast<unsigned char>(c));
            out += escaped;
        }
    }
    return out;
}

std::string ReportUploadUrl(const CReport& report, const std::string& serverUrl) {
    if (!report.uploadUrl.Empty()) {
        return report.uploadUrl.c_str();
    }
    const std::string project = report.FieldText(kFieldProjectId);
    return project.empty() ? serverUrl : serverUrl + "/" + PercentEncodePathSegment(project);
}

UploadOutcome BuildAndSendReport(const CReport& report, const std::string& serverUrl, long timeoutMs) {
    std::string archive;
    if (!BuildReportPackage(report, &archive)) {
        UploadOutcome outcome;
        outcome.error = "the report package could not be made";
        return outcome;
    }
    return UploadReport(archive, kPackageFileName, "application/zip", ReportUploadUrl(report, serverUrl), timeoutMs);
}

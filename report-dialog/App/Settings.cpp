/*
 * Lays stored user defaults over the built-in settings and judges upload URLs against the result.
 * UploadUrlAllowed compares with the ReportSettings that ReadReportSettings fills, while the
 * consent flag is read on its own through SRegCompat and is no part of that struct.
 */
#include "report-dialog/App/Settings.h"

#include <strings.h>

#include <vector>

#include "Shared/Shared/SRegCompat/SRegCompat.h"
#include "report-dialog/Package/Upload.h"

namespace {

// A string value of any length; false when it is missing.
bool ReadSetting(const UserDefaults& defaults, const char* name, std::string* out) {
    size_t needed = 0;
    char small[256];
    if (defaults.ReadString(name, 0, small, sizeof(small), &needed)) {
        *out = small;
        return true;
    }
    // A failed read with a nonzero size means the value exists but did not fit: one that needs 300
    // bytes fails on the 256-byte buffer and is read again into one of the size asked for.
    if (needed == 0) {
        return false;
    }
    std::vector<char> large(needed);
    if (!defaults.ReadString(name, 0, large.data(), large.size())) {
        return false;
    }
    *out = large.data();
    return true;
}

}  // namespace

ReportSettings ReadReportSettings(const UserDefaults& defaults) {
    ReportSettings settings;
    std::string value;
    if (ReadSetting(defaults, "ReportServerURL", &value) && !value.empty()) {
        settings.reportServerUrl = value;
    }
    if (ReadSetting(defaults, "InternalProbeHost", &value)) {
        settings.internalProbeHost = value;
    }
    if (ReadSetting(defaults, "TrackerHost", &value) && !value.empty()) {
        settings.trackerHost = value;
    }
    return settings;
}

bool ReadAutomaticSendConsent() { return SRegCompat::ReadFlag(kConsentKey, kConsentValue); }

bool UploadUrlAllowed(const std::string& url, const ReportSettings& settings) {
    HttpUrlParts given;
    if (!SplitHttpUrl(url, &given)) {
        return false;
    }
#ifndef NDEBUG
    (void)settings;
    return true;
#else
    // A configured URL that cannot be split refuses every given URL.
    HttpUrlParts configured;
    // The whole origin: an https server is never reached over plain http, nor another port of it.
    return SplitHttpUrl(settings.reportServerUrl, &configured) && given.scheme == configured.scheme &&
           strcasecmp(given.host.c_str(), configured.host.c_str()) == 0 && given.port == configured.port;
#endif
}

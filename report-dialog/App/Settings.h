// The report application's settings: user defaults under its key "ZentrovaError"
// ($XDG_CONFIG_HOME/com.zentrova.ZentrovaError.prefs), each with a default.
//   "ReportServerURL"   where reports go (the project number is appended as a path segment); https
//                       when the URL says so
//   "InternalProbeHost" the name that resolves to 127.0.0.1 only inside the maker's network; empty:
//                       never inside
//   "TrackerHost"       the issue tracker a sent report links to
// And the user's consent to automatic sends, which the agent reads too: "CrashReportConsent" under
// the agent's key "Duvaz".
#pragma once

#include <string>

#include "report-dialog/Core/UserDefaults.h"

inline constexpr const char* kDefaultReportServerUrl = "http://reports.zentrova.net:3724/submit";
inline constexpr const char* kDefaultInternalProbeHost = "inside.zentrova.net";
inline constexpr const char* kDefaultTrackerHost = "veridex.zentrova.net";
inline constexpr const char* kConsentKey = "Duvaz";
inline constexpr const char* kConsentValue = "CrashReportConsent";

struct ReportSettings {
    std::string reportServerUrl = kDefaultReportServerUrl;
    std::string internalProbeHost = kDefaultInternalProbeHost;
    std::string trackerHost = kDefaultTrackerHost;
};

// The settings; a missing value keeps its default (an empty probe host is kept: it turns the probe
// off), an empty server URL or tracker host too.
ReportSettings ReadReportSettings(const UserDefaults& defaults);

// Whether the user allows reports to be sent without being asked (off until turned on).
bool ReadAutomaticSendConsent();

// Whether an upload URL from the command line may be used: an http or https URL with the configured
// report server's scheme, host (letter case aside) and port (the scheme's own when none is named).
// Debug builds take any http or https URL.
bool UploadUrlAllowed(const std::string& url, const ReportSettings& settings);

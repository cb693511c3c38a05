// The report run: the record is completed (the reporter's account, the machine's facts, the crash
// report, the maker's project rule, the automatic attachments, the field lists), then shown in the
// dialog unless the run is automatic, sent, and the crashed program reopened or repaired when the
// dialog asked for it. Everything it needs from outside comes through ReportRunServices, so that tests
// hand in fakes.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "report-dialog/App/ReportDialogs.h"
#include "report-dialog/Core/Report.h"
#include "report-dialog/Core/SystemFacts.h"
#include "report-dialog/Core/UserDefaults.h"
#include "report-dialog/Fields/FieldLists.h"
#include "report-dialog/Package/Upload.h"

struct ReportRunServices {
    std::function<bool()> insideNetwork;
    ReportDialogs* dialogs = nullptr;
    const UserDefaults* defaults = nullptr;
    std::function<SystemFacts()> systemFacts;
    std::function<void(CReport*)> addAutoAttachments;
    std::function<const VeridexFields&()> fieldLists;
    std::function<UploadOutcome(const CReport&)> send;
    std::function<bool(const std::string& commandLine)> launch;
    std::function<void(const std::string& line)> systemLog;
    std::function<std::string()> localAddress;
    std::string trackerHost;
    std::ostream* out = nullptr;  // what the run says about itself
};

// 0 when the run ends normally, -1 when there is nothing to report (no report file where none can be
// asked for, a cancelled choice, a report that cannot be read).
int RunErrorReport(CReport* report, const ReportRunServices& services);

// The link into the tracker for a sent report: "http://<tracker>/", then, with a project (field 9),
// "ExceptionSearch/OccurrenceSearch?projectid=<project>&reportuuid=<uuid>", or without a UUID
// "ProjectStartPage.aspx?projectid=<project>"; the values percent-encoded.
ReportSentAlert ReportSentLink(const CReport& report, const std::string& trackerHost);

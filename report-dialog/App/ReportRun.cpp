/*
 * Takes one record from its first flags to a sent report. RunErrorReport settles flags and
 * account, fills the record from the machine, the report file and the field lists, then loops over
 * dialog and send until the report is sent, closed or given up. The reopen and repair choices are
 * kept for after the loop, so the early returns skip them. The helpers mark repaired values before
 * a send and build the tracker link after one.
 */
#include "report-dialog/App/ReportRun.h"

#include <cstring>

#include "report-dialog/Core/ReportReader.h"
#include "report-dialog/Core/SystemFields.h"
#include "report-dialog/Package/SendReport.h"

namespace {

constexpr const char* kCorruptLogKey = "ZentrovaError.CorruptLog";

// True when at least one of the given bits is set; the rememberAccount test relies on this when it
// passes two flags together.
bool Has(uint32_t flags, uint32_t flag) { return (flags & flag) != 0; }

const char* ReportUuid(const CReport& report) {
    const CKey* key = report.FindKey("Report.UUID");
    return key != nullptr ? key->FirstText() : "";
}

void MarkCorruptLog(CReport* report) {
    if (!report->AnyValueRepaired()) {
        return;
    }
    const CKey* present = report->FindKey(kCorruptLogKey);
    // On a retry this finds the "true" stored before the first attempt and adds no second one.
    if (present == nullptr || strcmp(present->FirstText(), "true") != 0) {
        report->AddKey(kCorruptLogKey, "true", -1, false);
    }
}

}  // namespace

ReportSentAlert ReportSentLink(const CReport& report, const std::string& trackerHost) {
    ReportSentAlert alert;
    alert.uuid = ReportUuid(report);
    const std::string project = report.FieldText(kFieldProjectId);
    alert.link = "http://" + trackerHost + "/";
    // Without a project the link ends at the tracker's root, even when the report has a UUID.
    if (!project.empty()) {
        alert.link += alert.uuid.empty()
                          ? "ProjectStartPage.aspx?projectid=" + PercentEncodePathSegment(project)
                          : "ExceptionSearch/OccurrenceSearch?projectid=" + PercentEncodePathSegment(project) +
                                "&reportuuid=" + PercentEncodePathSegment(alert.uuid);
    }
    return alert;
}

int RunErrorReport(CReport* report, const ReportRunServices& services) {
    std::ostream& out = *services.out;
    const bool inside = services.insideNetwork();
    if (!inside) {
        report->flags |= kReportSimple;
    }
    // An automatic run shows no dialog and a message is not sent, so the two flags together leave
    // nothing to do.
    if (Has(report->flags, kReportAutomatic) && Has(report->flags, kReportMessageOnly)) {
        return 0;
    }
    const bool messageOnly = Has(report->flags, kReportMessageOnly);
    if (messageOnly) {
        report->flags = (report->flags | kReportSimple) & ~kReportNoCancel;
    }
    // Has to be read before SetReporterAccount, which may fill this field itself.
    const bool accountGiven = report->Field(kFieldEnteredBy) != nullptr;
    SetReporterAccount(report, inside, *services.defaults);
    const bool rememberAccount = inside && !accountGiven && !Has(report->flags, kReportMessageOnly | kReportSimple);

    if (!messageOnly) {
        if (report->FileCount() == 0) {
            std::string chosen;
            if (!inside || Has(report->flags, kReportAutomatic)) {
                out << "Zentrova Error: no report file was given; nothing to report.\n";
                return -1;
            }
            if (!services.dialogs->ChooseReportFile(&chosen)) {
                return -1;
            }
            report->AddFile(chosen.c_str(), true);
        }
        AddSystemFields(report, services.systemFacts(), *services.defaults);
        std::string error;
        if (!ReadCrashReport(report, &error)) {
            out << "Zentrova Error: " << error << "\n";
            return -1;
        }
        if (inside) {
            ApplyInternalProjectRule(report);
        }
        services.addAutoAttachments(report);
    }
    NormaliseReportFields(report, services.fieldLists());

    bool reopen = false;
    bool repair = false;
    for (;;) {
        // Reset on each pass: when a send-and-reopen fails and the retried dialog ends with a
        // plain send, nothing is reopened.
        reopen = false;
        repair = false;
        if (!Has(report->flags, kReportAutomatic)) {
            const int32_t result = services.dialogs->RunReportDialog(report, inside);
            if (result == kDialogClosed) {
                return 0;
            }
            if (rememberAccount && report->FieldText(kFieldEnteredBy)[0] != '\0') {
                services.defaults->WriteString(kEnteredByDefault, 0, report->FieldText(kFieldEnteredBy));
            }
            // Results outside 1 to 5, such as 7 or -1, end the run like a closed dialog, though an
            // account typed in has already been stored.
            if (result < kDialogSend || result > kDialogRepair) {
                return 0;
            }
            reopen = result == kDialogSendAndReopen || result == kDialogReopen;
            repair = result == kDialogSendAndRepair || result == kDialogRepair;
            // Results 4 and 5 skip the send but still reach the launches below the loop.
            if (result == kDialogReopen || result == kDialogRepair) {
                break;
            }
        }
        // Results 1 to 3 get here. Nothing is sent for a message, yet 2 and 3 still start their
        // command.
        if (messageOnly) {
            break;
        }
        MarkCorruptLog(report);
        const UploadOutcome outcome = services.send(*report);
        const std::string uuid = ReportUuid(*report);
        if (outcome.sent) {
            out << "Zentrova Error: the report was sent" << (uuid.empty() ? "" : " (Report.UUID " + uuid + ")") << ".\n";
            if (!uuid.empty()) {
                services.systemLog(inside ? "[" + services.localAddress() + "]: Zentrova Error Report ID: " + uuid + "\n"
                                          : "Zentrova Error Report ID: " + uuid + "\n");
            }
        } else {
            const char* path = report->ReportPath();
            out << "Zentrova Error: the report could not be sent (" << outcome.error << "); it stays in "
                << (path != nullptr ? path : "its file") << ".\n";
        }
        if (Has(report->flags, kReportAutomatic)) {
            return 0;
        }
        // Outside the network there is one attempt; whether it worked or not, the chosen command
        // still runs.
        if (!inside) {
            break;
        }
        if (outcome.sent) {
            if (report->IssueType() == kIssueException) {
                services.dialogs->ShowReportSent(ReportSentLink(*report, services.trackerHost));
            }
            break;
        }
        // If the retry is accepted, the next dialog opens with this flag off; if it is declined,
        // the chosen command still runs.
        report->flags &= ~kReportNoCancel;
        if (!services.dialogs->OfferRetryAfterFailedSend()) {
            break;
        }
    }
    if (reopen) {
        services.launch(report->reopenCommand.c_str());
    }
    if (repair) {
        services.launch(report->repairCommand.c_str());
    }
    return 0;
}

/*
 * Stands in for the windows by writing a line to the stream for each question and giving the
 * answer that sends nothing, so RunErrorReport moves on without waiting for anybody.
 */
#include "report-dialog/App/ReportDialogs.h"

int32_t HeadlessDialogs::RunReportDialog(CReport* report, bool) {
    const char* path = report->ReportPath();
    // A missing path is handled like a message, since the other text has to print the path.
    if ((report->flags & kReportMessageOnly) != 0 || path == nullptr) {
        out_ << "Zentrova Error: the message needs its dialog, and no window can be shown here.\n";
    } else {
        out_ << "Zentrova Error: the report " << path << " needs its dialog, and no window can be shown here;"
             << " nothing was sent (-auto sends a report without one).\n";
    }
    // RunErrorReport returns 0 on this answer, before it sends or launches anything.
    return kDialogClosed;
}

bool HeadlessDialogs::ChooseReportFile(std::string*) {
    out_ << "Zentrova Error: no report file was given, and no window can be shown here to choose one.\n";
    return false;
}

bool HeadlessDialogs::OfferRetryAfterFailedSend() {
    out_ << "Zentrova Error: the report could not be sent; no window can be shown here to try again.\n";
    return false;
}

void HeadlessDialogs::ShowReportSent(const ReportSentAlert& alert) {
    out_ << "Zentrova Error: issue sent to Veridex" << (alert.uuid.empty() ? "" : " with Report.UUID " + alert.uuid)
         << ": " << alert.link << "\n";
}

// What the report run asks of the person in front of the machine: the report dialog and the open panel
// for a report file (of the report dialogs' layouts), the alert after a failed upload and the one after
// a sent report. The window program gives them windows; without one, HeadlessDialogs says on the error
// output that a window was needed and answers as a closed window would, so nothing is sent.
#pragma once

#include <ostream>
#include <string>

#include "report-dialog/Core/Report.h"

// The dialog's results, the value its modal run ends with.
enum DialogResult : int32_t {
    kDialogClosed = 0,          // nothing sent
    kDialogSend = 1,
    kDialogSendAndReopen = 2,
    kDialogSendAndRepair = 3,
    kDialogReopen = 4,          // without sending
    kDialogRepair = 5,          // without sending
};

// The alert after a sent report inside the maker's network.
struct ReportSentAlert {
    std::string uuid;  // the report's "Report.UUID"; "" without one
    std::string link;  // into the tracker, opened by the alert's other button
};

class ReportDialogs {
public:
    virtual ~ReportDialogs() = default;
    // Before the first window of a run that is not automatic: the application comes to the front and
    // takes its icon (the crashed program's image over the warning icon).
    virtual void PrepareApplication(const CReport& report) = 0;
    // Chooses the layout by the record's flags and issue type, lets the person complete the report
    // and answers how the dialog was closed.
    virtual int32_t RunReportDialog(CReport* report, bool insideNetwork) = 0;
    // The open panel for a report file (files only, one file, every type); false when cancelled.
    virtual bool ChooseReportFile(std::string* path) = 0;
    // The alert after a failed upload: true for its default button (try again), false for the other.
    virtual bool OfferRetryAfterFailedSend() = 0;
    virtual void ShowReportSent(const ReportSentAlert& alert) = 0;
};

class HeadlessDialogs : public ReportDialogs {
public:
    explicit HeadlessDialogs(std::ostream& out) : out_(out) {}

    void PrepareApplication(const CReport&) override {}
    int32_t RunReportDialog(CReport* report, bool insideNetwork) override;
    bool ChooseReportFile(std::string* path) override;
    bool OfferRetryAfterFailedSend() override;
    void ShowReportSent(const ReportSentAlert& alert) override;

private:
    std::ostream& out_;
};

// The report run's dialogs in GTK windows: the report dialog in one of its five layouts, the open panel
// for a report file, the alert after a failed upload and the one after a sent report. The toolkit is
// started with the first of them; where it finds no display, the windowless answers of HeadlessDialogs
// stand in, so a report that needs a window stays where it is.
#pragma once

#include <memory>
#include <ostream>

#include "report-dialog/App/ReportDialogs.h"
#include "report-dialog/Dialogs/DialogController.h"

class WindowDialogs : public ReportDialogs {
public:
    explicit WindowDialogs(std::ostream& out) : headless_(out), out_(out) {}

    void PrepareApplication(const CReport& report) override;
    int32_t RunReportDialog(CReport* report, bool insideNetwork) override;
    bool ChooseReportFile(std::string* path) override;
    bool OfferRetryAfterFailedSend() override;
    void ShowReportSent(const ReportSentAlert& alert) override;

private:
    // Starts the toolkit once; whether windows can be shown.
    bool StartToolkit();
    // A modal alert with its buttons (id, label), the default one last; the index of the button
    // pressed, -1 when the alert was closed otherwise.
    int RunAlert(const std::string& title, const std::string& text,
                 const std::vector<std::pair<const char*, std::string>>& buttons);

    HeadlessDialogs headless_;
    std::ostream& out_;
    bool tried_ = false;
    bool windows_ = false;
    DialogController* shown_ = nullptr;  // the dialog on screen, for the test hook's readings
};

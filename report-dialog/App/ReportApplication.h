// The report application's life, in the order its start-up runs it: the command line is read into
// the process's record (AwakeFromLayout), the system profile is prepared (WillFinishLaunching), the
// report run goes (DidFinishLaunching), and the files it made are removed (WillTerminate). Automatic
// sends need the user's consent: without it "-auto" gives way to the dialog, so the report stays where
// it is until the user has seen it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "report-dialog/App/CommandLine.h"
#include "report-dialog/App/ReportDialogs.h"
#include "report-dialog/App/Settings.h"
#include "report-dialog/Attachments/AutoAttachments.h"
#include "report-dialog/Core/Report.h"
#include "report-dialog/Core/UserDefaults.h"

class ReportApplication {
public:
    ReportApplication(CReport* report, ReportDialogs* dialogs, std::ostream& out);

    void AwakeFromLayout(const std::vector<std::string>& arguments);
    void WillFinishLaunching();
    // The report run's result (it does not leave the process).
    int DidFinishLaunching();
    void WillTerminate();

    const ReportSettings& Settings() const { return settings_; }
    const CommandLineExtras& Extras() const { return extras_; }

private:
    CReport* report_;
    ReportDialogs* dialogs_;
    std::ostream& out_;
    UserDefaults defaults_;
    ReportSettings settings_;
    CommandLineExtras extras_;
    AutoAttachments attachments_;
};

// The whole run of the program over the process's record; the program's exit status (0).
int RunReportApplication(const std::vector<std::string>& arguments, ReportDialogs* dialogs, std::ostream& out);

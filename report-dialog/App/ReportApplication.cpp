/*
 * Runs the start-up stages over one record and gathers the outside services for the report run.
 * AwakeFromLayout settles the flags, settings and locale that the later stages read, so it has to
 * come first. DidFinishLaunching wraps settings and helpers in callbacks and hands them to
 * RunErrorReport. One attachments object is shared by the stages, from the start of the profile to
 * the removal of the files.
 */
#include "report-dialog/App/ReportApplication.h"

#include "System/Platform/Crash.h"
#include "report-dialog/App/Launch.h"
#include "report-dialog/App/Network.h"
#include "report-dialog/App/ReportRun.h"
#include "report-dialog/Localization/ReportTexts.h"
#include "report-dialog/Package/SendReport.h"

// The record, the dialogs and the stream are borrowed, so they have to outlive this object.
ReportApplication::ReportApplication(CReport* report, ReportDialogs* dialogs, std::ostream& out)
    : report_(report), dialogs_(dialogs), out_(out) {}

void ReportApplication::AwakeFromLayout(const std::vector<std::string>& arguments) {
    ReadCommandLine(arguments, report_, &extras_);
    settings_ = ReadReportSettings(defaults_);
    if (!report_->uploadUrl.Empty() && !UploadUrlAllowed(report_->uploadUrl.c_str(), settings_)) {
        out_ << "Zentrova Error: -httpurl " << report_->uploadUrl.c_str()
             << " is not on the report server's host; the report goes to " << settings_.reportServerUrl << ".\n";
        // With the field empty, the address from the settings, handed to BuildAndSendReport, is
        // the one left.
        report_->uploadUrl.Clear();
    }
    if (!extras_.locale.empty()) {
        Zentrova::Localization::MainLocalizer().SelectLocalization(extras_.locale);
    }
    if ((report_->flags & kReportAutomatic) != 0 && !ReadAutomaticSendConsent()) {
        out_ << "Zentrova Error: reports are sent without asking only with the user's consent (the setting "
             << kConsentValue << "); this one waits for the user.\n";
        // Cleared before the next test, so a run without consent gets its dialogs prepared like
        // one started without -auto.
        report_->flags &= ~kReportAutomatic;
    }
    if ((report_->flags & kReportAutomatic) == 0) {
        dialogs_->PrepareApplication(*report_);
    }
}

void ReportApplication::WillFinishLaunching() {
    // A message-only run skips the attachment step in RunErrorReport, so it needs no profile.
    if ((report_->flags & kReportMessageOnly) == 0) {
        attachments_.StartSystemProfile();
    }
}

int ReportApplication::DidFinishLaunching() {
    ReportRunServices services;
    const std::string probeHost = settings_.internalProbeHost;
    services.insideNetwork = [probeHost] { return IsInsideMakerNetwork(probeHost); };
    services.dialogs = dialogs_;
    services.defaults = &defaults_;
    services.systemFacts = [] { return ReadSystemFacts(); };
    services.addAutoAttachments = [this](CReport* report) { attachments_.AddAutoAttachments(report); };
    const std::string fieldsFolder = extras_.fieldsFolder;
    // The spelled-out return type matters: without it the lambda would return a copy, and the
    // reference handed on by std::function would dangle.
    services.fieldLists = [fieldsFolder]() -> const VeridexFields& { return LoadVeridexFields(fieldsFolder); };
    const std::string serverUrl = settings_.reportServerUrl;
    services.send = [serverUrl](const CReport& report) { return BuildAndSendReport(report, serverUrl); };
    services.launch = [](const std::string& commandLine) { return LaunchCommandLine(commandLine); };
    services.systemLog = [](const std::string& line) { Zentrova::Platform::WriteSystemLog("Zentrova Error", line.c_str()); };
    services.localAddress = [] { return GetLocalIPv4Address(); };
    services.trackerHost = settings_.trackerHost;
    services.out = &out_;
    return RunErrorReport(report_, services);
}

void ReportApplication::WillTerminate() { attachments_.RemoveFiles(); }

int RunReportApplication(const std::vector<std::string>& arguments, ReportDialogs* dialogs, std::ostream& out) {
    ReportApplication application(&TheReport(), dialogs, out);
    application.AwakeFromLayout(arguments);
    application.WillFinishLaunching();
    // The result is dropped, so a run that ended with -1 still goes on to remove its files.
    application.DidFinishLaunching();
    application.WillTerminate();
    return 0;
}

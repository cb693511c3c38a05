/*
 * Shows the report run's dialogs as GTK windows, each after asking StartToolkit whether windows
 * are possible. Without a display, the dialogs pass their question to headless_, and the icon
 * setup does nothing. The report dialog is run by a DialogController built for the one call, while
 * the two alerts share RunAlert and tell their buttons apart by index.
 */
#include "report-dialog/Dialogs/WindowDialogs.h"

#include <sys/stat.h>

#include "report-dialog/Localization/ApplicationIcon.h"
#include "report-dialog/Localization/ReportTexts.h"

namespace Loc = Zentrova::Localization;

namespace {

std::string Localized(const char* key) {
    return Loc::MainLocalizer().LocalizedString(key, {}, Loc::kReportTable);
}

}  // namespace

bool WindowDialogs::StartToolkit() {
    // The first answer is kept, so a failed start is not tried again and the readings callback
    // below is registered once only.
    if (tried_) {
        return windows_;
    }
    tried_ = true;
    // The toolkit sees no arguments of ours.
    static char name[] = "Zentrova Error";
    static char* arguments[] = {name, nullptr};
    int count = 1;
    char** vector = arguments;
    windows_ = gtk_init_check(&count, &vector) != FALSE;
    if (!windows_) {
        return false;
    }
    Loc::AddWidgetScriptReadings([this](Loc::ScriptReadings* out) {
        // The callback looks at shown_ each time it is called; between dialogs the pointer is null
        // and there is nothing to read.
        if (shown_ != nullptr) {
            shown_->AddReadings(out);
        }
    });
    Loc::StartWidgetScriptFromEnvironment();
    return true;
}

void WindowDialogs::PrepareApplication(const CReport& report) {
    if (!StartToolkit()) {
        return;
    }
    const std::string resources = Loc::MainBundleResourcesFolder();
    Loc::PixbufPtr icon = Loc::ApplicationIconForRun(report.iconPath.c_str(), false, resources);
    if (icon != nullptr) {
        gtk_window_set_default_icon(icon.get());
    } else {
        // The error argument is null, so a warning icon that cannot be loaded is passed over
        // silently.
        gtk_window_set_default_icon_from_file((resources + "/" + Loc::kWarningIconName).c_str(), nullptr);
    }
}

int32_t WindowDialogs::RunReportDialog(CReport* report, bool insideNetwork) {
    if (!StartToolkit()) {
        return headless_.RunReportDialog(report, insideNetwork);
    }
    // A report whose path is gone or names a folder counts as closed before any window appears. A
    // report without a path skips this check.
    if (const char* path = report->ReportPath()) {
        struct stat info {};
        if (stat(path, &info) != 0 || S_ISDIR(info.st_mode)) {
            return kDialogClosed;
        }
    }
    DialogController controller(LayoutForReport(*report), report, LoadVeridexFields(""), Loc::MainLocalizer());
    std::string error;
    if (!controller.Load(&error)) {
        out_ << "Zentrova Error: " << error << "; nothing was sent.\n";
        return kDialogClosed;
    }
    controller.SetTitle(DialogWindowTitle(*report, insideNetwork, Loc::LocalizedTextByIndex(Loc::MainLocalizer(), 0)));
    shown_ = &controller;
    const int32_t result = controller.RunModal();
    // The controller is local to this call, so the pointer has to be cleared before it goes away,
    // or the callback would read a destroyed dialog.
    shown_ = nullptr;
    return result;
}

bool WindowDialogs::ChooseReportFile(std::string* path) {
    if (!StartToolkit()) {
        return headless_.ChooseReportFile(path);
    }
    GtkWidget* panel = gtk_file_chooser_dialog_new(Localized("APP_TITLE").c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                   Localized("CANCEL_BUTTON_NAME").c_str(), GTK_RESPONSE_CANCEL,
                                                   Localized("OK_BUTTON_NAME").c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_widget_set_name(panel, "reportFilePanel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(panel), FALSE);
    bool chosen = false;
    if (gtk_dialog_run(GTK_DIALOG(panel)) == GTK_RESPONSE_ACCEPT) {
        // The path is written only when a file was accepted and has a local name, so after a
        // cancel the caller's string is unchanged. GTK allocates the name, hence the g_free.
        if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(panel))) {
            *path = file;
            chosen = true;
            g_free(file);
        }
    }
    gtk_widget_destroy(panel);
    return chosen;
}

int WindowDialogs::RunAlert(const std::string& title, const std::string& text,
                            const std::vector<std::pair<const char*, std::string>>& buttons) {
    // The title and text go through "%s", so a percent sign in them is shown and not read as a
    // format.
    GtkWidget* alert = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", text.c_str());
    gtk_widget_set_name(alert, "alert");
    gtk_window_set_title(GTK_WINDOW(alert), title.c_str());
    for (size_t i = 0; i < buttons.size(); ++i) {
        // Each button's response is its index. GTK's own responses are negative, such as -4 when
        // the window is closed, so the range check at the end turns those into -1.
        GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(alert), buttons[i].second.c_str(), static_cast<gint>(i));
        gtk_widget_set_name(button, buttons[i].first);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(alert), static_cast<gint>(buttons.size()) - 1);
    const gint response = gtk_dialog_run(GTK_DIALOG(alert));
    gtk_widget_destroy(alert);
    return response >= 0 && static_cast<size_t>(response) < buttons.size() ? response : -1;
}

bool WindowDialogs::OfferRetryAfterFailedSend() {
    if (!StartToolkit()) {
        return headless_.OfferRetryAfterFailedSend();
    }
    // Each button is named for what it does: the default one tries again, the other ends.
    const int pressed = RunAlert(Localized("SEND_FAILED_DIALOG_TITLE"), Localized("SEND_FAILED_DIALOG_TEXT"),
                                 {{"alert-ok", Localized("OK_BUTTON_NAME")}, {"alert-retry", Localized("RETRY_BUTTON_NAME")}});
    // Index 1 is the retry button. Closing the alert gives -1 and so counts as not trying again.
    return pressed == 1;
}

void WindowDialogs::ShowReportSent(const ReportSentAlert& alert) {
    if (!StartToolkit()) {
        headless_.ShowReportSent(alert);
        return;
    }
    const std::string text =
        alert.uuid.empty() ? std::string("Issue sent to Veridex") : "Issue sent to Veridex with Report.UUID:\n\n" + alert.uuid + "\n";
    const int pressed = RunAlert("Success", text, {{"alert-open", "Open Veridex"}, {"alert-ok", Localized("OK_BUTTON_NAME")}});
    // Only the first button opens the link; OK and closing the alert both just end it.
    if (pressed == 0) {
        g_app_info_launch_default_for_uri(alert.link.c_str(), nullptr, nullptr);
    }
}

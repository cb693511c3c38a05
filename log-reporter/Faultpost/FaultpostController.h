// The small reporter's window and its controller: the log, the system profile and the user's
// description, the send and cancel buttons, the sheets that tell how a send went, and the alerts of
// the message-only and no-log starts. The application ends when the window closes.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "log-reporter/FaultpostCore/CommandLine.h"
#include "log-reporter/FaultpostCore/ErrorServer.h"
#include "log-reporter/FaultpostCore/ReportSender.h"
#include "report-dialog/Localization/Localizer.h"

namespace Faultpost {

inline constexpr const char* kTable = "Faultpost";
inline constexpr const char* kGlobalTable = "FaultpostGlobal";
inline constexpr const char* kLayoutFile = "MainMenu.ui";

class FaultpostController {
public:
    // resourcesFolder: the bundle's Contents/Resources, which holds the layout, the string tables
    // and the warning icon.
    FaultpostController(Options options, std::string resourcesFolder, ErrorServer server);
    ~FaultpostController();
    FaultpostController(const FaultpostController&) = delete;
    FaultpostController& operator=(const FaultpostController&) = delete;

    // Loads the layout, connects the window and localises it; false, with error set, when the
    // layout cannot be loaded.
    bool AwakeFromLayout(std::string* error);
    // Shows the log window, or the alerts when there is no log or only a message (once the main
    // loop runs).
    void DidFinishLaunching();

    const ReportSender& Sender() const { return sender_; }

private:
    std::string Localized(const char* key) const;
    void LocalizeApp();
    void LoadSystemProfile();
    std::string DataToSend() const;
    void SendClicked();
    void NoteInfo(const std::string& text);
    void NoteError(const StreamError& error);
    void ShowSheet(GtkMessageType type, const std::string& title, const std::string& message);
    void SheetEnded(GtkWidget* sheet);
    // A modal alert: title, message and buttons (id and label); the index of the button pressed, -1
    // when the alert was closed otherwise.
    int RunAlert(GtkMessageType type, const std::string& title, const std::string& message,
                 const std::vector<std::pair<const char*, std::string>>& buttons);
    void CloseWindow();

    static void OnSend(GtkButton*, gpointer self);
    static void OnCancel(GtkButton*, gpointer self);
    static void OnQuit(GtkMenuItem*, gpointer self);
    static void OnDestroy(GtkWidget*, gpointer self);
    static void OnSheetResponse(GtkDialog* sheet, gint, gpointer self);

    Options options_;
    ErrorServer server_;
    Zentrova::Localization::Localizer localizer_;
    ReportSender sender_;
    GtkBuilder* builder_ = nullptr;
    GtkWindow* window_ = nullptr;
    GtkTextView* logView_ = nullptr;
    GtkTextView* profileView_ = nullptr;
    GtkTextView* descriptionView_ = nullptr;
    bool windowShown_ = false;
    bool windowGone_ = false;
};

}  // namespace Faultpost

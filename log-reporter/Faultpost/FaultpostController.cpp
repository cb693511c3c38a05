#include "log-reporter/Faultpost/FaultpostController.h"

#include <exception>

#include "log-reporter/FaultpostCore/ReportText.h"
#include "report-dialog/Core/SystemProfile.h"
#include "report-dialog/Localization/ApplicationIcon.h"
#include "report-dialog/Localization/Utf8.h"
#include "report-dialog/Localization/Widgets/LocalizeWidgets.h"
#include "report-dialog/Localization/Widgets/TextView.h"
#include "System/Process/Process.h"

namespace Faultpost {

namespace Loc = Zentrova::Localization;

namespace {

constexpr int kIconSize = 64;

// A file read as UTF-8 (ill-formed bytes repaired); false when it cannot be read.
bool ReadText(const std::string& path, std::string* out) {
    gchar* contents = nullptr;
    gsize length = 0;
    if (path.empty() || !g_file_get_contents(path.c_str(), &contents, &length, nullptr)) {
        return false;
    }
    *out = Loc::RepairUtf8(std::string_view(contents, length));
    g_free(contents);
    return true;
}

template <typename T>
T* Object(GtkBuilder* builder, const char* id) {
    return reinterpret_cast<T*>(gtk_builder_get_object(builder, id));
}

}  // namespace

FaultpostController::FaultpostController(Options options, std::string resourcesFolder, ErrorServer server)
    : options_(std::move(options)),
      server_(std::move(server)),
      localizer_(std::move(resourcesFolder)),
      sender_([this](const char* key) { return Localized(key); },
              {[this](const std::string& text) { NoteInfo(text); },
               [this](const StreamError& error) { NoteError(error); }}) {}

FaultpostController::~FaultpostController() {
    if (builder_ != nullptr) {
        g_object_unref(builder_);
    }
}

std::string FaultpostController::Localized(const char* key) const { return localizer_.LocalizedString(key, {}, kTable); }

bool FaultpostController::AwakeFromLayout(std::string* error) {
    builder_ = gtk_builder_new();
    GError* failure = nullptr;
    const std::string layout = localizer_.ResourcesFolder() + "/" + kLayoutFile;
    if (!gtk_builder_add_from_file(builder_, layout.c_str(), &failure)) {
        *error = layout + ": " + failure->message;
        g_error_free(failure);
        return false;
    }
    window_ = Object<GtkWindow>(builder_, "window");
    logView_ = Object<GtkTextView>(builder_, "logTextView");
    profileView_ = Object<GtkTextView>(builder_, "profileTextView");
    descriptionView_ = Object<GtkTextView>(builder_, "userDescriptionTextView");
    if (window_ == nullptr || logView_ == nullptr || profileView_ == nullptr || descriptionView_ == nullptr) {
        *error = layout + ": the window or one of its text views is missing";
        return false;
    }
    g_signal_connect(window_, "destroy", G_CALLBACK(&FaultpostController::OnDestroy), this);
    g_signal_connect(gtk_builder_get_object(builder_, "sendButton"), "clicked", G_CALLBACK(&FaultpostController::OnSend),
                     this);
    g_signal_connect(gtk_builder_get_object(builder_, "cancelButton"), "clicked",
                     G_CALLBACK(&FaultpostController::OnCancel), this);
    if (GObject* quit = gtk_builder_get_object(builder_, "quitMenuItem")) {
        g_signal_connect(quit, "activate", G_CALLBACK(&FaultpostController::OnQuit), this);
    }
    const std::string iconPath = localizer_.ResourcesFolder() + "/" + Loc::kWarningIconName;
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_file_at_size(iconPath.c_str(), kIconSize, kIconSize, nullptr)) {
        if (GtkImage* image = Object<GtkImage>(builder_, "iconImageView")) {
            gtk_image_set_from_pixbuf(image, icon);
        }
        gtk_window_set_icon(window_, icon);
        g_object_unref(icon);
    }
    LocalizeApp();
    return true;
}

void FaultpostController::LocalizeApp() {
    gtk_window_set_title(window_, Localized("TITLE").c_str());
    Loc::WidgetLocalization rule;
    rule.transform = [this](const std::string& text) { return Loc::LocalizeBracedKey(localizer_, text, kTable); };
    rule.otherKind = [](GtkWidget* widget) { g_debug("Faultpost: no text to localise in a %s", G_OBJECT_TYPE_NAME(widget)); };
    Loc::LocalizeWidgetTree(gtk_bin_get_child(GTK_BIN(window_)), rule);
    // The application menu is titled after the application.
    if (GtkMenuItem* first = Object<GtkMenuItem>(builder_, "appMenuItem")) {
        gtk_menu_item_set_label(first, Localized("TITLE").c_str());
    }
}

void FaultpostController::LoadSystemProfile() {
    try {
        Loc::SetTextViewText(profileView_, ::SystemProfileText());
    } catch (const std::exception&) {
        // the report goes without a profile
    }
}

void FaultpostController::DidFinishLaunching() {
    std::string log;
    const bool haveLog = ReadText(options_.logFile, &log) && !log.empty();
    if (!options_.messageOnly && haveLog) {
        Loc::SetTextViewText(logView_, log);
        gtk_widget_show(GTK_WIDGET(window_));
        gtk_window_present(window_);
        windowShown_ = true;
        LoadSystemProfile();
    } else if (options_.messageFile.empty()) {
        const std::string game = localizer_.LocalizedString("GAME_TITLE", {}, kGlobalTable);
        RunAlert(GTK_MESSAGE_INFO, Localized("TITLE"), Loc::FormatWithText(Localized("HELPER_APP"), game),
                 {{"quit", Localized("QUIT")}});
        CloseWindow();
        return;
    }
    std::string message;
    if (!options_.messageFile.empty() && ReadText(options_.messageFile, &message)) {
        const std::string game = localizer_.LocalizedString("GAME_TITLE", {}, kGlobalTable);
        if (!options_.helperProgram.empty()) {
            const int pressed = RunAlert(GTK_MESSAGE_INFO, game, message,
                                         {{"cancel", Localized("CANCEL")}, {"ok", Localized("OK")}});
            if (pressed == 1) {
                int32_t pid = 0;
                if (!Zentrova::Process::LaunchWithoutArguments(options_.helperProgram.c_str(), &pid)) {
                    g_warning("Faultpost: the helper program %s could not be started", options_.helperProgram.c_str());
                }
            }
        } else {
            RunAlert(GTK_MESSAGE_INFO, game, message, {{"ok", Localized("OK")}});
        }
    }
    // Without the log window there is nothing left to show: a hidden window would keep the program
    // running with no way to end it.
    if ((options_.messageOnly && !options_.messageFile.empty()) || !windowShown_) {
        CloseWindow();
    }
}

std::string FaultpostController::DataToSend() const {
    ReportParts parts;
    parts.project = options_.project;
    parts.build = options_.build;
    parts.description = Loc::TextViewText(descriptionView_);
    parts.log = Loc::TextViewText(logView_);
    parts.profile = Loc::TextViewText(profileView_);
    return BuildReportText(parts);
}

void FaultpostController::SendClicked() { sender_.Send(server_.host, server_.port, DataToSend()); }

void FaultpostController::NoteInfo(const std::string& text) { ShowSheet(GTK_MESSAGE_INFO, text, {}); }

void FaultpostController::NoteError(const StreamError& error) {
    ShowSheet(GTK_MESSAGE_ERROR, Localized("ERROR_SENDING"), error.Description());
}

void FaultpostController::ShowSheet(GtkMessageType type, const std::string& title, const std::string& message) {
    if (windowGone_) {
        return;
    }
    GtkWidget* sheet = gtk_message_dialog_new(window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                              GTK_BUTTONS_NONE, "%s", title.c_str());
    if (!message.empty()) {
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(sheet), "%s", message.c_str());
    }
    gtk_widget_set_name(sheet, "sheet");
    gtk_window_set_title(GTK_WINDOW(sheet), title.c_str());
    GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(sheet), Localized("OK").c_str(), GTK_RESPONSE_OK);
    gtk_widget_set_name(ok, "sheet-ok");
    g_signal_connect(sheet, "response", G_CALLBACK(&FaultpostController::OnSheetResponse), this);
    gtk_widget_show(sheet);
}

void FaultpostController::SheetEnded(GtkWidget* sheet) {
    gtk_widget_destroy(sheet);
    if (sender_.SendComplete()) {
        CloseWindow();
    }
}

int FaultpostController::RunAlert(GtkMessageType type, const std::string& title, const std::string& message,
                                  const std::vector<std::pair<const char*, std::string>>& buttons) {
    GtkWidget* alert = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", message.c_str());
    gtk_widget_set_name(alert, "alert");
    gtk_window_set_title(GTK_WINDOW(alert), title.c_str());
    for (size_t i = 0; i < buttons.size(); ++i) {
        GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(alert), buttons[i].second.c_str(), static_cast<gint>(i));
        gtk_widget_set_name(button, buttons[i].first);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(alert), static_cast<gint>(buttons.size()) - 1);
    const gint response = gtk_dialog_run(GTK_DIALOG(alert));
    gtk_widget_destroy(alert);
    return response >= 0 && static_cast<size_t>(response) < buttons.size() ? response : -1;
}

void FaultpostController::CloseWindow() {
    if (!windowGone_) {
        gtk_widget_destroy(GTK_WIDGET(window_));  // "destroy" ends the application
    }
}

void FaultpostController::OnSend(GtkButton*, gpointer self) { static_cast<FaultpostController*>(self)->SendClicked(); }

void FaultpostController::OnCancel(GtkButton*, gpointer self) { static_cast<FaultpostController*>(self)->CloseWindow(); }

void FaultpostController::OnQuit(GtkMenuItem*, gpointer self) { static_cast<FaultpostController*>(self)->CloseWindow(); }

void FaultpostController::OnDestroy(GtkWidget*, gpointer self) {
    static_cast<FaultpostController*>(self)->windowGone_ = true;
    gtk_main_quit();
}

void FaultpostController::OnSheetResponse(GtkDialog* sheet, gint, gpointer self) {
    static_cast<FaultpostController*>(self)->SheetEnded(GTK_WIDGET(sheet));
}

}  // namespace Faultpost

/*
 * Runs one report dialog: it builds the window from a GtkBuilder layout, fills it from a model of
 * the report and turns the user's clicks into a result code. Values travel through bound_:
 * PushValues copies them from model to controls while loading, and PullValues copies them back
 * when a popup changes, when readings are taken and on closing. Attachment and assignee edits go
 * to the model first, and the table is then rebuilt from it. Load must succeed before RunModal,
 * which blocks until a button or the window's close request ends its loop.
 */
#include "report-dialog/Dialogs/DialogController.h"

#include <cstring>

#include "report-dialog/App/ReportDialogs.h"
#include "report-dialog/Dialogs/ExtendedTextView.h"
#include "report-dialog/Localization/ReportTexts.h"
#include "report-dialog/Localization/Widgets/LocalizeWidgets.h"
#include "report-dialog/Localization/Widgets/TextView.h"

namespace Loc = Zentrova::Localization;

namespace {

constexpr int kIconSize = 64;
// One key with two meanings: on a button it holds an Action, on a popup the popup's index.
// OnButton and OnPopupChanged each read their own kind, so neither handler may be connected to the
// other's widgets.
constexpr const char* kActionKey = "zentrova-dialog-action";

// kNone has to stay 0: g_object_get_data answers null for an object without the key, and OnButton
// then reads kNone and does nothing.
enum class Action { kNone, kClose, kReopen, kRepair, kAddAttachment, kRemoveAttachment };

// The enumerators are column numbers of the list stores, so their order must match the types given
// to gtk_list_store_new; the last one is the column count. kAttachmentPath is filled for each row
// but displayed by no column.
enum AttachmentColumn { kAttachmentIcon, kAttachmentName, kAttachmentPath, kAttachmentColumns };
enum AssignmentColumn { kAssignee, kAssigneePrimary, kAssigneeDelete, kAssignmentColumns };

const GtkTargetEntry kDropTargets[] = {
    {const_cast<gchar*>("text/uri-list"), 0, 0},
    {const_cast<gchar*>("UTF8_STRING"), 0, 1},
    {const_cast<gchar*>("text/plain"), 0, 1},
};
const GtkTargetEntry kDragTargets[] = {
    {const_cast<gchar*>("text/uri-list"), 0, 0},
};

// std::string must not be built from a null pointer, so null becomes the empty text.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

// GTK names a row by its path text, and in a flat list "2" is simply row 2. Null gives -1, which
// the toggle handlers reject.
int RowOf(const gchar* path) { return path != nullptr ? std::atoi(path) : -1; }

}  // namespace

// No widget exists yet after construction; window_ and builder_ are set by Load, and most other
// methods use them unchecked.
DialogController::DialogController(std::string layout, CReport* report, const VeridexFields& fields,
                                   const Loc::Localizer& localizer)
    : layout_(std::move(layout)),
      localizer_(localizer),
      model_(report, fields, Loc::LocalizedTextByIndex(localizer, 1)) {}

// The window goes first, while the members that its signal handlers reach through this are still
// alive. The null checks let a controller be destroyed whose Load failed or was never called, or
// whose layout has no tables.
DialogController::~DialogController() {
    if (window_ != nullptr) {
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
    if (attachmentRows_ != nullptr) {
        g_object_unref(attachmentRows_);
    }
    if (assignmentRows_ != nullptr) {
        g_object_unref(assignmentRows_);
    }
    if (builder_ != nullptr) {
        g_object_unref(builder_);
    }
    if (loop_ != nullptr) {
        g_main_loop_unref(loop_);
    }
}

// Answers null for an id the layout does not define, which is how callers find out that a control
// is absent. The builder keeps ownership, so the result must not be unreferenced.
GObject* DialogController::Object(const char* id) const { return gtk_builder_get_object(builder_, id); }

std::string DialogController::Localized(const char* key) const {
    return localizer_.LocalizedString(key, {}, Loc::kReportTable);
}

bool DialogController::Load(std::string* error) {
    // GtkBuilder looks classes up by their type name, so the type has to be registered before the
    // layout is parsed.
    g_type_ensure(ZENTROVA_TYPE_EXTENDED_TEXT_VIEW);  // named by the layouts
    builder_ = gtk_builder_new();
    const std::string path = localizer_.ResourcesFolder() + "/" + layout_ + ".ui";
    GError* failure = nullptr;
    // On failure GTK allocates the GError, which is freed here once its message has been copied
    // into *error.
    if (!gtk_builder_add_from_file(builder_, path.c_str(), &failure)) {
        *error = path + ": " + failure->message;
        g_error_free(failure);
        return false;
    }
    // The only object a layout must have. When it is missing or of another type, window_ stays
    // unset and Awake does not run.
    GObject* window = Object("window");
    if (window == nullptr || !GTK_IS_WINDOW(window)) {
        *error = path + ": the layout has no window";
        return false;
    }
    window_ = GTK_WINDOW(window);  // a toplevel: it lives until the controller destroys it
    Awake();
    return true;
}

void DialogController::SetTitle(const std::string& title) { gtk_window_set_title(window_, title.c_str()); }

void DialogController::Awake() {
    const CReport& report = model_.Report();
    g_signal_connect(window_, "delete-event", G_CALLBACK(&DialogController::OnDelete), this);
    // The answer of a dialog closed through its window frame; only CloseDialogWithResult replaces
    // it, and only after the report was stored.
    result_ = kDialogClosed;
    Loc::WidgetLocalization rule = Loc::ExpandingLocalization(localizer_, Loc::kReportTable);
    // The lambda refers to the local rule itself, so it may be called only while Awake runs. It
    // covers the placeholder of the extended text view, which is a property of that widget class.
    rule.otherKind = [&rule](GtkWidget* widget) {
        if (ZENTROVA_IS_EXTENDED_TEXT_VIEW(widget)) {
            auto* view = ZENTROVA_EXTENDED_TEXT_VIEW(widget);
            zentrova_extended_text_view_set_placeholder_text(
                view, rule.transform(zentrova_extended_text_view_get_placeholder_text(view)).c_str());
        }
    };
    Loc::LocalizeWidgetTree(GTK_WIDGET(window_), rule);
    // Hiding the check box leaves its state alone: SendChecked still reads whatever the layout
    // set.
    if ((report.flags & kReportNoCancel) != 0) {
        if (GObject* send = Object("sendCheckBox")) {
            gtk_widget_hide(GTK_WIDGET(send));
        }
        // This only asks the window manager to drop its close button, so OnDelete tests the same
        // flag and refuses the request itself.
        gtk_window_set_deletable(window_, FALSE);
    }
    SetUpOptionalButtons();
    const std::pair<const char*, Action> buttons[] = {{"closeButton", Action::kClose},
                                                      {"addAttachmentButton", Action::kAddAttachment},
                                                      {"removeAttachmentButton", Action::kRemoveAttachment}};
    for (const auto& [id, action] : buttons) {
        if (GObject* button = Object(id)) {
            g_object_set_data(button, kActionKey, GINT_TO_POINTER(static_cast<int>(action)));
            g_signal_connect(button, "clicked", G_CALLBACK(&DialogController::OnButton), this);
        }
    }
    SetUpAttachmentsTable();
    SetUpAssignmentTable();

    model_.Awake();
    // BindControls fills bound_ and the popups' items, and PushValues walks both, so the two
    // cannot change places.
    BindControls();
    PushValues();
    ReloadAttachments();
    ReloadAssignments();
    // The account field is not in bound_: it is filled here from the report and read back only in
    // CloseDialogWithResult.
    if (GObject* account = Object("accountTextField")) {
        gtk_entry_set_text(GTK_ENTRY(account), report.FieldText(kFieldEnteredBy));
    }
    for (const char* id : {"stepsTextView", "additionalInfoTextView"}) {
        if (GObject* view = Object(id)) {
            gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), 4);
            gtk_text_view_set_right_margin(GTK_TEXT_VIEW(view), 4);
        }
    }
    if (GObject* icon = Object("iconView")) {
        // The list belongs to the caller but its pixbufs do not, hence g_list_free without
        // unreferencing the elements. The scaled copy is ours, and the image takes its own
        // reference.
        GList* icons = gtk_window_get_default_icon_list();
        if (icons != nullptr) {
            GdkPixbuf* scaled = gdk_pixbuf_scale_simple(GDK_PIXBUF(icons->data), kIconSize, kIconSize, GDK_INTERP_BILINEAR);
            gtk_image_set_from_pixbuf(GTK_IMAGE(icon), scaled);
            g_object_unref(scaled);
        }
        g_list_free(icons);
    }
}

// Packs the commands the report offers into the two buttons from the left. With both, button 1
// reopens and button 2 repairs; with repair alone, button 1 repairs and button 2 is hidden; with
// neither, both are hidden.
void DialogController::SetUpOptionalButtons() {
    const CReport& report = model_.Report();
    const bool reopen = !report.reopenCommand.Empty();
    const bool repair = !report.repairCommand.Empty();
    // Takes the id and the action the button shall have; kNone hides it. A button the layout lacks
    // is passed over.
    auto make = [this](const char* id, Action action) {
        GObject* button = Object(id);
        if (button == nullptr) {
            return;
        }
        if (action == Action::kNone) {
            gtk_widget_hide(GTK_WIDGET(button));
            return;
        }
        const bool isReopen = action == Action::kReopen;
        gtk_button_set_label(GTK_BUTTON(button), Localized(isReopen ? "REOPEN_BUTTON_NAME" : "REPAIR_BUTTON_NAME").c_str());
        gtk_widget_set_tooltip_text(GTK_WIDGET(button),
                                    Localized(isReopen ? "REOPEN_BUTTON_TOOLTIP" : "REPAIR_BUTTON_TOOLTIP").c_str());
        g_object_set_data(button, kActionKey, GINT_TO_POINTER(static_cast<int>(action)));
        g_signal_connect(button, "clicked", G_CALLBACK(&DialogController::OnButton), this);
        gtk_widget_show(GTK_WIDGET(button));
    };
    if (reopen) {
        make("optionalButton1", Action::kReopen);
        make("optionalButton2", repair ? Action::kRepair : Action::kNone);
    } else {
        make("optionalButton1", repair ? Action::kRepair : Action::kNone);
        make("optionalButton2", Action::kNone);
    }
}

// Builds the list of attachments, which is at once a drop target for new files and a drag source
// for those listed. Without the table attachmentRows_ is not created, and ReloadAttachments then
// does nothing.
void DialogController::SetUpAttachmentsTable() {
    GObject* table = Object("attachedFilesTableView");
    if (table == nullptr) {
        return;
    }
    GtkTreeView* view = GTK_TREE_VIEW(table);
    // The view takes its own reference to the store; the one from creation stays with the
    // controller until the destructor.
    attachmentRows_ = gtk_list_store_new(kAttachmentColumns, G_TYPE_ICON, G_TYPE_STRING, G_TYPE_STRING);
    gtk_tree_view_set_model(view, GTK_TREE_MODEL(attachmentRows_));
    GtkTreeViewColumn* column = gtk_tree_view_column_new();
    GtkCellRenderer* icon = gtk_cell_renderer_pixbuf_new();
    g_object_set(icon, "stock-size", GTK_ICON_SIZE_MENU, nullptr);  // 16 x 16
    gtk_tree_view_column_pack_start(column, icon, FALSE);
    gtk_tree_view_column_add_attribute(column, icon, "gicon", kAttachmentIcon);
    GtkCellRenderer* name = gtk_cell_renderer_text_new();
    gtk_tree_view_column_pack_start(column, name, TRUE);
    gtk_tree_view_column_add_attribute(column, name, "text", kAttachmentName);
    gtk_tree_view_append_column(view, column);
    gtk_tree_view_set_headers_visible(view, FALSE);
    gtk_tree_selection_set_mode(gtk_tree_view_get_selection(view), GTK_SELECTION_MULTIPLE);
    g_signal_connect(view, "row-activated", G_CALLBACK(&DialogController::OnRowActivated), this);

    // GTK_DEST_DEFAULT_ALL lets GTK do the highlighting, the matching of targets and the request
    // for the data, so a handler for drag-data-received is enough.
    gtk_drag_dest_set(GTK_WIDGET(view), GTK_DEST_DEFAULT_ALL, kDropTargets, G_N_ELEMENTS(kDropTargets),
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
    g_signal_connect(view, "drag-data-received", G_CALLBACK(&DialogController::OnDragDataReceived), this);
    // With button 1 the user can drag attachments out as file URIs. OnDragDataGet supplies them,
    // and OnDragFailed deals with a drag that nobody accepted.
    gtk_drag_source_set(GTK_WIDGET(view), GDK_BUTTON1_MASK, kDragTargets, G_N_ELEMENTS(kDragTargets),
                        static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
    g_signal_connect(view, "drag-data-get", G_CALLBACK(&DialogController::OnDragDataGet), this);
    g_signal_connect(view, "drag-failed", G_CALLBACK(&DialogController::OnDragFailed), this);
}

// Builds the assignee table with a name column and two toggle columns. The toggles act as buttons:
// their handlers change the model, and ReloadAssignments redraws the result.
void DialogController::SetUpAssignmentTable() {
    GObject* table = Object("assignmentTableView");
    if (table == nullptr) {
        return;
    }
    GtkTreeView* view = GTK_TREE_VIEW(table);
    assignmentRows_ = gtk_list_store_new(kAssignmentColumns, G_TYPE_STRING, G_TYPE_BOOLEAN, G_TYPE_BOOLEAN);
    gtk_tree_view_set_model(view, GTK_TREE_MODEL(assignmentRows_));
    GtkCellRenderer* name = gtk_cell_renderer_text_new();
    GtkTreeViewColumn* assignee =
        gtk_tree_view_column_new_with_attributes(Localized("ASSIGNEE_COLUMN").c_str(), name, "text", kAssignee, nullptr);
    gtk_tree_view_column_set_expand(assignee, TRUE);
    gtk_tree_view_append_column(view, assignee);
    GtkCellRenderer* primary = gtk_cell_renderer_toggle_new();
    // This changes only the look of the cell. That a click moves the mark from one row to another
    // comes from SetPrimaryRow and the reload after it.
    gtk_cell_renderer_toggle_set_radio(GTK_CELL_RENDERER_TOGGLE(primary), TRUE);
    g_signal_connect(primary, "toggled", G_CALLBACK(&DialogController::OnPrimaryToggled), this);
    gtk_tree_view_append_column(view, gtk_tree_view_column_new_with_attributes(
                                          Localized("PRIMARY_COLUMN").c_str(), primary, "active", kAssigneePrimary, nullptr));
    GtkCellRenderer* remove = gtk_cell_renderer_toggle_new();
    g_signal_connect(remove, "toggled", G_CALLBACK(&DialogController::OnDeleteToggled), this);
    gtk_tree_view_append_column(view, gtk_tree_view_column_new_with_attributes(
                                          Localized("DELETE_COLUMN").c_str(), remove, "active", kAssigneeDelete, nullptr));
    // The table shows no selection: a row is changed through its cells.
    gtk_tree_selection_set_mode(gtk_tree_view_get_selection(view), GTK_SELECTION_NONE);
}

// Records which control shows which model key. PushValues and PullValues walk this list, so a
// control without an entry is neither filled nor read by them.
void DialogController::BindControls() {
    auto bind = [this](const std::string& key, const std::string& id, Binding binding) {
        if (GObject* object = Object(id.c_str())) {
            bound_.push_back({key, object, binding});
        }
    };
    for (const char* key : {"summaryText", "message", "reportUUID"}) {
        bind(key, key, Binding::kText);
    }
    bind("stepsText", "stepsTextView", Binding::kText);
    bind("additionalInfoText", "additionalInfoTextView", Binding::kText);
    // For i = 1 the keys customField1Title, customField1Enabled and customField1Hidden drive the
    // widgets customField1Title, customField1Controller and customField1Row.
    for (int i = 1; i <= 4; ++i) {
        const std::string field = "customField" + std::to_string(i);
        bind(field + "Title", field + "Title", Binding::kText);
        bind(field + "Enabled", field + "Controller", Binding::kSensitive);
        bind(field + "Hidden", field + "Row", Binding::kHidden);
    }
    for (size_t popup = 0; popup < kPopupCount; ++popup) {
        const PopupBinding& binding = PopupBindingOf(popup);
        GObject* object = Object(binding.controllerId);
        if (object == nullptr || !GTK_IS_COMBO_BOX_TEXT(object)) {
            continue;
        }
        // Items are appended in the order of model_.Arranged, so an item's position equals its
        // index there; PushValues selects by that index.
        for (const std::string& name : model_.Arranged(popup)) {
            gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(object), name.c_str());
        }
        bound_.push_back({binding.selectionKey, object, Binding::kSelection});
        // The popup's index travels with the widget, so that PushValues can find its names and
        // OnPopupChanged can tell the accounts popup from the others.
        g_object_set_data(object, kActionKey, GSIZE_TO_POINTER(popup));
        g_signal_connect(object, "changed", G_CALLBACK(&DialogController::OnPopupChanged), this);
    }
}

void DialogController::PushValues() {
    // Setting a popup's active item emits "changed". Without this flag OnPopupChanged would call
    // PullValues halfway through, and controls not yet filled would overwrite their values in the
    // model with the layout's own text.
    pushing_ = true;
    for (const BoundControl& control : bound_) {
        const std::string value = model_.Value(control.key);
        GtkWidget* widget = GTK_WIDGET(control.object);
        switch (control.binding) {
            case Binding::kText:
                if (GTK_IS_ENTRY(widget)) {
                    gtk_entry_set_text(GTK_ENTRY(widget), value.c_str());
                } else if (GTK_IS_TEXT_VIEW(widget)) {
                    Loc::SetTextViewText(GTK_TEXT_VIEW(widget), value);
                } else if (GTK_IS_LABEL(widget)) {
                    gtk_label_set_text(GTK_LABEL(widget), value.c_str());
                }
                break;
            case Binding::kSelection: {
                GtkComboBox* popup = GTK_COMBO_BOX(widget);
                // Starts from no selection, so a key without a value, or with a value that matches
                // no item, leaves the popup blank.
                gtk_combo_box_set_active(popup, -1);
                if (model_.HasValue(control.key)) {
                    const size_t index = GPOINTER_TO_SIZE(g_object_get_data(control.object, kActionKey));
                    const auto& names = model_.Arranged(index);
                    for (size_t i = 0; i < names.size(); ++i) {
                        // The match ignores ASCII case: a stored "ui" selects an item "UI". The
                        // first match wins.
                        if (g_ascii_strcasecmp(names[i].c_str(), value.c_str()) == 0) {
                            gtk_combo_box_set_active(popup, static_cast<gint>(i));
                            break;
                        }
                    }
                }
                break;
            }
            // Only the exact text "1" counts as set. Any other value makes this control
            // insensitive, while a kHidden row stays visible.
            case Binding::kSensitive: gtk_widget_set_sensitive(widget, value == "1"); break;
            case Binding::kHidden: gtk_widget_set_visible(widget, value != "1"); break;
        }
    }
    pushing_ = false;
}

// Copies what the user can edit back into the model: popups, entries and text views. Labels and
// the sensitive and hidden bindings only ever go from model to widget.
void DialogController::PullValues() {
    for (const BoundControl& control : bound_) {
        GtkWidget* widget = GTK_WIDGET(control.object);
        if (control.binding == Binding::kSelection) {
            // Null means that no item is active, and the model's value is then kept. A value that
            // PushValues could not match to an item therefore survives closing the dialog. The
            // text returned is a copy to be freed.
            gchar* chosen = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(widget));
            if (chosen != nullptr) {
                model_.SetValue(control.key, chosen);
                g_free(chosen);
            }
        } else if (control.binding == Binding::kText && GTK_IS_ENTRY(widget)) {
            model_.SetValue(control.key, Text(gtk_entry_get_text(GTK_ENTRY(widget))));
        } else if (control.binding == Binding::kText && GTK_IS_TEXT_VIEW(widget)) {
            model_.SetValue(control.key, Loc::TextViewText(GTK_TEXT_VIEW(widget)));
        }
    }
}

// Rebuilds the whole list from the model, one row per path in the same order. The row numbers of
// the selection serve directly as indices into model_.Attachments(), so this has to follow every
// change of the attachments.
void DialogController::ReloadAttachments() {
    if (attachmentRows_ == nullptr) {
        return;
    }
    gtk_list_store_clear(attachmentRows_);
    for (const std::string& path : model_.Attachments()) {
        GFile* file = g_file_new_for_path(path.c_str());
        // The query fails for a file that cannot be read or no longer exists; the row is then
        // still added, only without an icon.
        GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_ICON, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
        GIcon* icon = info != nullptr ? g_file_info_get_icon(info) : nullptr;
        gchar* name = g_path_get_basename(path.c_str());
        GtkTreeIter row;
        gtk_list_store_append(attachmentRows_, &row);
        // The icon is borrowed from info, and the store takes its own reference here. That is why
        // info is released only afterwards.
        gtk_list_store_set(attachmentRows_, &row, kAttachmentIcon, icon, kAttachmentName, name, kAttachmentPath,
                           path.c_str(), -1);
        g_free(name);
        if (info != nullptr) {
            g_object_unref(info);
        }
        g_object_unref(file);
    }
}

// Rebuilds the table from the model, with table row and model row numbered alike, which the toggle
// handlers rely on. The button's state is updated even when the layout has no table.
void DialogController::ReloadAssignments() {
    if (assignmentRows_ != nullptr) {
        gtk_list_store_clear(assignmentRows_);
        for (uint32_t row = 0; row < model_.AssigneeRows(); ++row) {
            GtkTreeIter iter;
            gtk_list_store_append(assignmentRows_, &iter);
            // The delete cell is always drawn unchecked: ticking it removes the row at once, so
            // there is no state to show.
            gtk_list_store_set(assignmentRows_, &iter, kAssignee, model_.AssigneeAt(row).c_str(), kAssigneePrimary,
                               model_.IsPrimaryRow(row), kAssigneeDelete, FALSE, -1);
        }
        gtk_widget_queue_draw(GTK_WIDGET(Object("assignmentTableView")));
    }
    if (GObject* remove = Object("removeAssignmentButton")) {
        gtk_widget_set_sensitive(GTK_WIDGET(remove), model_.AssigneeRows() > 1);
    }
}

// A layout without the check box counts as not checked.
bool DialogController::SendChecked() const {
    GObject* send = Object("sendCheckBox");
    return send != nullptr && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(send));
}

// The three closing buttons differ only in the DialogButton they pass on; ResultForButton combines
// it with the check box into the dialog's result.
void DialogController::CloseClicked() { CloseDialogWithResult(ResultForButton(DialogButton::kClose, SendChecked())); }
void DialogController::ReopenClicked() { CloseDialogWithResult(ResultForButton(DialogButton::kReopen, SendChecked())); }
void DialogController::RepairClicked() { CloseDialogWithResult(ResultForButton(DialogButton::kRepair, SendChecked())); }

// The one way to end the dialog with a result other than the initial one. The controls are pulled
// into the model before it stores them in the report; if it refuses, the message is shown and the
// modal loop goes on with result_ unchanged.
void DialogController::CloseDialogWithResult(int32_t result) {
    gtk_window_set_focus(window_, nullptr);  // ends editing
    PullValues();
    std::string account;
    // Stays null when the layout has no account field, which lets the model tell a missing field
    // from one the user left empty.
    const std::string* accountText = nullptr;
    if (GObject* field = Object("accountTextField")) {
        account = Text(gtk_entry_get_text(GTK_ENTRY(field)));
        accountText = &account;
    }
    if (!model_.StoreIntoReport(result, accountText)) {
        ShowValidationSheet();
        return;
    }
    result_ = result;
    EndModal();
}

// Returns at once: the message is shown while RunModal's loop keeps running, and as a modal child
// it holds back input to the dialog until it is answered.
void DialogController::ShowValidationSheet() {
    GtkWidget* sheet = gtk_message_dialog_new(window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                              GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", "");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(sheet), "%s",
                                             Localized(Loc::kSummaryValidationFailedKey).c_str());
    gtk_widget_set_name(sheet, "validationSheet");
    GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(sheet), Localized("OK_BUTTON_NAME").c_str(), GTK_RESPONSE_OK);
    gtk_widget_set_name(ok, "validationSheet-ok");
    // The response handler is gtk_widget_destroy itself, called with the sheet as its first
    // argument, so whatever the response is, it takes the sheet away.
    g_signal_connect(sheet, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(sheet);
}

// Runs a nested main loop, so the caller is blocked while events are still served. Afterwards the
// window is only hidden: the controls stay readable until the destructor.
int32_t DialogController::RunModal() {
    gtk_window_set_modal(window_, TRUE);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
    gtk_widget_hide(GTK_WIDGET(window_));
    return result_;
}

// Does nothing unless the loop is running, so a call before RunModal has no effect on a later run.
void DialogController::EndModal() {
    if (loop_ != nullptr && g_main_loop_is_running(loop_)) {
        g_main_loop_quit(loop_);
    }
}

// Lets the user pick any number of files. The panel runs its own nested loop and is destroyed
// whether the choice was accepted or cancelled.
void DialogController::AddAttachmentClicked() {
    GtkWidget* panel = gtk_file_chooser_dialog_new(Localized(Loc::kAddAttachmentKey).c_str(), window_,
                                                   GTK_FILE_CHOOSER_ACTION_OPEN, Localized("CANCEL_BUTTON_NAME").c_str(),
                                                   GTK_RESPONSE_CANCEL, Localized("OK_BUTTON_NAME").c_str(),
                                                   GTK_RESPONSE_ACCEPT, nullptr);
    gtk_widget_set_name(panel, "attachmentPanel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(panel), TRUE);
    if (gtk_dialog_run(GTK_DIALOG(panel)) == GTK_RESPONSE_ACCEPT) {
        GSList* chosen = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(panel));
        for (GSList* item = chosen; item != nullptr; item = item->next) {
            model_.AddAttachment(static_cast<const char*>(item->data));
        }
        // Both the list and the names in it belong to the caller, so both are freed, after the
        // model has been given each name.
        g_slist_free_full(chosen, g_free);
        ReloadAttachments();
    }
    gtk_widget_destroy(panel);
}

// The selected row numbers from top to bottom, empty when nothing is selected or the layout has no
// table. They hold only until the attachments change.
std::vector<size_t> DialogController::SelectedAttachmentRows() const {
    std::vector<size_t> rows;
    GObject* table = Object("attachedFilesTableView");
    if (table == nullptr) {
        return rows;
    }
    GList* selected = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(GTK_TREE_VIEW(table)), nullptr);
    for (GList* item = selected; item != nullptr; item = item->next) {
        const gint* indices = gtk_tree_path_get_indices(static_cast<GtkTreePath*>(item->data));
        if (indices != nullptr) {
            // The list is flat, so the first index of a path is the whole row number.
            rows.push_back(static_cast<size_t>(indices[0]));
        }
    }
    g_list_free_full(selected, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
    return rows;
}

// Serves the remove button as well as a drag out of the table. The rows are read before the
// reload, since clearing the store loses the selection.
void DialogController::RemoveAttachmentClicked() {
    model_.RemoveAttachments(SelectedAttachmentRows());
    if (GObject* table = Object("attachedFilesTableView")) {
        gtk_tree_selection_unselect_all(gtk_tree_view_get_selection(GTK_TREE_VIEW(table)));
    }
    ReloadAttachments();
}

// Opens the topmost selected file in its default application. The index is checked against the
// model, and with nothing selected the call does nothing.
void DialogController::OpenFirstSelectedAttachment() {
    const std::vector<size_t> rows = SelectedAttachmentRows();
    if (rows.empty() || rows.front() >= model_.Attachments().size()) {
        return;
    }
    // Answers null when the path cannot be written as a URI, for example a relative one; nothing
    // is launched then.
    gchar* uri = g_filename_to_uri(model_.Attachments()[rows.front()].c_str(), nullptr, nullptr);
    if (uri != nullptr) {
        g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
        g_free(uri);
    }
}

// Answers whether the model took anything; the table is rebuilt only then.
bool DialogController::AcceptDroppedItems(const std::vector<std::string>& items) {
    const bool added = model_.AddDroppedItems(items);
    if (added) {
        ReloadAttachments();
    }
    return added;
}

// A drag of attachments that no one took: ended over another part of this window, it takes them out
// of the report.
void DialogController::DragLeftTable(GdkDragContext* context) {
    GtkWidget* table = GTK_WIDGET(Object("attachedFilesTableView"));
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkDevice* pointer = gdk_drag_context_get_device(context);
    if (window == nullptr || pointer == nullptr) {
        return;
    }
    gint x = 0;
    gint y = 0;
    // The position is relative to the window's own GdkWindow, so a pointer left of or above it
    // gives negative values, which the test below relies on.
    gdk_window_get_device_position(window, pointer, &x, &y, nullptr);
    // The far edges are excluded: in a window 600 wide, x = 599 is inside and x = 600 is not.
    const bool insideWindow = x >= 0 && y >= 0 && x < gtk_widget_get_allocated_width(GTK_WIDGET(window_)) &&
                              y < gtk_widget_get_allocated_height(GTK_WIDGET(window_));
    gint tableX = 0;
    gint tableY = 0;
    // Brings the same point into the table's coordinates, so that the table can be tested against
    // its own size.
    gtk_widget_translate_coordinates(GTK_WIDGET(window_), table, x, y, &tableX, &tableY);
    const bool overTable = tableX >= 0 && tableY >= 0 && tableX < gtk_widget_get_allocated_width(table) &&
                           tableY < gtk_widget_get_allocated_height(table);
    if (insideWindow && !overTable) {
        RemoveAttachmentClicked();
    }
}

// Appends the dialog's present state as pairs of name and text. The controls are pulled first, so
// the readings show what has been typed so far; the report itself is not written.
void DialogController::AddReadings(Loc::ScriptReadings* out) {
    PullValues();
    out->emplace_back("dialog.layout", layout_);
    gint width = 0;
    gint height = 0;
    gtk_window_get_size(window_, &width, &height);
    out->emplace_back("dialog.size", std::to_string(width) + "x" + std::to_string(height));
    for (const auto& [key, value] : model_.Values()) {
        out->emplace_back("dialog." + key, value);
    }
    for (size_t popup = 0; popup < kPopupCount; ++popup) {
        std::string names;
        for (const std::string& name : model_.Arranged(popup)) {
            names += (names.empty() ? "" : "|") + name;
        }
        // The items of one popup in display order, joined by "|", under a name made from the id of
        // its widget.
        out->emplace_back(std::string("dialog.") + PopupBindingOf(popup).controllerId + ".items", names);
    }
    std::string attachments;
    for (const std::string& path : model_.Attachments()) {
        attachments += (attachments.empty() ? "" : "|") + path;
    }
    out->emplace_back("dialog.attachments", attachments);
    std::string assignees;
    // The primary assignee gets a star: "Ann" and a primary "Bob" read "Ann|Bob*". The separator
    // goes by row number, so an empty first name still leaves its "|".
    for (uint32_t row = 0; row < model_.AssigneeRows(); ++row) {
        assignees += (row == 0 ? "" : "|") + model_.AssigneeAt(row) + (model_.IsPrimaryRow(row) ? "*" : "");
    }
    out->emplace_back("dialog.assignees", assignees);
    for (const char* id : {"stepsTextView", "additionalInfoTextView"}) {
        GObject* view = Object(id);
        if (view != nullptr && ZENTROVA_IS_EXTENDED_TEXT_VIEW(view)) {
            out->emplace_back(std::string("dialog.") + id + ".placeholder",
                              zentrova_extended_text_view_get_placeholder_text(ZENTROVA_EXTENDED_TEXT_VIEW(view)));
        }
    }
}

// One handler for all buttons: the Action stored on the widget during set-up decides what runs.
void DialogController::OnButton(GtkButton* button, gpointer self) {
    auto* controller = static_cast<DialogController*>(self);
    switch (static_cast<Action>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), kActionKey)))) {
        case Action::kClose: controller->CloseClicked(); break;
        case Action::kReopen: controller->ReopenClicked(); break;
        case Action::kRepair: controller->RepairClicked(); break;
        case Action::kAddAttachment: controller->AddAttachmentClicked(); break;
        case Action::kRemoveAttachment: controller->RemoveAttachmentClicked(); break;
        case Action::kNone: break;
    }
}

void DialogController::OnPopupChanged(GtkComboBox* popup, gpointer self) {
    auto* controller = static_cast<DialogController*>(self);
    // A change made by PushValues is not the user's choice and must not be read back.
    if (controller->pushing_) {
        return;
    }
    // AssignmentSelected is given no argument, so the new choice has to be in the model before it
    // is called. The pull takes in the other controls as well.
    controller->PullValues();
    if (GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(popup), kActionKey)) == kPopupAccounts) {
        controller->model_.AssignmentSelected();
        controller->ReloadAssignments();
    }
}

// A close request ends the loop without storing anything in the report. Under kReportNoCancel it
// is swallowed, and only the dialog's own buttons close it.
gboolean DialogController::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* controller = static_cast<DialogController*>(self);
    if ((controller->model_.Report().flags & kReportNoCancel) == 0) {
        controller->EndModal();  // with the result so far: 0
    }
    return TRUE;  // the controller destroys the window
}

void DialogController::OnPrimaryToggled(GtkCellRendererToggle*, gchar* path, gpointer self) {
    auto* controller = static_cast<DialogController*>(self);
    const int row = RowOf(path);
    if (row >= 0) {
        // GTK does not flip a toggle cell by itself. The model takes the new primary row, and the
        // reload draws it and clears the old mark.
        controller->model_.SetPrimaryRow(static_cast<uint32_t>(row));
        controller->ReloadAssignments();
    }
}

void DialogController::OnDeleteToggled(GtkCellRendererToggle*, gchar* path, gpointer self) {
    auto* controller = static_cast<DialogController*>(self);
    const int row = RowOf(path);
    // The table is rebuilt only when the model did delete the row; after a refusal it stays as it
    // was.
    if (row >= 0 && controller->model_.DeleteRow(static_cast<uint32_t>(row))) {
        controller->ReloadAssignments();
    }
}

void DialogController::OnRowActivated(GtkTreeView*, GtkTreePath*, GtkTreeViewColumn*, gpointer self) {
    static_cast<DialogController*>(self)->OpenFirstSelectedAttachment();
}

void DialogController::OnDragDataReceived(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                                          guint, guint time, gpointer self) {
    auto* controller = static_cast<DialogController*>(self);
    std::vector<std::string> items;
    // URIs are tried first. Null means the data is no URI list, and it is then read as text with
    // one item per line.
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
        for (gchar** uri = uris; *uri != nullptr; ++uri) {
            items.emplace_back(*uri);
        }
        g_strfreev(uris);
    } else if (guchar* text = gtk_selection_data_get_text(data)) {
        // The lines go on as they were split, so "a\nb\n" gives "a", "b" and an empty item;
        // sorting out such items is left to AddDroppedItems.
        gchar** lines = g_strsplit(reinterpret_cast<const char*>(text), "\n", -1);
        for (gchar** line = lines; *line != nullptr; ++line) {
            items.emplace_back(*line);
        }
        g_strfreev(lines);
        g_free(text);
    }
    gtk_drag_finish(context, controller->AcceptDroppedItems(items), FALSE, time);
}

// Supplies the selected attachments as file URIs when the receiver of a drag asks for them. A row
// beyond the model's list is passed over.
void DialogController::OnDragDataGet(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
    auto* controller = static_cast<DialogController*>(self);
    std::vector<gchar*> uris;
    for (size_t row : controller->SelectedAttachmentRows()) {
        if (row < controller->model_.Attachments().size()) {
            uris.push_back(g_filename_to_uri(controller->model_.Attachments()[row].c_str(), nullptr, nullptr));
        }
    }
    // GTK expects the array to end in null. It copies the texts, so they are freed below, where
    // g_free accepts the null as well.
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(data, uris.data());
    for (gchar* uri : uris) {
        g_free(uri);
    }
}

gboolean DialogController::OnDragFailed(GtkWidget*, GdkDragContext* context, GtkDragResult, gpointer self) {
    static_cast<DialogController*>(self)->DragLeftTable(context);
    return TRUE;  // the dragged rows never slide back
}

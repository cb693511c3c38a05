// The report dialog's window: one of the five GtkBuilder layouts of the bundle, its controls bound by
// key to the values of a DialogModel, run modally until one of its close buttons (or the window's own
// close button) ends it with a result 0 to 5.
//
// A layout connects what it needs by id. Outlets: "window", "iconView", "closeButton",
// "optionalButton1" to "optionalButton3", "sendCheckBox", "accountTextField", "stepsTextView",
// "additionalInfoTextView", "attachedFilesTableView", "addAttachmentButton", "removeAttachmentButton",
// "assignmentTableView", "removeAssignmentButton", and the pop-ups of PopupBinding ("moduleController",
// ...). Bound keys: a control whose id is "summaryText", "message", "reportUUID" or
// "customField<N>Title" shows that key; the two text views show "stepsText" and "additionalInfoText";
// each pop-up shows its selection key; "customField<N>Enabled" sets the sensitivity of
// "customField<N>Controller" and "customField<N>Hidden" hides "customField<N>Row".
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "report-dialog/Dialogs/DialogModel.h"
#include "report-dialog/Localization/Localizer.h"
#include "report-dialog/Localization/Widgets/WidgetScript.h"

class DialogController {
public:
    DialogController(std::string layout, CReport* report, const VeridexFields& fields,
                     const Zentrova::Localization::Localizer& localizer);
    ~DialogController();
    DialogController(const DialogController&) = delete;
    DialogController& operator=(const DialogController&) = delete;

    // Loads the layout from the bundle's resources and takes the record's values into it; false, with
    // error set, when the layout cannot be loaded.
    bool Load(std::string* error);
    void SetTitle(const std::string& title);
    // Shows the window modally; the result that ended it.
    int32_t RunModal();

    const std::string& Layout() const { return layout_; }
    DialogModel& Model() { return model_; }
    // The bound values, the pop-ups' lists and the tables' rows, for the GUI test hook.
    void AddReadings(Zentrova::Localization::ScriptReadings* out);

    // The actions of the layout's buttons.
    void CloseClicked();
    void ReopenClicked();
    void RepairClicked();
    void AddAttachmentClicked();
    void RemoveAttachmentClicked();

private:
    enum class Binding { kText, kSelection, kSensitive, kHidden };
    struct BoundControl {
        std::string key;
        GObject* object;
        Binding binding;
    };

    GObject* Object(const char* id) const;
    std::string Localized(const char* key) const;
    void Awake();
    void SetUpOptionalButtons();
    void SetUpAttachmentsTable();
    void SetUpAssignmentTable();
    void BindControls();
    void PushValues();
    void PullValues();
    void ReloadAttachments();
    void ReloadAssignments();
    bool SendChecked() const;
    void CloseDialogWithResult(int32_t result);
    void ShowValidationSheet();
    void EndModal();
    std::vector<size_t> SelectedAttachmentRows() const;
    void OpenFirstSelectedAttachment();
    bool AcceptDroppedItems(const std::vector<std::string>& items);
    void DragLeftTable(GdkDragContext* context);

    static void OnButton(GtkButton* button, gpointer self);
    static void OnPopupChanged(GtkComboBox* popup, gpointer self);
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
    static void OnPrimaryToggled(GtkCellRendererToggle*, gchar* path, gpointer self);
    static void OnDeleteToggled(GtkCellRendererToggle*, gchar* path, gpointer self);
    static void OnRowActivated(GtkTreeView*, GtkTreePath*, GtkTreeViewColumn*, gpointer self);
    static void OnDragDataReceived(GtkWidget*, GdkDragContext* context, gint x, gint y, GtkSelectionData* data,
                                   guint, guint time, gpointer self);
    static void OnDragDataGet(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self);
    static gboolean OnDragFailed(GtkWidget*, GdkDragContext* context, GtkDragResult, gpointer self);

    std::string layout_;
    const Zentrova::Localization::Localizer& localizer_;
    DialogModel model_;
    GtkBuilder* builder_ = nullptr;
    GtkWindow* window_ = nullptr;
    GtkListStore* attachmentRows_ = nullptr;
    GtkListStore* assignmentRows_ = nullptr;
    std::vector<BoundControl> bound_;
    GMainLoop* loop_ = nullptr;
    int32_t result_ = 0;
    bool pushing_ = false;
};

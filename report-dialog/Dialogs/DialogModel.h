// The report dialog without its window: the values its layouts bind by key, the pop-up lists, the
// attachments and the assignees, what a close button answers, and what closing the dialog writes back
// into the record. DialogController shows it in a GTK window; the tests drive it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "report-dialog/Core/Report.h"
#include "report-dialog/Fields/FieldLists.h"

// The five layouts, window resources "<name>.ui" of the bundle.
inline constexpr const char* kMessageLayout = "MessageDialog";
inline constexpr const char* kExternalLayout = "ExternalDialog";
inline constexpr const char* kSuggestionLayout = "SuggestionDialog";
inline constexpr const char* kTaskLayout = "TaskDialog";
inline constexpr const char* kBugLayout = "BugDialog";

// The layout a record is shown in: the message layout for a message-only record, the external one for
// a simple record, else by issue type (Bug and Exception share the bug layout).
const char* LayoutForReport(const CReport& report);

// The product name when the record has one, else appTitle; inside the maker's network followed by
// " - Bug", " - Exception", " - Task" or " - Suggestion".
std::string DialogWindowTitle(const CReport& report, bool insideNetwork, const std::string& appTitle);

// What a close button ends the dialog with; sendChecked is false when the layout has no send box.
enum class DialogButton { kClose, kReopen, kRepair };
int32_t ResultForButton(DialogButton button, bool sendChecked);

// The tag a Bug's summary starts with, unless it begins with "[mac" or "(mac" in any letter case.
std::string TaggedBugSummary(const std::string& summary);

// The tracker's four-account team that joins a report together (its accounts are the maker's tracker
// configuration).
inline constexpr size_t kDialogTeamSize = 4;
const char* const* DialogTeam();

// The dialog's pop-up lists, in the order the dialog fills them.
enum DialogPopup : size_t {
    kPopupModules,
    kPopupFeatures,
    kPopupAccounts,
    kPopupPriorities,
    kPopupReproducibilities,
    kPopupMilestones,
    kPopupPlatforms,
    kPopupQaTeams,
    kPopupCustom1,
    kPopupCustom2,
    kPopupCustom3,
    kPopupCustom4,
    kPopupCount,
};

struct PopupBinding {
    const char* controllerId;  // the pop-up's id in the layouts
    const char* selectionKey;  // the bound key of its chosen entry
    int field;                 // the named field it fills; -1 for the accounts, which fill none
};
const PopupBinding& PopupBindingOf(size_t popup);
const SVeridexField& PopupList(const VeridexFields& fields, size_t popup);

// A dropped item as a file path: the path of a "file:" URI or an absolute path; "" for anything else.
std::string DroppedItemPath(const std::string& item);

class DialogModel {
public:
    // defaultMessage: the localised "DEFAULT_MESSAGE".
    DialogModel(CReport* report, const VeridexFields& fields, std::string defaultMessage);

    CReport& Report() const { return *report_; }
    bool Reduced() const { return (report_->flags & (kReportMessageOnly | kReportSimple)) != 0; }

    // ---- Bound values: an unset key reads as "" ----
    std::string Value(const std::string& key) const;
    bool HasValue(const std::string& key) const { return values_.count(key) != 0; }
    void SetValue(const std::string& key, std::string value) { values_[key] = std::move(value); }
    const std::map<std::string, std::string>& Values() const { return values_; }

    // What the dialog takes from the record when its layout has been loaded: the primary assignee and
    // the team, the pop-up lists and the attachments (not for a message-only or simple record), the
    // report's UUID, the texts and the message.
    void Awake();

    // Fills arranged with a list's names and stores the chosen one under key: the entry equal to
    // defaultText (letter case aside), else the first name. Without a default text the list's default
    // entry serves, and without one a blank " " comes first. An empty list leaves the key unset.
    void AddFieldsToController(std::vector<std::string>* arranged, const SVeridexField& list, const char* defaultText,
                               const std::string& key);
    const std::vector<std::string>& Arranged(size_t popup) const { return arranged_[popup]; }

    // ---- Assignees ----
    // The accounts pop-up chose "userSelection": it joins, and the team with it when it is a member.
    void AssignmentSelected();
    // With a name: only when it is a team member; without: only when a member is assigned already.
    // Then every member joins, each one becoming primary while the primary is no assignee.
    void AddTeamAssignments(const char* name);
    void AddAssignmentToBug(const char* name);
    uint32_t AssigneeRows() const { return report_->AssigneeCount(); }
    std::string AssigneeAt(uint32_t row) const;
    bool IsPrimaryRow(uint32_t row) const;
    void SetPrimaryRow(uint32_t row);
    // Removes the row's assignee when the table has two rows or more (the first one becomes primary
    // when the primary is gone); whether it did.
    bool DeleteRow(uint32_t row);

    // ---- Attachments ----
    const std::vector<std::string>& Attachments() const { return attachments_; }
    bool AttachmentExists(const std::string& path) const;
    // Adds the path unless an attachment has it (letter case aside); whether it did.
    bool AddAttachment(const std::string& path);
    void RemoveAttachments(std::vector<size_t> rows);
    // A drop on the table: each item that names a file (a "file:" URI or a path) not attached yet
    // joins; whether any did (else the drop is refused).
    bool AddDroppedItems(const std::vector<std::string>& items);

    // ---- Closing ----
    // Writes the dialog's values into the record for a result that sends (not 0, 4, 5): the account
    // (when the layout has its field), summary, steps and comments, and unless the record is
    // message-only or simple the pop-up choices (with their entries' ids; a list the dialog could not
    // offer leaves its field alone) and the attachments. False when the summary is then empty: the
    // dialog stays open.
    bool StoreIntoReport(int32_t result, const std::string* accountText);
    bool ValidateReport() const;

private:
    CReport* report_;
    const VeridexFields& fields_;
    std::string defaultMessage_;
    std::map<std::string, std::string> values_;
    std::vector<std::string> arranged_[kPopupCount];
    std::vector<std::string> attachments_;
};

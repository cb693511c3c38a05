/*
 * Holds the report dialog's state and rules apart from GTK. Awake copies the record's texts, list
 * choices and files into a map of keyed strings and a list of paths, and edits collect there until
 * StoreIntoReport writes them back for a result that sends. Assignee changes take the other path:
 * they go straight into the record, so they stay even when the dialog closes without sending. The
 * free functions choose the layout, title and result, and are independent of that state. Awake has
 * to run before StoreIntoReport, which would otherwise write empty texts over the record's own.
 */
#include "report-dialog/Dialogs/DialogModel.h"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>

#include "System/String/String.h"
#include "report-dialog/App/ReportDialogs.h"

namespace {

namespace Str = Zentrova::String;

constexpr const char* kBlankChoice = " ";

// Placeholder accounts of the maker's tracker.
const char* const kTeam[kDialogTeamSize] = {"client.triage", "client.dev", "client.qa", "client.producer"};

// Indexed by DialogPopup, so the rows must stay in the enum's order. A row out of place would bind
// a pop-up to another one's list and field.
const PopupBinding kPopups[kPopupCount] = {
    {"moduleController", "modulesSelection", kFieldModule},
    {"featureController", "featuresSelection", kFieldFeature},
    {"assignmentController", "userSelection", -1},
    {"priorityController", "prioritySelection", kFieldPriority},
    {"reproducibilityController", "reproducibilitiesSelection", kFieldReproducibility},
    {"milestonesController", "milestonesSelection", kFieldMilestone},
    {"platformsController", "platformsSelection", kFieldPlatform},
    {"qateamsController", "qateamsSelection", kFieldQaTeam},
    {"customField1Controller", "customField1Selection", kFieldCustom1},
    {"customField2Controller", "customField2Selection", kFieldCustom2},
    {"customField3Controller", "customField3Selection", kFieldCustom3},
    {"customField4Controller", "customField4Selection", kFieldCustom4},
};

const char* IssueTypeName(int32_t type) {
    switch (type) {
        case kIssueBug: return "Bug";
        case kIssueTask: return "Task";
        case kIssueSuggestion: return "Suggestion";
        default: return "Exception";
    }
}

// Keys count from one while the index counts from zero: CustomKey(0, "Title") gives
// "customField1Title".
std::string CustomKey(size_t index, const char* what) { return "customField" + std::to_string(index + 1) + what; }

}  // namespace

const char* LayoutForReport(const CReport& report) {
    // Message-only is tested first, so it wins when a record carries both flags; the issue type
    // matters only when neither is set.
    if ((report.flags & kReportMessageOnly) != 0) {
        return kMessageLayout;
    }
    if ((report.flags & kReportSimple) != 0) {
        return kExternalLayout;
    }
    switch (report.IssueType()) {
        case kIssueSuggestion: return kSuggestionLayout;
        case kIssueTask: return kTaskLayout;
        default: return kBugLayout;
    }
}

std::string DialogWindowTitle(const CReport& report, bool insideNetwork, const std::string& appTitle) {
    std::string title = report.product.Empty() ? appTitle : std::string(report.product.c_str());
    if (insideNetwork) {
        title += std::string(" - ") + IssueTypeName(report.IssueType());
    }
    return title;
}

int32_t ResultForButton(DialogButton button, bool sendChecked) {
    switch (button) {
        case DialogButton::kReopen: return sendChecked ? kDialogSendAndReopen : kDialogReopen;
        case DialogButton::kRepair: return sendChecked ? kDialogSendAndRepair : kDialogRepair;
        // Breaks to the shared return below, so a plain close gives kDialogSend with the box
        // checked and kDialogClosed without.
        case DialogButton::kClose: break;
    }
    return sendChecked ? kDialogSend : kDialogClosed;
}

// Only the first four characters are compared, so "[macOS] Crash" stays as it is while "Crash"
// becomes "[Mac] Crash". The added tag passes the same test, so a summary that was stored and
// shown again isn't tagged twice.
std::string TaggedBugSummary(const std::string& summary) {
    if (Str::EqualsNoCaseN(summary.c_str(), "[mac", 4) || Str::EqualsNoCaseN(summary.c_str(), "(mac", 4)) {
        return summary;
    }
    return "[Mac] " + summary;
}

const char* const* DialogTeam() { return kTeam; }

const PopupBinding& PopupBindingOf(size_t popup) { return kPopups[popup]; }

const SVeridexField& PopupList(const VeridexFields& fields, size_t popup) {
    switch (popup) {
        case kPopupModules: return fields.modules;
        case kPopupFeatures: return fields.features;
        case kPopupAccounts: return fields.accounts;
        case kPopupPriorities: return fields.priorities;
        case kPopupReproducibilities: return fields.reproducibilities;
        case kPopupMilestones: return fields.milestones;
        case kPopupPlatforms: return fields.platforms;
        case kPopupQaTeams: return fields.qaTeams;
        // Maps the custom pop-ups to a zero-based slot: kPopupCustom3 gives custom[2]. The popup
        // must be below kPopupCount, since nothing here checks it.
        default: return fields.custom[popup - kPopupCustom1];
    }
}

std::string DroppedItemPath(const std::string& item) {
    std::string text = item;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    if (text.rfind("file:", 0) == 0) {
        gchar* path = g_filename_from_uri(text.c_str(), nullptr, nullptr);
        // The conversion gives null for a URI that names no local file; that becomes "", which
        // AddDroppedItems skips.
        std::string result = path != nullptr ? path : "";
        g_free(path);
        return result;
    }
    return !text.empty() && text.front() == '/' ? text : std::string();
}

// Keeps the report pointer and a reference to the lists, so both must outlive the model.
DialogModel::DialogModel(CReport* report, const VeridexFields& fields, std::string defaultMessage)
    : report_(report), fields_(fields), defaultMessage_(std::move(defaultMessage)) {}

std::string DialogModel::Value(const std::string& key) const {
    const auto found = values_.find(key);
    return found != values_.end() ? found->second : std::string();
}

void DialogModel::Awake() {
    CReport& report = *report_;
    // Settled before the team joins, because AddTeamAssignments hands the primary role to a team
    // member when the current primary is no assignee.
    if (report.FieldText(kFieldPrimaryAssignment)[0] == '\0') {
        char first[512];
        report.GetAssignee(0, first, sizeof(first));
        report.SetField(kFieldPrimaryAssignment, first, -1);
    }
    AddTeamAssignments(nullptr);
    if (!Reduced()) {
        for (size_t popup = 0; popup < kPopupCount; ++popup) {
            const PopupBinding& binding = kPopups[popup];
            if (popup >= kPopupCustom1) {
                const size_t custom = popup - kPopupCustom1;
                const bool enabled = fields_.custom[custom].Count() > 0;
                SetValue(CustomKey(custom, "Title"), fields_.customNames[custom].title);
                SetValue(CustomKey(custom, "Enabled"), enabled ? "1" : "0");
                SetValue(CustomKey(custom, "Hidden"), enabled ? "0" : "1");
            }
            // The accounts pop-up has no field and so passes null, the one case here in which
            // AddFieldsToController looks for a default entry or offers the blank.
            const char* defaultText = binding.field >= 0 ? report.FieldText(static_cast<uint32_t>(binding.field)) : nullptr;
            AddFieldsToController(&arranged_[popup], PopupList(fields_, popup), defaultText, binding.selectionKey);
        }
        // Going through AddAttachment drops empty and repeated paths, so a file the record lists
        // twice is shown, and later stored, once.
        for (uint32_t i = 0; i < report.FileCount(); ++i) {
            AddAttachment(report.FileAt(i));
        }
    }
    if (const CKey* uuid = report.FindKey("Report.UUID")) {
        SetValue("reportUUID", uuid->FirstText());
    }
    std::string summary = report.FieldText(kFieldSummary);
    // Only the bound text gets the tag here; the record's summary changes when StoreIntoReport
    // writes it. Exceptions share the bug layout but aren't tagged.
    if (report.IssueType() == kIssueBug) {
        summary = TaggedBugSummary(summary);
    }
    SetValue("summaryText", summary);
    SetValue("additionalInfoText", report.FieldText(kFieldComments));
    SetValue("stepsText", report.FieldText(kFieldSteps));
    SetValue("message", report.message.Empty() ? defaultMessage_ : std::string(report.message.c_str()));
}

// Appends without clearing, so arranged should arrive empty. With the names "Low" and "High", a
// default of "high" matches and is stored as "high", in the default's own spelling, while "Urgent"
// matches nothing and gives "Low".
void DialogModel::AddFieldsToController(std::vector<std::string>* arranged, const SVeridexField& list,
                                        const char* defaultText, const std::string& key) {
    std::string chosen;
    bool haveDefault = defaultText != nullptr;
    if (haveDefault) {
        chosen = defaultText;
    } else {
        uint32_t index = 0;
        if (FindFieldValue(list, "", &index)) {
            chosen = list.entries[index].name;
            haveDefault = true;
        } else {
            arranged->push_back(kBlankChoice);
        }
    }
    // The blank may already be in arranged, but the key stays unset; StoreIntoReport relies on
    // that to tell an unavailable list from a choice.
    if (list.Count() == 0) {
        return;
    }
    bool matched = false;
    for (const SVeridexFieldValue& entry : list.entries) {
        arranged->push_back(entry.name);
        if (!matched && haveDefault && Str::EqualNoCase(entry.name.c_str(), chosen.c_str())) {
            matched = true;
        }
    }
    // With neither a default text nor a default entry, matched stays false and the front is the
    // blank, so nothing is preselected.
    if (!matched) {
        chosen = arranged->front();
    }
    SetValue(key, chosen);
}

void DialogModel::AssignmentSelected() {
    const std::string user = Value("userSelection");
    if (!HasValue("userSelection") || Str::EqualNoCase(user.c_str(), kBlankChoice)) {
        return;
    }
    AddTeamAssignments(user.c_str());
    AddAssignmentToBug(user.c_str());
}

void DialogModel::AddTeamAssignments(const char* name) {
    bool act = false;
    for (const char* member : kTeam) {
        act = act || (name != nullptr ? Str::EqualNoCase(name, member) : report_->IsAssignee(member));
    }
    if (!act) {
        return;
    }
    for (const char* member : kTeam) {
        report_->AddAssignee(member);
        // Checked after each member joins: once the primary is an assignee, the members that
        // follow leave it alone.
        if (!report_->IsAssignee(report_->FieldText(kFieldPrimaryAssignment))) {
            report_->SetField(kFieldPrimaryAssignment, member, -1);
        }
    }
}

void DialogModel::AddAssignmentToBug(const char* name) {
    report_->AddAssignee(name);
    if (!report_->IsAssignee(report_->FieldText(kFieldPrimaryAssignment))) {
        report_->SetField(kFieldPrimaryAssignment, name, -1);
    }
}

std::string DialogModel::AssigneeAt(uint32_t row) const {
    char name[512];
    report_->GetAssignee(row, name, sizeof(name));
    return name;
}

bool DialogModel::IsPrimaryRow(uint32_t row) const {
    return row < AssigneeRows() && Str::EqualNoCase(AssigneeAt(row).c_str(), report_->FieldText(kFieldPrimaryAssignment));
}

void DialogModel::SetPrimaryRow(uint32_t row) {
    if (row < AssigneeRows()) {
        report_->SetField(kFieldPrimaryAssignment, AssigneeAt(row).c_str(), -1);
    }
}

bool DialogModel::DeleteRow(uint32_t row) {
    // The last assignee can't be removed, which also guarantees that row 0 exists for the primary
    // fallback below.
    if (AssigneeRows() < 2 || row >= AssigneeRows()) {
        return false;
    }
    report_->RemoveAssignee(row);
    if (!report_->IsAssignee(report_->FieldText(kFieldPrimaryAssignment))) {
        report_->SetField(kFieldPrimaryAssignment, AssigneeAt(0).c_str(), -1);
    }
    return true;
}

bool DialogModel::AttachmentExists(const std::string& path) const {
    return std::any_of(attachments_.begin(), attachments_.end(),
                       [&path](const std::string& attached) { return Str::EqualNoCase(attached.c_str(), path.c_str()); });
}

bool DialogModel::AddAttachment(const std::string& path) {
    if (path.empty() || AttachmentExists(path)) {
        return false;
    }
    attachments_.push_back(path);
    return true;
}

void DialogModel::RemoveAttachments(std::vector<size_t> rows) {
    // Rows are erased from the highest down so that the remaining indices stay valid, and repeats
    // go first because a second erase would hit the row that moved up. For {3, 1, 3}, row 3 goes
    // and then row 1.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        if (*row < attachments_.size()) {
            attachments_.erase(attachments_.begin() + static_cast<std::ptrdiff_t>(*row));
        }
    }
}

bool DialogModel::AddDroppedItems(const std::vector<std::string>& items) {
    bool added = false;
    for (const std::string& item : items) {
        const std::string path = DroppedItemPath(item);
        struct stat info {};
        // AddAttachment comes last because it changes the list; directories and missing paths stop
        // before it. Since stat follows links, a link to a regular file is accepted.
        if (!path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && AddAttachment(path)) {
            added = true;
        }
    }
    return added;
}

bool DialogModel::StoreIntoReport(int32_t result, const std::string* accountText) {
    // These results skip validation too, so an empty summary never blocks closing without sending.
    if (result == kDialogClosed || result == kDialogReopen || result == kDialogRepair) {
        return true;
    }
    CReport& report = *report_;
    if (accountText != nullptr) {
        report.SetField(kFieldEnteredBy, accountText->c_str(), -1);
    }
    report.SetField(kFieldSummary, Value("summaryText").c_str(), -1);
    report.SetField(kFieldSteps, Value("stepsText").c_str(), -1);
    report.SetField(kFieldComments, Value("additionalInfoText").c_str(), -1);
    // Awake loads no lists or attachments for a reduced record, so running this block would clear
    // files the dialog never showed.
    if (!Reduced()) {
        // Leaves out the accounts pop-up, whose field of -1 would turn into a huge index in the
        // cast below.
        static const size_t kStoreOrder[] = {kPopupModules,   kPopupFeatures,  kPopupPriorities, kPopupReproducibilities,
                                             kPopupPlatforms, kPopupMilestones, kPopupQaTeams,  kPopupCustom1,
                                             kPopupCustom2,   kPopupCustom3,   kPopupCustom4};
        for (size_t popup : kStoreOrder) {
            const PopupBinding& binding = kPopups[popup];
            // A list the dialog could not offer leaves the record's text as it was.
            if (!HasValue(binding.selectionKey)) {
                continue;
            }
            const std::string chosen = Value(binding.selectionKey);
            if (popup >= kPopupCustom1 && chosen == kBlankChoice) {
                continue;
            }
            // A choice carries its entry's id, as the record's list values do.
            report.SetField(static_cast<uint32_t>(binding.field), chosen.c_str(),
                            IdForFieldValue(PopupList(fields_, popup), chosen.c_str()));
        }
        // The list is rebuilt from the attachments, which is how a removal in the dialog reaches
        // the record.
        report.ClearFiles();
        for (const std::string& path : attachments_) {
            report.AddFile(path.c_str(), false);
        }
    }
    // The values are already in the record when this fails; the next attempt writes them again.
    return ValidateReport();
}

// Tests the record's summary, not the bound value, so the summary has to be stored first.
bool DialogModel::ValidateReport() const { return report_->FieldText(kFieldSummary)[0] != '\0'; }

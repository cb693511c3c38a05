// The report record of the report application: the settings of its command line, the files to
// attach with the crash report among them, and an ordered list of keys, each with one or more text
// values. Keys named "Veridex." plus one of 18 field names are the issue tracker's named fields.
// Every stored value is valid UTF-8 without control characters (repaired when it was not, with the
// value's repaired flag set). Not thread-safe: the application runs it on its main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "report-dialog/Core/CStr.h"

// Record flags.
inline constexpr uint32_t kReportAutomatic = 1;    // send without showing a dialog
inline constexpr uint32_t kReportMessageOnly = 2;  // no report is read or sent
inline constexpr uint32_t kReportSimple = 4;       // the reduced dialog
inline constexpr uint32_t kReportNoCancel = 8;

// Issue types.
inline constexpr int32_t kIssueBug = 0;
inline constexpr int32_t kIssueException = 1;
inline constexpr int32_t kIssueTask = 2;
inline constexpr int32_t kIssueSuggestion = 3;

// Key kinds.
inline constexpr int32_t kKeyPlain = 0;
inline constexpr int32_t kKeyTracker = 1;  // the name starts with "Veridex."
inline constexpr int32_t kKeySet = 2;      // the name starts with "Set."

// The named fields, by index.
enum ReportField : uint32_t {
    kFieldAssignments = 0,
    kFieldComments = 1,
    kFieldEnteredBy = 2,
    kFieldMilestone = 3,
    kFieldFeature = 4,
    kFieldModule = 5,
    kFieldPlatform = 6,
    kFieldPrimaryAssignment = 7,
    kFieldPriority = 8,
    kFieldProjectId = 9,
    kFieldQaTeam = 10,
    kFieldReproducibility = 11,
    kFieldSteps = 12,
    kFieldSummary = 13,
    kFieldCustom1 = 14,
    kFieldCustom2 = 15,
    kFieldCustom3 = 16,
    kFieldCustom4 = 17,
};
inline constexpr uint32_t kFieldCount = 18;
// "Assignments", "Comments", ... "Field4"; null past the last.
const char* ReportFieldName(uint32_t index);

// One value of a key.
struct CKeyValue {
    CStrT<32> text;
    bool repaired = false;  // the text had to be repaired when it was stored
    int32_t id = -1;        // the field list entry's id; -1 when the value carries none
};

// Stores bytes into the value's text, repairing them (RepairUtf8); length -1 stops at the first NUL.
// Sets the repaired flag when anything was repaired, clears it otherwise.
void SanitizeUtf8(CKeyValue* value, const char* bytes, int64_t length);

class CKey {
public:
    int32_t Kind() const { return kind_; }
    const char* Name() const { return name_.c_str(); }
    // The name behind its "Veridex." or "Set." prefix; null for a plain key.
    const char* ShortName() const { return kind_ == kKeyPlain ? nullptr : name_.c_str() + shortNameOffset_; }
    const std::vector<CKeyValue>& Values() const { return values_; }
    // The first value's text; "" without values.
    const char* FirstText() const { return values_.empty() ? "" : values_.front().text.c_str(); }

private:
    friend class CReport;
    int32_t kind_ = kKeyPlain;
    uint32_t shortNameOffset_ = 0;
    CStrT<16> name_;
    std::vector<CKeyValue> values_;
};

class CReport {
public:
    CReport();
    CReport(const CReport&) = delete;
    CReport& operator=(const CReport&) = delete;

    // Settings of the command line.
    uint32_t flags = 0;
    int32_t iconId = 2147483647;  // nothing reads it
    uint32_t processId = 0;       // 0: none
    CStrT<256> iconPath;
    CStrT<64> product;
    CStrT<256> message;
    CStrT<128> uploadUrl;
    CStrT<256> reopenCommand;
    CStrT<256> repairCommand;

    // ---- Keys ----
    // Adds a value to the key of that name, made when missing (its kind from the name's prefix,
    // compared with regard to case; a tracker key whose short name is a field name fills that field's
    // slot). With replace, an existing key's first value is overwritten; else a value is appended. A
    // new key "Veridex.IssueType" sets the issue type from its value ("Bug", "Exception", "Task",
    // "Suggestion"; anything else leaves it). length -1: the value ends at its NUL.
    CKey* AddKey(const char* name, const char* value, int32_t id, bool replace, int64_t length = -1);
    // The key of exactly that name; null when none.
    const CKey* FindKey(const char* name) const;
    // Every key, in the order added.
    const std::vector<std::unique_ptr<CKey>>& Keys() const { return keys_; }
    // Whether a value of any key had to be repaired.
    bool AnyValueRepaired() const;

    // ---- Named fields ----
    // Sets the field's first value (an index above 17 does nothing and answers false).
    bool SetField(uint32_t index, const char* text, int32_t id);
    // The field's first value's text; "" when unset.
    const char* FieldText(uint32_t index) const;
    // The field's key; null when unset.
    const CKey* Field(uint32_t index) const { return index < kFieldCount ? fields_[index] : nullptr; }
    int32_t IssueType() const { return issueType_; }

    // ---- Files ----
    // Adds an existing file that is not a folder (its path with every '\' made '/'), unless the list
    // holds the same path in any letter case: its index, else -1. With isReport, the first such file
    // also becomes the report path.
    int32_t AddFile(const char* path, bool isReport);
    // The report path when set, else the first file; null when there is neither.
    const char* ReportPath() const;
    // Empties the list; the report path stays.
    void ClearFiles();
    bool RemoveFile(uint32_t index);
    uint32_t FileCount() const { return static_cast<uint32_t>(files_.size()); }
    const char* FileAt(uint32_t index) const { return index < files_.size() ? files_[index]->c_str() : nullptr; }

    // ---- Assignees: the comma-separated items of field 0 ----
    uint32_t AssigneeCount() const;
    // Copies item index (at most size - 1 bytes); "" past the end.
    void GetAssignee(uint32_t index, char* out, size_t size) const;
    // The index of the first item equal to name without regard to case (empty items are passed over
    // except the last); -1 for none, a null name or an empty list.
    int32_t FindAssignee(const char* name) const;
    bool IsAssignee(const char* name) const { return FindAssignee(name) >= 0; }
    // Appends the name unless it is empty or listed already: the new item's index, else -1.
    int32_t AddAssignee(const char* name);
    // Takes the item and the comma behind it out (the comma before it for the last item).
    void RemoveAssignee(uint32_t index);
    // Adds the name unless an item equals it (without regard to case); with makePrimary, field 7
    // becomes the name. An empty name does nothing.
    void AddTeamMember(const char* name, bool makePrimary);
    void ClearAssignments();
    void ClearAssignments(bool alsoPrimary);

private:
    CKey* FindMutableKey(const char* name);
    void RegisterField(CKey* key);

    std::vector<std::unique_ptr<CStrT<256>>> files_;
    CStrT<256> reportPath_;
    std::vector<std::unique_ptr<CKey>> keys_;
    std::unordered_map<std::string, CKey*> byName_;
    CKey* fields_[kFieldCount] = {};
    int32_t issueType_ = kIssueException;
};

// The process's record.
CReport& TheReport();

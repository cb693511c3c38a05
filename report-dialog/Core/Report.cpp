/*
 * Holds the content of a report: named keys with one or more values, and the list of files that go
 * with it. keys_ owns the keys, byName_ finds them by name, and fields_ points straight at the
 * tracker keys with a known field name; AddKey keeps the three in step when it makes a key.
 * SetField writes through fields_ and turns to AddKey while a field has no key yet. The assignee
 * methods keep no list of their own: they split the comma-separated Assignments text, change it
 * and store it again.
 */
#include "report-dialog/Core/Report.h"

#include <cstring>

#include "System/Platform/File.h"
#include "System/String/String.h"
#include "report-dialog/Core/Utf8.h"

namespace {

namespace Str = Zentrova::String;

// The position is the field index that SetField, RegisterField and ReportFieldName use, so the
// order has to agree with the kField constants. A missing entry would be null and reach strcmp in
// RegisterField.
const char* const kFieldNames[kFieldCount] = {
    "Assignments", "Comments",    "EnteredBy",       "Milestone", "Feature", "Module",  "Platform",
    "PrimaryAssignment", "Priority", "ProjectId", "QaTeam", "Reproducibility", "Steps", "Summary",
    "Field1",      "Field2",      "Field3",          "Field4",
};

// Arrays and not pointers, because AddKey takes their length with sizeof less the NUL: 8 here,
// which is where "Summary" starts in "Veridex.Summary".
constexpr char kTrackerPrefix[] = "Veridex.";
constexpr char kSetPrefix[] = "Set.";

bool StartsWith(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The comma-separated items of an assignment text.
std::vector<std::string> Items(const char* text) {
    // Empty items are kept and blanks are not trimmed: "a,,b" gives three items and "a," gives
    // two, while an empty text gives none.
    std::vector<std::string> items;
    if (text == nullptr || text[0] == '\0') {
        return items;
    }
    const char* start = text;
    for (const char* p = text;; ++p) {
        // The closing NUL ends an item just as a comma does, so the last one is stored before the
        // loop stops.
        if (*p == ',' || *p == '\0') {
            items.emplace_back(start, static_cast<size_t>(p - start));
            if (*p == '\0') {
                break;
            }
            start = p + 1;
        }
    }
    return items;
}

std::string Joined(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i != 0) {
            text += ',';
        }
        text += items[i];
    }
    return text;
}

// The type is the position in the table, compared with letter case; -1 stands for an unknown text.
int32_t IssueTypeOf(const char* text) {
    static const char* const kTypes[] = {"Bug", "Exception", "Task", "Suggestion"};
    for (int32_t i = 0; i < 4; ++i) {
        if (strcmp(text, kTypes[i]) == 0) {
            return i;
        }
    }
    return -1;
}

}  // namespace

const char* ReportFieldName(uint32_t index) {
    return index < kFieldCount ? kFieldNames[index] : nullptr;
}

void SanitizeUtf8(CKeyValue* value, const char* bytes, int64_t length) {
    // The flag is set anew with each text stored, so it speaks of the present text and not of an
    // earlier one.
    value->repaired = RepairUtf8(bytes, length, &value->text);
}

CReport::CReport() = default;

CKey* CReport::FindMutableKey(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    const auto found = byName_.find(name);
    return found == byName_.end() ? nullptr : found->second;
}

const CKey* CReport::FindKey(const char* name) const {
    if (name == nullptr) {
        return nullptr;
    }
    const auto found = byName_.find(name);
    return found == byName_.end() ? nullptr : found->second;
}

// Notes a tracker key under its field index so that SetField reaches it without a search by name.
// Other kinds, and tracker names that are no field, are left out. The pointer does not own the
// key; keys_ does.
void CReport::RegisterField(CKey* key) {
    if (key->kind_ != kKeyTracker) {
        return;
    }
    for (uint32_t i = 0; i < kFieldCount; ++i) {
        if (strcmp(key->ShortName(), kFieldNames[i]) == 0) {
            fields_[i] = key;
            return;
        }
    }
}

// Adds a value to the key of that name, making the key when there is none. For a known key,
// replace overwrites the first value and leaves the others: {a, b} becomes {c, b}; without it the
// value goes to the end. Gives null only for a null name.
CKey* CReport::AddKey(const char* name, const char* value, int32_t id, bool replace, int64_t length) {
    if (name == nullptr) {
        return nullptr;
    }
    if (value == nullptr) {
        value = "";
        length = 0;
    }
    CKey* key = FindMutableKey(name);
    if (key != nullptr) {
        // Appending needs a new slot; replacing needs one only when the key has no value, as
        // front() must not be called on an empty vector.
        if (!replace || key->values_.empty()) {
            key->values_.emplace_back();
        }
        CKeyValue& target = replace ? key->values_.front() : key->values_.back();
        SanitizeUtf8(&target, value, length);
        target.id = id;
        return key;
    }
    auto made = std::make_unique<CKey>();
    // The plain pointer stays good after the move into keys_ below, since only the ownership moves
    // and not the key.
    key = made.get();
    key->name_.Assign(name);
    if (StartsWith(name, kTrackerPrefix)) {
        key->kind_ = kKeyTracker;
        key->shortNameOffset_ = sizeof(kTrackerPrefix) - 1;
    } else if (StartsWith(name, kSetPrefix)) {
        key->kind_ = kKeySet;
        key->shortNameOffset_ = sizeof(kSetPrefix) - 1;
    }
    key->values_.emplace_back();
    SanitizeUtf8(&key->values_.back(), value, length);
    key->values_.back().id = id;
    // Entered under the key's own name and not the caller's pointer, so the name must be assigned
    // before this.
    byName_.emplace(key->Name(), key);
    keys_.push_back(std::move(made));
    if (strcmp(name, "Veridex.IssueType") == 0) {
        const int32_t type = IssueTypeOf(key->FirstText());
        // An unknown type text leaves the issue type as it was.
        if (type >= 0) {
            issueType_ = type;
        }
    }
    // Comes after the kind and the short name offset are set, because RegisterField goes by both.
    RegisterField(key);
    return key;
}

bool CReport::AnyValueRepaired() const {
    for (const auto& key : keys_) {
        for (const CKeyValue& value : key->values_) {
            if (value.repaired) {
                return true;
            }
        }
    }
    return false;
}

// Sets the first value of a field and its id, making the key on first use. False only for an index
// out of range; a null text is stored as "".
bool CReport::SetField(uint32_t index, const char* text, int32_t id) {
    if (index >= kFieldCount) {
        return false;
    }
    if (fields_[index] != nullptr) {
        CKey* key = fields_[index];
        if (key->values_.empty()) {
            key->values_.emplace_back();
        }
        SanitizeUtf8(&key->values_.front(), text != nullptr ? text : "", -1);
        key->values_.front().id = id;
        return true;
    }
    // The new key carries the tracker prefix and a field name, so AddKey registers it and the next
    // call takes the branch above.
    const std::string name = std::string(kTrackerPrefix) + kFieldNames[index];
    AddKey(name.c_str(), text, id, true);
    return true;
}

// A field without a key reads as "", the same as one set to nothing; AddTeamMember asks Field()
// when the difference matters.
const char* CReport::FieldText(uint32_t index) const {
    const CKey* key = Field(index);
    return key != nullptr ? key->FirstText() : "";
}

int32_t CReport::AddFile(const char* path, bool isReport) {
    // Slashes are unified before the path is looked up and compared, so "a\b.txt" and "a/b.txt"
    // count as one file.
    std::string converted = path != nullptr ? path : "";
    for (char& c : converted) {
        if (c == '\\') {
            c = '/';
        }
    }
    Zentrova::Platform::FileStatus status;
    // An empty path, a directory or a path whose status cannot be had is refused with -1, as is a
    // file already listed.
    if (converted.empty() || !Zentrova::Platform::StatusOf(converted.c_str(), &status) || status.isDirectory) {
        return -1;
    }
    for (const auto& file : files_) {
        if (Str::EqualNoCase(file->c_str(), converted.c_str())) {
            return -1;
        }
    }
    files_.push_back(std::make_unique<CStrT<256>>(converted.c_str()));
    // The first file marked as the report keeps that place; later ones are only listed.
    if (isReport && reportPath_.Empty()) {
        reportPath_.Assign(converted.c_str());
    }
    return static_cast<int32_t>(files_.size() - 1);
}

const char* CReport::ReportPath() const {
    if (!reportPath_.Empty()) {
        return reportPath_.c_str();
    }
    return files_.empty() ? nullptr : files_.front()->c_str();
}

void CReport::ClearFiles() {
    files_.clear();
}

bool CReport::RemoveFile(uint32_t index) {
    if (index >= files_.size()) {
        return false;
    }
    // The files behind it move down by one, so indexes handed out by AddFile for them no longer
    // fit.
    files_.erase(files_.begin() + index);
    return true;
}

uint32_t CReport::AssigneeCount() const {
    return static_cast<uint32_t>(Items(FieldText(kFieldAssignments)).size());
}

void CReport::GetAssignee(uint32_t index, char* out, size_t size) const {
    const std::vector<std::string> items = Items(FieldText(kFieldAssignments));
    // An index past the end gives an empty text instead of leaving out unset.
    Str::Copy(out, index < items.size() ? items[index].c_str() : "", size);
}

int32_t CReport::FindAssignee(const char* name) const {
    if (name == nullptr || name[0] == '\0') {
        return -1;
    }
    // The index found counts empty items too, so it fits GetAssignee and RemoveAssignee, which
    // split the same text.
    const std::vector<std::string> items = Items(FieldText(kFieldAssignments));
    for (size_t i = 0; i < items.size(); ++i) {
        // A whole name: Bob is not bobby.
        if (!items[i].empty() && Str::EqualNoCase(items[i].c_str(), name)) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

int32_t CReport::AddAssignee(const char* name) {
    if (name == nullptr || name[0] == '\0' || FindAssignee(name) >= 0) {
        return -1;
    }
    std::vector<std::string> items = Items(FieldText(kFieldAssignments));
    items.emplace_back(name);
    SetField(kFieldAssignments, Joined(items).c_str(), -1);
    // The new name is last, so its index is the old count: 2 after "a,b".
    return static_cast<int32_t>(items.size() - 1);
}

void CReport::RemoveAssignee(uint32_t index) {
    std::vector<std::string> items = Items(FieldText(kFieldAssignments));
    if (index >= items.size()) {
        return;
    }
    items.erase(items.begin() + index);
    SetField(kFieldAssignments, Joined(items).c_str(), -1);
}

void CReport::AddTeamMember(const char* name, bool makePrimary) {
    if (name == nullptr || name[0] == '\0') {
        return;
    }
    // Without a key the name becomes the whole text; otherwise it goes behind a comma, unless it
    // is listed already in any letter case or the text is empty.
    if (Field(kFieldAssignments) == nullptr) {
        SetField(kFieldAssignments, name, -1);
    } else {
        const std::string text = FieldText(kFieldAssignments);
        bool listed = false;
        for (const std::string& item : Items(text.c_str())) {
            listed = listed || Str::EqualNoCase(item.c_str(), name);
        }
        if (!listed) {
            SetField(kFieldAssignments, (text.empty() ? std::string(name) : text + "," + name).c_str(), -1);
        }
    }
    // Done even when the name was already listed, so a present member can be made primary.
    if (makePrimary) {
        SetField(kFieldPrimaryAssignment, name, -1);
    }
}

void CReport::ClearAssignments() {
    // The key stays with an empty text, which Items reads as no assignees.
    SetField(kFieldAssignments, "", -1);
}

void CReport::ClearAssignments(bool alsoPrimary) {
    ClearAssignments();
    if (alsoPrimary) {
        SetField(kFieldPrimaryAssignment, "", -1);
    }
}

CReport& TheReport() {
    // Made on the first call and not destroyed at exit, so code that runs during shutdown can
    // still use it.
    static CReport* report = new CReport();  // lives until the process ends
    return *report;
}

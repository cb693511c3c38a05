// The issue tracker's field lists (milestones, modules, priorities, accounts...) as the tracker
// exports them in XML files, read once per process from a folder beside the application bundle or the
// one the command line names, and the report's named fields turned into entries of those lists.
//
// Two list formats are read: "FieldOfDefaultFieldInfo" ("FieldValue" elements whose attributes are
// "id", "name", "default", "deleted", "selectable", and a "SortOrder" of "name") and
// "ArrayOfIssueProperty" ("IssueProperty" elements with "Id", "Name" and "Default" children). Element
// and attribute names compare with regard to case; every file is parsed as UTF-8 whatever it declares.
// Not thread-safe: the application reads and uses the lists on its main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "report-dialog/Core/Report.h"

// An entry name holds at most this many bytes (cut at a character boundary).
inline constexpr size_t kFieldNameMaxBytes = 79;
// The element text the reader collects at most; the rest of a longer text is passed over.
inline constexpr size_t kFieldTextLimit = 1024 * 1024;

struct SVeridexFieldValue {
    uint32_t id = UINT32_MAX;  // -1: none
    bool isDefault = false;
    std::string name;
};

// One list: its entries in the order read (sorted by name without regard to case once a file of the
// list asked for it), at most capacity of them, no two with the same id.
struct SVeridexField {
    explicit SVeridexField(uint32_t capacity) : capacity(capacity) {}
    uint32_t capacity;
    bool sorted = false;
    std::vector<SVeridexFieldValue> entries;

    uint32_t Count() const { return static_cast<uint32_t>(entries.size()); }
};

// A custom field's title and its two flags (read and kept; nothing else uses the flags).
struct CustomFieldDescription {
    bool bug = false;
    bool task = false;
    std::string title;
};

struct VeridexFields {
    SVeridexField accounts{4096};
    SVeridexField milestones{128};
    SVeridexField modules{256};
    SVeridexField features{256};
    SVeridexField priorities{64};
    SVeridexField reproducibilities{64};
    SVeridexField platforms{64};
    SVeridexField qaTeams{64};
    SVeridexField custom[4] = {SVeridexField{512}, SVeridexField{512}, SVeridexField{512}, SVeridexField{512}};
    CustomFieldDescription customNames[4];
};

// The "-veridexfields" folder keeps at most this many characters.
inline constexpr size_t kFieldFolderMaxChars = 259;
// A list file's full path longer than this is passed over.
inline constexpr size_t kFieldPathMaxChars = 258;

// The process's lists, loaded on the first call from folder (the "-veridexfields" option, cut to 259
// characters) or, when it is empty, from "VeridexFields" in the folder that holds the application's
// bundle. Later calls answer the same set whatever they pass.
const VeridexFields& LoadVeridexFields(const std::string& folder);
// Fills set from the files of folder ("/" is added), in the fixed order: "account.xml",
// "milestone.xml", "feature.xml", "module.xml", "priority.xml", "reproducibility.xml", "platform.xml",
// "qateam.xml", "Accounts.xml", "Milestones.xml", "Features.xml", "Modules.xml", "Priorities.xml",
// "Reproducibilities.xml", "Platforms.xml", "QATeams.xml", "Field1.xml" to "Field4.xml", then
// "CustomFieldNames.xml". A file whose path is too long, or that is no regular file, is passed over.
void LoadVeridexFieldsFrom(const std::string& folder, VeridexFields* set);

// Adds the entries of one list file: the list's count afterwards, 0 when the file could not be read
// or parsed (entries of a file that fails part-way are dropped; those merged before stay).
uint32_t LoadFieldListFile(const std::string& path, SVeridexField* list);
// The same over bytes in memory.
uint32_t ParseFieldList(const char* bytes, size_t size, SVeridexField* list);

// Reads "CustomFieldNames.xml": "Field1" to "Field4" elements at any depth with the attributes "Name",
// "Bug" and "Task" ("true" sets a flag); a later element overwrites the values it carries. Whether the
// file parsed.
bool LoadCustomFieldNames(const std::string& path, CustomFieldDescription names[4]);
bool ParseCustomFieldNames(const char* bytes, size_t size, CustomFieldDescription names[4]);

// How FindFieldValue found its entry.
enum class FieldMatch {
    kNone,
    kContains,  // the lower-cased entry name contains the text
    kDefault,   // no entry contains the text (or it is empty): the list's last default entry
};
// The first entry whose lower-cased name contains the lower-cased text (its first 79 bytes; null
// counts as ""), else the last default entry; *index gets the entry's place.
FieldMatch FindFieldMatch(const SVeridexField& list, const char* text, uint32_t* index);
inline bool FindFieldValue(const SVeridexField& list, const char* text, uint32_t* index) {
    return FindFieldMatch(list, text, index) != FieldMatch::kNone;
}
// The id of the first entry whose name equals text exactly; -1 when none does.
int32_t IdForFieldValue(const SVeridexField& list, const char* text);

// The named field each list serves, in the order the report run normalises them: 7, 3, 4, 5, 8, 11,
// 6, 10 and 14 to 17.
struct FieldListOfField {
    ReportField field;
    const SVeridexField* list;
};
std::vector<FieldListOfField> NormalisedFields(const VeridexFields& set);

// Turns each of those fields into the entry it stands for (its name and id): a text that an entry
// contains takes that entry; an unset or empty field takes the list's default entry. A text that no
// entry contains stays as the report holds it, never replaced by the default.
void NormaliseReportFields(CReport* report, const VeridexFields& set);

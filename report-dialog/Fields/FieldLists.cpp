/*
 * Reads the choice lists of the report's fields from XML files and fits a report's values to them.
 * LoadVeridexFields fills one shared set on its first call, passing each file through
 * ReadWholeFile and an expat parse whose handlers gather one entry at a time in a ListParse. Each
 * parse works on a copy, which replaces the list only when the whole document is well formed.
 * NormaliseReportFields then looks up each field's text in its list and puts the entry's name and
 * id into the report.
 */
#include "report-dialog/Fields/FieldLists.h"

#include <expat.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "System/Platform/File.h"
#include "System/Process/Process.h"

namespace {

namespace Platform = Zentrova::Platform;

bool ReadWholeFile(const std::string& path, std::string* out) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    // The iterators take the bytes unchanged, blanks and line ends included. An empty file reads
    // successfully; the callers or ParseDocument turn it away.
    out->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

// The text cut to at most max bytes, never inside a UTF-8 sequence (a cut sequence would be stored
// repaired, and marked so).
std::string CutAtCharacter(const char* text, size_t max) {
    size_t length = strlen(text);
    if (length <= max) {
        return std::string(text, length);
    }
    length = max;
    // Bytes of the form 10xxxxxx continue a character, so the cut moves back until it stands
    // before a first byte. For "a" followed by a two-byte letter and a max of 2, text[2] is a
    // continuation, so the length drops to 1 and only "a" is kept.
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
        --length;
    }
    return std::string(text, length);
}

// Only A to Z are changed, whatever the locale, so the bytes of non-English letters pass unchanged
// and match only themselves. At most max bytes are read.
std::string Lower(const char* text, size_t max) {
    std::string lower(text, strnlen(text, max));
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

// Adds a finished entry unless it is dropped, incomplete, a duplicate id or the list is full.
void AddEntry(SVeridexField* list, const SVeridexFieldValue& entry, bool dropped) {
    if (dropped || entry.id == UINT32_MAX || entry.name.empty() || list->Count() >= list->capacity) {
        return;
    }
    // The first entry with an id wins. The list may already hold entries from an earlier file, so
    // this also settles clashes between two files for the same list.
    for (const SVeridexFieldValue& present : list->entries) {
        if (present.id == entry.id) {
            return;
        }
    }
    list->entries.push_back(entry);
}

// A "-1" becomes UINT32_MAX, the id that AddEntry refuses.
uint32_t IdOf(const char* text) { return static_cast<uint32_t>(atoi(text)); }

// Collects an element's character data, up to kFieldTextLimit bytes.
class ElementText {
public:
    void Clear() { text_.clear(); }
    void Append(const XML_Char* data, int length) {
        // The parser may deliver one element's text in several pieces, so they are joined here.
        // Text past the limit is dropped without an error, and since the length never exceeds the
        // limit, the subtraction cannot wrap round.
        const size_t room = kFieldTextLimit - text_.size();
        text_.append(data, std::min(room, static_cast<size_t>(length)));
    }
    const char* c_str() const { return text_.c_str(); }

private:
    std::string text_;
};

enum class ListFormat { kUnknown, kDefaultFieldInfo, kIssueProperty };

struct ListParse {
    SVeridexField* target = nullptr;  // a copy of the list, taken over after a good parse
    ListFormat format = ListFormat::kUnknown;
    // The number of elements open now. The root is at depth 0, entries at 1 and their parts at 2.
    int depth = 0;
    bool inEntry = false;
    bool dropped = false;
    // Kept apart from the list until the parse has succeeded, so a broken file cannot change the
    // sorting either.
    bool sortByName = false;
    SVeridexFieldValue entry;
    ElementText text;
};

void StartListElement(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* parse = static_cast<ListParse*>(data);
    // The text is cleared at each start and end tag, so an end handler sees only what came since
    // the last tag: the plain content of an element such as Id, without the white space around it.
    parse->text.Clear();
    // The value before the increment is this element's own depth. EndListElement decrements first
    // and so arrives at the same number for the matching end tag.
    const int depth = parse->depth++;
    if (depth == 0) {
        // The root's name decides how the rest is read. With an unknown root the document can
        // still parse well, but it adds no entries.
        parse->format = strcmp(name, "FieldOfDefaultFieldInfo") == 0 ? ListFormat::kDefaultFieldInfo
                        : strcmp(name, "ArrayOfIssueProperty") == 0  ? ListFormat::kIssueProperty
                                                                     : ListFormat::kUnknown;
        return;
    }
    if (depth != 1) {
        return;
    }
    if (parse->format == ListFormat::kDefaultFieldInfo && strcmp(name, "FieldValue") == 0) {
        parse->inEntry = true;
        parse->dropped = false;
        parse->entry = SVeridexFieldValue();
        // Expat passes names and values in turn, ended by a null name, hence the step of two.
        for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
            const char* value = a[1];
            if (strcmp(a[0], "id") == 0) {
                parse->entry.id = IdOf(value);
            } else if (strcmp(a[0], "name") == 0) {
                parse->entry.name = CutAtCharacter(value, kFieldNameMaxBytes);
            } else if (strcmp(a[0], "default") == 0) {
                parse->entry.isDefault = strcmp(value, "true") == 0;
            } else if (strcmp(a[0], "deleted") == 0) {
                // Either attribute is enough to drop the entry, and their order does not matter: a
                // deleted="false" after selectable="false" does not bring it back.
                parse->dropped = parse->dropped || strcmp(value, "true") == 0;
            } else if (strcmp(a[0], "selectable") == 0) {
                parse->dropped = parse->dropped || strcmp(value, "false") == 0;
            }
        }
    } else if (parse->format == ListFormat::kIssueProperty && strcmp(name, "IssueProperty") == 0) {
        parse->inEntry = true;
        parse->dropped = false;
        parse->entry = SVeridexFieldValue();
    }
}

void FinishEntry(ListParse* parse) {
    AddEntry(parse->target, parse->entry, parse->dropped);
    parse->inEntry = false;
}

void EndListElement(void* data, const XML_Char* name) {
    auto* parse = static_cast<ListParse*>(data);
    const int depth = --parse->depth;
    // In this format an entry's values came with the start tag, so its end only has to add it.
    // SortOrder is a sibling of the entries, not part of one.
    if (depth == 1 && parse->format == ListFormat::kDefaultFieldInfo) {
        if (strcmp(name, "FieldValue") == 0 && parse->inEntry) {
            FinishEntry(parse);
        } else if (strcmp(name, "SortOrder") == 0 && strcmp(parse->text.c_str(), "name") == 0) {
            parse->sortByName = true;
        }
    } else if (parse->format == ListFormat::kIssueProperty && parse->inEntry) {
        // The depth is checked along with the name, so an Id or Name nested deeper inside an entry
        // does not overwrite the entry's own.
        if (depth == 1 && strcmp(name, "IssueProperty") == 0) {
            FinishEntry(parse);
        } else if (depth == 2 && strcmp(name, "Id") == 0) {
            parse->entry.id = IdOf(parse->text.c_str());
        } else if (depth == 2 && strcmp(name, "Name") == 0) {
            parse->entry.name = CutAtCharacter(parse->text.c_str(), kFieldNameMaxBytes);
        } else if (depth == 2 && strcmp(name, "Default") == 0) {
            parse->entry.isDefault = strcmp(parse->text.c_str(), "true") == 0;
        }
    }
    parse->text.Clear();
}

void CollectText(void* data, const XML_Char* text, int length) { static_cast<ListParse*>(data)->text.Append(text, length); }

using ParserPtr = std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)>;

// One whole document through a parser told that the bytes are UTF-8.
bool ParseDocument(const char* bytes, size_t size, void* data, XML_StartElementHandler start,
                   XML_EndElementHandler end, XML_CharacterDataHandler text) {
    // XML_Parse takes the length as an int, so a larger size must be refused before the cast
    // below.
    if (size == 0 || size > static_cast<size_t>(INT32_MAX)) {
        return false;
    }
    // An encoding named here overrides the one the document declares.
    ParserPtr parser(XML_ParserCreate("UTF-8"), &XML_ParserFree);
    if (!parser) {
        return false;
    }
    XML_SetUserData(parser.get(), data);
    XML_SetElementHandler(parser.get(), start, end);
    if (text != nullptr) {
        XML_SetCharacterDataHandler(parser.get(), text);
    }
    // The final 1 tells the parser that no more input follows, so a document that breaks off with
    // elements open is an error.
    return XML_Parse(parser.get(), bytes, static_cast<int>(size), 1) == XML_STATUS_OK;
}

void SortByName(SVeridexField* list) {
    // The sort ignores letter case and is stable, so names that differ only in case keep the order
    // they had in the file.
    std::stable_sort(list->entries.begin(), list->entries.end(),
                     [](const SVeridexFieldValue& a, const SVeridexFieldValue& b) {
                         return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
                     });
}

struct CustomParse {
    CustomFieldDescription* names = nullptr;
};

void StartCustomElement(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* parse = static_cast<CustomParse*>(data);
    // Only Field1 to Field4 pass. The tests run in this order so that none reads past the end of a
    // short name, and the last one refuses "Field12". The digit then gives the index: "Field3"
    // describes names[2].
    if (strncmp(name, "Field", 5) != 0 || name[5] < '1' || name[5] > '4' || name[6] != '\0') {
        return;
    }
    CustomFieldDescription& description = parse->names[name[5] - '1'];
    // An attribute that is absent leaves the value that was there before.
    for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
        if (strcmp(a[0], "Name") == 0) {
            description.title = CutAtCharacter(a[1], kFieldNameMaxBytes);
        } else if (strcmp(a[0], "Bug") == 0) {
            description.bug = strcmp(a[1], "true") == 0;
        } else if (strcmp(a[0], "Task") == 0) {
            description.task = strcmp(a[1], "true") == 0;
        }
    }
}

void EndCustomElement(void*, const XML_Char*) {}

bool IsRegularFile(const std::string& path) {
    Platform::FileStatus status;
    return Platform::StatusOf(path.c_str(), &status) && status.isRegular;
}

struct ListFile {
    const char* name;
    // A pointer to member, so that one fixed table can serve any VeridexFields object.
    SVeridexField VeridexFields::*list;
};

// The folder of the lists when the command line names none: "VeridexFields" beside the bundle.
std::string DefaultFieldFolder() {
    char bundle[1024];
    if (!Zentrova::Process::GetMainBundlePath(bundle, sizeof(bundle))) {
        return "VeridexFields";
    }
    std::string folder = bundle;
    const size_t slash = folder.rfind('/');
    // A bundle at "/Apps/X.app" gives "/Apps/VeridexFields"; a path without a slash gives
    // "./VeridexFields".
    folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
    return folder + "/VeridexFields";
}

}  // namespace

// Adds the document's entries to those the list already has and returns the count of them all, not
// just of the new ones. On a failed parse it returns 0 and leaves the list alone.
uint32_t ParseFieldList(const char* bytes, size_t size, SVeridexField* list) {
    if (list == nullptr) {
        return 0;
    }
    // The entries are checked on a copy, so that a file that fails part-way adds nothing.
    SVeridexField staged = *list;
    ListParse parse;
    parse.target = &staged;
    if (!ParseDocument(bytes, size, &parse, &StartListElement, &EndListElement, &CollectText)) {
        return 0;
    }
    list->entries = std::move(staged.entries);
    if (parse.sortByName) {
        list->sorted = true;
    }
    // The flag stays set on the list, so a second file read into it is sorted in with the first
    // even if it does not ask for sorting.
    if (list->sorted) {
        SortByName(list);
    }
    return list->Count();
}

uint32_t LoadFieldListFile(const std::string& path, SVeridexField* list) {
    std::string bytes;
    if (!ReadWholeFile(path, &bytes) || bytes.empty()) {
        return 0;
    }
    return ParseFieldList(bytes.data(), bytes.size(), list);
}

bool ParseCustomFieldNames(const char* bytes, size_t size, CustomFieldDescription names[4]) {
    CustomFieldDescription staged[4];
    // The copy starts with the present descriptions, so fields the document does not mention keep
    // theirs. The caller's array must have four elements.
    std::copy(names, names + 4, staged);
    CustomParse parse;
    parse.names = staged;
    if (!ParseDocument(bytes, size, &parse, &StartCustomElement, &EndCustomElement, nullptr)) {
        return false;
    }
    std::copy(staged, staged + 4, names);
    return true;
}

bool LoadCustomFieldNames(const std::string& path, CustomFieldDescription names[4]) {
    std::string bytes;
    return ReadWholeFile(path, &bytes) && ParseCustomFieldNames(bytes.data(), bytes.size(), names);
}

void LoadVeridexFieldsFrom(const std::string& folder, VeridexFields* set) {
    // Each list has two possible files, and both are read if present. The lower-case names come
    // first, so their entries win where an id appears in both.
    static const ListFile kFiles[] = {
        {"account.xml", &VeridexFields::accounts},
        {"milestone.xml", &VeridexFields::milestones},
        {"feature.xml", &VeridexFields::features},
        {"module.xml", &VeridexFields::modules},
        {"priority.xml", &VeridexFields::priorities},
        {"reproducibility.xml", &VeridexFields::reproducibilities},
        {"platform.xml", &VeridexFields::platforms},
        {"qateam.xml", &VeridexFields::qaTeams},
        {"Accounts.xml", &VeridexFields::accounts},
        {"Milestones.xml", &VeridexFields::milestones},
        {"Features.xml", &VeridexFields::features},
        {"Modules.xml", &VeridexFields::modules},
        {"Priorities.xml", &VeridexFields::priorities},
        {"Reproducibilities.xml", &VeridexFields::reproducibilities},
        {"Platforms.xml", &VeridexFields::platforms},
        {"QATeams.xml", &VeridexFields::qaTeams},
    };
    const std::string base = folder + "/";
    auto usable = [](const std::string& path) { return path.size() <= kFieldPathMaxChars && IsRegularFile(path); };
    for (const ListFile& file : kFiles) {
        const std::string path = base + file.name;
        // A missing file is no error: its list just keeps what it has.
        if (usable(path)) {
            LoadFieldListFile(path, &(set->*file.list));
        }
    }
    for (int i = 0; i < 4; ++i) {
        const std::string path = base + "Field" + std::to_string(i + 1) + ".xml";
        if (usable(path)) {
            LoadFieldListFile(path, &set->custom[i]);
        }
    }
    const std::string names = base + "CustomFieldNames.xml";
    if (usable(names)) {
        LoadCustomFieldNames(names, set->customNames);
    }
}

// The folder counts on the first call only; later calls return the same set whatever they pass.
// The set lives until the program ends, so callers may keep the reference.
const VeridexFields& LoadVeridexFields(const std::string& folder) {
    static VeridexFields set;
    static bool loaded = false;
    if (!loaded) {
        loaded = true;
        LoadVeridexFieldsFrom(folder.empty() ? DefaultFieldFolder() : folder.substr(0, kFieldFolderMaxChars), &set);
    }
    return set;
}

// An entry whose name contains the text wins at once, even if a default was noted before it. In
// Graphics, Audio engine, Network (default), "audio" gives index 1 and kContains, while "Sound"
// gives index 2 and kDefault. With several defaults the last one counts, and on kNone the index is
// not written.
FieldMatch FindFieldMatch(const SVeridexField& list, const char* text, uint32_t* index) {
    const std::string wanted = Lower(text != nullptr ? text : "", kFieldNameMaxBytes);
    FieldMatch match = FieldMatch::kNone;
    for (uint32_t i = 0; i < list.Count(); ++i) {
        const SVeridexFieldValue& entry = list.entries[i];
        // An empty text would be found in every name, so it is kept out of the search and can only
        // reach the default.
        if (!wanted.empty() && Lower(entry.name.c_str(), entry.name.size()).find(wanted) != std::string::npos) {
            *index = i;
            return FieldMatch::kContains;
        }
        if (entry.isDefault) {
            *index = i;
            match = FieldMatch::kDefault;
        }
    }
    return match;
}

int32_t IdForFieldValue(const SVeridexField& list, const char* text) {
    // Unlike FindFieldMatch, this needs the exact name, letter case included. A null or unknown
    // text gives -1.
    for (const SVeridexFieldValue& entry : list.entries) {
        if (text != nullptr && entry.name == text) {
            return static_cast<int32_t>(entry.id);
        }
    }
    return -1;
}

// The result points into the set, which therefore has to outlive it.
std::vector<FieldListOfField> NormalisedFields(const VeridexFields& set) {
    return {
        {kFieldPrimaryAssignment, &set.accounts}, {kFieldMilestone, &set.milestones},
        {kFieldFeature, &set.features},           {kFieldModule, &set.modules},
        {kFieldPriority, &set.priorities},        {kFieldReproducibility, &set.reproducibilities},
        {kFieldPlatform, &set.platforms},         {kFieldQaTeam, &set.qaTeams},
        {kFieldCustom1, &set.custom[0]},          {kFieldCustom2, &set.custom[1]},
        {kFieldCustom3, &set.custom[2]},          {kFieldCustom4, &set.custom[3]},
    };
}

// A field saying "net" becomes "Network" with that entry's id, an empty one takes the list's
// default, and a text found in no entry stays as it is.
void NormaliseReportFields(CReport* report, const VeridexFields& set) {
    for (const FieldListOfField& item : NormalisedFields(set)) {
        const char* text = report->FieldText(item.field);
        uint32_t index = 0;
        const FieldMatch match = FindFieldMatch(*item.list, text, &index);
        // The default stands in for a missing value only; what the report says is kept.
        if (match == FieldMatch::kNone || (match == FieldMatch::kDefault && text[0] != '\0')) {
            continue;
        }
        // The index is valid here, because the kNone case, which leaves it at 0 even for an empty
        // list, has been skipped above.
        const SVeridexFieldValue& entry = item.list->entries[index];
        report->SetField(item.field, entry.name.c_str(), static_cast<int32_t>(entry.id));
    }
}

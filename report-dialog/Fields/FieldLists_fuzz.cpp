#include <cstddef>
#include <cstdint>

#include "report-dialog/Fields/FieldLists.h"

// One input is read as a list file into a small list (so that "full" is reached too) and as
// "CustomFieldNames.xml"; the lists are then searched for a text the input begins with.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    SVeridexField list(8);
    ParseFieldList(bytes, size, &list);
    ParseFieldList(bytes, size, &list);
    CustomFieldDescription names[4];
    ParseCustomFieldNames(bytes, size, names);
    std::string text(bytes, size < 16 ? size : 16);
    uint32_t index = 0;
    if (FindFieldMatch(list, text.c_str(), &index) != FieldMatch::kNone && index >= list.Count()) {
        __builtin_trap();
    }
    CReport report;
    report.SetField(kFieldPriority, text.c_str(), -1);
    VeridexFields set;
    set.priorities = list;
    NormaliseReportFields(&report, set);
    return 0;
}

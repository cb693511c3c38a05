// Crash reports of arbitrary bytes: the reader never reads outside its input, and every value it
// stores is already repaired (repairing it again changes nothing).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "report-dialog/Core/ReportReader.h"
#include "report-dialog/Core/Utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CReport report;
    ParseCrashReport(reinterpret_cast<const char*>(data), size, &report);
    for (const auto& key : report.Keys()) {
        for (const CKeyValue& value : key->Values()) {
            CStrT<32> again;
            if (RepairUtf8(value.text.c_str(), value.text.Length(), &again) ||
                strcmp(again.c_str(), value.text.c_str()) != 0) {
                abort();
            }
        }
    }
    ClassifyUtf8(reinterpret_cast<const char*>(data), static_cast<int64_t>(size));
    return 0;
}

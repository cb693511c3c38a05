#include <cstddef>
#include <cstdint>
#include <string_view>

#include "report-dialog/Attachments/SystemLog.h"

// Log text from outside: filtered in both modes at a fixed time (the end of a year, where the year of
// a stamp is decided), and cut as an extract.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const time_t now = 1735689000;  // 2024-12-31 23:50 UTC
    LogFilter filter;
    filter.maxAgeSeconds = 1LL << 40;
    filter.pid = 42;
    filter.names = {"zentrova", "duvaz"};
    const std::string kept = FilterLogLines(text, filter, now);
    filter.matchMessage = true;
    FilterLogLines(text, filter, now);
    filter.pid = 0;
    filter.names.clear();
    filter.matchMessage = false;
    FilterLogLines(text, filter, now);
    if (LastCharacters(kept, 7).size() > 7) {
        __builtin_trap();
    }
    return 0;
}

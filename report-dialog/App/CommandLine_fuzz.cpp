// Feeds arbitrary bytes, split at NUL, to the report application's command line as a game or the
// agent's crash handler would pass it. Every text it puts in the report record is valid UTF-8
// (repairing it again changes nothing), the fields folder stays within its bound, and an upload
// URL is allowed only on the configured report server's host. Report files are only looked up.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "report-dialog/App/CommandLine.h"
#include "report-dialog/App/Settings.h"
#include "report-dialog/Core/Utf8.h"
#include "report-dialog/Fields/FieldLists.h"
#include "report-dialog/Package/Upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> arguments{"Zentrova Error"};
    for (size_t at = 0; at <= bytes.size();) {
        const size_t end = std::min(bytes.find('\0', at), bytes.size());
        arguments.emplace_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    CReport report;
    CommandLineExtras extras;
    ReadCommandLine(arguments, &report, &extras);
    if (extras.fieldsFolder.size() > kFieldFolderMaxChars) {
        std::abort();
    }
    for (const auto& key : report.Keys()) {
        for (const CKeyValue& value : key->Values()) {
            CStrT<32> again;
            if (RepairUtf8(value.text.c_str(), value.text.Length(), &again) ||
                std::strcmp(again.c_str(), value.text.c_str()) != 0) {
                std::abort();
            }
        }
    }
    const ReportSettings settings;
    HttpUrlParts given;
    HttpUrlParts configured;
    if (UploadUrlAllowed(report.uploadUrl.c_str(), settings) &&
        (!SplitHttpUrl(report.uploadUrl.c_str(), &given) || !SplitHttpUrl(settings.reportServerUrl, &configured) ||
         given.host != configured.host)) {
        std::abort();
    }
    return 0;
}

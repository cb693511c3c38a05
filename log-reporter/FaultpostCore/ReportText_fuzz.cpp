// Feeds arbitrary bytes to the small reporter's readings of what a game hands it: the bytes split
// at NUL are its command line, and the whole bytes are the log file's text, read as UTF-8 with
// ill-formed sequences repaired, that goes into the report with the command line's project and
// build. The report's text is valid UTF-8 in which every line ends with CR LF.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "log-reporter/FaultpostCore/CommandLine.h"
#include "log-reporter/FaultpostCore/ReportText.h"
#include "report-dialog/Localization/Utf8.h"

namespace {

bool EveryLineEndsWithCrLf(const std::string& text) {
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\r' && (at + 1 == text.size() || text[at + 1] != '\n')) {
            return false;
        }
        if (text[at] == '\n' && (at == 0 || text[at - 1] != '\r')) {
            return false;
        }
    }
    return text.empty() || text.back() == '\n';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace Loc = Zentrova::Localization;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> arguments{"Faultpost"};
    for (size_t at = 0; at <= bytes.size();) {
        const size_t end = std::min(bytes.find('\0', at), bytes.size());
        arguments.emplace_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    const Faultpost::Options options = Faultpost::ParseArguments(arguments);
    if (options.build.size() > Faultpost::kMaxBuildBytes || options.logFile.size() > Faultpost::kMaxPathBytes ||
        options.messageFile.size() > Faultpost::kMaxPathBytes) {
        std::abort();
    }

    const std::string log = Loc::RepairUtf8(bytes);
    if (Loc::RepairUtf8(log) != log || log.find('\0') != std::string::npos) {
        std::abort();  // a repaired text is valid already
    }
    Faultpost::ReportParts parts;
    parts.project = options.project;
    parts.build = Loc::RepairUtf8(options.build);
    parts.description = Loc::RepairUtf8(arguments[1]);
    parts.log = log;
    const std::string report = Faultpost::BuildReportText(parts);
    if (!EveryLineEndsWithCrLf(report) || Faultpost::WithCrLfLineEnds(report) != report ||
        Loc::RepairUtf8(report) != report) {
        std::abort();
    }
    return 0;
}

// The text the small reporter sends to the error server.
#pragma once

#include <string>
#include <string_view>

namespace Faultpost {

struct ReportParts {
    int project = 0;          // 0: no project line
    std::string build;        // empty: no build line
    std::string description;  // the user's
    std::string log;
    std::string profile;
};

// "Project: <n>\n" (unless 0), "Build: <text>\n" (unless empty), the description, "\n\n", the log,
// "\n\n", the profile; then every line of that ended by CR LF, the last one included.
std::string BuildReportText(const ReportParts& parts);

// Each line of the text followed by CR LF. Lines end at LF, CR, CR LF, NEL (U+0085), LINE SEPARATOR
// (U+2028) and PARAGRAPH SEPARATOR (U+2029); a terminator at the very end opens no further line.
std::string WithCrLfLineEnds(std::string_view text);

}  // namespace Faultpost

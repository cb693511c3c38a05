/*
 * Joins a report's parts into one text with plain LF between them, then rewrites the line ends in
 * a single last pass, so the parts may arrive with mixed ends. That pass looks for a terminator at
 * each byte and copies the stretch before it whole.
 */
#include "log-reporter/FaultpostCore/ReportText.h"

namespace Faultpost {

namespace {

// The length of the line terminator at text[at], 0 when there is none.
size_t TerminatorLength(std::string_view text, size_t at) {
    const char c = text[at];
    if (c == '\n') {
        return 1;
    }
    if (c == '\r') {
        // CR LF is one terminator of two bytes; counted singly, "a\r\nb" would gain an empty line
        // between a and b.
        return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    }
    const std::string_view rest = text.substr(at);
    if (rest.substr(0, 2) == "\xC2\x85") {
        return 2;
    }
    if (rest.substr(0, 3) == "\xE2\x80\xA8" || rest.substr(0, 3) == "\xE2\x80\xA9") {
        return 3;
    }
    return 0;
}

}  // namespace

std::string WithCrLfLineEnds(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16 + 2);
    size_t lineStart = 0;
    size_t at = 0;
    while (at < text.size()) {
        const size_t terminator = TerminatorLength(text, at);
        if (terminator == 0) {
            ++at;
            continue;
        }
        out.append(text.substr(lineStart, at - lineStart));
        out += "\r\n";
        at += terminator;
        lineStart = at;
    }
    // An unfinished last line still gets its CR LF. After "a\n" lineStart equals the size, so no
    // empty line is added.
    if (lineStart < text.size()) {
        out.append(text.substr(lineStart));
        out += "\r\n";
    }
    return out;
}

std::string BuildReportText(const ReportParts& parts) {
    std::string text;
    if (parts.project != 0) {
        text += "Project: " + std::to_string(parts.project) + "\n";
    }
    if (!parts.build.empty()) {
        text += "Build: " + parts.build + "\n";
    }
    text += parts.description;
    text += "\n\n";
    text += parts.log;
    text += "\n\n";
    text += parts.profile;
    return WithCrLfLineEnds(text);
}

}  // namespace Faultpost

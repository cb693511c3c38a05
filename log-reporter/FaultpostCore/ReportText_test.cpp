/*
 * Checks the report's text byte for byte: with its optional first lines, without them, and through
 * the line end conversion alone for a table of inputs.
 */
#include "log-reporter/FaultpostCore/ReportText.h"

#include <gtest/gtest.h>

namespace {

using namespace Faultpost;

TEST(FaultpostReportText, ProjectBuildDescriptionLogAndProfileInCrLfLines) {
    ReportParts parts;
    parts.project = 5;
    parts.build = "1.2";
    parts.description = "d";
    parts.log = "first line\nsecond line\n";
    parts.profile = "Hardware:\n    Model: x";
    // The log already ends with LF and the separator adds two more, hence the two empty lines
    // before "Hardware:".
    EXPECT_EQ(BuildReportText(parts),
              "Project: 5\r\nBuild: 1.2\r\nd\r\n\r\nfirst line\r\nsecond line\r\n\r\n\r\nHardware:\r\n    Model: x\r\n");
}

TEST(FaultpostReportText, WithoutProjectAndBuildTheTextBeginsWithTheDescription) {
    ReportParts parts;
    parts.description = "it crashed";
    parts.log = "log";
    parts.profile = "profile";
    EXPECT_EQ(BuildReportText(parts), "it crashed\r\n\r\nlog\r\n\r\nprofile\r\n");
}

TEST(FaultpostReportText, EveryKindOfLineEnd) {
    struct Case {
        const char* in;
        const char* out;
    };
    // In "a\r\r\nb" the first CR stands alone and the second pairs with the LF, which leaves one
    // empty line. Literals are split after an escape such as \x85 because a following b would be
    // read as another hex digit.
    const Case cases[] = {
        {"a\nb", "a\r\nb\r\n"},
        {"a\r\nb\r\n", "a\r\nb\r\n"},
        {"a\rb", "a\r\nb\r\n"},
        {"a\n\nb", "a\r\n\r\nb\r\n"},
        {"a\r\r\nb", "a\r\n\r\nb\r\n"},
        {"a\xC2\x85" "b", "a\r\nb\r\n"},
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\r\nb\r\n"},
        {"\n", "\r\n"},
        {"", ""},
        {"no end", "no end\r\n"},
        {"a\x0B" "b\x0C", "a\x0B" "b\x0C\r\n"},  // vertical tab and form feed end no line
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WithCrLfLineEnds(c.in), c.out) << c.in;
    }
}

}  // namespace

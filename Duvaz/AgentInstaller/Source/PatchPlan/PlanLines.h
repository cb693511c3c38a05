// The plan file's line writer: each line goes out with "\r\n" and its status joins the section's
// result (the worst code wins, the later among equals); a failed line stops nothing.
#pragma once

#include <string>

#include "Duvaz/AgentInstaller/Source/Script/BufferedTextFile.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"

inline constexpr const char* kTopRule =
    "  <!-- ======================================================================== -->";
inline constexpr const char* kTargetRule =
    "   <!-- ======================================================================== -->";

class PlanLines {
public:
    explicit PlanLines(BufferedTextFile& plan, InstallerStatus start = InstallerStatus())
        : plan_(plan), result_(std::move(start)) {}

    void Write(const std::string& line) { MergeStatus(result_, plan_.WriteLine(line)); }
    // Written, its status left out of the result.
    void WriteUnmerged(const std::string& line) { plan_.WriteLine(line); }
    // The top-level header of a section: an empty line, the rule, the title, the rule.
    void WriteHeader(const char* title) {
        Write("");
        Write(kTopRule);
        Write(title);
        Write(kTopRule);
    }
    void Merge(const InstallerStatus& status) { MergeStatus(result_, status); }
    const InstallerStatus& Result() const { return result_; }

private:
    BufferedTextFile& plan_;
    InstallerStatus result_;
};

// A value made safe for an attribute.
inline std::string Escaped(std::string text) { return EscapeHtml(text); }

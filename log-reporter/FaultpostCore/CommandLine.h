// The small reporter's command line: the log to send and the options a game passes.
#pragma once

#include <string>
#include <vector>

namespace Faultpost {

inline constexpr size_t kMaxBuildBytes = 255;
inline constexpr size_t kMaxPathBytes = 1023;

struct Options {
    int project = 0;           // "-project", read as atoi reads it; 0 = none
    std::string build;         // "-build", at most kMaxBuildBytes (cut at a character boundary)
    std::string messageFile;   // "-dialog": a text file whose message is shown
    std::string helperProgram; // "-dialogexe": a program offered with the message
    bool messageOnly = false;  // "-dialogonly": the message without the log window
    std::string logFile;       // any other argument; a later one replaces an earlier one
};

// Reads the arguments behind the program name until an empty one. "-project", "-build", "-dialog"
// and "-dialogexe" (any letter case) take the next argument, and are ignored when none follows;
// "-dialogonly" sets its flag; an argument starting "-psn_" is passed over. A path longer than
// kMaxPathBytes is not taken (a shortened path would name another file).
Options ParseArguments(const std::vector<std::string>& arguments);

}  // namespace Faultpost

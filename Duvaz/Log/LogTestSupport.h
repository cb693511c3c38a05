// Test support: the text a test run has written to one of the agent's log files.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "Duvaz/Log/Log.h"
#include "System/Log/Log.h"

namespace Duvaz::Testing {

// This run's file of fileName (such as kDuvazLog), stamped as LogPrintf names it, in the log folder
// set for category 0; "" when there is none. The open files are closed first, so every line is in.
inline std::string ReadRunLog(const char* fileName) {
    Zentrova::Log::CloseAllFiles(0);
    char name[1024];
    FormatLogFileName(fileName, name, sizeof(name));
    char path[1024];
    if (!Zentrova::Log::ResolvePath(0, name, path, sizeof(path), false)) {
        return std::string();
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace Duvaz::Testing

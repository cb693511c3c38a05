// Test support: the text a test run has written to one of the agent's log files, and a log folder
// for a whole test program.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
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

// A private folder in the system's temporary folder, "<prefix>-XXXXXX", made at the first call and
// set as the log folder of category 0; it is removed with all it holds when the program ends, also
// after a failed test. One per program: later calls answer the same folder, whatever the prefix.
inline const std::string& ProgramLogFolder(const char* prefix) {
    // Never destroyed: the removal at exit still reads it.
    static const std::string& folder = *new std::string([prefix] {
        std::error_code error;
        std::string base = std::filesystem::temp_directory_path(error).string();
        std::string pattern = (base.empty() ? std::string("/tmp") : base) + "/" + prefix + "-XXXXXX";
        const char* made = mkdtemp(pattern.data());
        if (made == nullptr) {
            return base;
        }
        Zentrova::Log::SetLogDirectory(made);
        std::atexit([] {
            Zentrova::Log::CloseAllFiles(0);
            std::error_code ignored;
            std::filesystem::remove_all(ProgramLogFolder(""), ignored);
        });
        return std::string(made);
    }());
    return folder;
}

}  // namespace Duvaz::Testing

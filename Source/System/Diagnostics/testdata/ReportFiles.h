// What the diagnostics tests read reports and golden files with.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ReportFiles {

inline std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The names in a folder, sorted; none when it is missing.
inline std::vector<std::string> FolderNames(const std::string& folder) {
    std::vector<std::string> names;
    if (FILE* list = popen(("ls -1 '" + folder + "' 2>/dev/null").c_str(), "r")) {
        char line[1024];
        while (fgets(line, sizeof(line), list) != nullptr) {
            std::string name = line;
            name.erase(name.find_last_not_of('\n') + 1);
            names.push_back(name);
        }
        pclose(list);
    }
    return names;
}

// The lines of a file once it exists (a stub program writes it when it has run); none when it does
// not appear within waitMs.
inline std::vector<std::string> WaitForLines(const std::string& path, int waitMs) {
    for (int waited = 0; waited < waitMs; waited += 10) {
        if (access(path.c_str(), F_OK) == 0) {
            return Lines(ReadFile(path));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

// Golden lines match one line each, except "<<any>>", which matches any number of lines.
inline bool MatchGolden(const std::vector<std::string>& golden, size_t g, const std::vector<std::string>& lines,
                        size_t l) {
    if (g == golden.size()) {
        return l == lines.size();
    }
    if (golden[g] == "<<any>>") {
        for (size_t skip = l; skip <= lines.size(); ++skip) {
            if (MatchGolden(golden, g + 1, lines, skip)) {
                return true;
            }
        }
        return false;
    }
    return l < lines.size() && golden[g] == lines[l] && MatchGolden(golden, g + 1, lines, l + 1);
}

}  // namespace ReportFiles

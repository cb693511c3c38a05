// What the diagnostics tests read reports and golden files with.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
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

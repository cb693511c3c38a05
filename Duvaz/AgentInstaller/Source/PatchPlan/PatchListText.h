// The line and field rules the patch lists share: a line ends at CR, LF or CRLF, lines of fewer
// than 2 characters are skipped, fields are separated by ';'.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ListLine {
    std::string text;
    uint32_t number;  // from 1, counting skipped lines too
};

std::vector<ListLine> SplitListLines(const std::string& bytes);
std::string ListField(const std::string& line, int index);

// How the download manifest reads a priority file: whole, as a loose file at its path (no archive is
// searched), the way the archive library's loose-file load reads one. Until that library's flat API
// is here, the default reader goes through the file stack; SetPriorityFileReader hands the reading to
// another reader (the archive library's, or a test's).
#pragma once

#include <string>

namespace Shared::BitTorrent {

// Reads the whole file into *text; false (and *text empty) when it cannot be read.
using PriorityFileReadFunction = bool (*)(const std::string& path, std::string* text);

bool ReadPriorityFile(const std::string& path, std::string* text);
// Null restores the default reader. Set it before downloads start.
void SetPriorityFileReader(PriorityFileReadFunction reader);

}  // namespace Shared::BitTorrent

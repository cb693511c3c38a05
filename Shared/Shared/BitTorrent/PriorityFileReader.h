// How the download manifest reads a priority file: whole, through the archive library's loose-file
// load (a disk file at the path, absolute or under the library's base folder; no archive is
// searched). SetPriorityFileReader hands the reading to another reader (tests).
#pragma once

#include <string>

namespace Shared::BitTorrent {

// Reads the whole file into *text; false (and *text empty) when it cannot be read.
using PriorityFileReadFunction = bool (*)(const std::string& path, std::string* text);

bool ReadPriorityFile(const std::string& path, std::string* text);
// Null restores the archive library's reader. Set it before downloads start.
void SetPriorityFileReader(PriorityFileReadFunction reader);

}  // namespace Shared::BitTorrent

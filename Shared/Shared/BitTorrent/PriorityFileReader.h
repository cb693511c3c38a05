// How the download manifest reads a priority file: whole, as a loose file at its path (no archive
// is searched). One place, so that the archive library's loose-file load can take it over.
#pragma once

#include <string>

namespace Shared::BitTorrent {

// Reads the whole file into *text; false (and *text empty) when it cannot be read.
bool ReadPriorityFile(const std::string& path, std::string* text);

}  // namespace Shared::BitTorrent

// Per-entry routines for the file stack's directory walks (File::ProcessDir and its kin): collecting
// names, and deleting a tree. Each takes the walk's entry and answers whether the walk goes on.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "System/File/Stack.h"

namespace Zentrova::System {

// Context of CollectEntry: with a routine, each entry goes to it (its answer is the walk's); else
// the entry's name is appended to names.
struct NameCollector {
    std::vector<std::string>* names = nullptr;
    File::DirCallback routine = nullptr;
};
bool CollectEntry(const File::DirEntry* entry);

// Context: std::map<std::string, bool>*, the name mapped to whether the entry is a folder.
bool CollectEntryWithKind(const File::DirEntry* entry);

// Context of DeleteEntry. A failed step clears success; the walk goes on in every case.
struct DeleteWalk {
    bool clearReadOnly = false;  // make each file writable before deleting it
    bool success = true;
};
// A folder is emptied with this routine and removed; a file is deleted. Symbolic links must reach it
// as files (walk with linksAsFiles), so that only the links go, never what they point at.
bool DeleteEntry(const File::DirEntry* entry);

}  // namespace Zentrova::System

// The information dictionary of a bundle or an executable (its Info.plist), in the XML form or the
// binary form ("bplist00"). Only what the agent reads is kept: the text values of the top-level
// dictionary. A bundle folder keeps it in Contents/Info.plist; a bare executable in its section
// "__info_plist" of segment "__TEXT". Every function may be called from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace Version {

struct InfoDictionary {
    // Key to text, for the top-level entries whose value is a string; a key given twice keeps its
    // last value.
    std::map<std::string, std::string> strings;

    // The text of key, or null.
    const std::string* Find(const char* key) const;
};

// Reads a property list held in memory, XML or binary by its first bytes. False when it is neither
// well-formed nor a dictionary at its top; out then holds nothing.
bool ParseInfoPlist(const void* data, size_t size, InfoDictionary* out);

// The information dictionary of the bundle folder or executable at path ('\' read as '/'): a folder's
// Contents/Info.plist, a file's embedded property list. False when there is none that parses.
bool ReadInfoDictionary(const char* path, InfoDictionary* out);

}  // namespace Version

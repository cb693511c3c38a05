// A registry of named values (integers, strings, binary data under '\'-separated key paths, in three
// roots) kept in text preference files, one file per root and top-level key:
// "<root folder><subfolder>/com.zentrova.<first key component>.prefs".
//
// Reads and writes go to one process-wide cache that is filled from a file the first time a value of
// that file is touched; nothing reaches a file before Flush, which writes every file that has values
// in the cache (each beside itself, then renamed into place) and empties the cache. Key paths and
// value names compare without regard to case. Every call is thread-safe (one recursive mutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace SRegCompat {

// Root flags; the first that matches wins: 2 "Vantora" (shared folder "/Vantora"), 4 "Local Machine"
// (shared folder "/Zentrova"), otherwise "Current User" (the user's preferences folder).
inline constexpr uint32_t kCurrentUser = 1;
inline constexpr uint32_t kVantora = 2;
inline constexpr uint32_t kLocalMachine = 4;

// Reads answer true only when the value exists with the type asked for. Every call answers false for
// an empty (or null) key path or value name, one holding a line feed, and a key path whose first
// component would not name a file inside the root's folder (empty, ".", ".." or holding a '/').
bool ReadInteger(const char* keyPath, const char* valueName, int32_t* value, uint32_t rootFlags = kCurrentUser);
// Copies bounded and terminated into buffer.
bool ReadString(const char* keyPath, const char* valueName, char* buffer, size_t size,
                uint32_t rootFlags = kCurrentUser);
// With a buffer and a size, copies the smaller of the stored size and bufferSize and reports the count
// copied in *size; otherwise reports the stored size. size may be null.
bool ReadBinary(const char* keyPath, const char* valueName, void* buffer, uint32_t bufferSize, uint32_t* size,
                uint32_t rootFlags = kCurrentUser);
// The stored path of WritePathAsAlias; false when the value is missing, the path no longer exists or
// it does not fit the buffer.
bool ReadPathFromAlias(const char* keyPath, const char* valueName, char* buffer, size_t size,
                       uint32_t rootFlags = kCurrentUser);

// A yes-or-no setting: an integer other than 0, or the text "true", "yes" (either letter case) or "1".
// False when the value is missing or holds anything else.
bool ReadFlag(const char* keyPath, const char* valueName, uint32_t rootFlags = kCurrentUser);

bool WriteInteger(const char* keyPath, const char* valueName, int32_t value, uint32_t rootFlags = kCurrentUser);
// A null string is refused.
bool WriteString(const char* keyPath, const char* valueName, const char* value, uint32_t rootFlags = kCurrentUser);
bool WriteBinary(const char* keyPath, const char* valueName, const void* data, uint32_t size,
                 uint32_t rootFlags = kCurrentUser);
// Stores the path of an existing file or folder (its text stands in for an alias record); false when
// the path is empty or missing.
bool WritePathAsAlias(const char* keyPath, const char* valueName, const char* path,
                      uint32_t rootFlags = kCurrentUser);

// Deletes one value; true (also when there was none) unless the names are empty.
bool DeleteValue(const char* keyPath, const char* valueName, uint32_t rootFlags = kCurrentUser);
// Deletes every value under the key path (at any depth); false for an empty key path.
bool DeleteKey(const char* keyPath, uint32_t rootFlags = kCurrentUser);

// Writes every file that has values in the cache, deletes the files left without values, and empties
// the cache (files are read again on next use). A file that cannot be written keeps its old content;
// false when some file could not be written or deleted. Temporaries left in those folders by a writer
// killed in the middle of a flush are removed.
bool Flush();

// One record of a preference file: two lines, the first its letter ('#' an integer, '$' a string, '@'
// binary data) and key, the second its value (decimal, or escaped bytes).
struct PreferenceRecord {
    char letter = '#';
    std::string key;      // cut to the longest key the cache keeps
    int32_t integer = 0;  // '#'
    std::string bytes;    // '$' and '@', unescaped
};
// The records of a preference file's text in file order, as a load reads them; records of other
// letters and empty or overlong key lines are passed over.
std::vector<PreferenceRecord> ParsePreferences(std::string_view text);

// The value-line escaping of the preference files, without the line feed. Unescape reads up to a line
// feed or the end of the text.
void EscapeValue(const void* bytes, size_t count, std::string* out);
void UnescapeValue(const char* text, size_t length, std::string* out);

}  // namespace SRegCompat

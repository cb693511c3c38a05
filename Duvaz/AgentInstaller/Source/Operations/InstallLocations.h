// The locations a "source" or "target" element names: their words, codes and the folders they
// resolve to (installer form, a trailing backslash on platform folders; "root" is empty, so the
// element paths inside are absolute).
#pragma once

#include <cstdint>
#include <string>

namespace InstallLocations {

inline constexpr int32_t kNone = 0;
inline constexpr int32_t kRoot = 1;
inline constexpr int32_t kFirst = 1;
inline constexpr int32_t kLast = 12;

// The code of a location word as written (letter case counts); kNone for an unlisted word.
int32_t CodeOfWord(const char* word);
// The folder of a code from kFirst to kLast; false for any other code.
bool ResolveFolder(int32_t code, std::string* folder);

}  // namespace InstallLocations

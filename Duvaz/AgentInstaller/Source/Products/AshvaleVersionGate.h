// The online game's version gate: an install (an expansion, a patch) whose product data holds
// "VersionGreaterThanOrEqual" runs only over an earlier install of at least that build, of no higher
// major version, holding the box level of "RequiredProductCode", and, when the installer's data marks
// the earlier install's locale wrong ("RoAWrongLocale"), not at all. Also the reading of the version
// texts that the gate and the product's preparation share.
#pragma once

#include <cstdint>
#include <string>

#include "System/Status/InstallerStatus.h"

namespace AshvaleRealms {

// The application bundle inside an install folder.
extern const char* const kApplicationName;

// The four dot-separated parts of a version text, each read as an unsigned number in the base its
// prefix names (0x hexadecimal, 0 octal, else decimal) and kept to 32 bits; a part the text does
// not reach is 0. Answers how many parts the text gave (0 to 4).
int SplitVersionText(const char* text, int32_t parts[4]);

// The version of the game's bundle in the folder (installer or native form, ending with a
// separator) into parts; false, parts untouched, when it cannot be read. An empty folder reads
// nothing: the working folder is never looked in.
bool ReadInstalledGameVersion(const std::string& folder, int32_t parts[4]);

// SUCCESS when the gate lets the install go on, else ERROR (id 100) with the first refusal's text.
// Reads the product tables, Symbols, the conditions and the earlier install; changes nothing.
InstallerStatus CheckVersionGate();

}  // namespace AshvaleRealms

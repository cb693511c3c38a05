// What the product needs of the archive library: a loose file read whole by name. The name resolves
// as the library resolves loose files: first on the disk under the library's base folder when its
// loose search bits ask for that, then in the open archives in handle order (priority, then age).
// The patcher opens the patch it applies, so "metadata.blob" is found inside it.
#pragma once

#include <string>

namespace Duvaz::ArchiveLibrary {

// The whole file in *out; false when it does not open, is empty or does not read whole.
bool ReadLooseFile(const char* name, std::string* out);

}  // namespace Duvaz::ArchiveLibrary

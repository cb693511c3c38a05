// The least the product needs of the archive library until its flat file API is here: a loose file
// read whole by name, where the patcher makes the name resolve ("metadata.blob" inside the patch it
// applies). When the library lands, ReadLooseFile becomes SFileOpenLooseFile, SFileGetFileSize,
// SFileReadFile and SFileCloseFile.
#pragma once

#include <string>

namespace Duvaz::ArchiveLibrary {

// The whole file in *out; false when it does not open, is empty or does not read whole.
bool ReadLooseFile(const char* name, std::string* out);

}  // namespace Duvaz::ArchiveLibrary

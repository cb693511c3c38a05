// Whether downloaded archives carry a valid signature of the configured key. Downloads whose URL
// names no digest arrive unchecked; only signed archives among them are handed to the engine.
#pragma once

#include <string>

namespace Duvaz {

// The archive at path opens and its signature verifies with the archive library's key.
bool IsSignedArchive(const std::string& path);

// Every archive below folder verifies, and there is at least one. Links are not followed.
bool IsSignedArchiveFolder(const std::string& folder);

// A patch archive's signature covers the patch text too, and the patch plan checks it so before it
// reads the archive: a check without that text would pass nothing the engine applies.
bool IsSignedPatchArchive(const std::string& path);

}  // namespace Duvaz

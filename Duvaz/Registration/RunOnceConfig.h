// The first-run configuration of the online game. When the installer is about to write
// "Conf/RunOnce-Installer.conf" and its content is one known file of 237 bytes, the agent writes a
// fixed 195-byte text instead. The known file is identified by its MD5 digest; no product names one
// yet, so until one is set the hook replaces nothing.
#pragma once

#include <cstdint>
#include <string_view>

namespace Duvaz {

// The text written in place of the known file: nine "SET name "value"" lines, CR LF after each.
std::string_view RunOnceConfigText();

// The installer's write job calls it with the destination name and its buffer just before it
// writes. True when data and size now name the replacement text (the caller's buffer is untouched).
bool RewriteRunOnceConfig(const char* destination, const void*& data, uint64_t& size);

// The digest of the known file (16 bytes); null forgets it. Set before any write job runs.
void SetKnownRunOnceDigest(const uint8_t* digest);

}  // namespace Duvaz

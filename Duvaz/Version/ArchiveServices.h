// What the component reader needs of the archive library: one member of an archive file, read whole.
// The built-in reader goes through the archive library's flat API; tests may install a reader of
// their own in its place.
#pragma once

#include <string>

namespace Version {

class ArchiveMemberReader {
public:
    virtual ~ArchiveMemberReader() = default;
    // Opens the archive, reads the named member whole and closes the archive again, on every path.
    // The text is the member's bytes up to their first zero byte ("" for an empty member). False when
    // the archive does not open or the member cannot be read.
    virtual bool LoadMember(const char* archivePath, const char* memberName, std::string* text) = 0;
};

// Installs the reader (not owned; it must outlive its use). Null puts back the built-in one.
// Thread-safe.
void SetArchiveMemberReader(ArchiveMemberReader* reader);
ArchiveMemberReader& GetArchiveMemberReader();

}  // namespace Version

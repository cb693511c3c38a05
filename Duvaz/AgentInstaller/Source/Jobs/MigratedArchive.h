// "migratekvr": a streamed archive rebuilt at a new version in the same file. Files the old archive
// holds locally at the offset and with the MD5 the new layout gives them stay where they are and are
// marked local in the new bitfield; the rest are copied, patched or zero-filled by work orders. While
// it runs the file's trailer and manifest entry carry the negated new version, so an interrupted
// migration is recognised and resumed with its bitfield. The OpenRepackTarget steps are declared
// with the operation.
#pragma once

#include <string>

// Whether the file at the archive path (installer form) is already the finished new archive: its
// storage trailer records the manifest entry's size and version.
bool IsMigrationDone(const std::string& path);

// Walks over whole folder trees: listing a tree to a depth, merging one tree into another, and
// deleting the files and folders of a tree that carry an extension (the leftovers of killed runs).
// Paths are in installer form (backslashes); a link is always an entry of its own, never followed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "System/Status/InstallerStatus.h"

// Appends the tree's file and folder paths, each folder before what it holds; false when the depth
// runs out (below 1) with folders still to walk, or a folder cannot be walked; what was found stays.
bool CollectFolderTree(const std::string& folder, std::vector<std::string>& files, std::vector<std::string>& folders,
                       int32_t depth);
// Moves the source tree into the destination (15 levels); with keepExisting an existing target file
// stays and the source's copy is deleted. ERROR id 108 when the source cannot be listed; a WARNING for
// each folder that cannot be made and each file that cannot be moved (the last one's text).
InstallerStatus MergeFolderTree(const std::string& source, const std::string& destination, bool keepExisting);
// Deletes the files of the tree whose extension is exactly the given one (letter case counts).
InstallerStatus DeleteFilesWithExtension(const std::string& folder, const std::string& extension, int32_t depth);
// Deletes those files and the folders with that extension with all they hold. Always SUCCESS.
InstallerStatus DeleteItemsWithExtension(const std::string& folder, const std::string& extension, int32_t depth);
// Whether the deletions may walk the folder: an absolute path that is not "/", not a top-level folder,
// not a folder of the system and not at or above a home or user folder.
bool IsDeletableTree(const std::string& folder);

// Where an installer file asked for by its short name ("ProductData.xml", a page, a log template)
// really is: inside an open installer archive, whose files follow the install-disc tree under
// "InstallCD" (common files, then the product's own, each with its locale, language and global
// variants), or among loose files beside the application and in the run's temporary data folder.
// A loose file found is checked for the letter case of its name. Runs on the engine's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "System/Status/InstallerStatus.h"

// The archive places of the name below one base folder, in the order they are tried.
std::vector<std::string> GetDiscFolderCandidates(const std::string& name, const std::string& baseFolder);
// The first of those places the archive holds (and does not mark deleted); "" when none.
std::string FindInDiscFolder(uint64_t archive, const std::string& name, const std::string& baseFolder);
// FindInDiscFolder below "InstallCD\ALL", then below the product's folder ("InstallCD\{ProductCode}",
// or "InstallCD" without a product code). "" when none, or for archive 0 (a loose file).
std::string LocateInstallDiscFile(uint64_t archive, uint32_t openFlags, const std::string& name);

// The loose places of the name in the order they are tried: the application folder's language
// folder and the application folder, then, unless previous failed, the same in the temporary data
// folder.
std::vector<std::string> GetInstallerDataFileCandidates(const std::string& name, const InstallerStatus& previous);
// The '/' form of the first candidate that is a file (its name's case checked); else the name as
// given, or "" when previous failed (code 3 or more). previous is the caller's preceding step.
std::string LocateInstallerDataFile(const std::string& name, const InstallerStatus& previous);
// The same into *path with *status as the preceding step; with mustExist, no file found makes
// *status an ERROR naming the file.
void LocateInstallerDataFile(std::string* path, const std::string& name, InstallerStatus* status, bool mustExist);

// WARNING when the tail of the found file's real path differs in letter case from the name ('\'
// and '/' alike); SUCCESS otherwise, also when the real path cannot be had or is shorter than the name.
InstallerStatus CheckFileNameCase(const std::string& name, const std::string& foundPath);

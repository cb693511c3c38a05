// The one check of every path an installer operation writes, links or deletes. The path, as the
// operation joined it (installer or native form), is read with '\\' as '/', must be absolute and
// hold no "..", and is resolved like the system will reach it: letter case matched, links resolved
// on the longest existing prefix, a link as the last component kept as the entry itself (unless a
// separator follows it). It must then be, or lie below, the install, uninstall or earlier-install
// ("{OriginalInstallPath}") folder, or lie below a folder that an install location names or below
// the temporary data folder this run made (never the user's shared temporary folder); and it is
// never a folder of the system, nor at or above a home or user folder, nor in a place whose files
// start programs (a shell start-up file, autostart/, systemd/, applications/ ...). Runs on the installer
// engine's thread (it reads the installer state and the symbols).
#pragma once

#include <string>

#include "System/Status/InstallerStatus.h"

// SUCCESS, with the resolved native path in *resolved when one is given; else the ERROR (id 111)
// "Refused path "<native path>": it lies outside the folders this install may change.
// {ContactTechSupport} (<className>::ConflictCheck)".
InstallerStatus CheckInstallPath(const std::string& path, const char* className, std::string* resolved = nullptr);

// The decision alone; the resolved native path in *resolved when it is allowed.
bool IsInstallPathAllowed(const std::string& path, std::string* resolved = nullptr);

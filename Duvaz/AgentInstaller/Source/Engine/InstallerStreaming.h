// How an install run brings streaming storage up: from a manifest the agent hands in (installer
// argument 21), from "Installer.mfil" in the source folder, or from a manifest built from the patch
// service address "LdapPatchUrl" and written into the run's temporary data folder. The engine stops
// at shutdown only the streaming storage that its own start brought up; storage that already ran in
// the process is left running. The working folder is never changed: every path is absolute.
// Used by the thread that runs the installer.
#pragma once

#include <string>

#include "System/Status/InstallerStatus.h"

// The set-up from "Installer.mfil" beside the tome, else from "LdapPatchUrl": SUCCESS when there is
// neither; ERROR "{UnableToInitializeStreaming} {ContactTechSupport} (InitializeStreaming)" when
// streaming storage does not start; the manifest's own failure when it cannot be built or written.
// Storage lives in the find-install folder when there is one, else in the temporary data folder.
InstallerStatus InitializeStreaming();
// InitializeStreaming's code is below 3.
bool IsStreamingSetUp();

// Start-up's start from installer argument 21 (when given): the product's installed copy holds the
// storage. False ends start-up: the copy was not found (reported, running gets its status), or the
// product streams from a folder of update archives (the tome path is no file) that holds none
// (reported). A start that fails is no failure: the other ways may start streaming later. When an
// update archive is chosen, *updateArchive gets its path (else it is left empty).
bool StartStreamingFromManifestArgument(const std::string& tomePath, InstallerStatus* running,
                                        std::string* updateArchive);

// Whether the engine started streaming in this run (then no other way starts it again).
bool IsInstallerStreamingStarted();
// The engine's shutdown: stops streaming storage when the engine's own start brought it up, and
// clears the run's flag.
void ShutdownInstallerStreaming();

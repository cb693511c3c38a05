// The installer engine's way in: one call runs the installer of the numbered installer arguments
// for a product type, from the start-up that reads the tome's tables, through the install thread,
// to the shutdown that leaves the engine empty for the next call. Runs on the calling update
// component's thread; a second caller waits until the first call has returned (self-update is not
// queued with the agent's other operations).
//
// The engine leaves the process alone: no file-creation mask, working folder or archive base path is
// set (other threads of the agent rely on theirs), so every path it builds is absolute.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "System/Status/InstallerStatus.h"

// The engine's part of RunInstaller: 0 installed, 1 failed (also a failed run that was backed out),
// 2 cancelled (before the call, or a run the user stopped). optionList may be null; the key and the
// key URLs are forgotten when the call returns and never written to a log, status or usage event.
// The products of the games are registered by the library above (RunInstaller); this entry asks
// the factory as it is.
int32_t RunInstallerEntry(const char* productType, const std::vector<std::string>* optionList,
                           const std::string& decryptionKey, const std::vector<std::string>& keyUrlList,
                           bool patchMode);

// The engine for the holder's thread until the lock goes: a caller that sets the installer arguments
// and resets the progress record holds it from before that until its call has returned, so that it
// waits while another run uses them. The calls of the holder's thread go on (the lock is recursive);
// another thread's call waits.
std::unique_lock<std::recursive_mutex> ReserveInstallerEngine();

// The start-up: the product object, the folders, streaming storage, the tome and its tables, the
// locale, the free-space check, the conditions and the product's preparation. True when the run may
// start; a failure is reported (except a failed "ProductDefs.xml" read and a cancelled preparation).
bool InitializeInstallerEngine(const char* productType, bool patchMode);
// The tear-down after every start-up, successful or not: the deletions kept for it, the launch at
// shutdown, the preference files, the temporary data folder, the product object and every table.
void ShutdownInstallerEngine();

// "UIRequiredSpace" as a number in base 0 (decimal, "0x" hexadecimal, leading-0 octal), 64 bits;
// text that is no number gives 0, a number past 64 bits the largest value.
uint64_t ParseRequiredSpace(const std::string& text);
// The start-up's free-space check of the temporary data folder's volume against the product data's
// "UIRequiredSpace" (none: SUCCESS): free bytes not above it give ERROR "{DiskIsTooFullFor%s}" with
// the product name, id 105 and the shortfall in bytes as the extra text.
InstallerStatus CheckRequiredSpace();

// Tests: the free bytes of the volume that holds a native path (null restores the file layer's).
using FreeSpaceProbe = int64_t (*)(const std::string& path);
void SetFreeSpaceProbeForTesting(FreeSpaceProbe probe);
// Tests: called on a caller's thread when it finds another run in progress, just before it waits
// (null: nothing).
void SetRunWaitObserverForTesting(void (*observer)());

// The operating-system layer. Every call the core runtime makes into Linux goes through one of
// these service families, so the rest of the code never includes a Linux-only header for a
// service offered here. Each family header names its services with a one-line contract
// (ownership, thread safety, what failure returns); each has one implementation file.
#pragma once

#include "System/Platform/Thread.h"     // threads, thread-local keys, mutexes, semaphores, sleep
#include "System/Platform/Clock.h"      // monotonic and wall clocks
#include "System/Platform/Memory.h"     // heap pages, named shared memory
#include "System/Platform/Random.h"     // cryptographic random bytes
#include "System/Platform/File.h"       // POSIX files, letter-case resolution, volumes
#include "System/Platform/Folders.h"    // the user's special folders (XDG)
#include "System/Platform/Process.h"    // process queries and launch
#include "System/Platform/Socket.h"     // TCP and Unix-domain sockets, connection owners
#include "System/Platform/System.h"     // processor, memory, machine and OS values
#include "System/Platform/Fault.h"      // fault signals, machine registers, safe memory reads, symbols
#include "System/Platform/Crash.h"      // the crash path: signal waits, thread signals, /proc, images, report program
#include "System/Platform/Network.h"    // routes, interfaces and their addresses
#include "System/Platform/HostFacts.h"  // environment values, volume sizes
#include "System/Platform/UserFolders.h"  // the folders of a user account (getpwuid)
#include "System/Platform/SafeFiles.h"  // changes that never follow a symbolic link, trusted programs
#include "System/Platform/Media.h"      // removable media (sysfs)
#include "System/Platform/FinderInfo.h"  // Finder information (user attributes) and resource forks
#include "System/Platform/Windows.h"    // raising the windows of another program (X11)

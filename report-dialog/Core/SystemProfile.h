// A short account of this machine in place of the system profiler's "mini" report, for the report
// application's attachment and the small reporter's text: hardware (the firmware's model names, the
// processor, memory), software (system, kernel, host, time since boot), graphics (the kernel's DRM
// cards and their connectors) and audio (the sound cards). Serial numbers and ids of the machine are
// left out. The files are read below a root folder ("" is the machine's own "/"), so tests hand in a
// folder of faked /proc, /sys and /etc files.
#pragma once

#include <string>

// The whole profile, read now.
std::string SystemProfileText(const std::string& root = "");

// Its sections, each ending with a blank line.
std::string HardwareSection(const std::string& root);
std::string SoftwareSection(const std::string& root);
// Each card of a DRM class folder (the system's is /sys/class/drm) with its driver and PCI ids, each
// connector with its status and first mode.
std::string DisplaysSection(const std::string& drmFolder);
// The cards of an ALSA cards file (the system's is /proc/asound/cards).
std::string AudioSection(const std::string& cardsFile);

// A short account of this machine for the small reporter's report, in place of the original
// platform's system profiler: hardware (model, processor, memory), software (system, kernel, host,
// uptime) and displays (the kernel's DRM cards and their connectors). Kept to one entry point so
// that a profile shared with the report dialog application can replace it.
#pragma once

#include <string>

namespace Faultpost {

// The whole profile, read from uname, os-release, /proc and /sys now.
std::string SystemProfileText();

// The "Graphics/Displays" part from a DRM class folder (the system's is /sys/class/drm): each card
// with its driver and PCI ids, each connector with its status and first mode.
std::string DisplaysSection(const std::string& drmFolder);

}  // namespace Faultpost

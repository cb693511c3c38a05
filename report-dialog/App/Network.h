// Where the report application runs: inside the maker's network or outside it, and this machine's
// address for the system log.
#pragma once

#include <string>

// True when the probe host resolves (IPv4) and its first address is 127.0.0.1; false for an empty name.
bool IsInsideMakerNetwork(const std::string& probeHost);
// The last IPv4 address of the machine's interfaces, "127.0.0.1" when there is none.
std::string GetLocalIPv4Address();

// The installer engine's entry: runs the installer of the numbered installer arguments for the
// product type ("simple_patch" for a whole-program patch), with every game's product known to the
// engine. 0 installed, 1 failed, 2 cancelled. One run at a time: a second caller waits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

int32_t RunInstaller(const char* productType, const std::vector<std::string>* options, const std::string& key,
                     const std::vector<std::string>& keyUrls, bool patchMode);

// The installer engine's entry: runs the installer of the numbered installer arguments for the
// product type ("simple_patch" for a whole-program patch), with every game's product known to the
// engine. 0 installed, 1 failed, 2 cancelled. One run at a time: a second caller waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// At the start of the agent that holds its folder, before any task resumes: the changes of installer
// runs killed with an earlier agent are put back from their journals. The number put back.
size_t RecoverKilledInstallRuns();

int32_t RunInstaller(const char* productType, const std::vector<std::string>* options, const std::string& key,
                     const std::vector<std::string>& keyUrls, bool patchMode);

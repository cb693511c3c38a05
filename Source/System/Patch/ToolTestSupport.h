// Test support: running the outside tools (bsdiff, bspatch, python3) that cross-check the formats.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "System/Platform/Process.h"

namespace Zentrova::Patch::Testing {

// Runs a program from $PATH to its end; its exit code, or -1 when it cannot be run.
inline int RunTool(const char* name, const std::vector<std::string>& arguments) {
    Zentrova::Platform::SpawnRequest request;
    if (!Zentrova::Platform::FindOnPath(name, &request.executable)) {
        ADD_FAILURE() << name << " is not installed (scripts/install-deps installs it)";
        return -1;
    }
    request.arguments = {name};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    int32_t pid = 0;
    if (!Zentrova::Platform::SpawnProcess(request, &pid, nullptr)) {
        return -1;
    }
    int32_t exitCode = -1;
    if (Zentrova::Platform::WaitChild(pid, 120000, &exitCode) != 1) {
        Zentrova::Platform::KillProcess(pid);
        Zentrova::Platform::WaitChild(pid, -1, &exitCode);
        return -1;
    }
    return exitCode;
}

}  // namespace Zentrova::Patch::Testing
